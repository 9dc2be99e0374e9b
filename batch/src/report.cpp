/*
 * Builds the texts of a run's reports and writes them to stderr, with one progress line kept
 * beneath them. The functions that format only return strings; report and show_progress do the
 * writing, under one mutex, because each must know what the terminal's last line holds. TimeLeft
 * is fed as pictures are reported and then asked for an estimate; it takes no lock, so its caller
 * must keep those calls apart.
 */
#include "batch/report.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "batch/names.h"
#include "batch/options.h"

namespace quor::batch {

namespace {

// The line a terminal shows below the reports, rewritten in place ("\r"
// back to its start, ESC [K clearing the rest).
std::mutex progress_mutex;
std::string progress;
// Tells whether `progress` is non-empty without taking the mutex, which a signal handler must not
// wait for.
std::atomic<bool> progress_on{false};
constexpr const char* back_and_clear = "\r\x1b[K";

void write_whole(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void report(const std::string& line) {
    const std::lock_guard<std::mutex> lock(progress_mutex);
    if (progress.empty()) {
        write_whole(line + '\n');
    } else {
        // The report takes over the progress line's row, and the progress is drawn again on the
        // row below.
        write_whole(back_and_clear + line + '\n' + progress);
    }
}

void show_progress(const std::string& text) {
    const std::lock_guard<std::mutex> lock(progress_mutex);
    // Also keeps escape codes out of the output when an empty text comes while no progress is
    // shown.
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

// `i` counts from 0: picture 0 of 3 starts with "[1/3] ".
std::string report_line(std::size_t i, std::size_t n, const Job& job, const Result& result, double seconds,
                        bool dry_run) {
    std::string line = "[";
    line.append(std::to_string(i + 1)).append("/").append(std::to_string(n)).append("] ").append(shown(job.input));
    switch (result.outcome) {
        case Outcome::written: {
            std::string note = dry_run ? "would be written" : seconds_text(seconds);
            if (!result.text.empty()) note += ", " + result.text;
            return line.append(" -> ").append(shown(job.output)).append(" (" + note + ")");
        }
        case Outcome::skipped: return line.append(": skipped: ").append(result.text);
        case Outcome::failed: break;
    }
    return line.append(": FAILED: ").append(result.text);
}

std::string closing_line(std::size_t n, double seconds, const Counts& counts, bool dry_run) {
    return (dry_run ? "dry run of " + std::to_string(n) + " pictures: " + std::to_string(counts[0]) + " would be written, "
                    : std::to_string(n) + " pictures in " + seconds_text(seconds) + ": " +
                          std::to_string(counts[static_cast<std::size_t>(Outcome::written)]) + " written, ") +
           std::to_string(counts[static_cast<std::size_t>(Outcome::skipped)]) + " skipped, " +
           std::to_string(counts[static_cast<std::size_t>(Outcome::failed)]) + " failed";
}

namespace {

// "1:48", "1:02:03".
std::string clock_text(double seconds) {
    // Rounds to the nearest second, so 107.6 becomes 108 and prints as "1:48".
    const long long whole = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t n, double seconds, std::optional<double> left) {
    std::string text = "[" + std::to_string(done) + "/" + std::to_string(n) + "] " + clock_text(seconds) + " elapsed";
    if (left && done < n) text += ", about " + clock_text(*left) + " left";
    return text;
}

void TimeLeft::reported(double seconds, std::uint64_t pixels) {
    // With 0 pixels no pace is kept, but last_report_ still moves on, so that time is not charged
    // to the next picture.
    if (pixels > 0) {
        if (recent_.size() == window) recent_.erase(recent_.begin());
        // The time since the previous report, not the picture's own: with several in flight this
        // gives the pace of the whole run.
        recent_.push_back({seconds - last_report_, pixels});
    }
    last_report_ = seconds;
}

std::optional<double> TimeLeft::left(double seconds, std::uint64_t pixels_left, std::uint64_t pixels_next) const {
    if (recent_.empty()) return std::nullopt;
    double time = 0, pixels = 0;
    for (const Pace& pace : recent_) {
        time += pace.seconds;
        pixels += static_cast<double>(pace.pixels);
    }
    const double per_pixel = time / pixels;
    const double all = per_pixel * static_cast<double>(pixels_left);
    // The min keeps the unsigned subtraction from wrapping when the next picture counts for more
    // than all that is left.
    const double after_next = per_pixel * static_cast<double>(pixels_left - std::min(pixels_left, pixels_next));
    // Counts down since the last report, but not below the time for the pictures after the next.
    // At 0.5 s a megapixel, with 10 left and 4 in the next, it falls from 5 s and stays at 3 s.
    return std::max(all - (seconds - last_report_), after_next);
}

}  // namespace quor::batch
