// The control table stated literally, once: the window, the batch tool and
// every other test read the table itself instead of repeating it.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

#include "processing/adjustment_values.h"

namespace quor {
namespace {

TEST(ControlTable, IsExactlyThis) {
    struct Row {
        std::string_view name, caption;
        int minimum, maximum, initial;
        bool reset_by_defaults;
        int AdjustmentValues::*field;
    };
    const Row expected[] = {
        {"magic", "Magic", 0, 100, 50, false, &AdjustmentValues::sharp},
        {"noise_reduction", "Noise Reduction", 1, 10, 3, true, &AdjustmentValues::nr},
        {"blur", "Blur", 0, 10, 1, true, &AdjustmentValues::blur},
        {"opacity", "Opacity", 0, 100, 20, true, &AdjustmentValues::opacity},
        {"temperature", "Temperature", -100, 100, 0, true, &AdjustmentValues::temp},
        {"saturation", "Saturation", 0, 200, 100, true, &AdjustmentValues::sat},
        {"contrast", "Contrast", 50, 150, 100, true, &AdjustmentValues::contrast},
    };
    ASSERT_EQ(slider_controls.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Row& e = expected[i];
        const SliderControl& c = slider_controls[i];
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.caption, e.caption);
        EXPECT_EQ(c.range.minimum, e.minimum);
        EXPECT_EQ(c.range.maximum, e.maximum);
        EXPECT_EQ(c.range.initial, e.initial);
        EXPECT_EQ(c.reset_by_defaults, e.reset_by_defaults);
        EXPECT_TRUE(c.field == e.field);
    }
    // The check box: "Enable Blur" starts unchecked, "Default Values" checks it.
    EXPECT_EQ(blur_enabled_name, "enable_blur");
    EXPECT_FALSE(controls::blur_enabled_initial);
    EXPECT_TRUE(controls::blur_enabled_default);
}

TEST(AdjustmentValues, StartValuesMatchTheControlTable) {
    const AdjustmentValues v;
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
