#pragma once

// The chain's denoiser: colour non-local means with a 7 x 7 template and a
// 21 x 21 search window, giving exactly the bytes that OpenCV's
// cv::fastNlMeansDenoisingColored(bgr, out, h, h, 7, 21) gives.
//
// Where the build carries our own implementation (it does when it finds the
// OpenCV release that implementation was proven against), whole-number h
// from 1 to 10 on 8-bit BGR pictures runs vectorised and on every hardware
// thread; every other case, and every build against another OpenCV, calls
// OpenCV itself. Either way the result is what the installed OpenCV computes.
// The release it follows: README, "Outside code reproduced".

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace quor {

// A new picture. `bands` splits the rows into that many bands worked on in
// parallel (0: chosen from the number of threads); the result never depends
// on it.
cv::Mat denoise_colored(const cv::Mat& bgr, int h, int bands = 0);

// Whether this build has its own denoiser, or always calls OpenCV's.
bool own_denoiser_built();

// The SIMD targets compiled into our denoiser that this CPU can run, best
// first, under Highway's names ("AVX3", "AVX2", "SSE4", "EMU128", ...);
// empty when the build has no denoiser of its own.
struct DenoiserTarget {
    std::int64_t bits;
    std::string name;
};
std::vector<DenoiserTarget> denoiser_targets();

// Makes our denoiser run on that target alone (0: the best again), for
// tests and benchmarks that compare targets. Highway keeps one choice per
// process, so this pins every Highway loop of the process, the FITS
// reader's too; listing either module's targets leaves the pin in place.
// Not to be called while a denoiser runs.
void pin_denoiser_target(std::int64_t bits);

}  // namespace quor
