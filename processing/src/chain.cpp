#include "processing/chain.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "base/sample_math.h"
#include "processing/nl_means.h"
#include "processing/pixel_kernels.h"

namespace quor {
namespace {

// Every stage from the blend on maps one or two bytes to one byte, so it is
// evaluated once per possible input and applied as a table: the results are
// those of the direct arithmetic by construction, at a fraction of the cost
// of converting whole pictures to floating point.

cv::Mat table_of(auto&& per_value) {
    cv::Mat lut(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v) lut.at<std::uint8_t>(v) = per_value(static_cast<std::uint8_t>(v));
    return lut;
}

cv::Mat identity_table() {
    return table_of([](std::uint8_t v) { return v; });
}

// Writes into `out`, which may be `mask` itself: each output sample depends
// only on the two input samples at its own position.
void multiply_blend(const cv::Mat& magic, const cv::Mat& mask, int opacity, cv::Mat& out) {
    const sample::BlendWeights w = sample::blend_weights(opacity);
    // table[p * 256 + d]
    std::vector<std::uint8_t> table(256 * 256);
    for (int p = 0; p < 256; ++p)
        for (int d = 0; d < 256; ++d)
            table[p * 256 + d] = sample::blend(static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(d), w);

    out.create(magic.size(), CV_8UC3);
    const int row_samples = magic.cols * 3;
    // Bands of rows on every thread, about a megabyte each.
    const double bands = std::max(1.0, static_cast<double>(magic.total()) * 3 / (1 << 20));
    cv::parallel_for_(
        cv::Range(0, magic.rows),
        [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const std::uint8_t* p = magic.ptr<std::uint8_t>(y);
                const std::uint8_t* d = mask.ptr<std::uint8_t>(y);
                std::uint8_t* o = out.ptr<std::uint8_t>(y);
                for (int i = 0; i < row_samples; ++i) o[i] = table[(p[i] << 8) | d[i]];
            }
        },
        bands);
}

// The three later stages work in place on the picture the blend wrote,
// which belongs to this run alone. Every fresh picture-sized
// buffer costs a page fault per 4 KiB on first touch; on the preview that
// would be most of a refresh once the denoised mask is kept.

void temperature(cv::Mat& bgr, int temp) {
    const sample::TemperatureFactors f = sample::temperature_factors(temp);
    const cv::Mat blue = table_of([&](std::uint8_t v) { return sample::scale(v, f.blue); });
    const cv::Mat red = table_of([&](std::uint8_t v) { return sample::scale(v, f.red); });
    cv::Mat lut;
    cv::merge(std::vector<cv::Mat>{blue, identity_table(), red}, lut);
    cv::LUT(bgr, lut, bgr);
}

// Through HSV and back, the same bytes on every CPU (pixel_kernels.h).
void saturation(cv::Mat& bgr, int sat) { scale_saturation(bgr, sample::saturation_factor(sat)); }

void contrast(cv::Mat& bgr, int contrast_percent) {
    const double c = sample::contrast_factor(contrast_percent);
    const cv::Mat lut = table_of([&](std::uint8_t v) { return sample::contrast(v, c); });
    cv::LUT(bgr, lut, bgr);
}

}  // namespace

cv::Mat apply_sharpness(const cv::Mat& bgr, int sharp) {
    cv::Mat out;
    if (sharp == 50) return bgr.clone();
    if (sharp < 50) {
        const double s = (50 - sharp) / 50.0;
        int k = static_cast<int>(1 + (s * 6));
        if (k % 2 == 0) k += 1;
        cv::GaussianBlur(bgr, out, cv::Size(k, k), 0);
        return out;
    }
    const double s = ((sharp - 50) / 50.0) * 5.0;
    // The weighted sum goes over the blurred copy, sample by sample: one new
    // picture, not two. addWeighted's bytes, the same on every CPU
    // (pixel_kernels.h).
    cv::GaussianBlur(bgr, out, cv::Size(0, 0), 1.0);
    weighted_sum(bgr, 1 + s, out, -s, out);
    return out;
}

cv::Mat denoise_mask(const cv::Mat& magic, int nr) { return denoise_colored(magic, nr); }

cv::Mat blur_mask(const cv::Mat& mask, bool blur_enabled, int blur) {
    // A sigma of 0 is no blur at all. OpenCV would refuse a (0, 0) kernel
    // with sigma 0, which would make every run fail while the Blur slider
    // sits at its lowest mark.
    if (!blur_enabled || blur == 0) return mask;
    cv::Mat out;
    cv::GaussianBlur(mask, out, cv::Size(0, 0), blur * 0.5);
    return out;
}

