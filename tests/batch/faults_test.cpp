// quor-batch under the faults of a real machine: signals in the middle of a
// save, a file-size limit, two runs writing one output, too little memory,
// and a working folder that has gone. The real binary runs each time; the
// faults are set up around it (strace, rlimits, seccomp), never inside it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "imageio/image_io.h"
#include "support/batch_output.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/file_protections.h"
#include "support/fits_bytes.h"
#include "support/refusal_cases.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::folder_entries;
using quor::test::read_bytes;
using quor::test::TempFolder;
using quor::test::write_bytes;

const std::string strace = "/usr/bin/strace";

// The picture, the file it becomes with the default controls, and a folder
// holding nothing but the picture.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(folder.path() / "work");
        input = work("m31.png");
        ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(90, 60)));
        const std::string expected = aside.file("expected.fits");
        quor::test::finish_as_quor_batch(input, expected, {});
        new_file = read_bytes(expected);
        ASSERT_GT(new_file.size(), 60000u);  // larger than the file-size limit below
    }

    std::string work(const std::string& name) const { return (folder.path() / "work" / name).string(); }

    // quor-batch with `args`, under strace when `inject` names a fault.
    ChildOptions batch(std::vector<std::string> args, const std::string& inject = "") const {
        ChildOptions options;
        options.args = {QUOR_BATCH_BINARY};
        if (!inject.empty()) {
            const std::string calls = inject.substr(0, inject.find(':'));
            options.args = {strace, "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + inject,
                            "--", QUOR_BATCH_BINARY};
            options.environment = {quor::test::without_leak_checks()};
        }
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdout_path = aside.file("stdout");
        options.stderr_path = aside.file("stderr");
        return options;
    }

    TempFolder folder;
    TempFolder aside;  // expectations and captured streams, away from the folder watched
    std::string input;
    std::string new_file;
};

enum Outcome : unsigned { absent = 1, old_file = 2, whole_new_file = 4 };

struct FaultCase {
    const char* name;
    bool existing;       // an old output is there, and --overwrite is given
    bool named_fallback; // on a file system without unnamed files
    std::string inject;  // strace's fault, or empty
    bool file_size_limit;
    bool exited;         // else ended by the signal in `status`
    int status;
    unsigned outcomes;   // what the output may be afterwards
    const char* says = "";
};

// SIGTERM, SIGINT and SIGHUP end quor-batch with 128 + the signal; SIGKILL
// kills it outright. Injected at fsync, the signal lands when the whole new
// file has been written but not yet named; at the third pwrite64, part of
// the way through the samples, which are encoded straight into the new file;
// at linkat, renameat2 or rename, when it is about to take its name.
std::vector<FaultCase> fault_cases() {
    const unsigned either_new = absent | whole_new_file;
    const unsigned either_old = old_file | whole_new_file;
    const char* limit = "the file would exceed the file-size limit";
    return {
        {"SIGTERM once written", false, false, "fsync:signal=SIGTERM:when=1", false, true, 128 + SIGTERM, absent},
        {"SIGKILL once written", false, false, "fsync:signal=SIGKILL:when=1", false, false, SIGKILL, absent},
        {"SIGHUP once written", false, false, "fsync:signal=SIGHUP:when=1", false, true, 128 + SIGHUP, absent},
        {"SIGTERM while writing", false, false, "pwrite64:signal=SIGTERM:when=3", false, true, 128 + SIGTERM, absent},
        {"SIGTERM at the naming", false, false, "linkat:signal=SIGTERM", false, true, 128 + SIGTERM, either_new},
        {"SIGKILL at the naming", false, false, "linkat:signal=SIGKILL", false, false, SIGKILL, either_new},
        {"replacing: SIGTERM once written", true, false, "fsync:signal=SIGTERM:when=1", false, true, 128 + SIGTERM, old_file},
        {"replacing: SIGKILL once written", true, false, "fsync:signal=SIGKILL:when=1", false, false, SIGKILL, old_file},
        {"replacing: SIGKILL while writing", true, false, "pwrite64:signal=SIGKILL:when=3", false, false, SIGKILL, old_file},
        {"replacing: SIGKILL at the link", true, false, "linkat:signal=SIGKILL", false, false, SIGKILL, either_old},
        {"replacing: SIGINT at the link", true, false, "linkat:signal=SIGINT", false, true, 128 + SIGINT, either_old},
        {"replacing: SIGTERM at the rename", true, false, "rename,renameat,renameat2:signal=SIGTERM", false, true,
         128 + SIGTERM, either_old},
        {"file-size limit", false, false, "", true, true, 1, absent, limit},
        {"replacing: file-size limit", true, false, "", true, true, 1, old_file, limit},
        // The same without unnamed files: the hidden temporary file exists
        // while the new content is written, and the signal removes it.
        {"named: SIGTERM once written", false, true, "fsync:signal=SIGTERM:when=1", false, true, 128 + SIGTERM, absent},
        {"named: SIGINT while writing", false, true, "pwrite64:signal=SIGINT:when=3", false, true, 128 + SIGINT, absent},
        {"named: SIGHUP at the naming", false, true, "renameat2:signal=SIGHUP", false, true, 128 + SIGHUP, either_new},
        {"named, replacing: SIGINT once written", true, true, "fsync:signal=SIGINT:when=1", false, true, 128 + SIGINT,
         old_file},
        {"named, replacing: SIGTERM while writing", true, true, "pwrite64:signal=SIGTERM:when=3", false, true,
         128 + SIGTERM, old_file},
        {"named, replacing: SIGTERM at the rename", true, true, "rename,renameat,renameat2:signal=SIGTERM", false, true,
         128 + SIGTERM, either_old},
        {"named: file-size limit", false, true, "", true, true, 1, absent, limit},
        {"named, replacing: file-size limit", true, true, "", true, true, 1, old_file, limit},
    };
}

