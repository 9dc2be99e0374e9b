// The denoiser's inner loops, written once with Highway and compiled for every
// SIMD target it knows (AVX-512, AVX2, SSE4, ... on x86, NEON on ARM, and a
// portable 128-bit emulation); the best one the CPU supports is chosen when
// the program runs.
//
// How one pass over one tile is organised:
//
// * Offset-major. For each offset o of the search window the distances
//   D(q, o) of every tile pixel q are computed together: squared differences
//   of the two planes shifted by o, a horizontal 7-sum, a vertical 7-sum.
//   Rows of a tile are independent of each other, so these are plain
//   whole-vector loops.
// * Symmetry. D(q, -o) = D(q - o, o): comparing the template around q with
//   the one around q - o is comparing the one around q - o with the one
//   around q. So the distances are computed for half of the 440 non-zero
//   offsets only, each over the tile grown by o, and every weight serves two
//   pixels: q (weighing q + o) and q + o (weighing q).
// * Saturating 16-bit distances. The weight table reaches 0 at index `cut`
//   (sum >> 6), so a distance only needs to be exact below 64 * cut; beyond
//   that any value that indexes past the cut weighs the same 0. When
//   64 * cut fits in 16 bits, sums saturate at 65535 and twice as many lanes
//   fit a vector. Only the colour pass at the strongest setting needs 32-bit
//   sums.
// * Weighted sums in exact 32-bit integers: the largest possible sum,
//   441 * 19096 * 255, is below 2^31.

#include <algorithm>

#include "nl_means_kernel.h"
#include "processing/nl_means.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nl_means_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quor::nl_means {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Rows are whole numbers of granules, and the buffers' padding assumes that
// no vector holds more 16-bit lanes than a granule.
static_assert(HWY_MAX_BYTES / sizeof(std::uint16_t) <= column_granule, "vectors wider than the row granule");

// Buffer geometry, in elements. Distances are computed for the tile's
// columns and search_radius more on each side, rounded up to whole granules;
// the squared differences feeding a row of them reach six columns further.
constexpr std::ptrdiff_t max_distance_columns =
    (max_tile_columns + 2 * search_radius + column_granule - 1) / column_granule * column_granule;
constexpr std::ptrdiff_t row_stride = max_distance_columns + column_granule;
// Rows of horizontal sums: the tile, the vertical reach of the template,
// and the rows above the tile that the mirrored offsets reach.
constexpr int sum_rows = max_tile_rows + 2 * template_radius + search_radius;
constexpr int weight_rows = max_tile_rows + search_radius;

// Distances are summed in ST: uint16_t saturating, or uint32_t exact.
template <class D, class V>
HWY_INLINE V AddDistances(D /*d*/, V a, V b) {
    if constexpr (sizeof(hn::TFromD<D>) == 2) {
        return hn::SaturatedAdd(a, b);
    } else {
        return hn::Add(a, b);
    }
}

// The sum of the seven vectors at p, p + step, ..., p + 6 * step, as a tree
// so that the additions do not wait on one another. Saturating additions of
// non-negative values give the saturated total in any grouping.
template <class D, typename ST>
HWY_INLINE hn::Vec<D> SumOfSeven(D d, const ST* p, std::ptrdiff_t step) {
    const auto s01 = AddDistances(d, hn::LoadU(d, p), hn::LoadU(d, p + step));
    const auto s23 = AddDistances(d, hn::LoadU(d, p + 2 * step), hn::LoadU(d, p + 3 * step));
    const auto s45 = AddDistances(d, hn::LoadU(d, p + 4 * step), hn::LoadU(d, p + 5 * step));
    const auto s456 = AddDistances(d, s45, hn::LoadU(d, p + 6 * step));
    return AddDistances(d, AddDistances(d, s01, s23), s456);
}

// Table indices widened to 32-bit lanes.
template <class D32, typename ST>
HWY_INLINE hn::Vec<D32> LoadIndices(D32 d32, const ST* p) {
    if constexpr (sizeof(ST) == 2) {
        const hn::Rebind<ST, D32> dn;
        return hn::PromoteTo(d32, hn::LoadU(dn, p));
    } else {
        return hn::BitCast(d32, hn::LoadU(hn::RebindToUnsigned<D32>(), p));
    }
}

// a[2k] * b[2k] + a[2k + 1] * b[2k + 1] in 32-bit lane k, on every target.
// (ReorderWidenMulAccumulate alone may spread the products over two sums,
// as on NEON; rearranged at once they give the pairwise sums.)
template <class D32, class V16>
HWY_INLINE hn::Vec<D32> PairwiseProducts(D32 d32, V16 a, V16 b) {
    auto odd = hn::Zero(d32);
    const auto even = hn::ReorderWidenMulAccumulate(d32, a, b, hn::Zero(d32), odd);
    return hn::RearrangeToOddPlusEven(even, odd);
}

