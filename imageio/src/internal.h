#pragma once

// Pieces the public operations of image_io.h are built from. Private to the
// library; nothing here mentions cfitsio.

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/in_memory.h"

namespace quor::imageio::detail {

// ASCII lower-casing: extensions are compared case-blind, while the path
// itself is always handed to the system unchanged.
std::string lower_ascii(std::string_view text);

// The advice for a picture that cannot be written in the format its name
// asks for: "save it as .fits, .tif or .png", less the extension that failed
// (lower-cased), so a failed .tif is never told to try .tif.
std::string save_instead_advice(std::string_view failed_extension);

// Throws an ImageIoError with the precise reason when `path` cannot be opened
// for reading as a regular file (missing, a folder, no permission, ...). Lets
// both readers say why, instead of a library's generic "cannot read".
void require_readable_file(const std::string& path);

// A picture is always 8-bit BGR here; anything else is a caller's mistake
// that is reported like any other save failure.
void require_bgr8(const std::string& path, const cv::Mat& bgr);

cv::Mat read_raster(const std::string& path);

// read_fits, and the header a save carries over (SourceHeader).
LoadedPicture read_fits_picture(const std::string& path);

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
// header makes no sense (the decoder then has the last word). The caller
// has checked the path with require_readable_file: opening anything but a
// regular file (a named pipe) could wait forever.
std::optional<RasterHeader> read_raster_header(const std::string& path);

// Refuses, in words, a picture larger than OpenCV's raster reader accepts.
void require_within_reader_limits(const std::string& path, cv::Size size);

// What the FITS header states, for read_picture_header.
PictureHeader fits_picture_header(const std::string& path);

// Where an encoder puts the file it makes, so that a large file can go
// straight to its destination instead of being built whole in memory first.
// Written at a position that starts at 0 and advances with each write; a
// format that patches an earlier part (TIFF's directory offset) moves it
// back. Every failure is an ImageIoError for the file, in words.
class Output {
public:
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    virtual void seek(std::uint64_t position) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() const = 0;

protected:
    ~Output() = default;
};

// An Output held in memory.
class MemoryOutput final : public Output {
public:
    void write(std::span<const std::uint8_t> bytes) override;
    void seek(std::uint64_t position) override { position_ = position; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return bytes_.size(); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// The streaming encoders: each writes the whole file into `out`, holding no
// more than a few rows of it at a time.
void write_fits(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out);
void write_tiff16(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out);
std::vector<std::uint8_t> encode_raster8(const std::string& path, const cv::Mat& bgr);

// write_file_atomically, with the content written by `produce` straight into
// the new, still unnamed file. Whatever `produce` throws ends the save as a
// failed write does: nothing is put in place and nothing is left behind.
void write_file_atomically(const std::string& path, IfExists if_exists,
                           const std::function<void(Output&)>& produce);
// The checks encode_raster8 makes before encoding; returns the lower-cased
// extension.
std::string require_raster_writer(const std::string& path, cv::Size picture);

}  // namespace quor::imageio::detail
