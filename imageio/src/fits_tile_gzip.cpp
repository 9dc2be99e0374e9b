// Tiles compressed with gzip: cfitsio unpacks them with zlib into a buffer
// it grows for as long as the stream gives no progress (zcompress.c,
// uncompress2mem_from_mem, takes zlib's "no progress" for "more room"), so a
// stream that ends early would have it grow the buffer for ever. Each tile
// is unpacked here first into a small buffer that is overwritten, and
// refused unless it ends, whole, at a size its tile can have.

#include <zlib.h>

#include <algorithm>
#include <new>

#include "fits_tile_codecs.h"

namespace quor::imageio::detail::fits {
namespace {

// The gzip stream of `count` bytes at `at`, fed to zlib a stretch at a time.
class GzipTile {
public:
    GzipTile(const FitsBytes& bytes, std::uint64_t at, std::uint64_t count) : bytes_(bytes), at_(at), count_(count) {
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~GzipTile() { inflateEnd(&stream_); }
    GzipTile(const GzipTile&) = delete;
    GzipTile& operator=(const GzipTile&) = delete;

    // What the stream unpacks to, in bytes; nothing where it is not whole
    // or would be more than `most`.
    std::optional<std::uint64_t> unpacked_bytes(std::uint64_t most) {
        int result = Z_OK;
        while (result != Z_STREAM_END && stream_.total_out <= most) {
            if (stream_.avail_in == 0 && !refill()) break;
            stream_.next_out = out_.data();
            stream_.avail_out = static_cast<uInt>(out_.size());
            result = inflate(&stream_, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) break;
        }
        const bool whole = result == Z_STREAM_END && stream_.total_out <= most;
        return whole ? std::optional<std::uint64_t>(stream_.total_out) : std::nullopt;
    }

private:
    // The next stretch of the stream; false where none is left.
    bool refill() {
        const std::size_t got = bytes_.read(
            at_ + read_, in_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), count_ - read_)));
        if (got == 0) return false;
        read_ += got;
        stream_.next_in = in_.data();
        stream_.avail_in = static_cast<uInt>(got);
        return true;
    }

    const FitsBytes& bytes_;
    std::uint64_t at_;
    std::uint64_t count_;
    std::uint64_t read_ = 0;
    z_stream stream_{};
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(std::size_t{1} << 16);
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(std::size_t{1} << 16);
};

// What the tile unpacks to, in bytes, where it is whole and no more than 8
// bytes a pixel; else the refusal.
std::uint64_t unpacked_tile_bytes(const FitsBytes& bytes, const TileEntry& tile, const std::string& path) {
    const std::optional<std::uint64_t> size = GzipTile(bytes, tile.at, tile.length).unpacked_bytes(8 * tile.pixels);
    if (!size) throw damaged_tile(path, tile.row, "is cut short or damaged, or larger than its tile");
    return *size;
}

}  // namespace

std::uint64_t check_gzip_tile(const FitsBytes& bytes, const TileEntry& tile, const std::string& path) {
    const std::uint64_t size = unpacked_tile_bytes(bytes, tile, path);
    const std::uint64_t width = size / tile.pixels;
    if (size % tile.pixels != 0 || (width != 1 && width != 2 && width != 4 && width != 8))
        throw damaged_tile(path, tile.row, "unpacks to a size its tile cannot have");
    return width;
}

void check_gzipped_whole_tile(const FitsBytes& bytes, const TileEntry& tile, std::uint64_t own_width,
                              const std::string& path) {
    if (unpacked_tile_bytes(bytes, tile, path) != tile.pixels * own_width)
        throw damaged_tile(path, tile.row, "unpacks to a size its tile cannot have");
}

}  // namespace quor::imageio::detail::fits
