#pragma once

// Reading pictures into 8-bit BGR matrices and writing finished pictures.
// Paths are byte strings passed to the operating system exactly as given
// (no extended-name syntax, no URL schemes). Every failure is an ImageIoError
// naming the file and the reason.

#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor::imageio {

class ImageIoError : public std::runtime_error {
public:
    ImageIoError(std::string path, const std::string& reason)
        : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(reason) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// True when the lower-cased path ends with ".fit", ".fits" or ".fts".
bool is_fits_path(std::string_view path);

// Reads a picture: FITS by extension, anything else by content through
// OpenCV. Always returns a non-empty CV_8UC3 BGR matrix or throws.
cv::Mat load_image(const std::string& path);

// The FITS reader alone: primary HDU, any BITPIX, BZERO/BSCALE and BLANK
// applied, one linear stretch over all samples to 0..255 (NaN becomes 0).
cv::Mat read_fits(const std::string& path);

// What a save writes, decided by the lower-cased extension alone.
enum class SaveFormat {
    fits,    // ".fit", ".fits", ".fts": BITPIX -32, planes R, G, B of v / 255
    tiff16,  // ".tif" only: 16-bit TIFF holding 257 x v
    raster8  // everything else: the 8-bit file OpenCV's encoder makes for it
};
SaveFormat save_format_for(std::string_view path);

// Encodes a BGR picture completely in memory, in the format the path's
// extension selects. Throws ImageIoError when no encoder exists for it.
std::vector<std::uint8_t> encode_image(const std::string& path, const cv::Mat& bgr);

// Writes bytes so that the path holds either its old content or the whole
// new content, never a mix: a temporary file in the same folder, flushed,
// then renamed over the target.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// encode_image, then write_file_atomically.
void save_image(const std::string& path, const cv::Mat& bgr);

}  // namespace quor::imageio
