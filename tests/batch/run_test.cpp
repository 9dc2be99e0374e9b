// The run's scheduling with a fake picture's work: which pictures may be in
// flight together. The work of each picture records which others are at
// work beside it, and stays at work until a while has passed in which no
// other picture joined, so that every overlap the run allows shows, and none
// that it forbids can be missed by a picture finishing early.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/report.h"
#include "batch/run.h"
#include "support/temp_folder.h"

namespace {

using quor::batch::Admission;
using quor::batch::Job;
using quor::batch::Outcome;
using quor::batch::Result;
using quor::batch::RunOptions;
using quor::batch::Steps;

// Long enough for a picture the run lets in to join one lingering, on a
// loaded machine too.
constexpr auto linger = std::chrono::milliseconds(500);

// What the fake work saw: the most pictures at work at once, and who was at
// work beside whom.
class Recorder {
public:
    // Picture i's work: joins, stays while others join, writes its output
    // (as a save would), leaves.
    Result work(std::size_t i, const Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const std::size_t other : at_work_) overlaps_.push_back({std::min(i, other), std::max(i, other)});
        at_work_.push_back(i);
        most_ = std::max(most_, at_work_.size());
        ++joins_;
        joined_.notify_all();
        // Until a while passes in which nobody joins.
        for (std::size_t seen = joins_; joined_.wait_for(lock, linger, [&] { return joins_ > seen; });) seen = joins_;
        lock.unlock();
        std::ofstream(job.output) << "finished " << job.input;
        lock.lock();
        at_work_.erase(std::find(at_work_.begin(), at_work_.end(), i));
        ++done_;
        return {Outcome::written, {}};
    }
    // A picture's check, which admits it: made on the main thread when a
    // place is free, that is while fewer pictures than places are admitted
    // and not yet done.
    void check() {
        const std::lock_guard<std::mutex> lock(mutex_);
        most_at_check_ = std::max(most_at_check_, admitted_ - done_);
        ++admitted_;
    }
    std::size_t most() const { return most_; }
    std::size_t most_at_check() const { return most_at_check_; }
    std::vector<std::pair<std::size_t, std::size_t>> overlaps() const { return overlaps_; }

private:
    std::mutex mutex_;
    std::condition_variable joined_;
    std::vector<std::size_t> at_work_;
    std::size_t most_ = 0;
    std::size_t joins_ = 0;
    std::size_t most_at_check_ = 0;
    std::size_t admitted_ = 0;
    std::size_t done_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> overlaps_;
};

struct Picture {
    std::string input;
    std::string output;
    std::optional<std::uint64_t> memory;  // what its check announces; nothing: unknown
};

struct Outcomes {
    std::size_t most;
    std::size_t most_at_check;  // pictures admitted and not done while one was checked, at the most
    std::vector<std::pair<std::size_t, std::size_t>> overlaps;
    std::vector<std::string> reports;
};

// Runs `pictures` (names in `folder`) with `jobs` in flight and `available`
// bytes of memory.
Outcomes run(const quor::test::TempFolder& folder, const std::vector<Picture>& pictures, int jobs,
             std::uint64_t available) {
    std::vector<Job> list;
    for (const Picture& p : pictures) list.push_back({folder.file(p.input), folder.file(p.output)});
    Recorder recorder;
    std::vector<std::string> reports;
    Steps steps;
    steps.check = [&](std::size_t i, const std::filesystem::path&, bool) {
        recorder.check();
        return Admission{std::nullopt, pictures[i].memory};
    };
    steps.work = [&](std::size_t i) { return recorder.work(i, list[i]); };
    RunOptions options;
    options.jobs = jobs;
    options.available_memory = [available] { return available; };
    options.report = [&](const std::string& line) { reports.push_back(line); };
    const quor::batch::Counts counts = quor::batch::run(list, steps, options);
    EXPECT_EQ(counts[static_cast<std::size_t>(Outcome::written)], pictures.size());
    return {recorder.most(), recorder.most_at_check(), recorder.overlaps(), reports};
}

