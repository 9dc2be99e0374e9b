// Loading FITS files: shapes, the stretch, scaling and undefined samples.
// Damaged and hostile files are refused in the one table of
// support/hostile_files.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/fits_samples.h"
#include "imageio/testing/image_io.h"
#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/fits_fixture.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::imageio::load_image;
using quor::imageio::read_fits;
using namespace quor::test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Expected pictures are written as rows of (red, green, blue) to read like the
// FITS planes; the loader gives BGR.
using Rgb = std::array<int, 3>;
cv::Mat bgr_from(int rows, int cols, const std::vector<Rgb>& pixels) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int i = 0; i < rows * cols; ++i)
        m.at<cv::Vec3b>(i / cols, i % cols) = cv::Vec3b(pixels[i][2], pixels[i][1], pixels[i][0]);
    return m;
}
Rgb grey(int v) { return {v, v, v}; }

std::string describe(const cv::Mat& m) {
    std::string s;
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            const cv::Vec3b p = m.at<cv::Vec3b>(y, x);
            s += "(" + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + ")";
        }
        s += "\n";
    }
    return s;
}

struct LoadCase {
    const char* name;
    quor::test::FitsHdu hdu;
    int rows, cols;
    std::vector<Rgb> expected;  // empty: the load must fail
    const char* error = "";     // text the failure must contain
};

std::vector<LoadCase> load_cases() {
    const double f = 0;  // filler for readability of long sample lists
    return {
        // Shapes and the colour-plane convention.
        {"grey row stretched", {-32, {3, 1}, {-1, 0, 1}}, 1, 3, {grey(0), grey(127), grey(255)}},
        {"three constant planes", {-32, {2, 1, 3}, {0, 0, 100, 100, 200, 200}}, 1, 2, {{0, 127, 255}, {0, 127, 255}}},
        {"first stored row is the top", {-32, {1, 2, 3}, {10, 0, f, f, f, f}}, 2, 1, {{255, 0, 0}, {0, 0, 0}}},
        {"NAXIS3 = 3 wins over NAXIS1 = 3", {-32, {3, 1, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 9}}, 1, 3,
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 255}}},
        {"interleaved RGB along NAXIS1, rows along NAXIS3",
         {-32, {3, 2, 2}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}}, 2, 2,
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}}},
        {"fourth sample sets the maximum, then is dropped", {-32, {4, 2, 1}, {10, 0, 0, 200, 0, 0, 0, 0}}, 1, 2,
         {{12, 0, 0}, {0, 0, 0}}},
        {"one minimum and maximum for all planes", {-32, {2, 1, 3}, {0, 100, 0, 0, 0, 200}}, 1, 2,
         {{0, 0, 0}, {127, 0, 255}}},
        // The stretch's corners.
        {"all equal is black", {-32, {2, 2}, {7, 7, 7, 7}}, 2, 2, {grey(0), grey(0), grey(0), grey(0)}},
        {"NaN passed over and black", {-32, {3, 1}, {nan, 2, 4}}, 1, 3, {grey(0), grey(0), grey(255)}},
        {"all NaN", {-64, {2, 1}, {nan, nan}}, 1, 2, {grey(0), grey(0)}},
        // Refused shapes and empty arrays.
        {"NAXIS 1", {-32, {5}, {1, 2, 3, 4, 5}}, 0, 0, {}, "NAXIS = 1"},
        {"NAXIS 4", {-32, {1, 1, 3, 1}, {1, 2, 3}}, 0, 0, {}, "NAXIS = 4"},
        {"NAXIS3 1 with 5 samples per pixel", {-32, {5, 1, 1}, {1, 2, 3, 4, 5}}, 0, 0, {}, "NAXIS1 = 5"},
        {"NAXIS3 2 with 2 samples per pixel", {-32, {2, 1, 2}, {1, 2, 3, 4}}, 0, 0, {}, "NAXIS1 = 2"},
        {"no data array", {-32, {}, {}}, 0, 0, {}, "no data array"},
        {"zero samples", {-32, {0, 4}, {}}, 0, 0, {}, "no samples"},
        // Scaling and undefined integers.
        {"unsigned 16-bit through BZERO", {16, {3, 1}, {-32768, 0, 32767}, {{"BZERO", 32768}}}, 1, 3,
         {grey(0), grey(127), grey(255)}},
        {"negative BSCALE reverses", {16, {3, 1}, {0, 10, 20}, {{"BSCALE", -1}}}, 1, 3,
         {grey(255), grey(127), grey(0)}},
        {"BLANK samples passed over", {16, {3, 1}, {-1, 2, 4}, {{"BLANK", -1}}}, 1, 3, {grey(0), grey(0), grey(255)}},
        {"BLANK with BZERO compares stored values", {8, {3, 1}, {0, 1, 3}, {{"BZERO", 100}, {"BLANK", 0}}}, 1, 3,
         {grey(0), grey(0), grey(255)}},
    };
}

