#include "batch/signals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "batch/run.h"
#include "imageio/image_io.h"

namespace quor::batch {
namespace {

// A save in progress leaves nothing behind: its file has no name until it
// is complete, except on file systems that cannot create unnamed files,
// where the temporary name is removed here first.
void end_on_signal(int signal) {
    if (!imageio::discard_unfinished_save(signal)) return;  // it runs again on the saving thread
    report_interruption();
    ::_exit(128 + signal);
}

}  // namespace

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

}  // namespace quor::batch