// A band of rows at a time, so that the blur never costs a second whole
// picture. GaussianBlur of a picture of its own (not a view into a
// larger one, which OpenCV blurs by another, inexact path) gives each row
// from the rows within the kernel's reach, reflected only at the picture's
// top and bottom edges: a band with that many real rows above and below it
// comes out as in the whole picture. Those rows are read before the band
// above has been written over them: the ones a band has already overwritten
// come from a copy kept before.
void blur_mask_in_place(cv::Mat& mask, bool blur_enabled, int blur) {
    if (!blur_enabled || blur == 0) return;
    const double sigma = blur * 0.5;
    // The kernel OpenCV derives from the sigma for 8-bit pictures reaches
    // cvRound(sigma * 6 + 1) / 2 rows each way; a row more is harmless.
    const int reach = cvRound(sigma * 6 + 1) / 2 + 1;
    const std::size_t row_bytes = mask.cols * mask.elemSize();
    // About 4 MB a band, and never fewer rows than the reach above and
    // below it, so that the rows blurred twice stay a small part.
    const int band = std::max(4 * reach, static_cast<int>((std::size_t{4} << 20) / std::max<std::size_t>(1, row_bytes)));
    cv::Mat window;
    cv::Mat blurred;
    cv::Mat kept;  // the original rows just above the next band
    for (int y0 = 0; y0 < mask.rows; y0 += band) {
        const int y1 = std::min(mask.rows, y0 + band);
        const int top = std::max(0, y0 - reach);
        const int bottom = std::min(mask.rows, y1 + reach);
        window.create(bottom - top, mask.cols, mask.type());
        if (y0 > top) kept.rowRange(kept.rows - (y0 - top), kept.rows).copyTo(window.rowRange(0, y0 - top));
        mask.rowRange(y0, bottom).copyTo(window.rowRange(y0 - top, bottom - top));
        cv::GaussianBlur(window, blurred, cv::Size(0, 0), sigma);
        window.rowRange(std::max(0, y1 - reach - top), y1 - top).copyTo(kept);
        blurred.rowRange(y0 - top, y1 - top).copyTo(mask.rowRange(y0, y1));
    }
}

namespace {

// Stages 4 to 7, written over `picture`, which may be the mask itself when
// the mask belongs to the caller alone.
void finish_into(const cv::Mat& magic, const cv::Mat& mask, const AdjustmentValues& values, cv::Mat& picture) {
    CV_Assert(magic.type() == CV_8UC3 && mask.type() == CV_8UC3 && magic.size() == mask.size());
    multiply_blend(magic, mask, values.opacity, picture);
    if (values.temp != 0) temperature(picture, values.temp);
    if (values.sat / 100.0 != 1.0) saturation(picture, values.sat);
    if (sample::contrast_factor(values.contrast) != 1.0) contrast(picture, values.contrast);
}

}  // namespace

cv::Mat finish(const cv::Mat& magic, const cv::Mat& mask, const AdjustmentValues& values) {
    // A new picture, shared with nobody: the later stages may change it.
    cv::Mat picture;
    finish_into(magic, mask, values, picture);
    return picture;
}

cv::Mat process_image(cv::Mat bgr, const AdjustmentValues& values) {
    // At 50 Magic is an exact copy, and every later stage only reads it, so
    // the input itself serves. Otherwise this run's reference to the input
    // goes once Magic is made: a caller that handed the picture over frees
    // it there.
    cv::Mat magic = bgr;
    if (values.sharp != 50) {
        magic = apply_sharpness(bgr, values.sharp);
        bgr.release();
    }
    // The mask is new and this run's alone (the denoiser's result), so the
    // blur and then the result are written over it instead of into further
    // pictures.
    cv::Mat mask = denoise_mask(magic, values.nr);
    blur_mask_in_place(mask, values.blur_enabled, values.blur);
    finish_into(magic, mask, values, mask);
    return mask;
}

void prepare_chain() {
    // OpenCV asks once per thread whether it may use OpenCL; with no device
    // the answer costs a search for the OpenCL library along the loader's
    // path.
    (void)cv::ocl::useOpenCL();
    // The first parallel loop starts the thread pool, which loads libraries
    // and creates a thread per core. The run below is too small to be split
    // across threads, so an empty loop starts it.
    const int threads = std::max(1, cv::getNumThreads());
    try {
        cv::parallel_for_(cv::Range(0, threads), [](const cv::Range&) {}, threads);
    } catch (const std::exception&) {
        // No thread can be started (a limit on processes or on memory, a
        // sandbox): every loop runs on the calling thread instead, which
        // gives the same results.
        cv::setNumThreads(0);
    }
    // A run with every stage at work builds the rest.
    AdjustmentValues every_stage;
    every_stage.sharp = 60;
    every_stage.blur_enabled = true;
    every_stage.blur = 2;
    every_stage.temp = 10;
    every_stage.sat = 120;
    every_stage.contrast = 110;
    process_image(cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 90, 160)), every_stage);
}

}  // namespace quor
