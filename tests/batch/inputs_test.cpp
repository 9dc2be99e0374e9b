// What completes quor-batch's settings from files before a run: the values
// of --settings-from, the names of --files-from, the pictures of a folder,
// and the refusals that stop a run before anything is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch/inputs.h"
#include "batch/options.h"
#include "imageio/image_io.h"
#include "processing/recipe.h"
#include "support/file_helpers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::batch::Job;
using quor::batch::Settings;
using quor::test::TempFolder;
using quor::test::write_bytes;

// The settings the arguments give, completed; or the usage error of either
// step.
std::variant<Settings, std::string> completed(const std::vector<std::string>& args) {
    const quor::batch::Command command = quor::batch::parse(args);
    if (const auto* error = std::get_if<quor::batch::UsageError>(&command)) return error->message;
    Settings settings = std::get<Settings>(command);
    if (const std::optional<quor::batch::UsageError> error = quor::batch::complete_settings(settings))
        return error->message;
    return settings;
}

std::vector<std::string> inputs_of(const std::variant<Settings, std::string>& result) {
    std::vector<std::string> inputs;
    if (const auto* settings = std::get_if<Settings>(&result))
        for (const Job& job : settings->pictures) inputs.push_back(job.input);
    return inputs;
}

std::string error_of(const std::variant<Settings, std::string>& result) {
    const auto* error = std::get_if<std::string>(&result);
    return error != nullptr ? *error : "(no error)";
}

class Inputs : public ::testing::Test {
protected:
    TempFolder folder;
    std::string at(const std::string& name) const { return folder.file(name); }
};

// A list names one input a line, or with --null one per NUL byte; names are
// bytes (a newline inside a name needs --null), empty names name nothing,
// and the list's inputs follow those of the command line.
TEST_F(Inputs, ListsOfNames) {
    write_bytes(at("lines"), "a.png\n\nnight/m\xe9sier.fits\nsp ace.tif");
    write_bytes(at("nul"), std::string("a.png\0we\nird.png\0\0b.fits", 25));
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> inputs;
    } cases[] = {
        {{"-o", "out", "-t", "png", "--files-from", at("lines")}, {"a.png", "night/m\xe9sier.fits", "sp ace.tif"}},
        {{"-o", "out", "-t", "png", "first.png", "--files-from", at("lines")},
         {"first.png", "a.png", "night/m\xe9sier.fits", "sp ace.tif"}},
        {{"-o", "out", "-t", "png", "-0", "--files-from", at("nul")}, {"a.png", "we\nird.png", "b.fits"}},
        {{"--suffix", "-x", "--files-from", at("lines")}, {"a.png", "night/m\xe9sier.fits", "sp ace.tif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = completed(c.args);
        EXPECT_EQ(inputs_of(result), c.inputs) << error_of(result);
    }
    const auto suffixed = completed({"--suffix", "-x", "--files-from", at("lines")});
    ASSERT_TRUE(std::holds_alternative<Settings>(suffixed)) << error_of(suffixed);
    EXPECT_EQ(std::get<Settings>(suffixed).pictures[1].output, "night/m\xe9sier-x.fits");

    write_bytes(at("empty"), "\n\n");
    EXPECT_EQ(error_of(completed({"-o", "out", "-t", "png", "--files-from", at("empty")})),
              "no INPUT: the list of --files-from names no picture");
    EXPECT_NE(error_of(completed({"-o", "out", "-t", "png", "--files-from", at("missing")})).find(
                  "--files-from " + at("missing") + ": it cannot be opened"),
              std::string::npos);
}

// A folder stands for the picture files directly inside it, by name in
// byte order: not its hidden files (a memory card's ._NAME companions), not
// other files, not a folder named like a picture, nothing below it.
TEST_F(Inputs, AFolderStandsForItsPictures) {
    const std::filesystem::path night = folder.path() / "night";
    std::filesystem::create_directories(night / "deeper");
    std::filesystem::create_directories(night / "looks.png");
    for (const char* name : {"b.png", "a.FITS", "B.jpg", "c.fits.gz", "d.fz", "notes.txt", "._b.png", ".hidden.png",
                             "\xe9.tif", "deeper/e.png", "raw"})
        write_bytes((night / name).string(), "x");
    const std::string n = night.string();
    const auto result = completed({"--output-dir", at("out"), "--to", "png", n});
    EXPECT_EQ(inputs_of(result), (std::vector<std::string>{n + "/B.jpg", n + "/a.FITS", n + "/b.png", n + "/c.fits.gz",
                                                           n + "/d.fz", n + "/\xe9.tif"}))
        << error_of(result);
    ASSERT_TRUE(std::holds_alternative<Settings>(result));
    EXPECT_EQ(std::get<Settings>(result).pictures[3].output, at("out") + "/c.png");

    // Without --output-dir a folder is a usage error, in every form.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--suffix", "-x", n},
                                                 std::vector<std::string>{n, at("out.png")}})
        EXPECT_NE(error_of(completed(args)).find(n + " is a folder"), std::string::npos) << error_of(completed(args));
    std::filesystem::create_directory(folder.path() / "bare");
    EXPECT_EQ(error_of(completed({"-o", at("out"), "-t", "png", at("bare")})),
              "no INPUT: the folders given hold no picture files");
}

