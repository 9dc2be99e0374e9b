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
//
// Between renders it keeps the chain's intermediate pictures (the Magic
// result, the denoised mask, the blurred mask), each together with the inputs
// it was computed from, and reuses one only when those inputs are unchanged.
// The denoiser is nearly all of a refresh's cost and depends only on the
// fitted copy, Magic and Noise Reduction, so moving any other control costs
// a refit, a comparison and the cheap later stages. The fitted copy is
// compared by content, so a picture changed in place is never mistaken for
// the kept one.
//
// Every render runs to its end on the caller's thread. If a stage throws,
// the exception reaches the caller and whatever was kept before stays valid.
// The returned pictures never share pixels with what is kept: the caller may
// keep or modify them. One renderer is not meant to be used from two threads
// at once.
class PreviewRenderer {
public:
    PreviewFrame render(const cv::Mat& image, const AdjustmentValues& values);
    // Drops whatever is kept from earlier renders (a new picture was loaded).
    void forget();

private:
    // An intermediate picture and the control value it was computed with.
    // Each is computed from the one kept above it: fitted_ -> magic_ ->
    // denoised_ -> blurred_. Whenever one is replaced, those below it are
    // dropped, so a kept picture never outlives what it was made from.
    struct Kept {
        cv::Mat picture;  // empty: nothing kept
        int setting = 0;
    };
    cv::Mat fitted_;
    Kept magic_;     // apply_sharpness(fitted_, sharp)
    Kept denoised_;  // denoise_mask(magic_, nr)
    Kept blurred_;   // blur_mask(denoised_, true, blur)

    void adopt_fitted(const cv::Mat& fresh);
    const cv::Mat& magic(int sharp);
    const cv::Mat& denoised(int nr);
    const cv::Mat& blurred(int blur);
};

}  // namespace quor
