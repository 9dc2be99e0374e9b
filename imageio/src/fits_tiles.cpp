// The loop over a tile-compressed image's tiles: each tile's entries found
// in the table's heap, and handed to the check of the codec cfitsio will
// unpack it with (fits_tile_codecs.h).

#include "fits_tiles.h"

#include <algorithm>
#include <cstdlib>

#include "fits_handle.h"
#include "fits_tile_codecs.h"

namespace quor::imageio::detail::fits {
namespace {

// The pixels of tile `row` (counted from 1) of a tile-compressed image:
// its lengths, less where the image ends.
std::uint64_t tile_pixels(const FITSfile* shared, LONGLONG row) {
    auto index = static_cast<std::uint64_t>(row - 1);
    std::uint64_t pixels = 1;
    for (int i = 0; i < shared->zndim; ++i) {
        const auto side = static_cast<std::uint64_t>(shared->znaxis[i]);
        const auto tile = static_cast<std::uint64_t>(shared->tilesize[i]);
        const std::uint64_t across = (side + tile - 1) / tile;
        const std::uint64_t start = index % across * tile;
        index /= across;
        pixels *= std::min(tile, side - start);
    }
    return pixels;
}

// cfitsio's value of a compressed image's quantize level when its floating
// samples are stored as they are (imcompress.c, NO_QUANTIZE).
constexpr float cfitsio_no_quantize = 9999.0f;

// Whether cfitsio takes every byte of a tile that unpacks to `width` bytes
// a pixel as the tile's samples, and nothing beyond. For floating samples
// stored as they are (no quantization) it reads floats from a tile of 4
// bytes a pixel and doubles from any other, whatever the tile holds, so the
// tile must hold them at ZBITPIX's own width; otherwise it takes 1-, 2- and
// 4-byte integers at their width, and leaves a tile of 8-byte values
// unwritten.
bool width_taken_whole(const FITSfile* shared, std::uint64_t width) {
    const bool as_stored = shared->quantize_level == cfitsio_no_quantize && shared->zbitpix != BYTE_IMG;
    if (as_stored) return shared->zbitpix < 0 && width == static_cast<std::uint64_t>(-shared->zbitpix / 8);
    return width == 1 || width == 2 || width == 4;
}

// A column of the table that holds tiles, and the width of its elements;
// number 0 where the table has no such column.
struct Column {
    int number = 0;
    LONGLONG width = 0;
};

// A tile's entry in a column: its elements and where they begin.
struct Entry {
    LONGLONG count = 0;
    std::uint64_t at = 0;
};

// The image's tiles, checked one after the other: the table's columns and
// heap, and what the checks reuse from tile to tile.
class TileChecks {
public:
    TileChecks(fitsfile* file, const FitsBytes& bytes, const std::string& path)
        : file_(file),
          shared_(file->Fptr),
          bytes_(bytes),
          path_(path),
          heap_(static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start + shared_->heapstart)),
          heap_size_(shared_->heapsize),
          compressed_(column(shared_->cn_compressed)),
          stored_(column(shared_->cn_uncompressed)),
          gzipped_(column(shared_->cn_gzip_data)) {}

    // Tile `row`: its entries in the columns in their order, then the tile
    // cfitsio will unpack.
    void check(LONGLONG row) {
        const std::uint64_t pixels = tile_pixels(shared_, row);
        const Entry packed = entry(compressed_, row);
        const Entry as_stored = entry(stored_, row);
        const Entry floats = entry(gzipped_, row);
        if (packed.count == 0) {
            check_uncompressed(row, pixels, as_stored, floats);
            return;
        }
        const TileEntry tile{row, packed.count, packed.at, static_cast<std::uint64_t>(packed.count * compressed_.width),
                             pixels};
        const std::uint64_t width = unpacked_width(tile);
        if (!width_taken_whole(shared_, width))
            throw damaged_tile(path_, row, "unpacks to " + std::to_string(width) + " bytes a pixel, which its image (ZBITPIX = " +
                                               std::to_string(shared_->zbitpix) + ") cannot take");
    }

private:
    Column column(int number) const {
        Column c;
        if (number < 1) return c;
        int status = 0;
        int type = 0;
        LONGLONG repeat = 0;
        fits_get_coltypell(file_, number, &type, &repeat, &c.width, &status);
        check_fits(status, path_, "cannot read the tile-compressed image's table");
        if (type >= 0 || c.width < 1)
            throw ImageIoError(path_, "the tile-compressed image is damaged: its tiles are not stored as arrays of "
                                      "their own");
        c.number = number;
        return c;
    }

