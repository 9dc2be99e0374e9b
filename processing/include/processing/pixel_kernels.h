#pragma once

// The chain's per-pixel library operations made our own, so that a picture
// is finished to the same bytes on every CPU: OpenCV's 8-bit HSV
// conversions (the saturation stage) and its weighted sum (Magic's
// sharpening).
//
// OpenCV's own results differ between CPUs. It compiles these loops once
// per instruction set and picks one when the program runs; with AVX2 and
// FMA (and on 64-bit ARM) the compiler fused some multiplies and adds into
// one rounding, without them it did not, and its HSV-to-BGR conversion
// treats the pixels at a row's end apart from the rest in blocks as long
// as the CPU's vectors. These functions give, on every CPU, what OpenCV
// gives on x86-64 with AVX2, the reference of every exactness test and
// golden picture: written once with Highway, run on the best SIMD target
// of the CPU, and the same bytes on each (the tests compare every target
// with OpenCV's AVX2 results over every input).
//
// Where the build carries them (it does when it finds the OpenCV release
// they were proven against: README, "Outside code reproduced"), 8-bit
// pictures are computed here; every other picture, and every build against
// another OpenCV, goes to OpenCV itself, whose results are then the
// installed library's on the CPU at hand.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace quor {

// cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV) and cv::cvtColor(hsv, bgr,
// cv::COLOR_HSV2BGR). The output is (re)allocated with the input's size
// unless it already has that size and type, as cvtColor does; an existing
// row range of a larger picture is written in place. The output may be the
// input itself; it must not overlap it otherwise.
void bgr_to_hsv(const cv::Mat& bgr, cv::Mat& hsv);
void hsv_to_bgr(const cv::Mat& hsv, cv::Mat& bgr);

// The saturation stage, in place: each pixel through bgr_to_hsv, its
// saturation s made s * factor in single precision, clamped to 0..255 and
// truncated, and back through hsv_to_bgr; exactly those bytes, without an
// HSV copy of the picture.
void scale_saturation(cv::Mat& bgr, float factor);

// cv::addWeighted(a, alpha, b, beta, 0, out, CV_8U) for pictures of 8-bit
// samples (any number of channels) of one size; `out` as above, and it may
// be `b` itself (each sample is read before its own is written).
void weighted_sum(const cv::Mat& a, double alpha, const cv::Mat& b, double beta, cv::Mat& out);

// Whether this build computes these itself, or always calls OpenCV.
bool own_pixel_kernels_built();

// The SIMD targets compiled into these functions that this CPU can run,
// best first, under Highway's names ("AVX3", "AVX2", "SSE4", "EMU128", ...);
// empty when the build calls OpenCV instead.
struct PixelKernelTarget {
    std::int64_t bits;
    std::string name;
};
std::vector<PixelKernelTarget> pixel_kernel_targets();

// Makes these functions run on that target alone (0: the best again), for
// tests and benchmarks that compare targets. Highway keeps one choice per
// process, so this pins every Highway loop of the process, the denoiser's
// and the FITS reader's too. Not to be called while one of them runs.
void pin_pixel_kernel_target(std::int64_t bits);

}  // namespace quor
