#pragma once

// Driving Qt's modal dialogs from a test: the static dialog functions block
// in their own event loop, so the action is queued before the click that
// opens the dialog and runs once the dialog is the active modal widget.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

namespace quor::test {

// Runs `act` on the next modal dialog of type D. Gives up (and fails the
// test) if none shows within about five seconds. Returns a flag that turns
// true once the action ran.
template <class D, class F>
std::shared_ptr<bool> on_next_dialog(F act) {
    auto ran = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, act, ran, ticks]() {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            *ran = true;
            act(dialog);
        } else if (++*ticks > 1000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "expected dialog did not open";
        }
    });
    timer->start();
    return ran;
}

// Clicks `button` and picks `path` in the file dialog that it opens, as a
// user typing the name and pressing Open (or Save) would. Returns the
// dialog's title.
inline QString choose_file(QAbstractButton* button, const std::string& path) {
    auto title = std::make_shared<QString>();
    on_next_dialog<QFileDialog>([path, title](QFileDialog* d) {
        *title = d->windowTitle();
        d->selectFile(QString::fromStdString(path));
        QMetaObject::invokeMethod(d, "accept");
    });
    button->click();
    return *title;
}

}  // namespace quor::test
