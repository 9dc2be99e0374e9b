// The exact order statistic by counting passes, held against a sort: ties,
// even and odd counts, one value, keys coarser than their values, and the
// wanted item at either end.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imageio/testing/order_statistics.h"

namespace {

using quor::imageio::MedianAndMad;
using quor::imageio::OrderStatistic;

// Non-negative doubles, keyed by their bits (keys are values) or by their
// bits rounded toward zero to single precision (coarse keys).
std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }
std::uint64_t coarse(double d) {
    const auto f = static_cast<float>(d);
    return std::bit_cast<std::uint32_t>(f) - (static_cast<double>(f) > d ? 1u : 0u);
}

// The value at `rank` of the values sorted, with the number of passes made.
struct Found {
    std::optional<double> value;
    int passes = 0;
};

Found select(const std::vector<double>& values, bool coarse_keys, std::uint64_t (*rank)(std::uint64_t)) {
    OrderStatistic order;
    Found found;
    const auto each = [&](auto&& visit) {
        ++found.passes;
        for (const double v : values) visit(coarse_keys ? coarse(v) : bits_of(v), bits_of(v));
    };
    const std::optional<std::uint64_t> value = order.select(each, coarse_keys ? 32 : 64, rank);
    if (value) found.value = std::bit_cast<double>(*value);
    return found;
}

std::uint64_t lower_median_rank(std::uint64_t n) { return (n - 1) / 2; }
std::uint64_t first_rank(std::uint64_t) { return 0; }
std::uint64_t last_rank(std::uint64_t n) { return n - 1; }

double sorted_at(std::vector<double> values, std::uint64_t (*rank)(std::uint64_t)) {
    std::sort(values.begin(), values.end());
    return values[rank(values.size())];
}

struct Case {
    std::string name;
    std::vector<double> values;
};

std::vector<Case> cases() {
    std::mt19937_64 random(33);
    std::vector<Case> c = {
        {"one value", {0.25}},
        {"two values, the lower one wanted", {0.75, 0.25}},
        {"odd count", {0.5, 0.1, 0.9, 0.3, 0.7}},
        {"even count", {0.5, 0.1, 0.9, 0.3, 0.7, 0.2}},
        {"all equal", std::vector<double>(1001, 0.125)},
        {"zeros and ones", {0, 1, 0, 1, 1, 0, 0}},
        {"ties across the median", {0.2, 0.2, 0.2, 0.4, 0.4, 0.4, 0.4, 0.1}},
        // Values a single-precision key cannot tell apart: one float's
        // worth of doubles, so the search goes on by the values.
        {"one float, many doubles", {}},
        // Subnormal and tiny values beside large ones.
        {"the whole exponent range", {5e-324, 1e-310, 1e-300, 1e-40, 1e-38, 0.5, 1.0, 0.0, 2.2250738585072014e-308}},
    };
    for (int i = 0; i < 999; ++i) c[7].values.push_back(0.3 + i * 1e-17);
    Case noise{"sky noise, 40001 samples", {}};
    std::normal_distribution<double> sky(0.05, 0.002);
    for (int i = 0; i < 40001; ++i) noise.values.push_back(std::max(0.0, static_cast<double>(static_cast<float>(sky(random)))));
    c.push_back(noise);
    Case levels{"16-bit levels, 30000 samples", {}};
    std::uniform_int_distribution<int> level(0, 65535);
    for (int i = 0; i < 30000; ++i) levels.values.push_back(level(random) / 65535.0);
    c.push_back(levels);
    Case doubles{"doubles of every size, 20000", {}};
    std::uniform_real_distribution<double> exponent(-1000.0, 0.0);
    for (int i = 0; i < 20000; ++i) doubles.values.push_back(std::pow(2.0, exponent(random)));
    c.push_back(doubles);
    return c;
}

TEST(OrderStatistic, GivesWhatASortGives) {
    for (const Case& c : cases())
        for (const bool coarse_keys : {false, true})
            for (const auto rank : {lower_median_rank, first_rank, last_rank}) {
                SCOPED_TRACE(c.name + (coarse_keys ? ", coarse keys" : ", exact keys"));
                const Found found = select(c.values, coarse_keys, rank);
                ASSERT_TRUE(found.value.has_value());
                EXPECT_EQ(bits_of(*found.value), bits_of(sorted_at(c.values, rank)));
            }
}

TEST(OrderStatistic, NothingWithoutItems) {
    EXPECT_FALSE(select({}, false, lower_median_rank).value.has_value());
    EXPECT_FALSE(select({}, true, lower_median_rank).value.has_value());
}

