#include <QApplication>
#include <csignal>

#include "processing/chain.h"
#include "ui/quor.h"

int main(int argc, char* argv[]) {
    // Beyond the file-size limit (ulimit -f) a save's write then fails with
    // EFBIG and is reported, instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    // Names the installed menu entry, quor.desktop: Wayland compositors find
    // the window's name and icon through it.
    QApplication::setDesktopFileName("quor");
    // Threads and tables the first preview would otherwise wait for.
    quor::prepare_chain();
    QUOR window;
    window.show();
    return app.exec();
}
