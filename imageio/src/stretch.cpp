// The stretch shared by the readers of numeric samples (see stretch.h).

#include "stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "processing/sample_math.h"

namespace quor::imageio::stretch {
namespace {

// Whether a sample counts in the minimum and the maximum, by its value in
// double precision as the source gives it (SampleKind says why).
bool counts(double value, bool floating) {
    return floating ? std::isfinite(static_cast<float>(value)) : std::isfinite(value);
}

struct StretchPlan {
    enum Rule { unit, single, twice } rule = single;
    fits_kernel::Stretch in_single{0.0f, 0.0f, false};
    // In double precision: each counted value v becomes
    // ((v * scale - lowest) / span) * 255 (the division only where span > 0).
    // scale is 1, or 1/2 where the range exceeds even double precision
    // (integers under an absurd FITS BSCALE): exact for every value it can
    // tell from 0.
    double scale = 1.0;
    double lowest = 0.0;
    double span = 0.0;
};

class Stretcher {
public:
    Stretcher(SampleSource& source, SampleKind kind)
        : source_(source), kind_(kind), floats_(block_samples) {}

    // The first pass: the minimum and the maximum, and the rule they decide.
    void plan(std::uint64_t total) {
        fits_kernel::Extremes extremes = fits_kernel::start_extremes();
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            source_.add_extremes(first, n, floats_.data(), extremes);
        }
        const bool any = extremes.lowest <= extremes.highest;
        if (kind_.floating && kind_.unit_range && (!any || (extremes.lowest >= 0.0f && extremes.highest <= 1.0f)) &&
            (!kind_.unit_test_in_double || within_unit_in_double(total))) {
            plan_.rule = StretchPlan::unit;
            return;
        }
        // An infinite integer is a value scaled beyond single precision.
        const bool beyond_single = !kind_.floating && extremes.any_infinite;
        if (!beyond_single && (!any || std::isfinite(extremes.highest - extremes.lowest))) {
            if (any) {
                const float span = extremes.highest - extremes.lowest;
                plan_.in_single = {extremes.lowest, span, span > 0.0f};
            }
            return;
        }

        // The range in double precision: a third reading, for these pictures
        // alone.
        doubles_.resize(block_samples);
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            source_.read(first, n, doubles_.data());
            for (std::size_t i = 0; i < n; ++i)
                if (counts(doubles_[i], kind_.floating)) {
                    lowest = std::min(lowest, doubles_[i]);
                    highest = std::max(highest, doubles_[i]);
                }
        }
        plan_.rule = StretchPlan::twice;
        if (lowest <= highest) {
            plan_.scale = std::isfinite(highest - lowest) ? 1.0 : 0.5;
            plan_.lowest = lowest * plan_.scale;
            plan_.span = highest * plan_.scale - plan_.lowest;
        }
    }

    // Whether every sample that counts lies in [0, 1] at its own precision:
    // a third reading, for the double-precision pictures whose samples all
    // do in single precision.
    bool within_unit_in_double(std::uint64_t total) {
        doubles_.resize(block_samples);
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            source_.read(first, n, doubles_.data());
            for (std::size_t i = 0; i < n; ++i)
                if (counts(doubles_[i], true) && !(doubles_[i] >= 0.0 && doubles_[i] <= 1.0)) return false;
        }
        return true;
    }

    // The second pass: samples first .. first + n - 1 to bytes.
    void operator()(std::uint64_t first, std::size_t n, std::uint8_t* out) {
        switch (plan_.rule) {
            case StretchPlan::unit: source_.scale_unit(first, n, floats_.data(), out); return;
            case StretchPlan::single: source_.stretch(first, n, floats_.data(), plan_.in_single, out); return;
            case StretchPlan::twice: break;
        }
        source_.read(first, n, doubles_.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double v = doubles_[i];
            if (!counts(v, kind_.floating)) {
                out[i] = 0;
                continue;
            }
            double x = v * plan_.scale - plan_.lowest;
            if (plan_.span > 0.0) x = x / plan_.span;
            out[i] = sample::clamp_truncate(x * 255.0);
        }
    }

private:
    SampleSource& source_;
    SampleKind kind_;
    StretchPlan plan_;
    std::vector<float> floats_;
    std::vector<double> doubles_;
};

}  // namespace

// Each block of pixels is stretched and written straight into the BGR
// picture: planes 1, 2, 3 red, green, blue; grey to all three; interleaved
// samples red, green, blue and a fourth dropped after it took part in the
// stretch.
cv::Mat stretch_into_picture(SampleSource& source, SampleKind kind, const Layout& layout) {
    Stretcher stretch_block(source, kind);
    stretch_block.plan(layout.samples());

    // A new matrix is one block of memory: pixel i lies at 3 i.
    cv::Mat bgr(layout.rows, layout.cols, CV_8UC3);
    std::uint8_t* out = bgr.data;
    const std::uint64_t pixels = layout.pixels();
    std::vector<std::uint8_t> bytes(3 * block_samples);
    std::uint8_t* const channel[3] = {bytes.data(), bytes.data() + block_samples, bytes.data() + 2 * block_samples};
    const auto stored = static_cast<std::uint64_t>(layout.channels_stored);
    // Pixels per block: interleaved samples share one channel's buffer.
    const std::uint64_t step = layout.kind == Layout::interleaved ? block_samples / stored : block_samples;
    for (std::uint64_t first = 0; first < pixels; first += step) {
        const auto n = static_cast<std::size_t>(std::min(step, pixels - first));
        std::uint8_t* to = out + 3 * first;
        switch (layout.kind) {
            case Layout::grey:
                stretch_block(first, n, channel[0]);
                fits_kernel::planes_to_bgr(channel[0], channel[0], channel[0], n, to);
                break;
            case Layout::planes:
                for (std::uint64_t p = 0; p < 3; ++p) stretch_block(p * pixels + first, n, channel[p]);
                fits_kernel::planes_to_bgr(channel[0], channel[1], channel[2], n, to);
                break;
            case Layout::interleaved:
                stretch_block(first * stored, n * static_cast<std::size_t>(stored), channel[0]);
                fits_kernel::rgb_to_bgr(channel[0], n, layout.channels_stored, to);
                break;
        }
    }
    return bgr;
}

}  // namespace quor::imageio::stretch
