// The files stacking, capture and archive programs write: TIFF with 32- and
// 64-bit floating-point or 32-bit integer samples, FITS compressed whole
// with gzip or tile by tile, and FITS whose picture lies in an extension.
// One table: each file is written here by a route of its own (libtiff's
// writing functions, cfitsio's compression settings, zlib) and loaded by
// name as the window and quor-batch load it; TIFF against the rule computed
// here, FITS against the same samples written plainly and loaded.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/fits_samples.h"
#include "imageio/testing/image_io.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/hostile_tiles.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/tiff_bytes.h"
#include "support/tiff_fixture.h"

namespace {

using namespace quor::test;
using quor::imageio::load_image;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// ---- The rule, computed here ------------------------------------------------

// The linear stretch over the samples that count (finite ones; for integer
// data all), in single precision, or in double precision where single
// precision cannot hold the range.
std::vector<std::uint8_t> reference_stretch(const std::vector<double>& values, bool floating) {
    std::vector<float> s;
    for (const double v : values) s.push_back(static_cast<float>(v));
    const auto counts = [&](float f) { return !floating || std::isfinite(f); };
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    for (const float v : s)
        if (counts(v)) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    std::vector<std::uint8_t> out;
    if (lowest <= highest && !std::isfinite(highest - lowest)) {
        double low = inf, high = -inf;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (counts(s[i])) {
                low = std::min(low, values[i]);
                high = std::max(high, values[i]);
            }
        for (std::size_t i = 0; i < s.size(); ++i) {
            double x = (values[i] - low) / (high - low) * 255.0;
            out.push_back(counts(s[i]) ? static_cast<std::uint8_t>(std::clamp(x, 0.0, 255.0)) : 0);
        }
        return out;
    }
    const float span = highest - lowest;
    for (const float v : s) {
        if (!counts(v)) {
            out.push_back(0);
            continue;
        }
        float x = v - lowest;
        if (span > 0.0f) x = x / span;
        x = x * 255.0f;
        out.push_back(static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f)));
    }
    return out;
}

// What a TIFF of these values must load as: the colour samples alone (extra
// samples dropped before anything), each as the file holds it; floating
// samples whose finite values all lie in [0, 1] scaled by saturate_cast,
// every other kind stretched; then turned as its Orientation says.
cv::Mat tiff_reference(const TiffSpec& s, const std::vector<double>& values) {
    const int channels = s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool floating = s.format == SAMPLEFORMAT_IEEEFP;
    std::vector<double> kept;
    for (int p = 0; p < s.width * s.height; ++p)
        for (int c = 0; c < channels; ++c) {
            const double v = values[static_cast<std::size_t>(p) * s.samples + c];
            if (floating && s.bits == 32) kept.push_back(static_cast<float>(v));
            else if (s.format == SAMPLEFORMAT_INT) kept.push_back(static_cast<double>(static_cast<std::int32_t>(v)));
            else if (s.format == SAMPLEFORMAT_UINT) kept.push_back(static_cast<double>(static_cast<std::uint32_t>(v)));
            else kept.push_back(v);
        }
    bool unit = floating;
    for (const double v : kept) {
        const float f = static_cast<float>(v);
        if (std::isfinite(f) && (f < 0.0f || f > 1.0f)) unit = false;
    }
    std::vector<std::uint8_t> bytes;
    if (unit) {
        for (const double v : kept) {
            const float f = static_cast<float>(v);
            bytes.push_back(std::isfinite(f) ? cv::saturate_cast<std::uint8_t>(f * 255.0f) : 0);
        }
    } else {
        bytes = reference_stretch(kept, floating);
    }
    cv::Mat bgr(s.height, s.width, CV_8UC3);
    for (int p = 0; p < s.width * s.height; ++p) {
        cv::Vec3b& px = bgr.at<cv::Vec3b>(p / s.width, p % s.width);
        for (int c = 0; c < 3; ++c) px[2 - c] = bytes[static_cast<std::size_t>(p) * channels + (channels == 3 ? c : 0)];
    }
    switch (s.orientation) {
        case ORIENTATION_TOPRIGHT: cv::flip(bgr, bgr, 1); break;
        case ORIENTATION_BOTRIGHT: cv::flip(bgr, bgr, -1); break;
        case ORIENTATION_BOTLEFT: cv::flip(bgr, bgr, 0); break;
        case ORIENTATION_LEFTTOP: bgr = bgr.t(); break;
        case ORIENTATION_RIGHTTOP: cv::flip(bgr.t(), bgr, 1); break;
        case ORIENTATION_RIGHTBOT: cv::flip(bgr.t(), bgr, -1); break;
        case ORIENTATION_LEFTBOT: cv::flip(bgr.t(), bgr, 0); break;
        default: break;
    }
    return bgr;
}

