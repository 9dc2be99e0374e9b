#pragma once

// The per-sample arithmetic of the stages after the denoiser, written once,
// operation by operation. Every function here is the definition of its
// stage: the chain evaluates it for each possible input to build lookup
// tables, so these must stay the literal sequence of single- or
// double-precision operations, each rounded on its own (the build disables
// FMA contraction), ending in a clamp and a truncation toward zero.

#include <concepts>
#include <cstdint>

// The build compiles this arithmetic without fast-math; should another flag
// turn it back on, the build stops here rather than give other pictures.
#ifdef __FAST_MATH__
#error "the per-sample arithmetic must not be compiled with fast-math"
#endif

namespace quor::sample {

// Clamp to 0..255 in the working precision, then truncate toward zero: the
// one return to 8 bits of every stage and of the FITS reader's stretch.
// Converting back through OpenCV's saturate_cast would round instead.
template <std::floating_point T>
std::uint8_t clamp_truncate(T v) {
    if (!(v > T{0})) return 0;  // also maps NaN to 0
    if (v > T{255}) v = T{255};
    return static_cast<std::uint8_t>(v);
}

// Multiply blend weights for an opacity in percent. The complement is formed
// in double precision and only then rounded: 1 - ow in single precision
// differs for 41 of the 101 opacities.
struct BlendWeights {
    float ow;
    float cw;
};

inline BlendWeights blend_weights(int opacity) {
    const double o = opacity / 100.0;
    return {static_cast<float>(o), static_cast<float>(1.0 - o)};
}

// p: the Magic result's sample, d: the mask's sample.
inline std::uint8_t blend(std::uint8_t p, std::uint8_t d, BlendWeights w) {
    const float pf = static_cast<float>(p) / 255.0f;
    const float df = static_cast<float>(d) / 255.0f;
    const float product = df * w.ow;
    const float f = product + w.cw;
    const float r = pf * f;
    return clamp_truncate(r * 255.0f);
}

// Temperature factors, formed in double and rounded to single precision
// before they meet the samples.
struct TemperatureFactors {
    float red;
    float blue;
};

inline TemperatureFactors temperature_factors(int temp) {
    const double t = temp / 100.0;
    return {static_cast<float>(1.0 + (t * 0.5)), static_cast<float>(1.0 - (t * 0.5))};
}

inline std::uint8_t scale(std::uint8_t v, float factor) {
    return clamp_truncate(static_cast<float>(v) * factor);
}

inline float saturation_factor(int sat) { return static_cast<float>(sat / 100.0); }

inline double contrast_factor(int contrast) { return contrast / 100.0; }

// The one stage in double precision.
inline std::uint8_t contrast(std::uint8_t v, double c) {
    const double centred = static_cast<double>(v) - 127.5;
    const double scaled = centred * c;
    return clamp_truncate(scaled + 127.5);
}

}  // namespace quor::sample
