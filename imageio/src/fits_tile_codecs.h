#pragma once

// The checks of a tile-compressed image's tiles, one codec each, that
// check_tiles (fits_tiles.h) runs on every tile before cfitsio unpacks any:
// cfitsio's decoders read what they are given on trust. Each check follows
// the tile as its decoder would, refuses it in words where the decoder would
// read past its end or make a picture of bytes it never wrote, and says how
// many bytes a pixel it unpacks to. Private to the library.

#include <fitsio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fits_bytes.h"
#include "imageio/image_io.h"

namespace quor::imageio::detail::fits {

// A tile's entry in the table, as check_tiles hands it to its codec.
struct TileEntry {
    LONGLONG row;          // of the table, counted from 1
    LONGLONG count;        // elements of its column
    std::uint64_t at;      // its first byte in the file
    std::uint64_t length;  // its bytes
    std::uint64_t pixels;  // of the image, that it unpacks to
};

// The refusal of tile `row` of a tile-compressed image, `why` saying what
// is wrong with it.
ImageIoError damaged_tile(const std::string& path, LONGLONG row, const std::string& why);

// What following a tile's stream found.
enum class Stream {
    within,     // every bit the decoder reads lies in the tile
    overruns,   // the decoder would read on past the tile's end
    malformed,  // the decoder would stop at a code it does not know, within the tile
};

// The quadrants' working rows of the HCOMPRESS check, kept from one tile to
// the next.
struct HcompressScratch {
    std::vector<std::uint8_t> level, next, any;
};

// What the checks of one image's tiles reuse from tile to tile.
struct TileScratch {
    std::vector<std::uint8_t> bytes;  // a tile's, and the 8 its decoder reads over
    std::vector<short> words;         // a PLIO list's
    HcompressScratch hcompress;
};

// A tile's bytes into `scratch.bytes`, followed by 8 more of any value
// (the Rice and HCOMPRESS decoders read over them, never using them); false
// where the file holds fewer than the tile's.
bool read_tile(const FitsBytes& bytes, const TileEntry& tile, TileScratch& scratch);

// A gzip-compressed tile: unpacked once into a small buffer that is
// overwritten, to an exact number of pixels of 1, 2, 4 or 8 bytes.
std::uint64_t check_gzip_tile(const FitsBytes& bytes, const TileEntry& tile, const std::string& path);

// A tile of floating samples gzipped whole (where the compressed one is
// empty): it unpacks to exactly its pixels at `own_width` bytes a pixel.
void check_gzipped_whole_tile(const FitsBytes& bytes, const TileEntry& tile, std::uint64_t own_width,
                              const std::string& path);

// A Rice-compressed tile: its codes end within its bytes.
std::uint64_t check_rice_tile(const FitsBytes& bytes, const TileEntry& tile, const FITSfile* shared,
                              TileScratch& scratch, const std::string& path);

// An HCOMPRESS tile: its head states its own size, and its codes end within
// its bytes.
std::uint64_t check_hcompress_tile(const FitsBytes& bytes, const TileEntry& tile, TileScratch& scratch,
                                   const std::string& path);

// A PLIO tile, read as cfitsio reads it from the table's column `column`:
// its list has a length, and the words it names lie within it.
std::uint64_t check_plio_tile(fitsfile* file, int column, const TileEntry& tile, TileScratch& scratch,
                              const std::string& path);

}  // namespace quor::imageio::detail::fits