TEST(LoadFits, ShapesStretchAndScaling) {
    TempFolder folder;
    int index = 0;
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(std::to_string(index) + ": " + c.name);
        const std::string path = folder.file("case" + std::to_string(index++) + ".fits");
        write_fits_hdus(path, {c.hdu});
        if (c.expected.empty()) {
            EXPECT_TRUE(quor::test::refused(read_fits, path, c.error));
            continue;
        }
        const cv::Mat got = read_fits(path);
        const cv::Mat want = bgr_from(c.rows, c.cols, c.expected);
        EXPECT_TRUE(same_pixels(got, want)) << "got\n" << describe(got) << "want\n" << describe(want);
    }
}

// Every storage type, each read without overflow and turned to single
// precision; the samples are chosen so that the middle one lands at exactly
// half the range (127.5, truncated to 127).
TEST(LoadFits, EveryBitpix) {
    struct Case {
        int bitpix;
        std::vector<double> stored;
    };
    const std::vector<Case> cases = {
        {8, {10, 60, 110}},
        {16, {-32000, 0, 32000}},
        {32, {-2e9, 0, 2e9}},
        {64, {-4e18, 0, 4e18}},
        {-32, {-1.5, 0, 1.5}},
        {-64, {-1e30, 0, 1e30}},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE("BITPIX " + std::to_string(c.bitpix));
        const std::string path = folder.file("b" + std::to_string(c.bitpix + 100) + ".fits");
        write_fits(path, c.bitpix, {3, 1}, c.stored);
        EXPECT_TRUE(same_pixels(read_fits(path), bgr_from(1, 3, {grey(0), grey(127), grey(255)})));
    }
}

