// The recipe line: every setting survives the trip through text, and text
// that is not a whole, valid recipe is refused with the reason.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "processing/adjustment_values.h"
#include "processing/recipe.h"

namespace {

using quor::AdjustmentValues;
using quor::parse_recipe_text;
using quor::recipe_text;

// The whole line is compared, so order, spacing and the defaults are all pinned. The blur strength
// is written even while the switch is off, which lets a disabled blur keep its setting through the
// trip.
TEST(Recipe, ReadsLikeTheBatchOptionsInTheTablesOrder) {
    AdjustmentValues values;
    EXPECT_EQ(recipe_text(values), quor::program_and_version() +
                                       ": --magic 50 --noise-reduction 3 --blur 1 --opacity 20 --temperature 0 "
                                       "--saturation 100 --contrast 100");
    // The switch is a bare flag without a value, placed straight after --blur, and a negative
    // temperature is written with a plain minus sign that the parser must not take for an option.
    values.blur_enabled = true;
    values.temp = -7;
    EXPECT_EQ(recipe_text(values), quor::program_and_version() +
                                       ": --magic 50 --noise-reduction 3 --blur 1 --enable-blur --opacity 20 "
                                       "--temperature -7 --saturation 100 --contrast 100");
}

// One control at a time runs through its full range, both ends included, with the blur switch off
// and on; the other controls stay at their defaults.
TEST(Recipe, EveryValueOfEveryControlComesBack) {
    for (const quor::SliderControl& control : quor::slider_controls)
        for (int v = control.range.minimum; v <= control.range.maximum; ++v)
            for (const bool blur : {false, true}) {
                AdjustmentValues values;
                // The table holds pointers to members, so a control added to slider_controls is
                // covered here without a change to the test.
                values.*control.field = v;
                values.blur_enabled = blur;
                const quor::ParsedRecipe parsed = parse_recipe_text(recipe_text(values));
                ASSERT_TRUE(parsed.ok) << control.name << " " << v << ": " << parsed.error;
                EXPECT_EQ(parsed.values, values) << control.name << " " << v;
            }
}

// The settings come in reverse order, separated by a double space and a tab as well as single
// spaces, under a different version number. The expected values are in field order: magic 0, noise
// reduction 10, blur 4 and enabled, opacity 0, temperature 5, saturation 80, contrast 120.
TEST(Recipe, AnotherVersionsRecipeAndOtherSpacingParse) {
    const quor::ParsedRecipe parsed = parse_recipe_text(
        "QUOR 2.0:  --contrast 120\t--saturation 80 --temperature 5 --opacity 0 --blur 4 --enable-blur "
        "--noise-reduction 10 --magic 0");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.values, (AdjustmentValues{0, 10, 4, true, 0, 5, 80, 120}));
}

