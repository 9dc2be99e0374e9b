#include "busy_input.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>

namespace quor {
namespace {

bool is_user_input(const QEvent& event) {
    switch (event.type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

// Installed on the application, it sees each event before any widget or
// window does, those the window system hands over included.
class InputDropper : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (!is_user_input(*event)) return false;
        // An accepted override keeps Qt from looking the key up among the
        // shortcuts: it goes on as a key press, which is dropped here too.
        if (event->type() == QEvent::ShortcutOverride) event->accept();
        return true;
    }
};

}  // namespace

void drop_input_made_while_busy() {
    InputDropper dropper;
    QCoreApplication::instance()->installEventFilter(&dropper);
    // Everything that arrived up to now: Qt's posted events and the window
    // system's queue, which the platform fills as input arrives (on X11 a
    // thread of its own reads the connection, so nothing waits unread).
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // The filter goes with `dropper`: input from here on is the user's answer
    // to the window as it now stands.
}

}  // namespace quor
