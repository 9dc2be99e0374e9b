#include "batch/run.h"

#include <algorithm>
#include <chrono>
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

class Scheduler {
public:
    Scheduler(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options)
        : pictures_(pictures), steps_(steps), options_(options), slots_(pictures.size()) {}

    Counts go() {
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
        Place input, output;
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
    // reads what it writes, or may do so (names that differ in case only
    // are one file in a folder that ignores case): i waits for it, so that
    // every picture sees the files as a run of one picture at a time would,
    // whatever --jobs.
    bool touches_one_in_flight(std::size_t i) const {
        for (std::size_t k = 0; k < i; ++k) {
            if (!slots_[k].in_flight) continue;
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
        wait_until(lock, [&] {
            std::error_code ec;
            return in_flight_ < places_ && !touches_one_in_flight(i) &&
                   (in_flight_ == 0 || std::filesystem::exists(slot.input.lexical, ec));
        });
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
            while (reported_ < slots_.size() && slots_[reported_].result) {
                const std::size_t i = reported_++;
                const Result& result = *slots_[i].result;
                ++counts_[static_cast<std::size_t>(result.outcome)];
                if (result.outcome == Outcome::failed || !options_.quiet)
                    lines.push_back(report_line(i, slots_.size(), pictures_[i], result, slots_[i].seconds));
            }
            if (!lines.empty()) {
                lock.unlock();
                for (const std::string& line : lines) options_.report(line);
                lock.lock();
                continue;  // more may have finished meanwhile
            }
            if (ready()) return;
            changed_.wait(lock);
        }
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
    std::vector<Place> claimed_;  // outputs written or skipped, where they are now
    Counts counts_{};
};

}  // namespace

RunOptions run_options(const Settings& settings) {
    return {settings.jobs, settings.quiet, imageio::available_memory_bytes, report};
}

Counts run(const std::vector<Job>& pictures, const Steps& steps, const RunOptions& options) {
    return Scheduler(pictures, steps, options).go();
}

std::string report_line(std::size_t i, std::size_t n, const Job& job, const Result& result, double seconds) {
    std::string line = "[";
    line.append(std::to_string(i + 1)).append("/").append(std::to_string(n)).append("] ").append(shown(job.input));
    switch (result.outcome) {
        case Outcome::written: return line.append(" -> ").append(shown(job.output)).append(" (" + seconds_text(seconds) + ")");
        case Outcome::skipped: return line.append(": skipped: ").append(result.text);
        case Outcome::failed: break;
    }
    return line.append(": FAILED: ").append(result.text);
}

std::string closing_line(std::size_t n, double seconds, const Counts& counts) {
    return std::to_string(n) + " pictures in " + seconds_text(seconds) + ": " +
           std::to_string(counts[static_cast<std::size_t>(Outcome::written)]) + " written, " +
           std::to_string(counts[static_cast<std::size_t>(Outcome::skipped)]) + " skipped, " +
           std::to_string(counts[static_cast<std::size_t>(Outcome::failed)]) + " failed";
}

std::filesystem::path identity(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

}  // namespace quor::batch
