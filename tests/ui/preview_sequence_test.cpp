// The preview keeps intermediate pictures between refreshes; whatever the
// user does, every refresh must show exactly what fitting the picture and
// running the whole chain from scratch would show.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QPushButton>
#include <QSlider>
#include <opencv2/imgcodecs.hpp>
#include <random>

#include "processing/chain.h"
#include "processing/preview.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

TEST(PreviewSequence, EveryRefreshEqualsTheChainFromScratch) {
    quor::test::TempFolder folder;
    // Each fits to a long side of exactly 500, so that the panels show the
    // fitted copy and the result unscaled and compare sample by sample.
    const std::vector<cv::Size> sizes{{160, 90}, {45, 70}, {120, 120}};
    std::vector<std::string> pictures;
    std::vector<cv::Mat> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        pictures.push_back(folder.file("p" + std::to_string(i) + ".png"));
        contents.push_back(quor::test::star_field(sizes[i].width, sizes[i].height, 40 + i));
        ASSERT_TRUE(cv::imwrite(pictures.back(), contents.back()));
    }

    QUOR w;
    quor::test::unscaled_panels(w);
    // The sliders by what they change: Magic and Noise Reduction make a new
    // denoised mask, the others leave it as it is.
    std::vector<const quor::SliderControl*> remask, keep_mask;
    for (const quor::SliderControl& control : quor::slider_controls) {
        const bool remasks =
            control.field == &quor::AdjustmentValues::sharp || control.field == &quor::AdjustmentValues::nr;
        (remasks ? remask : keep_mask).push_back(&control);
    }
    std::mt19937 rng(20261215);
    std::size_t loaded = 0;
    const auto load = [&](std::size_t i) {
        quor::test::choose_file(quor::test::button(w, quor::buttons::load), pictures[i]);
        loaded = i;
    };
    const auto move = [&](const quor::SliderControl& control) {
        const quor::IntControl& r = control.range;
        const int v = std::uniform_int_distribution<int>(r.minimum, r.maximum)(rng);
        quor::test::slider_row(w, control).slider->setValue(v);
        return std::string(control.name) + " " + std::to_string(v);
    };
    load(0);

    for (int step = 0; step < 30; ++step) {
        const int action = std::uniform_int_distribution<int>(0, 19)(rng);
        std::string what;
        if (action < 12) {
            // Mostly the controls that leave the denoised mask alone.
            what = move(*keep_mask[static_cast<std::size_t>(action) % keep_mask.size()]);
        } else if (action < 15) {
            what = move(*remask[static_cast<std::size_t>(action - 12) % remask.size()]);
        } else if (action < 17) {
            quor::test::blur_check_box(w)->toggle();
            what = "toggle blur";
        } else if (action < 18) {
            quor::test::button(w, quor::buttons::reset)->click();
            what = "Default Values";
        } else {
            const std::size_t i = std::uniform_int_distribution<std::size_t>(0, pictures.size() - 1)(rng);
            load(i);
            what = "load " + pictures[i];
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        ASSERT_TRUE(quor::test::shows_preview_of(w, contents[loaded]));
    }
}

}  // namespace
