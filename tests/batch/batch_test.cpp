// quor-batch as a user runs it: the real binary, real files, exit statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "support/batch_output.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/tiff_fixture.h"

namespace {

using quor::test::folder_entries;
using quor::test::read_bytes;
using quor::test::write_bytes;
using quor::test::same_pixels;
using quor::test::TempFolder;

// Runs the quor-batch program as a child process on pictures made in a temporary folder, then
// checks its exit status, its report text and the files it leaves. run_batch turns one run into a
// BatchRun, and the Batch fixture gives each test a fresh folder holding one 90 by 60 picture.
// Tests that need stderr closed or broken fill in ChildOptions themselves, since run_batch sends
// stderr to a file. Expected pixels and bytes come from calling the library inside the test, not
// from stored samples. Status 0 means success, 1 that some picture failed, and 2 a wrong command
// line.
struct BatchRun {
    int status;  // the exit status, or -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs quor-batch with `args` (no shell involved) and collects its streams.
// `environment` ("NAME=value") is added to the test's own.
BatchRun run_batch(const TempFolder& folder, std::vector<std::string> args,
                   const std::vector<std::string>& environment = {}) {
    quor::test::ChildOptions options;
    options.args = std::move(args);
    // The program goes in front, so callers pass just what a user would type after its name.
    options.args.insert(options.args.begin(), QUOR_BATCH_BINARY);
    // Both capture files lie in the test's own folder. They have to be gone again before this
    // function returns, because tests compare the folder's listing before and after a run.
    options.stdout_path = folder.file(".stdout");
    options.stderr_path = folder.file(".stderr");
    options.environment = environment;
    const quor::test::ChildResult child = quor::test::run_child(options);
    std::filesystem::remove(options.stdout_path);
    std::filesystem::remove(options.stderr_path);
    // After a signal, child.status holds the signal's number, which could be taken for an exit
    // status. It is replaced by -1, which no exit status equals.
    return {child.exited ? child.status : -1, child.out, child.err};
}

// googletest builds a new fixture for each test, so no test sees another's files. The picture
// stays in memory as the reference; PNG is lossless, so input holds exactly its pixels.
class Batch : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so tests may rely on input being
    // there.
    void SetUp() override {
        picture = quor::test::star_field(90, 60);
        input = folder.file("m31.png");
        ASSERT_TRUE(cv::imwrite(input, picture));
    }

