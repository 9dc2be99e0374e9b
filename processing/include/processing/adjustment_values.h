#pragma once

// The eight adjustment values the chain reads, with the range, the start
// value and the "Default Values" value of each declared exactly once. The
// window builds its controls from these, the batch tool its options, and the
// tests their expectations.

#include <array>
#include <string_view>

namespace quor {

// An integer control: both ends of the range are valid values.
struct IntControl {
    int minimum;
    int maximum;
    int initial;
};

namespace controls {
inline constexpr IntControl sharp{0, 100, 50};
inline constexpr IntControl nr{1, 10, 3};
inline constexpr IntControl blur{0, 10, 1};
inline constexpr IntControl opacity{0, 100, 20};
inline constexpr IntControl temp{-100, 100, 0};
inline constexpr IntControl sat{0, 200, 100};
inline constexpr IntControl contrast{50, 150, 100};

// The mask blur starts off; "Default Values" switches it on.
inline constexpr bool blur_enabled_initial = false;
inline constexpr bool blur_enabled_default = true;
}  // namespace controls

struct AdjustmentValues {
    int sharp = controls::sharp.initial;
    int nr = controls::nr.initial;
    int blur = controls::blur.initial;
    bool blur_enabled = controls::blur_enabled_initial;
    int opacity = controls::opacity.initial;
    int temp = controls::temp.initial;
    int sat = controls::sat.initial;
    int contrast = controls::contrast.initial;

    bool operator==(const AdjustmentValues&) const = default;
};

// One row per slider, in the order the window lays them out: the first row
// on its own across the window, the next three in the left grid, the last
// three in the right one. `name` is the control's stable identifier (batch
// options and benchmark names derive from it); `caption` is the text beside
// the slider; `description` says what the control does to the picture, for
// the window's tooltips and screen readers and for quor-batch --help alike.
// "Default Values" restores `initial` on every slider whose
// `reset_by_defaults` is set; Magic is deliberately left where it stands.
struct SliderControl {
    std::string_view name;
    std::string_view caption;
    std::string_view description;
    IntControl range;
    bool reset_by_defaults;
    int AdjustmentValues::*field;
};

inline constexpr std::array<SliderControl, 7> slider_controls{{
    {"magic", "Magic",
     "Softens or sharpens the picture: below 50 softens, above 50 sharpens, the more the farther from 50; "
     "50 leaves the picture as it is.",
     controls::sharp, false, &AdjustmentValues::sharp},
    {"noise_reduction", "Noise Reduction",
     "Strength of the noise reduction that makes the mask: higher values smooth away more noise and fine detail.",
     controls::nr, true, &AdjustmentValues::nr},
    {"blur", "Blur",
     "How far the mask is blurred when Enable Blur is on, in half pixels; 0 leaves it unblurred, as with Enable "
     "Blur off.",
     controls::blur, true, &AdjustmentValues::blur},
    {"opacity", "Opacity",
     "How strongly the mask darkens the picture, in percent: 0 leaves the picture as it is, "
     "100 multiplies it by the mask in full.",
     controls::opacity, true, &AdjustmentValues::opacity},
    {"temperature", "Temperature",
     "Warms or cools the colours: above 0 raises red and lowers blue, below 0 the reverse; 0 leaves them as they are.",
     controls::temp, true, &AdjustmentValues::temp},
    {"saturation", "Saturation",
     "Colour saturation in percent of the picture's own: 0 turns it grey, 100 leaves it as it is, 200 doubles it.",
     controls::sat, true, &AdjustmentValues::sat},
    {"contrast", "Contrast",
     "Contrast about mid-grey, in percent: below 100 flattens the picture, above 100 strengthens it; "
     "100 leaves it as it is.",
     controls::contrast, true, &AdjustmentValues::contrast},
}};

inline constexpr std::string_view blur_enabled_name = "enable_blur";
inline constexpr std::string_view blur_enabled_description =
    "Blurs the mask, by the amount the Blur slider sets, before it darkens the picture; with Blur at 0 the mask "
    "stays unblurred.";

}  // namespace quor