TEST_F(Faults, InterruptedOrLimitedSavesLeaveTheOldFileOrTheWholeNewOne) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    const std::string output = work("m31.fits");
    const std::string old_content = "the old picture, which must survive";
    int index = 0;
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(std::to_string(index++) + ": " + c.name);
        std::filesystem::remove(output);
        if (c.existing) write_bytes(output, old_content);
        std::vector<std::string> args = {input, output};
        if (c.existing) args.insert(args.begin(), "--overwrite");
        ChildOptions options = batch(args, c.inject);
        options.refuse_unnamed_files = c.named_fallback;
        if (c.file_size_limit) options.file_size_limit = 32 * 1024;
        const ChildResult run = quor::test::run_child(options);

        EXPECT_EQ(run.exited, c.exited) << run.err;
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        unsigned outcome = 0;
        if (!std::filesystem::exists(output)) {
            outcome = absent;
        } else {
            const std::string now = read_bytes(output);
            if (now == old_content) outcome = old_file;
            if (now == new_file) outcome = whole_new_file;
        }
        EXPECT_NE(outcome & c.outcomes, 0u) << "outcome " << outcome << " (1 absent, 2 old, 4 new, 0 damaged)";
        std::vector<std::string> expected = {"m31.png"};
        if (outcome != absent) expected.insert(expected.begin(), "m31.fits");
        EXPECT_EQ(folder_entries(folder.path() / "work"), expected) << "nothing else may be left in the folder";
    }
}

// What the named fallback cannot do, and the proof that the tests above
// really ran without unnamed files: SIGKILL cannot be caught, so the hidden
// temporary file stays (whole, and never under the target's name).
TEST_F(Faults, WithoutUnnamedFilesSigkillLeavesTheHiddenTemporary) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    ChildOptions options = batch({input, work("m31.fits")}, "fsync:signal=SIGKILL:when=1");
    options.refuse_unnamed_files = true;
    const ChildResult run = quor::test::run_child(options);
    EXPECT_FALSE(run.exited);
    const std::vector<std::string> left = folder_entries(folder.path() / "work");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".m31.fits.", 0), 0u) << left[0];
    EXPECT_EQ(read_bytes(work(left[0])), new_file);
}

