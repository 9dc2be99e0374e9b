#pragma once

// Pieces the public operations of image_io.h are built from. Private to the
// library; nothing here mentions cfitsio.

#include <opencv2/core.hpp>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/in_memory.h"
#include "stretch.h"

namespace quor::imageio::detail {

// What loading says of a file that no reader recognises.
inline constexpr const char* not_a_picture =
    "not a picture in a format that can be read, or a damaged one: use a PNG, JPEG, TIFF or FITS file";

// ASCII lower-casing: extensions are compared case-blind, while the path
// itself is always handed to the system unchanged.
std::string lower_ascii(std::string_view text);

// The advice for a picture that cannot be written in the format its name
// asks for: "save it as .fits, .tif or .png", less the extension that failed
// (lower-cased), so a failed .tif is never told to try .tif.
std::string save_instead_advice(std::string_view failed_extension);

// A picture is always 8-bit BGR here; anything else is a caller's mistake
// that is reported like any other save failure.
void require_bgr8(const std::string& path, const cv::Mat& bgr);

// Every picture load_image does not send to the FITS reader: TIFF files of
// the samples read_tiff reads go there, TIFF files of samples no reader
// takes are refused in words that name them, and everything else goes to
// OpenCV's imread. With a stretch, a PNG or TIFF of 16-bit samples is read
// at 16 bits, and the levels go through the curve (stretch_levels).
stretch::Stretched read_raster(const ReadableFile& file, const std::string& path,
                               const std::optional<StretchRequest>& stretch = {});
// What read_picture_header gives for such a file, and what a load through a
// stretch needs.
std::optional<PictureHeader> raster_picture_header(const ReadableFile& file, const std::string& path);
std::uint64_t stretched_loading_bytes(const ReadableFile& file, const std::string& path, const PictureHeader& header);

// read_fits, and the header a save carries over (SourceHeader); with a
// stretch, the samples go through it.
LoadedPicture read_fits_picture(const ReadableFile& file, const std::string& path,
                                const std::optional<StretchRequest>& stretch = {});

// True for a PNG or TIFF whose samples are 16-bit unsigned integers, which
// a stretch reads at 16 bits (the IHDR's bit depth; the first directory's
// BitsPerSample and SampleFormat).
bool has_16_bit_samples(const ReadableFile& file);

// A decoded 8- or 16-bit BGR picture (CV_8UC3, CV_16UC3) through a
// stretch: each level v is the sample v / 255 or v / 65535, in double
// precision, and becomes sample::stretch_level of it. automatic's statistics
// come from a count of the levels: exact and in one pass. Gives no picture
// where automatic leaves the picture as loaded (one level only).
stretch::Stretched stretch_levels(const cv::Mat& picture, const StretchRequest& stretch);

// The recipe a FITS file's picture HDU records (the QUORSET keyword), or
// a TIFF file's first directory (ImageDescription); nothing without one.
std::optional<std::string> fits_recipe(const std::string& path);
std::optional<std::string> tiff_recipe(const std::string& path);

// What a raster file's header states, read without decoding it.
struct RasterHeader {
    cv::Size size;
    std::uint64_t loading_bytes;  // imread's need at its peak while decoding, result included
};
// Nothing when the format is not one whose header is read here, or the
// header makes no sense (the decoder then has the last word).
std::optional<RasterHeader> read_raster_header(const ReadableFile& file);

// Whether OpenCV decodes the file's format from bytes in memory (PNG, JPEG,
// TIFF, BMP, WebP, the PNM family), so that it is read whole and decoded
// there; its size then counts in the memory loading needs.
bool decodes_from_memory(const ReadableFile& file);

// Refuses, in words, a JPEG or PNG file whose bytes end before the picture
// does: a JPEG without its end marker (EOI) after its segments and scans, a
// PNG without its last chunk (IEND); and a PNG whose critical chunk fails
// its CRC, which libpng would refuse with a line of its own on the standard
// error. Other formats, and a structure too damaged to follow, are left to
// the decoder. True for a PNG that decode_png decodes as OpenCV would: one
// without EXIF data (an eXIf chunk), whose orientation OpenCV applies.
bool require_complete(std::span<const std::uint8_t> bytes, const std::string& path);

// A PNG file held in memory, decoded as imread(IMREAD_COLOR) decodes it,
// byte for byte, but with libpng's errors in an ImageIoError's words and
// its warnings dropped instead of printed on the standard error. `deep`: a
// PNG of 16-bit samples gives them whole, in a CV_16UC3 picture. Only for
// bytes require_complete has passed: their critical chunks' CRCs are not
// checked again.
cv::Mat decode_png(std::span<const std::uint8_t> bytes, const std::string& path, bool deep = false);

// A TIFF's samples as its first directory states them (BitsPerSample and
// SampleFormat): what decides which reader takes it.
struct TiffSamples {
    std::uint64_t bits;
    std::uint64_t format;  // 1 unsigned, 2 signed integers, 3 IEEE floating point, ...
};
// Nothing for a file that is not a TIFF.
std::optional<TiffSamples> read_tiff_samples(const ReadableFile& file);

// True for the samples read_tiff reads; false for those OpenCV's imread
// reads in colour (1, 8 and 16-bit integers); an ImageIoError naming the
// samples for every other kind, which neither reads.
bool is_read_by_tiff_reader(const TiffSamples& samples, const std::string& path);

// read_tiff and its header on an opened file whose samples it reads; with a
// stretch, the samples go through it.
stretch::Stretched read_tiff(const ReadableFile& file, const std::string& path,
                             const std::optional<StretchRequest>& stretch = {});
PictureHeader tiff_picture_header(const ReadableFile& file, const std::string& path);

// Refuses, in words, a picture larger than OpenCV's raster reader accepts.
void require_within_reader_limits(const std::string& path, cv::Size size);

// What the FITS header states, for read_picture_header.
PictureHeader fits_picture_header(const ReadableFile& file, const std::string& path);

// The streaming encoders: each writes the whole file into `out`, holding no
// more than a few rows of it at a time.
void write_fits(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out);
void write_tiff16(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out);
std::vector<std::uint8_t> encode_raster8(const std::string& path, const cv::Mat& bgr);

// The checks encode_raster8 makes before encoding; returns the lower-cased
// extension.
std::string require_raster_writer(const std::string& path, cv::Size picture);

}  // namespace quor::imageio::detail
