// Our colour non-local-means denoiser against OpenCV's
// fastNlMeansDenoisingColored, byte for byte: on every SIMD target this
// machine can run, every strength the chain uses, picture sizes from one
// pixel up, five kinds of content and several ways of splitting the rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "processing/nl_means.h"

namespace quor {
namespace {

enum class Content { uniform, noise, gradient, stars, saturated };
constexpr Content every_content[] = {Content::uniform, Content::noise, Content::gradient, Content::stars,
                                     Content::saturated};

const char* name_of(Content c) {
    switch (c) {
        case Content::uniform: return "uniform";
        case Content::noise: return "noise";
        case Content::gradient: return "gradient";
        case Content::stars: return "stars";
        case Content::saturated: return "saturated";
    }
    return "?";
}

cv::Mat with_noise(cv::Mat picture, cv::RNG& rng, double sigma) {
    cv::Mat noise(picture.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat wide;
    picture.convertTo(wide, CV_16SC3);
    cv::Mat out;
    cv::add(wide, noise, wide);
    wide.convertTo(out, CV_8UC3);  // saturates, as a sensor clips
    return out;
}

// Gaussian spots of random brightness, size and tint added onto `sky`.
void add_stars(cv::Mat& sky, cv::RNG& rng, int count, double brightest) {
    cv::Mat light(sky.size(), CV_32FC3, cv::Scalar::all(0));
    for (int i = 0; i < count; ++i) {
        const double cx = rng.uniform(0.0, static_cast<double>(sky.cols));
        const double cy = rng.uniform(0.0, static_cast<double>(sky.rows));
        const double u = rng.uniform(0.0, 1.0);
        const double peak = 30.0 + brightest * u * u;
        const double sigma = 0.6 + 2.0 * u;
        const double tint = rng.uniform(-0.3, 0.3);
        const int reach = static_cast<int>(std::ceil(4 * sigma));
        for (int y = std::max(0, static_cast<int>(cy) - reach); y <= std::min(sky.rows - 1, static_cast<int>(cy) + reach); ++y)
            for (int x = std::max(0, static_cast<int>(cx) - reach); x <= std::min(sky.cols - 1, static_cast<int>(cx) + reach);
                 ++x) {
                const double v = peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
                light.at<cv::Vec3f>(y, x) += cv::Vec3f(static_cast<float>(v * (1 - tint)), static_cast<float>(v),
                                                       static_cast<float>(v * (1 + tint)));
            }
    }
    cv::Mat base;
    sky.convertTo(base, CV_32FC3);
    cv::Mat sum = base + light;
    sum.convertTo(sky, CV_8UC3);
}

cv::Mat picture(Content content, cv::Size size, int seed) {
    cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919 + static_cast<int>(content));
    cv::Mat m(size, CV_8UC3);
    switch (content) {
        case Content::uniform:
            m.setTo(cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)));
            return m;
        case Content::noise:
            rng.fill(m, cv::RNG::UNIFORM, 0, 256);
            return m;
        case Content::gradient:
            for (int y = 0; y < m.rows; ++y)
                for (int x = 0; x < m.cols; ++x)
                    m.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<std::uint8_t>(40 + 150.0 * x / size.width),
                                                      cv::saturate_cast<std::uint8_t>(200 - 120.0 * y / size.height),
                                                      cv::saturate_cast<std::uint8_t>(60 + 80.0 * (x + y) / (size.width + size.height)));
            return with_noise(m, rng, 6);
        case Content::stars:
            m.setTo(cv::Scalar(22, 18, 16));
            m = with_noise(m, rng, 5);
            add_stars(m, rng, size.area() / 300 + 2, 900);
            return m;
        case Content::saturated:
            // Clipped white areas (star cores, a bright nebula) beside
            // ordinary noisy sky: the largest distances there are.
            m.setTo(cv::Scalar(70, 60, 90));
            m = with_noise(m, rng, 12);
            cv::ellipse(m, cv::Point(size.width / 3, size.height / 2), cv::Size(size.width / 4 + 1, size.height / 5 + 1), 20,
                        0, 360, cv::Scalar::all(255), cv::FILLED);
            cv::rectangle(m, cv::Rect(size.width * 2 / 3, 0, size.width / 6 + 1, size.height), cv::Scalar(255, 255, 250),
                          cv::FILLED);
            add_stars(m, rng, size.area() / 500 + 1, 3000);
            return m;
    }
    return m;
}

cv::Mat opencv_denoised(const cv::Mat& bgr, int h) {
    cv::Mat out;
    cv::fastNlMeansDenoisingColored(bgr, out, static_cast<float>(h), static_cast<float>(h), 7, 21);
    return out;
}

// Empty when equal; otherwise the first differing sample and how many differ.
std::string first_difference(const cv::Mat& expected, const cv::Mat& actual) {
    if (expected.size() != actual.size() || expected.type() != actual.type()) return "the shapes differ";
    long long differing = 0;
    std::ostringstream first;
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                const int e = expected.at<cv::Vec3b>(y, x)[c];
                const int a = actual.at<cv::Vec3b>(y, x)[c];
                if (e == a) continue;
                if (differing++ == 0)
                    first << "first at x " << x << ", y " << y << ", channel " << c << ": OpenCV " << e << ", ours " << a;
            }
    if (differing == 0) return {};
    return first.str() + " (" + std::to_string(differing) + " samples differ)";
}

// Runs our denoiser on one target alone while it lives.
class PinnedTarget {
public:
    explicit PinnedTarget(const DenoiserTarget& target) { pin_denoiser_target(target.bits); }
    ~PinnedTarget() { pin_denoiser_target(0); }
    PinnedTarget(const PinnedTarget&) = delete;
    PinnedTarget& operator=(const PinnedTarget&) = delete;
};

