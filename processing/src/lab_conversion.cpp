#include "processing/lab_conversion.h"

#include <opencv2/imgproc.hpp>

#if QUOR_OWN_LAB_CONVERSION
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "lab_arithmetic.h"
#else
#include <mutex>
#endif

namespace quor {

#if !QUOR_OWN_LAB_CONVERSION

namespace {

// OpenCV builds its Lab tables on first use, without a lock, and the
// denoiser's bands convert their rows on several threads at once: the
// first conversion of all is made here, on one thread, or threads racing to
// build the tables would each build (and leak) a copy.
void build_opencv_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(128));
        cv::Mat lab;
        cv::Mat back;
        cv::cvtColor(pixel, lab, cv::COLOR_LBGR2Lab);
        cv::cvtColor(lab, back, cv::COLOR_Lab2LBGR);
    });
}

}  // namespace

void linear_bgr_to_lab(const cv::Mat& bgr, cv::Mat& lab) {
    build_opencv_tables();
    cv::cvtColor(bgr, lab, cv::COLOR_LBGR2Lab);
}

void lab_to_linear_bgr(const cv::Mat& lab, cv::Mat& bgr) {
    build_opencv_tables();
    cv::cvtColor(lab, bgr, cv::COLOR_Lab2LBGR);
}

void linear_bgr_row_to_lab_planes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    cv::Mat lab;
    linear_bgr_to_lab(cv::Mat(1, n, CV_8UC3, const_cast<std::uint8_t*>(bgr)), lab);
    cv::Mat planes[] = {cv::Mat(1, n, CV_8UC1, l), cv::Mat(1, n, CV_8UC1, a), cv::Mat(1, n, CV_8UC1, b)};
    cv::split(lab, planes);
}

void lab_planes_to_linear_bgr_row(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n,
                                  std::uint8_t* bgr) {
    const cv::Mat planes[] = {cv::Mat(1, n, CV_8UC1, const_cast<std::uint8_t*>(l)),
                              cv::Mat(1, n, CV_8UC1, const_cast<std::uint8_t*>(a)),
                              cv::Mat(1, n, CV_8UC1, const_cast<std::uint8_t*>(b))};
    cv::Mat lab;
    cv::merge(planes, 3, lab);
    cv::Mat out(1, n, CV_8UC3, bgr);
    lab_to_linear_bgr(lab, out);
}

#else

