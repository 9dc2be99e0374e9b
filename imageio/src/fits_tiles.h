#pragma once

// The tiles of a tile-compressed image, checked from the table and the
// file's bytes before cfitsio unpacks any of them. Private to the library.

#include <fitsio.h>

#include <string>

#include "fits_bytes.h"

namespace quor::imageio::detail::fits {

// cfitsio's tile decoders trust what they are given: cfitsio allocates a
// tile's compressed bytes by the length its table gives, the Rice and
// HCOMPRESS decoders read their streams as far as their codes lead, PLIO
// reads as many words as its list's head states, a gzip stream that ends
// early makes cfitsio grow its buffer for ever, and a tile is taken at a
// width the header decides, whatever it unpacked to. So, for every tile of
// the tile-compressed image HDU `file` is at, before cfitsio unpacks any:
// each table entry lies in the table's heap; the tile cfitsio will unpack
// (the compressed one, or where that is empty the one stored as it is or
// gzipped whole) is followed by its codec's check (fits_tile_codecs.h) to
// see that it ends within its bytes; and what it unpacks to is exactly the
// tile's pixels at a width cfitsio takes whole.
void check_tiles(fitsfile* file, const FitsBytes& bytes, const std::string& path);

}  // namespace quor::imageio::detail::fits
