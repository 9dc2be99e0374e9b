#include "batch/report.h"

#include <cstdio>

#include "batch/options.h"

namespace quor::batch {

void report(const std::string& line) {
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void report_error(const std::string& text) { report(std::string(program) + ": " + text); }

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

}  // namespace quor::batch
