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
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "imageio/image_io.h"
#include "processing/recipe.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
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
    // Under each report the progress line comes back with the new count at
    // once, never for a moment with the count before it.
    const std::regex report_then_progress("\\[([0-9])/3\\] [^\r\n]* -> [^\r\n]*\\(T s\\)\r\n\\[([0-9])/3\\]");
    int reports = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), report_then_progress), end; m != end; ++m, ++reports)
        EXPECT_EQ((*m)[2], (*m)[1]) << m->str();
    EXPECT_EQ(reports, 3) << "each report with the progress line under it: " << text;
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

// quor-batch *.fit in a folder of two frames is the two-name form: it must
// not lead a user into writing the first frame, finished, over the second.
// A FITS or TIFF file that records no QUOR settings is not replaced there,
// even with --overwrite; a file QUOR wrote, or another format, is. The
// forms that name their outputs keep --overwrite as it is.
TEST_F(Manners, TwoNamesNeverReplaceAPictureQuorDidNotMake) {
    const auto raw_frame = [](const std::string& path) {
        std::vector<double> stored;
        for (int i = 0; i < 40 * 30; ++i) stored.push_back((i * 37) % 4000);
        quor::test::write_fits(path, 16, {40, 30}, stored, {{"EXPTIME", 300}});
    };
    const cv::Mat picture = quor::test::star_field(40, 30, 5);
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool quor_made;
    } outputs[] = {
        {"f0002.fit", raw_frame, false},
        // A stack from another program: a 16-bit TIFF whose description is
        // not a recipe, and one without a description, named .tiff.
        {"stack.tif",
         [&](const std::string& path) {
             quor::imageio::save_image(path, picture, quor::imageio::IfExists::replace,
                                       {{}, "Stacked: 24 frames, kappa-sigma", "Stacker 2.1"});
         },
         false},
        {"stack.tiff", [&](const std::string& path) { ASSERT_TRUE(cv::imwrite(path, cv::Mat(30, 40, CV_16UC3, cv::Scalar(9, 99, 999)))); },
         false},
        {"finished.fits",
         [&](const std::string& path) {
             ASSERT_EQ(run({"--saturation", "120", at("a.png"), path}).status, 0);
         },
         true},
        {"finished.png", [&](const std::string& path) { ASSERT_TRUE(cv::imwrite(path, picture)); }, true},
    };
    raw_frame(at("f0001.fit"));
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.name);
        const std::string output = at(o.name);
        o.make(output);
        const std::string before = read_bytes(output);

        // Without --overwrite: what the form does, how to finish several
        // pictures, and --overwrite only where it would be right.
        const ChildResult refused = run({at("f0001.fit"), output});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("quor-batch INPUT OUTPUT finishes INPUT into OUTPUT"), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("-o DIR -t EXT"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--suffix"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("(use --overwrite)"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("use --overwrite only to replace OUTPUT with the finished INPUT") != std::string::npos,
                  o.quor_made)
            << refused.err;

        const ChildResult overwrite = run({"--overwrite", at("f0001.fit"), output});
        if (o.quor_made) {
            EXPECT_EQ(overwrite.status, 0) << overwrite.err;
            EXPECT_TRUE(read_bytes(output) != before) << "replaced";
        } else {
            EXPECT_EQ(overwrite.status, 1) << overwrite.err;
            EXPECT_TRUE(read_bytes(output) == before) << "never replaced";
            EXPECT_NE(overwrite.err.find("records no QUOR settings"), std::string::npos) << overwrite.err;
            EXPECT_NE(overwrite.err.find("remove it first if that is really meant"), std::string::npos) << overwrite.err;
            // A dry run says the same.
            EXPECT_EQ(run({"--dry-run", "--overwrite", at("f0001.fit"), output}).status, 1);
        }
    }
    // Written with -o DIR, a raw frame there is replaced with --overwrite,
    // as that form has always done.
    std::filesystem::create_directory(at("out"));
    raw_frame(at("out/f0001.fit"));
    const std::string before = read_bytes(at("out/f0001.fit"));
    EXPECT_EQ(run({"--overwrite", "-o", at("out"), "-t", "fit", at("f0001.fit")}).status, 0);
    EXPECT_TRUE(read_bytes(at("out/f0001.fit")) != before);
}