// ---- Values ------------------------------------------------------------------

enum class Values {
    unit,          // floating, all finite ones in [0, 1]: 0, 1, 0.5 (127.5 rounds to 128) among them
    unit_special,  // the same with NaN and both infinities
    wide,          // floating, around 100, NaN and infinities among them
    huge,          // floating, spanning +-3.4e38: single precision cannot hold the range
    int32,         // across the signed range
    uint32,        // across the unsigned range
};

// samples x pixels values; extra samples get values that would change the
// picture if they took part: outside [0, 1] for the scaling, far beyond the
// colour samples for a stretch.
std::vector<double> make_values(Values kind, const TiffSpec& s, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(100.0, 30.0);
    const int colour = s.samples - s.extra;
    std::vector<double> v;
    for (int p = 0; p < s.width * s.height; ++p)
        for (int c = 0; c < s.samples; ++c) {
            const int i = p * s.samples + c;
            if (c >= colour) {
                v.push_back(kind == Values::unit || kind == Values::unit_special ? 7.5 : kind == Values::int32 ? -2147483647.0 : kind == Values::uint32 ? 4294967295.0 : 1e30);
                continue;
            }
            switch (kind) {
                case Values::unit:
                case Values::unit_special: {
                    double x = uniform(random);
                    if (i == 0) x = 0.0;
                    if (i == 1) x = 1.0;
                    if (i == 2) x = 0.5;
                    if (i % 11 == 3) x = static_cast<double>(static_cast<float>(x * 255.0f)) / 255.0;
                    if (kind == Values::unit_special && i % 17 == 5) x = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
                    v.push_back(x);
                    break;
                }
                case Values::wide: {
                    double x = normal(random);
                    if (i % 19 == 4) x = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
                    v.push_back(x);
                    break;
                }
                case Values::huge: v.push_back((uniform(random) * 2.0 - 1.0) * 3.4e38); break;
                case Values::int32: v.push_back(std::floor((uniform(random) * 2.0 - 1.0) * 2147483647.0)); break;
                case Values::uint32: v.push_back(std::floor(uniform(random) * 4294967295.0)); break;
            }
        }
    return v;
}

// ---- The table -----------------------------------------------------------------

struct FileCase {
    std::string name;  // the file's name: it picks the reader
    std::function<void(const std::string& path)> write;
    std::function<cv::Mat(const TempFolder& folder)> expected;
};

FileCase tiff_case(const std::string& name, const TiffSpec& spec, Values kind) {
    const std::vector<double> values = make_values(kind, spec, static_cast<unsigned>(name.size() * 31 + spec.width));
    return {name, [spec, values](const std::string& path) { write_tiff(path, spec, values); },
            [spec, values](const TempFolder&) { return tiff_reference(spec, values); }};
}

TiffSpec spec(int bits, int format, int samples, int extra, bool separate, int tile, int compression,
              int predictor = PREDICTOR_NONE) {
    TiffSpec s;
    s.width = 37;
    s.height = 21;
    s.bits = bits;
    s.format = format;
    s.samples = samples;
    s.extra = extra;
    s.photometric = samples - extra >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    s.separate = separate;
    s.tile = tile;
    s.rows_per_strip = 4;
    s.compression = compression;
    s.predictor = predictor;
    return s;
}

// A FITS file written plainly, whose load every compressed form of the same
// samples must equal.
struct PlainFits {
    FitsHdu hdu;
    std::string twin;  // its name in the folder
};

FileCase gzip_case(const std::string& name, const PlainFits& plain, bool two_members = false) {
    return {name,
            [plain, two_members](const std::string& path) {
                write_fits_hdus(path + ".plain", {plain.hdu});
                const std::string bytes = read_bytes(path + ".plain");
                std::filesystem::remove(path + ".plain");
                const std::size_t half = bytes.size() / 2;
                write_bytes(path, two_members ? gzip_bytes(bytes.substr(0, half)) + gzip_bytes(bytes.substr(half))
                                              : gzip_bytes(bytes));
            },
            [plain](const TempFolder& folder) {
                write_fits_hdus(folder.file(plain.twin), {plain.hdu});
                return quor::imageio::read_fits(folder.file(plain.twin));
            }};
}

