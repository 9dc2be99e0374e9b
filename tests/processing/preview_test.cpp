// The preview: the fitted size, and the renderer that keeps the denoised mask
// between refreshes, which must give exactly what fitting and running the
// whole chain from scratch gives, whatever the order of changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "support/test_pictures.h"

namespace quor {
namespace {

using test::same_pixels;
using test::star_field;

TEST(PreviewSize, FitsInto500By500ByTruncation) {
    struct Case {
        cv::Size picture, fitted;
    };
    const Case cases[] = {
        {{800, 600}, {500, 375}},
        {{600, 800}, {375, 500}},
        {{19, 10}, {499, 263}},
        {{10, 19}, {263, 499}},
        {{19, 19}, {499, 499}},
        {{3, 3}, {500, 500}},  // enlarged
        {{500, 1}, {500, 1}},
        // The short side would truncate to 0, which resize refuses; it is
        // kept at 1 pixel so that such pictures can still be previewed.
        {{501, 1}, {500, 1}},
        {{24500, 49}, {499, 1}},
        {{1, 501}, {1, 500}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preview_size(c.picture), c.fitted) << c.picture.width << " x " << c.picture.height;
}

// One step of a user's session, as the window drives the renderer.
enum class Step { move_slider, drag_slider, toggle_blur, switch_picture, load_picture, edit_picture_in_place, refresh_again };

TEST(PreviewRenderer, RandomSessionsMatchFittingAndTheWholeChain) {
    // Pictures whose fitted copies are small, so that the reference (which
    // denoises at every step) stays quick; each fitted shape differs. The
    // 501 x 1 one would fit to an empty picture without the 1-pixel floor.
    std::vector<cv::Mat> pictures = {
        star_field(1000, 20, 3),  // 500 x 10
        star_field(1500, 45, 4),  // 500 x 15
        star_field(12, 600, 5),   // 10 x 500
        star_field(501, 1, 6),    // 500 x 1
        star_field(50, 2, 8),     // 500 x 20, enlarged
    };
    std::mt19937 rng(20261215);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const Step steps[] = {Step::move_slider,    Step::move_slider,          Step::drag_slider,
                          Step::drag_slider,    Step::drag_slider,          Step::toggle_blur,
                          Step::switch_picture, Step::load_picture,         Step::edit_picture_in_place,
                          Step::refresh_again};

    PreviewRenderer renderer;
    AdjustmentValues values;
    int shown = 0;
    for (int i = 0; i < 120; ++i) {
        const Step step = steps[pick(0, std::size(steps) - 1)];
        std::string what;
        switch (step) {
            case Step::move_slider:
            case Step::drag_slider: {
                const SliderControl& c = slider_controls[pick(0, slider_controls.size() - 1)];
                int& v = values.*c.field;
                v = step == Step::move_slider ? pick(c.range.minimum, c.range.maximum)
                                              : std::clamp(v + (pick(0, 1) ? 1 : -1), c.range.minimum, c.range.maximum);
                what = std::string(c.name) + " " + std::to_string(v);
                break;
            }
            case Step::toggle_blur:
                values.blur_enabled = !values.blur_enabled;
                what = std::string(blur_switch.name) + " " + std::to_string(values.blur_enabled);
                break;
            case Step::switch_picture:  // without forget(): the renderer has to notice by itself
            case Step::load_picture:
                shown = pick(0, pictures.size() - 1);
                if (step == Step::load_picture) renderer.forget();
                what = (step == Step::load_picture ? "load picture " : "switch to picture ") + std::to_string(shown);
                break;
            case Step::edit_picture_in_place: {
                // Same matrix, same size, same pixel buffer: only the content
                // tells that the kept pictures are stale.
                cv::Mat& picture = pictures[shown];
                const cv::Mat before = fit_for_preview(picture);
                // A 4 x 4 patch: resizing down by up to 3 can skip single
                // pixels, never a patch this wide.
                const cv::Rect patch =
                    cv::Rect(pick(0, picture.cols - 1), pick(0, picture.rows - 1), 4, 4) & cv::Rect(cv::Point(), picture.size());
                cv::Mat region = picture(patch);
                cv::bitwise_xor(region, cv::Scalar(0x80, 0x80, 0x80), region);
                ASSERT_FALSE(same_pixels(before, fit_for_preview(picture))) << "the edit must reach the fitted copy";
                what = "edit picture " + std::to_string(shown) + " in place";
                break;
            }
            case Step::refresh_again:
                what = "refresh with nothing changed";
                break;
        }
        SCOPED_TRACE("step " + std::to_string(i) + ": " + what);

        const cv::Mat& image = pictures[shown];
        const cv::Mat before = image.clone();
        PreviewFrame frame = renderer.render(image, values);
        const cv::Mat fitted = fit_for_preview(image);
        ASSERT_TRUE(same_pixels(frame.fitted, fitted));
        ASSERT_TRUE(same_pixels(frame.processed, process_image(fitted, values)));
        ASSERT_TRUE(same_pixels(image, before)) << "the picture itself changed";

        // The caller owns what it got: scribbling over it must not reach
        // anything the renderer keeps for the next refresh.
        frame.fitted.setTo(cv::Scalar(pick(0, 255), 0, 255));
        frame.processed.setTo(cv::Scalar(0, pick(0, 255), 0));
    }
}

TEST(PreviewRenderer, AFailedRenderLeavesNothingStaleBehind) {
    const cv::Mat picture = star_field(900, 40, 9);
    const AdjustmentValues values{70, 4, 3, true, 60, 20, 130, 90};
    PreviewRenderer renderer;
    renderer.render(picture, values);

    // The denoiser refuses a one-channel picture after fitting and Magic have
    // already run on it.
    cv::Mat grey(40, 900, CV_8UC1, cv::Scalar(90));
    EXPECT_THROW(renderer.render(grey, values), cv::Exception);

    const PreviewFrame frame = renderer.render(picture, values);
    EXPECT_TRUE(same_pixels(frame.processed, process_image(fit_for_preview(picture), values)));
}

}  // namespace
}  // namespace quor
