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
#include "ui/quor.h"

namespace {

using quor::test::same_pixels;

TEST(PreviewSequence, EveryRefreshEqualsTheChainFromScratch) {
    quor::test::TempFolder folder;
    const std::vector<cv::Size> sizes{{160, 90}, {45, 70}, {120, 120}};
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        pictures.push_back(folder.file("p" + std::to_string(i) + ".png"));
        ASSERT_TRUE(cv::imwrite(pictures.back(), quor::test::star_field(sizes[i].width, sizes[i].height, 40 + i)));
    }

    QUOR w;
    const std::array<QSlider*, 7> sliders{w.sharp_slider, w.nr_slider,  w.blur_slider,    w.opacity_slider,
                                          w.temp_slider,  w.sat_slider, w.contrast_slider};
    std::mt19937 rng(20261215);
    const auto load = [&](const std::string& path) { quor::test::choose_file(w.load_btn, path); };
    load(pictures[0]);

    for (int step = 0; step < 30; ++step) {
        const int action = std::uniform_int_distribution<int>(0, 19)(rng);
        std::string what;
        if (action < 12) {
            // Mostly the controls that leave the denoised mask alone.
            const std::size_t i = 2 + static_cast<std::size_t>(action % 5);
            const quor::IntControl& r = quor::slider_controls[i].range;
            const int v = std::uniform_int_distribution<int>(r.minimum, r.maximum)(rng);
            sliders[i]->setValue(v);
            what = std::string(quor::slider_controls[i].name) + " " + std::to_string(v);
        } else if (action < 15) {
            const std::size_t i = static_cast<std::size_t>(action - 12) % 2;
            const quor::IntControl& r = quor::slider_controls[i].range;
            const int v = std::uniform_int_distribution<int>(r.minimum, r.maximum)(rng);
            sliders[i]->setValue(v);
            what = std::string(quor::slider_controls[i].name) + " " + std::to_string(v);
        } else if (action < 17) {
            w.blur_checkbox->toggle();
            what = "toggle blur";
        } else if (action < 18) {
            w.reset_btn->click();
            what = "Default Values";
        } else {
            const std::size_t i = std::uniform_int_distribution<std::size_t>(0, pictures.size() - 1)(rng);
            load(pictures[i]);
            what = "load " + pictures[i];
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        const cv::Mat fitted = quor::fit_for_preview(w.image);
        ASSERT_TRUE(same_pixels(w.shown_preview().fitted, fitted));
        ASSERT_TRUE(same_pixels(w.shown_preview().processed, quor::process_image(fitted, w.adjustment_values())));
    }
}

}  // namespace
