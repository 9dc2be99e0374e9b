#include <QApplication>
#include <QStringList>
#include <csignal>
#include <cstdio>

#include "files/standard_streams.h"
#include "processing/chain.h"
#include "ui/quor.h"

int main(int argc, char* argv[]) {
    // Before any file is opened: a closed stderr must not become the
    // descriptor of a picture being saved, with failures written into it.
    quor::imageio::open_standard_streams();
    // Beyond the file-size limit (ulimit -f) a save's write then fails with
    // EFBIG and is reported, instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    // The window opens no file named on its command line and has no options
    // of its own; whatever Qt did not take as one of its own options is
    // answered in one line, so that a name given there is not ignored
    // without a word.
    if (QApplication::arguments().size() > 1)
        std::fputs("quor: the window opens no file named on its command line: open pictures with Ctrl+O or by "
                   "dropping them on the window\n",
                   stderr);
    // Names the installed menu entry, quor.desktop: Wayland compositors find
    // the window's name and icon through it.
    QApplication::setDesktopFileName("quor");
    // Threads and tables the first preview would otherwise wait for.
    quor::prepare_chain();
    QUOR window;
    window.show();
    return app.exec();
}
