// A damaged or hostile file chosen in the open dialog is answered with a
// message naming it, and the picture on screen stays as it was.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <opencv2/imgcodecs.hpp>

#include "support/hostile_files.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::choose_file;

TEST(HostileLoad, WindowKeepsItsPictureAndSaysWhy) {
    quor::test::TempFolder folder;
    QUOR w;
    QPushButton* load = quor::test::button(w, quor::buttons::load);
    const cv::Mat picture = quor::test::star_field(30, 20);
    ASSERT_TRUE(cv::imwrite(folder.file("good.png"), picture));
    choose_file(load, folder.file("good.png"));
    ASSERT_TRUE(quor::test::shows_preview_of(w, picture));
    const qint64 shown = quor::test::right_panel(w)->pixmap().cacheKey();

    for (const quor::test::HostileFile& hostile : quor::test::hostile_files(folder.path())) {
        SCOPED_TRACE(hostile.name);
        // The open dialog enters a folder instead of returning it, and
        // refuses a missing file itself.
        if (hostile.name == "folder.fits" || hostile.name == "missing.fits") continue;
        const std::string path = folder.file(hostile.name);
        hostile.make(path);
        const quor::test::Warning warning = quor::test::capture_warning([&] { choose_file(load, path); });
        EXPECT_TRUE(quor::test::names(warning, hostile.name));
        EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown) << "the panels keep what they showed";
    }
    // The picture kept is the one loaded first.
    quor::test::refresh(w);
    EXPECT_TRUE(quor::test::shows_preview_of(w, picture));
}

}  // namespace
