// quor-batch --stretch on linear data, the real binary against a reference
// written here from the definitions alone: how loading normalises each kind
// of file to [0, 1], the median and MAD by sorting, auto's black point and
// midtones, the midtones transfer function and the level. At --opacity 0
// the chain returns its input, so the PNG written is the stretched picture
// itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fitsio.h>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/recipe.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/tiff_fixture.h"

namespace {

using quor::test::read_bytes;
using quor::test::TempFolder;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct BatchRun {
    int status;
    std::string err;
};

BatchRun run_batch(const TempFolder& folder, std::vector<std::string> args) {
    quor::test::ChildOptions options;
    options.args = std::move(args);
    options.args.insert(options.args.begin(), QUOR_BATCH_BINARY);
    options.stdout_path = folder.file(".stdout");
    options.stderr_path = folder.file(".stderr");
    const quor::test::ChildResult child = quor::test::run_child(options);
    return {child.exited ? child.status : -1, child.err};
}

// ---- The reference ----------------------------------------------------------

struct Curve {
    double black, midtones, white;
};

double mtf(double x, double m) { return ((m - 1) * x) / ((2 * m - 1) * x - m); }

// The 8-bit level of a sample x in [0, 1]; NaN stands for a sample that is
// not finite.
std::uint8_t level(double x, const Curve& c) {
    if (std::isnan(x)) return 0;
    const double t = (std::min(std::max(x, c.black), c.white) - c.black) / (c.white - c.black);
    const auto y = static_cast<float>(mtf(t, c.midtones));
    return cv::saturate_cast<std::uint8_t>(y * 255.0f);
}

// The samples of a picture as loading normalises them, red, green and blue
// for each pixel from the top left; NaN for those that do not count.
struct Normalised {
    int rows = 0, cols = 0;
    std::vector<double> rgb;
};

// auto's curve: the median and the MAD of every finite sample of the three
// colours, each the element at floor((N - 1) / 2) of the values sorted.
std::optional<Curve> auto_curve(const Normalised& n) {
    std::vector<double> x;
    for (const double v : n.rgb)
        if (!std::isnan(v)) x.push_back(v);
    if (x.empty()) return std::nullopt;
    std::sort(x.begin(), x.end());
    if (x.front() == x.back()) return std::nullopt;  // one value only: loaded as without a stretch
    const double median = x[(x.size() - 1) / 2];
    std::vector<double> d;
    for (const double v : x) d.push_back(std::abs(v - median));
    std::sort(d.begin(), d.end());
    const double mad = d[(d.size() - 1) / 2];
    Curve c{std::max(0.0, median - 2.8 * 1.4826 * mad), 0.5, 1.0};
    const double xm = (median - c.black) / (1 - c.black);
    if (xm > 0 && xm < 1) c.midtones = mtf(xm, 0.25);
    return c;
}

cv::Mat stretched(const Normalised& n, const Curve& c) {
    cv::Mat bgr(n.rows, n.cols, CV_8UC3);
    for (int i = 0; i < n.rows * n.cols; ++i) {
        auto& pixel = bgr.at<cv::Vec3b>(i / n.cols, i % n.cols);
        for (int ch = 0; ch < 3; ++ch) pixel[2 - ch] = level(n.rgb[static_cast<std::size_t>(3 * i + ch)], c);
    }
    return bgr;
}

// ---- Linear data, as stackers write it ----------------------------------

// A dark sky with a gradient and noise, a faint nebula in the middle, and a
// few stars saturated at 1; channel c of pixel (x, y), in [0, 1].
struct LinearSky {
    int cols = 48, rows = 32;
    std::vector<float> rgb;  // pixel after pixel, red, green, blue

