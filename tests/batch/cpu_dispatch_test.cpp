// The whole chain gives the same files whichever code the libraries pick for
// the CPU. OpenCV compiles its loops for several x86 instruction sets and
// chooses when a program starts; OPENCV_CPU_DISABLE makes it choose as on a
// CPU without them, and JSIMD_FORCESSE2 does the same for libjpeg-turbo,
// which reads and writes JPEG files. quor-batch, finishing random pictures
// under random values once as it starts here and once held to the
// libraries' baseline code (no AVX, AVX2, FMA, POPCNT or AVX-512, as on an
// older or smaller x86 CPU), must write the same bytes. The libraries read
// the variables at start-up, so each run is a process of its own. (QUOR's
// own vector code is compared target by target in its own tests.)

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "processing/adjustment_values.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace quor {
namespace {

const std::vector<std::string> baseline = {"OPENCV_CPU_DISABLE=AVX512F,AVX2,AVX,FMA3,POPCNT", "JSIMD_FORCESSE2=1"};

struct Case {
    cv::Mat picture;
    std::string input;  // the file name, its extension the format
    std::string name;
    std::vector<std::string> options;
    std::string output;  // the file name, its extension the format
};

// Noise smoothed by a random amount (or not at all), so that the pictures
// run from flat fields to noise and every hue and saturation turns up.
cv::Mat random_picture(cv::RNG& rng, int width, int height) {
    cv::Mat picture = test::random_bgr(width, height, rng.next());
    const int smoothing = rng.uniform(0, 4);
    if (smoothing > 0) cv::GaussianBlur(picture, picture, cv::Size(0, 0), smoothing * 2.0);
    return picture;
}

std::string value(cv::RNG& rng, const IntControl& control) {
    return std::to_string(rng.uniform(control.minimum, control.maximum + 1));
}

// Random values for every control, Magic on either side of 50 and the
// saturation away from 100 in most runs: the stages where OpenCV's code for
// one CPU could part from another's.
std::vector<std::string> random_options(cv::RNG& rng) {
    std::vector<std::string> options = {"--magic",       value(rng, control_of(&AdjustmentValues::sharp).range),
                                        "--noise-reduction", value(rng, control_of(&AdjustmentValues::nr).range),
                                        "--opacity",     value(rng, control_of(&AdjustmentValues::opacity).range),
                                        "--temperature", value(rng, control_of(&AdjustmentValues::temp).range),
                                        "--saturation",  value(rng, control_of(&AdjustmentValues::sat).range),
                                        "--contrast",    value(rng, control_of(&AdjustmentValues::contrast).range)};
    if (rng.uniform(0, 2) == 1) options.insert(options.end(), {"--enable-blur", "--blur", std::to_string(rng.uniform(1, 11))});
    if (rng.uniform(0, 4) == 0) options.push_back("--preview");
    return options;
}

// Empty when both runs wrote the same bytes.
std::string compare_runs(const test::TempFolder& folder, const std::string& input, const Case& run) {
    std::string files[2];
    for (int held = 0; held < 2; ++held) {
        test::ChildOptions child;
        files[held] = folder.file(std::string(held ? "baseline-" : "best-") + run.output);
        child.args = {QUOR_BATCH_BINARY, "--overwrite"};
        child.args.insert(child.args.end(), run.options.begin(), run.options.end());
        child.args.insert(child.args.end(), {input, files[held]});
        child.stderr_path = folder.file("stderr");
        if (held) child.environment = baseline;
        const test::ChildResult result = test::run_child(child);
        if (!result.exited || result.status != 0) return "quor-batch failed: " + result.err;
    }
    const std::string best = test::read_bytes(files[0]);
    const std::string held = test::read_bytes(files[1]);
    if (best.empty()) return "nothing was written";
    if (best == held) return "";
    std::size_t at = 0;
    while (at < best.size() && at < held.size() && best[at] == held[at]) ++at;
    return "the files differ from byte " + std::to_string(at);
}

TEST(CpuDispatch, OpenCvsBaselineCodeGivesTheSameFiles) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "OPENCV_CPU_DISABLE names x86's instruction sets";
#endif
    if (!cv::checkHardwareSupport(CV_CPU_AVX2))
        GTEST_SKIP() << "OpenCV runs no AVX2 code here (another CPU, or OPENCV_CPU_DISABLE): both runs would be the same";
    test::TempFolder folder;
    // First the picture and setting where OpenCV's baseline code once gave
    // other pixels: saturation through HSV on a picture whose rows end 5
    // pixels after their last block of 32.
    std::vector<Case> cases;
    cases.push_back(
        {test::star_field(517, 333), "in.png", "517 x 333, --saturation 170", {"--saturation", "170"}, "out.png"});
    cv::RNG rng(36);
    const char* formats[] = {"png", "tif", "fits", "jpg"};
    for (int i = 0; i < 8; ++i) {
        Case c;
        c.picture = random_picture(rng, rng.uniform(1, 700), rng.uniform(1, 400));
        c.input = i % 2 == 0 ? "in.png" : "in.jpg";
        c.options = random_options(rng);
        c.output = std::string("out.") + formats[i % 4];
        c.name = c.input + ", " + std::to_string(c.picture.cols) + " x " + std::to_string(c.picture.rows) + ",";
        for (const std::string& o : c.options) c.name += " " + o;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const std::string input = folder.file(c.input);
        ASSERT_TRUE(cv::imwrite(input, c.picture));
        EXPECT_EQ(compare_runs(folder, input, c), "") << c.name;
    }
}

}  // namespace
}  // namespace quor
