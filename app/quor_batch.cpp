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
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/chain_memory.h"
#include "processing/preview.h"

namespace {

constexpr int exit_failed_picture = 1;
constexpr int exit_usage = 2;
constexpr const char* program = "quor-batch";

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
        return byte(i) >= low && byte(i) <= high && i < text.size();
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
    std::string output_dir;  // empty without --output-dir
    std::vector<Job> jobs;
};

// The options other than the sliders', in the order --help lists them.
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
    help.push_back({"-q, --quiet", "Print only failures and, after more than one picture, the closing line."});
    return help;
}

// Words wrapped at 79 columns, every line after the first indented.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t first_column) {
    std::string out;
    std::size_t column = first_column;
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
        text += line + wrapped(o.text, column, column) + '\n';
        if (!o.range.empty()) text += std::string(column, ' ') + o.range + '\n';
    }
    text +=
        "\n"
        "Arguments:\n"
        "  INPUT                 The picture to finish (PNG, JPEG, TIFF, FITS).\n"
        "  OUTPUT                The file to write (without --output-dir).\n"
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

// Parses the command line. On a usage error prints why and returns nothing;
// --help and --version print and end the process here.
std::optional<Settings> parse(int argc, char* argv[]) {
    std::vector<std::string> names = {"help", "version"};
    for (const quor::SliderControl& control : quor::slider_controls) names.push_back(option_name(control.name));
    names.push_back(option_name(quor::blur_enabled_name));
    std::vector<option> options = {
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {names[names.size() - 1].c_str(), no_argument, nullptr, opt_enable_blur},
        {"preview", no_argument, nullptr, opt_preview},
        {"overwrite", no_argument, nullptr, opt_overwrite},
        {"skip-existing", no_argument, nullptr, opt_skip_existing},
        {"quiet", no_argument, nullptr, opt_quiet},
        {"output-dir", required_argument, nullptr, opt_output_dir},
        {"to", required_argument, nullptr, opt_to},
    };
    for (std::size_t i = 0; i < quor::slider_controls.size(); ++i)
        options.push_back({names[2 + i].c_str(), required_argument, nullptr, opt_slider_first + static_cast<int>(i)});
    options.push_back({nullptr, 0, nullptr, 0});
    const auto spelled = [&](int id) {
        for (const option& o : options)
            if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
        return std::string();
    };

    Settings settings;
    std::vector<std::optional<std::string>> slider_text(quor::slider_controls.size());
    bool help = false, version = false;
    std::optional<std::string> output_dir, to;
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
        // An extension no writer knows would fail every picture, after the
        // folder had been made: refused here, before anything is touched.
        try {
            quor::imageio::require_savable("picture." + ext, {});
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
        // Each output takes its input's name without the last extension.
        for (const std::string& input : args)
            settings.jobs.push_back({input, folder + std::filesystem::path(input).stem().native() + '.' + ext});
    } else {
        if (args.size() != 2) {
            print_error(args.size() < 2 ? "missing argument: INPUT and OUTPUT are both needed"
                                        : "too many arguments: give INPUT and OUTPUT, or use --output-dir");
            return std::nullopt;
        }
        settings.jobs.push_back({args[0], args[1]});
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

// Memory a full-size run needs once the picture is loaded: the picture and
// the chain beside it, or, once the chain has let the picture go (it is
// handed over), the result together with what saving it takes, whichever is
// more.
std::uint64_t full_size_need(cv::Size size, const std::string& output) {
    const std::uint64_t picture = 3 * static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    return picture + std::max(quor::chain_memory_bytes(size), quor::imageio::save_memory_bytes(output, size));
}

// One picture. Nothing escapes: whatever goes wrong stays inside this
// picture's report. `claimed` holds the outputs this run has written or
// skipped, each of which belongs to the input that came first.
Result run(const Job& job, const Settings& settings, std::set<std::filesystem::path>& claimed) {
    using quor::imageio::ImageIoError;
    const std::string& input = job.input;
    const std::string& output_path = job.output;
    std::error_code ec;
    if (!settings.output_dir.empty()) {
        std::filesystem::create_directories(settings.output_dir, ec);
        if (ec) return failed("the output folder " + shown(settings.output_dir) + " is missing and " + folder_failure(ec));
    }
    // Without a working folder (it may have been removed) a relative name
    // has no absolute form; it is then compared as given.
    std::filesystem::path output = std::filesystem::absolute(output_path, ec);
    if (ec) output = output_path;
    output = output.lexically_normal();
    const bool exists = std::filesystem::exists(output, ec);
    if (exists && std::filesystem::equivalent(output, input, ec))
        return failed("the output is the input itself, which is never written over: choose another output name");
    if (claimed.count(output))
        return failed(shown(job.output) + " already belongs to another input of this run: give the inputs different names");
    if (exists && !settings.overwrite) {
        const Result result = existing_output(job, settings);
        if (result.outcome == Outcome::skipped) claimed.insert(output);
        return result;
    }

    cv::Size size;
    std::uint64_t need = 0;
    try {
        // A full-size run is refused before anything is decoded when the
        // picture the header announces cannot be processed in the memory
        // there is; the preview needs little beyond loading, which checks
        // for itself.
        quor::imageio::require_savable(output_path, {});
        const std::optional<cv::Size> announced = quor::imageio::picture_size(input);
        if (announced && !settings.preview) {
            size = *announced;
            need = full_size_need(size, output_path);
            quor::imageio::require_memory(input, size, need);
        }
        cv::Mat picture = quor::imageio::load_image(input);
        size = picture.size();
        if (settings.preview) {
            picture = quor::fit_for_preview(picture);
        } else if (!announced) {
            need = full_size_need(size, output_path);
            quor::imageio::require_memory(input, size, need);
        }
        quor::imageio::require_savable(output_path, picture.size());
        // Handed over, so that the loaded picture is freed while the chain
        // runs (once Magic is made) and is not held through the save.
        const cv::Mat result = quor::process_image(std::move(picture), settings.values);
        quor::imageio::save_image(output_path, result,
                                  settings.overwrite ? quor::imageio::IfExists::replace : quor::imageio::IfExists::refuse);
    } catch (const quor::imageio::FileExistsError&) {
        // Another run made it meanwhile.
        const Result result = existing_output(job, settings);
        if (result.outcome == Outcome::skipped) claimed.insert(output);
        return result;
    } catch (const ImageIoError& e) {
        // The line already names the input; a failure about the output
        // names the output, once.
        const std::string reason = shown(e.reason());
        if (e.path() == output_path) return failed("could not save " + shown(job.output) + ": " + reason);
        return failed(reason);
    } catch (const std::exception& e) {
        return failed(shown(quor::imageio::failure_reason(e, size, need)));
    }
    claimed.insert(output);
    return {Outcome::written, {}};
}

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

    using clock = std::chrono::steady_clock;
    const auto seconds_since = [](clock::time_point start) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(clock::now() - start).count());
        return std::string(text);
    };
    const auto run_start = clock::now();
    std::size_t counts[3] = {};  // by Outcome
    std::set<std::filesystem::path> claimed;
    const std::size_t n = settings->jobs.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Job& job = settings->jobs[i];
        const auto start = clock::now();
        const Result result = run(job, *settings, claimed);
        ++counts[static_cast<int>(result.outcome)];
        const std::string counter = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + shown(job.input);
        switch (result.outcome) {
            case Outcome::written:
                if (!settings->quiet) report(counter + " -> " + shown(job.output) + " (" + seconds_since(start) + ")");
                break;
            case Outcome::skipped:
                if (!settings->quiet) report(counter + ": skipped: " + result.text);
                break;
            case Outcome::failed: report(counter + ": FAILED: " + result.text); break;
        }
    }
    if (n > 1)
        report(std::to_string(n) + " pictures in " + seconds_since(run_start) + ": " +
               std::to_string(counts[static_cast<int>(Outcome::written)]) + " written, " +
               std::to_string(counts[static_cast<int>(Outcome::skipped)]) + " skipped, " +
               std::to_string(counts[static_cast<int>(Outcome::failed)]) + " failed");
    return counts[static_cast<int>(Outcome::failed)] == 0 ? 0 : exit_failed_picture;
}
