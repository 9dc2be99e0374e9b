#pragma once

// quor-batch's words on stderr: one line per picture, a closing line, the
// progress line and its errors, each line written whole in one call so that
// lines from several threads or processes never interleave; and the words
// of those lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/run.h"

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


// A picture's report: "[2/30] night/f2.fits -> finished/f2.png (1.20 s)",
// "[3/30] IN: skipped: ...", "[4/30] IN: FAILED: ..."; in a dry run
// "[2/30] night/f2.fits -> finished/f2.png (would be written)". A written
// picture's note follows in the brackets: "(1.20 s, --stretch 0.1,0.2,1)".
std::string report_line(std::size_t i, std::size_t n, const Job& job, const Result& result, double seconds,
                        bool dry_run = false);

// "3 pictures in 12.40 s: 1 written, 1 skipped, 1 failed"; in a dry run
// "dry run of 3 pictures: 1 would be written, 1 skipped, 1 failed".
std::string closing_line(std::size_t n, double seconds, const Counts& counts, bool dry_run = false);

// The progress line: "[3/30] 0:12 elapsed, about 1:48 left", the estimate
// when there is one and pictures are left.
std::string progress_text(std::size_t done, std::size_t n, double seconds, std::optional<double> left);

// The time a run has left, from the pace of its last pictures: the seconds
// from the report before each written picture's to its own, over the
// picture's pixels, averaged over the last `window` written pictures, times
// the pixels still to be done. Between reports it counts down with the
// clock, so that it neither climbs while a picture is under way nor drops
// at its report; it holds still, rather than fall below the pictures after
// the next one, while that next one takes longer than the pace says.
class TimeLeft {
public:
    static constexpr std::size_t window = 8;

    // A picture reported `seconds` after the run began; `pixels` when it
    // was written, 0 when it was skipped or failed (no work to learn from).
    void reported(double seconds, std::uint64_t pixels);

    // The estimate `seconds` after the run began, with `pixels_left` still
    // to be done, `pixels_next` of them the next picture's to be reported;
    // nothing before a picture was written.
    std::optional<double> left(double seconds, std::uint64_t pixels_left, std::uint64_t pixels_next) const;

private:
    struct Pace {
        double seconds;
        std::uint64_t pixels;
    };
    std::vector<Pace> recent_;  // the last `window` written pictures, oldest first
    double last_report_ = 0;
};

}  // namespace quor::batch
