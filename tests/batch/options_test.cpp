// quor-batch's command line as a value: what each form of the arguments
// gives, and the exact words of each usage error. The program itself, its
// exit statuses and what a usage error leaves untouched are batch_test's.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "batch/options.h"
#include "processing/adjustment_values.h"

namespace {

using quor::batch::Command;
using quor::batch::Job;
using quor::batch::Settings;

std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += "[" + a + "] ";
    return line;
}

Command parse(const std::vector<std::string>& args) { return quor::batch::parse(args); }

// The settings of a run of `pictures` with every option left alone.
Settings run_of(std::vector<Job> pictures) {
    Settings s;
    s.pictures = std::move(pictures);
    return s;
}

void expect_same(const Settings& got, const Settings& expected) {
    EXPECT_TRUE(got.values == expected.values);
    EXPECT_EQ(got.preview, expected.preview);
    EXPECT_EQ(got.overwrite, expected.overwrite);
    EXPECT_EQ(got.skip_existing, expected.skip_existing);
    EXPECT_EQ(got.quiet, expected.quiet);
    EXPECT_EQ(got.jobs, expected.jobs);
    EXPECT_EQ(got.output_dir, expected.output_dir);
    EXPECT_EQ(got.pictures, expected.pictures);
    EXPECT_EQ(got.dry_run, expected.dry_run);
    EXPECT_EQ(got.suffix, expected.suffix);
    EXPECT_EQ(got.to, expected.to);
    EXPECT_EQ(got.files_from, expected.files_from);
    EXPECT_EQ(got.null_separated, expected.null_separated);
    EXPECT_EQ(got.settings_from, expected.settings_from);
    EXPECT_EQ(got.stretch, expected.stretch);
}