// A night of frames ended by SIGTERM as a worker's second output takes its
// name (strace counts per thread, and follows the workers with -f), then run
// again with --skip-existing: the outputs already there are left as they are
// (the same files, not rewritten), only the missing ones are written, and
// the re-run exits 0.
TEST_F(Faults, AnInterruptedNightResumesWithSkipExisting) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    std::vector<std::string> frames, outputs, expected;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "frame" + std::to_string(i);
        frames.push_back(work(name + ".png"));
        ASSERT_TRUE(cv::imwrite(frames.back(), quor::test::star_field(90, 60, 20 + static_cast<std::uint64_t>(i))));
        outputs.push_back(work("finished/" + name + ".fits"));
        expected.push_back(aside.file(name + ".fits"));
        quor::test::finish_as_quor_batch(frames.back(), expected.back(), {});
    }
    std::vector<std::string> args = {"--output-dir", work("finished"), "--to", "fits"};
    args.insert(args.end(), frames.begin(), frames.end());

    ChildOptions first = batch(args, "linkat:signal=SIGTERM:when=2");
    first.args.insert(first.args.begin() + 1, "-f");
    const ChildResult interrupted = quor::test::run_child(first);
    ASSERT_TRUE(interrupted.exited) << interrupted.err;
    ASSERT_EQ(interrupted.status, 128 + SIGTERM) << interrupted.err;
    std::vector<std::pair<std::size_t, ino_t>> done;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        struct stat info {};
        if (::stat(outputs[i].c_str(), &info) != 0) continue;
        EXPECT_EQ(read_bytes(outputs[i]), read_bytes(expected[i])) << "whole, or not there";
        done.emplace_back(i, info.st_ino);
    }
    ASSERT_FALSE(done.empty());
    ASSERT_LT(done.size(), outputs.size()) << "the interruption came too late to leave anything to do";

    args.insert(args.begin(), "--skip-existing");
    const ChildResult resumed = quor::test::run_child(batch(args));
    EXPECT_TRUE(resumed.exited && resumed.status == 0) << resumed.err;
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(read_bytes(outputs[i]), read_bytes(expected[i])) << i;
    for (const auto& [i, inode] : done) {
        struct stat info {};
        ASSERT_EQ(::stat(outputs[i].c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, inode) << outputs[i] << " was written again";
        EXPECT_NE(resumed.err.find(frames[i] + ": skipped: " + outputs[i] + " exists\n"), std::string::npos) << resumed.err;
    }
    const std::string counts = std::to_string(outputs.size() - done.size()) + " written, " +
                               std::to_string(done.size()) + " skipped, 0 failed\n";
    EXPECT_TRUE(resumed.err.ends_with(counts)) << resumed.err;
}

// A signal sent to the process while a worker thread saves, on a file system
// without unnamed files: the thread that takes the signal is not the saving
// one, so the save's hidden temporary file must still be removed (the
// handler passes the signal on to the saving thread) and the run end with
// 128 + SIGTERM.
TEST_F(Faults, ASignalFromOutsideReachesTheSaveOnAWorker) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    const std::string second = work("m33.png");
    ASSERT_TRUE(cv::imwrite(second, quor::test::star_field(90, 60, 33)));
    const std::string trace = aside.file("trace");
    ChildOptions options = batch({"--jobs", "2", "--output-dir", work("out"), "--to", "fits", input, second});
    options.args = {strace, "-f", "-qq", "-o", trace, "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=2000000",
                    "--", QUOR_BATCH_BINARY};
    options.args.insert(options.args.end(), {"--jobs", "2", "--output-dir", work("out"), "--to", "fits", input, second});
    options.environment = {quor::test::without_leak_checks()};
    options.refuse_unnamed_files = true;
    const pid_t tracer = quor::test::start_child(options);
    // The saving thread's id starts the trace's line; kill() on a thread's
    // id signals its whole process, as a user's kill would.
    pid_t saver = 0;
    for (int i = 0; i < 3000 && saver == 0; ++i) {
        const std::string lines = read_bytes(trace);
        const std::size_t at = lines.find(" fsync(");
        if (at != std::string::npos) saver = static_cast<pid_t>(std::stol(lines.substr(lines.rfind('\n', at) + 1)));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(saver, 0) << read_bytes(trace);
    ::kill(saver, SIGTERM);
    const ChildResult run = quor::test::finish_child(tracer, options);
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    for (const std::string& name : folder_entries(folder.path() / "work" / "out"))
        EXPECT_NE(name.front(), '.') << "a hidden temporary file was left: " << name;
}

