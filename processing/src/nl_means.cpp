#include "processing/nl_means.h"

#include <opencv2/photo.hpp>

#if QUOR_OWN_DENOISER
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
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

using nl_means::acc_stride;
using nl_means::margin;
using nl_means::plane_pad;
using nl_means::plane_stride;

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

// Everything one band needs, allocated once and reused for all its tiles.
struct BandMemory {
    nl_means::Scratch scratch;
    cv::Mat lab_rows;                   // the Lab rows the current rows need
    cv::Mat lab_out;                    // the denoised Lab rows
    std::vector<int> column_map;        // tile plane column -> Lab column
    std::vector<std::uint8_t> planes;   // L, a, b planes of one tile with border
    std::vector<std::int32_t> sums;     // weighted sums and sums of weights
};

// Tiles as large as allowed, but of equal size across the picture: a tile
// costs nearly as much whether it is full or not, so a picture 500 wide is
// cut into three tiles of 167 columns, not two full ones and a sliver.
int tile_length(int length, int longest) {
    const int tiles = (length + longest - 1) / longest;
    return (length + tiles - 1) / tiles;
}

constexpr int plane_rows = nl_means::max_tile_rows + 2 * margin;

// Denoises rows [first, last) of `bgr` into the same rows of `out`, in tiles
// of at most tile_rows x tile_columns.
void denoise_rows(const cv::Mat& bgr, cv::Mat& out, int first, int last, int tile_rows, int tile_columns,
                  const Tables& tables, BandMemory& m) {
    const int height = bgr.rows;
    const int width = bgr.cols;
    const std::size_t plane_size = static_cast<std::size_t>(plane_rows) * plane_stride;
    m.planes.resize(3 * plane_size);
    const std::size_t sums_size = static_cast<std::size_t>(nl_means::max_tile_rows) * acc_stride;
    m.sums.resize(5 * sums_size);
    m.column_map.resize(static_cast<std::size_t>(plane_stride));
    std::uint8_t* const planes[3] = {m.planes.data(), m.planes.data() + plane_size, m.planes.data() + 2 * plane_size};
    std::int32_t* const sums[5] = {m.sums.data(), m.sums.data() + sums_size, m.sums.data() + 2 * sums_size,
                                   m.sums.data() + 3 * sums_size, m.sums.data() + 4 * sums_size};

    for (int y0 = first; y0 < last; y0 += tile_rows) {
        const int rows = std::min(tile_rows, last - y0);
        // The picture rows these rows see through their border, converted
        // to Lab as OpenCV converts the whole picture (cvtColor with
        // COLOR_LBGR2Lab, and COLOR_Lab2LBGR back): the conversion is pixel
        // by pixel, so a run of rows converts to the same bytes.
        int lowest = height;
        int highest = -1;
        for (int i = 0; i < rows + 2 * margin; ++i) {
            const int source = reflect_101(y0 - margin + i, height);
            lowest = std::min(lowest, source);
            highest = std::max(highest, source);
        }
        linear_bgr_to_lab(bgr.rowRange(lowest, highest + 1), m.lab_rows);
        m.lab_out.create(rows, width, CV_8UC3);

        for (int x0 = 0; x0 < width; x0 += tile_columns) {
            const int columns = std::min(tile_columns, width - x0);
            // The tile's planes: picture columns x0 - margin - plane_pad
            // onwards, every position mapped into the picture.
            for (std::ptrdiff_t j = 0; j < plane_stride; ++j)
                m.column_map[j] = 3 * reflect_101(x0 - margin - plane_pad + static_cast<int>(j), width);
            for (int i = 0; i < rows + 2 * margin; ++i) {
                const std::uint8_t* lab = m.lab_rows.ptr<std::uint8_t>(reflect_101(y0 - margin + i, height) - lowest);
                std::uint8_t* l = planes[0] + i * plane_stride;
                std::uint8_t* a = planes[1] + i * plane_stride;
                std::uint8_t* b = planes[2] + i * plane_stride;
                for (std::ptrdiff_t j = 0; j < plane_stride; ++j) {
                    const std::uint8_t* pixel = lab + m.column_map[j];
                    l[j] = pixel[0];
                    a[j] = pixel[1];
                    b[j] = pixel[2];
                }
            }

            nl_means::PassJob brightness{};
            brightness.planes[0] = planes[0] + plane_pad;
            brightness.channels = 1;
            brightness.rows = rows;
            brightness.columns = columns;
            brightness.weights = tables.brightness.data();
            brightness.cut = tables.brightness_cut;
            brightness.est[0] = sums[0];
            brightness.wsum = sums[1];
            brightness.acc_stride = acc_stride;
            nl_means::run_pass(brightness, m.scratch);

            nl_means::PassJob colour = brightness;
            colour.planes[0] = planes[1] + plane_pad;
            colour.planes[1] = planes[2] + plane_pad;
            colour.channels = 2;
            colour.weights = tables.colour.data();
            colour.cut = tables.colour_cut;
            colour.est[0] = sums[2];
            colour.est[1] = sums[3];
            colour.wsum = sums[4];
            nl_means::run_pass(colour, m.scratch);

            // OpenCV's rounded division: (sum + weights / 2) / weights in
            // unsigned arithmetic.
            const auto divide = [](std::int32_t sum, std::int32_t weights) {
                const unsigned w = static_cast<unsigned>(weights);
                const unsigned v = (static_cast<unsigned>(sum) + w / 2) / w;
                return static_cast<std::uint8_t>(std::min(v, 255u));
            };
            for (int r = 0; r < rows; ++r) {
                std::uint8_t* o = m.lab_out.ptr<std::uint8_t>(r) + 3 * x0;
                const std::ptrdiff_t at = r * acc_stride;
                for (int x = 0; x < columns; ++x) {
                    o[3 * x] = divide(sums[0][at + x], sums[1][at + x]);
                    o[3 * x + 1] = divide(sums[2][at + x], sums[4][at + x]);
                    o[3 * x + 2] = divide(sums[3][at + x], sums[4][at + x]);
                }
            }
        }
        cv::Mat target = out.rowRange(y0, y0 + rows);
        lab_to_linear_bgr(m.lab_out, target);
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