// Pictures that do not fit in memory beside those in flight wait for them;
// one whose need is unknown runs alone. Every picture is an input of its
// own, so that only memory holds them back.
TEST(BatchRun, PicturesWaitForMemoryBesideThoseInFlight) {
    const auto pictures = [](std::vector<std::optional<std::uint64_t>> needs) {
        std::vector<Picture> list;
        for (std::size_t i = 0; i < needs.size(); ++i)
            list.push_back({"in" + std::to_string(i), "out" + std::to_string(i), needs[i]});
        return list;
    };
    const struct {
        const char* name;
        std::vector<Picture> pictures;
        int jobs;
        std::uint64_t available;
        std::size_t most;  // pictures at work at once, at the most
    } cases[] = {
        {"all fit together", pictures({30, 30, 30}), 3, 100, 3},
        {"two fit together, the third waits", pictures({40, 40, 40}), 3, 100, 2},
        {"exactly the memory there is", pictures({50, 50, 50}), 3, 100, 2},
        {"each one alone", pictures({60, 60, 60}), 3, 100, 1},
        {"larger than all there is: alone, not refused here", pictures({500, 500}), 2, 100, 1},
        {"an unknown need runs alone", pictures({10, std::nullopt, 10}), 3, 100, 1},
        {"places limit before memory", pictures({1, 1, 1, 1}), 2, 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quor::test::TempFolder folder;
        for (const Picture& p : c.pictures) std::ofstream(folder.file(p.input)) << "picture";
        const Outcomes outcomes = run(folder, c.pictures, c.jobs, c.available);
        EXPECT_EQ(outcomes.most, c.most);
        // A picture is checked only when a place is free for it.
        EXPECT_LT(outcomes.most_at_check, static_cast<std::size_t>(c.jobs));
    }
}

// A picture that reads or writes what an earlier picture in flight writes,
// or writes what it reads, waits for it: the files are as one picture at a
// time would leave them. Inputs exist beforehand, so that the wait for an
// input still to be written does not hide it.
TEST(BatchRun, APictureWaitsForTheOneInFlightWhoseFilesItTouches) {
    using Pair = std::pair<std::size_t, std::size_t>;
    const struct {
        const char* name;
        std::vector<Picture> pictures;
        std::optional<Pair> together;  // pictures that must have been at work together
        std::optional<Pair> apart;     // and pictures that must not
    } cases[] = {
        {"unrelated files", {{"a", "b", 1}, {"c", "d", 1}}, Pair{0, 1}, std::nullopt},
        {"an output that is a later input", {{"a", "b", 1}, {"b", "c", 1}}, std::nullopt, Pair{0, 1}},
        {"an input that is a later output", {{"a", "b", 1}, {"c", "a", 1}}, std::nullopt, Pair{0, 1}},
        {"one output for two", {{"a", "x", 1}, {"c", "x", 1}}, std::nullopt, Pair{0, 1}},
        {"one new output for two by two names", {{"a", "sub/../x", 1}, {"c", "x", 1}}, std::nullopt, Pair{0, 1}},
        {"an output that is a later input by another name", {{"a", "sub/../b", 1}, {"b", "c", 1}}, std::nullopt, Pair{0, 1}},
        {"an output that is a later input through a link", {{"a", "link-to-b", 1}, {"b", "c", 1}}, std::nullopt, Pair{0, 1}},
        {"only the picture that touches waits", {{"a", "b", 1}, {"c", "d", 1}, {"b", "e", 1}}, Pair{0, 1}, Pair{0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quor::test::TempFolder folder;
        std::filesystem::create_directory(folder.path() / "sub");
        for (const Picture& p : c.pictures) std::ofstream(folder.file(p.input)) << "picture";
        std::ofstream(folder.file("b")) << "an earlier output";
        std::filesystem::create_symlink("b", folder.path() / "link-to-b");
        const Outcomes outcomes = run(folder, c.pictures, 3, 100);
        const auto overlapped = [&](const Pair& pair) {
            return std::find(outcomes.overlaps.begin(), outcomes.overlaps.end(), pair) != outcomes.overlaps.end();
        };
        if (c.together) {
            EXPECT_TRUE(overlapped(*c.together));
        }
        if (c.apart) {
            EXPECT_FALSE(overlapped(*c.apart));
        }
        // The reports in input order, whatever order the work ended in.
        ASSERT_EQ(outcomes.reports.size(), c.pictures.size());
        for (std::size_t i = 0; i < c.pictures.size(); ++i)
            EXPECT_EQ(outcomes.reports[i].rfind("[" + std::to_string(i + 1) + "/", 0), 0u) << outcomes.reports[i];
    }
}

// An input that does not exist yet while an earlier picture is in flight
// may be that picture's output under a name the run cannot match: here a
// link to the output still to be written, which is no file yet. It waits
// until the pictures in flight are done.
TEST(BatchRun, AMissingInputWaitsForThePicturesInFlight) {
    quor::test::TempFolder folder;
    std::ofstream(folder.file("a")) << "picture";
    std::filesystem::create_symlink("b", folder.path() / "link-to-b");
    const Outcomes outcomes = run(folder, {{"a", "b", 1}, {"link-to-b", "c", 1}}, 2, 100);
    EXPECT_TRUE(outcomes.overlaps.empty());
}

// A picture refused for want of memory beside another runs again, alone;
// what its work keeps for that (its open input) may go only once its result
// is final: `finished` comes once for each picture, after its last work.
TEST(BatchRun, APictureRefusedForMemoryBesideAnotherRunsAgainAloneBeforeItIsFinished) {
    quor::test::TempFolder folder;
    const std::vector<Job> list = {{folder.file("a"), folder.file("x")}, {folder.file("b"), folder.file("y")}};
    for (const Job& job : list) std::ofstream(job.input) << "picture";
    std::mutex mutex;
    std::condition_variable changed;
    bool second_started = false;
    std::vector<std::string> events;
    Steps steps;
    steps.check = [](std::size_t, const std::filesystem::path&, bool) { return Admission{std::nullopt, 1}; };
    steps.work = [&](std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool first_try = std::count(events.begin(), events.end(), "work " + std::to_string(i)) == 0;
        events.push_back("work " + std::to_string(i));
        if (i == 1) {
            second_started = true;
            changed.notify_all();
            return Result{Outcome::written, {}};
        }
        if (!first_try) return Result{Outcome::written, {}};
        // The first picture fails for memory once the second is at work beside it.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return second_started; });
        Result refused{Outcome::failed, "not enough memory"};
        refused.for_memory = true;
        return refused;
    };
    steps.finished = [&](std::size_t i) {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back("finished " + std::to_string(i));
    };
    RunOptions options;
    options.jobs = 2;
    options.available_memory = [] { return std::uint64_t{100}; };
    options.report = [](const std::string&) {};
    const quor::batch::Counts counts = quor::batch::run(list, steps, options);
    EXPECT_EQ(counts[static_cast<std::size_t>(Outcome::written)], 2u);
    EXPECT_EQ(std::count(events.begin(), events.end(), "work 0"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished 0"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished 1"), 1);
    // Picture 0 is finished after its second work, not between the two.
    const auto last_work = std::find(events.rbegin(), events.rend(), "work 0").base() - 1;
    EXPECT_GT(std::find(events.begin(), events.end(), "finished 0"), last_work);
}

}  // namespace

namespace {

// The time left follows the pace of the last pictures, by their pixels. It
// counts down as the clock runs between reports, where the time so far over
// the pictures done climbed while a picture was under way and dropped at
// its report; a picture slower than the pace holds it still, rather than
// taking it below what the pictures after that one need.
TEST(BatchRun, TimeLeftFollowsThePaceOfTheLastPictures) {
    using quor::batch::TimeLeft;
    constexpr std::uint64_t mp = 1'000'000;
    TimeLeft time;
    EXPECT_FALSE(time.left(1.0, 4 * mp, mp)) << "no estimate before a picture is written";
    for (int i = 1; i <= 3; ++i) time.reported(2.0 * i, mp);  // a megapixel every 2 s
    const struct {
        double at;
        std::uint64_t left, next;
        double expected;
    } cases[] = {
        {6.0, 3 * mp, mp, 6.0},       // three pictures left at the third report
        {7.0, 3 * mp, mp, 5.0},       // a second later
        {7.9, 3 * mp, mp, 4.1},
        {9.5, 3 * mp, mp, 4.0},       // the next one is late: the two after it still need 4 s
        {6.0, 12 * mp, 4 * mp, 24.0},  // three pictures of 4 megapixels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ASSERT_TRUE(time.left(c.at, c.left, c.next));
        EXPECT_NEAR(*time.left(c.at, c.left, c.next), c.expected, 1e-9);
    }
    // A skipped or failed picture teaches nothing; the next one's time runs
    // from its report.
    time.reported(6.5, 0);
    time.reported(8.5, mp);
    EXPECT_NEAR(*time.left(8.5, mp, mp), 2.0, 1e-9);
    // Only the last few pictures set the pace: a megapixel a second now.
    for (std::size_t i = 1; i <= TimeLeft::window; ++i) time.reported(8.5 + static_cast<double>(i), mp);
    EXPECT_NEAR(*time.left(8.5 + TimeLeft::window, 2 * mp, mp), 2.0, 1e-9);
}

}  // namespace