// Each pass narrows by 16 bits and stops once its bin holds one value: a
// tied median ends the search early, and a 32-bit key takes two passes
// where its values are floats.
TEST(OrderStatistic, StopsOnceTheValueIsKnown) {
    EXPECT_EQ(select(std::vector<double>(100, 0.125), false, lower_median_rank).passes, 2);
    const std::vector<double> floats = {0.25f, 0.5f, 0.125f, 0.75f, 0.3f};
    EXPECT_EQ(select(floats, true, lower_median_rank).passes, 2);
    EXPECT_LE(select(floats, false, lower_median_rank).passes, 4);
}

// The median and the MAD from coarse counts and one more pass: samples in
// single precision, normalised by a map that never decreases, as loading
// normalises them.
std::uint32_t ordered(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
}
float from_ordered(std::uint32_t key) { return std::bit_cast<float>((key >> 31) != 0 ? key & 0x7FFFFFFFu : ~key); }

struct Sample {
    std::string name;
    std::vector<float> values;
    float lowest, span;  // x = (v - lowest) / span in single precision
};

TEST(MedianAndMad, GiveWhatSortsGiveInOnePass) {
    std::mt19937 random(33);
    std::vector<Sample> samples = {
        {"odd count", {0.5f, 0.1f, 0.9f, 0.3f, 0.7f}, 0.0f, 1.0f},
        {"even count", {0.5f, 0.1f, 0.9f, 0.3f, 0.7f, 0.2f}, 0.0f, 1.0f},
        {"ties", {0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f, 0.4f, 0.1f}, 0.0f, 1.0f},
        {"two values", {3.0f, 7.0f}, 3.0f, 4.0f},
        {"negative samples, normalised", {-5.0f, -1.0f, 0.0f, -0.0f, 2.0f, -3.5f, 1e-30f}, -5.0f, 7.0f},
    };
    Sample sky{"sky in ADU, 50001 samples", {}, 0.0f, 0.0f};
    std::normal_distribution<float> noise(3000.0f, 40.0f);
    for (int i = 0; i < 50001; ++i) sky.values.push_back(i % 97 == 0 ? 65535.0f : noise(random));
    sky.lowest = *std::min_element(sky.values.begin(), sky.values.end());
    sky.span = *std::max_element(sky.values.begin(), sky.values.end()) - sky.lowest;
    samples.push_back(sky);
    Sample whole{"a sky of 16-bit integers, 40000 samples", {}, 0.0f, 65535.0f};
    for (int i = 0; i < 40000; ++i) whole.values.push_back(std::round(noise(random)));
    samples.push_back(whole);
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const auto x_of = [&](float v) { return static_cast<double>((v - sample.lowest) / sample.span) + 0.0; };
        MedianAndMad statistics;
        for (const float v : sample.values) statistics.add(ordered(v));
        int passes = 0;
        const auto found = statistics.find(
            [&](auto&& visit) {
                ++passes;
                for (const float v : sample.values) visit(ordered(v));
            },
            [&](std::uint32_t key) { return x_of(from_ordered(key)); });
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(passes, 1);
        std::vector<double> x;
        for (const float v : sample.values) x.push_back(x_of(v));
        std::sort(x.begin(), x.end());
        const double median = x[(x.size() - 1) / 2];
        std::vector<double> d;
        for (const double v : x) d.push_back(std::fabs(v - median));
        std::sort(d.begin(), d.end());
        EXPECT_EQ(bits_of(found->median), bits_of(median));
        EXPECT_EQ(bits_of(found->mad), bits_of(d[(d.size() - 1) / 2]));
    }
}

// Where the distances in doubt spread over more bins than it counts in full
// (the quartiles of values spread evenly over a wide range), it gives
// nothing, and the caller takes the passes of OrderStatistic; where it
// gives something, it is right.
TEST(MedianAndMad, LeavesSpreadOutDistancesToTheCaller) {
    std::vector<float> values;
    std::mt19937 random(35);
    std::uniform_int_distribution<int> level(0, 65535);
    for (int i = 0; i < 40001; ++i) values.push_back(static_cast<float>(level(random)));
    MedianAndMad statistics;
    for (const float v : values) statistics.add(ordered(v));
    const auto found = statistics.find(
        [&](auto&& visit) {
            for (const float v : values) visit(ordered(v));
        },
        [&](std::uint32_t key) { return static_cast<double>(from_ordered(key)); });
    EXPECT_FALSE(found.has_value());
    MedianAndMad none;
    EXPECT_FALSE(none.find([](auto&&) {}, [](std::uint32_t) { return 0.0; }).has_value());
}

}  // namespace
