#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace quor::test {

// A BGR picture of uniformly random samples, repeatable for a given seed.
inline cv::Mat random_bgr(int width, int height, std::uint64_t seed = 1) {
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A smooth picture with some structure: gradients plus a few bright points,
// so that blurs, sharpening and the denoiser all have something to do.
inline cv::Mat star_field(int width, int height, std::uint64_t seed = 7) {
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int n = rng.uniform(0, 24);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>((x * 7 + n) % 256),
                                              static_cast<std::uint8_t>((y * 5 + n) % 256),
                                              static_cast<std::uint8_t>(((x + y) * 3 + n) % 256));
        }
    for (int i = 0; i < (width * height) / 50 + 1; ++i)
        m.at<cv::Vec3b>(rng.uniform(0, height), rng.uniform(0, width)) = cv::Vec3b(250, 245, 255);
    return m;
}

// Counts the samples in which two pictures differ (-1 if their shapes differ).
inline long long differing_samples(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    cv::Mat diff;
    cv::compare(a.reshape(1), b.reshape(1), diff, cv::CMP_NE);
    return cv::countNonZero(diff);
}

inline ::testing::AssertionResult same_pixels(const cv::Mat& a, const cv::Mat& b) {
    const long long n = differing_samples(a, b);
    if (n == 0) return ::testing::AssertionSuccess();
    if (n < 0)
        return ::testing::AssertionFailure()
               << "shapes differ: " << a.cols << "x" << a.rows << " type " << a.type() << " vs " << b.cols << "x"
               << b.rows << " type " << b.type();
    return ::testing::AssertionFailure() << n << " samples differ";
}

}  // namespace quor::test
