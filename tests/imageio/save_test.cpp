// Saving: the formats chosen by name, the exact samples each format holds,
// and that a failed save leaves what was there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/testing/image_io.h"
#include "imageio/testing/in_memory.h"
#include "support/fits_fixture.h"
#include "imageio/image_io.h"
#include "support/file_helpers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::imageio::ImageIoError;
using quor::imageio::load_image;
using quor::imageio::save_format_for;
using quor::imageio::save_image;
using quor::imageio::SaveFormat;
using namespace quor::test;

// Odd size, full 0..255 span, and one pure blue pixel.
cv::Mat test_picture() {
    cv::Mat m = random_bgr(13, 7, 3);
    m.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
    m.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 255, 255);
    m.at<cv::Vec3b>(6, 12) = cv::Vec3b(255, 0, 0);
    return m;
}

TEST(SaveFits, HoldsThreeFloatPlanesOfVOver255) {
    TempFolder folder;
    const cv::Mat picture = test_picture();
    const std::string path = folder.file("result.fits");
    save_image(path, picture);

    const FitsContents fits = inspect_fits(path);
    EXPECT_EQ(fits.hdus, 1);
    EXPECT_EQ(fits.keywords,
              (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "EXTEND", "END"}));
    EXPECT_EQ(fits.bitpix, -32);
    ASSERT_EQ(fits.axes, (std::vector<long long>{13, 7, 3}));

    // Plane 1 red, 2 green, 3 blue; first row on top; each sample the float
    // nearest v / 255 (a true division; bit-exact comparison on purpose).
    const std::size_t plane = 13 * 7;
    int mismatches = 0;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x) {
                const int v = picture.at<cv::Vec3b>(y, x)[2 - p];
                const float want = static_cast<float>(v) / 255.0f;
                const float got = fits.samples[p * plane + y * 13 + x];
                if (std::memcmp(&want, &got, sizeof want) != 0 && mismatches++ < 5)
                    ADD_FAILURE() << "plane " << p + 1 << " x " << x << " y " << y << ": " << got << " != " << want;
            }
    // Pure blue at the bottom right.
    EXPECT_EQ(fits.samples[0 * plane + 6 * 13 + 12], 0.0f);
    EXPECT_EQ(fits.samples[1 * plane + 6 * 13 + 12], 0.0f);
    EXPECT_EQ(fits.samples[2 * plane + 6 * 13 + 12], 1.0f);

    // k / 255 with 0 and 1 present loads back to exactly k.
    EXPECT_TRUE(same_pixels(load_image(path), picture));
}

TEST(SaveFits, PassesFitsverify) {
    TempFolder folder;
    const std::string path = folder.file("checked.fits");
    save_image(path, test_picture());
    const std::string command = "fitsverify '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos) << output;
}

TEST(SaveFormats, ChosenByLowerCasedEndOfName) {
    TempFolder folder;
    const cv::Mat picture = test_picture();
    const struct {
        const char* name;
        SaveFormat format;
        int depth;  // of the decoded file; -1 for FITS
        bool lossless;
    } cases[] = {
        {"a.FITS", SaveFormat::fits, -1, true},   {"b.Fts", SaveFormat::fits, -1, true},
        {"c.fit", SaveFormat::fits, -1, true},    {"d.TIF", SaveFormat::tiff16, CV_16U, true},
        {"e.fits.tif", SaveFormat::tiff16, CV_16U, true}, {"f.tiff", SaveFormat::raster8, CV_8U, true},
        {"g.jpeg", SaveFormat::raster8, CV_8U, false}, {"h.jpg", SaveFormat::raster8, CV_8U, false},
        {"i.png", SaveFormat::raster8, CV_8U, true},  {"J.PNG", SaveFormat::raster8, CV_8U, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_format_for(c.name), c.format);
        const std::string path = folder.file(c.name);
        save_image(path, picture);
        ASSERT_TRUE(std::filesystem::exists(path));  // letter case kept
        if (c.depth < 0) {
            EXPECT_TRUE(same_pixels(load_image(path), picture));
            continue;
        }
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded.depth(), c.depth);
        EXPECT_EQ(decoded.channels(), 3);
        EXPECT_EQ(decoded.size(), picture.size());
        if (c.lossless && c.depth == CV_8U) {
            EXPECT_TRUE(same_pixels(decoded, picture));
        }
    }
    EXPECT_EQ(folder_entries(folder.path()).size(), std::size(cases));  // no temporary left over
}

TEST(SaveFormats, SixteenBitTiffHolds257TimesEachSample) {
    TempFolder folder;
    cv::Mat every_value(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) every_value.at<cv::Vec3b>(0, v) = cv::Vec3b(v, 255 - v, v / 2);
    const std::string path = folder.file("deep.tif");
    save_image(path, every_value);
    const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(decoded.type(), CV_16UC3);
    cv::Mat want;
    every_value.convertTo(want, CV_16UC3, 257.0);
    EXPECT_TRUE(same_pixels(decoded, want));
}

