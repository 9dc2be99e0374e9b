// Golden pictures: three small inputs finished under fixed values far from
// the start values, every stage at work, compared byte for byte with
// expected outputs that did not come from this chain.
//
// Each folder under tests/data/golden/ holds input.png, values.txt and
// expected.png. make_golden.py beside them made the PNG files: it draws the
// 64 x 48 inputs (a star field, a saturated colour chart, flat grey with
// noise) and finishes each under its values.txt with a chain of its own,
// written in Python from the rules of the seven stages (processing/chain.h
// lists them, and each stage's comment in chain.cpp gives its constants and
// precision) rather than translated from the C++: its own kernel rule,
// sigmas and window sizes, the per-sample arithmetic in numpy float32 and
// float64, and OpenCV's Python binding for the blur, weighted sum, HSV conversions and denoiser.
// It checks its stages against values worked out by hand before writing.
// This test then confirmed the files: the chain reproduced all three
// expected outputs byte for byte, so the two routes agree. A constant
// changed on one side only (a sigma, a window size, a blend factor) or a
// change of behaviour in OpenCV makes the test fail.
//
// On a mismatch the chain's output and a difference picture go to the
// "golden" folder beside this test program in the build tree (the message
// names the files); in the difference picture an unchanged sample is black
// and a differing one is at least 64, brighter the larger the difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "support/test_pictures.h"

namespace quor {
namespace {

const std::filesystem::path data_folder = QUOR_GOLDEN_DATA;
const std::filesystem::path output_folder = QUOR_GOLDEN_OUTPUT;

// values.txt: one "name value" line per control, named as in the control
// table; lines starting with '#' are comments.
AdjustmentValues read_values(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::map<std::string, int> given;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        int value = 0;
        if (!(fields >> name >> value) || !given.emplace(name, value).second)
            throw std::runtime_error(path.string() + ": bad or repeated line: " + line);
    }
    AdjustmentValues values;
    const auto take = [&](std::string_view name) {
        const auto it = given.find(std::string(name));
        if (it == given.end()) throw std::runtime_error(path.string() + ": no value for " + std::string(name));
        const int value = it->second;
        given.erase(it);
        return value;
    };
    for (const SliderControl& control : slider_controls) values.*control.field = take(control.name);
    values.blur_enabled = take(blur_switch.name) != 0;
    if (!given.empty()) throw std::runtime_error(path.string() + ": unknown control " + given.begin()->first);
    return values;
}

cv::Mat read_png(const std::filesystem::path& path) {
    const cv::Mat picture = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    if (picture.type() != CV_8UC3) throw std::runtime_error("not an 8-bit BGR picture: " + path.string());
    return picture;
}

// Black where the samples agree; 64 + 12 per step of difference, up to 255,
// where they do not, so that a difference of 1 still shows.
cv::Mat difference_picture(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out(a.size(), CV_8UC3, cv::Scalar::all(0));
    const cv::Mat sa = a.reshape(1), sb = b.reshape(1);
    cv::Mat so = out.reshape(1);
    for (int y = 0; y < sa.rows; ++y)
        for (int x = 0; x < sa.cols; ++x) {
            const int d = std::abs(sa.at<std::uint8_t>(y, x) - sb.at<std::uint8_t>(y, x));
            if (d != 0) so.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::min(255, 64 + 12 * d));
        }
    return out;
}

TEST(Golden, ChainReproducesTheExpectedPictures) {
    std::filesystem::create_directories(output_folder);
    for (const char* name : {"star-field", "colour-chart", "grey-noise"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path folder = data_folder / name;
        const cv::Mat input = read_png(folder / "input.png");
        const cv::Mat expected = read_png(folder / "expected.png");
        const AdjustmentValues values = read_values(folder / "values.txt");
        ASSERT_EQ(input.size(), cv::Size(64, 48));

        const cv::Mat output = process_image(input, values);

        const std::filesystem::path output_file = output_folder / (std::string(name) + "-output.png");
        const std::filesystem::path difference_file = output_folder / (std::string(name) + "-difference.png");
        std::filesystem::remove(output_file);
        std::filesystem::remove(difference_file);
        const long long differing = test::differing_samples(output, expected);
        if (differing == 0) continue;
        cv::imwrite(output_file.string(), output);
        if (differing < 0) {
            ADD_FAILURE() << "the output is " << output.cols << " x " << output.rows << ", not 64 x 48: "
                          << output_file.string();
            continue;
        }
        cv::imwrite(difference_file.string(), difference_picture(output, expected));
        ADD_FAILURE() << differing << " of " << expected.total() * 3 << " samples differ from "
                      << (folder / "expected.png").string() << "\n  output:     " << output_file.string()
                      << "\n  difference: " << difference_file.string();
    }
}

}  // namespace
}  // namespace quor