// Refusals of the two-name form and of --suffix that come before any
// picture is read.
TEST_F(Inputs, OutputsThatCannotBeRefusedFirst) {
    write_bytes(at("a.png"), "x");
    write_bytes(at("B.PNG"), "x");
    std::filesystem::create_directory(folder.path() / "finished");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{at("a.png"), at("finished")},
         at("finished") + " is a folder: to write into it, use --output-dir " + at("finished") + " --to EXT"},
        {{"--overwrite", at("a.png"), at("finished/")},
         at("finished/") + " is a folder: to write into it, use --output-dir " + at("finished/") + " --to EXT"},
        {{"--suffix", "", at("a.png")},
         "--suffix  gives " + at("a.png") + " its own name as the output's: choose a suffix that changes the name"},
        // On a memory card B.png is B.PNG.
        {{"--suffix", "", "--to", "png", at("B.PNG")},
         "--suffix  gives " + at("B.PNG") + " its own name as the output's: choose a suffix that changes the name"},
        {{"--suffix", "", "-o", folder.path().string() + "/.", "--to", "png", at("a.png")},
         "--suffix  gives " + at("a.png") + " its own name as the output's: choose a suffix that changes the name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(error_of(completed(c.args)), c.error);
    }
    // A suffix, or another folder, keeps the output apart from the input.
    EXPECT_EQ(inputs_of(completed({"--suffix", "", "-o", at("finished"), at("a.png")})),
              std::vector<std::string>{at("a.png")});
    EXPECT_EQ(inputs_of(completed({"--suffix", "-done", at("a.png")})), std::vector<std::string>{at("a.png")});
}

