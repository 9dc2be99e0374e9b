// The row loops of pixel_kernels_simd.h, written once with Highway and
// compiled for every SIMD target it knows (AVX-512, AVX2, SSE4, ... on x86,
// NEON on ARM, and a portable 128-bit emulation); the best one the CPU
// supports is chosen when the program runs. Every target gives the same
// bytes: the arithmetic is IEEE single precision operation by operation,
// and each place where OpenCV's build fused a multiply and an add is a
// fused multiply-add here on every target, emulated where the hardware has
// none.
//
// A group is one vector of bytes: the conversions load and store that many
// pixels together, their three channels taken apart into planes in a small
// buffer, and the weighted sum that many samples. Its chunks, a vector of
// 32-bit lanes each (a quarter of the group), do the arithmetic.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/simd_targets.h"
#include "pixel_kernels_simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quor::pixel_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
#error "the pixel kernels need vectors of at least two 32-bit lanes; build the emulated 128-bit target instead"
#endif

using DU8 = hn::ScalableTag<std::uint8_t>;
using DI32 = hn::ScalableTag<std::int32_t>;
using DF = hn::ScalableTag<float>;
using DQ8 = hn::Rebind<std::uint8_t, DI32>;  // a chunk's bytes
using VI = hn::Vec<DI32>;
using VF = hn::Vec<DF>;

constexpr std::size_t max_group = HWY_MAX_BYTES;

// OpenCV's HSV-to-BGR vector code converts blocks of 32 pixels (4 vectors
// of 8 floats with AVX2). A chunk never straddles a block's end: chunks
// start at multiples of their length, which divides 32.
constexpr std::size_t opencv_block = 32;
static_assert(opencv_block % (HWY_MAX_BYTES / sizeof(float)) == 0, "a chunk would straddle OpenCV's blocks");

