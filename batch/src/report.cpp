#include "batch/report.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "batch/options.h"

namespace quor::batch {

namespace {

// The line a terminal shows below the reports, rewritten in place ("\r"
// back to its start, ESC [K clearing the rest).
std::mutex progress_mutex;
std::string progress;
std::atomic<bool> progress_on{false};
constexpr const char* back_and_clear = "\r\x1b[K";

void write_whole(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void report(const std::string& line) {
    const std::lock_guard<std::mutex> lock(progress_mutex);
    if (progress.empty()) {
        write_whole(line + '\n');
    } else {
        write_whole(back_and_clear + line + '\n' + progress);
    }
}

void show_progress(const std::string& text) {
    const std::lock_guard<std::mutex> lock(progress_mutex);
    if (text == progress) return;
    write_whole(back_and_clear + text);
    progress = text;
    progress_on = !text.empty();
}

bool progress_shown() noexcept { return progress_on.load(); }

void report_error(const std::string& text) { report(std::string(program) + ": " + text); }

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

}  // namespace quor::batch
