// Saving from the window through the real save dialog.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include <fitsio.h>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "processing/chain.h"
#include "processing/recipe.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::on_next_dialog;
using quor::test::same_pixels;
using quor::test::TempFolder;

// Drives saving through the window's real dialogs and compares the files on disk with the chain
// run on the same picture under the values the controls show. SetUp writes a picture into a
// temporary folder and loads it, so each fixture test starts from a loaded window. save() arms an
// answer for the dialog and then clicks the button, so when it returns the tests can read the
// result back. The last test uses no fixture, because it needs a window that has loaded nothing.
class SaveFromWindow : public ::testing::Test {
protected:
    // The picture goes in the subfolder "night" so a proposed path shows which folder it came
    // from. CancelWritesNothing also relies on it being the only entry there.
    void SetUp() override {
        picture = quor::test::star_field(70, 45);
        std::filesystem::create_directory(folder.path() / "night");
        ASSERT_TRUE(cv::imwrite(folder.file("night/m42.png"), picture));
        load(folder.file("night/m42.png"));
        ASSERT_TRUE(quor::test::shows_preview_of(w, picture));
    }

    void load(const std::string& path) { quor::test::choose_file(quor::test::button(w, quor::buttons::load), path); }

    // Clicks save; `choose` gets the dialog and returns the file to accept,
    // or an empty string to cancel.
    template <class F>
    void save(F choose) {
        // Armed before the click below, because the dialog is answered while click() is still
        // running. The callers' lambdas capture their locals by reference, so those must outlive
        // the dialog.
        on_next_dialog<QFileDialog>([choose](QFileDialog* d) {
            const QString path = choose(d);
            if (path.isEmpty()) {
                d->reject();
                return;
            }
            d->selectFile(path);
            // QFileDialog::accept is a protected slot, so it is reached by name through the
            // meta-object.
            QMetaObject::invokeMethod(d, "accept");
        });
        quor::test::button(w, quor::buttons::save)->click();
    }

    // Declared before the window, so it is destroyed after it.
    TempFolder folder;
    cv::Mat picture;
    QUOR w;
};

TEST_F(SaveFromWindow, ProposesAPngBesideThePictureAndTheNameDecides) {
    QStringList proposed;
    QString filter, title;
    save([&](QFileDialog* d) {
        proposed = d->selectedFiles();
        filter = d->selectedNameFilter();
        title = d->windowTitle();
        // value(0) gives an empty string if nothing is proposed, which save() treats as a cancel.
        return proposed.value(0);
    });
    EXPECT_EQ(title, "Save Image");
    EXPECT_EQ(proposed, QStringList{QString::fromStdString(folder.file("night/QUOR_result.png"))});
    EXPECT_EQ(filter, "FITS (*.fits *.fit *.fts)");
    // The FITS filter was selected, yet the name says PNG: an 8-bit PNG.
    const cv::Mat written = cv::imread(folder.file("night/QUOR_result.png"), cv::IMREAD_UNCHANGED);
    // IMREAD_UNCHANGED keeps the stored depth and channels, so a 16-bit or alpha PNG would fail
    // here instead of being converted to 8-bit BGR.
    EXPECT_EQ(written.type(), CV_8UC3);
    EXPECT_TRUE(same_pixels(written, quor::process_image(picture, quor::test::values_shown(w))));
}

TEST_F(SaveFromWindow, FullSizeResultUnderTheCurrentControls) {
    quor::test::slider_row(w, "Magic").slider->setValue(30);
    quor::test::slider_row(w, "Temperature").slider->setValue(40);
    quor::test::slider_row(w, "Contrast").slider->setValue(130);
    // Taken after the sliders have moved, since each move refreshes the panel. An equal key later
    // means the very same pixmap, not a redrawn one that looks alike.
    const qint64 shown = quor::test::right_panel(w)->pixmap().cacheKey();
    const QString target = QString::fromStdString(folder.file("Result.FITS"));
    save([&](QFileDialog*) { return target; });
    const cv::Mat expected = quor::process_image(picture, quor::test::values_shown(w));
    EXPECT_TRUE(same_pixels(quor::imageio::load_image(folder.file("Result.FITS")), expected));
    // Saving changes nothing in the window: the panels keep their pictures,
    // and the picture a refresh starts from is still the one loaded.
    EXPECT_EQ(quor::test::right_panel(w)->pixmap().cacheKey(), shown);
    quor::test::refresh(w);
    EXPECT_TRUE(quor::test::shows_preview_of(w, picture));
}

TEST_F(SaveFromWindow, FailureIsShownAndWritesNothing) {
    // The save runs inside capture_warning because the message box appears during the click.
    const quor::test::Warning warning = quor::test::capture_warning(
        [&] { save([&](QFileDialog*) { return QString::fromStdString(folder.file("result.nosuchformat")); }); });
    EXPECT_TRUE(quor::test::names(warning, "result.nosuchformat"));
    EXPECT_EQ(warning.title, "Save Image");
    EXPECT_FALSE(std::filesystem::exists(folder.file("result.nosuchformat")));
}

