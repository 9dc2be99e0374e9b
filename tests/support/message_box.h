#pragma once

// Capturing what the window says in a message box: the text of the next
// one that opens, which is then closed as a user's OK would.

#include <QMessageBox>
#include <QString>
#include <memory>

#include "support/qt_dialogs.h"

namespace quor::test {

// Call before the click that should open the box; the text is there once
// the click has returned (empty if no box opened, which fails the test).
inline std::shared_ptr<QString> capture_next_message_box() {
    auto text = std::make_shared<QString>();
    on_next_dialog<QMessageBox>([text](QMessageBox* box) {
        *text = box->text();
        box->accept();
    });
    return text;
}

}  // namespace quor::test
