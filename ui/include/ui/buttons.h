#pragma once

// The window's three buttons: the caption each shows, what it does to the
// picture (its tooltip, where its key is named too, and its description for
// screen readers), and the platform's standard key that does the same. The
// sliders' and the check box's words are in the control table
// (processing/adjustment_values.h), which quor-batch --help shares.

#include <QKeySequence>
#include <QList>
#include <array>
#include <string_view>

namespace quor {

struct ButtonControl {
    std::string_view caption;
    std::string_view description;
    QKeySequence::StandardKey key;  // QKeySequence::UnknownKey: none
};

namespace buttons {
inline constexpr ButtonControl load{
    "Load Original Image",
    "Opens a picture (PNG, JPEG, TIFF or FITS) and shows it on the left, fitted to the panel, with the finished "
    "preview on the right. Dropping one file on the window does the same.",
    QKeySequence::Open};
inline constexpr ButtonControl save{
    "Save Processed Image",
    "Finishes the loaded picture at full size with the current settings and saves it. The name's extension picks "
    "the format: .fits, .fit or .fts for FITS, .tif for 16-bit TIFF, any other (.png, .jpg, ...) for 8-bit.",
    QKeySequence::Save};
inline constexpr ButtonControl reset{
    "Default Values",
    "Puts every slider except Magic back at its start value and switches Enable Blur on.",
    QKeySequence::UnknownKey};
}  // namespace buttons

inline constexpr std::array<ButtonControl, 3> button_controls{buttons::load, buttons::save, buttons::reset};

// Closes the window, which ends the program; no button does it. Where the
// platform has no such key (Qt gives Windows none, leaving Alt+F4 to the
// system), Ctrl+Q.
inline QList<QKeySequence> close_keys() {
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) keys.push_back(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return keys;
}

}  // namespace quor