// Two runs writing one new output: both pass the early "exists" check, and
// the name itself decides. The first is held for two seconds just before
// naming its file while the second runs whole; whichever names its file
// first wins, and the other refuses at that moment instead of replacing it.
TEST_F(Faults, TwoWritersOfOneNewOutput) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    const std::string output = work("m31.fits");
    const std::string trace = aside.file("first.trace");
    ChildOptions first = batch({input, output});
    first.args = {strace, "-qq", "-o", trace, "-e", "trace=linkat", "-e", "inject=linkat:delay_enter=2000000", "--",
                  QUOR_BATCH_BINARY, input, output};
    first.stderr_path = aside.file("first.stderr");
    first.environment = {quor::test::without_leak_checks()};
    const pid_t held = quor::test::start_child(first);
    for (int i = 0; i < 3000 && read_bytes(trace).find("linkat(") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ChildOptions second = batch({input, output});
    second.stderr_path = aside.file("second.stderr");
    const ChildResult b = quor::test::run_child(second);
    const ChildResult a = quor::test::finish_child(held, first);

    ASSERT_TRUE(a.exited && b.exited) << a.err << b.err;
    EXPECT_EQ(a.status + b.status, 1) << "one wins, one fails\n" << a.err << b.err;
    const std::string& loser = a.status == 1 ? a.err : b.err;
    EXPECT_NE(loser.find("m31.fits exists. quor-batch INPUT OUTPUT finishes INPUT into OUTPUT"), std::string::npos)
        << loser;
    EXPECT_EQ(read_bytes(output), new_file);
    EXPECT_EQ(folder_entries(folder.path() / "work"), (std::vector<std::string>{"m31.fits", "m31.png"}));
}

// A small file that claims a large picture, under an address-space limit
// set for the child: refused at once with the picture's size and the memory
// it needs, having touched no more than the program's own start-up needs.
TEST_F(Faults, MemoryRefusalUnderAnAddressSpaceLimit) {
    if (quor::test::under_address_sanitizer) GTEST_SKIP() << quor::test::no_address_space_limit_under_asan;
    constexpr rlim_t limit = rlim_t{1536} << 20;

    // A PNG of a few dozen bytes whose header says 20000 x 20000.
    const std::string png = work("claims.png");
    write_bytes(png, quor::test::png_claiming(20000, 20000));
    // A FITS header announcing 30000 x 30000 floats over a sparse file of
    // the full length: nothing tells it from a real picture but the memory.
    const std::string fits = work("claims.fits");
    write_bytes(fits, quor::test::fits_header(quor::test::fits_image_cards(-32, {30000, 30000})));
    std::filesystem::resize_file(fits, quor::test::fits_block + std::uintmax_t{30000} * 30000 * 4);

    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{png, work("out.png")}, "a 20000 x 20000 picture needs about "},
        {{"--preview", png, work("out.png")}, "a 20000 x 20000 picture needs about "},
        {{fits, work("out.png")}, "a 30000 x 30000 picture needs about "},
        {{"--preview", fits, work("out.png")}, "a 30000 x 30000 picture needs about "},
        // A dry run says what the run would.
        {{"--dry-run", png, work("out.png")}, "a 20000 x 20000 picture needs about "},
        {{"--dry-run", fits, work("out.png")}, "a 30000 x 30000 picture needs about "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        ChildOptions options = batch(c.args);
        options.address_space_limit = limit;
        const ChildResult run = quor::test::run_child(options);
        EXPECT_TRUE(run.exited) << "not killed";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" GB of memory; "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" are available"), std::string::npos) << run.err;
        EXPECT_LT(run.max_rss_kib, 256 * 1024) << "no allocation near the claimed size";
        EXPECT_FALSE(std::filesystem::exists(work("out.png")));
    }

    // A picture that fits is not refused under the same limit.
    ChildOptions fits_fine = batch({input, work("fine.png")});
    fits_fine.address_space_limit = limit;
    const ChildResult fine = quor::test::run_child(fits_fine);
    EXPECT_TRUE(fine.exited && fine.status == 0) << fine.err;
}

TEST_F(Faults, OutputDirIsCreatedWithItsParents) {
    const std::string dir = work("finished/tonight/fits");
    ChildOptions options = batch({"--output-dir", dir, "--to", "fits", input});
    const ChildResult run = quor::test::run_child(options);
    EXPECT_TRUE(run.exited && run.status == 0) << run.err;
    EXPECT_EQ(read_bytes(dir + "/m31.fits"), new_file);

    // A folder that cannot be made is this picture's failure, in words.
    write_bytes(work("plain"), "a file, not a folder");
    const ChildResult blocked = quor::test::run_child(batch({"--output-dir", work("plain/sub"), "--to", "png", input}));
    EXPECT_TRUE(blocked.exited);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("[1/1] " + input + ": FAILED: the output folder"), std::string::npos) << blocked.err;
}

