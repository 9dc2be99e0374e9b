// Dropping files on the window, as a file manager's drag does: one local
// file loads as if chosen in the open dialog, with the same path recorded
// and the same refusals; anything else changes nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "support/qt_dialogs.h"
#include "support/stacker_files.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::proposed_save_path;
using quor::test::shows_preview_of;

// What the window answered to a drag.
struct DropAnswer {
    bool entered = false;  // it accepted the drag over it, as a copy
    bool dropped = false;  // it accepted the drop, as a copy
};

// Drags `data` over the window and drops it there, offering `actions`. The
// drop is sent even when the drag was refused, to show that it does nothing.
DropAnswer drag_and_drop(QWidget& w, const QMimeData& data, Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction) {
    const QPointF at = QRectF(w.rect()).center();
    QDragEnterEvent enter(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    return {enter.isAccepted() && enter.dropAction() == Qt::CopyAction,
            drop.isAccepted() && drop.dropAction() == Qt::CopyAction};
}

QUrl local(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

// The line of `text` that names `file` (Qt's platform plugin adds lines of
// its own to the standard error stream).
std::string line_naming(const std::string& text, const std::string& file) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(file) != std::string::npos) return line;
    return "(no line names " + file + ")";
}

class DropOnWindow : public ::testing::Test {
protected:
    void SetUp() override {
        picture = quor::test::star_field(60, 40, 3);
        other = quor::test::star_field(50, 50, 4);
        std::filesystem::create_directory(folder.path() / "night");
        std::filesystem::create_directory(folder.path() / "dropped");
        ASSERT_TRUE(cv::imwrite(folder.file("night/m42.png"), picture));
        ASSERT_TRUE(cv::imwrite(folder.file("dropped/m31.png"), other));
        quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("night/m42.png"));
        ASSERT_TRUE(shows_preview_of(w, picture));
    }

    quor::test::TempFolder folder;
    QUOR w;
    cv::Mat picture, other;
};

TEST_F(DropOnWindow, OneLocalFileLoadsAsTheOpenDialogWould) {
    QMimeData data;
    data.setUrls({local(folder.file("dropped/m31.png"))});
    const DropAnswer answer = drag_and_drop(w, data);
    EXPECT_TRUE(answer.entered);
    EXPECT_TRUE(answer.dropped);
    EXPECT_TRUE(shows_preview_of(w, other));
    EXPECT_EQ(proposed_save_path(w), QString::fromStdString(folder.file("dropped/QUOR_result.png")))
        << "the dropped file's path is recorded";
}

// Compressed FITS and float TIFF files, which the open dialog does not list,
// open by a drop.
TEST_F(DropOnWindow, FilesOutsideTheDialogsListOpenByADrop) {
    for (const std::string& path : quor::test::write_stacker_files(folder)) {
        SCOPED_TRACE(path);
        QMimeData data;
        data.setUrls({local(path)});
        const DropAnswer answer = drag_and_drop(w, data);
        EXPECT_TRUE(answer.dropped);
        EXPECT_TRUE(shows_preview_of(w, quor::imageio::load_image(path)));
    }
}

// A file that cannot be loaded is refused in the words a choice in the open
// dialog gets, and its path is recorded all the same.
TEST_F(DropOnWindow, RefusedAsTheOpenDialogsChoiceWouldBe) {
    const std::string bad = folder.file("dropped/notes.png");
    std::ofstream(bad) << "not a picture";
    const quor::test::Warning chosen = quor::test::capture_warning(
        [&] { quor::test::choose_file(quor::test::button(w, quor::buttons::load), bad); });
    ASSERT_TRUE(quor::test::names(chosen, "notes.png"));
    const QString proposed = proposed_save_path(w);

    // Back to the first picture's folder, so that the drop has to record its own.
    quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("night/m42.png"));
    const qint64 shown = quor::test::right_panel(w)->pixmap().cacheKey();
    QMimeData data;
    data.setUrls({local(bad)});
    const quor::test::Warning dropped = quor::test::capture_warning([&] { drag_and_drop(w, data); });

    EXPECT_EQ(dropped.title, chosen.title);
    EXPECT_EQ(dropped.text, chosen.text);
    EXPECT_EQ(line_naming(dropped.err, bad), line_naming(chosen.err, bad));
    EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown);
    EXPECT_EQ(proposed_save_path(w), proposed);
}

struct IgnoredDrop {
    const char* what;
    std::vector<std::string> files;  // relative to the test's folder
    std::vector<QString> urls;       // other URLs
    QString text;                    // plain text besides
    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
};

TEST_F(DropOnWindow, AnythingButOneLocalFileChangesNothing) {
    const IgnoredDrop cases[] = {
        {"two files", {"dropped/m31.png", "night/m42.png"}, {}, {}},
        {"a web address", {}, {"https://example.invalid/m31.png"}, {}},
        {"a file on another host", {}, {"file://otherhost/tmp/m31.png"}, {}},
        {"a file and a web address", {"dropped/m31.png"}, {"https://example.invalid/m31.png"}, {}},
        {"a path as plain text", {}, {}, QString::fromStdString(folder.file("dropped/m31.png"))},
        // Taking it as a move would let the file manager delete the file.
        {"one file offered only as a move", {"dropped/m31.png"}, {}, {}, Qt::MoveAction},
    };
    const QString proposed = proposed_save_path(w);
    for (const IgnoredDrop& c : cases) {
        SCOPED_TRACE(c.what);
        QList<QUrl> urls;
        for (const std::string& f : c.files) urls.push_back(local(folder.file(f)));
        for (const QString& u : c.urls) urls.push_back(QUrl(u));
        QMimeData data;
        if (!urls.isEmpty()) data.setUrls(urls);
        if (!c.text.isEmpty()) data.setText(c.text);
        const qint64 shown = quor::test::right_panel(w)->pixmap().cacheKey();
        const int refreshes = w.refresh_count();

        ::testing::internal::CaptureStderr();
        const DropAnswer answer = drag_and_drop(w, data, c.actions);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        EXPECT_FALSE(answer.entered);
        EXPECT_FALSE(answer.dropped);
        EXPECT_EQ(w.refresh_count(), refreshes);
        EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown);
        EXPECT_EQ(proposed_save_path(w), proposed);
    }
    EXPECT_TRUE(shows_preview_of(w, picture));
}

}  // namespace
