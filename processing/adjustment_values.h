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
// the slider. "Default Values" restores `initial` on every slider whose
// `reset_by_defaults` is set; Magic is deliberately left where it stands.
struct SliderControl {
    std::string_view name;
    std::string_view caption;
    IntControl range;
    bool reset_by_defaults;
    int AdjustmentValues::*field;
};

inline constexpr std::array<SliderControl, 7> slider_controls{{
    {"magic", "Magic", controls::sharp, false, &AdjustmentValues::sharp},
    {"noise_reduction", "Noise Reduction", controls::nr, true, &AdjustmentValues::nr},
    {"blur", "Blur", controls::blur, true, &AdjustmentValues::blur},
    {"opacity", "Opacity", controls::opacity, true, &AdjustmentValues::opacity},
    {"temperature", "Temperature", controls::temp, true, &AdjustmentValues::temp},
    {"saturation", "Saturation", controls::sat, true, &AdjustmentValues::sat},
    {"contrast", "Contrast", controls::contrast, true, &AdjustmentValues::contrast},
}};

inline constexpr std::string_view blur_enabled_name = "enable_blur";

}  // namespace quor
