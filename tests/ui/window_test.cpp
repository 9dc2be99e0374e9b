// The window in a real QApplication: start-up state, the controls' wiring,
// "Default Values", the preview, and loading through the real open dialog.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "processing/chain.h"
#include "processing/preview.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/quor.h"

namespace {

using quor::AdjustmentValues;
using quor::slider_controls;
using quor::test::same_pixels;
using quor::test::shows;
using quor::test::slider_row;
using quor::test::TempFolder;

// Chooses `path` in the open dialog that the load button opens.
void load_through_dialog(QUOR& w, const std::string& path) {
    EXPECT_EQ(quor::test::choose_file(w.load_btn, path), "Open Image");
}

// The preview a refresh must show, computed from scratch.
quor::PreviewFrame from_scratch(const cv::Mat& image, const AdjustmentValues& values) {
    const cv::Mat fitted = quor::fit_for_preview(image);
    return {fitted, quor::process_image(fitted, values)};
}

// Both panels show what fitting and the whole chain give under the window's
// current values.
::testing::AssertionResult shows_from_scratch(QUOR& w) {
    const quor::PreviewFrame expected = from_scratch(w.image, w.adjustment_values());
    if (auto r = shows(w.original_label, expected.fitted); !r) return r << " (left panel)";
    if (auto r = shows(w.processed_label, expected.processed); !r) return r << " (right panel)";
    return ::testing::AssertionSuccess();
}

TEST(Window, StartUpState) {
    QUOR w;
    EXPECT_EQ(w.windowTitle(), "Hembry - Quorlane (QUOR)");
    EXPECT_EQ(w.size(), QSize(1400, 720));
    EXPECT_TRUE(w.brand_label->text().endsWith(" - Quorlane - v. 1.3"));
    EXPECT_EQ(w.load_btn->text(), "Load Original Image");
    EXPECT_EQ(w.save_btn->text(), "Save Processed Image");
    EXPECT_EQ(w.reset_btn->text(), "Default Values");
    EXPECT_EQ(w.blur_checkbox->text(), "Enable Blur");
    EXPECT_FALSE(w.blur_checkbox->isChecked());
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
    EXPECT_EQ(w.adjustment_values(), AdjustmentValues{});
    EXPECT_TRUE(w.original_label->pixmap().isNull());
    EXPECT_TRUE(w.processed_label->pixmap().isNull());
    EXPECT_EQ(w.refresh_count(), 0) << "building runs no refresh";
}

// The members the window exposes are the widgets of the rows captioned for
// their fields, and each slider feeds its own field.
TEST(Window, NamedMembersAreTheirRowsWidgets) {
    QUOR w;
    struct Named {
        int AdjustmentValues::*field;
        QSlider* slider;
        QLabel* value;
    };
    const Named named[] = {
        {&AdjustmentValues::sharp, w.sharp_slider, w.sharp_value},
        {&AdjustmentValues::nr, w.nr_slider, w.nr_value},
        {&AdjustmentValues::blur, w.blur_slider, w.blur_value},
        {&AdjustmentValues::opacity, w.opacity_slider, w.opacity_value},
        {&AdjustmentValues::temp, w.temp_slider, w.temp_value},
        {&AdjustmentValues::sat, w.sat_slider, w.sat_value},
        {&AdjustmentValues::contrast, w.contrast_slider, w.contrast_value},
    };
    ASSERT_EQ(std::size(named), slider_controls.size());
    for (const quor::SliderControl& control : slider_controls) {
        SCOPED_TRACE(std::string(control.caption));
        const auto it = std::find_if(std::begin(named), std::end(named),
                                     [&](const Named& n) { return n.field == control.field; });
        ASSERT_NE(it, std::end(named));
        const quor::test::SliderRow row = slider_row(w, control);
        EXPECT_EQ(row.slider, it->slider);
        EXPECT_EQ(row.value, it->value);
        // One step inside the range from the start value.
        const int moved = control.range.initial < control.range.maximum ? control.range.initial + 1
                                                                        : control.range.initial - 1;
        AdjustmentValues expected = w.adjustment_values();
        expected.*control.field = moved;
        it->slider->setValue(moved);
        EXPECT_EQ(w.adjustment_values(), expected);
    }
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
    EXPECT_EQ(bottom->layout()->itemAt(0)->widget(), w.blur_checkbox);
    EXPECT_TRUE(bottom->layout()->itemAt(1)->spacerItem());
    EXPECT_EQ(bottom->layout()->itemAt(2)->widget(), w.reset_btn);
}

TEST(Window, ValueLabelsFollowTheirSlidersWithoutAPicture) {
    QUOR w;
    w.temp_slider->setValue(-100);
    EXPECT_EQ(w.temp_value->text(), "-100");
    w.sat_slider->setValue(7);
    EXPECT_EQ(w.sat_value->text(), "7");
    w.blur_checkbox->setChecked(true);
    w.blur_checkbox->setChecked(false);
    EXPECT_EQ(w.refresh_count(), 4);
    EXPECT_TRUE(w.processed_label->pixmap().isNull());
    AdjustmentValues expected;
    expected.temp = -100;
    expected.sat = 7;
    EXPECT_EQ(w.adjustment_values(), expected);
}

class LoadedWindow : public ::testing::Test {
protected:
    LoadedWindow() { quor::test::unscaled_panels(w); }

    void load(const cv::Mat& picture, const std::string& name = "picture.png") {
        const std::string path = folder.file(name);
        ASSERT_TRUE(cv::imwrite(path, picture));
        load_through_dialog(w, path);
        ASSERT_FALSE(w.image.empty());
    }

