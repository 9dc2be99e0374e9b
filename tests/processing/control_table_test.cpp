// The control table stated literally, once: the window, the batch tool and
// every other test read the table itself instead of repeating it.

#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <string>
#include <string_view>

#include "processing/adjustment_values.h"

namespace quor {
namespace {

// Compares the control table, row by row, with a literal copy, then checks the views derived from
// it and the start values of the adjustments. The first test walks two parallel arrays by index,
// one for the visible properties and one for the member each control writes. The second test ties
// a default-constructed AdjustmentValues to the sliders' initial values, so table and struct
// cannot drift apart unnoticed.
TEST(ControlTable, IsExactlyThis) {
    struct Row {
        Control::Kind kind;
        std::string_view name, caption;
        int minimum, maximum, initial;
        bool reset_by_defaults;
        int default_value;
        Panel panel;
        int line;
    };
    constexpr auto slider = Control::slider;
    constexpr auto check_box = Control::check_box;
    const Row expected[] = {
        {slider, "magic", "Magic", 0, 100, 50, false, 50, Panel::top, 0},
        {slider, "noise_reduction", "Noise Reduction", 1, 10, 3, true, 3, Panel::left, 0},
        {slider, "blur", "Blur", 0, 10, 1, true, 1, Panel::left, 1},
        // "Enable Blur" starts unchecked, "Default Values" checks it.
        {check_box, "enable_blur", "Enable Blur", 0, 1, 0, true, 1, Panel::left, 3},
        {slider, "opacity", "Opacity", 0, 100, 20, true, 20, Panel::left, 2},
        {slider, "temperature", "Temperature", -100, 100, 0, true, 0, Panel::right, 0},
        {slider, "saturation", "Saturation", 0, 200, 100, true, 100, Panel::right, 1},
        {slider, "contrast", "Contrast", 50, 150, 100, true, 100, Panel::right, 2},
    };
    // Pair i belongs to row i of expected, so a new row needs its pair at the same position. One
    // side is null in each pair: sliders set an int, the check box a bool. The names may differ,
    // as "magic" writes sharp.
    const std::pair<int AdjustmentValues::*, bool AdjustmentValues::*> fields[] = {
        {&AdjustmentValues::sharp, nullptr},   {&AdjustmentValues::nr, nullptr},
        {&AdjustmentValues::blur, nullptr},    {nullptr, &AdjustmentValues::blur_enabled},
        {&AdjustmentValues::opacity, nullptr}, {&AdjustmentValues::temp, nullptr},
        {&AdjustmentValues::sat, nullptr},     {&AdjustmentValues::contrast, nullptr},
    };
    // Stops the test on a mismatch, because the loop would otherwise index past the end of a
    // shorter table.
    ASSERT_EQ(control_table.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Row& e = expected[i];
        const Control& c = control_table[i];
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(c.kind, e.kind);
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.caption, e.caption);
        EXPECT_EQ(c.range.minimum, e.minimum);
        EXPECT_EQ(c.range.maximum, e.maximum);
        EXPECT_EQ(c.range.initial, e.initial);
        EXPECT_EQ(c.reset_by_defaults, e.reset_by_defaults);
        EXPECT_EQ(c.default_value, e.default_value);
        EXPECT_EQ(c.place.panel, e.panel);
        EXPECT_EQ(c.place.line, e.line);
        EXPECT_TRUE(c.field == fields[i].first);
        EXPECT_TRUE(c.flag == fields[i].second);
    }
    // The sliders and the check box, each in the table's order.
    ASSERT_EQ(slider_controls.size(), 7u);
    EXPECT_EQ(slider_controls[2].name, "blur");
    // The check box at table index 3 is skipped, so opacity moves from index 4 there to 3 here.
    EXPECT_EQ(slider_controls[3].name, "opacity");
    // Compares addresses, so an equal copy of the row would fail.
    EXPECT_EQ(&blur_switch, &control_table[3]);
}

TEST(AdjustmentValues, StartValuesMatchTheControlTable) {
    const AdjustmentValues v;
    // The values are positional and follow the struct's member order. The false is blur_enabled,
    // which the slider loop below never visits.
    EXPECT_EQ(v, (AdjustmentValues{50, 3, 1, false, 20, 0, 100, 100}));
    for (const SliderControl& c : slider_controls) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(v.*c.field, c.range.initial);
        EXPECT_LE(c.range.minimum, c.range.initial);
        EXPECT_LE(c.range.initial, c.range.maximum);
    }
}

}  // namespace
}  // namespace quor