// FITS and 16-bit TIFF files are written into the new file a few rows at a
// time. They must be byte for byte the files a whole-picture encoder makes:
// cfitsio writing the cube in one go, and OpenCV's TIFF encoder given the
// 16-bit picture. The sizes cover data units that end on a 2880-byte block
// and ones that need fill, rows wider than a TIFF strip, and strips of
// several rows with a shorter last one. TIFF strips are compressed on every
// thread a window at a time, or one after another: both give those bytes,
// over several windows of hundreds of strips too.
std::string whole_fits(const std::string& path, const cv::Mat& bgr) {
    std::filesystem::remove(path);  // cfitsio creates no file over an existing one
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, path.c_str(), &status);
    LONGLONG axes[3] = {bgr.cols, bgr.rows, 3};
    fits_create_imgll(f, FLOAT_IMG, 3, axes, &status);
    int count = 0;
    int room = 0;
    fits_get_hdrspace(f, &count, &room, &status);
    for (int i = count; i >= 1; --i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &status);
        if (std::strncmp(card, "COMMENT ", 8) == 0) fits_delete_record(f, i, &status);
    }
    std::vector<float> cube;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < bgr.rows; ++y)
            for (int x = 0; x < bgr.cols; ++x) cube.push_back(static_cast<float>(bgr.at<cv::Vec3b>(y, x)[2 - p]) / 255.0f);
    fits_write_img(f, TFLOAT, 1, static_cast<LONGLONG>(cube.size()), cube.data(), &status);
    fits_close_file(f, &status);
    fits_ok(status, "reference FITS");
    return read_bytes(path);
}

std::string whole_tiff16(const cv::Mat& bgr) {
    cv::Mat wide;
    bgr.convertTo(wide, CV_16UC3, 257.0);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(".tif", wide, bytes));
    return std::string(bytes.begin(), bytes.end());
}

TEST(SaveStreams, SameBytesAsWholePictureEncoders) {
    TempFolder folder;
    const cv::Size sizes[] = {
        {1, 1},
        {13, 7},
        {240, 1},    // FITS data exactly one block, no fill
        {61, 37},    // FITS fill; TIFF strips of 22 rows, the last of 15
        {1366, 3},   // a TIFF row wider than a strip's 8 KiB
        {601, 9},    // TIFF strips of 2 rows, the last of 1
        {341, 3001},   // 751 TIFF strips of 4 rows, the last of 1: three windows
        {1500, 1001},  // 1001 TIFF strips of one row wider than 8 KiB: five windows
    };
    // Whatever fails, later tests see the default again.
    struct ParallelAgain {
        ~ParallelAgain() { quor::imageio::compress_tiff_strips_in_parallel(true); }
    } parallel_again;
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const cv::Mat picture = random_bgr(size.width, size.height, static_cast<std::uint64_t>(size.area()));
        const std::string fits = folder.file("streamed.fits");
        const std::string tiff = folder.file("streamed.tif");
        save_image(fits, picture);
        const std::string want_fits = whole_fits(folder.file("whole.fits"), picture);
        EXPECT_TRUE(read_bytes(fits) == want_fits) << "FITS differs";
        const std::string want_tiff = whole_tiff16(picture);
        for (const bool parallel : {false, true}) {
            quor::imageio::compress_tiff_strips_in_parallel(parallel);
            save_image(tiff, picture);
            EXPECT_TRUE(read_bytes(tiff) == want_tiff) << (parallel ? "parallel" : "serial") << " TIFF differs";
        }
        // encode_image gives the same bytes in memory.
        for (const std::string& path : {fits, tiff}) {
            const std::vector<std::uint8_t> encoded = quor::imageio::encode_image(path, picture);
            EXPECT_TRUE(std::string(encoded.begin(), encoded.end()) == read_bytes(path)) << path;
        }
    }
}