struct Buffers {
    void* squares;          // one row of squared differences, ST
    void* row_sums;         // sum_rows rows of horizontal 7-sums, ST
    std::int16_t* weights;  // weight_rows rows of weights
    std::int32_t* sums;     // the weighted sums and sums of weights, interleaved (see Pass)
};

template <typename ST>
Buffers carve(Scratch& scratch, std::size_t sums_count) {
    const std::size_t squares = row_stride * sizeof(ST);
    const std::size_t row_sums = sum_rows * row_stride * sizeof(ST);
    const std::size_t weights = weight_rows * row_stride * sizeof(std::int16_t);
    const std::size_t sums = sums_count * sizeof(std::int32_t);
    constexpr std::size_t align = 64;
    const std::size_t total = squares + row_sums + weights + sums + 4 * align;
    // Zero-filled once: lanes past the columns that matter may read these
    // buffers where nothing has written yet. Their results are thrown away,
    // but they are still computed from defined values.
    if (scratch.bytes.size() < total) scratch.bytes.assign(total, 0);
    auto* p = scratch.bytes.data();
    const auto next = [&](std::size_t size) {
        auto address = reinterpret_cast<std::uintptr_t>(p);
        address = (address + align - 1) / align * align;
        p = reinterpret_cast<std::uint8_t*>(address) + size;
        return reinterpret_cast<void*>(address);
    };
    Buffers b{};
    b.squares = next(squares);
    b.row_sums = next(row_sums);
    b.weights = static_cast<std::int16_t*>(next(weights));
    b.sums = static_cast<std::int32_t*>(next(sums));
    return b;
}