// a * b + c with one rounding, as an FMA instruction gives it. Targets
// without one form the product and the sum in double precision: the
// product of two floats is exact there, the sum is rounded once in double
// precision and once more to single. For the weighted sum's operands that
// double sum is exact, so the one rounding that matters is the last. For
// the HSV conversion's the two roundings could in principle land apart from
// the fused one; they never do for the inputs it meets, as the tests prove
// on every target over every input.
HWY_INLINE VF FusedMulAdd(DF df, VF a, VF b, VF c) {
#if HWY_NATIVE_FMA
    (void)df;
    return hn::MulAdd(a, b, c);
#else
    const hn::Half<DF> dh;
    const hn::Rebind<double, decltype(dh)> dd;
    const auto wide = [&](auto half_of) {
        return hn::Add(hn::Mul(hn::PromoteTo(dd, half_of(a)), hn::PromoteTo(dd, half_of(b))),
                       hn::PromoteTo(dd, half_of(c)));
    };
    const auto lo = wide([&](VF v) { return hn::LowerHalf(dh, v); });
    const auto hi = wide([&](VF v) { return hn::UpperHalf(dh, v); });
    return hn::Combine(df, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
#endif
}

// OpenCV's saturate_cast<uchar> of a float: the nearest whole number, ties
// to even, clamped to 0..255. Adding and taking away 2^23 rounds a float
// from 0 to 255 so in any IEEE arithmetic; conversion instructions are
// left alone because their corner cases differ between targets.
HWY_INLINE VI RoundToByte(DF df, VF x) {
    const VF clamped = hn::Min(hn::Max(x, hn::Zero(df)), hn::Set(df, 255.0f));
    const VF shift = hn::Set(df, 8388608.0f);
    return hn::ConvertTo(DI32(), hn::Sub(hn::Add(clamped, shift), shift));
}

// ---- BGR to HSV ----------------------------------------------------------

struct Hsv {
    VI h, s, v;
};

// OpenCV's RGB2HSV_b with a hue range of 180, in 32-bit lanes: value the
// largest channel, saturation and hue by the division tables in 12-bit
// fixed point, rounded by adding half and shifting (arithmetic shifts:
// the hue may be negative before 180 is added).
HWY_INLINE Hsv HsvOf(DI32 di, VI b, VI g, VI r, const HsvTables& t) {
    const VI v = hn::Max(b, hn::Max(g, r));
    const VI diff = hn::Sub(v, hn::Min(b, hn::Min(g, r)));
    const VI half = hn::Set(di, 1 << 11);
    const VI s = hn::ShiftRight<12>(hn::Add(hn::Mul(diff, hn::GatherIndex(di, t.saturation_divisor, v)), half));
    // Hue before its division, from whichever channel is largest, red first.
    const VI from_red = hn::Sub(g, b);
    const VI from_green = hn::Add(hn::Sub(b, r), hn::Add(diff, diff));
    const VI from_blue = hn::Add(hn::Sub(r, g), hn::ShiftLeft<2>(diff));
    const VI before = hn::IfThenElse(hn::Eq(v, r), from_red, hn::IfThenElse(hn::Eq(v, g), from_green, from_blue));
    VI h = hn::ShiftRight<12>(hn::Add(hn::Mul(before, hn::GatherIndex(di, t.hue_divisor, diff)), half));
    h = hn::Add(h, hn::IfThenElseZero(hn::Lt(h, hn::Zero(di)), hn::Set(di, 180)));
    return {h, s, v};
}

// ---- HSV to BGR ----------------------------------------------------------

struct Bgr {
    VI b, g, r;
};

// OpenCV's HSV2RGB_b with a hue range of 180: saturation and value divided
// by 255 (a product with the rounded reciprocal), the hue times 6 / 180 cut
// into its sector and the fraction within it, four candidate levels, each
// channel one of them by the sector, times 255 back to 8 bits.
//
// In a block (`in_block`) as OpenCV's vector code computes it: both
// 1 - s * f and 1 - s * (1 - f) fused, the result truncated. After the last
// block as its scalar code does: only the first fused, the result rounded
// to nearest. Hue 180 to 255 (not from a BGR picture) wraps past the sixth
// sector as OpenCV's does.
template <bool in_block>
HWY_INLINE Bgr BgrOf(DF df, VI h, VI s, VI v) {
    const DI32 di;
    const VF one = hn::Set(df, 1.0f);
    const VF to_unit = hn::Set(df, 1.0f / 255.0f);
    const VF sf = hn::Mul(hn::ConvertTo(df, s), to_unit);
    const VF vf = hn::Mul(hn::ConvertTo(df, v), to_unit);
    const VF scaled_hue = hn::Mul(hn::ConvertTo(df, h), hn::Set(df, 6.0f / 180.0f));
    const VI whole = hn::ConvertTo(di, scaled_hue);  // truncates; at most 8
    const VF fraction = hn::Sub(scaled_hue, hn::ConvertTo(df, whole));
    const VI sector = hn::IfThenElse(hn::Gt(whole, hn::Set(di, 5)), hn::Sub(whole, hn::Set(di, 6)), whole);

    const VF rest = hn::Sub(one, fraction);
    const VF level0 = vf;
    const VF level1 = hn::Mul(vf, hn::Sub(one, sf));
    const VF level2 = hn::Mul(vf, FusedMulAdd(df, hn::Neg(sf), fraction, one));
    const VF level3 = in_block ? hn::Mul(vf, FusedMulAdd(df, hn::Neg(sf), rest, one))
                               : hn::Mul(vf, hn::Sub(one, hn::Mul(sf, rest)));

    const auto in = [&](int k) { return hn::RebindMask(df, hn::Eq(sector, hn::Set(di, k))); };
    const auto s0 = in(0), s1 = in(1), s2 = in(2), s3 = in(3), s4 = in(4);
    // Sectors 0 to 5 take, for blue, green and red: 1 3 0, 1 0 2, 3 0 1,
    // 0 2 1, 0 1 3, 2 1 0.
    const VF b = hn::IfThenElse(hn::Or(s0, s1), level1,
                                hn::IfThenElse(s2, level3, hn::IfThenElse(hn::Or(s3, s4), level0, level2)));
    const VF g = hn::IfThenElse(s0, level3,
                                hn::IfThenElse(hn::Or(s1, s2), level0, hn::IfThenElse(s3, level2, level1)));
    const VF r = hn::IfThenElse(s1, level2,
                                hn::IfThenElse(hn::Or(s2, s3), level1, hn::IfThenElse(s4, level3, level0)));

    const VF to_byte = hn::Set(df, 255.0f);
    if (in_block)
        return {hn::ConvertTo(di, hn::Mul(b, to_byte)), hn::ConvertTo(di, hn::Mul(g, to_byte)),
                hn::ConvertTo(di, hn::Mul(r, to_byte))};
    return {RoundToByte(df, hn::Mul(b, to_byte)), RoundToByte(df, hn::Mul(g, to_byte)),
            RoundToByte(df, hn::Mul(r, to_byte))};
}

// ---- Rows ------------------------------------------------------------------

// The planes of one group, in and out.
struct GroupPlanes {
    HWY_ALIGN std::uint8_t in[3][max_group];
    HWY_ALIGN std::uint8_t out[3][max_group];
    HWY_ALIGN std::uint8_t partial[3 * max_group];  // the row's last pixels, when fewer than a group
};

// Runs `chunk(planes, k, column)` over each chunk of each group of a row of
// n interleaved three-byte pixels, `column` being the chunk's first pixel
// in the row. A group is read whole before it is written, so `out` may be
// `in` itself. The last group, when short, goes through a buffer padded
// with zeros; what the chunks compute there from the padding is dropped.
template <class Chunk>
HWY_INLINE void ForEachChunk(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const Chunk& chunk) {
    const DU8 du8;
    const DI32 di;
    const std::size_t group = hn::Lanes(du8);
    const std::size_t lanes = hn::Lanes(di);
    GroupPlanes p;
    for (std::size_t x = 0; x < n; x += group) {
        const std::size_t count = std::min(group, n - x);
        const std::uint8_t* from = in + 3 * x;
        std::uint8_t* to = out + 3 * x;
        if (count < group) {
            std::memcpy(p.partial, from, 3 * count);
            std::memset(p.partial + 3 * count, 0, 3 * (group - count));
            from = p.partial;
            to = p.partial;
        }
        hn::Vec<DU8> c0, c1, c2;
        hn::LoadInterleaved3(du8, from, c0, c1, c2);
        hn::Store(c0, du8, p.in[0]);
        hn::Store(c1, du8, p.in[1]);
        hn::Store(c2, du8, p.in[2]);
        for (std::size_t k = 0; k < group; k += lanes) chunk(p, k, x + k);
        hn::StoreInterleaved3(hn::Load(du8, p.out[0]), hn::Load(du8, p.out[1]), hn::Load(du8, p.out[2]), du8, to);
        if (count < group) std::memcpy(out + 3 * x, p.partial, 3 * count);
    }
}

HWY_INLINE VI LoadChunk(const std::uint8_t* plane) { return hn::PromoteTo(DI32(), hn::LoadU(DQ8(), plane)); }

HWY_INLINE void StoreChunk(VI v, std::uint8_t* plane) { hn::StoreU(hn::DemoteTo(DQ8(), v), DQ8(), plane); }

HWY_INLINE void StoreBgr(GroupPlanes& p, std::size_t k, const Bgr& c) {
    StoreChunk(c.b, p.out[0] + k);
    StoreChunk(c.g, p.out[1] + k);
    StoreChunk(c.r, p.out[2] + k);
}

// Whether the chunk starting at `column` lies in one of OpenCV's vector
// blocks of a row of n pixels.
HWY_INLINE bool InBlock(std::size_t column, std::size_t n) { return column < n / opencv_block * opencv_block; }

void BgrToHsvRow(const std::uint8_t* bgr, std::uint8_t* hsv, std::size_t n, const HsvTables& t) {
    const DI32 di;
    ForEachChunk(bgr, hsv, n, [&](GroupPlanes& p, std::size_t k, std::size_t) {
        const Hsv c = HsvOf(di, LoadChunk(p.in[0] + k), LoadChunk(p.in[1] + k), LoadChunk(p.in[2] + k), t);
        StoreChunk(c.h, p.out[0] + k);
        StoreChunk(c.s, p.out[1] + k);
        StoreChunk(c.v, p.out[2] + k);
    });
}

void HsvToBgrRow(const std::uint8_t* hsv, std::uint8_t* bgr, std::size_t n) {
    const DF df;
    ForEachChunk(hsv, bgr, n, [&](GroupPlanes& p, std::size_t k, std::size_t column) {
        const VI h = LoadChunk(p.in[0] + k);
        const VI s = LoadChunk(p.in[1] + k);
        const VI v = LoadChunk(p.in[2] + k);
        StoreBgr(p, k, InBlock(column, n) ? BgrOf<true>(df, h, s, v) : BgrOf<false>(df, h, s, v));
    });
}

void SaturationRow(const std::uint8_t* bgr, std::uint8_t* out, std::size_t n, float factor, const HsvTables& t) {
    const DI32 di;
    const DF df;
    const VF f = hn::Set(df, factor);
    ForEachChunk(bgr, out, n, [&](GroupPlanes& p, std::size_t k, std::size_t column) {
        const Hsv c = HsvOf(di, LoadChunk(p.in[0] + k), LoadChunk(p.in[1] + k), LoadChunk(p.in[2] + k), t);
        // The stage's own arithmetic: single precision, clamped, truncated.
        const VF scaled = hn::Mul(hn::ConvertTo(df, c.s), f);
        const VI s = hn::ConvertTo(di, hn::Min(hn::Max(scaled, hn::Zero(df)), hn::Set(df, 255.0f)));
        StoreBgr(p, k, InBlock(column, n) ? BgrOf<true>(df, c.h, s, c.v) : BgrOf<false>(df, c.h, s, c.v));
    });
}

// ---- Weighted sum ------------------------------------------------------------

// Each sample is computed alone, so a group's bytes are taken four to a
// 32-bit lane as they lie: byte k of every lane is chunk k, shifted out and
// back into place, which spares taking the group apart and packing it up
// again. The rounding is RoundToByte's, its sum with 2^23 kept as bits:
// the low byte of that float's bits is the rounded byte.
template <int shift>
HWY_INLINE void WeightedChunk(hn::Vec<hn::Repartition<std::uint32_t, DU8>> a,
                              hn::Vec<hn::Repartition<std::uint32_t, DU8>> b, VF alpha, VF beta,
                              hn::Vec<hn::Repartition<std::uint32_t, DU8>>& out) {
    const hn::Repartition<std::uint32_t, DU8> du32;
    const DI32 di;
    const DF df;
    const auto byte = hn::Set(du32, 0xFF);
    const auto sample = [&](auto lanes) {
        const auto low = shift == 0 ? lanes : hn::ShiftRight<shift>(lanes);
        return hn::ConvertTo(df, hn::BitCast(di, shift == 24 ? low : hn::And(low, byte)));
    };
    const VF sum = FusedMulAdd(df, sample(a), alpha, hn::Mul(sample(b), beta));
    const VF clamped = hn::Min(hn::Max(sum, hn::Zero(df)), hn::Set(df, 255.0f));
    const auto bits = hn::BitCast(du32, hn::Add(clamped, hn::Set(df, 8388608.0f)));
    out = hn::Or(out, hn::ShiftLeft<shift>(shift == 24 ? bits : hn::And(bits, byte)));
}

HWY_INLINE hn::Vec<DU8> WeightedGroup(hn::Vec<DU8> a, hn::Vec<DU8> b, VF alpha, VF beta) {
    const hn::Repartition<std::uint32_t, DU8> du32;
    const auto a4 = hn::BitCast(du32, a);
    const auto b4 = hn::BitCast(du32, b);
    auto out = hn::Zero(du32);
    WeightedChunk<0>(a4, b4, alpha, beta, out);
    WeightedChunk<8>(a4, b4, alpha, beta, out);
    WeightedChunk<16>(a4, b4, alpha, beta, out);
    WeightedChunk<24>(a4, b4, alpha, beta, out);
    return hn::BitCast(DU8(), out);
}

void WeightedSumRow(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
                    float beta) {
    const DU8 du8;
    const DF df;
    const std::size_t group = hn::Lanes(du8);
    const VF va = hn::Set(df, alpha);
    const VF vb = hn::Set(df, beta);
    std::size_t x = 0;
    for (; x + group <= n; x += group)
        hn::StoreU(WeightedGroup(hn::LoadU(du8, a + x), hn::LoadU(du8, b + x), va, vb), du8, out + x);
    if (x == n) return;
    HWY_ALIGN std::uint8_t last[3][max_group] = {};
    std::memcpy(last[0], a + x, n - x);
    std::memcpy(last[1], b + x, n - x);
    hn::Store(WeightedGroup(hn::Load(du8, last[0]), hn::Load(du8, last[1]), va, vb), du8, last[2]);
    std::memcpy(out + x, last[2], n - x);
}

}  // namespace HWY_NAMESPACE
}  // namespace quor::pixel_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quor::pixel_kernels {

