#pragma once

// The FITS reader's inner loops over one block of samples, written once with
// Highway and compiled for every SIMD target it knows; the best one this CPU
// runs is chosen when the program runs. Each gives exactly what the same
// steps give one sample at a time in plain C++ (the reader's scalar code and
// the tests' references): the arithmetic is IEEE single precision, one
// rounding per operation, and nothing is fused.
//
// Private to the library, like the reader itself.

#include <cstddef>
#include <cstdint>

namespace quor::imageio::fits_kernel {

// ---- Decoding: big-endian samples to single precision ----------------------

// How the stored samples of one block become the values cfitsio gives for
// them with BSCALE = 1, turned to single precision: (float)(stored + zero),
// the sum taken in double precision; a sample equal to `blank` (when
// `check_blank`) becomes NaN.
//   f32: BITPIX -32 with BZERO 0, the stored floats themselves.
//   i32: BITPIX 32 with BZERO 0.
//   i16, u8: BITPIX 16 and 8 with a whole-number BZERO of magnitude at most
//     2^30 (`zero`): every sum is then exact in 32-bit integers as it is in
//     double precision, so it is formed in integers and rounded to single
//     precision once, as cfitsio's double is.
// (cfitsio's conversions of the release README names, "Outside code
// reproduced".)
struct Decoding {
    enum Stored { f32, i32, i16, u8 } stored;
    std::int32_t zero = 0;
    bool check_blank = false;
    std::int32_t blank = 0;
    std::size_t bytes() const { return stored == i16 ? 2 : stored == u8 ? 1 : 4; }
};

void decode(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, float* out);

// ---- The stretch --------------------------------------------------------

// The smallest and largest finite sample seen so far (lowest > highest while
// there was none), and whether an infinite one was seen. NaN is passed over.
struct Extremes {
    float lowest;
    float highest;
    bool any_infinite;
};
Extremes start_extremes();
void add_extremes(const float* samples, std::size_t n, Extremes& extremes);
// The same over stored samples, as decode gives them.
void add_extremes(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, Extremes& extremes);

// One sample's stretch: 0 for a sample that is not finite; otherwise
// x = sample - lowest, x = x / span where `divide`, x = x * 255, clamped to
// 0..255 and truncated toward zero. Precondition: every finite sample lies in
// lowest .. lowest + span, so that no step overflows.
struct Stretch {
    float lowest;
    float span;
    bool divide;
};
void stretch(const float* samples, std::size_t n, const Stretch& s, std::uint8_t* out);
// The same over stored samples, as decode gives them.
void stretch(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, const Stretch& s, std::uint8_t* out);

// The [0, 1] scaling of floating samples meant as 0 = black, 1 = white:
// each finite sample becomes cv::saturate_cast<uchar>(sample * 255.0f), the
// product in single precision, rounded to nearest with ties to even and
// clamped to 0..255; a sample that is not finite becomes 0. (Rounding
// +-infinity is left to no library: it differs between x86 and arm64.)
void scale_unit(const float* samples, std::size_t n, std::uint8_t* out);

// ---- Arrangement into the BGR picture ------------------------------------

// Three planes of `pixels` bytes each (red, green, blue) into `pixels`
// interleaved BGR pixels; grey is one plane given three times.
void planes_to_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t pixels,
                   std::uint8_t* bgr);

// Interleaved RGB (`channels` 3) or RGBA (4) pixels into BGR, alpha dropped.
void rgb_to_bgr(const std::uint8_t* rgb, std::size_t pixels, int channels, std::uint8_t* bgr);

}  // namespace quor::imageio::fits_kernel
