// quor-batch: the window's finishing without the window. It loads, processes
// and saves through the same library calls as the window's load, preview and
// save, so its files are byte for byte what the window would write.
//
//   quor-batch [OPTIONS] INPUT OUTPUT
//   quor-batch [OPTIONS] --output-dir DIR --to EXT INPUT...

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/chain_memory.h"
#include "processing/preview.h"
#include "ui/local_path.h"

namespace {

using quor::local_path;

constexpr int exit_failed_picture = 1;
constexpr int exit_usage = 2;

QString option_name(std::string_view control_name) {
    return QString::fromLatin1(control_name.data(), static_cast<qsizetype>(control_name.size())).replace('_', '-');
}

void print_error(const QString& text) { std::fprintf(stderr, "quor-batch: %s\n", qPrintable(text)); }

struct Job {
    QString input;
    QString output;
};

struct Settings {
    quor::AdjustmentValues values;
    bool preview = false;
    bool overwrite = false;
    QString output_dir;  // empty without --output-dir
    std::vector<Job> jobs;
};

// Parses the command line. On a usage error prints why and returns nothing;
// --help and --version end the process from inside the parser.
std::optional<Settings> parse(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Finishes pictures with the same chain and the same files as the QUOR window.\n"
        "The output format follows the output's extension: .fit/.fits/.fts FITS, .tif 16-bit TIFF,\n"
        "anything else the 8-bit file of that type (.png, .jpg, .tiff, ...).");
    parser.addHelpOption();
    parser.addVersionOption();

    std::vector<QCommandLineOption> value_options;
    for (const quor::SliderControl& control : quor::slider_controls) {
        const quor::IntControl& r = control.range;
        value_options.emplace_back(option_name(control.name),
                                   QString("%1 from %2 to %3 (default %4).")
                                       .arg(option_name(control.name))
                                       .arg(r.minimum)
                                       .arg(r.maximum)
                                       .arg(r.initial),
                                   "N", QString::number(r.initial));
        parser.addOption(value_options.back());
    }
    const QCommandLineOption enable_blur(option_name(quor::blur_enabled_name), "Blur the denoised mask.");
    const QCommandLineOption preview("preview", "Write the 500 x 500 preview instead of the full size.");
    const QCommandLineOption overwrite("overwrite", "Replace output files that already exist.");
    const QCommandLineOption output_dir("output-dir", "Write one output per input into DIR, created if missing.", "DIR");
    const QCommandLineOption to("to", "The outputs' extension with --output-dir (png, .fits, ...).", "EXT");
    for (const auto& o : {enable_blur, preview, overwrite, output_dir, to}) parser.addOption(o);
    parser.addPositionalArgument("INPUT", "The picture to finish (PNG, JPEG, TIFF, FITS).");
    parser.addPositionalArgument("OUTPUT", "The file to write (without --output-dir).", "[OUTPUT | INPUT...]");

    if (!parser.parse(app.arguments())) {
        print_error(parser.errorText());
        return std::nullopt;
    }
    if (parser.isSet("help")) parser.showHelp(0);
    if (parser.isSet("version")) parser.showVersion();

    Settings settings;
    for (std::size_t i = 0; i < quor::slider_controls.size(); ++i) {
        const quor::SliderControl& control = quor::slider_controls[i];
        const QString text = parser.value(value_options[i]);
        bool ok = false;
        const int v = text.toInt(&ok);
        if (!ok || v < control.range.minimum || v > control.range.maximum) {
            print_error(QString("--%1 takes a whole number from %2 to %3, not \"%4\"")
                            .arg(option_name(control.name))
                            .arg(control.range.minimum)
                            .arg(control.range.maximum)
                            .arg(text));
            return std::nullopt;
        }
        settings.values.*control.field = v;
    }
    settings.values.blur_enabled = parser.isSet(enable_blur);
    settings.preview = parser.isSet(preview);
    settings.overwrite = parser.isSet(overwrite);

