// The FITS reader's block loops, vectorised with Highway (see fits_kernel.h).
// Each loop runs whole vectors and finishes the last few samples one at a
// time with the same operations in plain C++, so the result never depends on
// the vector width.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "base/sample_math.h"
#include "fits_kernel.h"
#include "imageio/testing/fits_samples.h"

#undef HWY_TARGET_INCLUDE
// Compiles the vector loops once for each enabled SIMD target: foreach_target.h includes the file
// named here again for each of them, so this name must go on naming this very file. A loader turns
// stored bytes, or floats already decoded, into vectors of floats, and the decode, extremes and
// stretch loops are templates over the loader, so one loop body serves every sample type. The
// plain functions at the end are compiled once and choose a target's copy when they are called.
#define HWY_TARGET_INCLUDE "fits_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// FITS stores big-endian; the byte swaps below turn it into this machine's
// order, which the build supports only as little-endian.
static_assert(std::endian::native == std::endian::little, "the FITS decoding assumes a little-endian machine");

// From here to HWY_AFTER_NAMESPACE the compiler may use the current target's instructions, so code
// that works on vectors has to stay between the two.
HWY_BEFORE_NAMESPACE();
namespace quor::imageio::fits_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<std::int32_t, DF>;
using VF = hn::Vec<DF>;

// One sample at a time, for the ends of blocks.
inline std::uint32_t big_endian_u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift: as a plain int, a first byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline std::int16_t big_endian_i16(const std::uint8_t* p) {
    // The last cast brings the sign back: bytes FF FE form 65534, which as a signed 16-bit value
    // is -2.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

// The bytes of each 32-bit lane reversed.
template <class D8>
HWY_INLINE hn::Vec<D8> SwapEach4(D8 d8, hn::Vec<D8> bytes) {
    // Entry k names the input byte that goes to output byte k. The lookup works within 16-byte
    // blocks, so LoadDup128 repeats this one pattern for wider vectors. Bytes 00 00 01 02 become
    // 02 01 00 00, which a little-endian lane reads as 258.
    alignas(16) static constexpr std::uint8_t kOrder[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
    return hn::TableLookupBytes(bytes, hn::LoadDup128(d8, kOrder));
}

// The loaders: each gives the single-precision values of the samples from
// index i on, a vector's worth (Load) or one (One), the same way.

struct FloatLoader {
    const float* in;
    HWY_INLINE VF Load(DF df, std::size_t i) const { return hn::LoadU(df, in + i); }
    float One(std::size_t i) const { return in[i]; }
};

struct F32Loader {
    const std::uint8_t* in;
    HWY_INLINE VF Load(DF df, std::size_t i) const {
        const hn::Repartition<std::uint8_t, DF> d8;
        return hn::BitCast(df, SwapEach4(d8, hn::LoadU(d8, in + 4 * i)));
    }
    // Moves the bit pattern over unchanged, with no numeric conversion, just as BitCast does in
    // Load.
    float One(std::size_t i) const { return std::bit_cast<float>(big_endian_u32(in + 4 * i)); }
};

struct I32Loader {
    const std::uint8_t* in;
    bool check_blank;
    std::int32_t blank;
    HWY_INLINE VF Load(DF df, std::size_t i) const {
        const hn::Repartition<std::uint8_t, DF> d8;
        const DI di;
        const auto stored = hn::BitCast(di, SwapEach4(d8, hn::LoadU(d8, in + 4 * i)));
        // Rounded once, as (float)(double)stored is: the double is exact.
        const VF value = hn::ConvertTo(df, stored);
        // Without a blank value the converted vector is already the answer, and the comparison is
        // saved.
        if (!check_blank) return value;
        // The blank is looked for in the integers, not in the floats: 16777216 and 16777217 both
        // convert to 16777216.0f, so a comparison after the conversion could blank a valid
        // neighbour.
        return hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, hn::Set(di, blank))),
                              hn::Set(df, std::numeric_limits<float>::quiet_NaN()), value);
    }
    float One(std::size_t i) const {
        const auto stored = static_cast<std::int32_t>(big_endian_u32(in + 4 * i));
        return check_blank && stored == blank ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(stored);
    }
};