// Run from a folder that has since been removed: full paths still work, and
// relative ones fail inside their picture's report instead of aborting.
TEST_F(Faults, RemovedWorkingFolderNeverAborts) {
    const std::string gone = folder.file("gone");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{input, work("full.png")}, 0, "[1/1] "},
        {{"m31.png", work("relative-input.png")}, 1, "[1/1] m31.png: FAILED: "},
        {{input, "relative-output.png"}, 1, "[1/1] " },
        {{"--output-dir", "out", "--to", "png", input, "m31.png"}, 1, "[2/2] m31.png: FAILED: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::filesystem::create_directory(gone);
        ChildOptions options = batch(c.args);
        options.working_folder = gone;
        options.remove_working_folder = true;
        const ChildResult run = quor::test::run_child(options);
        EXPECT_TRUE(run.exited) << "not aborted";
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("filesystem"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(std::filesystem::exists(work("full.png")));
}

// A FITS file cut short, or failing on the disk, after its header was
// checked: the reader reads the samples twice (once for the range, once
// for the picture) and checks every read. strace makes one of them find the
// end of the file (or an I/O error) in the first pass and in the second.
TEST_F(Faults, FitsReadFailingAfterTheHeaderCheck) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is not permitted)";
    // The file's first line is read twice, once when its header is read for
    // the memory check and once when it is loaded; then 200 x 200 x 3 float
    // samples in blocks of 2^16: two reads in the first pass, three (a block
    // of each plane) in the second.
    const std::string fits = work("sky.fits");
    std::vector<double> samples(200 * 200 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i % 251);
    write_bytes(fits, quor::test::fits_header(quor::test::fits_image_cards(-32, {200, 200, 3})) +
                          quor::test::fits_floating_data(-32, samples));
    const char* cut = "the file became shorter while it was read";
    const struct {
        const char* inject;
        const char* says;
    } cases[] = {
        {"pread64:retval=0:when=3", cut},
        {"pread64:retval=0:when=6", cut},
        {"pread64:error=EIO:when=4", "cannot read the FITS data: Input/output error"},
        {"pread64:error=EIO:when=7", "cannot read the FITS data: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inject);
        // -P: only the reads of the picture, not those of the loader.
        ChildOptions options = batch({});
        options.args = {strace, "-qq", "-o", "/dev/null", "-P", fits, "-e", "trace=pread64", "-e",
                        std::string("inject=") + c.inject, "--", QUOR_BATCH_BINARY, fits, work("out.png")};
        options.environment = {quor::test::without_leak_checks()};
        const ChildResult run = quor::test::run_child(options);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(work("out.png")));
    }
    // Untouched, the same file loads.
    const ChildResult fine = quor::test::run_child(batch({fits, work("out.png")}));
    EXPECT_TRUE(fine.exited && fine.status == 0) << fine.err;
}

}  // namespace