TEST_F(SaveFromWindow, CancelWritesNothing) {
    save([](QFileDialog*) { return QString(); });
    // Only m42.png from SetUp is in the folder, so a stray output file would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() / "night"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SaveFromWindow, ProposesTheFolderOfTheLastChosenFileEvenIfItFailedToLoad) {
    std::filesystem::create_directory(folder.path() / "other");
    std::ofstream(folder.file("other/notes.png")) << "text";
    EXPECT_TRUE(quor::test::capture_warning([&] { load(folder.file("other/notes.png")); }).shown);
    // Redraws from the stored picture, so the check below covers more than a label left untouched
    // by the failed load.
    quor::test::refresh(w);
    EXPECT_TRUE(quor::test::shows_preview_of(w, picture));

    QStringList proposed;
    save([&](QFileDialog* d) {
        proposed = d->selectedFiles();
        return QString();
    });
    EXPECT_EQ(proposed, QStringList{QString::fromStdString(folder.file("other/QUOR_result.png"))});
}

// What a saved FITS file's header says, read with cfitsio: a keyword's
// value, or "(absent)".
std::string fits_value(const std::string& path, const char* name) {
    // cfitsio calls do nothing once status is set, so a file that cannot be opened also reads as
    // "(absent)".
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    char* value = nullptr;
    // The longstr call joins CONTINUE cards, so a recipe too long for one card comes back whole.
    // It allocates the value, which is copied into text before being freed.
    fits_read_key_longstr(f, name, &value, nullptr, &status);
    const std::string text = status == 0 ? value : "(absent)";
    if (value != nullptr) fits_free_memory(value, &status);
    status = 0;
    fits_close_file(f, &status);
    return text;
}

TEST_F(SaveFromWindow, FitsKeepsTheSourcesHeaderAndEverySaveItsRecipe) {
    const std::string source = folder.file("night/m31.fits");
    // One status runs through all the calls, and the first error sticks, so the single ASSERT
    // after closing covers the whole file.
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, source.c_str(), &status);
    long axes[2] = {40, 30};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    fits_write_key_str(f, "OBJECT", "M 31", nullptr, &status);
    fits_write_key_str(f, "CTYPE1", "RA---TAN", nullptr, &status);
    fits_write_key_str(f, "CTYPE2", "DEC--TAN", nullptr, &status);
    std::vector<float> samples(40 * 30);
    // 97 does not divide evenly into rows of 40, so rows differ: they start at 0, 40, 80, then 120
    // % 97 = 23.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97);
    fits_write_img(f, TFLOAT, 1, static_cast<LONGLONG>(samples.size()), samples.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
    load(source);
    quor::test::slider_row(w, "Saturation").slider->setValue(140);
    // Computed once for all the saves below: the later loads must leave the sliders where they
    // are, or the last QUORSET check fails.
    const std::string recipe = quor::recipe_text(quor::test::values_shown(w));

    const auto save_as = [&](const std::string& name) {
        save([&](QFileDialog*) { return QString::fromStdString(folder.file(name)); });
        return folder.file(name);
    };
    const std::string fits = save_as("m31-finished.fits");
    EXPECT_EQ(fits_value(fits, "OBJECT"), "M 31");
    EXPECT_EQ(fits_value(fits, "CTYPE2"), "DEC--TAN");
    // The source above was written without WCSAXES, so this value is added on the way to the saved
    // file.
    EXPECT_EQ(fits_value(fits, "WCSAXES"), "2");
    EXPECT_EQ(fits_value(fits, "QUORSET"), recipe);
    EXPECT_EQ(quor::imageio::read_recipe(save_as("m31-finished.tif")), recipe);

    // A load that fails keeps the picture, and its header with it.
    std::ofstream(folder.file("night/broken.fits")) << "not a FITS file";
    EXPECT_TRUE(quor::test::capture_warning([&] { load(folder.file("night/broken.fits")); }).shown);
    EXPECT_EQ(fits_value(save_as("after-failure.fits"), "OBJECT"), "M 31");

    // A picture from a PNG has none.
    load(folder.file("night/m42.png"));
    const std::string from_png = save_as("m42-finished.fits");
    EXPECT_EQ(fits_value(from_png, "OBJECT"), "(absent)");
    EXPECT_EQ(fits_value(from_png, "QUORSET"), recipe);
}

TEST(SaveWithoutPicture, OpensNoDialog) {
    QUOR w;
    int dialogs = 0;
    QTimer closer;
    // An unexpected modal dialog would block click() in its own event loop. The timer still fires
    // there, counts the dialog and closes it, so the test fails instead of hanging.
    QObject::connect(&closer, &QTimer::timeout, [&dialogs]() {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++dialogs;
            modal->close();
        }
    });
    closer.start(5);
    quor::test::button(w, quor::buttons::save)->click();
    // Gives pending events a turn before the count is read, as click() alone need not run the
    // event loop.
    QApplication::processEvents();
    EXPECT_EQ(dialogs, 0);
}

}  // namespace
