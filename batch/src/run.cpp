#include "batch/run.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/names.h"
#include "batch/report.h"
#include "imageio/memory.h"

namespace quor::batch {
namespace {

// What an interrupted run's closing line reports, kept where a signal
// handler may read it: atomics that are always lock-free.
struct Tally {
    std::atomic<std::size_t> n{0};  // 0: no run has begun
    std::array<std::atomic<std::size_t>, 3> counts{};
    std::atomic<long long> start_ns{0};  // CLOCK_MONOTONIC
};
Tally tally;
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

long long monotonic_ns() noexcept {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The same name, or two names of one existing file (links, "..").
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

class Scheduler {
public:
    Scheduler(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options)
        : pictures_(pictures), steps_(steps), options_(options), slots_(pictures.size()) {}

    Counts go() {
        started_ = clock::now();
        for (auto& count : tally.counts) count = 0;
        tally.start_ns = monotonic_ns();
        tally.n = slots_.size();
        start_workers();
        std::unique_lock<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) dispatch(i, lock);
        wait_until(lock, [&] { return reported_ == slots_.size(); });
        closing_ = true;
        changed_.notify_all();
        lock.unlock();
        for (std::thread& worker : workers_) worker.join();
        return counts_;
    }

private:
    using clock = std::chrono::steady_clock;
    static constexpr std::uint64_t alone = std::numeric_limits<std::uint64_t>::max();

    struct Slot {
        std::filesystem::path input, output;  // identities
        std::uint64_t reservation = 0;        // memory counted while in flight; `alone` when unknown
        bool in_flight = false;
        std::optional<Result> result;
        clock::time_point start;
        double seconds = 0;
    };

    void start_workers() {
        if (options_.jobs <= 1 || slots_.size() <= 1) return;
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(options_.jobs), slots_.size());
        try {
            while (workers_.size() < wanted) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // As many as the system gives; with none, the main thread works.
        }
        places_ = std::max<std::size_t>(1, workers_.size());
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const std::size_t i = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Result result = steps_.work(i);
            lock.lock();
            record(i, std::move(result));
        }
    }

    // Another picture in flight writes what picture i reads or writes, or
    // reads what it writes: i waits for it, so that every picture sees the
    // files as a run of one picture at a time would.
    bool touches_one_in_flight(std::size_t i) const {
        for (std::size_t k = 0; k < i; ++k) {
            if (!slots_[k].in_flight) continue;
            const Slot& a = slots_[i];
            const Slot& b = slots_[k];
            if (same_file(a.input, b.output) || same_file(a.output, b.output) || same_file(a.output, b.input))
                return true;
        }
        return false;
    }

    bool fits_beside_those_in_flight(std::uint64_t need) const {
        std::uint64_t reserved = 0;
        std::size_t others = 0;
        for (const Slot& slot : slots_) {
            if (!slot.in_flight) continue;
            ++others;
            if (slot.reservation == alone) return false;
            reserved += slot.reservation;
        }
        if (others == 0) return true;
        return need != alone && need + reserved <= options_.available_memory();
    }

    void dispatch(std::size_t i, std::unique_lock<std::mutex>& lock) {
        Slot& slot = slots_[i];
        slot.input = identity(pictures_[i].input);
        slot.output = identity(pictures_[i].output);
        // An input that is not there yet may be an output still in flight.
        wait_until(lock, [&] {
            std::error_code ec;
            return in_flight_ < places_ && !touches_one_in_flight(i) &&
                   (in_flight_ == 0 || std::filesystem::exists(slot.input, ec));
        });
        slot.start = clock::now();
        const bool claimed = claimed_.count(slot.output) != 0;
        lock.unlock();
        Admission admission = steps_.check(i, slot.output, claimed);
        lock.lock();
        if (admission.result) {
            record(i, std::move(*admission.result));
            return;
        }
        slot.reservation = admission.memory.value_or(alone);
        wait_until(lock, [&] { return fits_beside_those_in_flight(slot.reservation); });
        slot.in_flight = true;
        ++in_flight_;
        if (workers_.empty()) {
            lock.unlock();
            Result result = steps_.work(i);
            lock.lock();
            record(i, std::move(result));
        } else {
            queue_.push_back(i);
            changed_.notify_all();
        }
    }

    void record(std::size_t i, Result result) {
        Slot& slot = slots_[i];
        slot.seconds = std::chrono::duration<double>(clock::now() - slot.start).count();
        if (result.outcome != Outcome::failed) claimed_.insert(slot.output);
        slot.result = std::move(result);
        if (slot.in_flight) {
            slot.in_flight = false;
            --in_flight_;
        }
        changed_.notify_all();
    }