    Entry entry(const Column& c, LONGLONG row) const {
        Entry e;
        if (c.number == 0) return e;
        int status = 0;
        LONGLONG offset = 0;
        fits_read_descriptll(file_, c.number, row, &e.count, &offset, &status);
        check_fits(status, path_, "cannot read the tile-compressed image's table");
        if (e.count < 0 || offset < 0 || e.count > heap_size_ / c.width || offset > heap_size_ - e.count * c.width)
            throw damaged_tile(path_, row, "lies outside the table's data");
        e.at = heap_ + static_cast<std::uint64_t>(offset);
        return e;
    }

    // An empty compressed tile: cfitsio takes the tile stored as it is
    // where that column is there, and else the tile gzipped whole.
    void check_uncompressed(LONGLONG row, std::uint64_t pixels, const Entry& as_stored, const Entry& floats) const {
        if (stored_.number != 0) {
            if (static_cast<std::uint64_t>(as_stored.count) != pixels)
                throw damaged_tile(path_, row, "holds " + std::to_string(as_stored.count) + " samples for its " +
                                                   std::to_string(pixels) + " pixels");
            return;
        }
        if (gzipped_.number == 0) throw damaged_tile(path_, row, "holds no data");
        if (shared_->zbitpix > 0) throw damaged_tile(path_, row, "is stored as floating samples in an image of integers");
        const auto own_width = static_cast<std::uint64_t>(std::abs(shared_->zbitpix)) / 8;
        const TileEntry tile{row, floats.count, floats.at, static_cast<std::uint64_t>(floats.count * gzipped_.width),
                             pixels};
        check_gzipped_whole_tile(bytes_, tile, own_width, path_);
    }

    // What the compressed tile unpacks to, in bytes a pixel, once its
    // codec's check passes it.
    std::uint64_t unpacked_width(const TileEntry& tile) {
        switch (shared_->compress_type) {
            case GZIP_1:
            case GZIP_2: return check_gzip_tile(bytes_, tile, path_);
            case RICE_1: return check_rice_tile(bytes_, tile, shared_, scratch_, path_);
            case HCOMPRESS_1: return check_hcompress_tile(bytes_, tile, scratch_, path_);
            case PLIO_1: return check_plio_tile(file_, compressed_.number, tile, scratch_, path_);
            default: return 4;  // cfitsio refuses the others itself
        }
    }

    fitsfile* file_;
    const FITSfile* shared_;
    const FitsBytes& bytes_;
    const std::string& path_;
    std::uint64_t heap_;  // where the table's heap begins in the file
    LONGLONG heap_size_;
    Column compressed_;
    Column stored_;
    Column gzipped_;
    TileScratch scratch_;
};

}  // namespace

ImageIoError damaged_tile(const std::string& path, LONGLONG row, const std::string& why) {
    return ImageIoError(path, "the tile-compressed image is damaged: its tile " + std::to_string(row) + " " + why);
}

bool read_tile(const FitsBytes& bytes, const TileEntry& tile, TileScratch& scratch) {
    scratch.bytes.resize(static_cast<std::size_t>(tile.length) + 8);
    return bytes.read(tile.at, scratch.bytes.data(), static_cast<std::size_t>(tile.length)) == tile.length;
}

void check_tiles(fitsfile* file, const FitsBytes& bytes, const std::string& path) {
    TileChecks tiles(file, bytes, path);
    for (LONGLONG row = 1; row <= file->Fptr->numrows; ++row) tiles.check(row);
}

}  // namespace quor::imageio::detail::fits
