#include <QApplication>

#include "ui/quor.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Names the installed menu entry, quor.desktop: Wayland compositors find
    // the window's name and icon through it.
    QApplication::setDesktopFileName("quor");
    QUOR window;
    window.show();
    return app.exec();
}