// A one-row BITPIX -32 or -64 file written byte by byte, so that every
// value reaches the file exactly (cfitsio's own writer would clamp
// infinities).
std::string raw_float_row(int bitpix, const std::vector<double>& values) {
    std::string bytes = fits_header(fits_image_cards(bitpix, {static_cast<long long>(values.size()), 1}));
    for (const double v : values) {
        unsigned char big[8];
        if (bitpix == -32) {
            const float f = static_cast<float>(v);
            std::uint32_t u;
            std::memcpy(&u, &f, 4);
            for (int i = 0; i < 4; ++i) big[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
            bytes.append(reinterpret_cast<const char*>(big), 4);
        } else {
            std::uint64_t u;
            std::memcpy(&u, &v, 8);
            for (int i = 0; i < 8; ++i) big[i] = static_cast<unsigned char>(u >> (56 - 8 * i));
            bytes.append(reinterpret_cast<const char*>(big), 8);
        }
    }
    bytes.resize((bytes.size() + fits_block - 1) / fits_block * fits_block, '\0');
    return bytes;
}

// The stretch as it is meant, computed here sample by sample: minimum and
// maximum over the finite samples only, single-precision steps, truncation;
// every sample that is not finite (after becoming single precision) is 0.
std::vector<int> reference_stretch(const std::vector<double>& values) {
    std::vector<float> s;
    for (const double v : values) s.push_back(static_cast<float>(v));
    float lowest = std::numeric_limits<float>::infinity();
    for (const float v : s)
        if (std::isfinite(v)) lowest = std::min(lowest, v);
    float highest = -std::numeric_limits<float>::infinity();
    for (const float v : s)
        if (std::isfinite(v)) highest = std::max(highest, v - lowest);
    std::vector<int> out;
    for (const float v : s) {
        if (!std::isfinite(v)) {
            out.push_back(0);
            continue;
        }
        float x = v - lowest;
        if (highest > 0.0f) x = x / highest;
        x = x * 255.0f;
        out.push_back(static_cast<int>(std::clamp(x, 0.0f, 255.0f)));
    }
    return out;
}

// Floating samples are read as stored. Subnormal values are values (a faint
// picture stretches to 0..255 like any other); NaN and both infinities are
// passed over by the minimum and maximum and end as 0. Before, one infinite
// sample made the range infinite and the whole picture black.
TEST(LoadFits, FloatingSamplesAsTheyAre) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double tiny = static_cast<double>(std::numeric_limits<float>::denorm_min());
    const struct {
        const char* name;
        int bitpix;
        std::vector<double> values;
        std::vector<int> must;  // what the reference must give too: the point of the case
    } cases[] = {
        {"all subnormal", -32, {1e-40, 2e-40, 3e-40, 5e-40, 8e-40}, {0, -1, -1, -1, 255}},
        {"smallest subnormal steps", -32, {0, tiny, 2 * tiny, 3 * tiny}, {0, 85, 170, 255}},
        {"subnormal beside ordinary values", -32, {1e-40, 0.5, 1.0}, {0, 127, 255}},
        {"one +inf", -32, {inf, 1, 2, 3}, {0, 0, 127, 255}},
        {"one -inf", -32, {-inf, 1, 2, 3}, {0, 0, 127, 255}},
        {"NaN and both infinities among values", -32, {10, nan, inf, 20, -inf, 30}, {0, 0, 0, 127, 0, 255}},
        {"nothing finite", -32, {nan, inf, -inf}, {0, 0, 0}},
        {"double precision subnormal", -64, {4.9e-324, 1e-310, 1.0}, {0, 0, 255}},
        {"beyond single precision becomes infinite", -64, {1e300, 0, 1, -1e300}, {0, 0, 255, 0}},
        {"double precision NaN and infinities", -64, {nan, -inf, 5, inf, 7}, {0, 0, 0, 0, 255}},
    };
    TempFolder folder;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(index) + ": " + c.name);
        const std::vector<int> want = reference_stretch(c.values);
        for (std::size_t i = 0; i < c.must.size(); ++i)
            if (c.must[i] >= 0) {
                ASSERT_EQ(want[i], c.must[i]) << "the reference itself, sample " << i;
            }
        const std::string path = folder.file("float" + std::to_string(index++) + ".fits");
        write_bytes(path, raw_float_row(c.bitpix, c.values));
        std::vector<Rgb> pixels;
        for (const int v : want) pixels.push_back(grey(v));
        const cv::Mat got = read_fits(path);
        const cv::Mat expected = bgr_from(1, static_cast<int>(c.values.size()), pixels);
        EXPECT_TRUE(same_pixels(got, expected)) << "got\n" << describe(got) << "want\n" << describe(expected);
    }
}

// The stretch in double precision, computed here sample by sample over the
// physical values (NaN: a sample the stretch passes over, which ends as 0).
std::vector<int> reference_double_stretch(const std::vector<double>& values) {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (const double v : values)
        if (!std::isnan(v)) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    const double span = highest - lowest;
    std::vector<int> out;
    for (const double v : values) {
        if (std::isnan(v)) {
            out.push_back(0);
            continue;
        }
        double x = v - lowest;
        if (span > 0.0) x = x / span;
        x = x * 255.0;
        out.push_back(static_cast<int>(std::clamp(x, 0.0, 255.0)));
    }
    return out;
}

