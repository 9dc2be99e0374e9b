// quor-batch in a pipeline, as a user of find, xargs and mogrify runs it:
// lists of names, folders, dry runs, suffixes, short options, progress on a
// terminal, the closing line of an interrupted run, and the settings of a
// finished file taken up again. The real program, real files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::folder_entries;
using quor::test::read_bytes;
using quor::test::TempFolder;
using quor::test::write_bytes;

class Manners : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.png", "b.png", "c.png"})
            ASSERT_TRUE(cv::imwrite(at(name), quor::test::star_field(40, 30, name[0])));
        write_bytes(at("broken.png"), "not a picture");
    }

    std::string at(const std::string& name) const { return folder.file(name); }

    ChildOptions batch(std::vector<std::string> args) const {
        ChildOptions options;
        options.args = std::move(args);
        options.args.insert(options.args.begin(), QUOR_BATCH_BINARY);
        options.stdout_path = at(".stdout");
        options.stderr_path = at(".stderr");
        return options;
    }

    ChildResult run(std::vector<std::string> args) const {
        ChildResult result = quor::test::run_child(batch(std::move(args)));
        std::filesystem::remove(at(".stdout"));
        std::filesystem::remove(at(".stderr"));
        return result;
    }

    TempFolder folder;
};

// Report times vary: "(0.42 s)" and "in 1.23 s" read as "(T s)" and "in T s".
std::string timeless(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9]+\\.[0-9][0-9] s"), "T s");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// find -print0 | quor-batch -0 --files-from -: names with a newline inside
// come through a pipe whole.
TEST_F(Manners, NulSeparatedNamesThroughAPipe) {
    const std::string odd = at("we\nird.png");
    ASSERT_TRUE(cv::imwrite(odd, quor::test::star_field(20, 10)));
    ChildOptions options = batch({"-0", "--files-from", "-", "-o", at("out"), "-t", "png"});
    options.stdin_text = at("a.png") + '\0' + odd + '\0';
    const ChildResult child = quor::test::run_child(options);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(folder_entries(folder.path() / "out"), (std::vector<std::string>{"a.png", "we\nird.png"}));
    EXPECT_NE(child.err.find("we\\x0Aird.png -> "), std::string::npos) << child.err;

    // One name a line without --null.
    options = batch({"--files-from", "-", "--suffix", "-done"});
    options.stdin_text = at("b.png") + "\n" + at("c.png") + "\n";
    const ChildResult lines = quor::test::run_child(options);
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_TRUE(std::filesystem::exists(at("b-done.png")) && std::filesystem::exists(at("c-done.png")));
}

