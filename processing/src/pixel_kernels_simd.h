#pragma once

// The row loops behind pixel_kernels.h, written once with Highway in
// pixel_kernels_simd.cpp and compiled for every SIMD target; the best one
// the CPU runs is chosen when the program runs. Private to the processing
// library.
//
// Each gives, on every target, the bytes that OpenCV's own loop gives on
// x86-64 with its AVX2 code (the release README names, "Outside code
// reproduced"). That code's results depend on more than the arithmetic
// written in its source: the compiler fused some multiplies and adds
// into one rounding, and its HSV-to-BGR loop treats a row's pixels two ways
// (below). So every operation is spelled out here: a fused multiply-add
// where OpenCV's build has one, separate roundings where it has those,
// whatever the target has in hardware.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "processing/pixel_kernels.h"

namespace quor::pixel_kernels {

// OpenCV's two division tables of the 8-bit BGR-to-HSV conversion (hue
// range 180), in its 12-bit fixed point: 255 * 2^12 / v and
// 180 * 2^12 / (6 * d), rounded to the nearest integer, 0 at index 0.
struct HsvTables {
    std::int32_t saturation_divisor[256];
    std::int32_t hue_divisor[256];
};
const HsvTables& hsv_tables();

// cvtColor's COLOR_BGR2HSV on one row of n pixels: integer arithmetic, the
// same wherever a pixel lies in the row.
void bgr_to_hsv_row(const std::uint8_t* bgr, std::uint8_t* hsv, std::size_t n);

// cvtColor's COLOR_HSV2BGR on one row of n pixels. OpenCV converts a row's
// pixels in blocks of 32 with vector code and the pixels after the last
// whole block with scalar code, and the two differ: the vector code
// truncates to 8 bits and fuses both of its multiply-adds, the scalar code
// rounds to nearest and fuses only one. So the result of a pixel depends on
// its column and the row's length, and a row here must be a whole row of
// the picture.
void hsv_to_bgr_row(const std::uint8_t* hsv, std::uint8_t* bgr, std::size_t n);

// The saturation stage on one whole row of n pixels: the BGR-to-HSV
// conversion, each saturation s replaced by s * factor in single precision,
// clamped to 0..255 and truncated, then the HSV-to-BGR conversion, without
// an HSV copy of the row. `out` may be `bgr` itself.
void saturation_row(const std::uint8_t* bgr, std::uint8_t* out, std::size_t n, float factor);

// addWeighted(a, alpha, b, beta, 0) on n 8-bit samples: with alpha and beta
// rounded to single precision, b * beta rounded, then a * alpha added to
// it in one fused multiply-add, rounded to the nearest integer (ties to
// even) and saturated to 0..255. OpenCV's vector code and its scalar code
// agree here, so no sample depends on its place.
void weighted_sum_row(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
                      float beta);

// The targets compiled into these loops that the CPU runs, best first.
std::vector<PixelKernelTarget> targets();

}  // namespace quor::pixel_kernels
