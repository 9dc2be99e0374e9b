#pragma once

// The live preview's work: fit the loaded picture into 500 x 500 and run the
// chain on that copy.

#include <opencv2/core.hpp>

#include "processing/adjustment_values.h"

namespace quor {

inline constexpr int preview_box = 500;

// The fitted size of a picture: scale by the smaller of 500 / w and 500 / h
// (double precision), truncate each side, but never below 1 pixel, so that
// even a 501 x 1 picture can be previewed.
cv::Size preview_size(cv::Size picture);

// A new picture: `image` resized (bilinear) to preview_size(image.size()).
cv::Mat fit_for_preview(const cv::Mat& image);

struct PreviewFrame {
    cv::Mat fitted;     // left panel
    cv::Mat processed;  // right panel
};

// Produces preview frames. The result of every render is exactly
// fit_for_preview followed by process_image.
class PreviewRenderer {
public:
    PreviewFrame render(const cv::Mat& image, const AdjustmentValues& values);
    // Drops whatever is kept from earlier renders (a new picture was loaded).
    void forget();
};

}  // namespace quor
