// Loading through OpenCV, choosing the reader by name, and names that other
// layers would read as syntax.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "imageio/testing/in_memory.h"
#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::imageio::ImageIoError;
using quor::imageio::is_fits_path;
using quor::imageio::load_image;
using namespace quor::test;

TEST(LoadRaster, ConvertsToEightBitBgr) {
    TempFolder folder;
    const cv::Mat picture = random_bgr(5, 3, 11);

    cv::Mat with_alpha;
    cv::cvtColor(picture, with_alpha, cv::COLOR_BGR2BGRA);
    with_alpha.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 37; });
    ASSERT_TRUE(cv::imwrite(folder.file("alpha.png"), with_alpha));
    EXPECT_TRUE(same_pixels(load_image(folder.file("alpha.png")), picture));

    cv::Mat grey(3, 5, CV_8UC1);
    cv::randu(grey, 0, 256);
    ASSERT_TRUE(cv::imwrite(folder.file("grey.png"), grey));
    cv::Mat grey3;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, grey3);
    EXPECT_TRUE(same_pixels(load_image(folder.file("grey.png")), grey3));

    // 257 v with v below 128: dropping the low byte, dividing by 256 and
    // dividing by 257 with rounding all give v back, whichever OpenCV does.
    cv::Mat low = picture / 2;
    cv::Mat deep;
    low.convertTo(deep, CV_16UC3, 257.0);
    ASSERT_TRUE(cv::imwrite(folder.file("deep.TIF"), deep));  // upper case: still the raster reader
    EXPECT_TRUE(same_pixels(load_image(folder.file("deep.TIF")), low));
}

TEST(LoadRaster, FailuresSayWhy) {
    TempFolder folder;
    write_bytes(folder.file("notes.png"), "not a picture at all\n");
    write_bytes(folder.file("empty.jpg"), "");
    std::filesystem::create_directory(folder.file("pictures.png"));
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {folder.file("notes.png"), "not a picture"},
        {folder.file("empty.jpg"), "not a picture"},
        {folder.file("absent.png"), "does not exist"},
        {folder.file("notes.png/inside.png"), "does not exist"},
        {folder.file("pictures.png"), "folder"},
        {"", "no file name"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(quor::test::refused(load_image, c.path, c.reason)) << c.path;
    }
}

// The size each raster format's header states, read without decoding, for
// files as OpenCV writes them: the memory check before decoding relies on it.
TEST(PictureSize, ReadFromEveryRasterHeader) {
    TempFolder folder;
    const cv::Mat colour = random_bgr(67, 45, 4);  // JPEG 2000 needs 32 pixels a side
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::Mat deep;
    colour.convertTo(deep, CV_16UC3, 257.0);
    cv::Mat floating;
    colour.convertTo(floating, CV_32FC3, 1.0 / 255.0);
    const struct {
        const char* name;
        const cv::Mat& picture;
        std::vector<int> parameters;
    } cases[] = {
        {"a.png", colour, {}},           {"b.png", deep, {}},
        {"c.jpg", colour, {}},           {"d.jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"e.tif", colour, {}},           {"f.tif", deep, {}},
        {"g.tiff", grey, {}},            {"h.bmp", colour, {}},
        {"i.webp", colour, {}},          {"j.webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80}},
        {"k.ppm", colour, {}},           {"l.pgm", grey, {}},
        {"m.ppm", colour, {cv::IMWRITE_PXM_BINARY, 0}},
        {"n.pbm", grey, {}},             {"o.pam", colour, {}},
        {"p.pfm", floating, {}},         {"q.hdr", floating, {}},
        {"r.ras", colour, {}},           {"s.jp2", colour, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name);
        ASSERT_TRUE(cv::imwrite(path, c.picture, c.parameters));
        EXPECT_EQ(quor::imageio::picture_size(path), std::optional<cv::Size>(cv::Size(67, 45)));
    }
    // A format whose header is not read here gives no size, and is still loaded.
    ASSERT_TRUE(cv::imwrite(folder.file("t.exr"), floating));
    EXPECT_EQ(quor::imageio::picture_size(folder.file("t.exr")), std::nullopt);
    EXPECT_EQ(load_image(folder.file("t.exr")).size(), cv::Size(67, 45));
}

TEST(LoadImage, ReaderChosenByCaseBlindExtension) {
    for (const char* name : {"m31.fits", "M31.FITS", "m31.Fts", "a.fit", "dir.png/x.fts"})
        EXPECT_TRUE(is_fits_path(name)) << name;
    for (const char* name : {"m31.fits.gz", "m31.TIF", "m31.png", "fits", "m31.fitsx", "m31.fits/"})
        EXPECT_FALSE(is_fits_path(name)) << name;

    // A FITS file named .png goes to OpenCV, which cannot read it.
    TempFolder folder;
    write_fits(folder.file("real-fits.png"), -32, {2, 2}, {1, 2, 3, 4});
    EXPECT_THROW(load_image(folder.file("real-fits.png")), ImageIoError);
}

// Names are taken literally by both saving and loading: cfitsio's extended
// syntax (HDU selectors, '!' for clobber, "-" and "stdin" for standard input,
// URL prefixes) must not apply. Relative names matter most, so the test works
// in the folder itself.
TEST(LiteralPaths, OddNamesSaveAndLoadAsThemselves) {
    TempFolder folder;
    WorkingFolder here(folder.path());
    std::filesystem::create_directory("mem:");
    // Spans 0..255, so the stretch on loading gives it back unchanged.
    cv::Mat picture = random_bgr(4, 3, 5);
    picture.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 255, 9);
    // Encoded once as FITS; every name below receives the same bytes.
    const std::vector<std::uint8_t> fits_bytes = quor::imageio::encode_image("x.fits", picture);
    const char* names[] = {"a[1].fits", "b[0].fits[1]", "!c.fits", "-", "stdin", "d.fits+1", "e(2).fits",
                           "mem://f.fits", " g.fits", "  h .fits  "};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        quor::imageio::write_file_atomically(name, fits_bytes);
        ASSERT_TRUE(std::filesystem::is_regular_file(name));
        EXPECT_TRUE(same_pixels(quor::imageio::read_fits(name), picture));
    }
    // Saving by name goes through the same path handling.
    quor::imageio::save_image("!h[2].fits", picture);
    EXPECT_TRUE(same_pixels(load_image("!h[2].fits"), picture));
    EXPECT_TRUE(std::filesystem::exists("!h[2].fits"));
}

}  // namespace