    explicit LinearSky(unsigned seed = 33) {
        std::mt19937 random(seed);
        std::normal_distribution<float> noise(0.0f, 0.0015f);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                for (int c = 0; c < 3; ++c) {
                    const float dx = static_cast<float>(x - cols / 2), dy = static_cast<float>(y - rows / 2);
                    float v = 0.06f + 0.001f * c + 0.001f * static_cast<float>(y) / static_cast<float>(rows) +
                              0.006f * std::exp(-(dx * dx + dy * dy) / 60.0f) + noise(random);
                    if ((x * 7 + y * 13) % 97 == 0) v = 1.0f;  // a saturated star
                    rgb.push_back(std::max(v, 0.0f));
                }
    }
};

// FITS: three planes of `stored` values (NAXIS1 fastest), written as BITPIX
// says; the samples are what cfitsio gives back, each in single precision.
Normalised min_max(const std::vector<float>& samples, int rows, int cols, int per_pixel, bool planes) {
    float lowest = std::numeric_limits<float>::infinity(), highest = -lowest;
    for (const float v : samples)
        if (std::isfinite(v)) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    const float span = highest - lowest;
    const auto x = [&](float v) {
        if (!std::isfinite(v)) return nan;
        float t = v - lowest;
        if (span > 0) t = t / span;
        return static_cast<double>(t);
    };
    Normalised n{rows, cols, {}};
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t i = 0; i < pixels; ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t at = per_pixel == 1 ? i : planes ? c * pixels + i : i * static_cast<std::size_t>(per_pixel) + c;
            n.rgb.push_back(x(samples[at]));
        }
    return n;
}

std::vector<double> planes_of(const LinearSky& sky, double scale, double offset) {
    const std::size_t pixels = static_cast<std::size_t>(sky.rows * sky.cols);
    std::vector<double> stored(3 * pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        for (std::size_t c = 0; c < 3; ++c) stored[c * pixels + i] = offset + scale * sky.rgb[3 * i + c];
    return stored;
}

// A picture file, what the test expects of it, and how it was made.
struct Input {
    std::string name;
    Normalised normalised;
};

Input fits_stack(const TempFolder& folder, const std::string& name, int bitpix, std::vector<double> stored,
                 std::vector<long long> axes, std::vector<quor::test::FitsKey> keys = {}) {
    const std::string path = folder.file(name);
    quor::test::write_fits(path, bitpix, axes, stored, keys);
    // What the file holds, read back by cfitsio with its scaling.
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    std::vector<double> values(stored.size());
    int any_null = 0;
    double no_check = 0;
    fits_read_img(f, TDOUBLE, 1, static_cast<LONGLONG>(values.size()), &no_check, values.data(), &any_null, &status);
    fits_close_file(f, &status);
    quor::test::fits_ok(status, "read back");
    std::vector<float> samples(values.begin(), values.end());
    const bool planes = axes.size() == 3 && axes[2] == 3;
    const int per_pixel = axes.size() == 2 ? 1 : planes ? 3 : static_cast<int>(axes[0]);
    const int rows = static_cast<int>(planes || axes.size() == 2 ? axes[1] : axes[2]);
    const int cols = static_cast<int>(planes || axes.size() == 2 ? axes[0] : axes[1]);
    return {path, min_max(samples, rows, cols, per_pixel, planes)};
}

Input float_tiff(const TempFolder& folder, const std::string& name, const std::vector<double>& rgb, int cols, int rows) {
    quor::test::TiffSpec spec;
    spec.width = cols;
    spec.height = rows;
    spec.samples = 3;
    spec.photometric = PHOTOMETRIC_RGB;
    const std::string path = folder.file(name);
    quor::test::write_tiff(path, spec, rgb);
    std::vector<float> samples(rgb.begin(), rgb.end());
    bool unit = true;
    for (const float v : samples) unit = unit && (!std::isfinite(v) || (v >= 0 && v <= 1));
    if (!unit) return {path, min_max(samples, rows, cols, 3, false)};
    Normalised n{rows, cols, {}};
    for (const float v : samples) n.rgb.push_back(std::isfinite(v) ? static_cast<double>(v) : nan);
    return {path, n};
}

// 16 or 8-bit levels, BGR in the matrix, each v / 65535 or v / 255.
Normalised of_levels(const cv::Mat& picture) {
    const double top = picture.depth() == CV_16U ? 65535.0 : 255.0;
    cv::Mat bgr;
    if (picture.channels() == 1) cv::merge(std::vector<cv::Mat>(3, picture), bgr);
    else bgr = picture;
    Normalised n{bgr.rows, bgr.cols, {}};
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            for (int c = 2; c >= 0; --c) {
                const double v = bgr.depth() == CV_16U ? bgr.at<cv::Vec3w>(y, x)[c] : bgr.at<cv::Vec3b>(y, x)[c];
                n.rgb.push_back(v / top);
            }
    return n;
}

Input levels_file(const TempFolder& folder, const std::string& name, const cv::Mat& picture) {
    const std::string path = folder.file(name);
    EXPECT_TRUE(cv::imwrite(path, picture));
    return {path, of_levels(picture)};
}

cv::Mat levels_of(const LinearSky& sky, int depth, int channels) {
    const double top = depth == CV_16U ? 65535.0 : 255.0;
    cv::Mat picture(sky.rows, sky.cols, CV_MAKETYPE(depth, channels));
    for (int y = 0; y < sky.rows; ++y)
        for (int x = 0; x < sky.cols; ++x)
            for (int c = 0; c < channels; ++c) {
                const double v = std::round(sky.rgb[static_cast<std::size_t>((y * sky.cols + x) * 3 + 2 - c)] * top);
                if (depth == CV_16U) picture.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(v);
                else picture.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(v);
            }
    return picture;
}

// The curve the report line gives for auto: "(... s, --stretch B,M,W)".
std::optional<Curve> reported_curve(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("--stretch ([^,)]+),([^,)]+),([^,)]+)\\)"))) return std::nullopt;
    return Curve{std::strtod(m[1].str().c_str(), nullptr), std::strtod(m[2].str().c_str(), nullptr),
                 std::strtod(m[3].str().c_str(), nullptr)};
}