// A folder stands for the pictures inside it, in the order of their names.
TEST_F(Manners, AFolderOfPictures) {
    const ChildResult child = run({"-o", at("out"), "-t", "fits", "-j", "3", folder.path().string()});
    EXPECT_EQ(child.status, 1) << child.err;  // broken.png fails
    const std::vector<std::string> lines = lines_of(timeless(child.err));
    ASSERT_EQ(lines.size(), 5u) << child.err;
    const std::string dir = folder.path().string() + "/";
    EXPECT_EQ(lines[0], "[1/4] " + dir + "a.png -> " + at("out") + "/a.fits (T s)");
    EXPECT_EQ(lines[2].rfind("[3/4] " + dir + "broken.png: FAILED: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[4], "4 pictures in T s: 3 written, 0 skipped, 1 failed");
    EXPECT_EQ(folder_entries(folder.path() / "out"), (std::vector<std::string>{"a.fits", "b.fits", "c.fits"}));
}

// A dry run writes nothing, and its report and exit status are the real
// run's, with "would be written" for the time a picture took.
TEST_F(Manners, ADryRunPredictsTheRun) {
    const std::string out = at("out");
    std::filesystem::create_directory(out);
    write_bytes(out + "/b.png", "done before");
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--skip-existing"}, std::vector<std::string>{}, std::vector<std::string>{"--overwrite"}}) {
        SCOPED_TRACE(options.empty() ? "plain" : options.front());
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-o", out + "/new", "-t", "png", at("a.png"), at("broken.png")});
        std::vector<std::string> with_b = options;
        with_b.insert(with_b.end(), {"-o", out, "-t", "png", at("a.png"), at("b.png"), at("broken.png")});
        for (const auto& run_args : {args, with_b}) {
            std::vector<std::string> dry = run_args;
            dry.insert(dry.begin(), "--dry-run");
            const auto before = folder_entries(out);
            const ChildResult predicted = run(dry);
            EXPECT_EQ(folder_entries(out), before) << "a dry run writes nothing";
            const ChildResult real = run(run_args);
            EXPECT_EQ(predicted.status, real.status) << predicted.err << real.err;
            std::vector<std::string> expected = lines_of(timeless(real.err));
            std::vector<std::string> got = lines_of(predicted.err);
            ASSERT_EQ(got.size(), expected.size()) << predicted.err << real.err;
            for (std::size_t i = 0; i + 1 < got.size(); ++i)
                EXPECT_EQ(std::regex_replace(got[i], std::regex("\\(would be written\\)$"), "(T s)"), expected[i]);
            EXPECT_EQ(got.back().rfind("dry run of ", 0), 0u) << got.back();
            std::filesystem::remove_all(out + "/new");
            write_bytes(out + "/b.png", "done before");
            std::filesystem::remove(out + "/a.png");
        }
    }
}

// The usage errors that come before anything is read: a suffix that names
// the input itself, an output that is a folder, an output of no known
// format, a misspelt option with its suggestion.
TEST_F(Manners, RefusedBeforeAnythingIsRead) {
    std::filesystem::create_directory(folder.path() / "finished");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--suffix", "", at("a.png")}, "its own name as the output's"},
        {{at("a.png"), at("finished")}, "finished is a folder: to write into it, use --output-dir "},
        {{"--overwrite", at("a.png"), at("finished")}, "finished is a folder: to write into it, use --output-dir "},
        {{at("a.png"), at("out.xyz")}, "out.xyz: no picture format is known for the extension .xyz"},
        {{"--saturaton", "120", at("a.png"), at("out.png")}, "unknown option '--saturaton': did you mean --saturation?"},
        {{"--dryrun", at("a.png"), at("out.png")}, "did you mean --dry-run?"},
        {{"-o", at("out"), "-t", "png", "--settings-from", at("a.png"), at("b.png")}, "records no settings"},
    };
    const auto before = folder_entries(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const ChildResult child = run(c.args);
        EXPECT_EQ(child.status, 2) << child.err;
        EXPECT_NE(child.err.find(c.says), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("quor-batch: "), std::string::npos) << child.err;
        EXPECT_EQ(folder_entries(folder.path()), before);
    }
}

// A folder that cannot be made under a full path is not blamed on a
// missing working folder.
TEST_F(Manners, AnOutputFolderThatCannotBeMadeThere) {
    const ChildResult child = run({"--output-dir", "/proc/nope", "--to", "png", at("a.png")});
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.err.find("the output folder /proc/nope is missing and no folder can be created there"),
              std::string::npos)
        << child.err;
    EXPECT_EQ(child.err.find("relative"), std::string::npos) << child.err;
}

// SIGINT, SIGTERM or SIGHUP in the middle of a run: the counts so far and
// "interrupted", then the status of the signal.
TEST_F(Manners, AnInterruptedRunSaysHowFarItGot) {
    std::vector<std::string> args = {"-j", "1", "-o", at("out"), "-t", "png"};
    for (int i = 0; i < 8; ++i) {
        const std::string name = at("big" + std::to_string(i) + ".png");
        ASSERT_TRUE(cv::imwrite(name, quor::test::star_field(1200, 900, static_cast<std::uint64_t>(i))));
        args.push_back(name);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove_all(at("out"));
        const ChildOptions options = batch(args);
        std::filesystem::remove(options.stderr_path);  // the last run's report
        const pid_t pid = quor::test::start_child(options);
        ASSERT_GT(pid, 0);
        // Signalled once the first picture is reported.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (read_bytes(options.stderr_path).find("[1/8]") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, signal);
        const ChildResult child = quor::test::finish_child(pid, options);
        ASSERT_TRUE(child.exited) << "ended by the signal itself";
        EXPECT_EQ(child.status, 128 + signal);
        const std::vector<std::string> lines = lines_of(timeless(child.err));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("interrupted after T s, ([1-7]) of 8 pictures done: \\1 "
                                                              "written, 0 skipped, 0 failed")))
            << child.err;
    }
}

