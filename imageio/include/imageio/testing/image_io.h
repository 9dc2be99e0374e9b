#pragma once

// What the file library offers its tests and benchmarks besides what the
// programs use (image_io.h): the picture of a load alone, each reader on its
// own, the size a header states, and a switch of the 16-bit TIFF writer's.
// No program includes it.

#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "imageio/image_io.h"

namespace quor::imageio {

// load_picture's picture alone: the same checks, the same words.
cv::Mat load_image(const std::string& path);
cv::Mat load_image(const InputFile& input);

// The FITS reader alone. The picture is the primary HDU's array when it
// holds samples (an axis, none of length 0), and otherwise the first image
// extension's that does, plain or tile-compressed (Rice, GZIP_1, GZIP_2,
// HCOMPRESS, PLIO; an image that was a primary array or an extension); a
// file compressed whole with gzip is unpacked first, in memory, no further
// than the picture's HDU ends. Any BITPIX, BZERO/BSCALE and
// BLANK applied, one linear stretch over all samples to 0..255, in single
// precision, or in double precision where single precision cannot hold the
// samples' range. Floating samples are taken as stored: subnormal values
// count like any other, while NaN, both infinities and values beyond single
// precision are passed over by the stretch and end as 0, as do BLANK
// integers. A compressed file gives the bytes its uncompressed samples give.
cv::Mat read_fits(const std::string& path);

// The reader of TIFF files whose samples are 32- or 64-bit floating-point
// numbers or 32-bit integers, signed or unsigned, grey or RGB, with any extra
// samples (alpha) dropped before anything else. Floating samples whose
// finite values all lie in [0, 1] (taken at their own precision: double for
// 64-bit samples) mean 0 = black and 1 = white: each becomes
// cv::saturate_cast<uchar>(v * 255.0f) in single precision (a double
// rounded to single precision first), and any sample that is not finite 0.
// Other floating samples and all integer samples are stretched as read_fits
// stretches. Refuses, in words, any other TIFF.
cv::Mat read_tiff(const std::string& path);

// The picture's width and height as its header states them, read without
// decoding: FITS, PNG, JPEG, TIFF, BMP, WebP, the PNM family, PFM, Sun
// raster, Radiance HDR and JPEG 2000. Nothing for a file of another format
// (its decoder is then trusted with the size). Throws what load_picture would
// for a FITS file whose header cannot be read.
std::optional<cv::Size> picture_size(const std::string& path);

// How a 16-bit TIFF's strips are compressed: on every thread, a window of
// strips at a time (the default), or one after another on the saving thread.
// The files are the same byte for byte; this is for the tests and benchmarks
// that compare the two. Not to be called while a save runs.
void compress_tiff_strips_in_parallel(bool parallel);

}  // namespace quor::imageio