// The text of a FITS file's HISTORY cards, one space between cards.
std::string history_of(const std::string& path) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    int count = 0, room = 0;
    fits_get_hdrspace(f, &count, &room, &status);
    std::string text;
    for (int i = 1; i <= count && status == 0; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &status);
        std::string line(card);
        if (line.rfind("HISTORY ", 0) != 0) continue;
        line.erase(0, line.find_first_not_of(' ', 8));
        line.erase(line.find_last_not_of(' ') + 1);
        text += (text.empty() ? "" : " ") + line;
    }
    fits_close_file(f, &status);
    quor::test::fits_ok(status, "HISTORY");
    return text;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

class Stretch : public ::testing::Test {
protected:
    // The input finished with --stretch `curve` at --opacity 0, as an 8-bit PNG.
    BatchRun finish(const std::string& input, const std::string& curve, const std::string& output) {
        return run_batch(folder, {"--overwrite", "--opacity", "0", "--stretch", curve, input, output});
    }

    TempFolder folder;
    LinearSky sky;
};

// The inputs of the table: each kind of file the stretch reads, with linear
// data in it.
std::vector<Input> table_inputs(const TempFolder& folder, const LinearSky& sky) {
    std::vector<Input> inputs;
    const long long w = sky.cols, h = sky.rows;
    // Stacks in single precision: as the stacker left them in [0, 1], and in
    // ADU with an offset, which loading stretches linearly first.
    inputs.push_back(fits_stack(folder, "unit.fits", -32, planes_of(sky, 1.0, 0.0), {w, h, 3}));
    inputs.push_back(fits_stack(folder, "adu.fits", -32, planes_of(sky, 60000.0, 500.0), {w, h, 3}));
    // A stack in 16-bit integers, unsigned by BZERO as cameras write them.
    std::vector<double> stored = planes_of(sky, 65535.0, -32768.0);
    for (double& v : stored) v = std::round(v);
    inputs.push_back(fits_stack(folder, "int16.fits", 16, stored, {w, h, 3}, {{"BZERO", 32768}}));
    // NaN and infinite samples: left out of the statistics and black. One
    // sample fewer than a whole number of pixels: N is odd.
    std::vector<double> holed = planes_of(sky, 1.0, 0.0);
    holed[5] = nan;
    holed[77] = inf;
    holed[300] = -inf;
    holed[1001] = nan;
    holed[2000] = nan;
    inputs.push_back(fits_stack(folder, "holes.fits", -32, holed, {w, h, 3}));
    // Interleaved with a fourth sample: it takes part in the linear stretch
    // but not in the statistics, which it would pull up.
    std::vector<double> rgba;
    for (std::size_t i = 0; i < sky.rgb.size() / 3; ++i) {
        for (std::size_t c = 0; c < 3; ++c) rgba.push_back(sky.rgb[3 * i + c]);
        rgba.push_back(2.0);
    }
    inputs.push_back(fits_stack(folder, "rgba.fits", -32, rgba, {4, w, h}));
    // Grey: each sample counts for the three colours.
    std::vector<double> grey;
    for (std::size_t i = 1; i < sky.rgb.size(); i += 3) grey.push_back(sky.rgb[i]);
    inputs.push_back(fits_stack(folder, "grey.fits", -32, grey, {w, h}));
    // Float TIFF in [0, 1], with holes; and in ADU.
    std::vector<double> unit(sky.rgb.begin(), sky.rgb.end());
    unit[10] = nan;
    unit[11] = inf;
    inputs.push_back(float_tiff(folder, "unit.tif", unit, sky.cols, sky.rows));
    std::vector<double> adu;
    for (const float v : sky.rgb) adu.push_back(100.0 + 65000.0 * v);
    inputs.push_back(float_tiff(folder, "adu.tif", adu, sky.cols, sky.rows));
    // 16-bit TIFF and PNG, colour and grey, and an 8-bit PNG.
    inputs.push_back(levels_file(folder, "rgb16.tif", levels_of(sky, CV_16U, 3)));
    inputs.push_back(levels_file(folder, "rgb16.png", levels_of(sky, CV_16U, 3)));
    inputs.push_back(levels_file(folder, "grey16.png", levels_of(sky, CV_16U, 1)));
    inputs.push_back(levels_file(folder, "rgb8.png", levels_of(sky, CV_8U, 3)));
    // Few samples, all different, where a median one place off shows: N
    // even and odd.
    cv::Mat tiny16(2, 2, CV_16UC3);
    cv::Mat tiny8(1, 3, CV_8UC3);
    for (int i = 0; i < 12; ++i) tiny16.ptr<std::uint16_t>(i / 6)[i % 6] = static_cast<std::uint16_t>(3000 + i * i * 700);
    for (int i = 0; i < 9; ++i) tiny8.ptr<std::uint8_t>(0)[i] = static_cast<std::uint8_t>(10 + i * i * 3);
    inputs.push_back(levels_file(folder, "tiny16.png", tiny16));
    inputs.push_back(levels_file(folder, "tiny8.png", tiny8));
    inputs.push_back(fits_stack(folder, "tiny.fits", -32, {0.1, 0.7, 0.3, 0.2, 0.25, 0.9, 0.05, 0.15, 0.4, 0.5, 0.12, 0.18},
                                {2, 2, 3}));
    return inputs;
}

