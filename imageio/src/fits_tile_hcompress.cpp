// HCOMPRESS tiles. cfitsio's HCOMPRESS decoder (fits_hdecompress.c: decode,
// dodecode, and their forms for 64-bit pixels, which read the same stream)
// reads its stream on trust, byte after byte as it needs them, and makes a
// picture of whatever lies past the tile's end. The stream is followed here
// through what the decoder reads, before cfitsio unpacks any tile.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "fits_tile_codecs.h"

namespace quor::imageio::detail::fits {
namespace {

// The bits of a tile, read in order from a given byte, first the highest
// bit of each byte, as cfitsio's HCOMPRESS decoder reads them: a byte is
// read when one of its bits is needed, so the decoder stays within the tile
// exactly as long as the bits it takes do. The tile's `length` bytes are
// followed by 8 more of any value, read over and never used.
class TileBits {
public:
    TileBits(const std::uint8_t* data, std::uint64_t length, std::uint64_t first_byte)
        : data_(data), end_(8 * length), at_(8 * first_byte) {}

    // The next 8 bits, first in the top bit, whether the tile holds them
    // or not; at least 57 bits from `at_` are in the window.
    unsigned peek8() const {
        std::uint64_t w = 0;
        std::memcpy(&w, data_ + at_ / 8, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return static_cast<unsigned>((w << (at_ % 8)) >> 56);
    }
    // Whether the tile holds `n` more bits.
    bool has(unsigned n) const { return at_ + n <= end_; }
    void advance(unsigned n) { at_ += n; }
    // The next `n` bits (at most 8), or nothing when the tile holds fewer.
    std::optional<unsigned> take(unsigned n) {
        if (!has(n)) return std::nullopt;
        const unsigned value = peek8() >> (8 - n);
        at_ += n;
        return value;
    }
    // Passes over `n` bits; false when the tile holds fewer.
    bool skip(std::uint64_t n) {
        if (n > end_ - std::min(at_, end_)) return false;
        at_ += n;
        return true;
    }
    // The rest of the byte under way is left unread.
    void to_next_byte() { at_ = (at_ + 7) / 8 * 8; }

private:
    const std::uint8_t* data_;
    std::uint64_t end_;
    std::uint64_t at_;
};

// HCOMPRESS's fixed code for the 4-bit values of its quadtrees. Codes of 3
// bits give 1, 2, 4 and 8 (000 to 011); of 4 bits (1000 to 1100) 3, 5, 10,
// 12 and 15; of 5 bits (11010 to 11110) 6, 7, 9, 11 and 13; of 6 bits 0
// (111110) and 14 (111111). The table holds each code's value and length
// under every 6 bits that begin with it.
struct HcompressCode {
    std::uint8_t value;
    std::uint8_t bits;
};
constexpr std::array<HcompressCode, 64> hcompress_codes = [] {
    std::array<HcompressCode, 64> table{};
    const struct {
        unsigned code, bits, value;
    } codes[] = {{0b000, 3, 1},    {0b001, 3, 2},    {0b010, 3, 4},    {0b011, 3, 8},     {0b1000, 4, 3},
                 {0b1001, 4, 5},   {0b1010, 4, 10},  {0b1011, 4, 12},  {0b1100, 4, 15},   {0b11010, 5, 6},
                 {0b11011, 5, 7},  {0b11100, 5, 9},  {0b11101, 5, 11}, {0b11110, 5, 13},  {0b111110, 6, 0},
                 {0b111111, 6, 14}};
    for (const auto& c : codes)
        for (unsigned rest = 0; rest < (1u << (6 - c.bits)); ++rest)
            table[(c.code << (6 - c.bits)) | rest] = {static_cast<std::uint8_t>(c.value), static_cast<std::uint8_t>(c.bits)};
    return table;
}();

// The value of the code that comes next, or nothing past the tile's end.
std::optional<unsigned> hcompress_code(TileBits& bits) {
    const HcompressCode code = hcompress_codes[bits.peek8() >> 2];
    if (!bits.has(code.bits)) return std::nullopt;
    bits.advance(code.bits);
    return code.value;
}

// One quadrant of an HCOMPRESS tile is followed through its bit planes, as
// cfitsio's decoder (fits_hdecompress.c, qtree_decode) reads them: each
// plane a 4-bit format code, then either the plane's 2 x 2 blocks written
// directly, one 4-bit value each, or a quadtree of them, a code for its
// root and then, level after level, a code for each block that is not
// empty, the last block first. A block's value has a bit for each of its
// pixels: 8 for the first of its first row, 4 for the second, 2 and 1 for
// those of its second row.

// The quadtree's depth for a quadrant whose longer side is `longer`: log2
// of it rounded up, computed as the decoder computes it.
int quadtree_depth(std::uint64_t longer) {
    int log2n = static_cast<int>(std::log(static_cast<double>(static_cast<float>(longer))) / std::log(2.0) + 0.5);
    if (longer > (std::uint64_t{1} << log2n)) log2n += 1;
    return log2n;
}

// A plane written directly: each block's value, two a byte, added to `any`.
Stream direct_plane(TileBits& bits, std::vector<std::uint8_t>& any) {
    for (std::uint8_t& value : any) {
        const std::optional<unsigned> v = bits.take(4);
        if (!v) return Stream::overruns;
        value = static_cast<std::uint8_t>(value | *v);
    }
    return Stream::within;
}

// The codes of the two blocks of a level's row that a parent's `pair` of
// bits sets (the first column's above the second's), the second block
// first; `pj` is the parent's column, `ny` the row's length.
Stream read_pair(TileBits& bits, unsigned pair, std::uint64_t pj, std::uint8_t* row, std::uint64_t ny) {
    for (const std::uint64_t j : {2 * pj + 1, 2 * pj}) {
        if (j >= ny || (pair >> (j == 2 * pj ? 1 : 0) & 1u) == 0) continue;
        const std::optional<unsigned> v = hcompress_code(bits);
        if (!v) return Stream::overruns;
        row[j] = static_cast<std::uint8_t>(*v);
    }
    return Stream::within;
}

// The next level of a quadtree, `nx` x `ny` blocks, from `scratch.level`:
// each block's bits become the next level's blocks, each of which takes a
// code where its bit is set, the last block first. The new level takes the
// old one's place.
Stream read_level(TileBits& bits, std::uint64_t nx, std::uint64_t ny, HcompressScratch& scratch) {
    const std::uint64_t parent_cols = (ny + 1) / 2;
    scratch.next.assign(nx * ny, 0);
    for (std::uint64_t i = nx; i-- > 0;) {
        const std::uint8_t* parent = scratch.level.data() + (i / 2) * parent_cols;
        std::uint8_t* row = scratch.next.data() + i * ny;
        // A block's two bits for this row.
        const unsigned shift = (i & 1) != 0 ? 0 : 2;
        for (std::uint64_t pj = parent_cols; pj-- > 0;) {
            const unsigned pair = parent[pj] >> shift & 3u;
            if (pair == 0) continue;
            const Stream s = read_pair(bits, pair, pj, row, ny);
            if (s != Stream::within) return s;
        }
    }
    scratch.level.swap(scratch.next);
    return Stream::within;
}

// A plane written as a quadtree of depth `log2n` over a quadrant of `rows`
// x `cols` pixels, its blocks added to `scratch.any`.
Stream quadtree_plane(TileBits& bits, std::uint64_t rows, std::uint64_t cols, int log2n, HcompressScratch& scratch) {
    const std::optional<unsigned> root = hcompress_code(bits);
    if (!root) return Stream::overruns;
    scratch.level.assign(1, static_cast<std::uint8_t>(*root));
    // The sides of the levels between the root's and the blocks': each the
    // one after it halved, rounded up.
    std::uint64_t nx = 1, ny = 1, fx = rows, fy = cols;
    std::uint64_t c = std::uint64_t{1} << log2n;
    for (int k = 1; k < log2n; ++k) {
        c >>= 1;
        nx <<= 1;
        ny <<= 1;
        if (fx <= c) nx -= 1; else fx -= c;
        if (fy <= c) ny -= 1; else fy -= c;
        const Stream s = read_level(bits, nx, ny, scratch);
        if (s != Stream::within) return s;
    }
    std::vector<std::uint8_t>& any = scratch.any;
    if (scratch.level.size() != any.size()) return Stream::malformed;
    for (std::size_t b = 0; b < any.size(); ++b) any[b] = static_cast<std::uint8_t>(any[b] | scratch.level[b]);
    return Stream::within;
}

// One bit plane: its format code, then the plane in that format.
Stream follow_plane(TileBits& bits, std::uint64_t rows, std::uint64_t cols, int log2n, HcompressScratch& scratch) {
    const std::optional<unsigned> format = bits.take(4);
    if (!format) return Stream::overruns;
    if (*format == 0) return direct_plane(bits, scratch.any);
    if (*format != 0xf) return Stream::malformed;
    return quadtree_plane(bits, rows, cols, log2n, scratch);
}

// The pixels that some plane gives a bit in the blocks `any` of a quadrant
// of `rows` x `cols`: of a block, all four, or at its last row or column
// those of its first.
std::uint64_t pixels_set(const std::vector<std::uint8_t>& any, std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t block_rows = (rows + 1) / 2;
    const std::uint64_t block_cols = (cols + 1) / 2;
    std::uint64_t set = 0;
    for (std::uint64_t i = 0; i < block_rows; ++i) {
        const unsigned row_mask = 2 * i + 1 < rows ? 0xf : 0xc;
        for (std::uint64_t j = 0; j < block_cols; ++j) {
            const unsigned mask = row_mask & (2 * j + 1 < cols ? 0xf : 0xa);
            set += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(any[i * block_cols + j]) & mask));
        }
    }
    return set;
}

// A quadrant of `rows` x `cols` pixels (cfitsio's nqx and nqy) in `planes`
// bit planes; `signs` grows by the number of its pixels that some plane
// gives a bit, each of which has a sign bit after the planes.
Stream follow_quadrant(TileBits& bits, std::uint64_t rows, std::uint64_t cols, unsigned planes,
                       HcompressScratch& scratch, std::uint64_t& signs) {
    const int log2n = quadtree_depth(std::max(rows, cols));
    // The blocks' bits over all planes: a pixel is 0 where no plane sets its bit.
    scratch.any.assign(((rows + 1) / 2) * ((cols + 1) / 2), 0);
    for (unsigned plane = 0; plane < planes; ++plane) {
        const Stream s = follow_plane(bits, rows, cols, log2n, scratch);
        if (s != Stream::within) return s;
    }
    signs += pixels_set(scratch.any, rows, cols);
    return Stream::within;
}

// Follows the stream of a tile of `length` bytes (and 8 more to read over),
// whose sides are `nx` and `ny` (the first varying slower), through what the
// decoder reads: 25 bytes of head (the code's mark, the two sides, the
// scale, the sum, and the bit planes of the three kinds of quadrant); the
// bit planes of the four quadrants and a 4-bit end code; then, from the
// next byte, a sign bit for every pixel that is not 0.
Stream hcompress_stream_within(const std::uint8_t* data, std::uint64_t length, std::uint64_t nx, std::uint64_t ny,
                               HcompressScratch& scratch) {
    constexpr std::uint64_t head = 25;
    if (length < head) return Stream::overruns;
    const unsigned planes[3] = {data[22], data[23], data[24]};
    TileBits bits(data, length, head);
    // The quadrants as the decoder takes them: rows, columns, and which of
    // the three bit-plane counts each uses.
    const struct {
        std::uint64_t rows, cols;
        unsigned planes;
    } quadrants[] = {{(nx + 1) / 2, (ny + 1) / 2, planes[0]},
                     {(nx + 1) / 2, ny / 2, planes[1]},
                     {nx / 2, (ny + 1) / 2, planes[1]},
                     {nx / 2, ny / 2, planes[2]}};
    std::uint64_t signs = 0;
    for (const auto& q : quadrants) {
        const Stream s = follow_quadrant(bits, q.rows, q.cols, q.planes, scratch, signs);
        if (s != Stream::within) return s;
    }
    const std::optional<unsigned> end = bits.take(4);
    if (!end) return Stream::overruns;
    if (*end != 0) return Stream::malformed;
    bits.to_next_byte();
    return bits.skip(signs) ? Stream::within : Stream::overruns;
}

// A big-endian 32-bit integer at byte `i` of the tile.
std::int32_t be32(const std::vector<std::uint8_t>& tile, std::size_t i) {
    return static_cast<std::int32_t>(std::uint32_t{tile[i]} << 24 | std::uint32_t{tile[i + 1]} << 16 |
                                     std::uint32_t{tile[i + 2]} << 8 | tile[i + 3]);
}

}  // namespace