// Samples whose range single precision cannot hold: the subtraction of the
// minimum overflowed, so that float32 data spanning +-3.4e38 came out half
// white, and integers scaled beyond single precision became infinities that
// the stretch passed over (int32 data under BSCALE = 1e36 was black wherever
// a stored value exceeded 340). Such pictures are stretched in double
// precision; a picture whose range fits keeps its single-precision bytes,
// and floating samples beyond single precision are still passed over.
TEST(LoadFits, RangeBeyondSinglePrecision) {
    constexpr double flt_max = std::numeric_limits<float>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    enum class Stretch { single, twice };  // the reference that applies
    const struct {
        const char* name;
        quor::test::FitsHdu hdu;      // integer data, or
        std::vector<double> floats;   // BITPIX -32/-64 written byte by byte
        std::vector<double> physical; // integer data's values as the reference takes them (NaN: passed over)
        Stretch stretch;
        std::vector<int> must;  // what the reference must give too (-1: any)
    } cases[] = {
        {"float32 spanning +-3.4e38", {-32, {}, {}},
         {-flt_max, -3.4e38, -1e38, -1, 0, 1, 1.7e38, 3.4e38, flt_max, nan, inf}, {}, Stretch::twice,
         {0, 0, 90, 127, 127, 127, 191, 254, 255, 0, 0}},
        {"float64 spanning +-3e38, beyond single precision passed over", {-64, {}, {}},
         {-3e38, 0, 3e38, 1e300, -inf}, {}, Stretch::twice, {0, 127, 255, 0, 0}},
        {"int32 with BSCALE 1e36",
         {32, {11, 1}, {-2147483648.0, -1e9, -341, -340, 0, 7, 340, 341, 1e9, 2147483647.0, 5},
          {{"BSCALE", 1e36}, {"BLANK", 5}}},
         {},
         {-2147483648e36, -1e45, -341e36, -340e36, 0, 7e36, 340e36, 341e36, 1e45, 2147483647e36, nan},
         Stretch::twice, {0, 68, 127, 127, 127, 127, 127, 127, 186, 255, 0}},
        {"int64 with BSCALE 1e34",
         {64, {7, 1}, {-4e18, -34029, -34028, 0, 34028, 34029, 4e18}, {{"BSCALE", 1e34}}},
         {},
         {-4e52, -34029e34, -34028e34, 0, 34028e34, 34029e34, 4e52},
         Stretch::twice, {0, 127, 127, 127, 127, 127, 255}},
        {"all equal beyond single precision is black", {16, {3, 1}, {100, 100, 100}, {{"BSCALE", 1e37}}},
         {}, {1e39, 1e39, 1e39}, Stretch::twice, {0, 0, 0}},
        // Just inside: the range is finite in single precision.
        {"float32 range just inside single precision", {-32, {}, {}}, {-1.7e38, 0, 1.7e38}, {}, Stretch::single,
         {0, 127, 255}},
        // Single and double precision differ here (110 against 109): a
        // range that fits keeps the single-precision byte.
        {"ordinary range keeps single precision", {-32, {}, {}}, {0, 96.8, 224.4}, {}, Stretch::single,
         {0, 110, 255}},
    };
    TempFolder folder;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(index) + ": " + c.name);
        const std::string path = folder.file("range" + std::to_string(index++) + ".fits");
        std::vector<int> want;
        if (c.floats.empty()) {
            write_fits_hdus(path, {c.hdu});
            want = reference_double_stretch(c.physical);
        } else {
            write_bytes(path, raw_float_row(c.hdu.bitpix, c.floats));
            // Floating samples count where they are finite in single
            // precision.
            std::vector<double> physical;
            for (const double v : c.floats) {
                const float f = static_cast<float>(v);
                physical.push_back(!std::isfinite(f) ? nan : c.hdu.bitpix == -32 ? f : v);
            }
            want = c.stretch == Stretch::single ? reference_stretch(c.floats) : reference_double_stretch(physical);
        }
        std::string shown;
        for (const int v : want) shown += " " + std::to_string(v);
        SCOPED_TRACE("reference:" + shown);
        ASSERT_EQ(want.size(), c.must.size());
        for (std::size_t i = 0; i < c.must.size(); ++i)
            if (c.must[i] >= 0) {
                ASSERT_EQ(want[i], c.must[i]) << "the reference itself, sample " << i;
            }
        std::vector<Rgb> pixels;
        for (const int v : want) pixels.push_back(grey(v));
        const cv::Mat got = read_fits(path);
        const cv::Mat expected = bgr_from(1, static_cast<int>(want.size()), pixels);
        EXPECT_TRUE(same_pixels(got, expected)) << "got\n" << describe(got) << "want\n" << describe(expected);
    }
}