TEST_F(Stretch, AutoOnEveryKindOfFileIsTheReferences) {
    bool clipped = false;  // some black point lies above 0, so that samples below it are clipped
    for (const Input& input : table_inputs(folder, sky)) {
        SCOPED_TRACE(input.name);
        const std::optional<Curve> curve = auto_curve(input.normalised);
        ASSERT_TRUE(curve.has_value());
        const BatchRun run = finish(input.name, "auto", folder.file("out.png"));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::optional<Curve> reported = reported_curve(run.err);
        ASSERT_TRUE(reported.has_value()) << run.err;
        EXPECT_TRUE(same_bits(reported->black, curve->black)) << run.err << " against " << curve->black;
        EXPECT_TRUE(same_bits(reported->midtones, curve->midtones)) << run.err << " against " << curve->midtones;
        EXPECT_EQ(reported->white, 1.0);
        clipped = clipped || curve->black > 0.0;
        EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("out.png"), cv::IMREAD_UNCHANGED),
                                            stretched(input.normalised, *curve)));
    }
    EXPECT_TRUE(clipped);
}

// Curves given, at the ends of their ranges, on a stack and on 16-bit
// levels.
TEST_F(Stretch, GivenCurvesAreTheReferences) {
    const LinearSky& s = sky;
    const std::vector<Input> inputs = {
        fits_stack(folder, "adu.fits", -32, planes_of(s, 60000.0, 500.0), {s.cols, s.rows, 3}),
        levels_file(folder, "rgb16.png", levels_of(s, CV_16U, 3)),
        levels_file(folder, "rgb8.png", levels_of(s, CV_8U, 3)),
    };
    const struct {
        const char* text;
        Curve curve;
    } curves[] = {
        {"0,0.5", {0, 0.5, 1}},
        {"0,0.5,1", {0, 0.5, 1}},
        {"0.02,0.05", {0.02, 0.05, 1}},
        {"0,1e-9", {0, 1e-9, 1}},
        {"0,0.999999999", {0, 0.999999999, 1}},
        {"0.999999,0.5", {0.999999, 0.5, 1}},
        {"0,0.5,1e-6", {0, 0.5, 1e-6}},
        {"0.4,0.25,0.4000001", {0.4, 0.25, 0.4000001}},
        {"0.01,0.3,0.5", {0.01, 0.3, 0.5}},
    };
    // Each curve on one of the inputs in turn.
    for (std::size_t i = 0; i < std::size(curves); ++i) {
        const auto& c = curves[i];
        const Input& input = inputs[i % inputs.size()];
        SCOPED_TRACE(input.name + " --stretch " + c.text);
        const BatchRun run = finish(input.name, c.text, folder.file("out.png"));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("--stretch"), std::string::npos) << "a curve given is not reported: " << run.err;
        EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("out.png"), cv::IMREAD_UNCHANGED),
                                            stretched(input.normalised, c.curve)));
    }
}