    // Waits for `ready`, printing each report as soon as those before it are
    // out. The lines are written without the lock, so that a slow reader of
    // the reports holds up no worker.
    template <typename Ready>
    void wait_until(std::unique_lock<std::mutex>& lock, Ready ready) {
        for (;;) {
            std::vector<std::string> lines;
            while (reported_ < slots_.size() && slots_[reported_].result) {
                const std::size_t i = reported_++;
                const Result& result = *slots_[i].result;
                ++counts_[static_cast<std::size_t>(result.outcome)];
                ++tally.counts[static_cast<std::size_t>(result.outcome)];
                if (result.outcome == Outcome::failed || !options_.quiet)
                    lines.push_back(report_line(i, slots_.size(), pictures_[i], result, slots_[i].seconds,
                                                options_.dry_run));
            }
            const bool progressed = reported_ != progress_shown_for_;
            if (!lines.empty() || (options_.progress && progressed)) {
                progress_shown_for_ = reported_;
                const std::size_t done = reported_;
                lock.unlock();
                for (const std::string& line : lines) options_.report(line);
                show_progress(done);
                lock.lock();
                continue;  // more may have finished meanwhile
            }
            if (ready()) return;
            if (!options_.progress) {
                changed_.wait(lock);
            } else if (changed_.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) {
                const std::size_t done = reported_;
                lock.unlock();
                show_progress(done);
                lock.lock();
            }
        }
    }

    void show_progress(std::size_t done) const {
        if (options_.progress)
            options_.progress(done, slots_.size(), std::chrono::duration<double>(clock::now() - started_).count());
    }

    const std::vector<Job>& pictures_;
    const Steps& steps_;
    const RunOptions& options_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::size_t places_ = 1;  // pictures in flight at most
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> queue_;  // admitted, waiting for a worker
    std::size_t in_flight_ = 0;
    std::size_t reported_ = 0;
    bool closing_ = false;
    std::set<std::filesystem::path> claimed_;  // outputs written or skipped
    Counts counts_{};
    clock::time_point started_;
    std::size_t progress_shown_for_ = 0;  // pictures reported when the progress was last shown
};

}  // namespace

RunOptions run_options(const Settings& settings) {
    RunOptions options;
    // A dry run only reads headers: one at a time, as the real run's
    // checks are made.
    options.jobs = settings.dry_run ? 1 : settings.jobs;
    options.quiet = settings.quiet;
    options.dry_run = settings.dry_run;
    options.available_memory = imageio::available_memory_bytes;
    options.report = report;
    if (settings.pictures.size() > 1 && !settings.dry_run && ::isatty(STDERR_FILENO) == 1)
        options.progress = [](std::size_t done, std::size_t n, double seconds) {
            quor::batch::show_progress(progress_text(done, n, seconds));
        };
    return options;
}

Counts run(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options) {
    Counts counts = Scheduler(pictures, steps, options).go();
    if (options.progress) quor::batch::show_progress("");
    return counts;
}

std::string report_line(std::size_t i, std::size_t n, const Job& job, const Result& result, double seconds,
                        bool dry_run) {
    std::string line = "[";
    line.append(std::to_string(i + 1)).append("/").append(std::to_string(n)).append("] ").append(shown(job.input));
    switch (result.outcome) {
        case Outcome::written:
            return line.append(" -> ").append(shown(job.output)).append(dry_run ? " (would be written)"
                                                                                : " (" + seconds_text(seconds) + ")");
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
    const long long whole = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// Appends `value` in decimal, as a signal handler may: no allocation, no locale.
char* put_number(char* out, unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t n, double seconds) {
    std::string text = "[" + std::to_string(done) + "/" + std::to_string(n) + "] " + clock_text(seconds) + " elapsed";
    if (done > 0 && done < n)
        text += ", about " + clock_text(seconds / static_cast<double>(done) * static_cast<double>(n - done)) + " left";
    return text;
}

void report_interruption() noexcept {
    const std::size_t n = tally.n.load();
    if (n == 0) return;
    const std::size_t written = tally.counts[0].load(), skipped = tally.counts[1].load(), failed = tally.counts[2].load();
    const long long centiseconds = (monotonic_ns() - tally.start_ns.load()) / 10000000LL;
    char line[256];
    char* out = line;
    if (progress_shown()) out = put_text(out, "\r\x1b[K");
    out = put_text(out, "interrupted after ");
    out = put_number(out, static_cast<unsigned long long>(centiseconds / 100));
    *out++ = '.';
    *out++ = static_cast<char>('0' + centiseconds / 10 % 10);
    *out++ = static_cast<char>('0' + centiseconds % 10);
    out = put_text(out, " s, ");
    out = put_number(out, written + skipped + failed);
    out = put_text(out, " of ");
    out = put_number(out, n);
    out = put_text(out, n == 1 ? " picture done: " : " pictures done: ");
    out = put_number(out, written);
    out = put_text(out, " written, ");
    out = put_number(out, skipped);
    out = put_text(out, " skipped, ");
    out = put_number(out, failed);
    out = put_text(out, " failed\n");
    const char* from = line;
    while (from < out) {
        const ssize_t n_written = ::write(STDERR_FILENO, from, static_cast<std::size_t>(out - from));
        if (n_written <= 0) {
            if (n_written < 0 && errno == EINTR) continue;
            return;
        }
        from += n_written;
    }
}

std::filesystem::path identity(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

}  // namespace quor::batch
