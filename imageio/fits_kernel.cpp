// The FITS reader's block loops, vectorised with Highway (see fits_kernel.h).
// Each loop runs whole vectors and finishes the last few samples one at a
// time with the same operations in plain C++, so the result never depends on
// the vector width.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "fits_kernel.h"
#include "imageio/fits_samples.h"
#include "processing/sample_math.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target it builds, so the
// code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled once per target, each time
// in its own HWY_NAMESPACE. The name has to follow this file if it is ever renamed.
#define HWY_TARGET_INCLUDE "fits_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// FITS stores big-endian; the byte swaps below turn it into this machine's
// order, which the build supports only as little-endian.
static_assert(std::endian::native == std::endian::little, "the FITS decoding assumes a little-endian machine");

HWY_BEFORE_NAMESPACE();
namespace quor::imageio::fits_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One sample at a time, for the ends of blocks.
inline std::uint32_t big_endian_u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before the shift; left as a promoted int, a first
    // byte of 0x80 or more would be shifted into the sign bit. The bytes 3F 80 00 00 give
    // 0x3F800000, the bits of 1.0f.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline std::int16_t big_endian_i16(const std::uint8_t* p) {
    // Joined as unsigned 16 bits, then taken as signed: FF FE gives 0xFFFE, which is -2.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

// The bytes of each 32-bit lane reversed.
template <class D8>
HWY_INLINE hn::Vec<D8> SwapEach4(D8 d8, hn::Vec<D8> bytes) {
    // Entry k names the source byte that lands at position k. The lookup works inside each 128-bit
    // block and LoadDup128 repeats the table for every block, so one table serves any vector
    // width.
    alignas(16) static constexpr std::uint8_t kOrder[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
    return hn::TableLookupBytes(bytes, hn::LoadDup128(d8, kOrder));
}

// Bits are only moved, with no arithmetic on the values, so NaN, infinities and subnormals reach
// `out` as the file stores them. `in` needs no alignment, holds 4 * n bytes and must not overlap
// `out`.
void DecodeF32(const std::uint8_t* HWY_RESTRICT in, std::size_t n, float* HWY_RESTRICT out) {
    const hn::ScalableTag<float> df;
    const hn::Repartition<std::uint8_t, decltype(df)> d8;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t i = 0;
    // Stops before a partial vector, so nothing beyond n is read or written: with 8 lanes and n =
    // 19 it covers 16 samples and leaves 3 to the loop below.
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::BitCast(df, SwapEach4(d8, hn::LoadU(d8, in + 4 * i))), df, out + i);
    for (; i < n; ++i) out[i] = std::bit_cast<float>(big_endian_u32(in + 4 * i));
}

void DecodeI32(const std::uint8_t* HWY_RESTRICT in, std::size_t n, bool check_blank, std::int32_t blank,
               float* HWY_RESTRICT out) {
    const hn::ScalableTag<float> df;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const hn::Repartition<std::uint8_t, decltype(df)> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto nan = hn::Set(df, std::numeric_limits<float>::quiet_NaN());
    const auto blank_v = hn::Set(di, blank);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto stored = hn::BitCast(di, SwapEach4(d8, hn::LoadU(d8, in + 4 * i)));
        // Rounded once, as (float)(double)stored is: the double is exact.
        auto value = hn::ConvertTo(df, stored);
        // The comparison uses the stored integer, not the float. Above 2^24 neighbouring integers
        // round to the same float, so with a blank of 16777216 a genuine 16777217 would be lost if
        // the test came after the conversion.
        if (check_blank) value = hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, blank_v)), nan, value);
        hn::StoreU(value, df, out + i);
    }
    for (; i < n; ++i) {
        const auto stored = static_cast<std::int32_t>(big_endian_u32(in + 4 * i));
        out[i] = check_blank && stored == blank ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(stored);
    }
}