// Tile-compressed by cfitsio. Lossless settings give the samples back as
// written; lossy ones (floating samples quantized) give what cfitsio reads
// back, which the plain twin then holds.
FileCase tiles_case(const std::string& name, const FitsCompression& compression, const PlainFits& plain) {
    return {name, [compression, plain](const std::string& path) { write_compressed_fits(path, compression, plain.hdu); },
            [name, plain](const TempFolder& folder) {
                FitsHdu twin = plain.hdu;
                twin.stored = read_fits_stored(folder.file(name));
                write_fits_hdus(folder.file(plain.twin), {twin});
                return quor::imageio::read_fits(folder.file(plain.twin));
            }};
}

// A plain image HDU after others.
FileCase extension_case(const std::string& name, std::vector<FitsHdu> before, const PlainFits& plain) {
    return {name,
            [before, plain](const std::string& path) {
                std::vector<FitsHdu> hdus = before;
                hdus.push_back(plain.hdu);
                write_fits_hdus(path, hdus);
            },
            [plain](const TempFolder& folder) {
                write_fits_hdus(folder.file(plain.twin), {plain.hdu});
                return quor::imageio::read_fits(folder.file(plain.twin));
            }};
}

std::vector<double> fits_values(std::size_t n, int bitpix, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = static_cast<double>(random() % 100000) / 100000.0;
        switch (bitpix) {
            case 8: v[i] = std::floor(r * 256); break;
            case 16: v[i] = std::floor(r * 60000) - 30000; break;
            case 32: v[i] = std::floor(r * 4e9) - 2e9; break;
            default: v[i] = r * 500 - 100 + (i % 29 == 3 ? nan : 0.0); break;
        }
    }
    return v;
}

// The compressed bytes of the first tile of the tile-compressed image in
// `path`'s second HDU, as its table holds them.
std::string first_tile_bytes(const std::string& path) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, nullptr, &status);
    int column = 0;
    fits_get_colnum(f, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &status);
    LONGLONG count = 0;
    LONGLONG offset = 0;
    fits_read_descriptll(f, column, 1, &count, &offset, &status);
    std::string bytes(static_cast<std::size_t>(count), '\0');
    fits_read_col(f, TBYTE, column, 1, 1, count, nullptr, bytes.data(), nullptr, &status);
    fits_close_file(f, &status);
    fits_ok(status, "first tile");
    return bytes;
}

PlainFits plain(const std::string& twin, int bitpix, std::vector<long long> axes, std::vector<FitsKey> keys = {}) {
    std::size_t n = 1;
    for (const long long a : axes) n *= static_cast<std::size_t>(a);
    return {FitsHdu{bitpix, axes, fits_values(n, bitpix, static_cast<unsigned>(twin.size() * 7 + n)), keys}, twin};
}

