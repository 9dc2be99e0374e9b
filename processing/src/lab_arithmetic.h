#pragma once

// The integer arithmetic of the denoiser's Lab conversions, shared by
// lab_conversion.cpp (which builds the tables and converts pictures pixel by
// pixel) and lab_rows_kernel.cpp (the same arithmetic on whole vectors of
// pixels). Private to the processing library; only in builds with our own
// Lab conversion. The release of OpenCV it follows: README, "Outside code
// reproduced".

#include <algorithm>
#include <array>
#include <cstdint>

namespace quor::lab {

constexpr int xyz_shift = 12;                     // fixed point of the colour matrices
constexpr int gamma_shift = 3;                    // linear samples are v << 3
constexpr int lab_shift2 = xyz_shift + gamma_shift;
constexpr int cbrt_table_size = 256 * 3 / 2 * (1 << gamma_shift);
constexpr int lab_base = 1 << 14;                 // fixed point of the inverse path
constexpr int lowest_ab = -8145;                  // the inverse's smallest f(x) or f(z) index
constexpr int ab_table_size = lab_base * 9 / 4;
constexpr int inv_gamma_shift = 12;
constexpr int inverse_shift = xyz_shift + (14 - inv_gamma_shift);

struct Tables {
    // BGR -> Lab: the matrix to XYZ divided by the white point, in fixed
    // point, its columns in the source's blue, green, red order; and f(t),
    // the cube root with its linear toe, of t = i / 2040 for every index
    // the matrix can give, scaled by 2^15.
    int to_xyz[9];
    std::array<std::uint16_t, cbrt_table_size> cbrt;
    // Lab -> BGR: the matrix from XYZ times the white point, its rows in
    // blue, green, red order of the output; for each L, y and f(y) scaled
    // by 2^14; and x or z from f(x) or f(z) scaled likewise.
    int to_rgb[9];
    std::array<std::uint16_t, 256 * 2> l_to_y_fy;
    std::array<int, ab_table_size> ab_to_xz;
    // cbrt and l_to_y_fy again, in 32 bits and the latter apart, for
    // gathers.
    std::array<std::int32_t, cbrt_table_size> cbrt32;
    std::array<std::int32_t, 256> l_to_y;
    std::array<std::int32_t, 256> l_to_fy;
};

// The tables, built on first use (thread-safe).
const Tables& tables();

inline std::uint8_t to_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// RGB2Lab_b's per-pixel arithmetic. Its vector paths give the same bytes:
// they are the same integer operations, in lanes wide enough for them.
struct ToLab {
    static constexpr int l_scale = (116 * 255 + 50) / 100;
    static constexpr int l_shift = -((16 * 255 * (1 << lab_shift2) + 50) / 100);
    static constexpr int xyz_round = 1 << (xyz_shift - 1);
    static constexpr int lab_round = 1 << (lab_shift2 - 1);
    static constexpr int ab_offset = 128 * (1 << lab_shift2);
    const int* c;
    const std::uint16_t* cbrt;

    explicit ToLab(const Tables& t) : c(t.to_xyz), cbrt(t.cbrt.data()) {}

    // b, g, r in; L, a, b out.
    void operator()(int b, int g, int r, std::uint8_t& l_out, std::uint8_t& a_out, std::uint8_t& b_out) const {
        b <<= gamma_shift;
        g <<= gamma_shift;
        r <<= gamma_shift;
        const int fx = cbrt[(b * c[0] + g * c[1] + r * c[2] + xyz_round) >> xyz_shift];
        const int fy = cbrt[(b * c[3] + g * c[4] + r * c[5] + xyz_round) >> xyz_shift];
        const int fz = cbrt[(b * c[6] + g * c[7] + r * c[8] + xyz_round) >> xyz_shift];
        l_out = to_byte((l_scale * fy + l_shift + lab_round) >> lab_shift2);
        a_out = to_byte((500 * (fx - fy) + ab_offset + lab_round) >> lab_shift2);
        b_out = to_byte((200 * (fy - fz) + ab_offset + lab_round) >> lab_shift2);
    }
};

// Lab2RGBinteger's per-pixel arithmetic, srgb off.
struct ToBgr {
    static constexpr int round = 1 << (inverse_shift - 1);
    static constexpr int top = (1 << inv_gamma_shift) - 1;
    const int* c;
    const std::uint16_t* yf;
    const int* xz;

    explicit ToBgr(const Tables& t) : c(t.to_rgb), yf(t.l_to_y_fy.data()), xz(t.ab_to_xz.data() - lowest_ab) {}

    // L, a, b in; b, g, r out.
    void operator()(int l_in, int a_in, int b_in, std::uint8_t& b_out, std::uint8_t& g_out, std::uint8_t& r_out) const {
        const int y = yf[l_in * 2];
        const int fy = yf[l_in * 2 + 1];
        // a / 500 and b / 200 in the 2^14 fixed point, by OpenCV's
        // multiply-and-shift approximations.
        const int a_part = ((5 * a_in * 53687 + (1 << 7)) >> 13) - 128 * lab_base / 500;
        const int b_part = ((b_in * 41943 + (1 << 4)) >> 9) - 128 * lab_base / 200 + 1;
        const int x = xz[fy + a_part];
        const int z = xz[fy - b_part];
        const int r = std::clamp((c[0] * x + c[1] * y + c[2] * z + round) >> inverse_shift, 0, top);
        const int g = std::clamp((c[3] * x + c[4] * y + c[5] * z + round) >> inverse_shift, 0, top);
        const int b = std::clamp((c[6] * x + c[7] * y + c[8] * z + round) >> inverse_shift, 0, top);
        // v * 255 / 4096, truncated: never more than 254.
        b_out = static_cast<std::uint8_t>(((b << 8) - b) >> inv_gamma_shift);
        g_out = static_cast<std::uint8_t>(((g << 8) - g) >> inv_gamma_shift);
        r_out = static_cast<std::uint8_t>(((r << 8) - r) >> inv_gamma_shift);
    }
};

// Whole rows between interleaved BGR and planes, on the best SIMD target
// this CPU has (or the one pinned for tests): the bytes ToLab and ToBgr give
// pixel by pixel.
void bgr_row_to_planes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b);
void planes_to_bgr_row(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n, std::uint8_t* bgr);

}  // namespace quor::lab