    TempFolder folder;
    cv::Mat picture;
    std::string input;
};

// The batch file must be byte for byte what the library's finish (load,
// chain, save) makes: the window's own path.
TEST_F(Batch, WritesWhatTheLibraryWrites) {
    // These are the same settings as the options below, in the order magic, noise reduction, blur,
    // blur switch, opacity, temperature, saturation, contrast. The numbers all differ, so two
    // options swapped on the way would change the result. Change both places together.
    const quor::AdjustmentValues values{70, 5, 2, true, 45, -30, 120, 110};
    for (const char* name : {"out.tif", "out.fits", "out.jpg"}) {
        SCOPED_TRACE(name);
        const BatchRun run = run_batch(folder, {"--magic", "70", "--noise-reduction", "5", "--blur", "2", "--enable-blur",
                                           "--opacity", "45", "--temperature", "-30", "--saturation", "120",
                                           "--contrast", "110", input, folder.file(name)});
        ASSERT_EQ(run.status, 0) << run.err;
        // Reports go to stderr; stdout stays empty for a run that writes pictures.
        EXPECT_TRUE(run.out.empty());
        EXPECT_NE(run.err.find("[1/1] " + input + " -> " + folder.file(name)), std::string::npos) << run.err;

        // The FITS and 16-bit TIFF files record the settings, as the
        // window's save does.
        const std::string expected = folder.file(std::string("expected-") + name);
        // The library saves under another name and the whole files are compared, so recorded
        // settings count as well as pixels. Lossy JPEG can be compared this way because both files
        // come from the same pixels through the same writer.
        quor::test::finish_as_quor_batch(input, expected, values);
        EXPECT_EQ(read_bytes(folder.file(name)), read_bytes(expected));
    }
}

// No option is given here, so the program's own defaults have to equal a default-built
// AdjustmentValues, which is what the empty braces pass to process_image.
TEST_F(Batch, DefaultsAreTheWindowsStartValues) {
    ASSERT_EQ(run_batch(folder, {input, folder.file("out.png")}).status, 0);
    EXPECT_TRUE(same_pixels(cv::imread(folder.file("out.png")), quor::process_image(picture, {})));
}

TEST_F(Batch, PreviewWritesTheFittedResult) {
    // An ordinary picture, a tiny one and a very flat one. The expected size is taken from
    // preview_size, so the test holds no size limit of its own.
    for (const cv::Size size : {cv::Size(90, 60), cv::Size(3, 3), cv::Size(1002, 2)}) {
        const std::string in = folder.file("in.png");
        const cv::Mat original = quor::test::random_bgr(size.width, size.height);
        ASSERT_TRUE(cv::imwrite(in, original));
        // Each round uses the same two file names again, so from the second round on the output
        // exists and --overwrite is needed.
        const BatchRun run = run_batch(folder, {"--preview", "--overwrite", in, folder.file("p.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        const cv::Mat out = cv::imread(folder.file("p.png"));
        EXPECT_EQ(out.size(), quor::preview_size(size));
        // The order matters: the picture is fitted first and the fitted one is processed.
        // Processing at full size and shrinking afterwards need not give the same pixels.
        EXPECT_TRUE(same_pixels(out, quor::process_image(quor::fit_for_preview(original), {})));
    }
}

TEST_F(Batch, OutputDirNamesEachOutputAfterItsInput) {
    std::filesystem::create_directory(folder.path() / "out");
    // A name with a dot inside its stem: only the last extension may be exchanged, so ngc.7000.tif
    // becomes ngc.7000.fits and not ngc.fits.
    ASSERT_TRUE(cv::imwrite(folder.file("ngc.7000.tif"), picture));
    // --to takes the extension with or without its leading dot.
    for (const char* ext : {"fits", ".png"}) {
        const BatchRun run = run_batch(folder, {"--output-dir", folder.file("out"), "--to", ext, input,
                                           folder.file("ngc.7000.tif")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("[2/2]"), std::string::npos);
    }
    // Two inputs in two formats leave four files, since the second run adds to the folder and
    // removes nothing. The comparison is of ordered lists, so the names have to be written here in
    // sorted order.
    EXPECT_EQ(folder_entries(folder.path() / "out"), (std::vector<std::string>{"m31.fits", "m31.png", "ngc.7000.fits", "ngc.7000.png"}));
}

// Compressed FITS and float TIFF files finish as the library loads them, and
// a compressed FITS name loses its compression suffix with its extension.
TEST_F(Batch, CompressedFitsAndFloatTiffByTheirNames) {
    const std::string plain = folder.file("plain.fits");
    quor::imageio::save_image(plain, picture);
    write_bytes(folder.file("m31.fits.gz"), quor::test::gzip_bytes(read_bytes(plain)));
    std::vector<double> ramp(5400);
    // One value for each of the 90 by 60 pixels: seven times the column, less the row. For example
    // i = 95 is column 5 of row 1 and gives 35 - 1 = 34. The values run from -59 to 623, which
    // fits the signed 16-bit samples asked for below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i % 90) * 7.0 - static_cast<double>(i / 90);
    quor::test::write_compressed_fits(folder.file("m42.FITS.FZ"), quor::test::FitsCompression{RICE_1},
                                      quor::test::FitsHdu{16, {90, 60}, ramp, {}});
    quor::test::write_compressed_fits(folder.file("m45.fz"), quor::test::FitsCompression{GZIP_1},
                                      quor::test::FitsHdu{16, {90, 60}, ramp, {}});
    quor::test::TiffSpec spec;
    spec.width = 90;
    spec.height = 60;
    spec.samples = 3;
    spec.photometric = PHOTOMETRIC_RGB;
    std::vector<double> unit(static_cast<std::size_t>(90 * 60 * 3));
    // Samples step from 0.00 to 1.00 in hundredths and start again: i = 100 gives 1.0 and i = 101
    // gives 0. The cycle of 101 does not divide a row's 270 samples, so rows differ.
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<double>(i % 101) / 100.0;
    quor::test::write_tiff(folder.file("stack.tif"), spec, unit);
    // The names cover a double extension, the same in capitals, a compression suffix with no .fits
    // before it, and a plain extension.
    const std::vector<std::string> inputs = {folder.file("m31.fits.gz"), folder.file("m42.FITS.FZ"), folder.file("m45.fz"),
                                             folder.file("stack.tif")};
    // The output folder has not been made beforehand; the run has to create it.
    std::vector<std::string> args = {"--output-dir", folder.file("out"), "--to", "png"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const BatchRun run = run_batch(folder, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder_entries(folder.path() / "out"),
              (std::vector<std::string>{"m31.png", "m42.png", "m45.png", "stack.png"}));
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        const std::string name = std::filesystem::path(in).filename().string();
        // Cutting at the first dot strips double extensions too, so m42.FITS.FZ gives m42. It
        // works because no stem in this list has a dot of its own.
        const std::string stem = name.substr(0, name.find('.'));
        const std::string expected = folder.file("expected-" + stem + ".png");
        quor::imageio::save_image(expected, quor::process_image(quor::imageio::load_image(in), {}));
        EXPECT_EQ(read_bytes(folder.file("out/" + stem + ".png")), read_bytes(expected));
    }
}

TEST_F(Batch, OneFailingPictureDoesNotStopTheOthers) {
    std::filesystem::create_directory(folder.path() / "out");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child reads the file.
    std::ofstream(folder.file("broken.png")) << "not a picture";
    ASSERT_TRUE(cv::imwrite(folder.file("later.png"), picture));
    // The broken picture stands between two good ones: m31.png shows that work already done is
    // kept, later.png that the run goes on after a failure.
    const BatchRun run = run_batch(folder, {"--output-dir", folder.file("out"), "--to", "png", input,
                                       folder.file("broken.png"), folder.file("later.png")});
    // One failure is enough for status 1, even though two pictures were written.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("broken.png"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "m31.png"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "later.png"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out" / "broken.png"));
}

TEST_F(Batch, ExistingOutputIsLeftAloneWithoutOverwrite) {
    const std::string out = folder.file("keep.png");
    // The old content is no picture at all, so any write to the file would show in the comparison
    // below.
    std::ofstream(out) << "precious";
    const BatchRun refused = run_batch(folder, {input, out});
    EXPECT_EQ(refused.status, 1);
    // The refusal has to name the option that would allow the write.
    EXPECT_NE(refused.err.find("--overwrite"), std::string::npos) << refused.err;
    EXPECT_EQ(read_bytes(out), "precious");

    EXPECT_EQ(run_batch(folder, {"--overwrite", input, out}).status, 0);
    EXPECT_TRUE(same_pixels(cv::imread(out), quor::process_image(picture, {})));
}

TEST_F(Batch, NeverWritesOverItsOwnInput) {
    const std::string before = read_bytes(input);
    // With --overwrite given, an existing output is no reason to refuse. The failure therefore has
    // to come from output and input being the same file.
    const BatchRun run = run_batch(folder, {"--overwrite", input, input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_bytes(input), before);
}

// One wrong command line and one piece of text its message must hold. A line whose message must
// name two things is listed twice, as with --opacity 101, once for the option and once for its
// range.
struct UsageCase {
    std::vector<std::string> args;
    std::string names;  // the message must name this
};

TEST_F(Batch, UsageErrorsExitWithTwoAndTouchNothing) {
    const std::string out = folder.file("out.png");
    // Numbers lie just outside their range, such as 101 for 0 to 100 and 49 for 50 to 150, so a
    // limit that is off by one shows.
    const UsageCase cases[] = {
        {{"--opacity", "101", "IN", out}, "--opacity"},
        {{"--opacity", "101", "IN", out}, "0 to 100"},
        {{"--temperature", "-101", "IN", out}, "--temperature"},
        {{"--contrast", "49", "IN", out}, "50 to 150"},
        {{"--magic", "5.5", "IN", out}, "--magic"},
        {{"--noise-reduction", "many", "IN", out}, "--noise-reduction"},
        {{"--saturation", "IN", out}, "--saturation"},
        {{"--blur", "", "IN", out}, "--blur"},
        {{"--sparkle", "IN", out}, "sparkle"},
        {{"IN"}, "OUTPUT"},
        {{}, "INPUT"},
        {{"IN", out, "extra"}, "too many"},
        {{"--output-dir", folder.file("d")}, "INPUT"},
        {{"--to", "png", "IN"}, "--output-dir"},
        {{"--output-dir", folder.file("d"), "--to", "png"}, "INPUT"},
        {{"--opacity"}, "--opacity"},
        {{"--skip-existing", "--overwrite", "IN", out}, "--skip-existing"},
        {{"--overwrite", "--output-dir", folder.file("d"), "--to", "png", "--skip-existing", "IN"}, "--overwrite"},
        // A format no writer has fails before any picture is read and
        // before the folder is made.
        {{"--output-dir", folder.file("d/e"), "--to", "xyz", "IN"}, "xyz"},
        {{"--output-dir", folder.file("d"), "--to", ".nope", "IN"}, "--to .nope: no picture format is known"},
        {{"--preview=yes", "IN", out}, "--preview takes no value"},
        {{"--o", "IN", out}, "ambiguous"},
        {{"--jobs", "0", "IN", out}, "--jobs takes a whole number from 1 to "},
        {{"--jobs", "two", "IN", out}, "--jobs"},
        // A stretch's value is checked before any picture is read.
        {{"--stretch", "0.5", "IN", out}, "give auto, or BLACK,MIDTONES[,WHITE]"},
        {{"--stretch", "0.3,0.5,0.2", "--output-dir", folder.file("d"), "--to", "png", "IN"}, "BLACK must lie below WHITE"},
        {{"--stretch", "0,1", "IN", out}, "MIDTONES must lie strictly between 0 and 1"},
    };
    // Taken once before all cases: none may leave an output, an output folder or a parent folder
    // behind, so the same list holds after each run.
    const auto before = folder_entries(folder.path());
    for (const UsageCase& c : cases) {
        std::vector<std::string> args = c.args;
        // The word IN becomes the path of the fixture's picture, which exists, so a missing input
        // cannot be the cause of the error. The change is made in a copy; the failure text is
        // built from c.args and keeps the short word.
        for (std::string& a : args)
            if (a == "IN") a = input;
        const BatchRun run = run_batch(folder, args);
        std::string line;
        for (const std::string& a : c.args) line += a + ' ';
        // Status 2 sets a wrong command line apart from status 1, which means that a picture
        // failed.
        EXPECT_EQ(run.status, 2) << line << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << line << "\n" << run.err;
        EXPECT_EQ(folder_entries(folder.path()), before) << line;
    }
}

TEST_F(Batch, HelpAndVersion) {
    // Help that was asked for is a success and goes to stdout, not to stderr.
    const BatchRun help = run_batch(folder, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--magic", "--noise-reduction", "--enable-blur", "--preview", "--overwrite", "--to"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find("default 50"), std::string::npos);
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: quor-batch [OPTIONS] ", 0), 0u) << "the program's name, not its path";
    // Each control in the table's own words, however the lines are broken.
    std::string words;
    // Spaces and line breaks are dropped here and spaces from each description below, so a
    // description wrapped and indented over two lines still matches.
    for (const char c : help.out)
        if (c != '\n' && c != ' ') words += c;
    const auto squeezed = [](std::string_view text) {
        std::string s;
        for (const char c : text)
            if (c != ' ') s += c;
        return s;
    };
    // The loop goes through the library's own table, so a control added there is expected in the
    // help without a change here.
    for (const quor::SliderControl& control : quor::slider_controls)
        EXPECT_NE(words.find(squeezed(control.description)), std::string::npos) << control.name;
    EXPECT_NE(words.find(squeezed(quor::blur_switch.description)), std::string::npos);
    // It ends with its examples: one picture, a folder of frames, the
    // settings of a finished frame, and a list of names through a pipe.
    const std::string examples = help.out.substr(help.out.find("\nExamples:\n"));
    // Counts the lines that start with the program's name after four spaces. A wrapped
    // continuation line is not counted, nor is an example that begins with another command and
    // pipes into quor-batch.
    std::size_t commands = 0;
    for (std::size_t at = examples.find("\n    quor-batch "); at != std::string::npos;
         at = examples.find("\n    quor-batch ", at + 1))
        ++commands;
    EXPECT_EQ(commands, 3u) << examples;
    for (const char* option : {" --output-dir ", " --settings-from ", " --files-from - "})
        EXPECT_NE(examples.find(option), std::string::npos) << option << examples;
    const BatchRun version = run_batch(folder, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("1.3"), std::string::npos);
    EXPECT_NE(version.out.find("\nLicense GPL-3.0-or-later: "), std::string::npos) << version.out;
}

// File names are bytes: a Latin-1 name is neither "missing" nor written under
// another name, two names differing in one such byte stay two files, and the
// report shows each byte escaped rather than replaced. The locale must not
// matter.
TEST_F(Batch, FileNamesAreTheBytesGiven) {
    // The two names differ in one byte. A C++ hex escape runs on for as long as hex digits follow,
    // so it ends here because s is not one; a letter from a to f in that place would need the
    // literal split.
    const std::string e9 = "m\xe9sier", e8 = "m\xe8sier";
    ASSERT_TRUE(cv::imwrite(folder.file(e9 + ".png"), picture));
    // A different picture from the first, so that the comparison below can tell whether one output
    // took the other's place.
    ASSERT_TRUE(cv::imwrite(folder.file(e8 + ".png"), quor::test::star_field(90, 60, 11)));
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        // LC_ALL overrides LANG and the other locale variables, so the test machine's own settings
        // cannot decide the result.
        const std::vector<std::string> environment = {std::string("LANG=") + locale, std::string("LC_ALL=") + locale};
        const std::string dir = folder.file("d\xe9r-" + std::string(locale));
        const BatchRun run = run_batch(folder, {"--output-dir", dir, "--to", "png", folder.file(e9 + ".png"),
                                           folder.file(e8 + ".png")}, environment);
        ASSERT_EQ(run.status, 0) << run.err;
        // The names are ordered by byte, so 0xE8 comes before 0xE9.
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{e8 + ".png", e9 + ".png"}));
        EXPECT_TRUE(same_pixels(cv::imread(dir + "/" + e9 + ".png"), quor::process_image(picture, {})));
        EXPECT_FALSE(same_pixels(cv::imread(dir + "/" + e9 + ".png"), cv::imread(dir + "/" + e8 + ".png")));
        EXPECT_NE(run.err.find("m\\xE9sier.png -> "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("/d\\xE9r-" + std::string(locale) + "/m\\xE8sier.png"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD: " << run.err;

        // The same check for the form with one input and a named output, where the odd byte is in
        // the output name given by the user.
        const std::string out = folder.file("o\xe9ut-" + std::string(locale) + ".png");
        const BatchRun single = run_batch(folder, {folder.file(e9 + ".png"), out}, environment);
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_TRUE(same_pixels(cv::imread(out), quor::process_image(picture, {})));
        EXPECT_NE(single.err.find("/o\\xE9ut-" + std::string(locale) + ".png ("), std::string::npos) << single.err;
    }
}

// How a name that cannot be printed as it is shows in a report: valid UTF-8
// unchanged, everything else as \xHH, a backslash doubled, so that no two
// names show alike and nothing reaches the terminal as a control.
TEST_F(Batch, ReportsEscapeWhatCannotBePrinted) {
    // Each file name with the form a report must show. The C1 control and the right-to-left
    // override are well-formed UTF-8 but are escaped because they act on the display. The
    // overlong, surrogate and cut-off sequences are not valid UTF-8. The name with a real
    // backslash before x41 shows it doubled, so it cannot be read as an escaped byte.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"Ω-nebula.png", "Ω-nebula.png"},
        {"m\xe9sier.png", "m\\xE9sier.png"},
        {"new\nline.png", "new\\x0Aline.png"},
        {"bell\x07\x7f.png", "bell\\x07\\x7F.png"},
        {"esc\x1b[31m.png", "esc\\x1B[31m.png"},
        {"back\\x41.png", "back\\\\x41.png"},
        {"c1\xc2\x85.png", "c1\\xC2\\x85.png"},                       // NEL, a C1 control
        {"rtl\xe2\x80\xae.png", "rtl\\xE2\\x80\\xAE.png"},            // right-to-left override
        {"overlong\xc0\xae.png", "overlong\\xC0\\xAE.png"},
        {"surrogate\xed\xa0\x80.png", "surrogate\\xED\\xA0\\x80.png"},
        {"cut\xe2\x82", "cut\\xE2\\x82"},
        {"astral\xf0\x9f\x94\xad.png", "astral\xf0\x9f\x94\xad.png"},  // a telescope
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // None of these files is created. The run fails at once with a single line holding the
        // name, which lets the whole of stderr be compared.
        const std::string in = folder.file(c.name);
        const BatchRun run = run_batch(folder, {in, folder.file("out.png")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "[1/1] " + folder.file(c.shown) + ": FAILED: the file does not exist\n");
    }
}

// Reports go to a pipe whose reader has gone before the first line
// (quor-batch ... 2>&1 | head -1 after head has ended): every picture is still
// finished and the status is the documented one, not death by SIGPIPE.
TEST_F(Batch, AClosedLogDoesNotStopTheRun) {
    ASSERT_TRUE(cv::imwrite(folder.file("later.png"), picture));
    std::ofstream(folder.file("broken.png")) << "not a picture";
    // The second list has a failure in the middle, so the lost reader must neither turn 0 into 1
    // nor hide a real failure.
    const struct {
        std::vector<std::string> inputs;
        int status;
    } cases[] = {
        {{input, folder.file("later.png")}, 0},
        {{input, folder.file("broken.png"), folder.file("later.png")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The folder is named after the expected status, out0 or out1, so the second case cannot
        // pass on files the first one left.
        const std::filesystem::path dir = folder.path() / ("out" + std::to_string(c.status));
        quor::test::ChildOptions options;
        options.args = {QUOR_BATCH_BINARY, "--output-dir", dir.string(), "--to", "png"};
        options.args.insert(options.args.end(), c.inputs.begin(), c.inputs.end());
        options.stderr_to_closed_pipe = true;
        const quor::test::ChildResult child = quor::test::run_child(options);
        // Death by SIGPIPE would show here as a child that did not exit by itself.
        ASSERT_TRUE(child.exited) << "ended by signal " << child.status;
        EXPECT_EQ(child.status, c.status);
        EXPECT_TRUE(same_pixels(cv::imread((dir / "m31.png").string()), quor::process_image(picture, {})));
        EXPECT_TRUE(std::filesystem::exists(dir / "later.png"));
    }
}

// Started with stderr closed (2>&-), the run's first file would get
// descriptor 2 and the reports would be written into a picture being saved:
// every output must be the file a run with stderr open writes, whatever
// --jobs, and the status the usual one.
TEST_F(Batch, AClosedStderrNeverEndsUpInAPicture) {
#ifdef QUOR_BATCH_EMULATED
    GTEST_SKIP() << "in the emulator, the closed descriptor is the emulator's to fill first";
#endif
    std::vector<std::string> inputs;
    for (int k = 0; k < 6; ++k) {
        inputs.push_back(folder.file("in" + std::to_string(k) + ".png"));
        // The widths run from 120 to 170, so no two pictures are alike and an output saved under
        // another's name would show.
        ASSERT_TRUE(cv::imwrite(inputs.back(), quor::test::star_field(120 + 10 * k, 80, k + 1)));
    }
    for (const char* ext : {"fits", "png"}) {
        SCOPED_TRACE(ext);
        // The reference run has stderr open. Its files are what all the closed runs of this format
        // are compared with.
        const std::string open_dir = folder.file(std::string("open-") + ext);
        std::vector<std::string> args = {"--jobs", "2", "--to", ext, "--output-dir", open_dir};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ASSERT_EQ(run_batch(folder, args).status, 0);
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(jobs);
            const std::string dir = folder.file(std::string("closed-") + jobs + ext);
            quor::test::ChildOptions options;
            options.args = {QUOR_BATCH_BINARY, "--jobs", jobs, "--to", ext, "--output-dir", dir};
            options.args.insert(options.args.end(), inputs.begin(), inputs.end());
            options.stderr_closed = true;
            const quor::test::ChildResult child = quor::test::run_child(options);
            ASSERT_TRUE(child.exited) << "ended by signal " << child.status;
            EXPECT_EQ(child.status, 0);
            // The lists have to agree before the loop below opens each name in both folders.
            ASSERT_EQ(folder_entries(dir), folder_entries(open_dir));
            for (const std::string& name : folder_entries(dir)) {
                const std::string bytes = read_bytes(dir + "/" + name);
                // The arrow is part of each written picture's report line. Looking for it first
                // gives a failure its cause; the comparison below catches any other difference.
                EXPECT_EQ(bytes.find(" -> "), std::string::npos) << name << " holds a report line";
                // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure
                // message, which EXPECT_EQ would print.
                EXPECT_TRUE(bytes == read_bytes(open_dir + "/" + name)) << name;
            }
        }
    }
}

// Each picture's line, then one closing line with the counts when there was
// more than one; --quiet keeps only the failures and the closing line.
TEST_F(Batch, ReportsAndTheClosingLine) {
    const std::filesystem::path out = folder.path() / "out";
    std::filesystem::create_directory(out);
    std::ofstream(folder.file("broken.png")) << "not a picture";
    ASSERT_TRUE(cv::imwrite(folder.file("new.png"), picture));
    const auto lines = [](std::string err) {
        // Times vary: "(0.42 s)" and "in 1.23 s" read as "(T s)" and "in T s".
        err = std::regex_replace(err, std::regex("[0-9]+\\.[0-9][0-9] s"), "T s");
        return err;
    };
    // The output folder is passed with its trailing slash, and the expected lines hold exactly one
    // slash between folder and name.
    const std::string i = folder.path().string() + "/", o = out.string() + "/";
    // err is only the beginning of the expected report. It stops after the broken picture's
    // FAILED, so the wording of the decoding error stays open.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string err;
    } cases[] = {
        {{"--skip-existing"}, 1,
         "[1/3] " + i + "m31.png: skipped: " + o + "m31.png exists\n"
         "[2/3] " + i + "broken.png: FAILED: "},
        {{"--skip-existing", "--quiet"}, 1, "[2/3] " + i + "broken.png: FAILED: "},
        {{"-q"}, 1, "[1/3] " + i + "m31.png: FAILED: " + o + "m31.png exists (use --overwrite)\n[2/3] " + i + "broken.png: FAILED: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        // The round before wrote new.png. Left in place it would be skipped or refused, and the
        // count of one written would no longer hold.
        std::filesystem::remove(out / "new.png");
        quor::test::write_bytes((out / "m31.png").string(), "done before");
        std::vector<std::string> args = c.options;
        // The three inputs are one of each kind: an output that exists already, a picture that
        // cannot be read and one that can be written.
        args.insert(args.end(), {"--output-dir", o, "--to", "png", input, folder.file("broken.png"), folder.file("new.png")});
        const BatchRun run = run_batch(folder, args);
        EXPECT_EQ(run.status, c.status);
        const std::string err = lines(run.err);
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
        // The last option tells the cases apart: --quiet and -q silence the lines of written and
        // skipped pictures, while --skip-existing alone does not.
        const bool quiet = c.options.back() != "--skip-existing";
        const std::string written = "[3/3] " + i + "new.png -> " + o + "new.png (T s)\n";
        EXPECT_EQ(err.find(written) != std::string::npos, !quiet) << err;
        // The existing m31.png counts as skipped with --skip-existing and as failed without it, so
        // the same three inputs give 1 skipped and 1 failed, or 0 skipped and 2 failed.
        const std::string skipped = c.options.front() == "--skip-existing" ? "1 skipped, 1 failed" : "0 skipped, 2 failed";
        // The leading line break makes sure that the counts stand on a line of their own, and
        // ends_with that nothing follows them.
        EXPECT_TRUE(err.ends_with("\n3 pictures in T s: 1 written, " + skipped + "\n")) << err;
        EXPECT_EQ(quor::test::read_bytes((out / "m31.png").string()), "done before");
        EXPECT_TRUE(std::filesystem::exists(out / "new.png"));
    }
    // One picture: its line alone.
    const BatchRun one = run_batch(folder, {input, folder.file("one.png")});
    // Comparing the whole text shows that no closing line follows when there was one picture.
    EXPECT_EQ(lines(one.err), "[1/1] " + input + " -> " + folder.file("one.png") + " (T s)\n");
    const BatchRun quiet = run_batch(folder, {"--quiet", input, folder.file("two.png")});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 0);
}

// Two inputs of one output name: the second is refused also when the first
// found its output done already and skipped it, or a re-run with
// --skip-existing would pass over the clash.
TEST_F(Batch, AnOutputBelongsToOneInput) {
    const std::filesystem::path out = folder.path() / "out";
    ASSERT_TRUE(cv::imwrite(folder.file("m31.tif"), picture));
    // The order of the two options matters. The first round writes m31.png, so in the second the
    // first input finds its output there and is skipped, yet must still hold the name against
    // m31.tif.
    for (const char* option : {"--overwrite", "--skip-existing"}) {
        SCOPED_TRACE(option);
        const BatchRun run = run_batch(folder, {option, "--output-dir", out.string(), "--to", "png", input, folder.file("m31.tif")});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("[2/2] " + folder.file("m31.tif") + ": FAILED: " + (out / "m31.png").string() +
                               " already belongs to another input of this run"),
                  std::string::npos)
            << run.err;
    }
}

// Several pictures in flight give the bytes and the reports of one at a
// time: inputs of mixed formats and sizes (the large first one finishes
// last), a broken one in the middle, two of one output name, each output
// format. Only the times may differ.
TEST_F(Batch, JobsInFlightChangeNothingButTheTime) {
    const std::filesystem::path in = folder.path() / "in";
    std::filesystem::create_directory(in);
    std::vector<std::string> inputs;
    // Saves a picture in the format of its extension and notes its path. The order of these calls
    // is the order on the command line, and so the number each picture has in the reports.
    const auto add = [&](const std::string& name, const cv::Mat& m) {
        inputs.push_back((in / name).string());
        quor::imageio::save_image(inputs.back(), m);
    };
    add("large.png", quor::test::star_field(700, 500, 1));
    add("b.fits", quor::test::star_field(90, 60, 2));
    add("c.tif", quor::test::random_bgr(33, 17));
    inputs.push_back((in / "broken.png").string());
    std::ofstream(inputs.back()) << "not a picture";
    add("d.jpg", quor::test::star_field(120, 80, 3));
    add("e.tiff", quor::test::star_field(64, 64, 4));
    add("b.ppm", quor::test::star_field(50, 40, 5));  // the output name of b.fits again
    // Makes reports of different runs comparable: each run's own folder becomes OUT and each time
    // becomes T s. The loop ends because OUT does not contain the path it replaces.
    const auto normalised = [](std::string err, const std::string& out) {
        for (std::size_t at; (at = err.find(out)) != std::string::npos;) err.replace(at, out.size(), "OUT");
        return std::regex_replace(err, std::regex("[0-9]+\\.[0-9][0-9] s"), "T s");
    };
    for (const char* ext : {"fits", "png", "tif"}) {
        SCOPED_TRACE(ext);
        std::map<std::string, BatchRun> runs;
        // One job gives the reference, and 16 is more than the seven inputs.
        for (const char* jobs : {"1", "2", "3", "16"}) {
            std::vector<std::string> args = {"--jobs", jobs, "--output-dir", folder.file(std::string("out") + jobs + ext),
                                             "--to", ext};
            args.insert(args.end(), inputs.begin(), inputs.end());
            runs[jobs] = run_batch(folder, args);
        }
        const BatchRun& one = runs["1"];
        EXPECT_EQ(one.status, 1);
        const std::string expected_err = normalised(one.err, folder.file(std::string("out1") + ext));
        // inputs[6] is b.ppm. Its output name was taken by b.fits, which comes earlier on the
        // command line, and that has to hold however many jobs run at once.
        EXPECT_NE(expected_err.find("[7/7] " + inputs[6] + ": FAILED: OUT/b." + ext + " already belongs"),
                  std::string::npos) << expected_err;
        const std::vector<std::string> outputs = folder_entries(folder.file(std::string("out1") + ext));
        // Seven inputs, less the broken one and the one whose name was taken, leave five files.
        EXPECT_EQ(outputs.size(), 5u);
        for (const char* jobs : {"2", "3", "16"}) {
            SCOPED_TRACE(jobs);
            const std::string dir = folder.file(std::string("out") + jobs + ext);
            EXPECT_EQ(runs[jobs].status, one.status);
            // The whole report is compared, so its lines must come in input order even when a
            // later picture is finished first.
            EXPECT_EQ(normalised(runs[jobs].err, dir), expected_err);
            ASSERT_EQ(folder_entries(dir), outputs);
            for (const std::string& name : outputs)
                EXPECT_EQ(read_bytes(dir + "/" + name), read_bytes(folder.file(std::string("out1") + ext) + "/" + name))
                    << name;
        }
    }
}

}  // namespace
