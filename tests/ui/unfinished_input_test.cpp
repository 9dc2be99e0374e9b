// Files the window cannot read as a picture although their names say one:
// a named pipe dropped on it, a JPEG still being written (its first half)
// chosen in the open dialog. Each is answered with a message in words,
// without waiting on the pipe, and the picture on screen stays as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "support/file_helpers.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

class UnfinishedInput : public ::testing::Test {
protected:
    void SetUp() override {
        picture = quor::test::star_field(60, 40, 3);
        ASSERT_TRUE(cv::imwrite(folder.file("m42.png"), picture));
        quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("m42.png"));
        ASSERT_TRUE(quor::test::shows_preview_of(w, picture));
        shown = quor::test::right_panel(w)->pixmap().cacheKey();
    }

    quor::test::TempFolder folder;
    QUOR w;
    cv::Mat picture;
    qint64 shown = 0;
};

TEST_F(UnfinishedInput, NamedPipeDroppedIsRefusedWithoutWaiting) {
    const std::string pipe = folder.file("live.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(pipe))});
    const quor::test::Warning warning = quor::test::capture_warning([&] {
        const QPointF at = QRectF(w.rect()).center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
    });
    EXPECT_TRUE(quor::test::names(warning, "live.png"));
    EXPECT_TRUE(warning.text.contains("named pipe")) << warning.text.toStdString();
    EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown);
}

TEST_F(UnfinishedInput, JpegStillBeingWrittenIsRefused) {
    const std::string whole = folder.file("whole.jpg");
    ASSERT_TRUE(cv::imwrite(whole, quor::test::star_field(400, 300)));
    const std::string bytes = quor::test::read_bytes(whole);
    const std::string half = folder.file("capture.jpg");
    quor::test::write_bytes(half, bytes.substr(0, bytes.size() / 2));
    const quor::test::Warning warning = quor::test::capture_warning(
        [&] { quor::test::choose_file(quor::test::button(w, quor::buttons::load), half); });
    EXPECT_TRUE(quor::test::names(warning, "capture.jpg"));
    EXPECT_TRUE(warning.text.contains("incomplete")) << warning.text.toStdString();
    EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown);
}

}  // namespace
