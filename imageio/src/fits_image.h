#pragma once

// The checks of the picture HDU's header, the reader's stage before any of
// its data is read: the shape and scaling of a plain image, and of a
// tile-compressed image its table and the header it unpacks to. Private to
// the library.

#include <fitsio.h>

#include <cstdint>
#include <string>

#include "fits_handle.h"
#include "stretch.h"

namespace quor::imageio::detail::fits {

// The picture HDU's image as its header gives it (for a tile-compressed
// image, the image it unpacks to), every figure a later step relies on
// checked: the shape is one a picture can take, no axis is empty, and the
// sample count cannot overflow.
struct ImageShape {
    int bitpix;
    stretch::Layout layout;
    std::uint64_t samples;
};
ImageShape image_shape(fitsfile* file, const std::string& path);

// The checks of an image header that need no data: its shape (see
// image_shape), and its scaling as cfitsio applies it, whose scale must not
// be 0 (every sample would be BZERO: not a picture but a damaged header).
struct CheckedImage {
    ImageShape shape;
    ImageScaling scaling;
};
CheckedImage check_image(fitsfile* file, const std::string& path);

// A plain image HDU's header, each figure checked: the layout is one a
// picture can take, with rows and cols of at least 1; the file holds every
// sample the header announces.
struct CheckedHeader {
    int bitpix;
    stretch::Layout layout;
    std::uint64_t samples;  // in the data array: rows x cols x channels_stored
    ImageScaling scaling;
    std::uint64_t data_start;  // the first sample's byte in the file
};

// The header check of a plain image HDU: check_image, and a file of
// `file_size` bytes long enough to hold every sample, before anything is
// allocated for the data. A damaged or hostile header can announce
// terabytes in a tiny file.
CheckedHeader check_header(fitsfile* file, const std::string& path, std::uint64_t file_size);

// A tile-compressed image HDU as its header describes it, checked against
// its table before anything is allocated: one row of the table for each
// tile, and the whole table in the file; and the header of the image it
// unpacks to, checked as a plain image's (check_image).
struct CompressedImage {
    ImageShape shape;
    std::uint64_t unpacked_bytes;  // the plain FITS file it unpacks to, headers included
    std::uint64_t tile_samples;    // in the largest tile
};
CompressedImage check_compressed(fitsfile* file, const std::string& path, std::uint64_t file_size);

}  // namespace quor::imageio::detail::fits