// A stretch ends the line, its three numbers in the shortest decimal that
// reads back as the very same doubles; a recipe without one parses as
// before, with no stretch.
TEST(Recipe, TheStretchComesBackToTheLastBit) {
    // These are values that rounding would damage: 0.30000000000000004 is the double just above
    // 0.3, 5e-324 the smallest positive double, 0.9999999999999999 the largest below 1, and
    // nextafter gives the neighbour of 0.25. Each midtones value still lies strictly between 0 and
    // 1, so the parser must accept it.
    const quor::sample::StretchCurve curves[] = {
        {0.0, 0.5, 1.0},
        {0.003190787090659144, 0.0536946026631878, 1.0},
        {0.1, 1e-300, 0.30000000000000004},
        {5e-324, 0.9999999999999999, 1.0},
        {0.0, std::nextafter(0.25, 1.0), 1.0},
    };
    for (const quor::sample::StretchCurve& curve : curves) {
        AdjustmentValues values;
        values.sat = 130;
        const std::string text = recipe_text(values, curve);
        // Taking everything from the option to the end of the text proves that nothing follows the
        // stretch.
        EXPECT_EQ(text.substr(text.find(" --stretch ")), " --stretch " + quor::stretch_text(curve));
        const quor::ParsedRecipe parsed = parse_recipe_text(text);
        ASSERT_TRUE(parsed.ok) << text << ": " << parsed.error;
        EXPECT_EQ(parsed.values, values);
        ASSERT_TRUE(parsed.stretch.has_value()) << text;
        // Comparing bytes allows no tolerance and, unlike ==, would also tell 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(&*parsed.stretch, &curve, sizeof curve), 0) << text;
    }
    EXPECT_EQ(quor::stretch_text({0.0, 0.25, 1.0}), "0,0.25,1");
    EXPECT_EQ(recipe_text({}, std::nullopt), recipe_text({}));
    EXPECT_FALSE(parse_recipe_text(recipe_text({})).stretch.has_value());
    // WHITE may be left out, as on the command line.
    const quor::ParsedRecipe short_form = parse_recipe_text(recipe_text({}) + " --stretch 0.01,0.2");
    ASSERT_TRUE(short_form.ok) << short_form.error;
    // The omitted third number is taken as 1.
    EXPECT_EQ(*short_form.stretch, (quor::sample::StretchCurve{0.01, 0.2, 1.0}));
}

struct Damaged {
    const char* text;
    const char* reason;  // a part of the words
};

// Most of these texts also lack other settings, yet the expected reason is the specific one:
// "--magic 101" must be reported for its range, not for the missing --noise-reduction. When
// several settings are missing, as in the "lacks --blur" case, the first one in the table's order
// is named.
TEST(Recipe, DamagedTextIsRefusedWithItsReason) {
    const std::string full = "--magic 50 --noise-reduction 3 --blur 1 --opacity 20 --temperature 0 --saturation 100";
    const Damaged cases[] = {
        {"", "does not begin with"},
        {"GIMP 2.10: --magic 50", "does not begin with"},
        {"QUOR 1.3 --magic 50", "does not begin with"},
        {"QUOR 1.3: --magic 50 --noise-reduction 3", "lacks --blur"},
        {"QUOR 1.3: --magic 50 --magic 51", "gives --magic twice"},
        {"QUOR 1.3: --magic 101", "not a whole number from 0 to 100"},
        {"QUOR 1.3: --magic 5O", "not a whole number"},
        {"QUOR 1.3: --magic", "gives --magic no value"},
        {"QUOR 1.3: --sharpness 50", "which is no setting"},
        {"QUOR 1.3: --enable-blur --enable-blur", "twice"},
        {"QUOR 1.3: --stretch 0,0.5 --stretch 0,0.5", "gives --stretch twice"},
        {"QUOR 1.3: --stretch", "gives --stretch no value"},
        {"QUOR 1.3: --stretch auto", "is not two or three numbers"},
        {"QUOR 1.3: --stretch 0,1", "MIDTONES must lie strictly between 0 and 1"},
        {"QUOR 1.3: --stretch 0.5,0.5,0.5", "BLACK must lie below WHITE"},
        {"QUOR 1.3: --stretch 0,0.5,2", "BLACK and WHITE must lie from 0 to 1"},
        {"QUOR 1.3: --stretch 0,nan", "MIDTONES \"nan\" is not a number"},
        {"QUOR 1.3: --stretch 0,0x1p-2", "MIDTONES \"0x1p-2\" is not a number"},
        {"QUOR 1.3: --stretch 0,0.5,1,1", "is not two or three numbers"},
    };
    for (const Damaged& c : cases) {
        const quor::ParsedRecipe parsed = parse_recipe_text(c.text);
        EXPECT_FALSE(parsed.ok) << c.text;
        // Only a part of the message is matched, so the wording around it can change freely.
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.text << " -> " << parsed.error;
    }
    // Cut short: the contrast is missing.
    EXPECT_NE(parse_recipe_text("QUOR 1.3: " + full).error.find("lacks --contrast"), std::string::npos);
}

}  // namespace
