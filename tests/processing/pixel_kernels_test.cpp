// OpenCV's 8-bit HSV conversions and its weighted sum made our own
// (pixel_kernels.h), against what OpenCV 4.6 gives on x86-64 with its AVX2
// code: over every input, in the places of a row where OpenCV's vector code
// and where its scalar code computes them, on every SIMD target this
// machine runs. Then the slow references of the chain's tests
// (support/opencv_avx2.h) against OpenCV itself, the ways a picture can lie
// in memory, and the pictures left to OpenCV.
//
// Where OpenCV does not run its AVX2 code (another CPU, or
// OPENCV_CPU_DISABLE), its own results are not the reference: the kernels
// are held against the slow references instead, which a machine with AVX2
// holds against OpenCV.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "processing/pixel_kernels.h"
#include "support/opencv_avx2.h"
#include "support/test_pictures.h"

namespace quor {
namespace {

bool opencv_runs_avx2() { return cv::checkHardwareSupport(CV_CPU_AVX2); }

constexpr const char* no_avx2 =
    "OpenCV does not run its AVX2 code here (another CPU, or OPENCV_CPU_DISABLE), so its results are not the "
    "reference on this machine";

// 4096 x 4096 pixels holding every triple of bytes once: pixel i is
// (i & 255, (i >> 8) & 255, i >> 16). Rows of 4096 are whole blocks of 32.
cv::Mat every_triple() {
    cv::Mat m(4096, 4096, CV_8UC3);
    auto* p = m.ptr<std::uint8_t>();
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        p[3 * i] = static_cast<std::uint8_t>(i);
        p[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        p[3 * i + 2] = static_cast<std::uint8_t>(i >> 16);
    }
    return m;
}

// The same pixels in rows of 16, which hold no whole block: OpenCV's scalar
// code converts them all.
cv::Mat in_short_rows(const cv::Mat& m) { return m.reshape(3, m.rows * m.cols / 16); }

// Empty when equal; otherwise how many pixels differ and the first of them.
std::string difference(const cv::Mat& input, const cv::Mat& ours, const cv::Mat& expected) {
    if (ours.size() != expected.size() || ours.type() != expected.type()) return "size or type differs";
    long count = 0;
    std::ostringstream first;
    const int samples = ours.cols * ours.channels();
    for (int y = 0; y < ours.rows; ++y) {
        const std::uint8_t* a = ours.ptr<std::uint8_t>(y);
        const std::uint8_t* b = expected.ptr<std::uint8_t>(y);
        for (int i = 0; i < samples; ++i) {
            if (a[i] == b[i]) continue;
            if (count++ == 0)
                first << "first at sample " << i << " of row " << y << " (of " << ours.cols << " x " << ours.rows
                      << "): input " << static_cast<int>(input.ptr<std::uint8_t>(y)[i]) << " gives "
                      << static_cast<int>(a[i]) << ", expected " << static_cast<int>(b[i]);
        }
    }
    if (count == 0) return "";
    return std::to_string(count) + " samples differ, " + first.str();
}

// What OpenCV's AVX2 code gives: OpenCV's own where it runs that code, else
// the slow references.
cv::Mat reference_hsv_to_bgr(const cv::Mat& hsv) {
    if (!opencv_runs_avx2()) return test::avx2_hsv_to_bgr(hsv);
    cv::Mat bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    return bgr;
}

cv::Mat reference_weighted_sum(const cv::Mat& a, double alpha, const cv::Mat& b, double beta) {
    if (!opencv_runs_avx2()) return test::avx2_weighted_sum(a, alpha, b, beta);
    cv::Mat out;
    cv::addWeighted(a, alpha, b, beta, 0, out, CV_8U);
    return out;
}

// BGR to HSV is integer arithmetic, the same in OpenCV's vector and scalar
// code on every CPU: OpenCV's own result is the reference everywhere.
cv::Mat reference_bgr_to_hsv(const cv::Mat& bgr) {
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    return hsv;
}

cv::Mat reference_saturation(const cv::Mat& bgr, float factor) {
    cv::Mat hsv = reference_bgr_to_hsv(bgr);
    for (int y = 0; y < hsv.rows; ++y)
        for (int x = 0; x < hsv.cols; ++x) {
            std::uint8_t& s = hsv.at<cv::Vec3b>(y, x)[1];
            const float scaled = static_cast<float>(s) * factor;
            s = static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
        }
    return reference_hsv_to_bgr(hsv);
}

// The sharpening weights of Magic from 51 to 100: 1 + s and -s.
std::vector<double> sharpening_strengths() {
    std::vector<double> s;
    for (int sharp = 51; sharp <= 100; ++sharp) s.push_back(((sharp - 50) / 50.0) * 5.0);
    return s;
}

// Runs `check` on every target the kernels were compiled for that this CPU
// runs, each pinned in turn.
template <class Check>
void on_every_target(const Check& check) {
    const std::vector<PixelKernelTarget> targets = pixel_kernel_targets();
    ASSERT_FALSE(targets.empty());
    for (const PixelKernelTarget& target : targets) {
        SCOPED_TRACE(target.name);
        pin_pixel_kernel_target(target.bits);
        check();
        pin_pixel_kernel_target(0);
        if (::testing::Test::HasFailure()) return;
    }
}

class PixelKernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!own_pixel_kernels_built()) GTEST_SKIP() << "this build calls OpenCV's conversions and weighted sum itself";
    }
};

