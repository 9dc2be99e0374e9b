#pragma once

// Slow references, one pixel or sample at a time, for the two library
// operations of the chain whose results OpenCV computes differently on
// different CPUs: what OpenCV 4.6 gives on x86-64 with its AVX2 code, the
// chain's reference on every CPU. Written from OpenCV's source
// (imgproc/src/color_hsv.simd.hpp, core/src/arithm.simd.hpp) with the
// roundings its AVX2 build has, each one explicit: std::fma where the
// compiler fused a multiply and an add, separate operations where it did
// not. The pixel kernel tests hold these against OpenCV itself where the
// CPU runs OpenCV's AVX2 code, and the chain's tests use them on any CPU.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

namespace quor::test {

// One pixel of cvtColor(COLOR_HSV2BGR): `in_block` for a pixel of one of
// the row's whole blocks of 32, which OpenCV's vector code converts (both
// multiply-adds fused, truncated to 8 bits); otherwise one of the pixels
// after them, which its scalar code converts (the first fused only,
// rounded to nearest).
inline cv::Vec3b avx2_hsv_to_bgr_pixel(cv::Vec3b hsv, bool in_block) {
    const float s = static_cast<float>(hsv[1]) * (1.0f / 255.0f);
    const float v = static_cast<float>(hsv[2]) * (1.0f / 255.0f);
    float h = static_cast<float>(hsv[0]) * (6.0f / 180.0f);
    h = std::fmod(h, 6.0f);
    const int sector = static_cast<int>(std::floor(h));
    h -= static_cast<float>(sector);
    const float level[4] = {v, v * (1.0f - s), v * std::fma(-s, h, 1.0f),
                            in_block ? v * std::fma(-s, 1.0f - h, 1.0f) : v * (1.0f - s * (1.0f - h))};
    static const int take[6][3] = {{1, 3, 0}, {1, 0, 2}, {3, 0, 1}, {0, 2, 1}, {0, 1, 3}, {2, 1, 0}};
    cv::Vec3b bgr;
    for (int c = 0; c < 3; ++c) {
        const float x = level[take[sector][c]] * 255.0f;
        bgr[c] = in_block ? cv::saturate_cast<std::uint8_t>(static_cast<int>(std::trunc(x)))
                          : cv::saturate_cast<std::uint8_t>(static_cast<int>(std::nearbyint(x)));
    }
    return bgr;
}

// cvtColor(hsv, bgr, COLOR_HSV2BGR) of a whole 8-bit HSV picture.
inline cv::Mat avx2_hsv_to_bgr(const cv::Mat& hsv) {
    cv::Mat bgr(hsv.size(), CV_8UC3);
    const int blocks_end = hsv.cols / 32 * 32;
    for (int y = 0; y < hsv.rows; ++y)
        for (int x = 0; x < hsv.cols; ++x)
            bgr.at<cv::Vec3b>(y, x) = avx2_hsv_to_bgr_pixel(hsv.at<cv::Vec3b>(y, x), x < blocks_end);
    return bgr;
}

// One sample of addWeighted(a, alpha, b, beta, 0, out, CV_8U): the weights
// in single precision, b * beta rounded, a * alpha added in one fused
// multiply-add, rounded to nearest (ties to even) and saturated.
inline std::uint8_t avx2_weighted_sample(std::uint8_t a, std::uint8_t b, float alpha, float beta) {
    const float sum = std::fma(static_cast<float>(a), alpha, static_cast<float>(b) * beta);
    return cv::saturate_cast<std::uint8_t>(static_cast<int>(std::nearbyint(std::clamp(sum, -1.0f, 256.0f))));
}

inline cv::Mat avx2_weighted_sum(const cv::Mat& a, double alpha, const cv::Mat& b, double beta) {
    cv::Mat out(a.size(), a.type());
    const auto fa = static_cast<float>(alpha);
    const auto fb = static_cast<float>(beta);
    const int samples = a.cols * a.channels();
    for (int y = 0; y < a.rows; ++y)
        for (int i = 0; i < samples; ++i)
            out.ptr<std::uint8_t>(y)[i] = avx2_weighted_sample(a.ptr<std::uint8_t>(y)[i], b.ptr<std::uint8_t>(y)[i], fa, fb);
    return out;
}

}  // namespace quor::test