// --settings-from takes the eight values a saved FITS or TIFF records; the
// options given on the command line change single values, wherever they
// stand. A file without settings, or with damaged ones, stops the run.
TEST_F(Inputs, SettingsFromASavedFile) {
    const quor::AdjustmentValues saved{70, 5, 2, true, 45, -30, 120, 110};
    const cv::Mat picture = quor::test::random_bgr(8, 6);
    for (const char* name : {"saved.fits", "saved.tif"}) {
        quor::imageio::save_image(at(name), picture, quor::imageio::IfExists::replace,
                                  {{}, quor::recipe_text(saved), quor::program_and_version()});
    }
    const std::string fits = at("saved.fits"), tif = at("saved.tif");
    quor::AdjustmentValues changed = saved;
    changed.contrast = 90;
    changed.sharp = 10;
    quor::AdjustmentValues no_blur = saved;
    no_blur.blur_enabled = false;
    const struct {
        std::vector<std::string> args;
        quor::AdjustmentValues values;
    } cases[] = {
        {{"--settings-from", fits, "in.png", "out.png"}, saved},
        {{"--settings-from", tif, "in.png", "out.png"}, saved},
        {{"--contrast", "60", "--settings-from", fits, "--contrast", "90", "--magic=10", "in.png", "out.png"}, changed},
        {{"--magic", "10", "--contrast", "90", "--settings-from", fits, "in.png", "out.png"}, changed},
        {{"--magic", "10", "--settings-from", fits, "--contrast", "90", "in.png", "out.png"}, changed},
        {{"--settings-from", fits, "--enable-blur", "in.png", "out.png"}, saved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto result = completed(c.args);
        ASSERT_TRUE(std::holds_alternative<Settings>(result)) << error_of(result);
        EXPECT_TRUE(std::get<Settings>(result).values == c.values);
    }
    // A recipe without --enable-blur leaves the blur off, unless the
    // command line turns it on, before --settings-from or after it.
    quor::imageio::save_image(at("plain.tif"), picture, quor::imageio::IfExists::replace,
                              {{}, quor::recipe_text(no_blur), quor::program_and_version()});
    const auto plain = completed({"--settings-from", at("plain.tif"), "in.png", "out.png"});
    ASSERT_TRUE(std::holds_alternative<Settings>(plain)) << error_of(plain);
    EXPECT_FALSE(std::get<Settings>(plain).values.blur_enabled);
    for (const bool before : {true, false}) {
        std::vector<std::string> args = {"--settings-from", at("plain.tif"), "in.png", "out.png"};
        args.insert(before ? args.begin() : args.begin() + 2, "--enable-blur");
        const auto on = completed(args);
        ASSERT_TRUE(std::holds_alternative<Settings>(on)) << error_of(on);
        EXPECT_TRUE(std::get<Settings>(on).values == saved) << "blur on, the rest the file's";
    }

    ASSERT_TRUE(cv::imwrite(at("plain.png"), picture));
    quor::imageio::save_image(at("none.fits"), picture);
    quor::imageio::save_image(at("damaged.tif"), picture, quor::imageio::IfExists::replace,
                              {{}, "QUOR 1.3: --magic 500 --noise-reduction 3", "QUOR 1.3"});
    write_bytes(at("broken.fits"), "SIMPLE  = nonsense");
    const struct {
        std::string file;
        std::string error;
    } refusals[] = {
        {at("plain.png"), "the file records no settings: give a FITS or 16-bit TIFF file that QUOR wrote"},
        {at("none.fits"), "the file records no settings: give a FITS or 16-bit TIFF file that QUOR wrote"},
        {at("damaged.tif"), "the settings it records are damaged ("},
        {at("missing.fits"), ": "},
        {at("broken.fits"), ": "},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.file);
        const std::string error = error_of(completed({"--settings-from", r.file, "in.png", "out.png"}));
        EXPECT_EQ(error.rfind("--settings-from " + r.file + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

// The stretch a file records comes with its settings, and a --stretch on the
// command line wins over it wherever it stands; a recipe without one leaves
// the command line's, or none.
TEST_F(Inputs, SettingsFromKeepAStretchGivenAnywhere) {
    const cv::Mat picture = quor::test::random_bgr(8, 6);
    const quor::sample::StretchCurve recorded{0.003190787090659144, 0.0536946026631878, 1.0};
    for (const char* name : {"stretched.fits", "stretched.tif"})
        quor::imageio::save_image(at(name), picture, quor::imageio::IfExists::replace,
                                  {{}, quor::recipe_text({}, recorded), quor::program_and_version()});
    quor::imageio::save_image(at("plain.tif"), picture, quor::imageio::IfExists::replace,
                              {{}, quor::recipe_text({}), quor::program_and_version()});
    using quor::imageio::StretchRequest;
    const StretchRequest given{false, {0.1, 0.2, 0.9}};
    const struct {
        std::vector<std::string> args;
        std::optional<StretchRequest> stretch;
    } cases[] = {
        {{"--settings-from", at("stretched.fits"), "in.png", "out.png"}, StretchRequest{false, recorded}},
        {{"--settings-from", at("stretched.tif"), "in.png", "out.png"}, StretchRequest{false, recorded}},
        {{"--stretch", "0.1,0.2,0.9", "--settings-from", at("stretched.tif"), "in.png", "out.png"}, given},
        {{"--settings-from", at("stretched.fits"), "--stretch", "0.1,0.2,0.9", "in.png", "out.png"}, given},
        {{"--stretch", "auto", "--settings-from", at("stretched.fits"), "in.png", "out.png"}, StretchRequest{true, {}}},
        {{"--stretch", "0.1,0.2,0.9", "--settings-from", at("plain.tif"), "in.png", "out.png"}, given},
        {{"--settings-from", at("plain.tif"), "in.png", "out.png"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto result = completed(c.args);
        ASSERT_TRUE(std::holds_alternative<Settings>(result)) << error_of(result);
        EXPECT_EQ(std::get<Settings>(result).stretch, c.stretch);
    }
}

}  // namespace