namespace lab {
namespace {

// Everything below follows OpenCV's imgproc/src/color_lab.cpp, of the
// release README names ("Outside code reproduced"): the
// integer paths RGB2Lab_b and Lab2RGBinteger with srgb off, and the parts
// of initLabTabs that build their tables. OpenCV computes those tables in
// its soft-float types; each of their operations is one IEEE operation
// rounded to nearest, which float and double arithmetic here reproduce one
// for one (the build turns off contraction into fused multiply-adds; where
// OpenCV does fuse, std::fma does too). Its cube root is its own, and is
// reproduced below. Its conversions to int round half to even, as
// std::lrint does in the default rounding mode.
//
// The pictures the public functions take are converted pixel by pixel
// here; the denoiser's rows go through the same arithmetic in vector code
// (lab_rows_kernel.cpp), where it is a tenth of the denoiser's time.

constexpr double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// OpenCV's sRGB (D65) to XYZ matrix and the D65 white point, given by their
// bits in OpenCV: 0.412453, 0.357580, 0.180423 / 0.212671, 0.715160,
// 0.072169 / 0.019334, 0.119193, 0.950227, and 0.950456, 1, 1.088754.
constexpr double rgb_to_xyz[9] = {
    from_bits(0x3fda65a14488c60d), from_bits(0x3fd6e297396d0918), from_bits(0x3fc71819d2391d58),
    from_bits(0x3fcb38cda6e75ff6), from_bits(0x3fe6e297396d0918), from_bits(0x3fb279aae6c8f755),
    from_bits(0x3f93cc4ac6cdaf4b), from_bits(0x3fbe836eb4e98138), from_bits(0x3fee68427418d691)};
// Its inverse as OpenCV states it: 3.240479, -1.53715, -0.498535 /
// -0.969256, 1.875991, 0.041556 / 0.055648, -0.204043, 1.057311.
constexpr double xyz_to_rgb[9] = {
    from_bits(0x4009ec804102ff8f), from_bits(0xbff8982a9930be0e), from_bits(0xbfdfe7ff583a53b9),
    from_bits(0xbfef042528ae74f3), from_bits(0x3ffe040f23897204), from_bits(0x3fa546d3f9e7b80b),
    from_bits(0x3fac7de5082cf52c), from_bits(0xbfca1e14bdfd2631), from_bits(0x3ff0eabef06b3786)};
constexpr double white[3] = {from_bits(0x3fee6a22b3892ee8), 1.0, from_bits(0x3ff16b8950763a19)};

int round_even(float v) { return static_cast<int>(std::lrint(v)); }
int round_even(double v) { return static_cast<int>(std::lrint(v)); }

// OpenCV's soft-float cube root (Turkowski's): the exponent divided by
// three, the mantissa scaled into [0.125, 1) and put through a rational
// approximation in double precision, whose fraction bits are then cut (not
// rounded) to a float's. It is not the correctly rounded cube root, so
// std::cbrt would give other table entries. Only called for positive normal
// numbers.
float opencv_cbrt(float x) {
    constexpr double a1 = from_bits(0x4046a09e6653ba70), a2 = from_bits(0x406808f46c6116e0),
                     a3 = from_bits(0x405dca97439cae14), a4 = from_bits(0x402add70d2827500),
                     a5 = from_bits(0x3fc4f15f83f55d2d), a6 = from_bits(0x402d9e20660edb21),
                     a7 = from_bits(0x4062ff15c0285815), a8 = from_bits(0x406510d06a8112ce),
                     a9 = from_bits(0x4040fecbc9e2c375), a10 = 1.0;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    int rest = exponent % 3;  // truncated toward zero, as in C
    rest -= rest >= 0 ? 3 : 0;
    exponent = (exponent - rest) / 3 - 1;
    double fr = std::bit_cast<double>((static_cast<std::uint64_t>(rest + 1023) << 52) +
                                      (static_cast<std::uint64_t>(bits & 0x007FFFFF) << 29));
    fr = ((((a1 * fr + a2) * fr + a3) * fr + a4) * fr + a5) / ((((a6 * fr + a7) * fr + a8) * fr + a9) * fr + a10);
    const std::uint64_t fraction = std::bit_cast<std::uint64_t>(fr) & 0x000FFFFFFFFFFFFF;
    return std::bit_cast<float>((static_cast<std::uint32_t>(exponent + 127) << 23) +
                                static_cast<std::uint32_t>(fraction >> 29));
}

Tables build_tables() {
    Tables t{};

    // RGB2Lab_b's constructor (blue first: blueIdx 0).
    const double lshift = 1 << xyz_shift;
    for (int i = 0; i < 3; ++i) {
        t.to_xyz[i * 3 + 2] = round_even(lshift * rgb_to_xyz[i * 3 + 0] / white[i]);
        t.to_xyz[i * 3 + 1] = round_even(lshift * rgb_to_xyz[i * 3 + 1] / white[i]);
        t.to_xyz[i * 3 + 0] = round_even(lshift * rgb_to_xyz[i * 3 + 2] / white[i]);
    }

    // initLabTabs: LabCbrtTab_b.
    const float threshold = 216.0f / 24389.0f;  // (6/29)^3
    const float slope = 841.0f / 108.0f;        // (29/3)^3 / (29 * 4)
    const float offset = 16.0f / 116.0f;
    const float step = 1.0f / (255.0f * (1 << gamma_shift));
    const float scale = static_cast<float>(1 << lab_shift2);
    for (int i = 0; i < cbrt_table_size; ++i) {
        const float x = step * static_cast<float>(i);
        const float f = x < threshold ? std::fma(x, slope, offset) : opencv_cbrt(x);
        t.cbrt[i] = static_cast<std::uint16_t>(round_even(scale * f));
    }

    // Lab2RGBinteger's constructor (blue first: blueIdx 0).
    for (int i = 0; i < 3; ++i) {
        t.to_rgb[i + 0] = round_even(lshift * xyz_to_rgb[i + 0] * white[i]);
        t.to_rgb[i + 3] = round_even(lshift * xyz_to_rgb[i + 3] * white[i]);
        t.to_rgb[i + 6] = round_even(lshift * xyz_to_rgb[i + 6] * white[i]);
    }

    // initLabTabs: LabToYF_b.
    for (int i = 0; i < 256; ++i) {
        int y;
        int fy_scaled;
        if (i <= 20) {
            // y = L / 903.3 and f(y) = 7.787 y + 16 / 116, with L = i * 100 / 255.
            y = round_even(static_cast<float>(i * lab_base * 20 * 9) / static_cast<float>(17 * 29 * 29 * 29));
            fy_scaled = round_even(static_cast<float>(lab_base) *
                                   (16.0f / 116.0f + static_cast<float>(i * 5) / static_cast<float>(3 * 17 * 29)));
        } else {
            // f(y) = (L + 16) / 116 and y = f(y)^3.
            const float fy = static_cast<float>(i * 100 * lab_base) / static_cast<float>(255 * 116) +
                             static_cast<float>(16 * lab_base) / 116.0f;
            fy_scaled = round_even(fy);
            y = round_even(fy * fy * fy / static_cast<float>(lab_base * lab_base));
        }
        t.l_to_y_fy[i * 2] = static_cast<std::uint16_t>(y);
        t.l_to_y_fy[i * 2 + 1] = static_cast<std::uint16_t>(fy_scaled);
    }

    // initLUTforABXZ: the inverse of f, in integers.
    for (int i = lowest_ab; i < ab_table_size + lowest_ab; ++i) {
        // 3390 is f at the toe's end, 6/29, scaled by 2^14.
        t.ab_to_xz[i - lowest_ab] = i <= 3390 ? i * 108 / 841 - lab_base * 16 / 116 * 108 / 841
                                              : i * i / lab_base * i / lab_base;
    }

    // The same entries in 32 bits, for vector lookups.
    std::copy(t.cbrt.begin(), t.cbrt.end(), t.cbrt32.begin());
    for (int i = 0; i < 256; ++i) {
        t.l_to_y[i] = t.l_to_y_fy[i * 2];
        t.l_to_fy[i] = t.l_to_y_fy[i * 2 + 1];
    }
    return t;
}

}  // namespace

const Tables& tables() {
    static const Tables built = build_tables();
    return built;
}

}  // namespace lab

