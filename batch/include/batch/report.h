#pragma once

// quor-batch's words on stderr: one line per picture, a closing line, and
// its errors, each line written whole in one call so that lines from
// several threads or processes never interleave.

#include <string>

namespace quor::batch {

// One line on stderr; the newline is added.
void report(const std::string& line);

// "quor-batch: TEXT" on stderr.
void report_error(const std::string& text);

// "1.20 s".
std::string seconds_text(double seconds);

}  // namespace quor::batch