// `zero` is added in 32 bits, where 16 would overflow: with zero = 32768, the stored values -32768
// and 32767 become 0 and 65535. `blank` is compared with the stored value, before `zero` is added.
// The caller must keep stored + zero within 32 bits, as signed overflow in the closing loop is
// undefined.
void DecodeI16(const std::uint8_t* HWY_RESTRICT in, std::size_t n, std::int32_t zero, bool check_blank,
               std::int16_t blank, float* HWY_RESTRICT out) {
    const hn::ScalableTag<float> df;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const hn::Rebind<std::uint16_t, decltype(df)> du16;
    const hn::Rebind<std::int16_t, decltype(df)> di16;
    // Built from du16 and not from df, so a load takes two bytes per float lane, half a full
    // vector, and stays within the 2 * n input bytes.
    const hn::Repartition<std::uint8_t, decltype(du16)> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto nan = hn::Set(df, std::numeric_limits<float>::quiet_NaN());
    const auto blank_v = hn::Set(di, blank);
    const auto zero_v = hn::Set(di, zero);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto raw = hn::BitCast(du16, hn::LoadU(d8, in + 2 * i));
        // Swaps the two bytes of each lane: 01 02 loads as 0x0201 and becomes 0x0102, or 258. The
        // shifts need the unsigned type, since a signed right shift would smear the sign bit; the
        // cast to signed afterwards makes the promotion extend the sign.
        const auto stored = hn::PromoteTo(di, hn::BitCast(di16, hn::Or(hn::ShiftLeft<8>(raw), hn::ShiftRight<8>(raw))));
        auto value = hn::ConvertTo(df, hn::Add(stored, zero_v));
        if (check_blank) value = hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, blank_v)), nan, value);
        hn::StoreU(value, df, out + i);
    }
    for (; i < n; ++i) {
        const std::int16_t stored = big_endian_i16(in + 2 * i);
        out[i] = check_blank && stored == blank ? std::numeric_limits<float>::quiet_NaN()
                                                : static_cast<float>(stored + zero);
    }
}

// Single bytes need no swap, and promotion keeps them unsigned, so 200 stays 200. `blank` is
// matched before `zero` is added: with zero = -128 and blank = 0, byte 0 becomes NaN while byte
// 128 becomes 0.
void DecodeU8(const std::uint8_t* HWY_RESTRICT in, std::size_t n, std::int32_t zero, bool check_blank,
              std::uint8_t blank, float* HWY_RESTRICT out) {
    const hn::ScalableTag<float> df;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto nan = hn::Set(df, std::numeric_limits<float>::quiet_NaN());
    const auto blank_v = hn::Set(di, blank);
    const auto zero_v = hn::Set(di, zero);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto stored = hn::PromoteTo(di, hn::LoadU(d8, in + i));
        auto value = hn::ConvertTo(df, hn::Add(stored, zero_v));
        if (check_blank) value = hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, blank_v)), nan, value);
        hn::StoreU(value, df, out + i);
    }
    for (; i < n; ++i)
        out[i] = check_blank && in[i] == blank ? std::numeric_limits<float>::quiet_NaN()
                                               : static_cast<float>(in[i] + zero);
}

// Folds a block into `extremes`, so a long array can be fed in successive calls that begin with
// start_extremes(). Infinities are only noted in any_infinite, NaN leaves no trace, and n = 0
// changes nothing.
void AddExtremes(const float* HWY_RESTRICT in, std::size_t n, Extremes& extremes) {
    const hn::ScalableTag<float> df;
    const std::size_t lanes = hn::Lanes(df);
    const auto up = hn::Set(df, std::numeric_limits<float>::infinity());
    const auto down = hn::Set(df, -std::numeric_limits<float>::infinity());
    auto lowest = hn::Set(df, extremes.lowest);
    auto highest = hn::Set(df, extremes.highest);
    // A mask with no lane set, to which the loop adds every lane that held an infinity.
    auto infinite = hn::FirstN(df, 0);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(df, in + i);
        const auto finite = hn::IsFinite(v);
        // Lanes that are not finite are replaced by the infinity that cannot win the comparison.
        // This also keeps NaN away from Min and Max, whose answer for it is not the same on all
        // targets.
        lowest = hn::Min(lowest, hn::IfThenElse(finite, v, up));
        highest = hn::Max(highest, hn::IfThenElse(finite, v, down));
        infinite = hn::Or(infinite, hn::IsInf(v));
    }
    // Every lane started from the extremes passed in, so this reduction already includes the
    // earlier blocks and can seed the closing loop.
    float low = hn::GetLane(hn::MinOfLanes(df, lowest));
    float high = hn::GetLane(hn::MaxOfLanes(df, highest));
    bool any_infinite = extremes.any_infinite || !hn::AllFalse(df, infinite);
    for (; i < n; ++i) {
        const float v = in[i];
        if (std::isfinite(v)) {
            low = v < low ? v : low;
            high = v > high ? v : high;
        } else if (std::isinf(v)) {
            any_infinite = true;
        }
    }
    extremes = {low, high, any_infinite};
}