    const QStringList args = parser.positionalArguments();
    if (parser.isSet(output_dir) || parser.isSet(to)) {
        if (!parser.isSet(output_dir) || !parser.isSet(to)) {
            print_error("--output-dir and --to go together");
            return std::nullopt;
        }
        QString ext = parser.value(to);
        if (ext.startsWith('.')) ext.remove(0, 1);
        if (ext.isEmpty() || ext.contains('/')) {
            print_error("--to needs an extension such as png, tif or fits");
            return std::nullopt;
        }
        if (args.isEmpty()) {
            print_error("missing INPUT: give at least one picture after --output-dir DIR --to EXT");
            return std::nullopt;
        }
        settings.output_dir = parser.value(output_dir);
        const QDir dir(settings.output_dir);
        for (const QString& input : args)
            settings.jobs.push_back({input, dir.filePath(QFileInfo(input).completeBaseName() + '.' + ext)});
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
QString folder_failure(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "there is no permission to create it: choose another folder";
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "a file stands where a folder is needed: choose another folder";
    if (error == std::errc::read_only_file_system) return "the file system is read-only: choose another folder";
    if (error == std::errc::no_space_on_device) return "the disk is full: free some space or choose another disk";
    if (error == std::errc::no_such_file_or_directory)
        return "the folder it is relative to no longer exists: give a full path";
    return QString("it cannot be created (%1): choose another folder").arg(QString::fromLocal8Bit(error.message().c_str()));
}

QString exists_failure(const Job& job) { return QString("%1 exists (use --overwrite)").arg(job.output); }

// Memory a full-size run needs once the picture is loaded: the picture and
// the chain beside it, or, once the chain has let the picture go (it is
// handed over), the result together with what saving it takes, whichever is
// more.
std::uint64_t full_size_need(cv::Size size, const std::string& output) {
    const std::uint64_t picture = 3 * static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    return picture + std::max(quor::chain_memory_bytes(size), quor::imageio::save_memory_bytes(output, size));
}

// One picture; returns the reason it failed, or nothing on success. Nothing
// escapes: whatever goes wrong stays inside this picture's report.
std::optional<QString> run(const Job& job, const Settings& settings, std::set<std::filesystem::path>& written) {
    using quor::imageio::ImageIoError;
    const std::string input = local_path(job.input);
    const std::string output_path = local_path(job.output);
    std::error_code ec;
    if (!settings.output_dir.isEmpty()) {
        std::filesystem::create_directories(local_path(settings.output_dir), ec);
        if (ec) return QString("the output folder %1 is missing and %2").arg(settings.output_dir, folder_failure(ec));
    }
    // Without a working folder (it may have been removed) a relative name
    // has no absolute form; it is then compared as given.
    std::filesystem::path output = std::filesystem::absolute(output_path, ec);
    if (ec) output = output_path;
    output = output.lexically_normal();
    const bool exists = std::filesystem::exists(output, ec);
    if (exists && std::filesystem::equivalent(output, input, ec))
        return QString("the output is the input itself, which is never written over: choose another output name");
    if (written.count(output))
        return QString("%1 was already written by this run from another input: give the inputs different names")
            .arg(job.output);
    if (exists && !settings.overwrite) return exists_failure(job);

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
        return exists_failure(job);
    } catch (const ImageIoError& e) {
        // The line already names the input; a failure about the output
        // names the output, once.
        const QString reason = QString::fromLocal8Bit(e.reason().c_str());
        if (e.path() == output_path) return QString("could not save %1: %2").arg(job.output, reason);
        return reason;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(quor::imageio::failure_reason(e, size, need).c_str());
    }
    written.insert(output);
    return std::nullopt;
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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("quor-batch");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(QUOR_VERSION));

    const std::optional<Settings> settings = parse(app);
    if (!settings) {
        std::fprintf(stderr, "Try 'quor-batch --help' for more information.\n");
        return exit_usage;
    }
    // Threads and tables the first picture would otherwise wait for.
    quor::prepare_chain();

    int failed = 0;
    std::set<std::filesystem::path> written;
    const std::size_t n = settings->jobs.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Job& job = settings->jobs[i];
        QElapsedTimer clock;
        clock.start();
        const std::optional<QString> failure = run(job, *settings, written);
        const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        if (failure) {
            ++failed;
            std::fprintf(stderr, "[%zu/%zu] %s: FAILED: %s\n", i + 1, n, qPrintable(job.input), qPrintable(*failure));
        } else {
            std::fprintf(stderr, "[%zu/%zu] %s -> %s (%.2f s)\n", i + 1, n, qPrintable(job.input),
                         qPrintable(job.output), seconds);
        }
    }
    return failed == 0 ? 0 : exit_failed_picture;
}
