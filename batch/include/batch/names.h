#pragma once

// File names as quor-batch handles them. Names are bytes: taken from the
// command line as they come, whatever the locale, and handed to the system
// unchanged, so that a name that is not UTF-8 (a Latin-1 "m\xE9sier.png") is
// still the file the user named. Messages show them through `shown`.

#include <string>
#include <string_view>

#include "batch/options.h"

namespace quor::batch {

// Text as a terminal can show it without losing a byte: valid UTF-8 passes
// unchanged; a byte that is not part of valid UTF-8, and every byte of a
// control character (C0, DEL, C1) or of a character that reorders or breaks
// the line (bidirectional controls, line and paragraph separators), becomes
// \xHH (two upper-case hex digits); a backslash becomes \\, so that no name
// shows like another.
std::string shown(std::string_view text);

// The output that the many-inputs form gives `input`: in the settings'
// output_dir, or else in the input's own folder, the input's file name
// without its extension, then the suffix, then the settings' extension or
// else the input's own (a compressed FITS input's being the FITS one).
std::string output_for(const Settings& settings, const std::string& input);

}  // namespace quor::batch