std::vector<FileCase> file_cases() {
    using S = TiffSpec;
    std::vector<FileCase> cases;
    const int f = SAMPLEFORMAT_IEEEFP, i = SAMPLEFORMAT_INT, u = SAMPLEFORMAT_UINT;
    const int none = COMPRESSION_NONE, lzw = COMPRESSION_LZW, deflate = COMPRESSION_ADOBE_DEFLATE;
    const int horizontal = PREDICTOR_HORIZONTAL, floating = PREDICTOR_FLOATINGPOINT;
    // Shapes, sample formats, layouts and compressions.
    cases.push_back(tiff_case("grey-f32-strips.tif", spec(32, f, 1, 0, false, 0, none), Values::unit));
    cases.push_back(tiff_case("grey-f32-tiles-lzw.tiff", spec(32, f, 1, 0, false, 16, lzw), Values::wide));
    cases.push_back(tiff_case("grey-f64-strips-deflate.tif", spec(64, f, 1, 0, false, 0, deflate, floating), Values::unit_special));
    cases.push_back(tiff_case("grey-i32-strips.tif", spec(32, i, 1, 0, false, 0, none), Values::int32));
    cases.push_back(tiff_case("grey-u32-tiles-deflate.tif", spec(32, u, 1, 0, false, 16, deflate, horizontal), Values::uint32));
    cases.push_back(tiff_case("grey-alpha-f32-separate.tif", spec(32, f, 2, 1, true, 0, lzw), Values::unit));
    cases.push_back(tiff_case("grey-alpha-i32-contiguous.tif", spec(32, i, 2, 1, false, 0, none), Values::int32));
    cases.push_back(tiff_case("rgb-f32-strips.tif", spec(32, f, 3, 0, false, 0, none), Values::unit));
    cases.push_back(tiff_case("rgb-f32-strips-lzw-predictor.tif", spec(32, f, 3, 0, false, 0, lzw, floating), Values::wide));
    cases.push_back(tiff_case("rgb-f32-separate-strips-deflate.tif", spec(32, f, 3, 0, true, 0, deflate), Values::unit_special));
    cases.push_back(tiff_case("rgb-f32-tiles.tif", spec(32, f, 3, 0, false, 16, none), Values::wide));
    cases.push_back(tiff_case("rgb-f32-separate-tiles-lzw.tif", spec(32, f, 3, 0, true, 16, lzw), Values::unit));
    cases.push_back(tiff_case("rgb-f64-strips-lzw.tif", spec(64, f, 3, 0, false, 0, lzw), Values::wide));
    cases.push_back(tiff_case("rgb-f64-separate-tiles-deflate.tif", spec(64, f, 3, 0, true, 16, deflate, floating), Values::unit));
    cases.push_back(tiff_case("rgb-i32-strips-lzw.tif", spec(32, i, 3, 0, false, 0, lzw, horizontal), Values::int32));
    cases.push_back(tiff_case("rgb-i32-separate-tiles.tif", spec(32, i, 3, 0, true, 16, none), Values::int32));
    cases.push_back(tiff_case("rgb-u32-strips-deflate.tif", spec(32, u, 3, 0, false, 0, deflate), Values::uint32));
    cases.push_back(tiff_case("rgb-u32-separate-strips-lzw.tif", spec(32, u, 3, 0, true, 0, lzw, horizontal), Values::uint32));
    cases.push_back(tiff_case("rgba-f32-strips.tif", spec(32, f, 4, 1, false, 0, none), Values::unit));
    cases.push_back(tiff_case("rgba-f32-tiles-deflate.tif", spec(32, f, 4, 1, false, 16, deflate, floating), Values::wide));
    cases.push_back(tiff_case("rgba-f32-separate-strips-lzw.tif", spec(32, f, 4, 1, true, 0, lzw), Values::unit_special));
    cases.push_back(tiff_case("rgba-f64-separate-tiles.tif", spec(64, f, 4, 1, true, 16, none), Values::unit));
    cases.push_back(tiff_case("rgba-i32-tiles-lzw.tif", spec(32, i, 4, 1, false, 16, lzw), Values::int32));
    cases.push_back(tiff_case("rgba-u32-separate-strips.tif", spec(32, u, 4, 1, true, 0, none), Values::uint32));
    cases.push_back(tiff_case("rgb-f32-packbits.tif", spec(32, f, 3, 0, false, 0, COMPRESSION_PACKBITS), Values::unit));
    if (TIFFIsCODECConfigured(COMPRESSION_ZSTD))
        cases.push_back(tiff_case("rgb-f32-zstd.tif", spec(32, f, 3, 0, false, 0, COMPRESSION_ZSTD, floating), Values::wide));
    // Beyond single precision's range: the stretch in double precision.
    cases.push_back(tiff_case("grey-f32-huge-range.tif", spec(32, f, 1, 0, false, 0, none), Values::huge));
    // Larger than the stretch's blocks of 2^16 samples, in strips and in
    // tiles, so that blocks and bands cross each other.
    S large = spec(32, f, 3, 0, false, 0, lzw);
    large.width = 301;
    large.height = 250;
    large.rows_per_strip = 7;
    cases.push_back(tiff_case("large-rgb-f32-strips.tif", large, Values::wide));
    large.separate = true;
    large.tile = 64;
    cases.push_back(tiff_case("large-rgb-f32-separate-tiles.tif", large, Values::unit));
    large.separate = false;
    large.samples = 4;
    large.extra = 1;
    cases.push_back(tiff_case("large-rgba-f32-tiles.tif", large, Values::unit_special));
    // The Orientation tag, a flip and a turn.
    S turned = spec(32, f, 3, 0, false, 0, none);
    turned.orientation = ORIENTATION_BOTLEFT;
    cases.push_back(tiff_case("bottom-up.tif", turned, Values::unit));
    turned.orientation = ORIENTATION_RIGHTTOP;
    cases.push_back(tiff_case("turned.tif", turned, Values::wide));

    // FITS compressed whole with gzip, under every name it takes.
    cases.push_back(gzip_case("planes-f32.fits.gz", plain("twin1.fits", -32, {23, 17, 3})));
    cases.push_back(gzip_case("M31.FITS.GZ", plain("twin2.fits", 16, {41, 19})));
    cases.push_back(gzip_case("m31.fit.gz", plain("twin3.fits", 8, {3, 13, 11})));
    cases.push_back(gzip_case("m31.Fts.Gz", plain("twin4.fits", 32, {29, 31})));
    cases.push_back(gzip_case("two-members.fits.gz", plain("twin5.fits", -64, {40, 30, 3}), true));
    // Tile-compressed images, every algorithm, in every name they take.
    const FitsCompression rice{RICE_1};
    cases.push_back(tiles_case("rice-i16.fits.fz", rice, plain("twin6.fits", 16, {37, 21})));
    cases.push_back(tiles_case("rice-unsigned-i16.fz", rice, plain("twin7.fits", 16, {37, 21}, {{"BZERO", 32768}})));
    cases.push_back(tiles_case("rice-i32-planes.fit.fz", rice, plain("twin8.fits", 32, {37, 21, 3})));
    cases.push_back(tiles_case("rice-f32-quantized.fts.fz", rice, plain("twin9.fits", -32, {37, 21})));
    cases.push_back(tiles_case("gzip1-f32-lossless.fits.fz", FitsCompression{GZIP_1, {}, 0.0f},
                               plain("twin10.fits", -32, {37, 21, 3})));
    cases.push_back(tiles_case("gzip2-i32.fits.fz", FitsCompression{GZIP_2}, plain("twin11.fits", 32, {37, 21})));
    cases.push_back(tiles_case("gzip1-u8-interleaved.fits.fz", FitsCompression{GZIP_1}, plain("twin12.fits", 8, {3, 37, 21})));
    // cfitsio's HCOMPRESS buffers assume a picture, not noise across the
    // whole range of the type.
    const auto picture_like = [](PlainFits p) {
        for (double& v : p.hdu.stored) v = std::fmod(v, 1000.0);
        return p;
    };
    cases.push_back(tiles_case("hcompress-i16.fits.fz", FitsCompression{HCOMPRESS_1, {37, 21}},
                               picture_like(plain("twin13.fits", 16, {37, 21}))));
    cases.push_back(tiles_case("hcompress-i32-planes.fits.fz", FitsCompression{HCOMPRESS_1, {37, 21, 1}},
                               picture_like(plain("twin14.fits", 32, {37, 21, 3}))));
    // PLIO holds masks: non-negative values below 2^24 in runs (cfitsio's
    // PLIO encoder overruns its buffer on noise).
    PlainFits mask = plain("twin15.fits", 32, {37, 21});
    for (std::size_t k = 0; k < mask.hdu.stored.size(); ++k) mask.hdu.stored[k] = static_cast<double>((k / 13) % 5 * 4099);
    cases.push_back(tiles_case("plio-i32.fits.fz", FitsCompression{PLIO_1}, mask));
    cases.push_back(tiles_case("rice-in-a-fits-name.fits", rice, plain("twin16.fits", 16, {37, 21, 3})));
    cases.push_back(tiles_case("rice-square-tiles.FITS.FZ", FitsCompression{RICE_1, {16, 16}}, plain("twin17.fits", 16, {37, 21})));
    // A plain image in an extension.
    cases.push_back(extension_case("first-extension.fits", {FitsHdu{8, {}, {}, {}}}, plain("twin18.fits", -32, {37, 21, 3})));
    cases.push_back(extension_case("after-an-empty-image.fts", {FitsHdu{8, {}, {}, {}}, FitsHdu{16, {}, {}, {}}},
                                   plain("twin19.fits", 16, {37, 21})));
    return cases;
}

