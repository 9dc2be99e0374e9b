#pragma once

// Pieces the public operations of image_io.h are built from. Private to the
// library; nothing here mentions cfitsio.

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::imageio::detail {

// ASCII lower-casing: extensions are compared case-blind, while the path
// itself is always handed to the system unchanged.
std::string lower_ascii(std::string_view text);

// Throws an ImageIoError with the precise reason when `path` cannot be opened
// for reading as a regular file (missing, a folder, no permission, ...). Lets
// both readers say why, instead of a library's generic "cannot read".
void require_readable_file(const std::string& path);

// A picture is always 8-bit BGR here; anything else is a caller's mistake
// that is reported like any other save failure.
void require_bgr8(const std::string& path, const cv::Mat& bgr);

cv::Mat read_raster(const std::string& path);

// What a raster file's header states, read without decoding it.
struct RasterHeader {
    cv::Size size;
    std::uint64_t decode_bytes_per_pixel;  // imread's need while decoding, result included
};
// Nothing when the format is not one whose header is read here, or the
// header makes no sense (the decoder then has the last word).
std::optional<RasterHeader> read_raster_header(const std::string& path);

// Refuses, in words, a picture larger than OpenCV's raster reader accepts.
void require_within_reader_limits(const std::string& path, cv::Size size);

// The FITS header's picture size, for picture_size.
cv::Size fits_picture_size(const std::string& path);

std::vector<std::uint8_t> encode_fits(const std::string& path, const cv::Mat& bgr);
std::vector<std::uint8_t> encode_tiff16(const std::string& path, const cv::Mat& bgr);
std::vector<std::uint8_t> encode_raster8(const std::string& path, const cv::Mat& bgr);
// The checks encode_raster8 makes before encoding; returns the lower-cased
// extension.
std::string require_raster_writer(const std::string& path, cv::Size picture);

}  // namespace quor::imageio::detail