namespace {

using lab::tables;
using lab::Tables;
using lab::ToBgr;
using lab::ToLab;

void bgr_row_to_lab(const std::uint8_t* src, std::uint8_t* dst, int n, const Tables& t) {
    const ToLab to_lab(t);
    for (int i = 0; i < n; ++i, src += 3, dst += 3) to_lab(src[0], src[1], src[2], dst[0], dst[1], dst[2]);
}

void lab_row_to_bgr(const std::uint8_t* src, std::uint8_t* dst, int n, const Tables& t) {
    const ToBgr to_bgr(t);
    for (int i = 0; i < n; ++i, src += 3, dst += 3) to_bgr(src[0], src[1], src[2], dst[0], dst[1], dst[2]);
}

// Each pixel is read whole before it is written, so the output may be the
// input itself.
template <class Row>
void convert(const cv::Mat& in, cv::Mat& out, Row row) {
    out.create(in.size(), CV_8UC3);
    const Tables& t = tables();
    for (int y = 0; y < in.rows; ++y) row(in.ptr<std::uint8_t>(y), out.ptr<std::uint8_t>(y), in.cols, t);
}

}  // namespace

void linear_bgr_to_lab(const cv::Mat& bgr, cv::Mat& lab) {
    if (bgr.type() != CV_8UC3 || bgr.empty()) return cv::cvtColor(bgr, lab, cv::COLOR_LBGR2Lab);
    convert(bgr, lab, bgr_row_to_lab);
}

void lab_to_linear_bgr(const cv::Mat& lab, cv::Mat& bgr) {
    if (lab.type() != CV_8UC3 || lab.empty()) return cv::cvtColor(lab, bgr, cv::COLOR_Lab2LBGR);
    convert(lab, bgr, lab_row_to_bgr);
}

// The rows in vector code where the build has it (it comes with our own
// denoiser, their one user).
void linear_bgr_row_to_lab_planes(const std::uint8_t* bgr, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
#if QUOR_OWN_DENOISER
    lab::bgr_row_to_planes(bgr, n, l, a, b);
#else
    const ToLab to_lab(tables());
    for (int i = 0; i < n; ++i, bgr += 3) to_lab(bgr[0], bgr[1], bgr[2], l[i], a[i], b[i]);
#endif
}

void lab_planes_to_linear_bgr_row(const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b, int n,
                                  std::uint8_t* bgr) {
#if QUOR_OWN_DENOISER
    lab::planes_to_bgr_row(l, a, b, n, bgr);
#else
    const ToBgr to_bgr(tables());
    for (int i = 0; i < n; ++i, bgr += 3) to_bgr(l[i], a[i], b[i], bgr[0], bgr[1], bgr[2]);
#endif
}

#endif  // QUOR_OWN_LAB_CONVERSION

}  // namespace quor
