#pragma once

// Driving Qt's modal dialogs from a test: the static dialog functions block
// in their own event loop, so the action is queued before the click that
// opens the dialog and runs once the dialog is the active modal widget.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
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

// Runs `open` (a click, a key) and picks `path` in the file dialog that it
// opens, as a user typing the name and pressing Open (or Save) would.
// Returns the dialog's title.
template <class F>
QString choose_file_after(F open, const std::string& path) {
    auto title = std::make_shared<QString>();
    on_next_dialog<QFileDialog>([path, title](QFileDialog* d) {
        *title = d->windowTitle();
        d->selectFile(QString::fromStdString(path));
        QMetaObject::invokeMethod(d, "accept");
    });
    open();
    return *title;
}

// Clicks `button` and picks `path` in the file dialog that it opens.
inline QString choose_file(QAbstractButton* button, const std::string& path) {
    return choose_file_after([button] { button->click(); }, path);
}

// What the window told the user about a failure: the warning box it opened
// (if any) and what it wrote to the standard error stream meanwhile.
struct Warning {
    bool shown = false;
    QString title;
    QString text;
    std::string err;
};

// Runs `action`, which is expected to open a warning box; the box is read
// and accepted, and the standard error stream is captured around the action.
template <class F>
Warning capture_warning(F action) {
    auto warning = std::make_shared<Warning>();
    const auto ran = on_next_dialog<QMessageBox>([warning](QMessageBox* box) {
        warning->title = box->windowTitle();
        warning->text = box->text();
        box->accept();
    });
    ::testing::internal::CaptureStderr();
    action();
    warning->err = ::testing::internal::GetCapturedStderr();
    warning->shown = *ran;
    return *warning;
}

// `words` as they stand in `text`: as given, or with a capital first
// letter where they open a sentence there.
inline std::string in_sentence(const std::string& text, std::string words) {
    if (text.find(words) == std::string::npos && !words.empty() && words[0] >= 'a' && words[0] <= 'z')
        words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words;
}

// Text made of sentences: each opens with a capital letter (after a file
// name in quotes, say) and the text ends with a full stop.
inline ::testing::AssertionResult well_formed_sentences(const std::string& text) {
    if (text.empty() || text.back() != '.') return ::testing::AssertionFailure() << "no full stop at the end";
    bool in_quotes = false;
    bool opening = true;  // the next letter opens a sentence
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') in_quotes = !in_quotes;
        if (in_quotes) continue;
        if (opening && c >= 'a' && c <= 'z')
            return ::testing::AssertionFailure() << "a sentence opens in lower case at " << i;
        if (opening && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) opening = false;
        if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) opening = true;
    }
    return ::testing::AssertionSuccess();
}

// The box opened, and both it and the standard error stream name `file`.
inline ::testing::AssertionResult names(const Warning& warning, const std::string& file) {
    if (!warning.shown) return ::testing::AssertionFailure() << "no warning box opened";
    if (!warning.text.contains(QString::fromStdString(file)))
        return ::testing::AssertionFailure() << "the box does not name " << file << ": " << warning.text.toStdString();
    if (warning.err.find(file) == std::string::npos)
        return ::testing::AssertionFailure() << "standard error does not name " << file << ": " << warning.err;
    return ::testing::AssertionSuccess();
}

}  // namespace quor::test