template <typename ST, int channels>
void Pass(const PassJob& job, Scratch& scratch) {
    const hn::ScalableTag<ST> ds;
    const hn::Rebind<std::uint8_t, decltype(ds)> ds8;
    const hn::ScalableTag<std::int32_t> d32;
    const hn::Rebind<std::int16_t, decltype(d32)> d32_16;  // as many 16-bit lanes as d32 has lanes
    const hn::ScalableTag<std::int16_t> d16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d16_8;
    const std::ptrdiff_t ns = static_cast<std::ptrdiff_t>(hn::Lanes(ds));
    const std::ptrdiff_t n32 = static_cast<std::ptrdiff_t>(hn::Lanes(d32));
    const std::ptrdiff_t n16 = static_cast<std::ptrdiff_t>(hn::Lanes(d16));

    constexpr std::ptrdiff_t stride = plane_stride;
    const int rows = job.rows;
    const std::ptrdiff_t distance_columns =
        (job.columns + 2 * search_radius + column_granule - 1) / column_granule * column_granule;
    const std::ptrdiff_t squares_length = distance_columns + column_granule;
    // Accumulated columns: the tile's, rounded up to whole 16-bit vectors.
    const std::ptrdiff_t acc_columns = (job.columns + n16 - 1) / n16 * n16;

    // The weighted sums are accumulated two contributions at a time with
    // 16 x 16 -> 32-bit pairwise products: the weights w(q, o) and w(q - o, o)
    // interleaved with the pixels P(q + o) and P(q - o). Interleaving takes
    // each half of a vector of pixels apart, so the sums of one vector of
    // pixels lie in two 32-bit vectors in an order of Highway's; `lane_pixel`
    // records it, and the sums are put back in pixel order at the end.
    const std::size_t plane_sums = static_cast<std::size_t>(rows) * acc_columns;
    const Buffers buffers = carve<ST>(scratch, (channels + 1) * plane_sums);
    ST* const squares = static_cast<ST*>(buffers.squares);
    ST* const row_sums = static_cast<ST*>(buffers.row_sums);
    std::int16_t* const weights = buffers.weights;
    std::int32_t* const est[2] = {buffers.sums, buffers.sums + plane_sums};
    std::int32_t* const wsum = buffers.sums + channels * plane_sums;
    std::fill(buffers.sums, buffers.sums + (channels + 1) * plane_sums, 0);

    HWY_ALIGN std::int16_t lane_pixel[HWY_MAX_BYTES / sizeof(std::int16_t)];
    {
        HWY_ALIGN std::int16_t zipped[HWY_MAX_BYTES / sizeof(std::int16_t)];
        const auto pixels = hn::Iota(d16, 0);
        hn::Store(hn::InterleaveLower(d16, pixels, pixels), d16, zipped);
        for (std::ptrdiff_t k = 0; k < n32; ++k) lane_pixel[k] = zipped[2 * k];
        hn::Store(hn::InterleaveUpper(d16, pixels, pixels), d16, zipped);
        for (std::ptrdiff_t k = 0; k < n32; ++k) lane_pixel[n32 + k] = zipped[2 * k];
    }

    // The weight of a vector of table indices. A short table is looked up
    // with in-register permutes, one vector's worth of entries at a time;
    // past a few of those a gather costs less. (Measured on AVX-512 and AVX2;
    // on 128-bit vectors gathers, emulated, always win.)
    const std::ptrdiff_t table_blocks = (job.cut + n32) / n32;
    const bool permute = n32 >= 8 && table_blocks <= 6;
    const auto block_lane = hn::Set(d32, static_cast<std::int32_t>(n32 - 1));
    const auto look_up = [&](hn::Vec<decltype(d32)> k) {
        if (!permute) return hn::GatherIndex(d32, job.weights, k);
        const auto lane = hn::IndicesFromVec(d32, hn::And(k, block_lane));
        auto weight = hn::TableLookupLanes(hn::LoadU(d32, job.weights), lane);
        for (std::ptrdiff_t b = 1; b < table_blocks; ++b) {
            const auto in_block = hn::Gt(k, hn::Set(d32, static_cast<std::int32_t>(b * n32 - 1)));
            weight = hn::IfThenElse(in_block, hn::TableLookupLanes(hn::LoadU(d32, job.weights + b * n32), lane), weight);
        }
        return weight;
    };

    // One vector of table indices, to be widened to 32 bits a part at a time.
    HWY_ALIGN ST indices[HWY_MAX_BYTES / sizeof(ST)];
    const auto cut_s = hn::Set(ds, static_cast<ST>(job.cut));
    const auto zero_16 = hn::Zero(d16);
    const auto ones_16 = hn::Set(d16, 1);

    // Half of the search window: every (dy, dx) with dy > 0, or dy == 0 and
    // dx > 0. Its mirror (-dy, -dx) is handled by the same distances.
    for (int dy = 0; dy <= search_radius; ++dy) {
        for (int dx = dy == 0 ? 1 : -search_radius; dx <= search_radius; ++dx) {
            // Horizontal sums for rows -dy - 3 .. rows + 2 of the tile (row
            // r is stored at r + template_radius + search_radius).
            for (int r = -dy - template_radius; r < rows + template_radius; ++r) {
                // squares[s] = sum over channels of (P[r][s] - P[r + dy][s + dx])^2
                // for plane columns s; distance column j needs s = j .. j + 6.
                for (std::ptrdiff_t s = 0; s < squares_length; s += ns) {
                    auto sum = hn::Zero(ds);
                    for (int c = 0; c < channels; ++c) {
                        const std::uint8_t* here = job.planes[c] + (r + margin) * stride + s;
                        const std::uint8_t* there = job.planes[c] + (r + margin + dy) * stride + s + dx;
                        const auto a = hn::PromoteTo(ds, hn::LoadU(ds8, here));
                        const auto b = hn::PromoteTo(ds, hn::LoadU(ds8, there));
                        const auto diff = hn::Sub(a, b);  // wraps; its square's low bits are exact
                        sum = AddDistances(ds, sum, hn::Mul(diff, diff));
                    }
                    hn::StoreU(sum, ds, squares + s);
                }
                ST* sums = row_sums + (r + template_radius + search_radius) * row_stride;
                for (std::ptrdiff_t j = 0; j < distance_columns; j += ns)
                    hn::StoreU(SumOfSeven(ds, squares + j, 1), ds, sums + j);
            }

            // Weights for rows -dy .. rows - 1 of the tile, distance columns
            // 0 .. distance_columns - 1 (tile column x is column x + 10).
            for (int r = -dy; r < rows; ++r) {
                const ST* top = row_sums + (r + search_radius) * row_stride;
                std::int16_t* w = weights + (r + search_radius) * row_stride;
                for (std::ptrdiff_t j = 0; j < distance_columns; j += ns) {
                    const auto index = hn::Min(hn::ShiftRight<6>(SumOfSeven(ds, top + j, row_stride)), cut_s);
                    // Most distances in textured areas lie past the cut.
                    if (hn::AllTrue(ds, hn::Eq(index, cut_s))) {
                        for (std::ptrdiff_t i = 0; i < ns; i += n32) hn::StoreU(hn::Zero(d32_16), d32_16, w + j + i);
                        continue;
                    }
                    hn::Store(index, ds, indices);
                    for (std::ptrdiff_t i = 0; i < ns; i += n32) {
                        const auto k = LoadIndices(d32, indices + i);
                        hn::StoreU(hn::DemoteTo(d32_16, look_up(k)), d32_16, w + j + i);
                    }
                }
            }

            // Each tile pixel q takes w(q, o) * P(q + o) and, from the
            // mirrored offset, w(q - o, o) * P(q - o).
            for (int r = 0; r < rows; ++r) {
                const std::int16_t* w_here = weights + (r + search_radius) * row_stride + search_radius;
                const std::int16_t* w_mirror = weights + (r - dy + search_radius) * row_stride + search_radius - dx;
                for (std::ptrdiff_t x = 0; x < acc_columns; x += n16) {
                    const auto wa = hn::LoadU(d16, w_here + x);
                    const auto wb = hn::LoadU(d16, w_mirror + x);
                    if (hn::AllTrue(d16, hn::Eq(hn::Or(wa, wb), zero_16))) continue;
                    const auto w_lower = hn::InterleaveLower(d16, wa, wb);
                    const auto w_upper = hn::InterleaveUpper(d16, wa, wb);
                    const std::ptrdiff_t at = r * acc_columns + x;
                    for (int c = 0; c < channels; ++c) {
                        const std::uint8_t* centre = job.planes[c] + (r + margin) * stride + margin + x;
                        const auto pa = hn::PromoteTo(d16, hn::LoadU(d16_8, centre + dy * stride + dx));
                        const auto pb = hn::PromoteTo(d16, hn::LoadU(d16_8, centre - dy * stride - dx));
                        std::int32_t* e = est[c] + at;
                        hn::StoreU(hn::Add(hn::LoadU(d32, e), PairwiseProducts(d32, w_lower, hn::InterleaveLower(d16, pa, pb))),
                                   d32, e);
                        hn::StoreU(hn::Add(hn::LoadU(d32, e + n32),
                                           PairwiseProducts(d32, w_upper, hn::InterleaveUpper(d16, pa, pb))),
                                   d32, e + n32);
                    }
                    std::int32_t* s = wsum + at;
                    hn::StoreU(hn::Add(hn::LoadU(d32, s), PairwiseProducts(d32, w_lower, ones_16)), d32, s);
                    hn::StoreU(hn::Add(hn::LoadU(d32, s + n32), PairwiseProducts(d32, w_upper, ones_16)), d32, s + n32);
                }
            }
        }
    }

    // Back in pixel order, with the offset (0, 0) added: every pixel is its
    // own closest match, at distance 0 and the table's first weight.
    const std::int32_t w0 = job.weights[0];
    for (int r = 0; r < rows; ++r) {
        for (std::ptrdiff_t x = 0; x < acc_columns; x += n16) {
            for (std::ptrdiff_t k = 0; k < n16; ++k) {
                const std::ptrdiff_t pixel = x + lane_pixel[k];
                if (pixel >= job.columns) continue;
                const std::ptrdiff_t from = r * acc_columns + x + k;
                const std::ptrdiff_t to = r * job.acc_stride + pixel;
                for (int c = 0; c < channels; ++c) {
                    const std::uint8_t centre = job.planes[c][(r + margin) * stride + margin + pixel];
                    job.est[c][to] = est[c][from] + w0 * centre;
                }
                job.wsum[to] = wsum[from] + w0;
            }
        }
    }
}

