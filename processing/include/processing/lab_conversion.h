#pragma once

// The denoiser's colour conversions: 8-bit linear BGR (no sRGB gamma) to
// OpenCV's 8-bit CIE L*a*b*, and back, giving exactly the bytes of
// cv::cvtColor with COLOR_LBGR2Lab and COLOR_Lab2LBGR.
//
// OpenCV builds the tables behind those two conversions, with many others,
// the first time any Lab conversion runs in a process, in emulated floating
// point: about a tenth of a second, which the first preview of a session
// would wait for. These build only the tables the two conversions read,
// with the same operations in ordinary IEEE arithmetic, in microseconds.
// The release they follow: README, "Outside code reproduced".
//
// Where the build carries them (it does when it finds the OpenCV release
// they were proven against), 8-bit three-channel pictures are converted
// here; every other picture, and every build against another OpenCV, goes
// to cv::cvtColor itself. Either way the result is what the installed
// OpenCV computes.

#include <cstdint>
#include <opencv2/core.hpp>

namespace quor {

// `lab` (or `bgr`) is (re)allocated with the input's size unless it already
// has that size and type, as cv::cvtColor does; an existing row range of a
// larger picture is written in place. The output may be the input itself;
// it must not overlap it otherwise.
void linear_bgr_to_lab(const cv::Mat& bgr, cv::Mat& lab);
void lab_to_linear_bgr(const cv::Mat& lab, cv::Mat& bgr);

// The same conversions for one row of `n` pixels, between interleaved BGR
// and three planes of L, a and b: the layout the denoiser works in.
void linear_bgr_row_to_lab_planes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b);
void lab_planes_to_linear_bgr_row(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n,
                                  std::uint8_t* bgr);

}  // namespace quor
