// The denoiser's Lab conversions of whole rows, written once with Highway
// and compiled for every SIMD target the denoiser's kernel is compiled for;
// the best one the CPU supports is chosen when the program runs. Each vector
// holds one 32-bit lane per pixel and does, lane by lane, the integer
// operations ToLab and ToBgr (lab_arithmetic.h) do for one pixel, table
// lookups included (as gathers): the same bytes on every target. The pixels
// after the last whole vector of a row go through ToLab and ToBgr themselves.

#include <cstddef>
#include <cstdint>

#include "lab_arithmetic.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "lab_rows_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quor::lab {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One 32-bit lane per pixel; the bytes of as many pixels, for loading and
// storing them three channels interleaved.
using D32 = hn::ScalableTag<std::int32_t>;
using D8 = hn::FixedTag<std::uint8_t, hn::MaxLanes(D32())>;

void BgrRowToPlanes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    const Tables& t = tables();
    const D32 d32;
    const D8 d8;
    const hn::Rebind<std::uint8_t, D32> d32_8;
    const int lanes = static_cast<int>(hn::Lanes(d32));
    const int* c = t.to_xyz;
    const std::int32_t* cbrt = t.cbrt32.data();
    const auto xyz_round = hn::Set(d32, ToLab::xyz_round);
    const auto l_scale = hn::Set(d32, ToLab::l_scale);
    const auto l_offset = hn::Set(d32, ToLab::l_shift + ToLab::lab_round);
    const auto ab_offset = hn::Set(d32, ToLab::ab_offset + ToLab::lab_round);
    const auto k500 = hn::Set(d32, 500);
    const auto k200 = hn::Set(d32, 200);
    // The index into the cube-root table of one row of the matrix.
    const auto index = [&](auto vb, auto vg, auto vr, const int* row) {
        const auto sum = hn::Add(hn::Add(hn::Mul(vb, hn::Set(d32, row[0])), hn::Mul(vg, hn::Set(d32, row[1]))),
                                 hn::Add(hn::Mul(vr, hn::Set(d32, row[2])), xyz_round));
        return hn::ShiftRight<xyz_shift>(sum);
    };
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        hn::Vec<D8> b8, g8, r8;
        hn::LoadInterleaved3(d8, bgr + 3 * static_cast<std::ptrdiff_t>(i), b8, g8, r8);
        const auto vb = hn::ShiftLeft<gamma_shift>(hn::PromoteTo(d32, b8));
        const auto vg = hn::ShiftLeft<gamma_shift>(hn::PromoteTo(d32, g8));
        const auto vr = hn::ShiftLeft<gamma_shift>(hn::PromoteTo(d32, r8));
        const auto fx = hn::GatherIndex(d32, cbrt, index(vb, vg, vr, c));
        const auto fy = hn::GatherIndex(d32, cbrt, index(vb, vg, vr, c + 3));
        const auto fz = hn::GatherIndex(d32, cbrt, index(vb, vg, vr, c + 6));
        const auto vl = hn::ShiftRight<lab_shift2>(hn::Add(hn::Mul(l_scale, fy), l_offset));
        const auto va = hn::ShiftRight<lab_shift2>(hn::Add(hn::Mul(k500, hn::Sub(fx, fy)), ab_offset));
        const auto vb_out = hn::ShiftRight<lab_shift2>(hn::Add(hn::Mul(k200, hn::Sub(fy, fz)), ab_offset));
        // Demoting saturates to 0 .. 255, as to_byte clamps.
        hn::StoreU(hn::DemoteTo(d32_8, vl), d32_8, l + i);
        hn::StoreU(hn::DemoteTo(d32_8, va), d32_8, a + i);
        hn::StoreU(hn::DemoteTo(d32_8, vb_out), d32_8, b + i);
    }
    const ToLab to_lab(t);
    for (; i < n; ++i) {
        const std::uint8_t* pixel = bgr + 3 * static_cast<std::ptrdiff_t>(i);
        to_lab(pixel[0], pixel[1], pixel[2], l[i], a[i], b[i]);
    }
}

