/*
 * Turns the picture settings into one line of text and reads such a line back. Both directions
 * walk the same control table and spell its names through the same function, so what is written is
 * found again on reading. The optional stretch curve is no table entry: it travels under an option
 * of its own, as numbers joined by commas, with its own writer and parser. Unacceptable text is
 * reported as a message in the result, not by an exception, and the first problem met ends the
 * reading.
 */
#include "processing/recipe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

namespace quor {
namespace {

constexpr std::string_view program = "QUOR";

// The words of `text`, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view text) {
    // The words are views into `text`, not copies, so its characters must outlive them.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        // Blanks at the end of the text leave `start` at its end; without this test they would add
        // an empty word.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A whole number in plain decimal, optionally signed.
std::optional<int> whole_number(std::string_view text) {
    // from_chars takes a leading '-' but no '+', so the plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Reading must reach the end of the text: "12.5" stops at the point and is refused, as is a
    // number too large for int.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Builds a fresh result, so settings read before the refusal never reach the caller.
ParsedRecipe refused(std::string reason) {
    ParsedRecipe parsed;
    parsed.error = std::move(reason);
    return parsed;
}

constexpr std::string_view stretch_option = "--stretch";

// A number in plain decimal, as from_chars reads it: no sign but '-', no
// spaces, the C locale's point.
std::optional<double> decimal_number(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Without a precision, to_chars writes the shortest digits that read back as the same double, so a
// curve survives the round trip through decimal_number exactly.
void append_number(std::string& text, double value) {
    char digits[64];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, error == std::errc() ? end : digits);
}

}  // namespace

std::string stretch_text(const sample::StretchCurve& curve) {
    std::string text;
    append_number(text, curve.black);
    text += ',';
    append_number(text, curve.midtones);
    text += ',';
    append_number(text, curve.white);
    return text;
}

ParsedStretch parse_stretch_text(std::string_view text) {
    std::vector<std::string_view> parts;
    // The piece after the last comma always counts, even when empty: "0.1," gives two parts and
    // fails later as a number, while an empty text gives one part and fails the count.
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    ParsedStretch parsed;
    if (parts.size() < 2 || parts.size() > 3) {
        parsed.error = "it is not two or three numbers separated by commas";
        return parsed;
    }
    static constexpr const char* names[] = {"BLACK", "MIDTONES", "WHITE"};
    // WHITE may be left out and is then 1: "0.1,0.25" means black 0.1, midtones 0.25, white 1.
    double numbers[3] = {0.0, 0.0, 1.0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::optional<double> number = decimal_number(parts[i]);
        // from_chars also accepts "inf" and "nan", hence the test for a finite number.
        if (!number || !std::isfinite(*number)) {
            parsed.error = std::string(names[i]) + " \"" + std::string(parts[i]) + "\" is not a number";
            return parsed;
        }
        numbers[i] = *number;
    }
    const sample::StretchCurve curve{numbers[0], numbers[1], numbers[2]};
    if (curve.black < 0.0 || curve.black > 1.0 || curve.white < 0.0 || curve.white > 1.0)
        parsed.error = "BLACK and WHITE must lie from 0 to 1";
    else if (!(curve.black < curve.white))
        parsed.error = "BLACK must lie below WHITE";
    else if (!(curve.midtones > 0.0 && curve.midtones < 1.0))
        parsed.error = "MIDTONES must lie strictly between 0 and 1";
    else
        parsed.curve = curve;
    return parsed;
}

std::string option_spelling(std::string_view control_name) {
    std::string name(control_name);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// The version must contain no space or tab, because the parser expects it and its colon to be the
// second word.
std::string program_and_version() { return std::string(program) + " " QUOR_VERSION; }

// Sliders are written whatever their value, check boxes only when on; the parser relies on this to
// tell a missing slider from a box that is off. Values are not checked here, though the parser
// refuses a slider outside its range.
std::string recipe_text(const AdjustmentValues& values, const std::optional<sample::StretchCurve>& stretch) {
    std::string text = program_and_version() + ":";
    for (const Control& control : control_table) {
        if (control.kind == Control::slider)
            text += " --" + option_spelling(control.name) + " " + std::to_string(values.*control.field);
        else if (values.*control.flag)
            text += " --" + option_spelling(control.name);
    }
    if (stretch) text += " " + std::string(stretch_option) + " " + stretch_text(*stretch);
    return text;
}

ParsedRecipe parse_recipe_text(std::string_view text) {
    const std::vector<std::string_view> words = words_of(text);
    // The version needs at least one character before the colon but is not compared with this
    // program's own.
    if (words.size() < 2 || words[0] != program || words[1].size() < 2 || words[1].back() != ':')
        return refused("it does not begin with \"" + std::string(program) + " <version>:\"");

    ParsedRecipe parsed;
    // A check box is off unless its word is there; a slider's word must be.
    std::array<bool, control_table.size()> seen{};
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == stretch_option) {
            const std::string option(stretch_option);
            if (parsed.stretch) return refused("it gives " + option + " twice");
            if (i + 1 == words.size()) return refused("it gives " + option + " no value");
            // Stepping `i` here consumes the value, so the message below quotes the value and the
            // loop goes on with the next option.
            const ParsedStretch stretch = parse_stretch_text(words[++i]);
            if (!stretch.curve) return refused("its " + option + " is \"" + std::string(words[i]) + "\": " + stretch.error);
            parsed.stretch = stretch.curve;
            continue;
        }
        const auto control = std::find_if(control_table.begin(), control_table.end(), [&](const Control& c) {
            return word == "--" + option_spelling(c.name);
        });
        if (control == control_table.end()) return refused("it holds \"" + std::string(word) + "\", which is no setting");
        const auto index = static_cast<std::size_t>(control - control_table.begin());
        const std::string option = "--" + option_spelling(control->name);
        if (seen[index]) return refused("it gives " + option + " twice");
        seen[index] = true;
        if (control->kind == Control::check_box) {
            parsed.values.*control->flag = true;
            continue;
        }
        if (i + 1 == words.size()) return refused("it gives " + option + " no value");
        // Whatever word follows is taken as the value, so a slider directly followed by another
        // option is refused as not a whole number. Both limits are allowed.
        const std::optional<int> value = whole_number(words[++i]);
        if (!value || *value < control->range.minimum || *value > control->range.maximum)
            return refused("its " + option + " is \"" + std::string(words[i]) + "\", not a whole number from " +
                           std::to_string(control->range.minimum) + " to " + std::to_string(control->range.maximum));
        parsed.values.*control->field = *value;
    }
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i] && control_table[i].kind == Control::slider)
            return refused("it lacks --" + option_spelling(control_table[i].name));
    parsed.ok = true;
    return parsed;
}

}  // namespace quor
