// The stretch of pictures whose samples are levels of 8 or 16 bits (see
// stretch_levels in internal.h): every level has one curve value, so the
// curve is a table, and automatic's medians come from a count of the levels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal.h"

namespace quor::imageio::detail {
namespace {

// The level at index rank of the levels sorted, from their counts.
std::size_t level_at(const std::vector<std::uint64_t>& counts, std::uint64_t rank) {
    std::size_t level = 0;
    while (rank >= counts[level]) rank -= counts[level++];
    return level;
}

// automatic's curve from the counts of the levels (each level v the sample
// v / top), or none where there is one level only.
std::optional<sample::StretchCurve> automatic_curve(const std::vector<std::uint64_t>& counts, double top) {
    std::uint64_t total = 0;
    std::size_t used = 0;
    for (const std::uint64_t count : counts) {
        total += count;
        used += count > 0 ? 1 : 0;
    }
    if (used <= 1) return std::nullopt;
    const std::uint64_t rank = (total - 1) / 2;
    const double median = static_cast<double>(level_at(counts, rank)) / top;
    // Every sample of a level lies as far from the median: the distances
    // sorted are the levels' distances sorted, each as often as its level.
    std::vector<std::pair<double, std::uint64_t>> distances;
    distances.reserve(used);
    for (std::size_t v = 0; v < counts.size(); ++v)
        if (counts[v] > 0) distances.emplace_back(std::fabs(static_cast<double>(v) / top - median), counts[v]);
    std::sort(distances.begin(), distances.end());
    std::uint64_t left = rank;
    std::size_t i = 0;
    while (left >= distances[i].second) left -= distances[i++].second;
    return sample::automatic_curve(median, distances[i].first);
}

template <class Level>
stretch::Stretched through_curve(const cv::Mat& picture, const StretchRequest& stretch) {
    constexpr std::size_t levels = std::size_t{1} << (8 * sizeof(Level));
    constexpr double top = static_cast<double>(levels - 1);
    const std::size_t row_samples = static_cast<std::size_t>(picture.cols) * 3;
    std::optional<sample::StretchCurve> curve;
    if (stretch.automatic) {
        std::vector<std::uint64_t> counts(levels);
        for (int y = 0; y < picture.rows; ++y) {
            const Level* row = picture.ptr<Level>(y);
            for (std::size_t i = 0; i < row_samples; ++i) ++counts[row[i]];
        }
        curve = automatic_curve(counts, top);
        if (!curve) return {};
    } else {
        curve = stretch.curve;
    }
    std::vector<std::uint8_t> table(levels);
    for (std::size_t v = 0; v < levels; ++v) table[v] = sample::stretch_level(static_cast<double>(v) / top, *curve);
    cv::Mat bgr(picture.size(), CV_8UC3);
    for (int y = 0; y < picture.rows; ++y) {
        const Level* in = picture.ptr<Level>(y);
        std::uint8_t* out = bgr.ptr<std::uint8_t>(y);
        for (std::size_t i = 0; i < row_samples; ++i) out[i] = table[in[i]];
    }
    return {bgr, curve};
}

}  // namespace

stretch::Stretched stretch_levels(const cv::Mat& picture, const StretchRequest& stretch) {
    CV_Assert(picture.type() == CV_8UC3 || picture.type() == CV_16UC3);
    return picture.depth() == CV_16U ? through_curve<std::uint16_t>(picture, stretch)
                                     : through_curve<std::uint8_t>(picture, stretch);
}

}  // namespace quor::imageio::detail