struct I16Loader {
    const std::uint8_t* in;
    std::int32_t zero;
    bool check_blank;
    std::int32_t blank;
    HWY_INLINE VF Load(DF df, std::size_t i) const {
        const DI di;
        const hn::Rebind<std::uint16_t, DF> du16;
        const hn::Rebind<std::int16_t, DF> di16;
        const hn::Repartition<std::uint8_t, decltype(du16)> d8;
        const auto raw = hn::BitCast(du16, hn::LoadU(d8, in + 2 * i));
        // Swaps the two bytes of each 16-bit lane: bytes 12 34 load as 0x3412, the shifts give
        // 0x1200 and 0x0034, and together they make 0x1234. The cast to signed must come before
        // PromoteTo, which then extends the sign into 32 bits.
        const auto stored = hn::PromoteTo(di, hn::BitCast(di16, hn::Or(hn::ShiftLeft<8>(raw), hn::ShiftRight<8>(raw))));
        // The offset is added in integers, so the conversion is the only rounding. With zero =
        // 32768 the stored range -32768..32767 becomes 0..65535.
        const VF value = hn::ConvertTo(df, hn::Add(stored, hn::Set(di, zero)));
        if (!check_blank) return value;
        // Compares the value as stored, before `zero` is added, because `blank` is given in stored
        // units.
        return hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, hn::Set(di, blank))),
                              hn::Set(df, std::numeric_limits<float>::quiet_NaN()), value);
    }
    float One(std::size_t i) const {
        const std::int16_t stored = big_endian_i16(in + 2 * i);
        return check_blank && stored == blank ? std::numeric_limits<float>::quiet_NaN()
                                              : static_cast<float>(stored + zero);
    }
};

struct U8Loader {
    const std::uint8_t* in;
    std::int32_t zero;
    bool check_blank;
    std::int32_t blank;
    HWY_INLINE VF Load(DF df, std::size_t i) const {
        const DI di;
        const hn::Rebind<std::uint8_t, DF> d8;
        // d8 has as many lanes as the float vector, so only that many bytes are read. The bytes
        // are unsigned and widen to 0..255; a blank outside that range matches no sample.
        const auto stored = hn::PromoteTo(di, hn::LoadU(d8, in + i));
        const VF value = hn::ConvertTo(df, hn::Add(stored, hn::Set(di, zero)));
        if (!check_blank) return value;
        return hn::IfThenElse(hn::RebindMask(df, hn::Eq(stored, hn::Set(di, blank))),
                              hn::Set(df, std::numeric_limits<float>::quiet_NaN()), value);
    }
    float One(std::size_t i) const {
        return check_blank && in[i] == blank ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(in[i] + zero);
    }
};

// Calls work(loader) with the loader for `decoding`.
template <class Work>
HWY_INLINE void WithLoader(const Decoding& decoding, const std::uint8_t* raw, Work&& work) {
    // The sample type is settled here once per block, and each case instantiates the loop for its
    // own loader, so no loop tests the type per sample. `zero` is not handed on for f32 and i32,
    // nor the blank for f32: those kinds rely on the Decoding's stated limits.
    switch (decoding.stored) {
        case Decoding::f32: work(F32Loader{raw}); break;
        case Decoding::i32: work(I32Loader{raw, decoding.check_blank, decoding.blank}); break;
        case Decoding::i16: work(I16Loader{raw, decoding.zero, decoding.check_blank, decoding.blank}); break;
        case Decoding::u8: work(U8Loader{raw, decoding.zero, decoding.check_blank, decoding.blank}); break;
    }
}

template <class Loader>
HWY_INLINE void DecodeWith(const Loader& loader, std::size_t n, float* HWY_RESTRICT out) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t i = 0;
    // The condition keeps every load and store inside the n samples. With 8 lanes and n = 19, two
    // vectors cover 0..15 and the loop below does 16..18; a block shorter than one vector is done
    // entirely there.
    for (; i + lanes <= n; i += lanes) hn::StoreU(loader.Load(df, i), df, out + i);
    for (; i < n; ++i) out[i] = loader.One(i);
}

