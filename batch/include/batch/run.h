#pragma once

// The run: the pictures of one command line taken through their checks and
// their work, several in flight at once, with the same files and the same
// reports as one picture at a time would give.
//
// The main thread checks each picture in input order and admits it when a
// place is free, nothing it reads or writes is still in the hands of an
// earlier picture, and its memory fits beside the others in flight; the
// workers do the admitted pictures' work; the reports come out in input
// order as soon as those before them are out. With one job there are no
// workers: each picture is done on the main thread before the next is
// checked.
//
// What a picture's checks and work are is given as functions (Steps), so
// that the scheduling can be driven by other work than finishing pictures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/options.h"

namespace quor::batch {

// What became of one picture; `text` is the reason for a failure or a skip,
// as the report shows it, or a note on a picture written.
enum class Outcome { written, skipped, failed };
struct Result {
    Outcome outcome;
    std::string text;
    // A failure for want of memory: when other pictures were in flight
    // beside it, the picture is run again alone once they are done, so that
    // every --jobs gives what one picture at a time gives.
    bool for_memory = false;
};

// How many pictures ended in each Outcome (indexed by it).
using Counts = std::array<std::size_t, 3>;

// What a picture's checks decided: it ends here with `result`, or it goes
// ahead holding `memory` bytes while in flight (nothing when unknown: it
// then runs alone).
struct Admission {
    std::optional<Result> result;
    std::optional<std::uint64_t> memory;
    // The picture's pixels, as its header gives them (0: unknown): what the
    // estimate of the time left weighs the pictures by.
    std::uint64_t pixels = 0;
};

struct Steps {
    // The checks before picture `i`'s work, made in input order on the main
    // thread: they may depend on what earlier pictures did. `output` is the
    // output's identity in the run (absolute and lexically normal);
    // `claimed`: an earlier picture of this run wrote or skipped that output.
    std::function<Admission(std::size_t i, const std::filesystem::path& output, bool claimed)> check;
    // Picture `i`'s work once admitted, on any thread. Must not throw:
    // whatever goes wrong is its Result. A picture that fails for want of
    // memory beside others is given to it again, alone.
    std::function<Result(std::size_t i)> work;
    // Called, where set, once picture `i`'s result is final (after its
    // work, or after it ran again alone): what its work kept for running
    // again can go.
    std::function<void(std::size_t i)> finished;
};

struct RunOptions {
    int jobs = default_jobs;  // pictures in flight at most
    bool quiet = false;  // report only failures
    bool dry_run = false;  // the reports say what would be written
    // Called as pictures finish, before their reports are written, and
    // about once a second meanwhile, with the pictures reported so far,
    // their number, the seconds since the run began and the estimate of the
    // seconds left (TimeLeft; none before a picture is written); none: no
    // progress is shown.
    std::function<void(std::size_t done, std::size_t n, double seconds, std::optional<double> left)> progress;
    // What the process may still allocate, against which the memory of the
    // pictures in flight is held.
    std::function<std::uint64_t()> available_memory;
    // Where each picture's report line goes, without its newline.
    std::function<void(const std::string&)> report;
    // What starting one more worker takes of available_memory (its stack,
    // under an address-space limit); workers start only as pictures in
    // flight need them and there is room for them.
    std::uint64_t worker_memory = 0;
    // Descriptors a picture in flight may hold at once, and how many the
    // process may still open: no more pictures are in flight together than
    // the limit of open files allows. Unset: no limit.
    std::size_t descriptors_per_picture = 0;
    std::function<std::size_t()> free_descriptors;
};

// The options of a real run: the settings' jobs, quiet and dry run,
// imageio's available_memory_bytes, stderr, the process's limits, and on a
// terminal, for more than one picture (not in a dry run), a progress line.
RunOptions run_options(const Settings& settings);

// Under an address-space limit, makes every thread allocate from one arena
// and gives large blocks back as soon as they are freed: glibc gives each
// thread that allocates an arena of its own, which holds 64 MB of address
// space whatever it stores, and keeps freed blocks for later, so that a run
// with several threads, or a later picture, would find less room than the
// first picture of a run of one at a time. To be called before any thread
// starts.
void fit_allocator_to_limits();

// Runs `pictures` through `steps` and returns the counts.
Counts run(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options);

// For a signal handler that ends the run: writes to stderr, with calls safe
// in a handler, the closing line of the pictures reported so far,
// "interrupted after 12.40 s, 3 of 30 pictures done: 2 written, 0 skipped,
// 1 failed". Nothing before a run has begun.
void report_interruption() noexcept;

// A path's identity within a run: absolute and lexically normal. Without a
// working folder (it may have been removed) a relative name has no absolute
// form; it is then taken as given.
std::filesystem::path identity(const std::string& path);

}  // namespace quor::batch