TEST(BatchOptions, RunsTheArgumentsDescribe) {
    const auto with = [](Settings s, auto change) {
        change(s);
        return s;
    };
    const Settings one = run_of({{"in.png", "out.tif"}});
    const struct {
        std::vector<std::string> args;
        Settings expected;
    } cases[] = {
        // Nothing but the files: the window's start values, two in flight.
        {{"in.png", "out.tif"}, one},
        // Every slider, in both spellings of a value, and the switches.
        {{"--magic", "70", "--noise-reduction=5", "--blur", "2", "--enable-blur", "--opacity", "45", "--temperature",
          "-30", "--saturation", "+120", "--contrast=110", "in.png", "out.tif"},
         with(one, [](Settings& s) { s.values = {70, 5, 2, true, 45, -30, 120, 110}; })},
        {{"--preview", "--overwrite", "--quiet", "--jobs", "1", "in.png", "out.tif"},
         with(one, [](Settings& s) {
             s.preview = s.overwrite = s.quiet = true;
             s.jobs = 1;
         })},
        {{"--skip-existing", "--jobs=16", "in.png", "out.tif"},
         with(one, [](Settings& s) {
             s.skip_existing = true;
             s.jobs = 16;
         })},
        // The ends of each range are in it.
        {{"--temperature", "-100", "--contrast", "150", "--noise-reduction", "1", "in.png", "out.tif"},
         with(one, [](Settings& s) { s.values = {50, 1, 1, false, 20, -100, 100, 150}; })},
        // Unambiguous abbreviations, grouped short options, options after
        // the files, and "--" before a file that looks like an option.
        {{"--sat", "90", "--prev", "in.png", "out.tif"}, with(one, [](Settings& s) {
             s.values.sat = 90;
             s.preview = true;
         })},
        {{"-q", "in.png", "--magic", "0", "out.tif"}, with(one, [](Settings& s) {
             s.quiet = true;
             s.values.sharp = 0;
         })},
        {{"--", "--magic", "out.tif"}, run_of({{"--magic", "out.tif"}})},
        {{"-", "out.tif"}, run_of({{"-", "out.tif"}})},
        // A later value of one option wins.
        {{"--magic", "10", "--magic", "90", "in.png", "out.tif"}, with(one, [](Settings& s) { s.values.sharp = 90; })},
        // A folder of outputs, each named after its input without the last
        // extension; the folder with or without its slash.
        {{"--output-dir", "done", "--to", ".fits", "night/m31.png", "ngc.7000.tif", "dir.d/plain"},
         with(run_of({{"night/m31.png", "done/m31.fits"}, {"ngc.7000.tif", "done/ngc.7000.fits"}, {"dir.d/plain", "done/plain.fits"}}),
              [](Settings& s) {
                  s.output_dir = "done";
                  s.to = "fits";
              })},
        {{"--to", "png", "--output-dir", "done/", "a.png"}, with(run_of({{"a.png", "done/a.png"}}), [](Settings& s) {
             s.output_dir = "done/";
             s.to = "png";
         })},
        // Without --to each output keeps its input's extension, a
        // compressed FITS input's being the FITS one.
        {{"-o", "done", "night/m31.fits.fz", "b.PNG", "c.fz"},
         with(run_of({{"night/m31.fits.fz", "done/m31.fits"}, {"b.PNG", "done/b.PNG"}, {"c.fz", "done/c.fits"}}),
              [](Settings& s) { s.output_dir = "done"; })},
        // Short forms, grouped too.
        {{"-o", "done", "-tjpg", "-nqj", "4", "a.png"}, with(run_of({{"a.png", "done/a.jpg"}}), [](Settings& s) {
             s.output_dir = "done";
             s.to = "jpg";
             s.dry_run = s.quiet = true;
             s.jobs = 4;
         })},
        // A suffix: beside each input without --output-dir, with the
        // input's own extension without --to (a compressed FITS's being
        // the FITS one).
        {{"--suffix", "-fin", "night/m31.fits.gz", "b.PNG", "c"},
         with(run_of({{"night/m31.fits.gz", "night/m31-fin.fits"}, {"b.PNG", "b-fin.PNG"}, {"c", "c-fin"}}),
              [](Settings& s) { s.suffix = "-fin"; })},
        {{"--suffix=_x", "-o", "done", "-t", ".tif", "a/b.png"}, with(run_of({{"a/b.png", "done/b_x.tif"}}), [](Settings& s) {
             s.suffix = "_x";
             s.output_dir = "done";
             s.to = "tif";
         })},
        // Inputs from a list, read later.
        {{"--files-from", "-", "-0", "-o", "d", "-t", "png"}, with(Settings{}, [](Settings& s) {
             s.files_from = "-";
             s.null_separated = true;
             s.output_dir = "d";
             s.to = "png";
         })},
        // --settings-from: the values given on the command line, before it
        // or after it, are noted as given, to win over the file's.
        {{"--magic", "10", "--enable-blur", "--settings-from", "f.fits", "--contrast", "120", "in.png", "out.tif"},
         with(one, [](Settings& s) {
             s.values.sharp = 10;
             s.values.blur_enabled = true;
             s.values.contrast = 120;
             quor::batch::SettingsFrom from{"f.fits", std::vector<bool>(quor::control_table.size())};
             from.given[0] = from.given[3] = from.given[7] = true;  // magic, enable_blur, contrast
             s.settings_from = from;
         })},
        // A stretch: chosen per picture, or given (WHITE 1 when left out),
        // and kept whichever side of --settings-from it stands on.
        {{"--stretch", "auto", "in.png", "out.tif"},
         with(one, [](Settings& s) { s.stretch = quor::imageio::StretchRequest{true, {}}; })},
        {{"--stretch=0.02,0.25", "in.png", "out.tif"},
         with(one, [](Settings& s) { s.stretch = quor::imageio::StretchRequest{false, {0.02, 0.25, 1.0}}; })},
        {{"--stretch", "0,1e-3,0.5", "--stretch", "0.1,0.9,1", "in.png", "out.tif"},
         with(one, [](Settings& s) { s.stretch = quor::imageio::StretchRequest{false, {0.1, 0.9, 1.0}}; })},
        {{"--stretch", "0.5,0.5,0.5000001", "--settings-from", "f.fits", "in.png", "out.tif"},
         with(one, [](Settings& s) {
             s.stretch = quor::imageio::StretchRequest{false, {0.5, 0.5, 0.5000001}};
             s.settings_from = quor::batch::SettingsFrom{"f.fits", std::vector<bool>(quor::control_table.size())};
         })},
        // Names are bytes, whatever they hold.
        {{"m\xe9sier.png", "\xff.png"}, run_of({{"m\xe9sier.png", "\xff.png"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Command command = parse(c.args);
        const Settings* settings = std::get_if<Settings>(&command);
        ASSERT_NE(settings, nullptr);
        expect_same(*settings, c.expected);
    }
}

TEST(BatchOptions, HelpAndVersionWinOverEverythingButAWrongOption) {
    const struct {
        std::vector<std::string> args;
        int expected;  // index into Command: 1 help, 2 version, 3 usage error
    } cases[] = {
        {{"--help"}, 1},
        {{"-h"}, 1},
        {{"--hel"}, 1},
        {{"-qh"}, 1},
        {{"--version"}, 2},
        {{"-v"}, 2},
        {{"--version", "--help"}, 1},
        {{"--help", "--magic", "500", "--overwrite", "--skip-existing"}, 1},
        {{"--magic", "500", "--version", "in.png"}, 2},
        {{"--help", "--sparkle"}, 3},
        {{"--help=yes"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(static_cast<int>(parse(c.args).index()), c.expected);
    }
}

TEST(BatchOptions, UsageErrorsInTheirOwnWords) {
    // How every refused --stretch value ends: the forms it takes.
    const std::string stretch_forms =
        "; give auto, or BLACK,MIDTONES[,WHITE] with numbers from 0 to 1, BLACK below WHITE and MIDTONES strictly "
        "between 0 and 1 (such as 0.02,0.25)";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Options that are not there, or not clear.
        {{"--sparkle", "in.png", "out.png"}, "unknown option '--sparkle'"},
        {{"-x", "in.png", "out.png"}, "unknown option '-x'"},
        {{"--m\xe9", "in.png", "out.png"}, "unknown option '--m\\xE9'"},
        {{"--o", "in.png", "out.png"}, "option '--o' is ambiguous: spell it out"},
        // A misspelt option names the one nearest to it, when one is near.
        {{"--saturaton", "9", "in.png", "out.png"}, "unknown option '--saturaton': did you mean --saturation?"},
        {{"--contarst=9", "in.png", "out.png"}, "unknown option '--contarst=9': did you mean --contrast?"},
        {{"--dryrun", "in.png", "out.png"}, "unknown option '--dryrun': did you mean --dry-run?"},
        {{"--ot", "png", "in.png", "out.png"}, "unknown option '--ot': did you mean --to?"},
        {{"--sharpen", "9", "in.png", "out.png"}, "unknown option '--sharpen'"},
        {{"--s=3", "in.png", "out.png"}, "option '--s=3' is ambiguous: spell it out"},
        // Values missing, or given where none is taken.
        {{"in.png", "out.png", "--magic"}, "--magic needs a value"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"--preview=yes", "in.png", "out.png"}, "--preview takes no value"},
        {{"--quiet=1", "in.png", "out.png"}, "--quiet takes no value"},
        // Values outside their ranges, or not whole numbers.
        {{"--opacity", "101", "in.png", "out.png"}, "--opacity takes a whole number from 0 to 100, not \"101\""},
        {{"--temperature", "-101", "in.png", "out.png"}, "--temperature takes a whole number from -100 to 100, not \"-101\""},
        {{"--contrast", "49", "in.png", "out.png"}, "--contrast takes a whole number from 50 to 150, not \"49\""},
        {{"--noise-reduction", "0", "in.png", "out.png"}, "--noise-reduction takes a whole number from 1 to 10, not \"0\""},
        {{"--magic", "5.5", "in.png", "out.png"}, "--magic takes a whole number from 0 to 100, not \"5.5\""},
        {{"--magic", " 70", "in.png", "out.png"}, "--magic takes a whole number from 0 to 100, not \" 70\""},
        {{"--magic", "++70", "in.png", "out.png"}, "--magic takes a whole number from 0 to 100, not \"++70\""},
        {{"--magic", "\xe9", "in.png", "out.png"}, "--magic takes a whole number from 0 to 100, not \"\\xE9\""},
        {{"--blur", "", "in.png", "out.png"}, "--blur takes a whole number from 0 to 10, not \"\""},
        {{"--saturation", "in.png", "out.png"}, "--saturation takes a whole number from 0 to 200, not \"in.png\""},
        {{"--jobs", "0", "in.png", "out.png"}, "--jobs takes a whole number from 1 to 16, not \"0\""},
        {{"--jobs", "17", "in.png", "out.png"}, "--jobs takes a whole number from 1 to 16, not \"17\""},
        // The first slider in the table's order is the one named.
        {{"--contrast", "1", "--magic", "999", "in.png", "out.png"},
         "--magic takes a whole number from 0 to 100, not \"999\""},
        // A stretch's forms, refused before anything is read, in words
        // that show the forms it takes.
        {{"--stretch", "Auto", "in.png", "out.png"},
         "--stretch \"Auto\": it is not two or three numbers separated by commas" + stretch_forms},
        {{"--stretch", "0.1", "in.png", "out.png"},
         "--stretch \"0.1\": it is not two or three numbers separated by commas" + stretch_forms},
        {{"--stretch", "0.1,0.2,0.3,0.4", "in.png", "out.png"},
         "--stretch \"0.1,0.2,0.3,0.4\": it is not two or three numbers separated by commas" + stretch_forms},
        {{"--stretch", "0,0.5,", "in.png", "out.png"},
         "--stretch \"0,0.5,\": WHITE \"\" is not a number" + stretch_forms},
        {{"--stretch", "0;0.5", "in.png", "out.png"},
         "--stretch \"0;0.5\": it is not two or three numbers separated by commas" + stretch_forms},
        {{"--stretch", "0,5e-1x", "in.png", "out.png"},
         "--stretch \"0,5e-1x\": MIDTONES \"5e-1x\" is not a number" + stretch_forms},
        {{"--stretch", "0, 0.5", "in.png", "out.png"},
         "--stretch \"0, 0.5\": MIDTONES \" 0.5\" is not a number" + stretch_forms},
        {{"--stretch", "-0.1,0.5", "in.png", "out.png"},
         "--stretch \"-0.1,0.5\": BLACK and WHITE must lie from 0 to 1" + stretch_forms},
        {{"--stretch", "0.2,0.5,0.2", "in.png", "out.png"},
         "--stretch \"0.2,0.5,0.2\": BLACK must lie below WHITE" + stretch_forms},
        {{"--stretch", "0,0", "in.png", "out.png"},
         "--stretch \"0,0\": MIDTONES must lie strictly between 0 and 1" + stretch_forms},
        {{"--stretch", "0,1", "in.png", "out.png"},
         "--stretch \"0,1\": MIDTONES must lie strictly between 0 and 1" + stretch_forms},
        {{"--stretch", "0,inf", "in.png", "out.png"},
         "--stretch \"0,inf\": MIDTONES \"inf\" is not a number" + stretch_forms},
        {{"--stretch", "0,0.5,1\xe9", "in.png", "out.png"},
         "--stretch \"0,0.5,1\\xE9\": WHITE \"1\\xE9\" is not a number" + stretch_forms},
        {{"in.png", "out.png", "--stretch"}, "--stretch needs a value"},
        // Options that exclude or need each other.
        {{"--skip-existing", "--overwrite", "in.png", "out.png"},
         "--overwrite and --skip-existing exclude each other: choose one"},
        {{"--to", "png", "in.png"}, "--to goes with --output-dir DIR or --suffix TEXT"},
        {{"--files-from", "list", "-t", "png"}, "--to goes with --output-dir DIR or --suffix TEXT"},
        {{"--output-dir", "d", "--to", "", "in.png"}, "--to needs an extension such as png, tif or fits"},
        {{"--output-dir", "d", "--to", ".", "in.png"}, "--to needs an extension such as png, tif or fits"},
        {{"--output-dir", "d", "--to", "a/b", "in.png"}, "--to needs an extension such as png, tif or fits"},
        {{"--output-dir", "d", "--to", ".nope", "in.png"},
         "--to .nope: no picture format is known for the extension .nope: use .fits, .tif, .png or .jpg"},
        {{"--output-dir", "d", "--to", "\xff", "in.png"},
         "--to \\xFF: no picture format is known for the extension .\\xFF: use .fits, .tif, .png or .jpg"},
        {{"--output-dir", "", "--to", "png", "in.png"}, "--output-dir needs a folder"},
        {{"--output-dir", "d", "--to", "png"},
         "missing INPUT: give at least one picture after --output-dir DIR --to EXT"},
        {{"--suffix", "-x"}, "missing INPUT: give at least one picture after the options"},
        {{"--suffix", "a/b", "in.png"}, "--suffix a/b: a suffix cannot hold a '/': use --output-dir for another folder"},
        {{"--files-from", "list"}, "--files-from needs --output-dir DIR or --suffix TEXT"},
        {{"-o", "d"}, "missing INPUT: give at least one picture after the options"},
        {{"-0", "in.png", "out.png"}, "--null goes with --files-from"},
        {{"-o"}, "--output-dir needs a value"},
        // The files.
        {{}, "missing argument: INPUT and OUTPUT are both needed"},
        {{"in.png"}, "missing argument: INPUT and OUTPUT are both needed"},
        {{"--"}, "missing argument: INPUT and OUTPUT are both needed"},
        {{"in.png", "out.png", "extra"}, "too many arguments: give INPUT and OUTPUT, or use --output-dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Command command = parse(c.args);
        const auto* error = std::get_if<quor::batch::UsageError>(&command);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message, c.message);
    }
}

// Every line of --help fits 79 columns, and each option the parser knows is
// listed: a new option cannot be left out of the help, nor push it wider.
TEST(BatchOptions, HelpListsEveryOptionWithinItsWidth) {
    const std::string help = quor::batch::help_text();
    std::size_t start = 0;
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
    std::vector<std::string> options = {"--help", "--version", "--enable-blur", "--preview", "--overwrite",
                                        "--skip-existing", "--output-dir DIR", "--to EXT", "--jobs N", "--quiet",
                                        "--suffix TEXT", "--files-from FILE", "--null", "--dry-run",
                                        "--settings-from FILE", "--stretch CURVE"};
    for (const quor::SliderControl& control : quor::slider_controls) {
        std::string name(control.name);
        for (char& c : name)
            if (c == '_') c = '-';
        options.push_back("--" + name + " N");
    }
    for (const std::string& option : options) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
        // Given to the parser, each is known (it may want a value or a file).
        const Command command = parse({option.substr(0, option.find(' '))});
        if (const auto* error = std::get_if<quor::batch::UsageError>(&command)) {
            EXPECT_EQ(error->message.find("unknown option"), std::string::npos) << option << ": " << error->message;
        }
    }
}

}  // namespace
