#include "processing/preview.h"

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "processing/chain.h"

namespace quor {

cv::Size preview_size(cv::Size picture) {
    const double s = std::min(static_cast<double>(preview_box) / picture.width,
                              static_cast<double>(preview_box) / picture.height);
    const int w = static_cast<int>(picture.width * s);
    const int h = static_cast<int>(picture.height * s);
    return {std::max(w, 1), std::max(h, 1)};
}

cv::Mat fit_for_preview(const cv::Mat& image) {
    cv::Mat fitted;
    cv::resize(image, fitted, preview_size(image.size()), 0, 0, cv::INTER_LINEAR);
    return fitted;
}

namespace {

bool same_content(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) return false;
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const std::size_t row_bytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) return false;
    return true;
}


}  // namespace

PreviewFrame PreviewRenderer::render(const cv::Mat& image, const AdjustmentValues& values) {
    PreviewFrame frame;
    // Refitting costs about a millisecond and tells, by comparison, whether
    // everything kept still belongs to the picture being shown.
    frame.fitted = fit_for_preview(image);
    adopt_fitted(frame.fitted);

    const cv::Mat& magic_result = magic(values.sharp);
    const cv::Mat& mask_unblurred = denoised(values.nr);
    // With the blur off the stage hands back the mask itself, which costs
    // nothing; with it on, the blurred mask is kept too, so that toggling the
    // check box or moving a later slider does not blur again.
    const cv::Mat mask = values.blur_enabled ? blurred(values.blur) : blur_mask(mask_unblurred, false, values.blur);
    // finish returns a new picture, never one of the kept ones.
    frame.processed = finish(magic_result, mask, values);
    return frame;
}

void PreviewRenderer::forget() {
    fitted_.release();
    magic_ = {};
    denoised_ = {};
    blurred_ = {};
}

void PreviewRenderer::adopt_fitted(const cv::Mat& fresh) {
    if (same_content(fresh, fitted_)) return;
    // A copy of our own: the caller receives `fresh` and may change it.
    cv::Mat kept = fresh.clone();
    forget();
    fitted_ = std::move(kept);
}

// Each stage below computes into a local first and only then replaces what is
// kept, so a stage that throws leaves the renderer as it was.

const cv::Mat& PreviewRenderer::magic(int sharp) {
    if (!magic_.picture.empty() && magic_.setting == sharp) return magic_.picture;
    cv::Mat result = apply_sharpness(fitted_, sharp);
    // Several Magic values give the same picture (42 to 50 all leave it
    // untouched); then the denoised mask kept for it is still good.
    if (!same_content(result, magic_.picture)) {
        magic_.picture = std::move(result);
        denoised_ = {};
        blurred_ = {};
    }
    magic_.setting = sharp;
    return magic_.picture;
}

const cv::Mat& PreviewRenderer::denoised(int nr) {
    if (!denoised_.picture.empty() && denoised_.setting == nr) return denoised_.picture;
    cv::Mat result = denoise_mask(magic_.picture, nr);
    denoised_ = {std::move(result), nr};
    blurred_ = {};
    return denoised_.picture;
}

const cv::Mat& PreviewRenderer::blurred(int blur) {
    if (!blurred_.picture.empty() && blurred_.setting == blur) return blurred_.picture;
    cv::Mat result = blur_mask(denoised_.picture, true, blur);
    blurred_ = {std::move(result), blur};
    return blurred_.picture;
}

}  // namespace quor