// Integers scaled beyond even double precision's range: the stretch works at
// half scale, where the range is finite again.
TEST(LoadFits, RangeBeyondDoublePrecision) {
    TempFolder folder;
    const std::string path = folder.file("huge.fits");
    write_fits(path, 64, {3, 1}, {-8e18, 0, 8e18}, {{"BSCALE", 2e289}});
    EXPECT_TRUE(same_pixels(read_fits(path), bgr_from(1, 3, {grey(0), grey(127), grey(255)})));
}

// ---- The samples as cfitsio gives them ----------------------------------

// The reader decodes the data unit itself; each value must be the one
// cfitsio's own fits_read_img gives on x86-64, bit for bit, and its
// single-precision samples those values rounded once, on every SIMD target.

// What cfitsio gives: every sample in double precision, NaN for BLANK
// integers; floating samples read without a null check, as the reader reads
// them. Where BSCALE is not 1, x86-64's cfitsio rounds stored x BSCALE and
// then adds BZERO; a build that fuses the two (Debian's arm64 one) is asked
// for the stored values alone, and the two roundings are made here.
std::vector<double> cfitsio_samples(const std::string& path) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
#if !defined(__x86_64__)
    // The scaling cfitsio applies, from its own record of the image (the
    // cards may be malformed or repeated).
    const double scale = status == 0 ? f->Fptr->tableptr[1].tscale : 1.0;
    const double zero = status == 0 ? f->Fptr->tableptr[1].tzero : 0.0;
    if (scale != 1.0) fits_set_bscale(f, 1.0, 0.0, &status);
#endif
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[3] = {};
    fits_get_img_paramll(f, 3, &bitpix, &naxis, axes, &status);
    LONGLONG total = 1;
    for (int i = 0; i < naxis; ++i) total *= axes[i];
    std::vector<double> values(static_cast<std::size_t>(total));
    std::vector<char> is_null(values.size());
    int any_null = 0;
    if (bitpix < 0) {
        double no_check = 0.0;
        fits_read_img(f, TDOUBLE, 1, total, &no_check, values.data(), &any_null, &status);
    } else {
        fits_read_imgnull(f, TDOUBLE, 1, total, values.data(), is_null.data(), &any_null, &status);
    }
    fits_close_file(f, &status);
    fits_ok(status, "cfitsio's own read");
    for (std::size_t i = 0; i < values.size(); ++i) {
#if !defined(__x86_64__)
        if (scale != 1.0) {
            const double product = values[i] * scale;
            values[i] = product + zero;
        }
#endif
        if (is_null[i]) values[i] = nan;
    }
    return values;
}

