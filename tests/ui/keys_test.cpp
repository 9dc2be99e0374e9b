// The window's keys: the platform's Open and Save keys open the very dialogs
// that the load and save buttons open, and Ctrl+Q closes the window. (Qt's
// offscreen platform, on which the tests run, knows no Quit key, as on
// Windows; the window then takes Ctrl+Q all the same.)
// Keys reach a window only while it is the active one, so it is shown and
// activated first.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QKeySequence>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "processing/chain.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::on_next_dialog;

// What a file dialog shows: its title, whether it opens or saves, its
// filters and the file it proposes.
struct DialogSeen {
    QString title;
    QFileDialog::AcceptMode mode{};
    QStringList filters;
    QString proposed;
    bool operator==(const DialogSeen&) const = default;
};

// Runs `open`, notes the file dialog that it opens and cancels it.
template <class F>
DialogSeen dialog_after(F open) {
    auto seen = std::make_shared<DialogSeen>();
    on_next_dialog<QFileDialog>([seen](QFileDialog* d) {
        *seen = {d->windowTitle(), d->acceptMode(), d->nameFilters(), d->selectedFiles().value(0)};
        d->reject();
    });
    open();
    return *seen;
}

class WindowKeys : public ::testing::Test {
protected:
    void SetUp() override { w.show(); }

    // Qt's offscreen platform has no window manager to give the window back
    // its activation when a dialog closes: the test does.
    void press(const QKeySequence& key) {
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        QTest::keySequence(&w, key);
    }
    void press(QKeySequence::StandardKey key) { press(QKeySequence(key)); }
    void click(const quor::ButtonControl& b) { quor::test::button(w, b)->click(); }

    quor::test::TempFolder folder;
    QUOR w;
};

TEST_F(WindowKeys, OpenKeyLoadsAsTheLoadButtonDoes) {
    const DialogSeen by_button = dialog_after([&] { click(quor::buttons::load); });
    const DialogSeen by_key = dialog_after([&] { press(QKeySequence::Open); });
    EXPECT_EQ(by_key.title, "Open Image");
    EXPECT_EQ(by_key.mode, QFileDialog::AcceptOpen);
    EXPECT_EQ(by_key, by_button);

    const cv::Mat picture = quor::test::star_field(60, 40);
    ASSERT_TRUE(cv::imwrite(folder.file("m42.png"), picture));
    quor::test::choose_file_after([&] { press(QKeySequence::Open); }, folder.file("m42.png"));
    EXPECT_TRUE(quor::test::shows_preview_of(w, picture));
}

TEST_F(WindowKeys, SaveKeySavesAsTheSaveButtonDoes) {
    const cv::Mat picture = quor::test::star_field(60, 40);
    std::filesystem::create_directory(folder.path() / "night");
    ASSERT_TRUE(cv::imwrite(folder.file("night/m42.png"), picture));
    quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("night/m42.png"));
    ASSERT_TRUE(quor::test::shows_preview_of(w, picture));

    const DialogSeen by_button = dialog_after([&] { click(quor::buttons::save); });
    const DialogSeen by_key = dialog_after([&] { press(QKeySequence::Save); });
    EXPECT_EQ(by_key.title, "Save Image");
    EXPECT_EQ(by_key.mode, QFileDialog::AcceptSave);
    EXPECT_EQ(by_key.proposed, QString::fromStdString(folder.file("night/QUOR_result.png")));
    EXPECT_EQ(by_key, by_button);

    quor::test::choose_file_after([&] { press(QKeySequence::Save); }, folder.file("night/result.png"));
    EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("night/result.png")),
                                        quor::process_image(picture, quor::test::values_shown(w))));
}

TEST_F(WindowKeys, QuitKeyClosesTheWindow) {
    // A close, not merely a hide: the close event is what ends the program
    // once its last window has closed.
    struct CloseSeen : QObject {
        bool seen = false;
        bool eventFilter(QObject*, QEvent* event) override {
            seen = seen || event->type() == QEvent::Close;
            return false;
        }
    } close_seen;
    w.installEventFilter(&close_seen);
    press(QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(close_seen.seen);
    EXPECT_FALSE(w.isVisible());
}

}  // namespace
