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

#include "imageio/order_statistics.h"

namespace {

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

}  // namespace
