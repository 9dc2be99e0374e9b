#pragma once

// quor-batch's words on stderr: one line per picture, a closing line, and
// its errors, each line written whole in one call so that lines from
// several threads or processes never interleave.

#include <string>

namespace quor::batch {

// One line on stderr; the newline is added. A progress line being shown
// stays below it.
void report(const std::string& line);

// Shows `text` as the progress line on stderr, in place of the one before;
// an empty text takes it away.
void show_progress(const std::string& text);

// True while a progress line is on the terminal: a handler that writes
// first returns to the line's start and clears it.
bool progress_shown() noexcept;

// "quor-batch: TEXT" on stderr.
void report_error(const std::string& text);

// "1.20 s".
std::string seconds_text(double seconds);

}  // namespace quor::batch
