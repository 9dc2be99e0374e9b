// quor-batch: the window's finishing without the window. It loads, processes
// and saves through the same library calls as the window's load, preview and
// save, so its files are byte for byte what the window would write.
//
//   quor-batch [OPTIONS] INPUT OUTPUT
//   quor-batch [OPTIONS] --output-dir DIR --to EXT INPUT...
//
// File names are bytes. They are taken from argv as they come, whatever the
// locale, and handed to the system unchanged: a name that is not UTF-8 (a
// Latin-1 "m\xE9sier.png") is still the file the user named. Messages show
// them through `shown`, which escapes what cannot be printed.

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/run_memory.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/preview.h"

namespace {

constexpr int exit_failed_picture = 1;
constexpr int exit_usage = 2;
constexpr const char* program = "quor-batch";
constexpr int max_jobs = 16;

std::string option_name(std::string_view control_name) {
    std::string name(control_name);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Text as a terminal can show it without losing a byte: valid UTF-8 passes
// unchanged; a byte that is not part of valid UTF-8, and every byte of a
// control character (C0, DEL, C1) or of a character that reorders or breaks
// the line (bidirectional controls, line and paragraph separators), becomes
// \xHH (two upper-case hex digits); a backslash becomes \\, so that no name
// shows like another.
std::string shown(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    };
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;  // past the end reads 0: never one
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned b = byte(i);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                escape(text.substr(i, 1));
            } else {
                if (b == '\\') out += '\\';
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        // The well-formed sequences of RFC 3629: no overlong forms, no
        // surrogates, nothing beyond U+10FFFF.
        std::size_t length = 0;
        char32_t code = 0;
        if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) {
            length = 2;
            code = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        } else if (b >= 0xE0 && b <= 0xEF &&
                   continuation(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && continuation(i + 2)) {
            length = 3;
            code = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
        } else if (b >= 0xF0 && b <= 0xF4 &&
                   continuation(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && continuation(i + 2) &&
                   continuation(i + 3)) {
            length = 4;
            code = 0;  // nothing to escape up there
        }
        if (length == 0) {
            escape(text.substr(i, 1));
            ++i;
            continue;
        }
        const bool unprintable = (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E ||
                                 code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                                 (code >= 0x2066 && code <= 0x2069);
        if (unprintable) {
            escape(text.substr(i, length));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// One line on stderr, written whole in one call.
void report(const std::string& line) {
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void print_error(const std::string& text) { report(std::string(program) + ": " + text); }

struct Job {
    std::string input;
    std::string output;
};

struct Settings {
    quor::AdjustmentValues values;
    bool preview = false;
    bool overwrite = false;
    bool skip_existing = false;
    bool quiet = false;
    int jobs = 2;  // pictures in flight
    std::string output_dir;  // empty without --output-dir
    std::vector<Job> pictures;
};

// What getopt_long returns for each option: a short option's letter, or a
// number past every letter.
enum OptionId : int {
    opt_help = 'h',
    opt_version = 'v',
    opt_quiet = 'q',
    opt_enable_blur = 256,
    opt_preview,
    opt_overwrite,
    opt_skip_existing,
    opt_output_dir,
    opt_to,
    opt_jobs,
    opt_slider_first,  // the sliders follow, in the table's order
};

struct OptionHelp {
    std::string spelling;  // as --help shows it: "-h, --help", "--magic N"
    std::string text;
    std::string range = {};  // "From 0 to 100 (default 50).", on a line of its own
};

std::vector<OptionHelp> option_help() {
    std::vector<OptionHelp> help = {
        {"-h, --help", "Print these options and exit."},
        {"-v, --version", "Print the version and exit."},
    };
    for (const quor::SliderControl& control : quor::slider_controls) {
        const quor::IntControl& r = control.range;
        help.push_back({"--" + option_name(control.name) + " N", std::string(control.description),
                        "From " + std::to_string(r.minimum) + " to " + std::to_string(r.maximum) + " (default " +
                            std::to_string(r.initial) + ")."});
    }
    help.push_back({"--" + option_name(quor::blur_enabled_name), std::string(quor::blur_enabled_description)});
    help.push_back({"--preview", "Write the 500 x 500 preview instead of the full size."});
    help.push_back({"--overwrite", "Replace output files that already exist."});
    help.push_back({"--skip-existing",
                    "Leave output files that already exist alone and report them as skipped, not failed: "
                    "run again after an interruption, it writes only what is missing."});
    help.push_back({"--output-dir DIR", "Write one output per input into DIR, created if missing."});
    help.push_back({"--to EXT", "The outputs' extension with --output-dir (png, .fits, ...)."});
    help.push_back({"--jobs N",
                    "Pictures in flight at once: while one is processed, the next is read and the one before "
                    "saved. Outputs and reports are the same as with 1, which works on one picture at a time; "
                    "pictures that would not fit in memory together wait for each other.",
                    "From 1 to " + std::to_string(max_jobs) + " (default " + std::to_string(Settings{}.jobs) + ")."});
    help.push_back({"-q, --quiet", "Print only failures and, after more than one picture, the closing line."});
    return help;
}

// Words wrapped at 79 columns for text that starts at column `indent`, every
// line after the first indented as far.
std::string wrapped(const std::string& text, std::size_t indent) {
    std::string out;
    std::size_t column = indent;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (column > indent && column + 1 + word.size() > 79) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        start = end + 1;
    }
    return out;
}

void print_help() {
    std::string text = std::string("Usage: ") + program + " [OPTIONS] INPUT OUTPUT\n" + "       " + program +
                       " [OPTIONS] --output-dir DIR --to EXT INPUT...\n"
                       "Finishes pictures with the same chain and the same files as the QUOR window.\n"
                       "The output format follows the output's extension: .fit/.fits/.fts FITS,\n"
                       ".tif 16-bit TIFF, anything else the 8-bit file of that type (.png, .jpg,\n"
                       ".tiff, ...).\n"
                       "\n"
                       "Options:\n";
    constexpr std::size_t column = 24;
    for (const OptionHelp& o : option_help()) {
        std::string line = "  " + o.spelling;
        line += line.size() + 2 <= column ? std::string(column - line.size(), ' ') : "\n" + std::string(column, ' ');
        text += line + wrapped(o.text, column) + '\n';
        if (!o.range.empty()) text += std::string(column, ' ') + o.range + '\n';
    }
    text +=
        "\n"
        "Arguments:\n"
        "  INPUT                 The picture to finish (PNG, JPEG, TIFF, FITS).\n"
        "  OUTPUT                The file to write (without --output-dir).\n"
        "\n"
        "Inputs: PNG, JPEG, TIFF and whatever else OpenCV reads; TIFF also with 32- or\n"
        "64-bit floating-point or 32-bit integer samples (grey or RGB, alpha dropped);\n"
        "FITS named .fit, .fits or .fts, also compressed whole with gzip (.fits.gz) or\n"
        "tile by tile (.fits.fz, .fz). A FITS picture is the primary HDU's array, or\n"
        "else the first image extension's. Floating-point samples whose finite values\n"
        "all lie in [0, 1] mean 0 = black and 1 = white; other floating-point samples,\n"
        "32-bit integers and all FITS data are stretched linearly, the lowest value of\n"
        "all colours to black and the highest to white; NaN and infinities are black.\n"
        "\n"
        "File names are used as the bytes given. In messages a byte that is not part\n"
        "of printable UTF-8 shows as \\xHH, and a backslash as \\\\.\n"
        "\n"
        "Examples:\n"
        "  One picture, more saturated and with more contrast, into a 16-bit TIFF:\n"
        "    quor-batch --saturation 120 --contrast 110 m31.fits m31-finished.tif\n"
        "  A folder of frames, one FITS file per input in finished/; run again after\n"
        "  an interruption, it finishes only the frames still missing:\n"
        "    quor-batch --skip-existing --output-dir finished --to fits night/*.fits\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A whole number in [minimum, maximum], written in plain decimal.
std::optional<int> whole_number(std::string_view text, int minimum, int maximum) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// The long options a prefix could stand for (getopt_long takes unambiguous
// abbreviations), to tell an unknown option from an ambiguous one.
int options_starting_with(const std::vector<option>& options, std::string_view prefix) {
    int count = 0;
    for (const option& o : options)
        if (o.name != nullptr && std::string_view(o.name).substr(0, prefix.size()) == prefix) ++count;
    return count;
}

// An output's name with --output-dir: its input's file name without the
// last extension, and without the FITS extension that a compression suffix
// follows (m31.fits.gz and m31.fits.fz give m31, as m31.fits does).
std::string output_stem(const std::string& input) {
    const std::filesystem::path name(input);
    std::string stem = name.stem().native();
    std::string suffix = name.extension().native();
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((suffix == ".gz" || suffix == ".fz") && quor::imageio::is_fits_path(stem))
        stem = std::filesystem::path(stem).stem().native();
    return stem;
}

// Parses the command line. On a usage error prints why and returns nothing;
// --help and --version print and end the process here.
std::optional<Settings> parse(int argc, char* argv[]) {
    // The names the control table gives, kept alive for getopt_long.
    std::vector<std::string> slider_names;
    for (const quor::SliderControl& control : quor::slider_controls) slider_names.push_back(option_name(control.name));
    const std::string blur_enabled = option_name(quor::blur_enabled_name);
    std::vector<option> options = {
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {blur_enabled.c_str(), no_argument, nullptr, opt_enable_blur},
        {"preview", no_argument, nullptr, opt_preview},
        {"overwrite", no_argument, nullptr, opt_overwrite},
        {"skip-existing", no_argument, nullptr, opt_skip_existing},
        {"quiet", no_argument, nullptr, opt_quiet},
        {"output-dir", required_argument, nullptr, opt_output_dir},
        {"to", required_argument, nullptr, opt_to},
        {"jobs", required_argument, nullptr, opt_jobs},
    };
    for (std::size_t i = 0; i < quor::slider_controls.size(); ++i)
        options.push_back({slider_names[i].c_str(), required_argument, nullptr, opt_slider_first + static_cast<int>(i)});
    options.push_back({nullptr, 0, nullptr, 0});
    const auto spelled = [&](int id) {
        for (const option& o : options)
            if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
        return std::string();
    };

    Settings settings;
    std::vector<std::optional<std::string>> slider_text(quor::slider_controls.size());
    bool help = false, version = false;
    std::optional<std::string> output_dir, to, jobs;
    opterr = 0;  // the messages are ours
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, ":hvq", options.data(), nullptr);
        if (id == -1) break;
        switch (id) {
            case opt_help: help = true; break;
            case opt_version: version = true; break;
            case opt_enable_blur: settings.values.blur_enabled = true; break;
            case opt_preview: settings.preview = true; break;
            case opt_overwrite: settings.overwrite = true; break;
            case opt_skip_existing: settings.skip_existing = true; break;
            case opt_quiet: settings.quiet = true; break;
            case opt_output_dir: output_dir = optarg; break;
            case opt_to: to = optarg; break;
            case opt_jobs: jobs = optarg; break;
            case ':': print_error(spelled(optopt) + " needs a value"); return std::nullopt;
            case '?': {
                // optopt is 0 for an unknown long option, the option's own
                // value for a long option given a value it does not take,
                // and the letter of an unknown short option.
                if (optopt == 0) {
                    const std::string word = argv[optind - 1];
                    const std::string name = word.substr(2, word.find('=') - 2);
                    print_error(options_starting_with(options, name) > 1
                                    ? "option '" + shown(word) + "' is ambiguous: spell it out"
                                    : "unknown option '" + shown(word) + "'");
                } else if (!spelled(optopt).empty()) {
                    print_error(spelled(optopt) + " takes no value");
                } else {
                    print_error("unknown option '-" + shown(std::string(1, static_cast<char>(optopt))) + "'");
                }
                return std::nullopt;
            }
            default: slider_text[static_cast<std::size_t>(id - opt_slider_first)] = optarg; break;
        }
    }
    if (help) {
        print_help();
        std::exit(0);
    }
    if (version) {
        std::printf("%s %s\n", program, QUOR_VERSION);
        std::exit(0);
    }

    for (std::size_t i = 0; i < quor::slider_controls.size(); ++i) {
        if (!slider_text[i]) continue;
        const quor::SliderControl& control = quor::slider_controls[i];
        const std::optional<int> v = whole_number(*slider_text[i], control.range.minimum, control.range.maximum);
        if (!v) {
            print_error("--" + option_name(control.name) + " takes a whole number from " +
                        std::to_string(control.range.minimum) + " to " + std::to_string(control.range.maximum) +
                        ", not \"" + shown(*slider_text[i]) + "\"");
            return std::nullopt;
        }
        settings.values.*control.field = *v;
    }

    if (jobs) {
        const std::optional<int> v = whole_number(*jobs, 1, max_jobs);
        if (!v) {
            print_error("--jobs takes a whole number from 1 to " + std::to_string(max_jobs) + ", not \"" + shown(*jobs) +
                        "\"");
            return std::nullopt;
        }
        settings.jobs = *v;
    }
    if (settings.overwrite && settings.skip_existing) {
        print_error("--overwrite and --skip-existing exclude each other: choose one");
        return std::nullopt;
    }

    const std::vector<std::string> args(argv + optind, argv + argc);
    if (output_dir || to) {
        if (!output_dir || !to) {
            print_error("--output-dir and --to go together");
            return std::nullopt;
        }
        std::string ext = *to;
        if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
        if (ext.empty() || ext.find('/') != std::string::npos) {
            print_error("--to needs an extension such as png, tif or fits");
            return std::nullopt;
        }
        // A format no writer has would fail every picture, after the folder
        // had been made: refused here, before anything is read or created.
        try {
            quor::imageio::require_known_format("picture." + ext);
        } catch (const quor::imageio::ImageIoError& e) {
            print_error("--to " + shown(*to) + ": " + shown(e.reason()));
            return std::nullopt;
        }
        if (output_dir->empty()) {
            print_error("--output-dir needs a folder");
            return std::nullopt;
        }
        if (args.empty()) {
            print_error("missing INPUT: give at least one picture after --output-dir DIR --to EXT");
            return std::nullopt;
        }
        settings.output_dir = *output_dir;
        const std::string folder = output_dir->back() == '/' ? *output_dir : *output_dir + '/';
        for (const std::string& input : args) settings.pictures.push_back({input, folder + output_stem(input) + '.' + ext});
    } else {
        if (args.size() != 2) {
            print_error(args.size() < 2 ? "missing argument: INPUT and OUTPUT are both needed"
                                        : "too many arguments: give INPUT and OUTPUT, or use --output-dir");
            return std::nullopt;
        }
        settings.pictures.push_back({args[0], args[1]});
    }
    return settings;
}

// Words for a folder that cannot be created.
std::string folder_failure(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "there is no permission to create it: choose another folder";
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "a file stands where a folder is needed: choose another folder";
    if (error == std::errc::read_only_file_system) return "the file system is read-only: choose another folder";
    if (error == std::errc::no_space_on_device) return "the disk is full: free some space or choose another disk";
    if (error == std::errc::no_such_file_or_directory)
        return "the folder it is relative to no longer exists: give a full path";
    return "it cannot be created (" + error.message() + "): choose another folder";
}

// What became of one picture; `text` is the reason for a failure or a skip.
enum class Outcome { written, skipped, failed };
struct Result {
    Outcome outcome;
    std::string text;
};

Result failed(std::string reason) { return {Outcome::failed, std::move(reason)}; }

// An existing output: skipped with --skip-existing, else a failure.
Result existing_output(const Job& job, const Settings& settings) {
    if (settings.skip_existing) return {Outcome::skipped, shown(job.output) + " exists"};
    return failed(shown(job.output) + " exists (use --overwrite)");
}

// A path's identity within the run: absolute and lexically normal. Without a
// working folder (it may have been removed) a relative name has no absolute
// form; it is then taken as given.
std::filesystem::path identity(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

// The same name, or two names of one existing file (links, "..").
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

// What the checks before a picture's work found out, for the work itself.
struct Plan {
    std::optional<cv::Size> announced;  // the size the header states
    std::uint64_t need = 0;             // memory while it is in flight, when announced
};

Result failure_of(const std::exception& e, const Job& job, cv::Size size, std::uint64_t need) {
    if (const auto* io = dynamic_cast<const quor::imageio::ImageIoError*>(&e)) {
        // The line already names the input; a failure about the output
        // names the output, once.
        const std::string reason = shown(io->reason());
        if (io->path() == job.output) return failed("could not save " + shown(job.output) + ": " + reason);
        return failed(reason);
    }
    return failed(shown(quor::imageio::failure_reason(e, size, need)));
}

// The checks that come before a picture's work, made in input order: they
// depend on what earlier pictures did. Returns the picture's result when it
// ends here. `claimed`: the output was already written or skipped by this
// run for an earlier input.
std::optional<Result> check(const Job& job, const Settings& settings, const std::filesystem::path& output,
                            bool claimed, Plan& plan) {
    std::error_code ec;
    if (!settings.output_dir.empty()) {
        std::filesystem::create_directories(settings.output_dir, ec);
        if (ec) return failed("the output folder " + shown(settings.output_dir) + " is missing and " + folder_failure(ec));
    }
    const bool exists = std::filesystem::exists(output, ec);
    if (exists && std::filesystem::equivalent(output, job.input, ec))
        return failed("the output is the input itself, which is never written over: choose another output name");
    if (claimed)
        return failed(shown(job.output) + " already belongs to another input of this run: give the inputs different names");
    if (exists && !settings.overwrite) return existing_output(job, settings);
    try {
        quor::imageio::require_savable(job.output, {});
        if (const std::optional<quor::imageio::PictureHeader> header = quor::imageio::read_picture_header(job.input)) {
            plan.announced = header->size;
            // A preview needs little beyond its load; a full-size run, the
            // load, the chain or the save, the picture handed to the chain.
            plan.need = settings.preview ? header->loading_bytes
                                         : quor::run_memory_bytes(header->size, job.output, false, header->loading_bytes);
        }
    } catch (const std::exception& e) {
        return failure_of(e, job, plan.announced.value_or(cv::Size()), plan.need);
    }
    return std::nullopt;
}

// Serialises saves. The library keeps the name of one save in progress for
// a signal handler to remove; one save at a time keeps that name the only one.
std::mutex save_mutex;

// A picture's work once its checks have passed: load, process, save. Nothing
// escapes: whatever goes wrong stays inside this picture's report.
Result finish(const Job& job, const Settings& settings, const Plan& plan) {
    cv::Size size;
    std::uint64_t need = 0;
    try {
        // A full-size run is refused before anything is decoded when the
        // picture the header announces cannot be processed in the memory
        // there is; the preview needs little beyond loading, which checks
        // for itself.
        if (plan.announced && !settings.preview) {
            size = *plan.announced;
            need = plan.need;
            quor::imageio::require_memory(job.input, size, need);
        }
        cv::Mat picture = quor::imageio::load_image(job.input);
        size = picture.size();
        if (settings.preview) {
            picture = quor::fit_for_preview(picture);
        } else if (!plan.announced) {
            need = quor::run_memory_bytes(size, job.output, false, 0);
            quor::imageio::require_memory(job.input, size, need);
        }
        quor::imageio::require_savable(job.output, picture.size());
        // Handed over, so that the loaded picture is freed while the chain
        // runs (once Magic is made) and is not held through the save.
        const cv::Mat result = quor::process_image(std::move(picture), settings.values);
        const std::lock_guard<std::mutex> saving(save_mutex);
        quor::imageio::save_image(job.output, result,
                                  settings.overwrite ? quor::imageio::IfExists::replace : quor::imageio::IfExists::refuse);
    } catch (const quor::imageio::FileExistsError&) {
        return existing_output(job, settings);  // another run made it meanwhile
    } catch (const std::exception& e) {
        return failure_of(e, job, size, need);
    }
    return {Outcome::written, {}};
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// "[2/30] night/f2.fits -> finished/f2.png (1.20 s)", "[3/30] IN: skipped:
// ...", "[4/30] IN: FAILED: ...".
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

// The run: the main thread checks each picture in input order, admits it
// when a place is free, nothing it touches is still in the hands of an
// earlier picture, and its memory fits beside the others in flight, and
// prints the reports in input order; the workers load, process and save.
// With --jobs 1 there are no workers: each picture is done on the main
// thread before the next is checked.
class Run {
public:
    explicit Run(const Settings& settings) : settings_(settings), slots_(settings.pictures.size()) {}

    // Returns how many pictures ended in each Outcome.
    std::array<std::size_t, 3> go() {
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
        std::filesystem::path input, output;  // identities
        Plan plan;
        std::uint64_t reservation = 0;  // memory counted while in flight; `alone` when unknown
        bool in_flight = false;
        std::optional<Result> result;
        clock::time_point start;
        double seconds = 0;
    };

    void start_workers() {
        if (settings_.jobs <= 1 || slots_.size() <= 1) return;
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(settings_.jobs), slots_.size());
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
            Result result = finish(settings_.pictures[i], settings_, slots_[i].plan);
            lock.lock();
            record(i, std::move(result));
        }
    }

    // Another picture in flight writes what picture i reads or writes, or
    // reads what it writes: i waits for it, so that every picture sees the
    // files as a run of one picture at a time would.
    bool touches_one_in_flight(std::size_t i) const {
        for (std::size_t k = 0; k < i; ++k) {
            if (!slots_[k].in_flight) continue;
            const Slot& a = slots_[i];
            const Slot& b = slots_[k];
            if (same_file(a.input, b.output) || same_file(a.output, b.output) || same_file(a.output, b.input))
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
        return need != alone && need + reserved <= quor::imageio::available_memory_bytes();
    }

    void dispatch(std::size_t i, std::unique_lock<std::mutex>& lock) {
        Slot& slot = slots_[i];
        const Job& job = settings_.pictures[i];
        slot.input = identity(job.input);
        slot.output = identity(job.output);
        // An input that is not there yet may be an output still in flight.
        wait_until(lock, [&] {
            std::error_code ec;
            return in_flight_ < places_ && !touches_one_in_flight(i) &&
                   (in_flight_ == 0 || std::filesystem::exists(slot.input, ec));
        });
        slot.start = clock::now();
        const bool claimed = claimed_.count(slot.output) != 0;
        lock.unlock();
        std::optional<Result> early = check(job, settings_, slot.output, claimed, slot.plan);
        lock.lock();
        if (early) {
            record(i, std::move(*early));
            return;
        }
        slot.reservation = slot.plan.announced ? slot.plan.need : alone;
        wait_until(lock, [&] { return fits_beside_those_in_flight(slot.reservation); });
        slot.in_flight = true;
        ++in_flight_;
        if (workers_.empty()) {
            lock.unlock();
            Result result = finish(job, settings_, slot.plan);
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
        if (result.outcome != Outcome::failed) claimed_.insert(slot.output);
        slot.result = std::move(result);
        if (slot.in_flight) {
            slot.in_flight = false;
            --in_flight_;
        }
        changed_.notify_all();
    }

    // Waits for `ready`, printing each report as soon as those before it are
    // out. The lines are written without the lock, so that a slow reader of
    // stderr holds up no worker.
    template <typename Ready>
    void wait_until(std::unique_lock<std::mutex>& lock, Ready ready) {
        for (;;) {
            std::vector<std::string> lines;
            while (reported_ < slots_.size() && slots_[reported_].result) {
                const std::size_t i = reported_++;
                const Result& result = *slots_[i].result;
                ++counts_[static_cast<std::size_t>(result.outcome)];
                if (result.outcome == Outcome::failed || !settings_.quiet)
                    lines.push_back(report_line(i, slots_.size(), settings_.pictures[i], result, slots_[i].seconds));
            }
            if (!lines.empty()) {
                lock.unlock();
                for (const std::string& line : lines) report(line);
                lock.lock();
                continue;  // more may have finished meanwhile
            }
            if (ready()) return;
            changed_.wait(lock);
        }
    }

    const Settings& settings_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::size_t places_ = 1;  // pictures in flight at most
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> queue_;  // admitted, waiting for a worker
    std::size_t in_flight_ = 0;
    std::size_t reported_ = 0;
    bool closing_ = false;
    std::set<std::filesystem::path> claimed_;  // outputs written or skipped
    std::array<std::size_t, 3> counts_{};      // by Outcome
};

// SIGINT, SIGTERM and SIGHUP end the run with the status a shell reports for
// a signal, 128 + its number. A save in progress leaves nothing behind: its
// file has no name until it is complete, except on file systems that cannot
// create unnamed files, where the temporary name is removed here first.
void end_on_signal(int signal) {
    if (!quor::imageio::discard_unfinished_save(signal)) return;  // it runs again on the saving thread
    ::_exit(128 + signal);
}

void handle_signals() {
    // Beyond the file-size limit (ulimit -f) a write then fails with EFBIG and
    // is reported like a full disk, instead of the signal killing the
    // process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // A report nobody reads any more (quor-batch ... 2>&1 | head -1) is lost,
    // not fatal: the pictures are still finished and the exit status stays
    // one of those documented.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal ignored from the start (nohup, a background job) stays ignored.
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    handle_signals();

    const std::optional<Settings> settings = parse(argc, argv);
    if (!settings) {
        report(std::string("Try '") + program + " --help' for more information.");
        return exit_usage;
    }
    // Threads and tables the first picture would otherwise wait for.
    quor::prepare_chain();

    const auto run_start = std::chrono::steady_clock::now();
    const std::array<std::size_t, 3> counts = Run(*settings).go();
    const std::size_t n = settings->pictures.size();
    if (n > 1) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
        report(std::to_string(n) + " pictures in " + seconds_text(seconds) + ": " +
               std::to_string(counts[static_cast<std::size_t>(Outcome::written)]) + " written, " +
               std::to_string(counts[static_cast<std::size_t>(Outcome::skipped)]) + " skipped, " +
               std::to_string(counts[static_cast<std::size_t>(Outcome::failed)]) + " failed");
    }
    return counts[static_cast<std::size_t>(Outcome::failed)] == 0 ? 0 : exit_failed_picture;
}