// On a terminal, a run of several pictures shows its progress in place
// below the reports, and takes it away before the closing line.
TEST_F(Manners, ProgressOnATerminal) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(screen, 0);
    // One picture at a time: each is reported, and the progress shown,
    // before the next begins. With pictures in flight together, small ones
    // can all finish before the first report, and the run then shows no
    // progress between its reports, which is right but not what this tests.
    ChildOptions options = batch({"-o", at("out"), "-t", "png", "-j", "1", at("a.png"), at("b.png"), at("c.png")});
    options.stderr_fd = screen;
    const pid_t pid = quor::test::start_child(options);
    ::close(screen);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    ::close(terminal);
    const ChildResult child = quor::test::finish_child(pid, options);
    EXPECT_EQ(child.status, 0);
    const std::string text = timeless(shown);
    EXPECT_NE(text.find(" elapsed, about "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\x1b[K[3/3] " + at("c.png") + " -> "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\x1b[K3 pictures in T s: 3 written, 0 skipped, 0 failed\r\n")) << text;

    // Not on a file: the reports alone.
    const ChildResult logged = run({"-o", at("out2"), "-t", "png", at("a.png"), at("b.png")});
    EXPECT_EQ(logged.err.find("elapsed"), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.find('\r'), std::string::npos);
}

// Tuned once, the night follows: the files written with --settings-from a
// saved FITS or TIFF are those the original options write, and a FITS
// output keeps its FITS source's header.
TEST_F(Manners, SettingsFromAFinishedFileRepeatTheRun) {
    quor::test::FitsHdu source{16, {40, 30}, {}, {{"EXPTIME", 300}, {"CRPIX1", 20.5}}};
    for (int i = 0; i < 40 * 30; ++i) source.stored.push_back((i * 37) % 4000);
    quor::test::write_fits_hdus(at("m31.fits"), {source});
    const std::vector<std::string> tuned = {"--magic", "70", "--noise-reduction", "5", "--blur", "2", "--enable-blur",
                                            "--opacity", "45", "--temperature", "-30", "--saturation", "120",
                                            "--contrast", "110"};
    for (const char* ext : {"fits", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string frame = at(std::string("frame.") + ext);
        std::vector<std::string> args = tuned;
        args.insert(args.end(), {"--overwrite", at("m31.fits"), frame});
        ASSERT_EQ(run(args).status, 0);
        std::vector<std::string> direct = tuned;
        direct.insert(direct.end(), {"-o", at("direct"), "-t", ext, at("a.png"), at("m31.fits")});
        ASSERT_EQ(run(direct).status, 0);
        const ChildResult repeated = run({"--settings-from", frame, "-o", at("again"), "-t", ext, at("a.png"), at("m31.fits")});
        ASSERT_EQ(repeated.status, 0) << repeated.err;
        for (const char* name : {"a.", "m31."})
            EXPECT_EQ(read_bytes(at("again/") + name + ext), read_bytes(at("direct/") + name + ext)) << name;
    }
    const auto keywords = quor::test::inspect_fits(at("again/m31.fits")).keywords;
    for (const char* key : {"EXPTIME", "CRPIX1", "QUORSET", "HISTORY"})
        EXPECT_NE(std::find(keywords.begin(), keywords.end(), key), keywords.end()) << key;
}

}  // namespace