TEST_F(PixelKernels, TargetsIncludeTheEmulatedOneAndTheBaseline) {
    std::string listed;
    bool emulated = false;
    bool neon = false;
    for (const PixelKernelTarget& target : pixel_kernel_targets()) {
        listed += (listed.empty() ? "" : " ") + target.name;
        emulated = emulated || target.name == "EMU128";
        neon = neon || target.name == "NEON";
    }
    RecordProperty("targets", listed);
    EXPECT_TRUE(emulated) << "targets: " << listed;
#if defined(__aarch64__)
    EXPECT_TRUE(neon) << "targets: " << listed;
#endif
}

TEST_F(PixelKernels, EveryBgrTripleToHsvOnEveryTarget) {
    const cv::Mat blocks = every_triple();
    const cv::Mat tails = in_short_rows(blocks);
    const cv::Mat expected_blocks = reference_bgr_to_hsv(blocks);
    const cv::Mat expected_tails = reference_bgr_to_hsv(tails);
    on_every_target([&] {
        cv::Mat ours;
        bgr_to_hsv(blocks, ours);
        EXPECT_EQ(difference(blocks, ours, expected_blocks), "") << "in blocks";
        bgr_to_hsv(tails, ours);
        EXPECT_EQ(difference(tails, ours, expected_tails), "") << "after the blocks";
    });
}

TEST_F(PixelKernels, EveryHsvTripleToBgrOnEveryTarget) {
    if (!opencv_runs_avx2()) RecordProperty("reference", "the slow references");
    const cv::Mat blocks = every_triple();
    const cv::Mat tails = in_short_rows(blocks);
    const cv::Mat expected_blocks = reference_hsv_to_bgr(blocks);
    const cv::Mat expected_tails = reference_hsv_to_bgr(tails);
    on_every_target([&] {
        cv::Mat ours;
        hsv_to_bgr(blocks, ours);
        EXPECT_EQ(difference(blocks, ours, expected_blocks), "") << "in blocks";
        hsv_to_bgr(tails, ours);
        EXPECT_EQ(difference(tails, ours, expected_tails), "") << "after the blocks";
    });
}

// The stage converts without an HSV copy; it must give what the two
// conversions and the scaling between them give, for every pixel. A factor
// below 1 and one above; in an emulator or under AddressSanitizer, where
// each takes minutes, the one above only (the conversions themselves meet
// every input in the tests above).
#if QUOR_TESTS_EMULATED || defined(__SANITIZE_ADDRESS__)
constexpr float saturation_factors[] = {1.7f};
#else
constexpr float saturation_factors[] = {0.57f, 1.7f};
#endif

TEST_F(PixelKernels, SaturationStageOverEveryBgrTripleOnEveryTarget) {
    const cv::Mat blocks = every_triple();
    const cv::Mat tails = in_short_rows(blocks);
    for (const float factor : saturation_factors) {
        SCOPED_TRACE("factor " + std::to_string(factor));
        const cv::Mat expected_blocks = reference_saturation(blocks, factor);
        const cv::Mat expected_tails = reference_saturation(tails, factor);
        on_every_target([&] {
            cv::Mat ours = blocks.clone();
            scale_saturation(ours, factor);
            EXPECT_EQ(difference(blocks, ours, expected_blocks), "") << "in blocks";
            ours = tails.clone();
            scale_saturation(ours, factor);
            EXPECT_EQ(difference(tails, ours, expected_tails), "") << "after the blocks";
        });
    }
}