struct Case {
    cv::Size size;
    Content content;
    int h;
    int seed;
};

std::string describe(const Case& c, const DenoiserTarget& target, int bands) {
    std::ostringstream s;
    s << target.name << ", " << c.size.width << " x " << c.size.height << ", " << name_of(c.content) << ", h " << c.h
      << ", " << bands << " band(s)";
    return s.str();
}

// Checks every case on every target with each band count; OpenCV runs once
// per case. Stops after a few mismatches so a fault does not bury the log.
void expect_all_match(const std::vector<Case>& cases, const std::vector<int>& band_counts) {
    const std::vector<DenoiserTarget> targets = denoiser_targets();
    ASSERT_FALSE(targets.empty());
    int failures = 0;
    for (const Case& c : cases) {
        const cv::Mat input = picture(c.content, c.size, c.seed);
        const cv::Mat expected = opencv_denoised(input, c.h);
        for (const DenoiserTarget& target : targets) {
            const PinnedTarget pin(target);
            for (const int bands : band_counts) {
                const std::string difference = first_difference(expected, denoise_colored(input, c.h, bands));
                if (difference.empty()) continue;
                ADD_FAILURE() << describe(c, target, bands) << ": " << difference;
                if (++failures == 5) return;
            }
        }
    }
}

// Under AddressSanitizer every vector load and store is checked, which makes
// the emulated target far too slow for pictures of the preview's size; the
// sanitizer build runs the small and the random pictures, which reach every
// border and tile case.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class Denoiser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!own_denoiser_built()) GTEST_SKIP() << "this build calls OpenCV's denoiser itself";
    }
};

class DenoiserLarger : public Denoiser {
protected:
    void SetUp() override {
        Denoiser::SetUp();
        if (sanitized) GTEST_SKIP() << "too slow under the sanitizers; the small pictures run instead";
    }
};

// Every small size, content, strength and band count on every target: the
// sizes put the picture's edges inside the border and the search window
// (1 x 1 reflects onto itself, 2 x 3 and 7 x 7 reflect several times), and
// 13 x 7 and 31 x 17 leave tiles partly filled.
TEST_F(Denoiser, SmallPicturesMatchOpenCvEverywhere) {
    std::vector<Case> cases;
    int seed = 0;
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 3), cv::Size(7, 7), cv::Size(13, 7), cv::Size(31, 17),
                                cv::Size(100, 1), cv::Size(1, 100)})
        for (const Content content : every_content)
            for (int h = 1; h <= 10; ++h) cases.push_back({size, content, h, ++seed});
    expect_all_match(cases, {1, 2, 7});
}

// The preview's sizes, landscape and portrait, at every strength on every
// target. Content and band count rotate with the strength, so that each of
// them meets both sizes; the full product would take minutes on the
// emulated target without finding more.
TEST_F(DenoiserLarger, PreviewSizedPicturesMatchOpenCv) {
    std::vector<Case> cases;
    for (const cv::Size size : {cv::Size(500, 333), cv::Size(333, 500)})
        for (int h = 1; h <= 10; ++h) cases.push_back({size, every_content[(h + size.width) % 5], h, h});
    const std::vector<DenoiserTarget> targets = denoiser_targets();
    int failures = 0;
    for (std::size_t i = 0; i < cases.size() && failures < 5; ++i) {
        const Case& c = cases[i];
        const cv::Mat input = picture(c.content, c.size, c.seed);
        const cv::Mat expected = opencv_denoised(input, c.h);
        const int bands = std::vector<int>{1, 2, 7}[i % 3];
        for (const DenoiserTarget& target : targets) {
            const PinnedTarget pin(target);
            const std::string difference = first_difference(expected, denoise_colored(input, c.h, bands));
            if (difference.empty()) continue;
            ADD_FAILURE() << describe(c, target, bands) << ": " << difference;
            ++failures;
        }
    }
}

// Random sizes, contents, strengths, band counts and targets, some of the
// pictures being views into a larger one (rows not contiguous in memory).
TEST_F(Denoiser, SeededRandomPicturesMatchOpenCv) {
    const std::vector<DenoiserTarget> targets = denoiser_targets();
    cv::RNG rng(20261216);
    for (int i = 0; i < 60; ++i) {
        const cv::Size size(rng.uniform(1, 160), rng.uniform(1, 120));
        const Case c{size, every_content[rng.uniform(0, 5)], rng.uniform(1, 11), i};
        const DenoiserTarget& target = targets[static_cast<std::size_t>(rng.uniform(0, static_cast<int>(targets.size())))];
        const int bands = rng.uniform(1, 9);
        cv::Mat input = picture(c.content, c.size, c.seed);
        if (i % 4 == 0) {
            cv::Mat larger = picture(Content::noise, size + cv::Size(9, 5), c.seed);
            input.copyTo(larger(cv::Rect(4, 2, size.width, size.height)));
            input = larger(cv::Rect(4, 2, size.width, size.height));
        }
        const cv::Mat expected = opencv_denoised(input, c.h);
        const PinnedTarget pin(target);
        const std::string difference = first_difference(expected, denoise_colored(input, c.h, bands));
        EXPECT_TRUE(difference.empty()) << describe(c, target, bands) << (input.isContinuous() ? "" : ", a view")
                                        << ": " << difference;
    }
}

// A picture larger than the preview: many tiles in both directions, and the
// default band split across the machine's threads.
TEST_F(DenoiserLarger, LargePictureMatchesOpenCv) {
    std::vector<Case> cases;
    for (int h = 1; h <= 10; ++h) cases.push_back({cv::Size(1000, 700), every_content[h % 5], h, h});
    expect_all_match(cases, {0});
}

}  // namespace
}  // namespace quor
