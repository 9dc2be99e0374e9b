// The window in a real QApplication, seen as a user sees it: start-up
// state, what each control says it does, the controls' wiring, "Default
// Values", the preview, and loading through the real open dialog.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <filesystem>
#include <memory>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/testing/image_io.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "imageio/image_io.h"
#include "support/qt_dialogs.h"
#include "support/stacker_files.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/quor.h"

namespace {

using quor::AdjustmentValues;
using quor::slider_controls;
using quor::test::blur_check_box;
using quor::test::button;
using quor::test::shows;
using quor::test::shows_preview_of;
using quor::test::slider_row;
using quor::test::TempFolder;
using quor::test::values_shown;
namespace buttons = quor::buttons;

// Chooses `path` in the open dialog that the load button opens.
void load_through_dialog(QUOR& w, const std::string& path) {
    EXPECT_EQ(quor::test::choose_file(button(w, buttons::load), path), "Open Image");
}

// The preview a refresh must show, computed from scratch.
quor::PreviewFrame from_scratch(const cv::Mat& image, const AdjustmentValues& values) {
    const cv::Mat fitted = quor::fit_for_preview(image);
    return {fitted, quor::process_image(fitted, values)};
}

TEST(Window, StartUpState) {
    QUOR w;
    EXPECT_EQ(w.windowTitle(), "Hembry - Quorlane (QUOR)");
    EXPECT_EQ(w.size(), QSize(1400, 720));
    const QLabel* caption = quor::test::caption(w);
    ASSERT_TRUE(caption);
    EXPECT_TRUE(caption->text().endsWith(" - Quorlane - v. 1.3")) << caption->text().toStdString();
    EXPECT_EQ(buttons::load.caption, "Load Original Image");
    EXPECT_EQ(buttons::save.caption, "Save Processed Image");
    EXPECT_EQ(buttons::reset.caption, "Default Values");
    for (const quor::ButtonControl& b : quor::button_controls) EXPECT_TRUE(button(w, b)) << b.caption;
    const QCheckBox* blur = blur_check_box(w);
    ASSERT_TRUE(blur);
    EXPECT_FALSE(blur->isChecked());
    for (const quor::SliderControl& control : slider_controls) {
        SCOPED_TRACE(std::string(control.caption));
        const quor::test::SliderRow row = slider_row(w, control);
        ASSERT_TRUE(row.slider);
        EXPECT_EQ(row.slider->orientation(), Qt::Horizontal);
        EXPECT_EQ(row.slider->minimum(), control.range.minimum);
        EXPECT_EQ(row.slider->maximum(), control.range.maximum);
        EXPECT_EQ(row.slider->value(), control.range.initial);
        EXPECT_EQ(row.value->text(), QString::number(control.range.initial));
    }
    EXPECT_EQ(values_shown(w), AdjustmentValues{});
    EXPECT_TRUE(quor::test::empty_panels(w));
    EXPECT_EQ(w.refresh_count(), 0) << "building runs no refresh";
}

// Each slider, the check box and the three buttons say what they do to the
// picture, in the words of the tables, as a tooltip and to screen readers;
// a button's tooltip also names its key.
TEST(Window, EveryControlSaysWhatItDoes) {
    QUOR w;
    struct Described {
        QWidget* control;
        std::string_view name;
        std::string_view description;
        QKeySequence::StandardKey key = QKeySequence::UnknownKey;
    };
    std::vector<Described> described;
    for (const quor::SliderControl& control : slider_controls)
        described.push_back({slider_row(w, control).slider, control.caption, control.description});
    described.push_back({blur_check_box(w), "Enable Blur", quor::blur_switch.description});
    for (const quor::ButtonControl& b : quor::button_controls)
        described.push_back({button(w, b), b.caption, b.description, b.key});

    for (const Described& d : described) {
        SCOPED_TRACE(std::string(d.name));
        ASSERT_TRUE(d.control);
        const QString tip = d.control->toolTip();
        const QString words = QString::fromUtf8(d.description.data(), static_cast<qsizetype>(d.description.size()));
        EXPECT_FALSE(words.isEmpty());
        if (d.key == QKeySequence::UnknownKey) {
            EXPECT_EQ(tip, words);
        } else {
            const QString key = QKeySequence(d.key).toString(QKeySequence::NativeText);
            EXPECT_FALSE(key.isEmpty());
            EXPECT_EQ(tip, words + " (" + key + ")");
        }
        EXPECT_EQ(d.control->accessibleName(), QString::fromUtf8(d.name.data(), static_cast<qsizetype>(d.name.size())));
        EXPECT_EQ(d.control->accessibleDescription(), tip);
    }
    // No control of the window is left without words.
    const auto controls = w.findChildren<QWidget*>();
    const auto count = std::count_if(controls.begin(), controls.end(), [](QWidget* c) {
        return qobject_cast<QSlider*>(c) || qobject_cast<QAbstractButton*>(c);
    });
    EXPECT_EQ(static_cast<std::size_t>(count), described.size());
}

// The table's first row alone across the window, its next three in the left
// grid, its last three in the right grid; the check box and "Default Values"
// under the left grid.
TEST(Window, RowsAreLaidOutInTheOrderOfTheTable) {
    QUOR w;
    std::vector<quor::test::SliderRow> rows;
    for (const quor::SliderControl& control : slider_controls) rows.push_back(slider_row(w, control));
    ASSERT_EQ(rows.size(), 7u);
    const auto* magic = qobject_cast<QHBoxLayout*>(rows[0].layout);
    ASSERT_TRUE(magic);
    EXPECT_EQ(magic->count(), 3);
    auto* left = qobject_cast<QGridLayout*>(rows[1].layout);
    auto* right = qobject_cast<QGridLayout*>(rows[4].layout);
    ASSERT_TRUE(left && right);
    EXPECT_NE(left, right);
    for (int line = 0; line < 3; ++line) {
        EXPECT_EQ(rows[1 + line].layout, left);
        EXPECT_EQ(rows[1 + line].line, line);
        EXPECT_EQ(rows[4 + line].layout, right);
        EXPECT_EQ(rows[4 + line].line, line);
    }
    EXPECT_EQ(right->rowCount(), 3);
    QLayoutItem* bottom = left->itemAtPosition(3, 0);
    ASSERT_TRUE(bottom && bottom->layout());
    ASSERT_EQ(bottom->layout()->count(), 3);
    EXPECT_EQ(bottom->layout()->itemAt(0)->widget(), blur_check_box(w));
    EXPECT_TRUE(bottom->layout()->itemAt(1)->spacerItem());
    EXPECT_EQ(bottom->layout()->itemAt(2)->widget(), button(w, buttons::reset));
}

TEST(Window, ValueLabelsFollowTheirSlidersWithoutAPicture) {
    QUOR w;
    const quor::test::SliderRow temperature = slider_row(w, "Temperature");
    const quor::test::SliderRow saturation = slider_row(w, "Saturation");
    ASSERT_TRUE(temperature.slider && saturation.slider);
    temperature.slider->setValue(-100);
    EXPECT_EQ(temperature.value->text(), "-100");
    saturation.slider->setValue(7);
    EXPECT_EQ(saturation.value->text(), "7");
    blur_check_box(w)->setChecked(true);
    blur_check_box(w)->setChecked(false);
    EXPECT_EQ(w.refresh_count(), 4);
    EXPECT_TRUE(quor::test::empty_panels(w));
    AdjustmentValues expected;
    expected.temp = -100;
    expected.sat = 7;
    EXPECT_EQ(values_shown(w), expected);
}

class LoadedWindow : public ::testing::Test {
protected:
    LoadedWindow() { quor::test::unscaled_panels(w); }