namespace {

// A PNG made byte by byte, for the kinds OpenCV's encoder never writes
// (palettes, with transparency; 2- and 4-bit samples): IHDR, the chunks
// given, and the rows (each with its filter byte 0) in one IDAT.
std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    const std::string body = type + data;
    out += body;
    const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out;
}

std::string hand_made_png(int width, int height, int depth, int colour, const std::string& extra_chunks,
                          const std::string& rows) {
    std::string header;
    for (int v : {width, height})
        for (int i = 3; i >= 0; --i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    header += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0};
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size()));
    packed.resize(packed_size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + extra_chunks + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}

// Rows of `bytes_per_row` bytes of a repeating pattern, each after filter 0.
std::string pattern_rows(int height, int bytes_per_row) {
    std::string rows;
    for (int y = 0; y < height; ++y) {
        rows += '\0';
        for (int x = 0; x < bytes_per_row; ++x) rows += static_cast<char>((x * 37 + y * 11) & 0xFF);
    }
    return rows;
}

}  // namespace

// PNG files are decoded by the library's own libpng calls: each kind gives
// what OpenCV's imread gives, byte for byte.
TEST(LoadRaster, PngDecodedAsOpenCvDecodesIt) {
    TempFolder folder;
    const cv::Mat colour = random_bgr(7, 5, 3);
    cv::Mat grey, bgra, deep, deep_grey, deep_bgra, bilevel;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int* at) { p[3] = static_cast<uchar>(at[1] * 40); });
    colour.convertTo(deep, CV_16UC3, 251.3);
    grey.convertTo(deep_grey, CV_16UC1, 257.0);
    bgra.convertTo(deep_bgra, CV_16UC4, 199.9);
    bilevel = grey > 100;
    struct Kind {
        const char* name;
        std::string bytes;
    };
    std::vector<Kind> kinds;
    for (const auto& [name, picture, options] :
         std::vector<std::tuple<const char*, cv::Mat, std::vector<int>>>{
             {"colour", colour, {}}, {"grey", grey, {}}, {"bgra", bgra, {}}, {"deep", deep, {}},
             {"deep_grey", deep_grey, {}}, {"deep_bgra", deep_bgra, {}}, {"bilevel", bilevel, {cv::IMWRITE_PNG_BILEVEL, 1}}}) {
        std::vector<std::uint8_t> encoded;
        ASSERT_TRUE(cv::imencode(".png", picture, encoded, options)) << name;
        kinds.push_back({name, std::string(encoded.begin(), encoded.end())});
    }
    std::string palette;
    for (int i = 0; i < 256; ++i) palette += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 7)};
    const std::string transparency(std::string("\x00\x40\x80\xC0", 4));
    kinds.push_back({"palette", hand_made_png(9, 4, 8, 3, png_chunk("PLTE", palette), pattern_rows(4, 9))});
    kinds.push_back({"palette_with_transparency",
                     hand_made_png(9, 4, 8, 3, png_chunk("PLTE", palette) + png_chunk("tRNS", transparency),
                                   pattern_rows(4, 9))});
    kinds.push_back({"palette_4_bits", hand_made_png(9, 4, 4, 3, png_chunk("PLTE", palette.substr(0, 48)),
                                                     std::string(pattern_rows(4, 5)))});
    kinds.push_back({"grey_2_bits", hand_made_png(9, 4, 2, 0, "", pattern_rows(4, 3))});
    kinds.push_back({"grey_alpha", hand_made_png(9, 4, 8, 4, "", pattern_rows(4, 18))});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = folder.file(std::string(kind.name) + ".png");
        write_bytes(path, kind.bytes);
        const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(same_pixels(load_image(path), expected));
    }
}
