#pragma once

// Unpacking a tile-compressed image into a plain FITS file in memory, the
// reader's stage after the tiles are checked. Private to the library.

#include <fitsio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fits_image.h"
#include "unpacked.h"

namespace quor::imageio::detail::fits {

// What cfitsio needs while it unpacks a tile-compressed image, besides the
// unpacked file and the picture (memory_figures.h).
std::uint64_t unpacking_bytes(std::uint64_t tile_samples);

// Where cfitsio puts the image a tile-compressed HDU unpacks to: the
// extension after an empty primary HDU, in the file `out`, which is empty.
// Told so by the status -1 (funpack's own way of asking), cfitsio writes the
// image's required cards itself, from the values it took from the
// compression's cards, and copies the others after them. Left to itself it
// would copy them all in their order, and a header in which a card such as
// BZERO comes before ZSIMPLE or ZTENSION (as astropy writes its unsigned
// 16-bit images) becomes one it cannot read.
void start_unpacked_image(fitsfile* out, const std::string& path);
constexpr int unpacked_image_hdu = 2;
constexpr int cfitsio_writes_required_cards = -1;

// Unpacks the tile-compressed image HDU `file` is at, once, into a plain
// FITS file in memory: an empty primary HDU, then the image, with its
// header's cards, as funpack writes a compressed image extension.
std::unique_ptr<MemoryFile> unpack_tiles(fitsfile* file, const CompressedImage& image, const std::string& path);

}  // namespace quor::imageio::detail::fits