// Every pair of samples under every sharpening weight of Magic, in one
// long row and in rows of 15 samples, shorter than any vector of OpenCV's.
TEST_F(PixelKernels, EveryWeightedSumOfMagicOnEveryTarget) {
    cv::Mat a(256, 256, CV_8UC1);
    cv::Mat b(256, 256, CV_8UC1);
    for (int i = 0; i < 65536; ++i) {
        a.at<std::uint8_t>(i / 256, i % 256) = static_cast<std::uint8_t>(i);
        b.at<std::uint8_t>(i / 256, i % 256) = static_cast<std::uint8_t>(i >> 8);
    }
    cv::Mat a_short(65536 / 15 + 1, 16, CV_8UC1, cv::Scalar(0));
    cv::Mat b_short(a_short.size(), CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < 65536; ++i) {
        a_short.at<std::uint8_t>(i / 15, i % 15) = static_cast<std::uint8_t>(i);
        b_short.at<std::uint8_t>(i / 15, i % 15) = static_cast<std::uint8_t>(i >> 8);
    }
    const cv::Mat a_view = a_short.colRange(0, 15);
    const cv::Mat b_view = b_short.colRange(0, 15);
    for (const double s : sharpening_strengths()) {
        SCOPED_TRACE("weights " + std::to_string(1 + s) + " and " + std::to_string(-s));
        const cv::Mat expected = reference_weighted_sum(a, 1 + s, b, -s);
        const cv::Mat expected_short = reference_weighted_sum(a_view, 1 + s, b_view, -s);
        on_every_target([&] {
            cv::Mat ours;
            weighted_sum(a, 1 + s, b, -s, ours);
            EXPECT_EQ(difference(a, ours, expected), "") << "one row";
            weighted_sum(a_view, 1 + s, b_view, -s, ours);
            EXPECT_EQ(difference(a_view, ours, expected_short), "") << "short rows";
        });
    }
}

// The slow references the chain's tests use on any CPU, against OpenCV's
// AVX2 code itself, over the same inputs.
TEST(OpenCvAvx2References, AreOpenCvsOwnResults) {
    if (!opencv_runs_avx2()) GTEST_SKIP() << no_avx2;
    const cv::Mat blocks = every_triple();
    const cv::Mat tails = in_short_rows(blocks);
    for (const cv::Mat& hsv : {blocks, tails}) {
        cv::Mat opencv;
        cv::cvtColor(hsv, opencv, cv::COLOR_HSV2BGR);
        EXPECT_EQ(difference(hsv, test::avx2_hsv_to_bgr(hsv), opencv), "") << hsv.cols << " pixels a row";
    }
    cv::Mat a(1, 65536, CV_8UC1);
    cv::Mat b(1, 65536, CV_8UC1);
    for (int i = 0; i < 65536; ++i) {
        a.at<std::uint8_t>(i) = static_cast<std::uint8_t>(i);
        b.at<std::uint8_t>(i) = static_cast<std::uint8_t>(i >> 8);
    }
    for (const double s : sharpening_strengths()) {
        cv::Mat opencv;
        cv::addWeighted(a, 1 + s, b, -s, 0, opencv, CV_8U);
        EXPECT_EQ(difference(a, test::avx2_weighted_sum(a, 1 + s, b, -s), opencv), "") << "strength " << s;
    }
}