    // Loads `picture` from a PNG file through the open dialog; the panels
    // then show it.
    void load(const cv::Mat& picture, const std::string& name = "picture.png") {
        const std::string path = folder.file(name);
        ASSERT_TRUE(cv::imwrite(path, picture));
        load_through_dialog(w, path);
        loaded = picture;
        ASSERT_TRUE(shows_preview_of(w, loaded));
    }

    // Both panels show the loaded picture under the controls' values.
    ::testing::AssertionResult shows_loaded() { return shows_preview_of(w, loaded); }

    TempFolder folder;
    QUOR w;
    cv::Mat loaded;
};

struct ResetCase {
    const char* what;
    AdjustmentValues before;
    int refreshes;
};

// The start values with one field changed.
template <class T>
AdjustmentValues start_values_but(T AdjustmentValues::*field, T value) {
    AdjustmentValues v;
    v.*field = value;
    return v;
}

// Each control that "Default Values" changes refreshes once, in the order of
// the table with the check box last, and the button's own closing refresh
// always follows. A thin picture keeps the many refreshes quick.
TEST_F(LoadedWindow, DefaultValues) {
    const ResetCase cases[] = {
        {"at the start values: the check box and the closing refresh", AdjustmentValues{}, 2},
        {"Magic is left where it stands", start_values_but(&AdjustmentValues::sharp, 80), 2},
        {"everything already at its default", start_values_but(&AdjustmentValues::blur_enabled, true), 1},
        {"every control away from its default", AdjustmentValues{0, 9, 0, false, 99, -5, 3, 150}, 8},
    };
    load(quor::test::random_bgr(100, 3));
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const quor::SliderControl& control : slider_controls)
            slider_row(w, control).slider->setValue(c.before.*control.field);
        blur_check_box(w)->setChecked(c.before.blur_enabled);
        ASSERT_EQ(values_shown(w), c.before);
        quor::test::RefreshWatch watch(w);
        const int before = w.refresh_count();