namespace {

// Every refusal of the shared table in quor-batch's words, which are the
// window's: the input is named once at the start of the line, the output
// (for a failed save) once after "could not save".
TEST(RefusalWords, SameAsTheWindowNamingTheFileOnce) {
    TempFolder folder;
    TempFolder aside;
    for (const quor::test::RefusalCase& c : quor::test::refusal_cases()) {
        SCOPED_TRACE(c.name);
        const std::string input = folder.file(c.input);
        if (c.make_input && !std::filesystem::exists(input)) c.make_input(input);
        const std::string output = folder.file(c.output.empty() ? "out.png" : c.output);
        ChildOptions options;
        options.args = {QUOR_BATCH_BINARY, input, output};
        options.stderr_path = aside.file("stderr");
        const ChildResult run = quor::test::run_child(options);
        EXPECT_TRUE(run.exited);
        if (c.batch_usage) {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err.rfind("quor-batch: " + output + ": " + c.words + "\n", 0), 0u) << run.err;
            EXPECT_FALSE(std::filesystem::exists(output));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("[1/1] " + input + ": FAILED: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(quor::test::occurrences(run.err, input), 1) << run.err;
        if (!c.output.empty()) {
            EXPECT_NE(run.err.find(": FAILED: could not save " + output + ": "), std::string::npos) << run.err;
            EXPECT_EQ(quor::test::occurrences(run.err, output), 1) << run.err;
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// What a run leaves: its status, its reports (times and the output folder
// left out) and its files.
struct RunOutcome {
    bool exited = false;
    int status = -1;
    std::string reports;
    std::map<std::string, std::string> files;
    bool operator==(const RunOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RunOutcome& o) {
    out << (o.exited ? "status " : "signal ") << o.status << ", " << o.files.size() << " files:\n" << o.reports;
    return out;
}

// Under a limit on memory, on open files or on threads, --jobs 4 and 16 give
// what --jobs 1 gives: pictures that do not fit together wait for each
// other or run alone, and a thread that cannot be started leaves the work to
// those there are. The address-space limits tried are the least under which
// one picture at a time writes them all, found by search, and a little more.
TEST_F(Faults, JobsUnderLimitsGiveWhatOneJobGives) {
    std::vector<std::string> inputs;
    for (int k = 0; k < 4; ++k) {
        inputs.push_back(work("in" + std::to_string(k) + ".png"));
        ASSERT_TRUE(cv::imwrite(inputs.back(), quor::test::random_bgr(600, 450, k + 1)));
    }
    const bool root = ::geteuid() == 0;
    if (root) std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    int runs = 0;
    const auto outcome = [&](const char* jobs, const std::function<void(ChildOptions&)>& limit, bool as_nobody) {
        const std::string out = work("out" + std::to_string(runs++));
        std::filesystem::create_directory(out);
        std::filesystem::permissions(out, std::filesystem::perms::all);
        std::vector<std::string> line = {QUOR_BATCH_BINARY, "--jobs", jobs, "--output-dir", out, "--to", "png"};
        line.insert(line.end(), inputs.begin(), inputs.end());
        ChildOptions options;
        options.args = as_nobody ? quor::test::as_user(quor::test::user_id("nobody", 65534),
                                                       quor::test::group_id("nogroup", 65534), line)
                                 : line;
        options.stderr_path = aside.file("stderr");
        limit(options);
        const ChildResult run = quor::test::run_child(options);
        RunOutcome o{run.exited, run.status, run.err, {}};
        for (std::size_t at; (at = o.reports.find(out)) != std::string::npos;) o.reports.replace(at, out.size(), "OUT");
        o.reports = std::regex_replace(o.reports, std::regex("[0-9]+\\.[0-9][0-9] s"), "T s");
        for (const std::string& name : folder_entries(out)) o.files[name] = read_bytes(out + "/" + name);
        std::filesystem::remove_all(out);
        return o;
    };
    struct Limit {
        std::string name;
        std::function<void(ChildOptions&)> set;
        bool as_nobody = false;
    };
    std::vector<Limit> limits;
    if (!quor::test::under_address_sanitizer) {
        const auto address_space = [](rlim_t mb) { return [mb](ChildOptions& o) { o.address_space_limit = mb << 20; }; };
        rlim_t low = 64, high = 4096;  // MB: fails, passes
        if (outcome("1", address_space(high), false).status == 0) {
            while (high - low > 4) {
                const rlim_t middle = (low + high) / 2;
                (outcome("1", address_space(middle), false).status == 0 ? high : low) = middle;
            }
            for (const rlim_t mb : {low, high, high + 16, high + 64})
                limits.push_back({"address space " + std::to_string(mb) + " MB", address_space(mb)});
        }
    }
    // The sanitizers' own checks need descriptors too (UBSan probes memory
    // through a pipe, and its type check, finding no pipe, takes an object
    // for a corrupt one), and under the lowest limits report what is theirs:
    // a picture holds its input open until it is saved, so at 10 the probe
    // finds none left.
    const std::vector<rlim_t> open_files =
        quor::test::under_address_sanitizer ? std::vector<rlim_t>{12, 16} : std::vector<rlim_t>{6, 8, 10};
    for (const rlim_t n : open_files)
        limits.push_back({"open files " + std::to_string(n), [n](ChildOptions& o) { o.open_files_limit = n; }});
    // Root is not held to RLIMIT_NPROC: the run is another user's. A
    // sanitizer's leak check, which needs a thread of its own, stays out.
    if (root)
        limits.push_back({"threads",
                          [](ChildOptions& o) {
                              o.process_limit = 1;
                              o.environment = {quor::test::without_leak_checks()};
                          },
                          true});
    int all_written = 0;
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        const RunOutcome one = outcome("1", limit.set, limit.as_nobody);
        ASSERT_TRUE(one.exited) << one;
        EXPECT_EQ(one.reports.find("terminate"), std::string::npos) << one;
        all_written += one.status == 0 && one.files.size() == inputs.size();
        for (const char* jobs : {"4", "16"}) {
            SCOPED_TRACE(jobs);
            EXPECT_EQ(outcome(jobs, limit.set, limit.as_nobody), one);
        }
    }
    EXPECT_GT(all_written, 0) << "no limit tried lets the pictures through";
}

}  // namespace