// A picture of one value only (or none finite) is loaded as without
// --stretch auto, whatever its kind; a curve given still applies.
TEST_F(Stretch, OneValueOnlyIsLoadedAsWithoutIt) {
    const std::vector<std::string> inputs = {
        fits_stack(folder, "flat.fits", -32, std::vector<double>(3 * 20 * 10, 0.3), {20, 10, 3}).name,
        fits_stack(folder, "nan.fits", -32, {nan, 0.3, nan, 0.3, inf, 0.3}, {3, 2}).name,
        fits_stack(folder, "allnan.fits", -32, {nan, nan}, {2, 1}).name,
        levels_file(folder, "flat16.png", cv::Mat(10, 20, CV_16UC3, cv::Scalar::all(40000))).name,
        levels_file(folder, "flat8.png", cv::Mat(10, 20, CV_8UC3, cv::Scalar::all(100))).name,
        float_tiff(folder, "flat.tif", std::vector<double>(3 * 20 * 10, 0.5), 20, 10).name,
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const BatchRun plain = run_batch(folder, {"--overwrite", "--opacity", "0", input, folder.file("plain.png")});
        ASSERT_EQ(plain.status, 0) << plain.err;
        const BatchRun run = finish(input, "auto", folder.file("auto.png"));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(", --stretch auto: one value only, loaded as without it)"), std::string::npos)
            << run.err;
        EXPECT_EQ(read_bytes(folder.file("auto.png")), read_bytes(folder.file("plain.png")));
    }
    const Input flat = levels_file(folder, "flat8b.png", cv::Mat(10, 20, CV_8UC3, cv::Scalar::all(100)));
    ASSERT_EQ(finish(flat.name, "0.2,0.1", folder.file("given.png")).status, 0);
    EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("given.png"), cv::IMREAD_UNCHANGED),
                                        stretched(flat.normalised, {0.2, 0.1, 1})));
}

// The stretched picture is what the chain works on, at every setting.
TEST_F(Stretch, TheChainFinishesTheStretchedPicture) {
    const Input input = fits_stack(folder, "adu.fits", -32, planes_of(sky, 60000.0, 500.0), {sky.cols, sky.rows, 3});
    const BatchRun run = run_batch(folder, {"--stretch", "0.01,0.1", "--saturation", "130", "--magic", "70",
                                            input.name, folder.file("out.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    quor::AdjustmentValues values;
    values.sat = 130;
    values.sharp = 70;
    EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("out.png"), cv::IMREAD_UNCHANGED),
                                        quor::process_image(stretched(input.normalised, {0.01, 0.1, 1}), values)));
}

