#include "processing/nl_means.h"

#include <opencv2/photo.hpp>

#if QUOR_OWN_DENOISER
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "nl_means_kernel.h"
#include "processing/lab_conversion.h"
#endif

namespace quor {
namespace {

cv::Mat opencv_denoise(const cv::Mat& bgr, int h) {
    cv::Mat out;
    const float strength = static_cast<float>(h);
    cv::fastNlMeansDenoisingColored(bgr, out, strength, strength, 7, 21);
    return out;
}

}  // namespace

#if !QUOR_OWN_DENOISER

bool own_denoiser_built() { return false; }

std::vector<DenoiserTarget> denoiser_targets() { return {}; }

void pin_denoiser_target(std::int64_t /*bits*/) {}

cv::Mat denoise_colored(const cv::Mat& bgr, int h, int /*bands*/) { return opencv_denoise(bgr, h); }

#else

namespace {

using nl_means::margin;
using nl_means::plane_pad;

constexpr int lowest_h = 1;
constexpr int highest_h = 10;

// Where OpenCV's default border (reflect without repeating the edge) takes
// position p of a line of `length` samples; it reflects as often as needed,
// so it also covers borders wider than the picture.
int reflect_101(int p, int length) {
    if (length == 1) return 0;
    const int period = 2 * (length - 1);
    p = std::abs(p) % period;
    return p < length ? p : period - p;
}

// OpenCV's weight table for one pass, up to and including the first entry
// that is 0, the cut (every later one is 0 too: the table never increases). The
// arithmetic follows OpenCV's own, type for type: the average distance is
// approximated by a shift of 6 (64 is the first power of two at or above 49
// template pixels), the weights are fixed point with the largest multiplier
// that keeps 21 * 21 * 255 * weight within an int, and weights below a
// thousandth of the multiplier count as 0.
std::vector<std::int32_t> weight_table(int h, int channels) {
    const int fixed_point = INT_MAX / (21 * 21 * 255);
    constexpr int shift = 6;
    const double index_to_distance = static_cast<double>(1 << shift) / (7 * 7);
    const float hf = static_cast<float>(h);
    const float spread = hf * hf * channels;  // float, as in OpenCV
    std::vector<std::int32_t> table;
    for (int index = 0;; ++index) {
        const double distance = index * index_to_distance;
        const double w = std::exp(-distance / spread);
        int weight = cvRound(fixed_point * w);
        if (weight < 0.001 * fixed_point) weight = 0;
        table.push_back(weight);
        if (weight == 0) break;
    }
    // Zeros beyond the cut, for the kernel's whole-vector reads.
    table.resize(table.size() + nl_means::table_padding, 0);
    return table;
}

struct Tables {
    std::vector<std::int32_t> brightness;  // one channel
    std::vector<std::int32_t> colour;      // two channels
    int brightness_cut;                    // the index of each table's first 0
    int colour_cut;
};

int cut_of(const std::vector<std::int32_t>& table) {
    return static_cast<int>(std::find(table.begin(), table.end(), 0) - table.begin());
}

const Tables& tables_for(int h) {
    static std::once_flag once[highest_h + 1];
    static Tables tables[highest_h + 1];
    std::call_once(once[h], [h] {
        tables[h].brightness = weight_table(h, 1);
        tables[h].colour = weight_table(h, 2);
        tables[h].brightness_cut = cut_of(tables[h].brightness);
        tables[h].colour_cut = cut_of(tables[h].colour);
    });
    return tables[h];
}

// Everything one worker needs, allocated once and reused for all its bands.
struct BandMemory {
    nl_means::Scratch scratch;
    // The L, a and b planes of the picture rows the current row of tiles
    // sees, with their borders: row i is picture row y0 - margin + i
    // reflected into the picture, column j picture column j - lead
    // reflected likewise.
    std::vector<std::uint8_t> lab;
    // The denoised L, a and b planes of the current row of tiles.
    std::vector<std::uint8_t> denoised;
    std::vector<int> border_columns;  // the picture column each border column reflects
};

// Tiles as large as allowed, but of equal size across the picture: a tile
// costs nearly as much whether it is full or not, so a picture 500 wide is
// cut into three tiles of 167 columns, not two full ones and a sliver.
int tile_length(int length, int longest) {
    const int tiles = (length + longest - 1) / longest;
    return (length + tiles - 1) / tiles;
}

constexpr int plane_rows = nl_means::max_tile_rows + 2 * margin;
// Picture column 0 sits this far into a row of the Lab planes: the border
// and the padding a tile at the left edge reads.
constexpr int lead = margin + plane_pad;

// The Lab planes of a band: wide enough for the last tile's reach past the
// right edge (a tile at x0 reads plane columns x0 .. x0 + tile_plane_columns
// - 1), each row starting on a cache line.
std::ptrdiff_t lab_stride(int width) {
    const std::ptrdiff_t columns = width + nl_means::tile_plane_columns;
    return (columns + 63) / 64 * 64;
}

// Converts picture row `source` into row `i` of the Lab planes, borders
// included. The conversion is pixel by pixel, so converting the rows one at
// a time gives the bytes OpenCV's conversion of the whole picture gives
// (cvtColor with COLOR_LBGR2Lab; COLOR_Lab2LBGR back).
void fill_lab_row(const cv::Mat& bgr, int source, int i, std::ptrdiff_t stride, BandMemory& m) {
    const std::size_t plane_size = static_cast<std::size_t>(plane_rows) * stride;
    std::uint8_t* l = m.lab.data() + i * stride;
    std::uint8_t* a = l + plane_size;
    std::uint8_t* b = a + plane_size;
    const int width = bgr.cols;
    linear_bgr_row_to_lab_planes(bgr.ptr<std::uint8_t>(source), width, l + lead, a + lead, b + lead);
    // The borders, from the converted row: reflecting the Lab row is
    // converting the reflected picture row.
    const std::ptrdiff_t right = lead + width;
    for (std::size_t k = 0; k < m.border_columns.size(); ++k) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(k) < lead ? static_cast<std::ptrdiff_t>(k)
                                                                       : right + static_cast<std::ptrdiff_t>(k) - lead;
        const int from = lead + m.border_columns[k];
        l[j] = l[from];
        a[j] = a[from];
        b[j] = b[from];
    }
}

// Denoises rows [first, last) of `bgr` into the same rows of `out`, in tiles
// of at most tile_rows x tile_columns.
void denoise_rows(const cv::Mat& bgr, cv::Mat& out, int first, int last, int tile_rows, int tile_columns,
                  const Tables& tables, BandMemory& m) {
    const int height = bgr.rows;
    const int width = bgr.cols;
    const std::ptrdiff_t stride = lab_stride(width);
    const std::size_t plane_size = static_cast<std::size_t>(plane_rows) * stride;
    // Grown, never shrunk: a worker's bands all have the picture's width.
    if (m.lab.size() < 3 * plane_size) m.lab.assign(3 * plane_size, 0);
    const std::size_t denoised_size = static_cast<std::size_t>(nl_means::max_tile_rows) * width;
    if (m.denoised.size() < 3 * denoised_size) m.denoised.resize(3 * denoised_size);
    std::uint8_t* const lab[3] = {m.lab.data(), m.lab.data() + plane_size, m.lab.data() + 2 * plane_size};
    std::uint8_t* const denoised[3] = {m.denoised.data(), m.denoised.data() + denoised_size,
                                       m.denoised.data() + 2 * denoised_size};
    // Border columns left of the picture, then right of it.
    const std::ptrdiff_t right_border = stride - lead - width;
    m.border_columns.resize(static_cast<std::size_t>(lead + right_border));
    for (int k = 0; k < lead; ++k) m.border_columns[static_cast<std::size_t>(k)] = reflect_101(k - lead, width);
    for (std::ptrdiff_t k = 0; k < right_border; ++k)
        m.border_columns[static_cast<std::size_t>(lead + k)] = reflect_101(width + static_cast<int>(k), width);

    for (int y0 = first; y0 < last; y0 += tile_rows) {
        const int rows = std::min(tile_rows, last - y0);
        // Plane row i is picture row y0 - margin + i, reflected. The rows
        // the previous row of tiles saw below its own (full) rows are this
        // one's first 2 * margin: they move up instead of being converted
        // again.
        int fresh = 0;
        if (y0 != first) {
            for (std::uint8_t* plane : lab)
                std::memmove(plane, plane + static_cast<std::ptrdiff_t>(tile_rows) * stride, 2 * margin * stride);
            fresh = 2 * margin;
        }
        for (int i = fresh; i < rows + 2 * margin; ++i) fill_lab_row(bgr, reflect_101(y0 - margin + i, height), i, stride, m);

        for (int x0 = 0; x0 < width; x0 += tile_columns) {
            const int columns = std::min(tile_columns, width - x0);
            nl_means::PassJob brightness{};
            brightness.planes[0] = lab[0] + x0 + plane_pad;
            brightness.stride = stride;
            brightness.channels = 1;
            brightness.rows = rows;
            brightness.columns = columns;
            brightness.weights = tables.brightness.data();
            brightness.cut = tables.brightness_cut;
            brightness.out[0] = denoised[0] + x0;
            brightness.out_stride = width;
            nl_means::run_pass(brightness, m.scratch);

            nl_means::PassJob colour = brightness;
            colour.planes[0] = lab[1] + x0 + plane_pad;
            colour.planes[1] = lab[2] + x0 + plane_pad;
            colour.channels = 2;
            colour.weights = tables.colour.data();
            colour.cut = tables.colour_cut;
            colour.out[0] = denoised[1] + x0;
            colour.out[1] = denoised[2] + x0;
            nl_means::run_pass(colour, m.scratch);
        }
        for (int r = 0; r < rows; ++r)
            lab_planes_to_linear_bgr_row(denoised[0] + r * width, denoised[1] + r * width, denoised[2] + r * width, width,
                                         out.ptr<std::uint8_t>(y0 + r));
    }
}

}  // namespace