    TempFolder folder;
    QUOR w;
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
        w.blur_checkbox->setChecked(c.before.blur_enabled);
        ASSERT_EQ(w.adjustment_values(), c.before);
        quor::test::RefreshWatch watch(w);
        const int before = w.refresh_count();

        w.reset_btn->click();

        std::vector<std::string> expected_refreshes;
        for (const quor::SliderControl& control : slider_controls)
            if (control.reset_by_defaults && c.before.*control.field != control.range.initial)
                expected_refreshes.emplace_back(control.name);
        if (!c.before.blur_enabled) expected_refreshes.emplace_back(quor::blur_enabled_name);
        expected_refreshes.emplace_back("Default Values");
        const std::vector<std::string> refreshes = watch.take();
        EXPECT_EQ(refreshes, expected_refreshes);
        // Two refreshes inside one control's handling would look like one
        // from outside; the window's own count tells them apart.
        EXPECT_EQ(w.refresh_count() - before, c.refreshes);

        AdjustmentValues expected;
        expected.sharp = c.before.sharp;
        expected.blur_enabled = true;
        EXPECT_EQ(w.adjustment_values(), expected);
        EXPECT_EQ(w.sharp_value->text(), QString::number(c.before.sharp));
        for (const quor::SliderControl& control : slider_controls) {
            const quor::test::SliderRow row = slider_row(w, control);
            EXPECT_EQ(row.value->text(), QString::number(row.slider->value()));
        }
        EXPECT_TRUE(shows_from_scratch(w));
    }
}

TEST_F(LoadedWindow, LoadThroughTheDialogShowsBothPanels) {
    const cv::Mat picture = quor::test::star_field(64, 40);
    load(picture);
    EXPECT_TRUE(same_pixels(w.image, picture));
    EXPECT_EQ(w.image_path, QString::fromStdString(folder.file("picture.png")));
    const quor::PreviewFrame expected = from_scratch(picture, AdjustmentValues{});
    EXPECT_TRUE(shows(w.original_label, expected.fitted));
    EXPECT_TRUE(shows(w.processed_label, expected.processed));
    // In a wider panel the picture is scaled to the label, keeping its
    // proportions.
    w.processed_label->resize(640, 500);
    w.update_preview();
    const QSize shown = w.processed_label->pixmap().size();
    EXPECT_TRUE(shown.width() == w.processed_label->width() || shown.height() == w.processed_label->height());
    EXPECT_NE(shown, QSize(500, 312));
    EXPECT_TRUE(shows(w.processed_label, expected.processed));
}

TEST_F(LoadedWindow, ExtremeProportionsStillPreview) {
    // The short side would truncate to 0 pixels; it is kept at 1.
    for (const cv::Size size : {cv::Size(501, 1), cv::Size(1, 1200)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        load(quor::test::random_bgr(size.width, size.height), "thin" + std::to_string(size.width) + ".png");
        const quor::PreviewFrame expected = from_scratch(w.image, w.adjustment_values());
        EXPECT_EQ(expected.fitted.size(), quor::preview_size(size));
        EXPECT_TRUE(shows(w.original_label, expected.fitted));
        EXPECT_TRUE(shows(w.processed_label, expected.processed));
    }
}

TEST_F(LoadedWindow, BlurAtZeroWithTheBlurOnStillRefreshes) {
    load(quor::test::star_field(50, 30));
    w.blur_checkbox->setChecked(true);
    w.opacity_slider->setValue(90);
    quor::test::RefreshWatch watch(w);
    const int before = w.refresh_count();
    w.blur_slider->setValue(0);
    EXPECT_EQ(w.blur_value->text(), "0");
    EXPECT_EQ(watch.take(), std::vector<std::string>{"blur"});
    EXPECT_EQ(w.refresh_count(), before + 1);
    EXPECT_TRUE(shows_from_scratch(w));
}

TEST_F(LoadedWindow, RefreshNeverAltersTheLoadedPicture) {
    const cv::Mat picture = quor::test::random_bgr(40, 30);
    load(picture);
    w.sharp_slider->setValue(100);
    w.temp_slider->setValue(60);
    w.reset_btn->click();
    EXPECT_TRUE(same_pixels(w.image, picture));
}

TEST_F(LoadedWindow, FailedLoadShowsWhyAndKeepsThePicture) {
    load(quor::test::random_bgr(20, 10));
    const cv::Mat before = w.image.clone();
    const std::string bad = folder.file("notes.png");
    std::ofstream(bad) << "not a picture";

    const quor::test::Warning warning = quor::test::capture_warning([&] { load_through_dialog(w, bad); });

    EXPECT_TRUE(quor::test::names(warning, "notes.png"));
    EXPECT_EQ(warning.title, "Open Image");
    EXPECT_TRUE(same_pixels(w.image, before));
    EXPECT_EQ(w.image_path, QString::fromStdString(bad)) << "the chosen path is recorded even when reading fails";
}

TEST_F(LoadedWindow, CancelledOpenDialogChangesNothing) {
    load(quor::test::random_bgr(20, 10));
    const QString path = w.image_path;
    quor::test::RefreshWatch watch(w);
    quor::test::on_next_dialog<QFileDialog>([](QFileDialog* d) { d->reject(); });
    w.load_btn->click();
    EXPECT_EQ(w.image_path, path);
    EXPECT_EQ(watch.take(), std::vector<std::string>{});
}

}  // namespace
