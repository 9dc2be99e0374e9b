// PLIO tiles. cfitsio's PLIO decoder (pliocomp.c, pl_l2pi) reads a tile's
// list of 16-bit words on trust: from the first word its head names to the
// length its head states, and after a word that sets the pixel value
// (instruction 1) the word that follows as well. A list whose stated length
// is not positive makes it write no pixel at all, which leaves the tile
// whatever its buffer held.

#include "fits_tile_codecs.h"

namespace quor::imageio::detail::fits {
namespace {

// Follows the list `words`, as cfitsio reads the column, through what the
// decoder reads.
Stream plio_list_within(const std::vector<short>& words) {
    const auto count = static_cast<std::int64_t>(words.size());
    // Word k of the list, counted from 1 as the decoder counts.
    const auto word = [&](std::int64_t k) { return static_cast<std::int64_t>(words[static_cast<std::size_t>(k - 1)]); };
    if (count < 3) return Stream::overruns;
    std::int64_t length = 0;
    std::int64_t first = 4;
    if (word(3) > 0) {
        length = word(3);
    } else {
        if (count < 5) return Stream::overruns;
        length = (word(5) << 15) + word(4);
        first = word(2) + 1;
    }
    if (length <= 0) return Stream::malformed;
    if (first < 1 || length > count) return Stream::overruns;
    for (std::int64_t k = first; k <= length; ++k) {
        if (word(k) / 4096 != 1) continue;
        if (k + 1 > count) return Stream::overruns;
        ++k;  // the value's high bits, which the decoder then passes over
    }
    return Stream::within;
}

}  // namespace

std::uint64_t check_plio_tile(fitsfile* file, int column, const TileEntry& tile, TileScratch& scratch,
                              const std::string& path) {
    // The list's words as cfitsio reads them: the column's elements, each
    // as a 16-bit integer.
    std::vector<short>& words = scratch.words;
    words.resize(static_cast<std::size_t>(tile.count));
    int status = 0;
    short no_null = 0;
    fits_read_col(file, TSHORT, column, tile.row, 1, tile.count, &no_null, words.data(), nullptr, &status);
    if (status != 0) {
        fits_clear_errmsg();
        throw damaged_tile(path, tile.row, "holds a PLIO list that cannot be read");
    }
    switch (plio_list_within(words)) {
        case Stream::within: break;
        case Stream::overruns: throw damaged_tile(path, tile.row, "is cut short or damaged: its PLIO list runs past its end");
        case Stream::malformed: throw damaged_tile(path, tile.row, "holds a PLIO list of no length");
    }
    // Taken at 4 bytes a pixel, as the tiles of every codec but gzip and Rice.
    return 4;
}

}  // namespace quor::imageio::detail::fits