// Maps lowest to 0 and lowest + span to 255, truncating: with lowest 100 and span 200, the sample
// 200 gives 0.5, then 127.5, then 127. Both loops must keep the order subtract, divide, multiply,
// or rounding could make the last samples differ from the rest. Without kDivide the span is not
// used, which avoids 0 / 0 when it is 0.
template <bool kDivide>
void StretchBlock(const float* HWY_RESTRICT in, std::size_t n, const Stretch& s, std::uint8_t* HWY_RESTRICT out) {
    const hn::ScalableTag<float> df;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto lowest = hn::Set(df, s.lowest);
    const auto span = hn::Set(df, s.span);
    const auto top = hn::Set(df, 255.0f);
    const auto zero = hn::Zero(df);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(df, in + i);
        auto x = hn::Sub(v, lowest);
        if constexpr (kDivide) x = hn::Div(x, span);
        x = hn::Mul(x, top);
        // Not finite, or not above 0 (NaN included): 0. Above 255: 255.
        const auto keep = hn::And(hn::IsFinite(v), x > zero);
        // Capping at 255 comes before the conversion, so large values never overflow the integer.
        // An infinite sample would come out as 255 here; the mask, which tests v itself, turns it
        // into 0.
        const auto whole = hn::ConvertTo(di, hn::Min(x, top));  // truncates toward zero
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(hn::RebindMask(di, keep), whole)), d8, out + i);
    }
    for (; i < n; ++i) {
        const float v = in[i];
        float x = v - s.lowest;
        if constexpr (kDivide) x = x / s.span;
        out[i] = std::isfinite(v) ? sample::clamp_truncate(x * 255.0f) : 0;
    }
}

// The choice is made once per call, so the sample loops carry no test for it.
void StretchSamples(const float* HWY_RESTRICT in, std::size_t n, const Stretch& s, std::uint8_t* HWY_RESTRICT out) {
    s.divide ? StretchBlock<true>(in, n, s, out) : StretchBlock<false>(in, n, s, out);
}

// Blue is passed first because the output order in memory is B, G, R. Each plane supplies `pixels`
// bytes and `bgr` receives 3 * pixels; a 16-byte vector handles 16 pixels and writes 48 bytes.
void PlanesToBgr(const std::uint8_t* HWY_RESTRICT red, const std::uint8_t* HWY_RESTRICT green,
                 const std::uint8_t* HWY_RESTRICT blue, std::size_t pixels, std::uint8_t* HWY_RESTRICT bgr) {
    const hn::ScalableTag<std::uint8_t> d8;
    const std::size_t lanes = hn::Lanes(d8);
    std::size_t i = 0;
    for (; i + lanes <= pixels; i += lanes)
        hn::StoreInterleaved3(hn::LoadU(d8, blue + i), hn::LoadU(d8, green + i), hn::LoadU(d8, red + i), d8,
                              bgr + 3 * i);
    for (; i < pixels; ++i) {
        bgr[3 * i] = blue[i];
        bgr[3 * i + 1] = green[i];
        bgr[3 * i + 2] = red[i];
    }
}