// Folds one block into the running extremes, so a picture can be fed in blocks of any length; n =
// 0 leaves them as they were.
template <class Loader>
HWY_INLINE void ExtremesWith(const Loader& loader, std::size_t n, Extremes& extremes) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    const auto up = hn::Set(df, std::numeric_limits<float>::infinity());
    const auto down = hn::Set(df, -std::numeric_limits<float>::infinity());
    auto lowest = hn::Set(df, extremes.lowest);
    auto highest = hn::Set(df, extremes.highest);
    // A mask with no lane set, to gather the infinities in.
    auto infinite = hn::FirstN(df, 0);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF v = loader.Load(df, i);
        const auto finite = hn::IsFinite(v);
        // A lane that is not finite is replaced by the value that cannot win: +infinity for the
        // minimum, -infinity for the maximum. NaN therefore never reaches Min or Max, whose
        // results for it differ between targets.
        lowest = hn::Min(lowest, hn::IfThenElse(finite, v, up));
        highest = hn::Max(highest, hn::IfThenElse(finite, v, down));
        infinite = hn::Or(infinite, hn::IsInf(v));
    }
    // Reduces the lanes to one value each; the scalar loop below carries on from these.
    float low = hn::GetLane(hn::MinOfLanes(df, lowest));
    float high = hn::GetLane(hn::MaxOfLanes(df, highest));
    bool any_infinite = extremes.any_infinite || !hn::AllFalse(df, infinite);
    for (; i < n; ++i) {
        const float v = loader.One(i);
        if (std::isfinite(v)) {
            low = v < low ? v : low;
            // NaN takes neither this branch nor the one below, and so leaves no trace.
            high = v > high ? v : high;
        } else if (std::isinf(v)) {
            any_infinite = true;
        }
    }
    extremes = {low, high, any_infinite};
}

// Stretches one block with the division fixed at compile time. For lowest 10 and span 40, a sample
// of 25 gives 15 / 40 = 0.375, times 255 is 95.625, stored as 95.
template <bool kDivide, class Loader>
HWY_INLINE void StretchWith(const Loader& loader, std::size_t n, const Stretch& s, std::uint8_t* HWY_RESTRICT out) {
    const DF df;
    const DI di;
    const hn::Rebind<std::uint8_t, DF> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto lowest = hn::Set(df, s.lowest);
    const auto span = hn::Set(df, s.span);
    const auto top = hn::Set(df, 255.0f);
    const auto zero = hn::Zero(df);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF v = loader.Load(df, i);
        auto x = hn::Sub(v, lowest);
        // A true division, as in the scalar loop: multiplying by a precomputed 1 / span would
        // round once more and could give another byte.
        if constexpr (kDivide) x = hn::Div(x, span);
        x = hn::Mul(x, top);
        // Not finite, or not above 0 (NaN included): 0. Above 255: 255.
        const auto keep = hn::And(hn::IsFinite(v), x > zero);
        // The upper clamp comes before the conversion, so large values cannot overflow the
        // integer. Lanes outside `keep` may convert to anything, since they are zeroed before the
        // store.
        const auto whole = hn::ConvertTo(di, hn::Min(x, top));  // truncates toward zero
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(hn::RebindMask(di, keep), whole)), d8, out + i);
    }
    for (; i < n; ++i) {
        const float v = loader.One(i);
        float x = v - s.lowest;
        if constexpr (kDivide) x = x / s.span;
        // Tests the sample itself rather than x, so that +infinity gives 0 and not the top level,
        // as in the vector loop.
        out[i] = std::isfinite(v) ? sample::clamp_truncate(x * 255.0f) : 0;
    }
}

template <class Loader>
HWY_INLINE void StretchAny(const Loader& loader, std::size_t n, const Stretch& s, std::uint8_t* HWY_RESTRICT out) {
    // Turns the run-time flag into the template argument, outside the loop.
    s.divide ? StretchWith<true>(loader, n, s, out) : StretchWith<false>(loader, n, s, out);
}

