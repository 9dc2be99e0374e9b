#pragma once

// The vectorised heart of the colour non-local-means denoiser, shared by
// nl_means.cpp (which prepares tiles) and nl_means_kernel.cpp (the Highway
// code compiled once per SIMD target). Private to the processing library.
//
// One call denoises one pass (brightness, or the two colour channels
// together) over one tile of output pixels. Its arithmetic is exactly the
// integer arithmetic of OpenCV's fastNlMeansDenoising with a 7 x 7 template
// and a 21 x 21 search window: squared differences summed over the template
// and the channels, the index (sum >> 6) into a fixed-point weight table,
// and the weighted sums of every pixel of the search window. Integer sums do
// not depend on the order in which they are formed, which is what lets the
// work be reordered and vectorised without changing a single result.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::nl_means {

// Geometry shared by both sides.
inline constexpr int template_radius = 3;                   // 7 x 7 template
inline constexpr int search_radius = 10;                    // 21 x 21 search window
inline constexpr int margin = search_radius + template_radius;  // border a tile needs

// A tile is `rows` x tile_columns output pixels. tile_columns + 2 * search
// radius is a multiple of every vector length in 16-bit lanes (at most 32),
// so that the per-offset rows of distances fill whole vectors.
inline constexpr int distance_columns = 128;
inline constexpr int tile_columns = distance_columns - 2 * search_radius;
inline constexpr int tile_rows = 32;

// Padding around the tile's planes and rows so that whole-vector loads
// that run past the last column stay inside the buffers. The lanes beyond
// the columns that matter compute values that are never used.
inline constexpr int plane_pad = 64;

struct PassJob {
    // The tile's planes with their border: row i, column j of channel c is
    // planes[c][i * plane_stride + j], for i in [0, rows + 2 * margin) and j
    // from -plane_pad to plane_stride - plane_pad. Output pixel (r, x) of the
    // tile sits at plane row r + margin, column x + margin.
    const std::uint8_t* planes[2];
    std::ptrdiff_t plane_stride;
    int channels;  // 1 (brightness) or 2 (the two colour channels)
    int rows;      // 1 .. tile_rows

    // weights[i] for i in 0 .. cut; weights[cut] is 0 and every index past
    // cut also weighs 0, so indices are clamped to cut.
    const std::int32_t* weights;
    int cut;

    // Output: for each tile pixel (r, x), x < tile_columns, the weighted sums
    // est[c][r * acc_stride + x] and the sum of weights wsum[...].
    std::int32_t* est[2];
    std::int32_t* wsum;
    std::ptrdiff_t acc_stride;
};

// Working memory of one thread: reused from tile to tile, so that pages are
// touched once per band, not once per tile.
struct Scratch {
    std::vector<std::uint8_t> bytes;
};

// Runs one pass with the best SIMD target this CPU supports (or the one
// pinned for tests).
void run_pass(const PassJob& job, Scratch& scratch);

}  // namespace quor::nl_means
