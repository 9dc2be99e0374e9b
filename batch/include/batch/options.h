#pragma once

// quor-batch's command line: its options with their --help text, and the
// parser that turns the arguments into the settings of a run or into the
// words of a usage error. Nothing here prints or ends the process: the
// program's main does both with what parse returns, so each case can be
// tested as a value.
//
//   quor-batch [OPTIONS] INPUT OUTPUT
//   quor-batch [OPTIONS] --output-dir DIR [--to EXT] INPUT...
//   quor-batch [OPTIONS] --suffix TEXT [--output-dir DIR] [--to EXT] INPUT...
//
// Inputs may also come from a list (--files-from) and from folders; those,
// and the values of --settings-from, are read by complete_settings
// (inputs.h), the one step between parsing and the run that reads files.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "imageio/image_io.h"
#include "processing/adjustment_values.h"

namespace quor::batch {

inline constexpr const char* program = "quor-batch";
inline constexpr int exit_failed_picture = 1;
inline constexpr int exit_usage = 2;
inline constexpr int max_jobs = 16;
// Pictures in flight when --jobs is not given: the next one is read and the
// one before saved while the chain works on the current one.
inline constexpr int default_jobs = 2;

// One picture of a run: the file read and the file written, as the bytes
// given (see names.h).
struct Job {
    std::string input;
    std::string output;
    friend bool operator==(const Job&, const Job&) = default;
};

// --settings-from FILE: the recipe that FILE records gives the values,
// except those given on the command line, before the option or after it,
// which win (their values are in Settings::values).
struct SettingsFrom {
    std::string file;
    std::vector<bool> given;  // per row of the control table: given on the command line
    friend bool operator==(const SettingsFrom&, const SettingsFrom&) = default;
};

struct Settings {
    AdjustmentValues values;
    bool preview = false;
    bool overwrite = false;
    bool skip_existing = false;
    bool quiet = false;
    bool dry_run = false;    // headers only: report what a run would do, write nothing
    int jobs = default_jobs;  // pictures in flight
    std::string output_dir;  // empty without --output-dir
    // How the many-inputs form names outputs: in output_dir (or, without
    // it, beside each input), the input's stem, then `suffix`, then `to`
    // (without its dot; empty: the input's own extension).
    std::optional<std::string> suffix;
    std::string to;
    std::optional<std::string> files_from;  // a list of inputs; "-" for standard input
    bool null_separated = false;            // the list's names end at NUL, not at a newline
    std::optional<SettingsFrom> settings_from;
    // --stretch: a curve, or one chosen for each picture; given on the
    // command line, wherever it stands, it wins over a --settings-from
    // file's.
    std::optional<imageio::StretchRequest> stretch;
    std::vector<Job> pictures;
};

// True when the inputs get their outputs' names from the options (the
// many-inputs form), not from the command line's second name.
bool names_outputs(const Settings& settings);

// What the command line asks for instead of a run.
struct ShowHelp {};
struct ShowVersion {};
// Why the command line cannot be run, in words, without the program's name:
// "--jobs takes a whole number from 1 to 16, not \"two\"".
struct UsageError {
    std::string message;
};

using Command = std::variant<Settings, ShowHelp, ShowVersion, UsageError>;

// Parses the arguments that follow the program's name. GNU's conventions:
// long options may be abbreviated while unambiguous and take their value as
// "--opt V" or "--opt=V", short ones may be grouped (-qh), options and
// operands may come in any order, and "--" ends the options. A mistake in
// an option itself wins over --help and --version, which win over a wrong
// value or a missing operand.
//
// Runs getopt_long, whose state is the process's: not to be called from two
// threads at once.
Command parse(std::span<const std::string> arguments);

// What --help and --version print, newlines included.
std::string help_text();
std::string version_text();

}  // namespace quor::batch