// Reads n * decoding.bytes() bytes and writes n floats. HWY_RESTRICT promises the compiler that
// the two buffers do not overlap, so decoding in place is not allowed.
void DecodeRaw(const Decoding& decoding, const std::uint8_t* HWY_RESTRICT raw, std::size_t n, float* HWY_RESTRICT out) {
    WithLoader(decoding, raw, [&](const auto& loader) { DecodeWith(loader, n, out); });
}

void ExtremesRaw(const Decoding& decoding, const std::uint8_t* HWY_RESTRICT raw, std::size_t n, Extremes& extremes) {
    WithLoader(decoding, raw, [&](const auto& loader) { ExtremesWith(loader, n, extremes); });
}

// Samples already decoded go through the same loop as stored ones, with a loader that only reads
// them.
void ExtremesFloat(const float* HWY_RESTRICT in, std::size_t n, Extremes& extremes) {
    ExtremesWith(FloatLoader{in}, n, extremes);
}

void StretchRaw(const Decoding& decoding, const std::uint8_t* HWY_RESTRICT raw, std::size_t n, const Stretch& s,
                std::uint8_t* HWY_RESTRICT out) {
    WithLoader(decoding, raw, [&](const auto& loader) { StretchAny(loader, n, s, out); });
}

void StretchFloat(const float* HWY_RESTRICT in, std::size_t n, const Stretch& s, std::uint8_t* HWY_RESTRICT out) {
    StretchAny(FloatLoader{in}, n, s, out);
}

// Scales without any offset or span: 0.5 gives 127.5, a tie that goes to the even 128; 1.2 gives
// 306, clamped to 255; -0.1 is clamped to 0.
void ScaleUnit(const float* HWY_RESTRICT in, std::size_t n, std::uint8_t* HWY_RESTRICT out) {
    const DF df;
    const DI di;
    const hn::Rebind<std::uint8_t, DF> d8;
    const std::size_t lanes = hn::Lanes(df);
    const auto top = hn::Set(df, 255.0f);
    const auto zero = hn::Zero(df);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const VF v = hn::LoadU(df, in + i);
        // Round (ties to even) is cvRound's rounding; the clamp is
        // saturate_cast's, taken before the conversion so that it cannot
        // overflow. NaN compares false and is masked off below.
        const VF level = hn::Min(hn::Max(hn::Round(hn::Mul(v, top)), zero), top);
        const auto whole = hn::ConvertTo(di, level);
        // The mask tests the input, because the clamp has already turned +infinity into an
        // ordinary 255 by now.
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(hn::RebindMask(di, hn::IsFinite(v)), whole)), d8, out + i);
    }
    for (; i < n; ++i) out[i] = std::isfinite(in[i]) ? cv::saturate_cast<std::uint8_t>(in[i] * 255.0f) : 0;
}

// The planes are only read, so passing the same one three times for grey does not break the
// HWY_RESTRICT promise; `bgr` must not overlap them.
void PlanesToBgr(const std::uint8_t* HWY_RESTRICT red, const std::uint8_t* HWY_RESTRICT green,
                 const std::uint8_t* HWY_RESTRICT blue, std::size_t pixels, std::uint8_t* HWY_RESTRICT bgr) {
    const hn::ScalableTag<std::uint8_t> d8;
    const std::size_t lanes = hn::Lanes(d8);
    std::size_t i = 0;
    // Here a vector holds bytes, not floats, so `lanes` counts pixels: each round takes that many
    // from every plane and writes three times as many bytes.
    for (; i + lanes <= pixels; i += lanes)
        hn::StoreInterleaved3(hn::LoadU(d8, blue + i), hn::LoadU(d8, green + i), hn::LoadU(d8, red + i), d8,
                              bgr + 3 * i);
    for (; i < pixels; ++i) {
        bgr[3 * i] = blue[i];
        bgr[3 * i + 1] = green[i];
        bgr[3 * i + 2] = red[i];
    }
}