template <class T>
bool same_value(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Stored samples reaching every corner of a type: its extremes, 0 and +-1,
// the BLANK under test, and numbers from a fixed seed; enough of them that
// the vector loops run whole vectors and a tail.
std::vector<std::int64_t> corner_integers(int bitpix, std::int64_t blank) {
    const int bits = bitpix;
    const std::int64_t lowest = bits == 8 ? 0 : bits == 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
    const std::int64_t highest = bits == 8 ? 255 : bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
    std::vector<std::int64_t> v = {lowest, highest, 0, 1, lowest + 1, highest - 1, blank, blank, 127, 128};
    if (bits != 8) v.insert(v.end(), {-1, -2, 32767, -32768});
    if (bits == 64) v.insert(v.end(), {(std::int64_t{1} << 53) + 1, -(std::int64_t{1} << 53) - 1, (std::int64_t{1} << 62) + 1});
    std::mt19937_64 random(static_cast<unsigned>(bitpix + 1000));
    while (v.size() < 1037) {
        const std::uint64_t r = random();
        std::int64_t x = static_cast<std::int64_t>(r);
        if (bits < 64) x = lowest + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(highest - lowest + 1));
        // Small values too, where every step of the sum can be seen.
        if (v.size() % 3 == 0) x = static_cast<std::int64_t>(r % 2001) - 1000;
        if (bits == 8) x &= 0xff;
        v.push_back(x);
    }
    return v;
}

std::vector<double> corner_floats(int bitpix) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, inf, -inf, nan, 1.0, -1.5, 1e-40, -1e-45, 1e38, -3.4028234663852886e38,
                             static_cast<double>(std::numeric_limits<float>::denorm_min())};
    if (bitpix == -64) v.insert(v.end(), {1e300, -1e-310, 4.9e-324, 1e-300, 0.1});
    std::mt19937_64 random(static_cast<unsigned>(-bitpix));
    std::normal_distribution<double> normal(0.0, 1000.0);
    while (v.size() < 1037) v.push_back(normal(random));
    return v;
}

struct Scaling {
    const char* name;
    std::vector<std::string> cards;  // added to the header as they are
    std::int64_t blank = 5;          // stored in the data twice
    int pcount = 0;                  // group parameters before the samples
};

std::vector<Scaling> scalings(int bitpix) {
    using quor::test::fits_card;
    const std::string unsigned_zero = bitpix == 8    ? "-128"
                                      : bitpix == 16 ? "32768"
                                      : bitpix == 32 ? "2147483648"
                                                     : "9223372036854775808";
    const std::int64_t in_range_blank = bitpix == 8 ? 255 : bitpix == 16 ? -32768 : bitpix == 32 ? 7 : std::numeric_limits<std::int64_t>::min();
    std::vector<Scaling> out = {
        {"plain", {}},
        {"whole BZERO", {fits_card("BZERO", "1000")}},
        {"fractional BZERO", {fits_card("BZERO", "0.25")}},
        // Sums beyond single precision's whole numbers: rounded once.
        {"BZERO of 2^24 + 1", {fits_card("BZERO", "16777217")}},
        {"BZERO beyond 2^30", {fits_card("BZERO", "2147483649")}},
        {"BSCALE", {fits_card("BSCALE", "0.1")}},
        {"BSCALE and BZERO", {fits_card("BSCALE", "3"), fits_card("BZERO", "-7.5")}},
        {"the last BSCALE card counts", {fits_card("BSCALE", "2"), fits_card("BSCALE", "1")}},
        {"malformed BZERO is 0", {fits_card("BZERO", "'ten'")}},
        {"group parameters first", {fits_card("PCOUNT", "3"), fits_card("GCOUNT", "1")}, 5, 3},
        {"BLANK", {fits_card("BLANK", std::to_string(in_range_blank))}, in_range_blank},
    };
    if (bitpix > 0) {
        out.push_back({"unsigned convention", {fits_card("BZERO", unsigned_zero)}});
        out.push_back({"BLANK with the unsigned convention",
                       {fits_card("BZERO", unsigned_zero), fits_card("BLANK", std::to_string(in_range_blank))},
                       in_range_blank});
        // cfitsio checks no BLANK outside a 8- or 16-bit type, and compares
        // 32-bit samples with BLANK cut to 32 bits (2^32 + 7 finds 7).
        const std::string beyond = bitpix == 8 ? "256" : bitpix == 16 ? "70000" : "4294967303";
        out.push_back({"BLANK beyond the type", {fits_card("BLANK", beyond)}, bitpix == 32 ? 7 : 0});
        out.push_back({"BLANK equal to cfitsio's no-BLANK marker", {fits_card("BLANK", "1234554321")}, 1234554321});
        out.push_back({"BLANK with BSCALE", {fits_card("BLANK", std::to_string(in_range_blank)), fits_card("BSCALE", "0.5")},
                       in_range_blank});
    }
    return out;
}