TEST(LoadFloatAndPacked, EveryFileGivesTheRulesPicture) {
    TempFolder folder;
    const std::vector<FileCase> cases = file_cases();
    std::vector<cv::Mat> expected;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(std::to_string(n) + ": " + cases[n].name);
        try {
            cases[n].write(folder.file(cases[n].name));
            expected.push_back(cases[n].expected(folder));
        } catch (const std::exception& e) {
            FAIL() << cases[n].name << ": " << e.what();
        }
    }
    // On every SIMD target the reader's loops run on.
    for (const quor::imageio::FitsReaderTarget& target : quor::imageio::fits_reader_targets()) {
        SCOPED_TRACE(target.name);
        quor::imageio::pin_fits_reader_target(target.bits);
        for (std::size_t n = 0; n < cases.size(); ++n) {
            SCOPED_TRACE(std::to_string(n) + ": " + cases[n].name);
            const std::string path = folder.file(cases[n].name);
            cv::Mat got;
            try {
                got = load_image(path);
            } catch (const quor::imageio::ImageIoError& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_TRUE(same_pixels(got, expected[n]));
            // What the header says agrees with what loads.
            const std::optional<quor::imageio::PictureHeader> header = quor::imageio::read_picture_header(path);
            ASSERT_TRUE(header.has_value());
            EXPECT_EQ(header->size, got.size());
            EXPECT_GE(header->loading_bytes, got.total() * got.elemSize());
        }
        quor::imageio::pin_fits_reader_target(0);
    }
}

// ---- TIFF sample formats -----------------------------------------------------

