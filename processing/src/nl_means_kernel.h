#pragma once

// The vectorised heart of the colour non-local-means denoiser, shared by
// nl_means.cpp (which cuts the picture into tiles) and nl_means_kernel.cpp
// (the Highway code, compiled once per SIMD target). Private to the
// processing library.
//
// One call denoises one pass (brightness, or the two colour channels
// together) over one tile of output pixels. Its arithmetic is exactly the
// integer arithmetic of OpenCV's fastNlMeansDenoising (of the release
// README names, "Outside code reproduced") with a 7 x 7 template and a
// 21 x 21 search window: squared differences summed over the template
// and the channels, the index (sum >> 6) into a fixed-point weight table,
// and the weighted sums over every pixel of the search window. Integer sums
// do not depend on the order in which they are formed, which is what lets
// the work be reordered and vectorised without changing a single result.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::nl_means {

inline constexpr int template_radius = 3;                       // 7 x 7 template
inline constexpr int search_radius = 10;                        // 21 x 21 search window
inline constexpr int margin = search_radius + template_radius;  // border a tile needs

// Rows of distances are whole numbers of this many columns: a multiple of
// every vector length in 16-bit lanes (32 lanes of a 512-bit vector), so
// that rows are processed in whole vectors on every target. Lanes past the
// columns that matter compute values that are never used.
inline constexpr int column_granule = 32;

// Tiles are at most this large. The caller picks each picture's tile size
// so that the tiles cover it with little waste.
//
// Columns: a tile's distances are computed for its columns and the search
// radius on either side (the mirrored offsets reach that far), and
// 236 + 2 * 10 = 256 is a whole number of granules, so a full tile wastes no
// lane of its distance rows.
//
// Rows: each offset computes distances for the tile's rows, up to
// search_radius rows above them (the mirrored offsets again) and the
// template's reach of 3 rows above and below. At 64 rows that extra work is
// about a sixth (5 rows above on average, and 6), while the tile's weighted
// sums (3 x 64 x 256 32-bit integers, 192 KiB for the colour pass) stay in a
// core's level-2 cache, through which each group of offsets in flight passes
// once. 96 rows measured no more than 2 % faster on a 500 x 333 picture.
inline constexpr int max_tile_rows = 64;
inline constexpr int max_tile_columns = 236;
static_assert((max_tile_columns + 2 * search_radius) % column_granule == 0,
              "a full tile's distance rows are whole granules");

// The planes hold this many columns left of a tile's border, and as many
// again plus two granules on the right, all filled from the picture. The
// kernel's loads of bytes reach search_radius columns left of the border (an
// offset's shifted row) and, on the right, a granule and the search radius
// past the last granule of a distance row, plus one load's width. 64 bytes,
// one 512-bit vector, covers even a load of a whole vector of bytes at
// either end, so no load can leave the planes on any target.
inline constexpr int plane_pad = 64;

// Columns of the planes a tile reads: for a tile of max_tile_columns, the
// border and the padding on both sides (see PassJob::planes).
inline constexpr std::ptrdiff_t tile_plane_columns = max_tile_columns + 2 * margin + 2 * plane_pad + 2 * column_granule;

struct PassJob {
    // The tile's planes with their border, rows `stride` bytes apart: row i,
    // column j of channel c is planes[c][i * stride + j], for i in
    // [0, rows + 2 * margin) and j in [-plane_pad, tile_plane_columns -
    // plane_pad). Output pixel (r, x) of the tile sits at plane row
    // r + margin, column x + margin. The tile may be a window into planes of
    // a whole band of rows: bytes outside that range are never used, but
    // loads whose results are thrown away may read them, so they must be
    // readable (and, for the sake of checking tools, initialised).
    const std::uint8_t* planes[2];
    std::ptrdiff_t stride;
    int channels;  // 1 (brightness) or 2 (the two colour channels)
    int rows;      // 1 .. max_tile_rows
    int columns;   // 1 .. max_tile_columns

    // weights[i] for i in 0 .. cut; weights[cut] is 0, and every index past
    // the cut weighs 0 too, so indices are clamped to it. The array goes on
    // with zeros to at least cut + table_padding entries.
    //
    // The kernel keeps the weights in 16-bit lanes: the largest is
    // weights[0] = 19096 (OpenCV's fixed-point unit, INT_MAX / (21 * 21 *
    // 255)), which fits a signed 16-bit integer, so the signed 16 x 16-bit
    // multiplies that accumulate weights times samples see them unchanged;
    // a weight times a sample (at most 255), even two such products summed,
    // fits a 32-bit integer, and so do all 441 of a pixel's summed
    // (441 * 19096 * 255 = 2147440680, below 2^31).
    const std::int32_t* weights;
    int cut;

    // Output: for each tile pixel (r, x) and channel c, OpenCV's rounded
    // quotient of the weighted sum by the sum of the weights,
    // (sum + weights / 2) / weights in unsigned arithmetic, as a byte at
    // out[c][r * out_stride + x]. Only the first `columns` bytes of each row
    // are written.
    std::uint8_t* out[2];
    std::ptrdiff_t out_stride;
};

// Zeros after the cut in the caller's table: 64 entries, a 512-bit vector of
// 32-bit weights four times over. The kernel reads no index past the cut
// (indices are clamped to it), so this is a margin, not a need.
inline constexpr int table_padding = 64;

// Working memory of one thread: reused from tile to tile, so that its pages
// are touched once per band, not once per tile.
struct Scratch {
    std::vector<std::uint8_t> bytes;
};

// Runs one pass with the best SIMD target this CPU supports (or the one
// pinned for tests).
void run_pass(const PassJob& job, Scratch& scratch);

}  // namespace quor::nl_means
