/*
 * Scales a picture up or down to the preview box, then runs the whole chain afresh on that copy at
 * each render, keeping nothing between calls.
 */
#include "processing/preview.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "processing/chain.h"

namespace quor {

cv::Size preview_size(cv::Size picture) {
    // The smaller ratio may exceed 1: 250 x 100 gives min(2, 5) = 2, hence 500 x 200.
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

PreviewFrame PreviewRenderer::render(const cv::Mat& image, const AdjustmentValues& values) {
    PreviewFrame frame;
    frame.fitted = fit_for_preview(image);
    // Passing the Mat shares its pixels, which the chain only reads, so frame.fitted stays intact.
    frame.processed = process_image(frame.fitted, values);
    return frame;
}

void PreviewRenderer::forget() {}

}  // namespace quor