bool own_denoiser_built() { return true; }

cv::Mat denoise_colored(const cv::Mat& bgr, int h, int bands) {
    if (bgr.type() != CV_8UC3 || bgr.empty() || h < lowest_h || h > highest_h) return opencv_denoise(bgr, h);
    const Tables& tables = tables_for(h);
    cv::Mat out(bgr.size(), CV_8UC3);

    const int tile_rows = tile_length(bgr.rows, nl_means::max_tile_rows);
    const int tile_columns = tile_length(bgr.cols, nl_means::max_tile_columns);
    // Bands are whole runs of tile rows, so that no band pays for a partly
    // filled tile.
    const int blocks = (bgr.rows + tile_rows - 1) / tile_rows;
    // By default a few bands per thread, so that a thread slowed down by
    // something else does not hold up the rest.
    if (bands <= 0) bands = 4 * std::max(1, cv::getNumThreads());
    bands = std::min(bands, blocks);
    // One worker per thread, each taking the next band until none is left,
    // with its working memory allocated once: every new buffer costs a page
    // fault per 4 KiB on first touch, and the allocator hands large blocks
    // back to the system when they are freed.
    const int workers = std::min(bands, std::max(1, cv::getNumThreads()));
    std::atomic<int> next_band{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    cv::parallel_for_(
        cv::Range(0, workers),
        [&](const cv::Range&) {
            try {
                BandMemory memory;
                for (int b = next_band++; b < bands; b = next_band++) {
                    const int first = blocks * b / bands * tile_rows;
                    const int last = std::min(bgr.rows, blocks * (b + 1) / bands * tile_rows);
                    denoise_rows(bgr, out, first, last, tile_rows, tile_columns, tables, memory);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                next_band = bands;  // the others stop after their current band
            }
        },
        workers);
    if (failure) std::rethrow_exception(failure);
    return out;
}

#endif  // QUOR_OWN_DENOISER

}  // namespace quor
