#include "batch/run.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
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
#include <system_error>
#include <thread>
#include <utility>

#include "batch/names.h"
#include "batch/report.h"
#include "imageio/memory.h"
#include "places.h"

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

// Descriptors the process may still open: its limit less those open now.
std::size_t free_descriptors() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    std::size_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    if (ec) return std::numeric_limits<std::size_t>::max();
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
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
        std::unique_lock<std::mutex> lock(mutex_);
        // Workers when more than one picture may be in flight, as many as
        // the limit of open files lets be in flight together.
        if (options_.jobs > 1 && slots_.size() > 1) {
            wanted_ = std::min<std::size_t>(static_cast<std::size_t>(options_.jobs), slots_.size());
            if (options_.free_descriptors && options_.descriptors_per_picture > 0)
                wanted_ = std::min(wanted_, options_.free_descriptors() / options_.descriptors_per_picture);
            if (wanted_ <= 1) wanted_ = 0;
        }
        places_ = std::max<std::size_t>(1, wanted_);
        for (std::size_t i = 0; i < slots_.size(); ++i) dispatch(i, lock);
        for (;;) {
            wait_until(lock, [&] { return reported_ == slots_.size() || (!retries_.empty() && in_flight_ == 0); });
            if (retries_.empty()) break;
            run_retry(lock);
        }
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
        Place input, output;
        std::uint64_t reservation = 0;        // memory counted while in flight; `alone` when unknown
        bool in_flight = false;
        bool had_company = false;             // another picture was in flight beside it
        bool retrying = false;                // to be run again alone
        std::optional<Result> result;
        clock::time_point start;
        double seconds = 0;
        std::uint64_t pixels = 0;             // as its check found them; 0: unknown
    };

    // What the progress line shows at one moment.
    struct Progress {
        std::size_t done;
        double seconds;
        std::optional<double> left;
    };

    // One more worker, when the system gives one; none: the pictures go on
    // with those there are, or on the main thread.
    void start_worker() {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            wanted_ = workers_.size();
            places_ = std::max<std::size_t>(1, wanted_);
        }
    }

    // The room a new worker's stack takes beside the pictures in flight and
    // picture i's own memory is there.
    bool room_for_a_worker(std::uint64_t need) const {
        if (need == alone) return false;
        std::uint64_t reserved = need;
        for (const Slot& slot : slots_)
            if (slot.in_flight) reserved += slot.reservation;
        return options_.worker_memory == 0 || reserved + options_.worker_memory <= options_.available_memory();
    }

    // Runs a picture that failed for want of memory beside others again,
    // alone, on the main thread.
    void run_retry(std::unique_lock<std::mutex>& lock) {
        const std::size_t i = retries_.front();
        retries_.pop_front();
        Slot& slot = slots_[i];
        slot.in_flight = true;
        ++in_flight_;
        lock.unlock();
        Result result = steps_.work(i);
        lock.lock();
        slot.retrying = false;
        record(i, std::move(result));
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
    // reads what it writes, or may do so (names that differ in case only
    // are one file in a folder that ignores case): i waits for it, so that
    // every picture sees the files as a run of one picture at a time would,
    // whatever --jobs.
    bool touches_one_in_flight(std::size_t i) const {
        for (std::size_t k = 0; k < i; ++k) {
            if (!slots_[k].in_flight && !slots_[k].retrying) continue;
            const Slot& a = slots_[i];
            const Slot& b = slots_[k];
            if (may_be_same(a.input, b.output) || may_be_same(a.output, b.output) || may_be_same(a.output, b.input))
                return true;
        }
        return false;
    }

    // An earlier picture of the run wrote or skipped what picture i's
    // output is, by whatever name: the same name, a link to it, a hard
    // link, or another spelling in a folder that ignores case.
    bool claimed(const Place& output) const {
        for (const Place& earlier : claimed_) {
            if (!earlier.resolved || !output.resolved ? same_place(earlier, output)
                                                      : may_be_same(earlier, output) && same_place(earlier, output))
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
        slot.input = place_of(pictures_[i].input);
        slot.output = place_of(pictures_[i].output);
        // An input that is not there yet may be an output still in flight.
        // A picture to be run again alone goes first, once the others are
        // done.
        for (;;) {
            wait_until(lock, [&] {
                std::error_code ec;
                if (!retries_.empty()) return in_flight_ == 0;
                return in_flight_ < places_ && !touches_one_in_flight(i) &&
                       (in_flight_ == 0 || std::filesystem::exists(slot.input.lexical, ec));
            });
            if (retries_.empty()) break;
            run_retry(lock);
        }
        slot.start = clock::now();
        // Those in flight touch nothing of this picture's: what the folder
        // holds now is what a run of one picture at a time would find.
        slot.output = place_of(pictures_[i].output);
        const bool taken = claimed(slot.output);
        lock.unlock();
        Admission admission = steps_.check(i, slot.output.lexical, taken);
        lock.lock();
        if (admission.result) {
            record(i, std::move(*admission.result));
            return;
        }
        slot.reservation = admission.memory.value_or(alone);
        if (admission.pixels > 0) {
            slot.pixels = admission.pixels;
            known_pixels_ += slot.pixels;
            ++known_;
            pixels_unreported_ += slot.pixels;
            ++known_unreported_;
        }
        for (;;) {
            wait_until(lock, [&] { return fits_beside_those_in_flight(slot.reservation); });
            // A worker that is free, or a new one where there is room for
            // it; else the main thread, when nothing else is in flight.
            if (wanted_ > 0 && workers_.size() <= in_flight_ && workers_.size() < wanted_ &&
                room_for_a_worker(slot.reservation))
                start_worker();
            if (workers_.size() > in_flight_ || in_flight_ == 0) break;
            wait_until(lock, [&] { return in_flight_ == 0 || workers_.size() > in_flight_; });
        }
        if (in_flight_ > 0) {
            slot.had_company = true;
            for (Slot& other : slots_)
                if (other.in_flight) other.had_company = true;
        }
        slot.in_flight = true;
        ++in_flight_;
        if (workers_.size() < in_flight_) {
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
        if (result.outcome == Outcome::failed && result.for_memory && slot.had_company) {
            // Tried again alone before anything else is admitted; until then
            // it is still in the way of any picture that touches its files.
            slot.had_company = false;
            slot.retrying = true;
            slot.in_flight = false;
            --in_flight_;
            retries_.push_back(i);
            changed_.notify_all();
            return;
        }
        if (steps_.finished) steps_.finished(i);
        slot.seconds = std::chrono::duration<double>(clock::now() - slot.start).count();
        if (result.outcome != Outcome::failed) claimed_.push_back(place_of(pictures_[i].output));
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
            const double now = since_start();
            while (reported_ < slots_.size() && slots_[reported_].result) {
                const std::size_t i = reported_++;
                const Result& result = *slots_[i].result;
                ++counts_[static_cast<std::size_t>(result.outcome)];
                ++tally.counts[static_cast<std::size_t>(result.outcome)];
                if (result.outcome == Outcome::failed || !options_.quiet)
                    lines.push_back(report_line(i, slots_.size(), pictures_[i], result, slots_[i].seconds,
                                                options_.dry_run));
                const std::uint64_t pixels = pixels_of(slots_[i]);
                if (slots_[i].pixels > 0) {
                    pixels_unreported_ -= slots_[i].pixels;
                    --known_unreported_;
                }
                time_left_.reported(now, result.outcome == Outcome::written ? pixels : 0);
            }
            const bool progressed = reported_ != progress_shown_for_;
            if (!lines.empty() || (options_.progress && progressed)) {
                progress_shown_for_ = reported_;
                const Progress progress = progress_now();
                lock.unlock();
                // The progress line first: each report then redraws it below
                // its line, with the new count from the start.
                show(progress);
                for (const std::string& line : lines) options_.report(line);
                lock.lock();
                continue;  // more may have finished meanwhile
            }
            if (ready()) return;
            if (!options_.progress) {
                changed_.wait(lock);
            } else if (changed_.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) {
                const Progress progress = progress_now();
                lock.unlock();
                show(progress);
                lock.lock();
            }
        }
    }

    double since_start() const { return std::chrono::duration<double>(clock::now() - started_).count(); }

    // The pixels of the average picture checked so far, for those whose
    // check found none (1 before any: the estimate then goes by pictures).
    std::uint64_t average_pixels() const {
        return known_ > 0 ? std::max<std::uint64_t>(1, known_pixels_ / known_) : 1;
    }
    std::uint64_t pixels_of(const Slot& slot) const { return slot.pixels > 0 ? slot.pixels : average_pixels(); }

    // Under the lock.
    Progress progress_now() const {
        const double seconds = since_start();
        if (!options_.progress || reported_ == slots_.size()) return {reported_, seconds, std::nullopt};
        const std::size_t unknown = slots_.size() - reported_ - known_unreported_;
        const std::uint64_t left = pixels_unreported_ + unknown * average_pixels();
        return {reported_, seconds, time_left_.left(seconds, left, pixels_of(slots_[reported_]))};
    }

    void show(const Progress& progress) const {
        if (options_.progress) options_.progress(progress.done, slots_.size(), progress.seconds, progress.left);
    }

    const std::vector<Job>& pictures_;
    const Steps& steps_;
    const RunOptions& options_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::size_t wanted_ = 0;  // workers at most; none: the main thread works
    std::size_t places_ = 1;  // pictures in flight at most
    std::deque<std::size_t> retries_;  // pictures to run again alone
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> queue_;  // admitted, waiting for a worker
    std::size_t in_flight_ = 0;
    std::size_t reported_ = 0;
    bool closing_ = false;
    std::vector<Place> claimed_;  // outputs written or skipped, where they are now
    Counts counts_{};
    clock::time_point started_;
    std::size_t progress_shown_for_ = 0;  // pictures reported when the progress was last shown
    TimeLeft time_left_;
    std::uint64_t known_pixels_ = 0;       // of the pictures whose check found them
    std::size_t known_ = 0;
    std::uint64_t pixels_unreported_ = 0;  // of those not reported yet
    std::size_t known_unreported_ = 0;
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
        options.progress = [](std::size_t done, std::size_t n, double seconds, std::optional<double> left) {
            quor::batch::show_progress(progress_text(done, n, seconds, left));
        };
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A thread's stack is mapped whole when it starts.
        pthread_attr_t attributes;
        std::size_t stack = 8 << 20;
        if (::pthread_getattr_default_np(&attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &stack);
            ::pthread_attr_destroy(&attributes);
        }
        options.worker_memory = stack;
    }
    // The input, the header's reader, the output's folder, the file being
    // written and the one it replaces, with room to spare.
    options.descriptors_per_picture = 8;
    options.free_descriptors = free_descriptors;
    return options;
}

void fit_allocator_to_limits() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    ::mallopt(M_ARENA_MAX, 1);
    // A fixed threshold keeps every large block in a mapping of its own,
    // given back when freed: glibc otherwise raises it after the first
    // picture, keeps the next pictures' blocks in its heap, and a later
    // picture finds less room than the first one did.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

Counts run(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options) {
    Counts counts = Scheduler(pictures, steps, options).go();
    if (options.progress) quor::batch::show_progress("");
    return counts;
}

namespace {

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