// `channels` must be 3 or 4: the vector loops treat anything but 3 as 4, while the closing loop
// steps by the number itself. A fourth sample is dropped, so 10 20 30 40 becomes 30 20 10.
void RgbToBgr(const std::uint8_t* HWY_RESTRICT rgb, std::size_t pixels, int channels, std::uint8_t* HWY_RESTRICT bgr) {
    const hn::ScalableTag<std::uint8_t> d8;
    const std::size_t lanes = hn::Lanes(d8);
    std::size_t i = 0;
    hn::Vec<decltype(d8)> r, g, b, a;
    if (channels == 3) {
        for (; i + lanes <= pixels; i += lanes) {
            hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
            hn::StoreInterleaved3(b, g, r, d8, bgr + 3 * i);
        }
    } else {
        for (; i + lanes <= pixels; i += lanes) {
            hn::LoadInterleaved4(d8, rgb + 4 * i, r, g, b, a);
            hn::StoreInterleaved3(b, g, r, d8, bgr + 3 * i);
        }
    }
    const std::size_t c = static_cast<std::size_t>(channels);
    for (; i < pixels; ++i) {
        bgr[3 * i] = rgb[c * i + 2];
        bgr[3 * i + 1] = rgb[c * i + 1];
        bgr[3 * i + 2] = rgb[c * i];
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quor::imageio::fits_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quor::imageio::fits_kernel {

// Each export makes a table of the function's per-target versions. It belongs under HWY_ONCE,
// because the rest of the file is compiled repeatedly and the tables may be defined only once.
HWY_EXPORT(DecodeF32);
HWY_EXPORT(DecodeI32);
HWY_EXPORT(DecodeI16);
HWY_EXPORT(DecodeU8);
HWY_EXPORT(AddExtremes);
HWY_EXPORT(StretchSamples);
HWY_EXPORT(PlanesToBgr);
HWY_EXPORT(RgbToBgr);

// This and the wrappers below are the way in from other files: the dispatch picks, at run time, a
// compiled version the processor supports, or the one set by pin_fits_reader_target.
void decode_f32(const std::uint8_t* big_endian, std::size_t n, float* out) {
    HWY_DYNAMIC_DISPATCH(DecodeF32)(big_endian, n, out);
}
void decode_i32(const std::uint8_t* big_endian, std::size_t n, bool check_blank, std::int32_t blank, float* out) {
    HWY_DYNAMIC_DISPATCH(DecodeI32)(big_endian, n, check_blank, blank, out);
}
void decode_i16(const std::uint8_t* big_endian, std::size_t n, std::int32_t zero, bool check_blank,
                std::int16_t blank, float* out) {
    HWY_DYNAMIC_DISPATCH(DecodeI16)(big_endian, n, zero, check_blank, blank, out);
}
void decode_u8(const std::uint8_t* bytes, std::size_t n, std::int32_t zero, bool check_blank, std::uint8_t blank,
               float* out) {
    HWY_DYNAMIC_DISPATCH(DecodeU8)(bytes, n, zero, check_blank, blank, out);
}

// An empty range, with lowest above highest, so the first finite sample replaces both. If they are
// still in that order at the end, no finite sample was seen.
Extremes start_extremes() {
    return {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), false};
}
void add_extremes(const float* samples, std::size_t n, Extremes& extremes) {
    HWY_DYNAMIC_DISPATCH(AddExtremes)(samples, n, extremes);
}
void stretch(const float* samples, std::size_t n, const Stretch& s, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(StretchSamples)(samples, n, s, out);
}
void planes_to_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t pixels,
                   std::uint8_t* bgr) {
    HWY_DYNAMIC_DISPATCH(PlanesToBgr)(red, green, blue, pixels, bgr);
}
void rgb_to_bgr(const std::uint8_t* rgb, std::size_t pixels, int channels, std::uint8_t* bgr) {
    HWY_DYNAMIC_DISPATCH(RgbToBgr)(rgb, pixels, channels, bgr);
}

}  // namespace quor::imageio::fits_kernel

namespace quor::imageio {

namespace {
// The target pinned by pin_fits_reader_target, 0 for none. Highway's own
// list of supported targets honours the pin, so it is lifted while the list
// is read.
std::int64_t pinned = 0;
}  // namespace

// Lifts the pin, reads the list, then puts the pin back, in that order. Both Highway's setting and
// `pinned` are shared by the whole process and unguarded, so calls to this and to
// pin_fits_reader_target must not overlap.
std::vector<FitsReaderTarget> fits_reader_targets() {
    hwy::SetSupportedTargetsForTest(0);
    // Evaluated here, where HWY_TARGETS names the targets this file was
    // compiled for.
    std::vector<FitsReaderTarget> targets;
    for (const std::int64_t bits : hwy::SupportedAndGeneratedTargets()) targets.push_back({bits, hwy::TargetName(bits)});
    hwy::SetSupportedTargetsForTest(pinned);
    return targets;
}

// The value is kept as well as passed on, so that fits_reader_targets can restore it; 0 removes
// the pin.
void pin_fits_reader_target(std::int64_t bits) {
    pinned = bits;
    hwy::SetSupportedTargetsForTest(bits);
}

}  // namespace quor::imageio
#endif  // HWY_ONCE
