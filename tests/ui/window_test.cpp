// The window in a real QApplication: start-up state, the controls' wiring,
// "Default Values", the preview, and loading through the real open dialog.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "processing/chain.h"
#include "processing/preview.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "ui/quor.h"

namespace {

using quor::AdjustmentValues;
using quor::test::on_next_dialog;
using quor::test::same_pixels;
using quor::test::TempFolder;

struct SliderRow {
    QSlider* slider;
    QLabel* value;
    quor::IntControl control;
};

std::vector<SliderRow> slider_rows(QUOR& w) {
    using namespace quor::controls;
    return {{w.sharp_slider, w.sharp_value, sharp},       {w.nr_slider, w.nr_value, nr},
            {w.blur_slider, w.blur_value, blur},          {w.opacity_slider, w.opacity_value, opacity},
            {w.temp_slider, w.temp_value, temp},          {w.sat_slider, w.sat_value, sat},
            {w.contrast_slider, w.contrast_value, contrast}};
}

// Chooses `path` in the open dialog that the load button opens.
void load_through_dialog(QUOR& w, const std::string& path) {
    EXPECT_EQ(quor::test::choose_file(w.load_btn, path), "Open Image");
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
    EXPECT_TRUE(w.brand_label->text().endsWith(" - Quorlane - v. 1.3"));
    EXPECT_EQ(w.load_btn->text(), "Load Original Image");
    EXPECT_EQ(w.save_btn->text(), "Save Processed Image");
    EXPECT_EQ(w.reset_btn->text(), "Default Values");
    EXPECT_EQ(w.blur_checkbox->text(), "Enable Blur");
    EXPECT_FALSE(w.blur_checkbox->isChecked());
    for (const SliderRow& row : slider_rows(w)) {
        EXPECT_EQ(row.slider->orientation(), Qt::Horizontal);
        EXPECT_EQ(row.slider->minimum(), row.control.minimum);
        EXPECT_EQ(row.slider->maximum(), row.control.maximum);
        EXPECT_EQ(row.slider->value(), row.control.initial);
        EXPECT_EQ(row.value->text(), QString::number(row.control.initial));
    }
    EXPECT_EQ(w.adjustment_values(), AdjustmentValues{});
    EXPECT_TRUE(w.original_label->pixmap().isNull());
    EXPECT_TRUE(w.processed_label->pixmap().isNull());
    EXPECT_EQ(w.refresh_count(), 0) << "building runs no refresh";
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
    EXPECT_EQ(w.adjustment_values(), (AdjustmentValues{50, 3, 1, false, 20, -100, 7, 100}));
}

struct ResetCase {
    const char* what;
    AdjustmentValues before;
    int refreshes;
};

TEST(Window, DefaultValues) {
    const ResetCase cases[] = {
        {"right after start-up: the check box and the closing refresh", AdjustmentValues{}, 2},
        {"Magic is left where it stands", AdjustmentValues{80, 3, 1, false, 20, 0, 100, 100}, 2},
        {"everything already at its default", AdjustmentValues{50, 3, 1, true, 20, 0, 100, 100}, 1},
        {"every control away from its default", AdjustmentValues{0, 9, 0, false, 99, -5, 3, 150}, 8},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.what);
        QUOR w;
        const auto rows = slider_rows(w);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].slider->setValue(c.before.*quor::slider_controls[i].field);
        w.blur_checkbox->setChecked(c.before.blur_enabled);
        const int before = w.refresh_count();

        w.reset_btn->click();

        EXPECT_EQ(w.refresh_count() - before, c.refreshes);
        AdjustmentValues expected;
        expected.sharp = c.before.sharp;
        expected.blur_enabled = true;
        EXPECT_EQ(w.adjustment_values(), expected);
        EXPECT_EQ(w.sharp_value->text(), QString::number(c.before.sharp));
        for (const SliderRow& row : rows)
            EXPECT_EQ(row.value->text(), QString::number(row.slider->value()));
    }
}

class LoadedWindow : public ::testing::Test {
protected:
    void load(const cv::Mat& picture, const std::string& name = "picture.png") {
        const std::string path = folder.file(name);
        ASSERT_TRUE(cv::imwrite(path, picture));
        load_through_dialog(w, path);
        ASSERT_FALSE(w.image.empty());
    }

    TempFolder folder;
    QUOR w;
};

TEST_F(LoadedWindow, LoadThroughTheDialogShowsBothPanels) {
    const cv::Mat picture = quor::test::star_field(64, 40);
    load(picture);
    EXPECT_TRUE(same_pixels(w.image, picture));
    EXPECT_EQ(w.image_path, QString::fromStdString(folder.file("picture.png")));
    EXPECT_FALSE(w.original_label->pixmap().isNull());
    EXPECT_FALSE(w.processed_label->pixmap().isNull());
    const quor::PreviewFrame expected = from_scratch(picture, AdjustmentValues{});
    EXPECT_TRUE(same_pixels(w.shown_preview().fitted, expected.fitted));
    EXPECT_TRUE(same_pixels(w.shown_preview().processed, expected.processed));
    // The panel is scaled to the label, keeping the picture's proportions.
    const QSize shown = w.processed_label->pixmap().size();
    EXPECT_TRUE(shown.width() == w.processed_label->width() || shown.height() == w.processed_label->height());
}

TEST_F(LoadedWindow, ExtremeProportionsStillPreview) {
    // The short side would truncate to 0 pixels; it is kept at 1.
    for (const cv::Size size : {cv::Size(501, 1), cv::Size(1, 1200)}) {
        load(quor::test::random_bgr(size.width, size.height), "thin" + std::to_string(size.width) + ".png");
        EXPECT_EQ(w.shown_preview().fitted.size(), quor::preview_size(size));
        EXPECT_EQ(w.shown_preview().processed.size(), quor::preview_size(size));
    }
}

TEST_F(LoadedWindow, BlurAtZeroWithTheBlurOnStillRefreshes) {
    load(quor::test::star_field(50, 30));
    w.blur_checkbox->setChecked(true);
    w.opacity_slider->setValue(90);
    const int before = w.refresh_count();
    w.blur_slider->setValue(0);
    EXPECT_EQ(w.blur_value->text(), "0");
    EXPECT_EQ(w.refresh_count(), before + 1);
    const quor::PreviewFrame expected = from_scratch(w.image, w.adjustment_values());
    EXPECT_TRUE(same_pixels(w.shown_preview().processed, expected.processed));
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

    QString shown;
    auto box = on_next_dialog<QMessageBox>([&shown](QMessageBox* m) {
        shown = m->text();
        m->accept();
    });
    ::testing::internal::CaptureStderr();
    load_through_dialog(w, bad);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(*box);
    EXPECT_TRUE(shown.contains("notes.png")) << shown.toStdString();
    EXPECT_NE(err.find("notes.png"), std::string::npos) << err;
    EXPECT_TRUE(same_pixels(w.image, before));
    EXPECT_EQ(w.image_path, QString::fromStdString(bad)) << "the chosen path is recorded even when reading fails";
}

TEST_F(LoadedWindow, CancelledOpenDialogChangesNothing) {
    load(quor::test::random_bgr(20, 10));
    const QString path = w.image_path;
    const int refreshes = w.refresh_count();
    on_next_dialog<QFileDialog>([](QFileDialog* d) { d->reject(); });
    w.load_btn->click();
    EXPECT_EQ(w.image_path, path);
    EXPECT_EQ(w.refresh_count(), refreshes);
}

}  // namespace