void RgbToBgr(const std::uint8_t* HWY_RESTRICT rgb, std::size_t pixels, int channels, std::uint8_t* HWY_RESTRICT bgr) {
    const hn::ScalableTag<std::uint8_t> d8;
    const std::size_t lanes = hn::Lanes(d8);
    std::size_t i = 0;
    // `a` only receives the alpha bytes that LoadInterleaved4 separates; it is never stored.
    hn::Vec<decltype(d8)> r, g, b, a;
    if (channels == 3) {
        for (; i + lanes <= pixels; i += lanes) {
            hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
            hn::StoreInterleaved3(b, g, r, d8, bgr + 3 * i);
        }
    } else {
        // Taken for every channel count but 3, and steps by 4 bytes, so `channels` must be 3 or 4.
        for (; i + lanes <= pixels; i += lanes) {
            hn::LoadInterleaved4(d8, rgb + 4 * i, r, g, b, a);
            hn::StoreInterleaved3(b, g, r, d8, bgr + 3 * i);
        }
    }
    // The tail serves both layouts: input advances by c bytes a pixel, output by 3. For RGBA,
    // pixel 1 has its blue at rgb[6], which goes to bgr[3].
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

// Builds the table of this function's per-target copies that HWY_DYNAMIC_DISPATCH looks in. It
// stands under HWY_ONCE, since the repeated inclusion would otherwise define the table several
// times.
HWY_EXPORT(DecodeRaw);
HWY_EXPORT(ExtremesRaw);
HWY_EXPORT(ExtremesFloat);
HWY_EXPORT(StretchRaw);
HWY_EXPORT(StretchFloat);
HWY_EXPORT(ScaleUnit);
HWY_EXPORT(PlanesToBgr);
HWY_EXPORT(RgbToBgr);

void decode(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, float* out) {
    HWY_DYNAMIC_DISPATCH(DecodeRaw)(decoding, raw, n, out);
}

Extremes start_extremes() {
    // Inverted on purpose: the first finite sample replaces both ends, and if none ever comes,
    // lowest stays above highest, which a caller can test.
    return {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), false};
}
// `extremes` must come from start_extremes or an earlier call, as its old values take part in the
// result.
void add_extremes(const float* samples, std::size_t n, Extremes& extremes) {
    HWY_DYNAMIC_DISPATCH(ExtremesFloat)(samples, n, extremes);
}
void add_extremes(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, Extremes& extremes) {
    HWY_DYNAMIC_DISPATCH(ExtremesRaw)(decoding, raw, n, extremes);
}
void stretch(const float* samples, std::size_t n, const Stretch& s, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(StretchFloat)(samples, n, s, out);
}
void stretch(const Decoding& decoding, const std::uint8_t* raw, std::size_t n, const Stretch& s, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(StretchRaw)(decoding, raw, n, s, out);
}
void scale_unit(const float* samples, std::size_t n, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(ScaleUnit)(samples, n, out);
}
void planes_to_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t pixels,
                   std::uint8_t* bgr) {
    HWY_DYNAMIC_DISPATCH(PlanesToBgr)(red, green, blue, pixels, bgr);
}
void rgb_to_bgr(const std::uint8_t* rgb, std::size_t pixels, int channels, std::uint8_t* bgr) {
    HWY_DYNAMIC_DISPATCH(RgbToBgr)(rgb, pixels, channels, bgr);
}

}  // namespace quor::imageio::fits_kernel

#include "base/simd_targets.h"

namespace quor::imageio {

// Highway's target setting is the process's; its one owner keeps the pin.
std::vector<FitsReaderTarget> fits_reader_targets() {
    // Gets one entry for each target runnable_targets returns, in the same order.
    std::vector<FitsReaderTarget> targets;
    // HWY_TARGETS, evaluated here, names the targets this file was compiled for.
    for (const simd::Target& t : simd::runnable_targets(HWY_TARGETS)) targets.push_back({t.bits, t.name});
    return targets;
}

void pin_fits_reader_target(std::int64_t bits) { simd::pin_target(bits); }

}  // namespace quor::imageio
#endif  // HWY_ONCE