TEST(SaveReplace, ReplacesWholeFileKeepingModeAndLinks) {
    TempFolder folder;
    const cv::Mat picture = test_picture();

    // An old two-HDU FITS file gives way to a single-HDU one.
    const std::string old_fits = folder.file("old.fits");
    write_fits_hdus(old_fits, {FitsHdu{-32, {2, 2}, {1, 2, 3, 4}}, FitsHdu{16, {5, 5}, std::vector<double>(25, 3)}});
    ::chmod(old_fits.c_str(), 0640);
    save_image(old_fits, picture);
    EXPECT_EQ(inspect_fits(old_fits).hdus, 1);
    EXPECT_EQ(std::filesystem::status(old_fits).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // A new file gets 0666 less the umask.
    const mode_t previous = ::umask(027);
    save_image(folder.file("new.png"), picture);
    ::umask(previous);
    struct stat info {};
    ::stat(folder.file("new.png").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Through a symbolic link the file it names is replaced; the link stays.
    std::filesystem::create_directory(folder.file("real"));
    write_bytes(folder.file("real/target.png"), "old");
    std::filesystem::create_symlink("real/target.png", folder.file("link.png"));
    save_image(folder.file("link.png"), picture);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file("link.png")));
    EXPECT_TRUE(same_pixels(load_image(folder.file("real/target.png")), picture));
    EXPECT_EQ(std::filesystem::directory_iterator(folder.file("real"))->path().filename(), "target.png");
}

// A save that fails must throw, name the file, and leave an existing file
// byte for byte and no temporary behind.
TEST(SaveFailure, LeavesExistingFileAndNoLitter) {
    TempFolder folder;
    const cv::Mat picture = test_picture();
    write_bytes(folder.file("plain-file"), "I am in the way");
    std::filesystem::create_directory(folder.file("folder.png"));
    const struct {
        std::string name;  // relative to the folder
        bool existing;     // put old content there first
        const char* reason;
    } cases[] = {
        {"keep.nosuchformat", true, "no picture format is known for the extension .nosuchformat: use .fits, .tif, .png or .jpg"},
        {"keep", true, "no extension"},
        {"keep.", true, "no extension"},
        {"missing/result.png", false, "folder does not exist"},
        {"plain-file/result.png", false, "not a folder"},
        {"folder.png", false, "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name);
        const std::string old = "old content of " + c.name;
        if (c.existing) write_bytes(path, old);
        const std::vector<std::string> before = folder_entries(folder.path());
        try {
            save_image(path, picture);
            ADD_FAILURE() << "a failed save reported success";
        } catch (const ImageIoError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
        }
        if (c.existing) {
            EXPECT_EQ(read_bytes(path), old);
        }
        EXPECT_EQ(folder_entries(folder.path()), before);
        EXPECT_TRUE(std::filesystem::is_directory(folder.file("folder.png")));
    }
}

// Saves `bgr` to `path` with the file-size limit lowered to `limit` bytes
// (and SIGXFSZ ignored, as both programs do), and returns the failure's
// reason, or a note that the save succeeded.
std::string save_under_file_size_limit(const std::string& path, const cv::Mat& bgr, rlim_t limit) {
    rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        ::signal(SIGXFSZ, old_handler);
        return "(the limit could not be set)";
    }
    std::string reason = "(none: the save succeeded)";
    try {
        save_image(path, bgr);
    } catch (const ImageIoError& e) {
        reason = e.reason();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    return reason;
}

// A write that fails part of the way (here: a file size limit, as a full disk
// would) must not reach the target.
TEST(SaveFailure, PartialWriteDoesNotReachTarget) {
    TempFolder folder;
    const std::string path = folder.file("result.fits");
    write_bytes(path, "the old picture");
    const std::vector<std::string> before = folder_entries(folder.path());

    // The FITS file needs 2880 + 12 x 40 x 40 bytes.
    const std::string reason = save_under_file_size_limit(path, random_bgr(40, 40), 4096);
    EXPECT_NE(reason.find("the file would exceed the file-size limit"), std::string::npos) << reason;
    EXPECT_EQ(read_bytes(path), "the old picture");
    EXPECT_EQ(folder_entries(folder.path()), before);
}

// The streaming writers fail part of the way through their own encoders (in
// cfitsio's header, in the FITS data, inside libtiff's callbacks): the words
// are still the file-size limit's, and nothing reaches the target.
TEST(SaveFailure, StreamingWritersStoppedAnywhereKeepTheOldFile) {
    const struct {
        const char* name;
        rlim_t limit;
    } cases[] = {
        {"result.fits", 1000},   // inside the header
        {"result.fits", 2880},   // the header fits, no sample does
        {"result.fits", 30000},  // in the middle of the planes
        {"result.tif", 4},       // inside the TIFF header
        {"result.tif", 10000},   // among the strips
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limited to " + std::to_string(c.limit));
        TempFolder folder;
        const std::string path = folder.file(c.name);
        write_bytes(path, "the old picture");
        const std::vector<std::string> before = folder_entries(folder.path());

        // 36 KiB of FITS data, 18 KiB of TIFF samples.
        const std::string reason = save_under_file_size_limit(path, random_bgr(64, 48, 2), c.limit);
        EXPECT_NE(reason.find("the file would exceed the file-size limit"), std::string::npos) << reason;
        EXPECT_EQ(read_bytes(path), "the old picture");
        EXPECT_EQ(folder_entries(folder.path()), before);
    }
}

}  // namespace