// Which reader takes a TIFF goes by its samples. Those OpenCV's imread reads
// in colour keep that route and its bytes; those it refuses (the premise is
// checked here too) are refused in words that name the samples.
TEST(LoadFloatAndPacked, TiffSamplesDecideTheReader) {
    struct Case {
        const char* name;
        int bits;
        int format;
        int samples;
        const char* refusal;  // nullptr: imread's picture
    };
    const int f = SAMPLEFORMAT_IEEEFP, i = SAMPLEFORMAT_INT, u = SAMPLEFORMAT_UINT;
    const Case cases[] = {
        {"bilevel.tif", 1, u, 1, nullptr},
        {"grey8.tif", 8, u, 1, nullptr},
        {"signed8.tif", 8, i, 1, nullptr},
        {"rgb8.tif", 8, u, 3, nullptr},
        {"rgba8.tif", 8, u, 4, nullptr},
        {"grey16.tif", 16, u, 1, nullptr},
        {"rgb16.tif", 16, u, 3, nullptr},
        {"signed16.tif", 16, i, 1, nullptr},
        {"grey2.tif", 2, u, 1, "2-bit integer samples"},
        {"grey4.tif", 4, u, 1, "4-bit integer samples"},
        {"grey12.tif", 12, u, 1, "12-bit integer samples"},
        {"grey64.tif", 64, u, 1, "64-bit integer samples"},
        {"signed64.tif", 64, i, 3, "64-bit integer samples"},
        {"half.tif", 16, f, 3, "16-bit floating-point (half-precision) samples"},
        {"float24.tif", 24, f, 1, "24-bit floating-point samples"},
        {"float8.tif", 8, f, 1, "8-bit floating-point samples"},
        {"complex-int.tif", 32, SAMPLEFORMAT_COMPLEXINT, 1, "32-bit complex integer samples"},
        {"complex-float.tif", 64, SAMPLEFORMAT_COMPLEXIEEEFP, 1, "64-bit complex floating-point samples"},
        {"void.tif", 8, SAMPLEFORMAT_VOID, 1, "samples of no stated type"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffSpec s;
        s.width = 9;
        s.height = 6;
        s.bits = c.bits;
        s.format = c.format;
        s.samples = c.samples;
        s.extra = c.samples == 4 ? 1 : 0;
        s.photometric = c.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        std::vector<double> values;
        for (int n = 0; n < s.width * s.height * s.samples; ++n)
            values.push_back(c.bits >= 8 ? (n * 37) % 251 : n % (1 << c.bits));
        const std::string path = folder.file(c.name);
        write_tiff(path, s, values);
        const cv::Mat opencv = cv::imread(path, cv::IMREAD_COLOR);
        if (c.refusal == nullptr) {
            ASSERT_FALSE(opencv.empty());
            EXPECT_TRUE(same_pixels(load_image(path), opencv));
        } else {
            EXPECT_TRUE(opencv.empty()) << "imread reads these, so they should keep its route";
            const ::testing::AssertionResult refusal = refused(load_image, path, c.refusal);
            EXPECT_TRUE(refusal);
            EXPECT_TRUE(refused(load_image, path, "the TIFF holds"));
            EXPECT_TRUE(refused(quor::imageio::read_picture_header, path, c.refusal));
        }
    }
}

// Refusals in words: colours the reader does not take, a TIFF cut short
// while its strips are read, a FITS file with no picture anywhere, a gzip
// file cut short or damaged.
TEST(LoadFloatAndPacked, RefusalsSayWhy) {
    TempFolder folder;
    TiffSpec cmyk = spec(32, SAMPLEFORMAT_IEEEFP, 4, 0, false, 0, COMPRESSION_NONE);
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    write_tiff(folder.file("cmyk.tif"), cmyk, make_values(Values::unit, cmyk, 1));
    EXPECT_TRUE(refused(load_image, folder.file("cmyk.tif"), "separated inks (CMYK)"));

    // A strip whose end the file does not hold: refused before anything is
    // read for it, and libtiff never maps the file, so a file that shrinks
    // while it is read fails the same way instead of ending the process.
    write_bytes(folder.file("cut.tif"), tiff_bytes(37, 21, 32, SAMPLEFORMAT_IEEEFP, 3, std::string(500, '\x3f')));
    EXPECT_TRUE(refused(load_image, folder.file("cut.tif"), "its strip 0 lies beyond the end of the file"));
    const TiffSpec grey = spec(32, SAMPLEFORMAT_IEEEFP, 1, 0, false, 0, COMPRESSION_NONE);
    TiffSpec deflated = grey;
    deflated.compression = COMPRESSION_ADOBE_DEFLATE;
    write_tiff(folder.file("deflated.tif"), deflated, make_values(Values::wide, deflated, 3));
    std::string bytes = read_bytes(folder.file("deflated.tif"));
    // The first strip's compressed data, garbled where it begins.
    for (std::size_t k = 10; k < 40; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5a);
    write_bytes(folder.file("garbled.tif"), bytes);
    EXPECT_TRUE(refused(load_image, folder.file("garbled.tif"), "the TIFF is damaged or cut short: its strip 0"));

    write_fits_hdus(folder.file("tables.fits"), {FitsHdu{8, {}, {}, {}}});
    {
        int status = 0;
        fitsfile* f = nullptr;
        fits_open_diskfile(&f, folder.file("tables.fits").c_str(), READWRITE, &status);
        char* names[] = {const_cast<char*>("FLUX")};
        char* forms[] = {const_cast<char*>("1E")};
        fits_create_tbl(f, BINARY_TBL, 3, 1, names, forms, nullptr, "STARS", &status);
        float flux[] = {1, 2, 3};
        fits_write_col(f, TFLOAT, 1, 1, 1, 3, flux, &status);
        fits_close_file(f, &status);
        fits_ok(status, "table");
    }
    EXPECT_TRUE(refused(load_image, folder.file("tables.fits"), "its extensions hold only tables"));
    EXPECT_TRUE(refused(quor::imageio::read_picture_header, folder.file("tables.fits"), "only tables"));

    write_fits(folder.file("plain.fits"), -32, {40, 30}, fits_values(1200, -32, 4));
    const std::string packed = gzip_bytes(read_bytes(folder.file("plain.fits")));
    write_bytes(folder.file("half.fits.gz"), packed.substr(0, packed.size() / 2));
    EXPECT_TRUE(refused(load_image, folder.file("half.fits.gz"), "the compressed file is cut short or damaged"));
    std::string flipped = packed;
    flipped[flipped.size() - 6] = static_cast<char>(flipped[flipped.size() - 6] ^ 1);  // the CRC
    write_bytes(folder.file("crc.fits.gz"), flipped);
    EXPECT_TRUE(refused(load_image, folder.file("crc.fits.gz"), "fails the gzip check"));
    write_bytes(folder.file("trailing.fits.gz"), packed + "not gzip");
    EXPECT_TRUE(refused(load_image, folder.file("trailing.fits.gz"), "other data follows"));
    write_bytes(folder.file("png-inside.fits.gz"), gzip_bytes(read_bytes(folder.file("cmyk.tif"))));
    EXPECT_TRUE(refused(load_image, folder.file("png-inside.fits.gz"), "holds no FITS file"));

    // A compression card whose value indicator is out of place: cfitsio
    // reads it, but copies it into a header it then cannot read itself, and
    // used to write through a null pointer while unpacking (found by the
    // fuzzer).
    write_compressed_fits(folder.file("card.fits.fz"), FitsCompression{GZIP_1},
                          FitsHdu{8, {8, 6, 3}, fits_values(8 * 6 * 3, 8, 5), {}});
    std::string compressed = read_bytes(folder.file("card.fits.fz"));
    const std::size_t card = compressed.find("ZNAXIS  =");
    ASSERT_NE(card, std::string::npos);
    compressed.replace(card, 9, "ZNAXIS = ");
    write_bytes(folder.file("card.fits.fz"), compressed);
    EXPECT_TRUE(refused(load_image, folder.file("card.fits.fz"), "(ZNAXIS =) is not written as a keyword = value card"));

    // A Rice tile whose codes run on past its end: cfitsio's decoder checks
    // its place only at the end of each block of pixels, after reading
    // beyond the tile's buffer (found by the fuzzer). The tiles are rows;
    // the first one's stream is rewritten as its first pixel's two bytes, a
    // block code for Rice-coded differences, and then zero bits only, so
    // that the decoder looks for the next one bit beyond the tile.
    write_compressed_fits(folder.file("rice.fits.fz"), FitsCompression{RICE_1},
                          FitsHdu{16, {64, 3}, fits_values(64 * 3, 16, 6), {}});
    std::string rice = read_bytes(folder.file("rice.fits.fz"));
    const std::string tile = first_tile_bytes(folder.file("rice.fits.fz"));
    ASSERT_GE(tile.size(), 4u);
    const std::size_t at = rice.find(tile);
    ASSERT_NE(at, std::string::npos);
    rice[at + 2] = '\x10';
    std::fill(rice.begin() + static_cast<std::ptrdiff_t>(at + 3), rice.begin() + static_cast<std::ptrdiff_t>(at + tile.size()),
              '\0');
    write_bytes(folder.file("rice.fits.fz"), rice);
    EXPECT_TRUE(refused(load_image, folder.file("rice.fits.fz"), "its tile 1 is cut short or damaged: its Rice codes run past its end"));
    // The same file whole opens.
    write_compressed_fits(folder.file("rice-whole.fits.fz"), FitsCompression{RICE_1},
                          FitsHdu{16, {64, 3}, fits_values(64 * 3, 16, 6), {}});
    EXPECT_FALSE(load_image(folder.file("rice-whole.fits.fz")).empty());
}

// A Deflate strip whose data holds more rows than the strip has, as files
// in the wild do: the strip's row is the data's first bytes, the file's own
// samples, never what the buffer held before (found by the fuzzer: libtiff
// left the end of the buffer unwritten and reported success).
TEST(LoadFloatAndPacked, ADeflateStripHoldingMoreRowsGivesItsOwnRow) {
    TempFolder folder;
    const int w = 9;
    std::vector<double> rows;  // three rows' worth, for a picture of one
    for (int i = 0; i < 3 * w; ++i) rows.push_back(static_cast<double>(i % 17) / 16.0);
    std::string raw(rows.size() * sizeof(double), '\0');
    std::memcpy(raw.data(), rows.data(), raw.size());  // little-endian, as the file says
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(raw.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    const std::string path = folder.file("more-rows.tif");
    write_bytes(path, tiff_bytes(w, 1, 64, SAMPLEFORMAT_IEEEFP, 1, packed, COMPRESSION_ADOBE_DEFLATE));
    TiffSpec one_row = spec(64, SAMPLEFORMAT_IEEEFP, 1, 0, false, 0, COMPRESSION_NONE);
    one_row.width = w;
    one_row.height = 1;
    const std::vector<double> first_row(rows.begin(), rows.begin() + w);
    EXPECT_TRUE(same_pixels(load_image(path), tiff_reference(one_row, first_row)));
}

// The HCOMPRESS check follows a stream to its last byte, as the decoder
// reads it: every tile cfitsio writes, of any shape, lossless or not, opens
// whole and is refused one byte shorter.
TEST(LoadFloatAndPacked, HcompressTilesAreFollowedToTheirLastByte) {
    TempFolder folder;
    const struct {
        int width, height, bitpix, scale;
    } cases[] = {{8, 6, 16, 0},   {5, 7, 16, 0},   {37, 21, 16, 0}, {64, 17, 32, 0},
                 {37, 21, 32, 4}, {23, 9, 16, 12}, {6, 31, 8, 0},   {50, 40, 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", BITPIX " + std::to_string(c.bitpix) +
                     ", scale " + std::to_string(c.scale));
        std::vector<double> values = sky_values(c.width, c.height, c.bitpix == 8 ? 256 : 1000);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] += static_cast<double>((i * 2654435761u) % 23);
        if (c.bitpix == 8)
            for (double& v : values) v = std::fmod(v, 256.0);
        FitsCompression compression{HCOMPRESS_1, {c.width, c.height}};
        compression.hcompress_scale = c.scale;
        const CompressedTable table = cfitsio_table(folder.path(), compression, FitsHdu{c.bitpix, {c.width, c.height}, values, {}});
        write_bytes(folder.file("whole.fits.fz"), fits_with_table(heap_table(table)));
        EXPECT_FALSE(load_image(folder.file("whole.fits.fz")).empty());
        CompressedTable shorter = table;
        shorter.tiles[0].pop_back();
        write_bytes(folder.file("shorter.fits.fz"), fits_with_table(heap_table(shorter)));
        EXPECT_TRUE(refused(load_image, folder.file("shorter.fits.fz"), "its HCOMPRESS codes run past its end"));
    }
}

TEST(LoadFloatAndPacked, NamesThatGoToTheFitsReader) {
    for (const char* name : {"m31.fits.gz", "M31.FIT.GZ", "m31.fts.gz", "m31.fits.fz", "m31.Fit.Fz", "m31.fz",
                             "M31.FZ", "m31.fits", "dir.png/x.fts.gz"})
        EXPECT_TRUE(quor::imageio::is_fits_input_path(name)) << name;
    for (const char* name : {"m31.png.gz", "m31.gz", "m31.tif", "m31.fits.gz/", "m31.fitsgz", "fz", "m31.fits.bz2"})
        EXPECT_FALSE(quor::imageio::is_fits_input_path(name)) << name;
    // Saving names are unchanged: no compressed FITS is written.
    EXPECT_EQ(quor::imageio::save_format_for("m31.fits.gz"), quor::imageio::SaveFormat::raster8);
}

}  // namespace
