#pragma once

// The eight adjustment values the chain reads, and the table of their
// controls: each control's range, start value, "Default Values" value, texts
// and place in the window are declared there and nowhere else. The window
// builds its controls from the table, quor-batch its options and --help, the
// recipe its words, and the tests their expectations.

#include <array>
#include <string_view>

namespace quor {

// An integer control: both ends of the range are valid values.
struct IntControl {
    int minimum;
    int maximum;
    int initial;
};

struct AdjustmentValues;

// A control's start value, read from the table below (defined after it):
// AdjustmentValues' fields start where their rows say.
constexpr int initial_number(int AdjustmentValues::*field);
constexpr bool initial_flag(bool AdjustmentValues::*flag);

struct AdjustmentValues {
    int sharp = initial_number(&AdjustmentValues::sharp);
    int nr = initial_number(&AdjustmentValues::nr);
    int blur = initial_number(&AdjustmentValues::blur);
    bool blur_enabled = initial_flag(&AdjustmentValues::blur_enabled);
    int opacity = initial_number(&AdjustmentValues::opacity);
    int temp = initial_number(&AdjustmentValues::temp);
    int sat = initial_number(&AdjustmentValues::sat);
    int contrast = initial_number(&AdjustmentValues::contrast);

    bool operator==(const AdjustmentValues&) const = default;
};

// Where a control stands in the window: the row alone across the window
// (top) or a line of the left or the right grid below it.
enum class Panel { top, left, right };
struct Place {
    Panel panel;
    int line;
};

// One row per control. `name` is the control's stable identifier (batch
// options, recipe words and benchmark names derive from it); `caption` is
// the text beside it in the window; `description` says what the control
// does to the picture, for the window's tooltips and screen readers and for
// quor-batch --help alike.
// - A slider sets `field` to a whole number in `range`, starting at
//   range.initial.
// - A check box sets `flag`; range is {0, 1, its start value}.
// "Default Values" sets every row whose `reset_by_defaults` is set to
// `default_value` (a slider's start value; Magic is deliberately left where
// it stands, and the blur switch is checked).
struct Control {
    enum Kind { slider, check_box };
    Kind kind;
    std::string_view name;
    std::string_view caption;
    std::string_view description;
    IntControl range;
    bool reset_by_defaults;
    int default_value;
    Place place;
    int AdjustmentValues::*field = nullptr;
    bool AdjustmentValues::*flag = nullptr;
};
using SliderControl = Control;

// The controls, in the order a saved file's recipe names them (the blur
// switch after the slider it qualifies). The window lays them out by their
// places; quor-batch --help lists the sliders, then the switch.
inline constexpr std::array<Control, 8> control_table{{
    {Control::slider, "magic", "Magic",
     "Softens or sharpens the picture: below 50 softens, above 50 sharpens, the more the farther from 50; "
     "50 leaves the picture as it is.",
     {0, 100, 50}, false, 50, {Panel::top, 0}, &AdjustmentValues::sharp},
    {Control::slider, "noise_reduction", "Noise Reduction",
     "Strength of the noise reduction that makes the mask: higher values smooth away more noise and fine detail.",
     {1, 10, 3}, true, 3, {Panel::left, 0}, &AdjustmentValues::nr},
    {Control::slider, "blur", "Blur",
     "How far the mask is blurred when Enable Blur is on, in half pixels; 0 leaves it unblurred, as with Enable "
     "Blur off.",
     {0, 10, 1}, true, 1, {Panel::left, 1}, &AdjustmentValues::blur},
    {Control::check_box, "enable_blur", "Enable Blur",
     "Blurs the mask, by the amount the Blur slider sets, before it darkens the picture; with Blur at 0 the mask "
     "stays unblurred.",
     {0, 1, 0}, true, 1, {Panel::left, 3}, nullptr, &AdjustmentValues::blur_enabled},
    {Control::slider, "opacity", "Opacity",
     "How strongly the mask darkens the picture, in percent: 0 leaves the picture as it is, "
     "100 multiplies it by the mask in full.",
     {0, 100, 20}, true, 20, {Panel::left, 2}, &AdjustmentValues::opacity},
    {Control::slider, "temperature", "Temperature",
     "Warms or cools the colours: above 0 raises red and lowers blue, below 0 the reverse; 0 leaves them as they are.",
     {-100, 100, 0}, true, 0, {Panel::right, 0}, &AdjustmentValues::temp},
    {Control::slider, "saturation", "Saturation",
     "Colour saturation in percent of the picture's own: 0 turns it grey, 100 leaves it as it is, 200 doubles it.",
     {0, 200, 100}, true, 100, {Panel::right, 1}, &AdjustmentValues::sat},
    {Control::slider, "contrast", "Contrast",
     "Contrast about mid-grey, in percent: below 100 flattens the picture, above 100 strengthens it; "
     "100 leaves it as it is.",
     {50, 150, 100}, true, 100, {Panel::right, 2}, &AdjustmentValues::contrast},
}};

namespace detail {
template <Control::Kind kind>
constexpr std::size_t count_of() {
    std::size_t n = 0;
    for (const Control& c : control_table) n += c.kind == kind ? 1 : 0;
    return n;
}
template <Control::Kind kind>
constexpr std::array<Control, count_of<kind>()> rows_of() {
    std::array<Control, count_of<kind>()> rows{};
    std::size_t n = 0;
    for (const Control& c : control_table)
        if (c.kind == kind) rows[n++] = c;
    return rows;
}
}  // namespace detail

// The table's sliders and check boxes, each in the table's order.
inline constexpr auto slider_controls = detail::rows_of<Control::slider>();
inline constexpr auto check_box_controls = detail::rows_of<Control::check_box>();

// The row of a field: every field has exactly one (checked below).
constexpr const Control& control_of(int AdjustmentValues::*field) {
    for (const Control& c : control_table)
        if (c.field == field) return c;
    throw "no control sets this field";  // not a constant expression: a compile error
}
constexpr const Control& control_of(bool AdjustmentValues::*flag) {
    for (const Control& c : control_table)
        if (c.flag == flag) return c;
    throw "no control sets this field";
}
constexpr int initial_number(int AdjustmentValues::*field) { return control_of(field).range.initial; }
constexpr bool initial_flag(bool AdjustmentValues::*flag) { return control_of(flag).range.initial != 0; }

// The mask blur's switch, the table's one check box.
static_assert(check_box_controls.size() == 1);
inline constexpr const Control& blur_switch = control_of(&AdjustmentValues::blur_enabled);

namespace detail {
// Each row is whole: a slider has a field, a check box a flag, each start
// value lies in its range, and no field has two rows.
constexpr bool table_is_sound() {
    for (std::size_t i = 0; i < control_table.size(); ++i) {
        const Control& c = control_table[i];
        if ((c.kind == Control::slider) != (c.field != nullptr) || (c.kind == Control::check_box) != (c.flag != nullptr))
            return false;
        if (c.range.initial < c.range.minimum || c.range.initial > c.range.maximum) return false;
        if (c.default_value < c.range.minimum || c.default_value > c.range.maximum) return false;
        for (std::size_t j = 0; j < i; ++j)
            if ((c.field && c.field == control_table[j].field) || (c.flag && c.flag == control_table[j].flag) ||
                c.name == control_table[j].name)
                return false;
    }
    return true;
}
static_assert(table_is_sound());
}  // namespace detail

}  // namespace quor