TEST(LoadFits, SamplesAsCfitsioGivesThem) {
    TempFolder folder;
    const std::vector<quor::imageio::FitsReaderTarget> targets = quor::imageio::fits_reader_targets();
    ASSERT_FALSE(targets.empty());
    int index = 0;
    for (const int bitpix : {8, 16, 32, 64, -32, -64}) {
        for (const Scaling& scaling : scalings(bitpix)) {
            SCOPED_TRACE("BITPIX " + std::to_string(bitpix) + ", " + scaling.name);
            std::string data;
            long long count = 0;
            if (bitpix > 0) {
                std::vector<std::int64_t> stored = corner_integers(bitpix, scaling.blank);
                count = static_cast<long long>(stored.size());
                stored.insert(stored.begin(), {11, 22, 33});  // group parameters, read only where PCOUNT says
                if (scaling.pcount == 0) stored.erase(stored.begin(), stored.begin() + 3);
                data = fits_integer_data(bitpix, stored);
            } else {
                std::vector<double> values = corner_floats(bitpix);
                count = static_cast<long long>(values.size());
                if (scaling.pcount != 0) values.insert(values.begin(), {11, 22, 33});
                data = fits_floating_data(bitpix, values);
            }
            std::vector<std::string> cards = fits_image_cards(bitpix, {count, 1});
            cards.insert(cards.end(), scaling.cards.begin(), scaling.cards.end());
            const std::string path = folder.file("samples" + std::to_string(index++) + ".fits");
            write_bytes(path, fits_header(cards) + data);

            const std::vector<double> want = cfitsio_samples(path);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(count));
            for (const quor::imageio::FitsReaderTarget& target : targets) {
                SCOPED_TRACE(target.name);
                quor::imageio::pin_fits_reader_target(target.bits);
                const std::vector<double> got = quor::imageio::read_fits_samples(path);
                const std::vector<float> single = quor::imageio::read_fits_samples_single(path);
                quor::imageio::pin_fits_reader_target(0);
                ASSERT_EQ(got.size(), want.size());
                ASSERT_EQ(single.size(), want.size());
                int wrong = 0;
                for (std::size_t i = 0; i < want.size() && wrong < 5; ++i) {
                    if (!same_value(got[i], want[i])) {
                        ADD_FAILURE() << "sample " << i << ": " << got[i] << ", cfitsio gives " << want[i];
                        ++wrong;
                    }
                    if (!same_value(single[i], static_cast<float>(want[i]))) {
                        ADD_FAILURE() << "sample " << i << " in single precision: " << single[i] << ", want "
                                      << static_cast<float>(want[i]);
                        ++wrong;
                    }
                }
            }
        }
    }
}