// Widths around OpenCV's blocks and around each target's groups (16, 32 and
// 64 pixels), the preview's and the picture of the report; rows with gaps
// between them, outputs that are part of a larger picture, and work in
// place.
TEST_F(PixelKernels, LayoutsInMemory) {
    const int widths[] = {1, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 95, 96, 100, 129, 333, 500, 517};
    on_every_target([&] {
        for (const int width : widths) {
            SCOPED_TRACE("width " + std::to_string(width));
            const cv::Mat noise = test::random_bgr(width + 9, 5, static_cast<std::uint64_t>(width));
            const cv::Mat pixels = noise.colRange(4, 4 + width);  // rows with gaps between them
            const struct {
                const char* name;
                void (*ours)(const cv::Mat&, cv::Mat&);
                cv::Mat expected;
            } conversions[] = {{"to HSV", bgr_to_hsv, reference_bgr_to_hsv(pixels)},
                               {"to BGR", hsv_to_bgr, reference_hsv_to_bgr(pixels)}};
            for (const auto& c : conversions) {
                SCOPED_TRACE(c.name);
                cv::Mat fresh;
                c.ours(pixels, fresh);
                EXPECT_EQ(difference(pixels, fresh, c.expected), "") << "fresh output";

                cv::Mat larger(9, width, CV_8UC3, cv::Scalar::all(9));
                cv::Mat rows = larger.rowRange(2, 7);
                c.ours(pixels, rows);
                EXPECT_EQ(rows.data, larger.ptr(2)) << "the row range was replaced, not written";
                EXPECT_EQ(difference(pixels, rows, c.expected), "") << "row range";
                EXPECT_EQ(cv::countNonZero(larger.rowRange(0, 2).reshape(1) != 9), 0);
                EXPECT_EQ(cv::countNonZero(larger.rowRange(7, 9).reshape(1) != 9), 0);

                cv::Mat in_place = pixels.clone();
                c.ours(in_place, in_place);
                EXPECT_EQ(difference(pixels, in_place, c.expected), "") << "in place";
            }

            cv::Mat saturated = noise.clone();
            cv::Mat saturated_pixels = saturated.colRange(4, 4 + width);
            scale_saturation(saturated_pixels, 1.3f);
            EXPECT_EQ(difference(pixels, saturated_pixels, reference_saturation(pixels, 1.3f)), "") << "saturation";
            EXPECT_TRUE(test::same_pixels(saturated.colRange(0, 4), noise.colRange(0, 4)));
            EXPECT_TRUE(test::same_pixels(saturated.colRange(4 + width, width + 9), noise.colRange(4 + width, width + 9)));

            const cv::Mat other = test::random_bgr(width, 5, static_cast<std::uint64_t>(width) + 1000);
            const cv::Mat expected_sum = reference_weighted_sum(pixels, 3.2, other, -2.2);
            cv::Mat sum;
            weighted_sum(pixels, 3.2, other, -2.2, sum);
            EXPECT_EQ(difference(pixels, sum, expected_sum), "") << "weighted sum";
            cv::Mat sum_in_place = pixels.clone();
            weighted_sum(sum_in_place, 3.2, other, -2.2, sum_in_place);
            EXPECT_EQ(difference(pixels, sum_in_place, expected_sum), "") << "weighted sum in place";
        }
    });
}

// Anything else is OpenCV's: what cvtColor and addWeighted convert, they
// convert, and what they refuse is refused.
TEST_F(PixelKernels, OtherPicturesGoToOpenCv) {
    cv::Mat floats(9, 11, CV_32FC3);
    cv::RNG(3).fill(floats, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat ours;
    cv::Mat opencv;
    bgr_to_hsv(floats, ours);
    cv::cvtColor(floats, opencv, cv::COLOR_BGR2HSV);
    EXPECT_EQ(cv::norm(ours, opencv, cv::NORM_INF), 0.0);

    const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(5));
    EXPECT_THROW(bgr_to_hsv(grey, ours), cv::Exception);
    EXPECT_THROW(hsv_to_bgr(grey, ours), cv::Exception);
    EXPECT_THROW(hsv_to_bgr(cv::Mat(), ours), cv::Exception);

    cv::Mat words(7, 5, CV_16UC3);
    cv::RNG(4).fill(words, cv::RNG::UNIFORM, 0, 65536);
    weighted_sum(words, 1.5, words, -0.5, ours);
    cv::addWeighted(words, 1.5, words, -0.5, 0, opencv, CV_8U);
    EXPECT_EQ(cv::norm(ours, opencv, cv::NORM_INF), 0.0);
    EXPECT_THROW(weighted_sum(grey, 1.5, test::random_bgr(4, 4), -0.5, ours), cv::Exception);
}

}  // namespace
}  // namespace quor
