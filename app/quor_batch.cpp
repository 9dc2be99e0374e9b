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
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/preview.h"

namespace {

constexpr int exit_failed_picture = 1;
constexpr int exit_usage = 2;

QString option_name(std::string_view control_name) {
    return QString::fromLatin1(control_name.data(), static_cast<qsizetype>(control_name.size())).replace('_', '-');
}

void print_error(const QString& text) { std::fprintf(stderr, "quor-batch: %s\n", qPrintable(text)); }

std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

struct Job {
    QString input;
    QString output;
};

struct Settings {
    quor::AdjustmentValues values;
    bool preview = false;
    bool overwrite = false;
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
    const QCommandLineOption output_dir("output-dir", "Write one output per input into DIR.", "DIR");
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
        const QDir dir(parser.value(output_dir));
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

// One picture; returns the reason it failed, or nothing on success.
std::optional<QString> run(const Job& job, const Settings& settings, std::set<std::filesystem::path>& written) {
    const std::filesystem::path output = std::filesystem::absolute(local_path(job.output)).lexically_normal();
    std::error_code ec;
    const bool exists = std::filesystem::exists(output, ec);
    if (exists && std::filesystem::equivalent(output, local_path(job.input), ec))
        return QString("refusing to write over the input itself");
    if (written.count(output)) return QString("%1 was already written by this run").arg(job.output);
    if (exists && !settings.overwrite) return QString("%1 exists (use --overwrite to replace it)").arg(job.output);
    try {
        cv::Mat picture = quor::imageio::load_image(local_path(job.input));
        if (settings.preview) picture = quor::fit_for_preview(picture);
        const cv::Mat result = quor::process_image(picture, settings.values);
        quor::imageio::save_image(local_path(job.output), result);
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
    written.insert(output);
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("quor-batch");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(QUOR_VERSION));

    const std::optional<Settings> settings = parse(app);
    if (!settings) {
        std::fprintf(stderr, "Try 'quor-batch --help' for more information.\n");
        return exit_usage;
    }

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