// The whole load on every SIMD target: each layout and the common sample
// types, with pixels in numbers that leave a vector tail, and one picture
// larger than the reader's blocks; the expected bytes come from cfitsio's
// values through the reference stretch, arranged here by the colour-plane
// convention.
TEST(LoadFits, EveryTargetGivesTheReferencePicture) {
    struct Case {
        const char* name;
        int bitpix;
        std::vector<long long> axes;
        std::vector<std::string> cards;
    };
    using quor::test::fits_card;
    const std::vector<Case> cases = {
        {"grey float32 with NaN and infinities", -32, {67, 41}, {}},
        // 2^16 samples to a block: each plane spans two.
        {"planes int16 larger than a block, BLANK", 16, {400, 201, 3}, {fits_card("BLANK", "-32768")}},
        {"planes unsigned 16-bit", 16, {61, 37, 3}, {fits_card("BZERO", "32768")}},
        {"interleaved RGB bytes", 8, {3, 53, 29}, {}},
        {"interleaved RGBA int32", 32, {4, 47, 31}, {}},
        {"grey float64", -64, {33, 17}, {}},
        {"planes int16 under BSCALE", 16, {45, 23, 3}, {fits_card("BSCALE", "0.5"), fits_card("BZERO", "-3")}},
    };
    TempFolder folder;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(index) + ": " + c.name);
        long long total = 1;
        for (const long long a : c.axes) total *= a;
        std::mt19937_64 random(static_cast<unsigned>(index));
        std::string data;
        if (c.bitpix > 0) {
            std::vector<std::int64_t> stored(static_cast<std::size_t>(total));
            const std::int64_t span = c.bitpix == 8 ? 256 : 60000;
            for (auto& v : stored) v = static_cast<std::int64_t>(random() % span) - (c.bitpix == 8 ? 0 : 30000);
            for (std::size_t i = 0; i < stored.size(); i += 97) stored[i] = -32768;  // BLANK where it is set
            data = fits_integer_data(c.bitpix, stored);
        } else {
            std::normal_distribution<double> normal(100.0, 30.0);
            std::vector<double> values(static_cast<std::size_t>(total));
            for (auto& v : values) v = normal(random);
            const double inf = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < values.size(); i += 89) values[i] = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
            data = fits_floating_data(c.bitpix, values);
        }
        std::vector<std::string> cards = fits_image_cards(c.bitpix, c.axes);
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        const std::string path = folder.file("target" + std::to_string(index++) + ".fits");
        write_bytes(path, fits_header(cards) + data);

        const std::vector<int> bytes = reference_stretch(cfitsio_samples(path));
        const bool planes = c.axes.size() == 3 && c.axes[2] == 3;
        const bool interleaved = c.axes.size() == 3 && !planes;
        const int rows = static_cast<int>(interleaved ? c.axes[2] : c.axes[1]);
        const int cols = static_cast<int>(interleaved ? c.axes[1] : c.axes[0]);
        const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        const std::size_t stored_channels = interleaved ? static_cast<std::size_t>(c.axes[0]) : 1;
        std::vector<Rgb> want;
        for (std::size_t i = 0; i < pixels; ++i) {
            if (planes) want.push_back({bytes[i], bytes[pixels + i], bytes[2 * pixels + i]});
            else if (interleaved) want.push_back({bytes[stored_channels * i], bytes[stored_channels * i + 1], bytes[stored_channels * i + 2]});
            else want.push_back(grey(bytes[i]));
        }
        const cv::Mat expected = bgr_from(rows, cols, want);
        for (const quor::imageio::FitsReaderTarget& target : quor::imageio::fits_reader_targets()) {
            SCOPED_TRACE(target.name);
            quor::imageio::pin_fits_reader_target(target.bits);
            const cv::Mat got = read_fits(path);
            quor::imageio::pin_fits_reader_target(0);
            EXPECT_TRUE(same_pixels(got, expected));
        }
    }
}

// cfitsio cannot open a name longer than its own buffer of 1025 characters;
// the kernel can, and so can both readers.
TEST(LoadFits, PathLongerThanCfitsioAccepts) {
    TempFolder folder;
    std::filesystem::path deep = folder.path();
    while (deep.string().size() < 1100) deep /= std::string(200, 'd');
    std::filesystem::create_directories(deep);
    cv::Mat picture = random_bgr(5, 4, 9);
    picture.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
    picture.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 255, 255);
    for (const char* name : {"long.fits", "long.png"}) {
        SCOPED_TRACE(name);
        const std::string path = (deep / name).string();
        ASSERT_GT(path.size(), 1024u);
        quor::imageio::save_image(path, picture);
        EXPECT_TRUE(same_pixels(load_image(path), picture));
    }
}

}  // namespace
