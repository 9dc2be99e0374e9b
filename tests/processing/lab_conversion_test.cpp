// The denoiser's Lab conversions against cv::cvtColor, byte for byte: every
// one of the 2^24 8-bit inputs in each direction, for whole pictures and
// for the denoiser's rows on every SIMD target, then the ways a picture can
// be laid out in memory, and the pictures left to OpenCV.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "processing/lab_conversion.h"
#include "processing/nl_means.h"

namespace quor {
namespace {

// 4096 x 4096 pixels holding every triple of bytes once: pixel i is
// (i & 255, (i >> 8) & 255, i >> 16).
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

// Empty when equal; otherwise how many pixels differ and the first of them.
std::string difference(const cv::Mat& input, const cv::Mat& ours, const cv::Mat& opencv) {
    if (ours.size() != opencv.size() || ours.type() != opencv.type()) return "size or type differs";
    long count = 0;
    std::ostringstream first;
    for (int y = 0; y < ours.rows; ++y)
        for (int x = 0; x < ours.cols; ++x) {
            const cv::Vec3b a = ours.at<cv::Vec3b>(y, x);
            const cv::Vec3b b = opencv.at<cv::Vec3b>(y, x);
            if (a == b) continue;
            if (count++ == 0)
                first << "first at (" << x << ", " << y << "): input " << input.at<cv::Vec3b>(y, x) << " gives " << a
                      << ", OpenCV " << b;
        }
    if (count == 0) return "";
    return std::to_string(count) + " pixels differ, " + first.str();
}

TEST(LabConversion, EveryLinearBgrPixelAsOpenCv) {
    const cv::Mat bgr = every_triple();
    cv::Mat ours;
    cv::Mat opencv;
    linear_bgr_to_lab(bgr, ours);
    cv::cvtColor(bgr, opencv, cv::COLOR_LBGR2Lab);
    EXPECT_EQ(difference(bgr, ours, opencv), "");
}

TEST(LabConversion, EveryLabPixelAsOpenCv) {
    const cv::Mat lab = every_triple();
    cv::Mat ours;
    cv::Mat opencv;
    lab_to_linear_bgr(lab, ours);
    cv::cvtColor(lab, opencv, cv::COLOR_Lab2LBGR);
    EXPECT_EQ(difference(lab, ours, opencv), "");
}

// How many of `count` bytes differ, and where the first difference is, in
// pixels of `channels` bytes; empty when none.
std::string differing(const std::uint8_t* ours, const std::uint8_t* opencv, std::size_t count, int channels) {
    std::size_t n = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (ours[i] != opencv[i] && n++ == 0) first = i;
    if (n == 0) return "";
    return std::to_string(n) + " bytes differ, the first in pixel " + std::to_string(first / channels);
}

// The denoiser's own rows, between interleaved BGR and three planes, which
// are vector code on each SIMD target: every 8-bit input in each direction,
// on every target this machine runs, in rows of 4093 pixels, so that each
// row ends in pixels after its last whole vector.
TEST(LabConversion, RowsOfEveryPixelAsOpenCvOnEveryTarget) {
    const cv::Mat triples = every_triple();
    cv::Mat lab;
    cv::cvtColor(triples, lab, cv::COLOR_LBGR2Lab);
    std::vector<cv::Mat> lab_planes;
    cv::split(lab, lab_planes);
    cv::Mat bgr;
    cv::cvtColor(triples, bgr, cv::COLOR_Lab2LBGR);
    std::vector<cv::Mat> planes;  // the triples as L, a and b planes
    cv::split(triples, planes);

    std::vector<DenoiserTarget> targets = denoiser_targets();
    if (targets.empty()) targets.push_back({0, "the build's only one"});
    const std::size_t pixels = triples.total();
    constexpr std::size_t row = 4093;
    std::vector<std::uint8_t> l(pixels), a(pixels), b(pixels), back(3 * pixels);
    for (const DenoiserTarget& target : targets) {
        pin_denoiser_target(target.bits);
        for (std::size_t at = 0; at < pixels; at += row) {
            const int n = static_cast<int>(std::min(row, pixels - at));
            linear_bgr_row_to_lab_planes(triples.ptr<std::uint8_t>() + 3 * at, n, l.data() + at, a.data() + at,
                                         b.data() + at);
            lab_planes_to_linear_bgr_row(planes[0].ptr<std::uint8_t>() + at, planes[1].ptr<std::uint8_t>() + at,
                                         planes[2].ptr<std::uint8_t>() + at, n, back.data() + 3 * at);
        }
        pin_denoiser_target(0);
        EXPECT_EQ(differing(l.data(), lab_planes[0].ptr<std::uint8_t>(), pixels, 1), "") << target.name << ", L";
        EXPECT_EQ(differing(a.data(), lab_planes[1].ptr<std::uint8_t>(), pixels, 1), "") << target.name << ", a";
        EXPECT_EQ(differing(b.data(), lab_planes[2].ptr<std::uint8_t>(), pixels, 1), "") << target.name << ", b";
        EXPECT_EQ(differing(back.data(), bgr.ptr<std::uint8_t>(), 3 * pixels, 3), "") << target.name << ", back to BGR";
    }
}

// Pictures whose rows are not contiguous, outputs that are part of a larger
// picture, and conversion in place: the layouts the denoiser and others
// hand over.
TEST(LabConversion, LayoutsInMemory) {
    cv::Mat noise(37, 53, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat columns = noise.colRange(5, 46);  // rows with gaps between them
    const struct {
        const char* name;
        void (*ours)(const cv::Mat&, cv::Mat&);
        int code;
    } directions[] = {{"to Lab", linear_bgr_to_lab, cv::COLOR_LBGR2Lab},
                      {"to BGR", lab_to_linear_bgr, cv::COLOR_Lab2LBGR}};
    for (const auto& d : directions) {
        SCOPED_TRACE(d.name);
        cv::Mat expected;
        cv::cvtColor(columns, expected, d.code);

        cv::Mat fresh;
        d.ours(columns, fresh);
        EXPECT_EQ(difference(columns, fresh, expected), "") << "fresh output";

        cv::Mat larger(50, 41, CV_8UC3, cv::Scalar::all(9));
        cv::Mat rows = larger.rowRange(6, 43);
        d.ours(columns, rows);
        EXPECT_EQ(rows.data, larger.ptr(6)) << "the row range was replaced, not written";
        EXPECT_EQ(difference(columns, rows, expected), "") << "row range";
        EXPECT_EQ(cv::countNonZero(larger.rowRange(0, 6).reshape(1) != 9), 0);
        EXPECT_EQ(cv::countNonZero(larger.rowRange(43, 50).reshape(1) != 9), 0);

        cv::Mat in_place = columns.clone();
        d.ours(in_place, in_place);
        EXPECT_EQ(difference(columns, in_place, expected), "") << "in place";
    }
}

// Anything but 8-bit three-channel pictures is OpenCV's: floats convert as
// cvtColor converts them, and what cvtColor refuses is refused.
TEST(LabConversion, OtherPicturesGoToOpenCv) {
    cv::Mat floats(9, 11, CV_32FC3);
    cv::RNG(3).fill(floats, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat ours;
    cv::Mat opencv;
    linear_bgr_to_lab(floats, ours);
    cv::cvtColor(floats, opencv, cv::COLOR_LBGR2Lab);
    EXPECT_EQ(cv::norm(ours, opencv, cv::NORM_INF), 0.0);

    const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(5));
    EXPECT_THROW(linear_bgr_to_lab(grey, ours), cv::Exception);
    EXPECT_THROW(lab_to_linear_bgr(grey, ours), cv::Exception);
    EXPECT_THROW(lab_to_linear_bgr(cv::Mat(), ours), cv::Exception);
}

}  // namespace
}  // namespace quor