void RunPass(const PassJob& job, Scratch& scratch) {
    // 16-bit distances are exact wherever they matter when every distance
    // from 64 * cut up saturates to an index at or past the cut.
    const bool narrow = 64 * job.cut <= 65535;
    if (job.channels == 1) {
        narrow ? Pass<std::uint16_t, 1>(job, scratch) : Pass<std::uint32_t, 1>(job, scratch);
    } else {
        narrow ? Pass<std::uint16_t, 2>(job, scratch) : Pass<std::uint32_t, 2>(job, scratch);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quor::nl_means
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quor::nl_means {

HWY_EXPORT(RunPass);

void run_pass(const PassJob& job, Scratch& scratch) { HWY_DYNAMIC_DISPATCH(RunPass)(job, scratch); }

}  // namespace quor::nl_means

namespace quor {

namespace {
// The target pinned by pin_denoiser_target, 0 for none. Highway's own list of
// supported targets honours the pin, so it is lifted while the list is read.
std::int64_t pinned = 0;
}  // namespace

std::vector<DenoiserTarget> denoiser_targets() {
    hwy::SetSupportedTargetsForTest(0);
    // Evaluated here, where HWY_TARGETS names the targets this file was
    // compiled for.
    std::vector<DenoiserTarget> targets;
    for (const std::int64_t bits : hwy::SupportedAndGeneratedTargets()) targets.push_back({bits, hwy::TargetName(bits)});
    hwy::SetSupportedTargetsForTest(pinned);
    return targets;
}

void pin_denoiser_target(std::int64_t bits) {
    pinned = bits;
    hwy::SetSupportedTargetsForTest(bits);
}

}  // namespace quor
#endif  // HWY_ONCE