        button(w, buttons::reset)->click();

        std::vector<std::string> expected_refreshes;
        for (const quor::SliderControl& control : slider_controls)
            if (control.reset_by_defaults && c.before.*control.field != control.range.initial)
                expected_refreshes.emplace_back(control.name);
        if (!c.before.blur_enabled) expected_refreshes.emplace_back(quor::blur_switch.name);
        expected_refreshes.emplace_back("Default Values");
        const std::vector<std::string> refreshes = watch.take();
        EXPECT_EQ(refreshes, expected_refreshes);
        // Two refreshes inside one control's handling would look like one
        // from outside; the window's own count tells them apart.
        EXPECT_EQ(w.refresh_count() - before, c.refreshes);

        AdjustmentValues expected;
        expected.sharp = c.before.sharp;
        expected.blur_enabled = true;
        EXPECT_EQ(values_shown(w), expected);
        EXPECT_EQ(slider_row(w, "Magic").value->text(), QString::number(c.before.sharp));
        for (const quor::SliderControl& control : slider_controls) {
            const quor::test::SliderRow row = slider_row(w, control);
            EXPECT_EQ(row.value->text(), QString::number(row.slider->value()));
        }
        EXPECT_TRUE(shows_loaded());
    }
}

// Each slider feeds the field its caption names: with every control moved
// away from its start value, one at a time, the preview is the chain under
// the values the controls show.
TEST_F(LoadedWindow, EachSliderFeedsItsOwnField) {
    load(quor::test::random_bgr(100, 3));
    blur_check_box(w)->setChecked(true);
    for (const quor::SliderControl& control : slider_controls) {
        SCOPED_TRACE(std::string(control.caption));
        slider_row(w, control).slider->setValue(control.range.maximum);
        EXPECT_TRUE(shows_loaded());
    }
    ASSERT_EQ(values_shown(w), (AdjustmentValues{100, 10, 10, true, 100, 100, 200, 150}));
}

TEST_F(LoadedWindow, LoadThroughTheDialogShowsBothPanels) {
    const cv::Mat picture = quor::test::star_field(64, 40);
    load(picture);
    EXPECT_EQ(quor::test::proposed_save_path(w), QString::fromStdString(folder.file("QUOR_result.png")))
        << "the chosen path is recorded";
    const quor::PreviewFrame expected = from_scratch(picture, AdjustmentValues{});
    QLabel* right = quor::test::right_panel(w);
    EXPECT_TRUE(shows(quor::test::left_panel(w), expected.fitted));
    EXPECT_TRUE(shows(right, expected.processed));
    // In a wider panel the picture is scaled to the label, keeping its
    // proportions.
    right->resize(640, 500);
    quor::test::refresh(w);
    const QSize shown = right->pixmap().size();
    EXPECT_TRUE(shown.width() == right->width() || shown.height() == right->height());
    EXPECT_NE(shown, QSize(500, 312));
    EXPECT_TRUE(shows(right, expected.processed));
}

