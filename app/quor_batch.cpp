// quor-batch: the window's finishing without the window. It loads, processes
// and saves through the same library calls as the window's load, preview and
// save, so its files are byte for byte what the window would write. The
// options, the run and the reports live in the batch library.

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch/inputs.h"
#include "batch/options.h"
#include "batch/pictures.h"
#include "batch/report.h"
#include "batch/run.h"
#include "batch/signals.h"
#include "files/standard_streams.h"
#include "processing/chain.h"

namespace {

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char* argv[]) {
    // Before any file is opened: a closed stderr must not become a picture's
    // descriptor, with the reports written into it.
    quor::imageio::open_standard_streams();
    quor::batch::fit_allocator_to_limits();
    quor::batch::handle_signals();

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const quor::batch::Command command = quor::batch::parse(arguments);
    if (const auto* error = std::get_if<quor::batch::UsageError>(&command)) {
        quor::batch::report_error(error->message);
        quor::batch::report(std::string("Try '") + quor::batch::program + " --help' for more information.");
        return quor::batch::exit_usage;
    }
    if (std::holds_alternative<quor::batch::ShowHelp>(command)) {
        print(quor::batch::help_text());
        return 0;
    }
    if (std::holds_alternative<quor::batch::ShowVersion>(command)) {
        print(quor::batch::version_text());
        return 0;
    }
    auto settings = std::get<quor::batch::Settings>(command);
    if (const std::optional<quor::batch::UsageError> error = quor::batch::complete_settings(settings)) {
        quor::batch::report_error(error->message);
        return quor::batch::exit_usage;
    }
    // Threads and tables the first picture would otherwise wait for.
    if (!settings.dry_run) quor::prepare_chain();
    return quor::batch::finish_pictures(settings);
}
