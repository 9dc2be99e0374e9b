#pragma once

// How a finished picture was made, as one line of text that a person can
// read and a program can parse: the program's name and version, then the
// eight adjustment values spelled as quor-batch's options, in the order of
// the control table, e.g.
//
//   QUOR 1.3: --magic 50 --noise-reduction 3 --blur 1 --opacity 20
//             --temperature 0 --saturation 100 --contrast 100
//
// (one line; "--enable-blur" follows "--blur" when the mask blur is on;
// "--stretch BLACK,MIDTONES,WHITE" ends it when quor-batch stretched the
// picture's samples as it loaded them). The saved FITS and 16-bit TIFF files
// carry it, and quor-batch --settings-from reads it back, so a picture tuned
// in the window can be repeated on a whole night of frames.

#include <optional>
#include <string>
#include <string_view>

#include "base/stretch_curve.h"
#include "processing/adjustment_values.h"

namespace quor {

// The option that sets a control on quor-batch's command line, without its
// leading "--": the control's name with '-' for '_' ("noise-reduction").
std::string option_spelling(std::string_view control_name);

// "QUOR <version>", the program that writes the recipe.
std::string program_and_version();

// The recipe line of `values`, and of the stretch the samples went through
// when there was one.
std::string recipe_text(const AdjustmentValues& values, const std::optional<sample::StretchCurve>& stretch = {});

// A curve's three numbers as --stretch takes them, "BLACK,MIDTONES,WHITE",
// each in the shortest decimal form that reads back as exactly the same
// double ("0.25", "0.0123", "1"), whatever the locale.
std::string stretch_text(const sample::StretchCurve& curve);

// What parse_stretch_text found: the curve, or why the text is not one (in
// words, without a capital or a full stop).
struct ParsedStretch {
    std::optional<sample::StretchCurve> curve;
    std::string error;
};

// "BLACK,MIDTONES" or "BLACK,MIDTONES,WHITE" (WHITE 1 when left out): plain
// decimal numbers (an exponent allowed), whatever the locale, that make a
// valid curve (sample::is_valid). Not "auto": a recipe records numbers.
ParsedStretch parse_stretch_text(std::string_view text);

// What parse_recipe_text found: the values and the stretch, or why the text
// is not a recipe (in words, without a capital or a full stop, for a message
// around it).
struct ParsedRecipe {
    bool ok = false;
    AdjustmentValues values;
    std::optional<sample::StretchCurve> stretch;
    std::string error;
};

// Parses a recipe line written by any version of the program: every slider
// exactly once, with a whole number in its range, "--enable-blur" and
// "--stretch BLACK,MIDTONES,WHITE" each at most once, nothing else. The
// version itself is not compared with this one's.
ParsedRecipe parse_recipe_text(std::string_view text);

}  // namespace quor
