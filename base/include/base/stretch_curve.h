#pragma once

// The stretch of linear data (quor-batch --stretch), defined once: the curve
// and its three numbers, the 8-bit level it gives a sample, and the rule by
// which "auto" chooses the numbers from a picture's statistics. The loader
// applies it to the samples as it normalises them to [0, 1], before they
// become 8-bit; the recipe records its numbers. Pure arithmetic, in the
// precisions written:
//   x, the sample, and the curve up to y: double precision;
//   y rounded once to single precision;
//   the level: y * 255 in single precision, rounded to nearest (ties to
//     even) and clamped to 0..255, as cv::saturate_cast<uchar> does.

#include <algorithm>
#include <cmath>
#include <cstdint>

#ifdef __FAST_MATH__
#error "the stretch's arithmetic must not be compiled with fast-math"
#endif

namespace quor::sample {

// y = MTF((min(max(x, black), white) - black) / (white - black); midtones).
struct StretchCurve {
    double black = 0.0;
    double midtones = 0.5;
    double white = 1.0;
    bool operator==(const StretchCurve&) const = default;
};

// The numbers a curve takes: black and white in [0, 1] with black below
// white, midtones strictly between 0 and 1 (NaN fails every comparison).
inline bool is_valid(const StretchCurve& c) {
    return c.black >= 0.0 && c.white <= 1.0 && c.black < c.white && c.midtones > 0.0 && c.midtones < 1.0;
}

// The midtones transfer function ((m - 1) x) / ((2m - 1) x - m): 0 at 0, 1
// at 1 and 0.5 at x = m. For m in (0, 1) and x in [0, 1] its denominator
// lies between -m and m - 1, never 0.
inline double midtones_transfer(double x, double m) {
    const double numerator = (m - 1.0) * x;
    const double denominator = ((2.0 * m - 1.0) * x) - m;
    return numerator / denominator;
}

// y for a finite sample x, rounded to single precision.
inline float stretch_value(double x, const StretchCurve& c) {
    const double clipped = std::min(std::max(x, c.black), c.white);
    const double t = (clipped - c.black) / (c.white - c.black);
    return static_cast<float>(midtones_transfer(t, c.midtones));
}

// The 8-bit level of a sample: 0 for one that is not finite (NaN and the
// infinities stay black), else y * 255 in single precision, rounded to
// nearest with ties to even and clamped. Clamping before rounding gives
// what rounding first gives, and below 2^23 adding and taking away 2^23
// rounds a non-negative float to a whole number, ties to even, in the
// default rounding mode.
inline std::uint8_t stretch_level(double x, const StretchCurve& c) {
    if (!std::isfinite(x)) return 0;
    float v = stretch_value(x, c) * 255.0f;
    if (!(v > 0.0f)) return 0;
    if (v > 255.0f) v = 255.0f;
    const float whole = (v + 0x1p23f) - 0x1p23f;
    return static_cast<std::uint8_t>(whole);
}

// auto's factors: black lies 2.8 normalised MADs (1.4826 x MAD, the
// standard deviation of normal noise) below the median, and the midtones
// bring the median to 0.25.
inline constexpr double automatic_black_mads = 2.8;
inline constexpr double mad_to_sigma = 1.4826;
inline constexpr double automatic_target = 0.25;

// auto's curve from the median and the MAD (the median of |x - median|) of
// a picture's samples, in double precision:
//   black = max(0, median - 2.8 x 1.4826 x MAD), white = 1;
//   xm = (median - black) / (1 - black), the median after the black point;
//   midtones = MTF(xm; 0.25), which takes xm to 0.25, when xm lies in
//     (0, 1) and that value too; otherwise 0.5, which changes nothing.
// Where black would reach white (a median of 1 with a MAD of 0: more than
// half the samples at the top), no black point makes a curve, and black is
// 0.
inline StretchCurve automatic_curve(double median, double mad) {
    StretchCurve c;
    c.black = std::max(0.0, median - automatic_black_mads * mad_to_sigma * mad);
    if (!(c.black < c.white)) c.black = 0.0;
    const double xm = (median - c.black) / (1.0 - c.black);
    if (xm > 0.0 && xm < 1.0) {
        const double m = midtones_transfer(xm, automatic_target);
        if (m > 0.0 && m < 1.0) c.midtones = m;
    }
    return c;
}

}  // namespace quor::sample