void PlanesToBgrRow(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n, std::uint8_t* bgr) {
    const Tables& t = tables();
    const D32 d32;
    const D8 d8;
    const hn::Rebind<std::uint8_t, D32> d32_8;
    const int lanes = static_cast<int>(hn::Lanes(d32));
    const int* c = t.to_rgb;
    const std::int32_t* xz = t.ab_to_xz.data();
    const auto round = hn::Set(d32, ToBgr::round);
    const auto top = hn::Set(d32, ToBgr::top);
    const auto zero = hn::Zero(d32);
    const auto a_scale = hn::Set(d32, 5 * 53687);
    const auto a_round = hn::Set(d32, 1 << 7);
    const auto b_scale = hn::Set(d32, 41943);
    const auto b_round = hn::Set(d32, 1 << 4);
    // The parts' offsets, and the table's start (lowest_ab) folded in.
    const auto a_offset = hn::Set(d32, 128 * lab_base / 500 + lowest_ab);
    const auto b_offset = hn::Set(d32, 128 * lab_base / 200 - 1 - lowest_ab);
    // One output channel: the matrix row, clamped, then v * 255 / 4096.
    const auto channel = [&](auto x, auto y, auto z, const int* row) {
        const auto sum = hn::Add(hn::Add(hn::Mul(x, hn::Set(d32, row[0])), hn::Mul(y, hn::Set(d32, row[1]))),
                                 hn::Add(hn::Mul(z, hn::Set(d32, row[2])), round));
        const auto v = hn::Min(hn::Max(hn::ShiftRight<inverse_shift>(sum), zero), top);
        return hn::DemoteTo(d8, hn::ShiftRight<inv_gamma_shift>(hn::Sub(hn::ShiftLeft<8>(v), v)));
    };
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto vl = hn::PromoteTo(d32, hn::LoadU(d32_8, l + i));
        const auto va = hn::PromoteTo(d32, hn::LoadU(d32_8, a + i));
        const auto vb = hn::PromoteTo(d32, hn::LoadU(d32_8, b + i));
        const auto y = hn::GatherIndex(d32, t.l_to_y.data(), vl);
        const auto fy = hn::GatherIndex(d32, t.l_to_fy.data(), vl);
        // fy + a_part and fy - b_part, as indices from the table's start.
        const auto a_part = hn::ShiftRight<13>(hn::Add(hn::Mul(va, a_scale), a_round));
        const auto b_part = hn::ShiftRight<9>(hn::Add(hn::Mul(vb, b_scale), b_round));
        const auto x = hn::GatherIndex(d32, xz, hn::Sub(hn::Add(fy, a_part), a_offset));
        const auto z = hn::GatherIndex(d32, xz, hn::Add(hn::Sub(fy, b_part), b_offset));
        // Rows of to_rgb: red, green, blue.
        const auto r8 = channel(x, y, z, c);
        const auto g8 = channel(x, y, z, c + 3);
        const auto b8 = channel(x, y, z, c + 6);
        hn::StoreInterleaved3(b8, g8, r8, d8, bgr + 3 * static_cast<std::ptrdiff_t>(i));
    }
    const ToBgr to_bgr(t);
    for (; i < n; ++i) {
        std::uint8_t* pixel = bgr + 3 * static_cast<std::ptrdiff_t>(i);
        to_bgr(l[i], a[i], b[i], pixel[0], pixel[1], pixel[2]);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quor::lab
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quor::lab {

HWY_EXPORT(BgrRowToPlanes);
HWY_EXPORT(PlanesToBgrRow);

void bgr_row_to_planes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    HWY_DYNAMIC_DISPATCH(BgrRowToPlanes)(bgr, n, l, a, b);
}

void planes_to_bgr_row(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n, std::uint8_t* bgr) {
    HWY_DYNAMIC_DISPATCH(PlanesToBgrRow)(l, a, b, n, bgr);
}

}  // namespace quor::lab
#endif  // HWY_ONCE
