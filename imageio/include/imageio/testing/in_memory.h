#pragma once

// Saving through bytes held in memory: a picture encoded whole (the atomic
// write of given bytes is files/atomic_file.h's). The library saves 8-bit
// raster files this way; the tests use it to compare the encoders byte for byte and to write
// fixtures as a save would. Programs save through save_image (image_io.h),
// which streams FITS and 16-bit TIFF instead, so this header is among the
// library's testing ones: no program includes it.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace quor::imageio {

// Encodes a BGR picture completely in memory, in the format the path's
// extension selects: the bytes save_image writes with the same notes.
// Throws ImageIoError when no encoder exists for it.
std::vector<std::uint8_t> encode_image(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes = {});

}  // namespace quor::imageio
