#include <QApplication>

#include "ui/quor.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QUOR window;
    window.show();
    return app.exec();
}