// The values given on the command line win over those --settings-from
// reads, before it as well as after it.
TEST_F(Manners, OptionsGivenWinOverSettingsFrom) {
    ASSERT_EQ(run({"--saturation", "141", "--contrast", "120", at("a.png"), at("tuned.tif")}).status, 0);
    const std::vector<std::vector<std::string>> orders = {
        {"--saturation", "150", "--settings-from", at("tuned.tif")},
        {"--settings-from", at("tuned.tif"), "--saturation", "150"},
    };
    ASSERT_EQ(run({"--saturation", "150", "--contrast", "120", at("b.png"), at("direct.tif")}).status, 0);
    for (const auto& options : orders) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--overwrite", at("b.png"), at("out.tif")});
        ASSERT_EQ(run(args).status, 0);
        const quor::ParsedRecipe saved = quor::parse_recipe_text(quor::imageio::read_recipe(at("out.tif")).value_or(""));
        ASSERT_TRUE(saved.ok) << saved.error;
        EXPECT_EQ(saved.values.sat, 150);
        EXPECT_EQ(saved.values.contrast, 120) << "the rest from the file";
        EXPECT_TRUE(read_bytes(at("out.tif")) == read_bytes(at("direct.tif")));
    }
}

// --help says what Blur 0 with --enable-blur does, and the run does it:
// no blur at all.
TEST_F(Manners, HelpSaysWhatBlurZeroDoes) {
    const ChildResult help = run({"--help"});
    const std::size_t blur = help.out.find("  --blur N");
    ASSERT_NE(blur, std::string::npos) << help.out;
    const std::string text = help.out.substr(blur, help.out.find("  --", blur + 4) - blur);
    EXPECT_EQ(text.find("at least 1"), std::string::npos) << text;
    EXPECT_NE(text.find("0 leaves it unblurred"), std::string::npos) << text;
    const ChildResult on = run({"--blur", "0", "--enable-blur", at("a.png"), at("on.png")});
    ASSERT_EQ(on.status, 0) << on.err;
    ASSERT_EQ(run({"--blur", "0", at("a.png"), at("off.png")}).status, 0);
    EXPECT_TRUE(read_bytes(at("on.png")) == read_bytes(at("off.png")));
}

// -o DIR without -t: each output keeps its input's format, a compressed
// FITS input's being FITS, as --suffix without -t does.
TEST_F(Manners, AnOutputFolderWithoutToKeepsEachFormat) {
    std::vector<double> stored;
    for (int i = 0; i < 40 * 30; ++i) stored.push_back(i % 700);
    quor::test::write_fits(at("m31.fits"), 16, {40, 30}, stored);
    write_bytes(at("m33.fits.gz"), quor::test::gzip_bytes(read_bytes(at("m31.fits"))));
    const ChildResult child = run({"-o", at("out"), at("a.png"), at("m31.fits"), at("m33.fits.gz")});
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(folder_entries(folder.path() / "out"), (std::vector<std::string>{"a.png", "m31.fits", "m33.fits"}));
    EXPECT_EQ(read_bytes(at("out/a.png")).substr(1, 3), "PNG");
    for (const char* fits : {"out/m31.fits", "out/m33.fits"})
        EXPECT_EQ(read_bytes(at(fits)).substr(0, 9), "SIMPLE  =") << fits;
}

// A list written with Windows line endings: each name ends in a carriage
// return, which is kept (names are bytes), and the report says why the
// file is not there. A name that really ends in one is finished.
TEST_F(Manners, AListWithWindowsLineEndings) {
    ASSERT_TRUE(cv::imwrite(at("c.png"), quor::test::star_field(20, 10)));
    std::filesystem::copy_file(at("c.png"), at("odd.png\r"));
    ChildOptions options = batch({"--files-from", "-", "-o", at("out"), "-t", "png"});
    options.stdin_text = at("a.png") + "\r\n" + at("b.png") + "\r\n" + at("odd.png") + "\r\n";
    const ChildResult child = quor::test::run_child(options);
    EXPECT_EQ(child.status, 1);
    const std::vector<std::string> lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 4u) << child.err;
    for (const char* name : {"a.png", "b.png"}) {
        SCOPED_TRACE(name);
        const std::string line = lines[name[0] == 'a' ? 0 : 1];
        EXPECT_NE(line.find(std::string(name) + "\\x0D: FAILED: the file does not exist; "), std::string::npos) << line;
        EXPECT_NE(line.find("the list seems to have Windows line endings"), std::string::npos) << line;
    }
    EXPECT_NE(lines[2].find("odd.png\\x0D -> "), std::string::npos) << lines[2];
    EXPECT_EQ(folder_entries(folder.path() / "out"), std::vector<std::string>{"odd.png"});
}

}  // namespace
