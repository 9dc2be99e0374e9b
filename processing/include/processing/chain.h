#pragma once

// The fixed finishing chain: Magic (soften or sharpen), colour non-local-means
// denoising, an optional blur of the denoised mask, a multiply blend of the
// Magic result with the mask, then temperature, saturation and contrast.
//
// Pictures are 8-bit, three-channel BGR matrices of at least 1 x 1 pixels.
// Neither operation changes its input or returns a matrix sharing its pixels.
// OpenCV's cv::Exception propagates unchanged when a library call refuses
// its arguments.

#include <opencv2/core.hpp>

#include "processing/adjustment_values.h"

namespace quor {

// Stage 1 alone: an exact copy at 50, a Gaussian soften below, an unsharp
// mask above.
cv::Mat apply_sharpness(const cv::Mat& bgr, int sharp);

// The whole chain. The picture is taken by value so that a caller done with
// it can hand it over (std::move): its memory then goes as soon as the chain
// no longer needs it, instead of staying beside the chain's own pictures.
// Its pixels are only read either way.
cv::Mat process_image(cv::Mat bgr, const AdjustmentValues& values);

// The individual stages after Magic, exposed so that a caller that keeps the
// denoised mask between runs (the preview) computes exactly what
// process_image computes.
cv::Mat denoise_mask(const cv::Mat& magic, int nr);
// Returns `mask` itself when the blur is off (or its sigma is 0).
cv::Mat blur_mask(const cv::Mat& mask, bool blur_enabled, int blur);
// The same blur written over the mask itself, a band of rows at a time, for
// a mask that belongs to the caller alone: the same bytes, without a second
// whole picture.
void blur_mask_in_place(cv::Mat& mask, bool blur_enabled, int blur);
// Stages 4 to 7 on the Magic result and the final mask.
cv::Mat finish(const cv::Mat& magic, const cv::Mat& mask, const AdjustmentValues& values);

// Does once what the first run of the chain in a process would otherwise
// wait for: starts OpenCV's worker threads, makes OpenCV's check for an
// OpenCL device (once per thread: call it on the thread that runs the
// chain), and builds the tables the stages build on first use, ours and
// OpenCV's. Programs call it at start-up, so that the first preview costs
// what later ones do. Optional: the chain's results are the same without.
void prepare_chain();

}  // namespace quor