HWY_EXPORT(BgrToHsvRow);
HWY_EXPORT(HsvToBgrRow);
HWY_EXPORT(SaturationRow);
HWY_EXPORT(WeightedSumRow);

const HsvTables& hsv_tables() {
    // OpenCV's saturate_cast<int> of a double rounds to nearest; no entry
    // is a tie.
    static const HsvTables tables = [] {
        HsvTables t{};
        for (int i = 1; i < 256; ++i) {
            t.saturation_divisor[i] = static_cast<std::int32_t>(std::lrint((255 << 12) / (1.0 * i)));
            t.hue_divisor[i] = static_cast<std::int32_t>(std::lrint((180 << 12) / (6.0 * i)));
        }
        return t;
    }();
    return tables;
}

void bgr_to_hsv_row(const std::uint8_t* bgr, std::uint8_t* hsv, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(BgrToHsvRow)(bgr, hsv, n, hsv_tables());
}

void hsv_to_bgr_row(const std::uint8_t* hsv, std::uint8_t* bgr, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(HsvToBgrRow)(hsv, bgr, n);
}

void saturation_row(const std::uint8_t* bgr, std::uint8_t* out, std::size_t n, float factor) {
    HWY_DYNAMIC_DISPATCH(SaturationRow)(bgr, out, n, factor, hsv_tables());
}

void weighted_sum_row(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
                      float beta) {
    HWY_DYNAMIC_DISPATCH(WeightedSumRow)(a, b, out, n, alpha, beta);
}

std::vector<PixelKernelTarget> targets() {
    std::vector<PixelKernelTarget> list;
    // HWY_TARGETS, evaluated here, names the targets this file was compiled for.
    for (const simd::Target& t : simd::runnable_targets(HWY_TARGETS)) list.push_back({t.bits, t.name});
    return list;
}

}  // namespace quor::pixel_kernels
#endif  // HWY_ONCE