std::uint64_t check_hcompress_tile(const FitsBytes& bytes, const TileEntry& tile, TileScratch& scratch,
                                   const std::string& path) {
    constexpr const char* overrun = "is cut short or damaged: its HCOMPRESS codes run past its end";
    if (!read_tile(bytes, tile, scratch)) throw damaged_tile(path, tile.row, overrun);
    const std::vector<std::uint8_t>& data = scratch.bytes;
    if (tile.length < 10 || data[0] != 0xDD || data[1] != 0x99)
        throw damaged_tile(path, tile.row, "does not begin as HCOMPRESS data does");
    const std::int32_t nx = be32(data, 2);
    const std::int32_t ny = be32(data, 6);
    if (nx < 1 || ny < 1 || static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny) != tile.pixels)
        throw damaged_tile(path, tile.row, "states a size other than its own");
    // cfitsio's decoder works on 2 x 2 blocks, and writes outside its
    // buffers for a side of 1, which no writer makes.
    if (nx < 2 || ny < 2) throw damaged_tile(path, tile.row, "states a side of 1 pixel, which HCOMPRESS data cannot have");
    switch (hcompress_stream_within(data.data(), tile.length, static_cast<std::uint64_t>(nx),
                                    static_cast<std::uint64_t>(ny), scratch.hcompress)) {
        case Stream::within: break;
        case Stream::overruns: throw damaged_tile(path, tile.row, overrun);
        case Stream::malformed: throw damaged_tile(path, tile.row, "holds HCOMPRESS codes that cannot be decoded");
    }
    // Taken at 4 bytes a pixel, as the tiles of every codec but gzip and Rice.
    return 4;
}

}  // namespace quor::imageio::detail::fits