TEST_F(LoadedWindow, ExtremeProportionsStillPreview) {
    // The short side would truncate to 0 pixels; it is kept at 1.
    for (const cv::Size size : {cv::Size(501, 1), cv::Size(1, 1200)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        load(quor::test::random_bgr(size.width, size.height), "thin" + std::to_string(size.width) + ".png");
        EXPECT_EQ(quor::fit_for_preview(loaded).size(), quor::preview_size(size));
        EXPECT_TRUE(shows_loaded());
    }
}

TEST_F(LoadedWindow, BlurAtZeroWithTheBlurOnStillRefreshes) {
    load(quor::test::star_field(50, 30));
    blur_check_box(w)->setChecked(true);
    slider_row(w, "Opacity").slider->setValue(90);
    quor::test::RefreshWatch watch(w);
    const int before = w.refresh_count();
    const quor::test::SliderRow blur = slider_row(w, "Blur");
    blur.slider->setValue(0);
    EXPECT_EQ(blur.value->text(), "0");
    EXPECT_EQ(watch.take(), std::vector<std::string>{"blur"});
    EXPECT_EQ(w.refresh_count(), before + 1);
    EXPECT_TRUE(shows_loaded());
}

TEST_F(LoadedWindow, RefreshNeverAltersTheLoadedPicture) {
    load(quor::test::random_bgr(40, 30));
    slider_row(w, "Magic").slider->setValue(100);
    slider_row(w, "Temperature").slider->setValue(60);
    button(w, buttons::reset)->click();
    // Each refresh fits the stored picture afresh: the last one shows it as
    // it was loaded.
    EXPECT_TRUE(shows_loaded());
}

TEST_F(LoadedWindow, FailedLoadShowsWhyAndKeepsThePicture) {
    load(quor::test::random_bgr(20, 10));
    std::filesystem::create_directory(folder.path() / "other");
    const std::string bad = folder.file("other/notes.png");
    std::ofstream(bad) << "not a picture";

    const quor::test::Warning warning = quor::test::capture_warning([&] { load_through_dialog(w, bad); });

    EXPECT_TRUE(quor::test::names(warning, "notes.png"));
    EXPECT_EQ(warning.title, "Open Image");
    EXPECT_TRUE(shows_loaded());
    quor::test::refresh(w);
    EXPECT_TRUE(shows_loaded()) << "the picture kept is the one loaded before";
    EXPECT_EQ(quor::test::proposed_save_path(w), QString::fromStdString(folder.file("other/QUOR_result.png")))
        << "the chosen path is recorded even when reading fails";
}

// Compressed FITS and float TIFF files are not in the dialog's list, whose
// filter stays as it is, but open by a name typed in it.
TEST_F(LoadedWindow, FilesOutsideTheListOpenByATypedName) {
    for (const std::string& path : quor::test::write_stacker_files(folder)) {
        SCOPED_TRACE(path);
        auto filters = std::make_shared<QStringList>();
        quor::test::on_next_dialog<QFileDialog>([path, filters](QFileDialog* d) {
            *filters = d->nameFilters();
            d->selectFile(QString::fromStdString(path));
            QMetaObject::invokeMethod(d, "accept");
        });
        button(w, buttons::load)->click();
        EXPECT_EQ(*filters, QStringList{"Images (*.png *.jpg *.jpeg *.tif *.tiff *.fit *.fits *.fts)"});
        loaded = quor::imageio::load_image(path);
        EXPECT_TRUE(shows_loaded());
    }
}

TEST_F(LoadedWindow, CancelledOpenDialogChangesNothing) {
    load(quor::test::random_bgr(20, 10));
    const QString proposed = quor::test::proposed_save_path(w);
    quor::test::RefreshWatch watch(w);
    quor::test::on_next_dialog<QFileDialog>([](QFileDialog* d) { d->reject(); });
    button(w, buttons::load)->click();
    EXPECT_EQ(watch.take(), std::vector<std::string>{});
    EXPECT_EQ(quor::test::proposed_save_path(w), proposed);
}

}  // namespace