// auto's numbers, recorded in a FITS or TIFF output, repeat the very same
// curve: --settings-from either file on the same input writes the same
// bytes, and those of the first run where the format records nothing else.
TEST_F(Stretch, AutosNumbersComeBackThroughEitherFile) {
    const Input input = fits_stack(folder, "adu.fits", -32, planes_of(sky, 60000.0, 500.0), {sky.cols, sky.rows, 3});
    for (const char* name : {"auto.fits", "auto.tif"})
        ASSERT_EQ(run_batch(folder, {"--stretch", "auto", "--saturation", "120", input.name, folder.file(name)}).status, 0);
    for (const std::string ext : {"tif", "fits"}) {
        SCOPED_TRACE(ext);
        const std::string from_fits = folder.file("from-fits." + ext), from_tif = folder.file("from-tif." + ext);
        ASSERT_EQ(run_batch(folder, {"--settings-from", folder.file("auto.fits"), input.name, from_fits}).status, 0);
        ASSERT_EQ(run_batch(folder, {"--settings-from", folder.file("auto.tif"), input.name, from_tif}).status, 0);
        EXPECT_EQ(read_bytes(from_fits), read_bytes(from_tif));
    }
    // The TIFF records the recipe alone, which names the curve's numbers.
    EXPECT_EQ(read_bytes(folder.file("from-fits.tif")), read_bytes(folder.file("auto.tif")));
    const std::optional<std::string> recipe = quor::imageio::read_recipe(folder.file("auto.tif"));
    ASSERT_TRUE(recipe.has_value());
    const std::optional<Curve> curve = auto_curve(input.normalised);
    const std::string numbers = quor::stretch_text({curve->black, curve->midtones, curve->white});
    EXPECT_NE(recipe->find("--saturation 120 --contrast 100 --stretch " + numbers), std::string::npos) << *recipe;
    // The FITS file also says, for people, that auto chose them; the file
    // finished again from it has the same samples, without that line.
    EXPECT_EQ(quor::test::inspect_fits(folder.file("auto.fits")).samples,
              quor::test::inspect_fits(folder.file("from-fits.fits")).samples);
    EXPECT_NE(history_of(folder.file("auto.fits"))
                  .find("The curve --stretch " + numbers + " was chosen by --stretch auto from this picture's samples."),
              std::string::npos)
        << history_of(folder.file("auto.fits"));
    EXPECT_EQ(history_of(folder.file("from-fits.fits")).find("--stretch auto"), std::string::npos);
}

// A dry run reads the samples for auto's curve and reports it, writing
// nothing.
TEST_F(Stretch, ADryRunShowsAutosCurve) {
    const Input input = fits_stack(folder, "adu.fits", -32, planes_of(sky, 60000.0, 500.0), {sky.cols, sky.rows, 3});
    const BatchRun dry = run_batch(folder, {"-n", "--stretch", "auto", input.name, folder.file("out.png")});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.png")));
    const std::optional<Curve> curve = auto_curve(input.normalised);
    EXPECT_NE(dry.err.find("(would be written, --stretch " +
                           quor::stretch_text({curve->black, curve->midtones, curve->white}) + ")"),
              std::string::npos)
        << dry.err;
}

// The three steps the manual gives: stretch alone, tune the stretched file
// in the window and save it, finish the stack with the window's settings and
// the first step's curve. The last gives what the window's save of the
// stretched file gives.
TEST_F(Stretch, TheThreeStepsGiveTheWindowsPicture) {
    const Input input = fits_stack(folder, "stack.fits", -32, planes_of(sky, 60000.0, 500.0), {sky.cols, sky.rows, 3});
    const BatchRun first = run_batch(folder, {"--stretch", "auto", "--opacity", "0", input.name, folder.file("stretched.tif")});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::optional<Curve> curve = reported_curve(first.err);
    ASSERT_TRUE(curve.has_value()) << first.err;
    // The window: load, tune, save (the recipe of its sliders, no stretch).
    const cv::Mat loaded = quor::imageio::load_image(folder.file("stretched.tif"));
    EXPECT_TRUE(quor::test::same_pixels(loaded, stretched(input.normalised, *curve)));
    const quor::AdjustmentValues tuned{60, 4, 1, false, 30, 10, 125, 110};
    const cv::Mat windows = quor::process_image(loaded, tuned);
    quor::imageio::save_image(folder.file("tuned.tif"), windows, quor::imageio::IfExists::replace,
                              {{}, quor::recipe_text(tuned), quor::program_and_version()});
    const BatchRun last = run_batch(folder, {"--settings-from", folder.file("tuned.tif"), "--stretch",
                                             quor::stretch_text({curve->black, curve->midtones, curve->white}),
                                             input.name, folder.file("finished.png")});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(quor::test::same_pixels(cv::imread(folder.file("finished.png"), cv::IMREAD_UNCHANGED), windows));
}

}  // namespace
