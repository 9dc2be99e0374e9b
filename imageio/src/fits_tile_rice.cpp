// Rice-compressed tiles. cfitsio's Rice decoder (ricecomp.c: fits_rdecomp,
// and its forms for 2- and 1-byte pixels) checks that it stayed within a
// tile's bytes only at the end of each block of pixels, after reading on
// past them: a damaged stream (a run of zero bits where a pixel's code
// should end, say) makes it read beyond the tile's buffer, and a read off
// the end of the heap ends the process. The decoder reads a byte only when
// it needs one of its bits, so it stays within the tile exactly when the
// bits its codes take fit in the tile's: after the first pixel's bytes and
// the byte it reads with them, each block's code, then per pixel a run of
// zeros, a one and the code's count of bits (or the pixel's whole width,
// for the code that stores pixels whole; nothing, for the one that repeats
// the last pixel).

#include <algorithm>
#include <bit>
#include <cstring>

#include "fits_tile_codecs.h"

namespace quor::imageio::detail::fits {
namespace {

// The codes of a Rice stream of `bytepix` bytes a pixel: the bits of each
// block's code, its value for pixels stored whole, and the bytes of the
// first pixel, stored as they are.
struct RiceCodes {
    int code_bits;
    int whole_code;
    std::uint64_t first_bytes;

    explicit RiceCodes(int bytepix)
        : code_bits(bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5),
          whole_code(bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25),
          first_bytes(bytepix == 1 ? 1 : bytepix == 2 ? 2 : 4) {}
    std::uint64_t pixel_bits() const { return std::uint64_t{1} << code_bits; }
};

// The bits a tile's codes take, counted as the decoder reads them, in a
// tile of `length` bytes followed by 8 more of any value to read over.
class RiceBits {
public:
    RiceBits(const std::uint8_t* data, std::uint64_t length, const RiceCodes& codes)
        : data_(data), codes_(codes), end_(8 * length), at_(8 * codes.first_bytes) {}

    // Follows the next block of `n` pixels; false as soon as its bits
    // outrun the tile.
    bool block_within(std::uint64_t n) {
        const int fs = static_cast<int>(window() >> (64 - codes_.code_bits)) - 1;
        at_ += static_cast<std::uint64_t>(codes_.code_bits);
        if (at_ > end_) return false;
        if (fs < 0) return true;
        if (fs == codes_.whole_code) {
            at_ += n * codes_.pixel_bits();
            return at_ <= end_;
        }
        return coded_pixels_within(n, fs);
    }

private:
    // The stream's bits from `at_` on, first in the top bit: at least 57 of
    // them, then zeros.
    std::uint64_t window() const {
        std::uint64_t w = 0;
        std::memcpy(&w, data_ + at_ / 8, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w << (at_ % 8);
    }

    // A block's `n` pixels coded with `fs` bits each after their run of
    // zeros and their one. Pixels are taken from one window while their
    // bits lie in it.
    bool coded_pixels_within(std::uint64_t n, int fs) {
        std::uint64_t w = 0;
        std::uint64_t real = 0;  // of w's bits, from the top
        // A pixel's bits: its zeros, its one, and the code's count.
        const auto pixel = [&] { return static_cast<std::uint64_t>(std::countl_zero(w)) + 1 + static_cast<std::uint64_t>(fs); };
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t take = pixel();
            if (w == 0 || take > real) {
                if (!next_window(w)) return false;
                real = 64 - at_ % 8;
                take = pixel();
            }
            at_ += take;
            if (at_ > end_) return false;
            if (take < real) {
                w <<= take;
                real -= take;
            } else {
                w = 0;
                real = 0;
            }
        }
        return true;
    }

    // The window at `at_`, passing over whole windows of zeros (a run that
    // goes on); false where the run outruns the tile.
    bool next_window(std::uint64_t& w) {
        w = window();
        while (w == 0) {
            at_ += 56;
            if (at_ > end_) return false;
            w = window();
        }
        return true;
    }

    const std::uint8_t* data_;
    RiceCodes codes_;
    std::uint64_t end_;
    std::uint64_t at_;  // the next unread bit
};

// Whether the codes of a tile of `pixels` in `data` (`length` bytes, then
// 8 more to read over), coded in blocks of `block` pixels of `bytepix`
// bytes, fit in the tile, stopping as soon as they outrun it.
bool rice_stream_within(const std::uint8_t* data, std::uint64_t length, std::uint64_t pixels, std::uint64_t block,
                        int bytepix) {
    const RiceCodes codes(bytepix);
    if (length < codes.first_bytes + 1) return false;
    RiceBits bits(data, length, codes);
    for (std::uint64_t i = 0; i < pixels;) {
        const std::uint64_t n = std::min(pixels - i, block);
        if (!bits.block_within(n)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::uint64_t check_rice_tile(const FitsBytes& bytes, const TileEntry& tile, const FITSfile* shared,
                              TileScratch& scratch, const std::string& path) {
    if (!read_tile(bytes, tile, scratch) ||
        !rice_stream_within(scratch.bytes.data(), tile.length, tile.pixels,
                            static_cast<std::uint64_t>(shared->rice_blocksize), shared->rice_bytepix))
        throw damaged_tile(path, tile.row, "is cut short or damaged: its Rice codes run past its end");
    return shared->rice_bytepix == 1 ? 1 : shared->rice_bytepix == 2 ? 2 : 4;
}

}  // namespace quor::imageio::detail::fits
