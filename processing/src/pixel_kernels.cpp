#include "processing/pixel_kernels.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "base/sample_math.h"

#if QUOR_OWN_PIXEL_KERNELS
#include "base/simd_targets.h"
#include "pixel_kernels_simd.h"
#endif

namespace quor {
namespace {

// The saturation stage through OpenCV: a band of rows at a time, about a
// megabyte each, so that the HSV copy never costs a whole picture. Both
// conversions and the table work pixel by pixel within whole rows, so bands
// give the same bytes as the whole.
void opencv_saturation(cv::Mat& bgr, float factor) {
    cv::Mat table(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) {
        const auto byte = static_cast<std::uint8_t>(v);
        table.at<cv::Vec3b>(v) = cv::Vec3b(byte, sample::scale(byte, factor), byte);
    }
    const int band_rows = std::max(1, (1 << 20) / std::max(1, bgr.cols * 3));
    cv::Mat hsv;
    for (int y = 0; y < bgr.rows; y += band_rows) {
        cv::Mat rows = bgr.rowRange(y, std::min(bgr.rows, y + band_rows));
        cv::cvtColor(rows, hsv, cv::COLOR_BGR2HSV);
        cv::LUT(hsv, table, hsv);
        // Same size and type: cvtColor writes into the band's own pixels.
        cv::cvtColor(hsv, rows, cv::COLOR_HSV2BGR);
    }
}

}  // namespace

#if !QUOR_OWN_PIXEL_KERNELS

bool own_pixel_kernels_built() { return false; }
std::vector<PixelKernelTarget> pixel_kernel_targets() { return {}; }
void pin_pixel_kernel_target(std::int64_t /*bits*/) {}

void bgr_to_hsv(const cv::Mat& bgr, cv::Mat& hsv) { cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV); }
void hsv_to_bgr(const cv::Mat& hsv, cv::Mat& bgr) { cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR); }
void scale_saturation(cv::Mat& bgr, float factor) { opencv_saturation(bgr, factor); }

void weighted_sum(const cv::Mat& a, double alpha, const cv::Mat& b, double beta, cv::Mat& out) {
    cv::addWeighted(a, alpha, b, beta, 0, out, CV_8U);
}

#else

namespace {

// Rows are shared out between OpenCV's threads in stripes of about 64
// thousand pixels, as cvtColor shares out its own. Every row is whole, so
// the split never changes a byte.
template <class Row>
void for_each_row(int rows, int cols, const Row& row) {
    const double stripes = static_cast<double>(rows) * cols / (1 << 16);
    cv::parallel_for_(
        cv::Range(0, rows),
        [&](const cv::Range& r) {
            for (int y = r.start; y < r.end; ++y) row(y);
        },
        stripes);
}

template <class Row>
void convert(const cv::Mat& in, cv::Mat& out, const Row& row) {
    out.create(in.size(), CV_8UC3);
    const auto cols = static_cast<std::size_t>(in.cols);
    for_each_row(in.rows, in.cols, [&](int y) { row(in.ptr<std::uint8_t>(y), out.ptr<std::uint8_t>(y), cols); });
}

}  // namespace

bool own_pixel_kernels_built() { return true; }

std::vector<PixelKernelTarget> pixel_kernel_targets() { return pixel_kernels::targets(); }

void pin_pixel_kernel_target(std::int64_t bits) { simd::pin_target(bits); }

void bgr_to_hsv(const cv::Mat& bgr, cv::Mat& hsv) {
    if (bgr.type() != CV_8UC3 || bgr.empty()) return cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    convert(bgr, hsv, pixel_kernels::bgr_to_hsv_row);
}

void hsv_to_bgr(const cv::Mat& hsv, cv::Mat& bgr) {
    if (hsv.type() != CV_8UC3 || hsv.empty()) return cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    convert(hsv, bgr, pixel_kernels::hsv_to_bgr_row);
}

void scale_saturation(cv::Mat& bgr, float factor) {
    if (bgr.type() != CV_8UC3 || bgr.empty()) return opencv_saturation(bgr, factor);
    const auto cols = static_cast<std::size_t>(bgr.cols);
    for_each_row(bgr.rows, bgr.cols, [&](int y) {
        std::uint8_t* row = bgr.ptr<std::uint8_t>(y);
        pixel_kernels::saturation_row(row, row, cols, factor);
    });
}

void weighted_sum(const cv::Mat& a, double alpha, const cv::Mat& b, double beta, cv::Mat& out) {
    if (a.depth() != CV_8U || a.type() != b.type() || a.size() != b.size() || a.dims > 2 || a.empty())
        return cv::addWeighted(a, alpha, b, beta, 0, out, CV_8U);
    // OpenCV rounds the weights to single precision first.
    const auto fa = static_cast<float>(alpha);
    const auto fb = static_cast<float>(beta);
    // Where the output is new (or not the pictures' size), it is made
    // first; then all three may be one block, worked on as a single row.
    out.create(a.size(), a.type());
    const bool one_row = a.isContinuous() && b.isContinuous() && out.isContinuous();
    const int rows = one_row ? 1 : a.rows;
    const auto samples = static_cast<std::size_t>(a.cols) * static_cast<std::size_t>(a.channels()) *
                         static_cast<std::size_t>(one_row ? a.rows : 1);
    // Every sample is computed alone, so pieces of a row give the same bytes
    // as the whole: the work is cut in pieces of 64 KiB.
    constexpr std::size_t piece = 1 << 16;
    const std::size_t pieces_per_row = (samples + piece - 1) / piece;
    const auto total = static_cast<int>(static_cast<std::size_t>(rows) * pieces_per_row);
    cv::parallel_for_(cv::Range(0, total), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const auto y = static_cast<int>(static_cast<std::size_t>(i) / pieces_per_row);
            const std::size_t from = (static_cast<std::size_t>(i) % pieces_per_row) * piece;
            const std::size_t n = std::min(piece, samples - from);
            pixel_kernels::weighted_sum_row(a.ptr<std::uint8_t>(y) + from, b.ptr<std::uint8_t>(y) + from,
                                            out.ptr<std::uint8_t>(y) + from, n, fa, fb);
        }
    });
}

#endif  // QUOR_OWN_PIXEL_KERNELS

}  // namespace quor
