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
//   Pixels of a row are independent of each other, so these are plain
//   whole-vector loops.
// * Symmetry. D(q, -o) = D(q - o, o): comparing the template around q with
//   the one around q - o is comparing the one around q - o with the one
//   around q. So the distances are computed for half of the 440 non-zero
//   offsets only, each over the tile grown by o, and every weight serves two
//   pixels: q (weighing q + o) and q + o (weighing q).
// * One row at a time. For each offset the rows go through three phases in
//   turn: horizontal sums, weights, accumulation. Each phase keeps only the
//   few rows the next one still needs, in small rings that stay in the
//   level-1 cache; only the tile's sums live longer.
// * Saturating 16-bit distances. The weight table reaches 0 at index `cut`
//   (sum >> 6), so a distance only needs to be exact below 64 * cut; beyond
//   that any value that indexes past the cut weighs the same 0. When
//   64 * cut fits in 16 bits, sums saturate at 65535 and twice as many lanes
//   fit a vector. Only the colour pass at the strongest setting needs 32-bit
//   sums.
// * Running vertical sums. The vertical 7-sum of a row is the one of the row
//   above plus the row entering the template minus the row leaving it. That
//   needs exact sums, which 16 bits give when the horizontal sums are first
//   clamped to 64 * cut (a clamped row alone puts the distance past the cut)
//   and seven of them still fit: for cuts up to 146. Larger cuts add the
//   seven rows each time, saturating.
// * Weights looked up in registers. The table up to the cut is short: 7 to
//   529 entries for brightness, 12 to 1056 for colour (strengths 1 to 10). AVX-512 looks up 64
//   16-bit entries per instruction (vpermi2w); every other target looks up
//   16 entries per byte shuffle, the low and the high bytes of the weights
//   apart, on tables of up to 256 entries. Longer tables are read entry by
//   entry.
// * Weighted sums in exact 32-bit integers: the largest possible sum,
//   441 * 19096 * 255, is below 2^31.

#include <algorithm>

#include "base/simd_targets.h"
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
// the squared differences feeding a row of them reach six columns further,
// and the byte-table lookup works on two vectors at a time, so rows have a
// granule to spare.
constexpr std::ptrdiff_t max_distance_columns = max_tile_columns + 2 * search_radius;
constexpr std::ptrdiff_t row_stride = max_distance_columns + column_granule;
// Horizontal sums are kept for the seven rows of the current template and
// the one that has just left it; weights for the current row and the rows
// up to search_radius above it, which the mirrored offsets weigh: 8 and 11
// rows, each rounded up to a power of two so that a row's slot in its ring
// is its number masked, also for the negative row numbers above the tile.
constexpr int sum_ring_rows = 8;
constexpr int weight_ring_rows = 16;
static_assert((sum_ring_rows & (sum_ring_rows - 1)) == 0 && (weight_ring_rows & (weight_ring_rows - 1)) == 0,
              "ring slots are row numbers masked");
static_assert(sum_ring_rows >= 2 * template_radius + 2, "the running sum needs the row leaving the template");
static_assert(weight_ring_rows >= search_radius + 1, "the mirrored weights come from up to search_radius rows above");

// Highest cut at which the running vertical sums are exact in 16 bits:
// seven horizontal sums clamped to 64 * cut must fit, 7 * 64 * 146 = 65408.
// That covers the brightness pass up to strength 5 (cut 132) and the colour
// pass up to strength 3 (cut 95), the window's default.
constexpr int running_cut_limit = 65535 / (7 * 64);

// The longest table the byte shuffles look up: its indices fit a byte.
constexpr int byte_table_entries = 256;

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

// The same over seven rows anywhere: p[0] + at, ..., p[6] + at.
template <class D, typename ST>
HWY_INLINE hn::Vec<D> SumOfSeven(D d, const ST* const p[7], std::ptrdiff_t at) {
    const auto s01 = AddDistances(d, hn::LoadU(d, p[0] + at), hn::LoadU(d, p[1] + at));
    const auto s23 = AddDistances(d, hn::LoadU(d, p[2] + at), hn::LoadU(d, p[3] + at));
    const auto s45 = AddDistances(d, hn::LoadU(d, p[4] + at), hn::LoadU(d, p[5] + at));
    const auto s456 = AddDistances(d, s45, hn::LoadU(d, p[6] + at));
    return AddDistances(d, AddDistances(d, s01, s23), s456);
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

// ---- Weight lookup -------------------------------------------------------

// How a pass turns table indices into weights.
enum class Lookup {
    wide_permute,  // AVX-512: 64 entries per two-table permute
    byte_table,    // 16 entries per byte shuffle, low and high bytes apart
    gather,        // the table read entry by entry
};

// The weight table in the forms the lookups read, built once per pass.
struct Table {
    // The weights as 16-bit integers, zeros past the cut to a whole number
    // of 64-entry blocks.
    const std::int16_t* weights;
    int blocks_of_64;
    // Their low and high bytes, zeros past the cut to a whole number of
    // 16-entry blocks (byte_table only).
    const std::uint8_t* low;
    const std::uint8_t* high;
    int blocks_of_16;
};

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
constexpr bool has_wide_permute = true;

// Entry i of the 64 in `lower` (0 .. 31) and `upper` (32 .. 63), for the low
// six bits i of each index: one vpermi2w.
template <class D16>
HWY_INLINE hn::Vec<D16> TwoTablesLookup(D16 /*d16*/, hn::Vec<D16> lower, hn::Vec<D16> upper,
                                        hn::Vec<hn::RebindToUnsigned<D16>> index) {
    return hn::Vec<D16>{_mm512_permutex2var_epi16(lower.raw, index.raw, upper.raw)};
}

// The weights of one vector of indices (each at most the cut), a 64-entry
// block at a time; lanes whose index lies past a block keep what the block
// before gave them.
template <class DU>
HWY_INLINE hn::Vec<hn::RebindToSigned<DU>> LookUpWide(DU du, hn::Vec<DU> index, const Table& table) {
    const hn::RebindToSigned<DU> d16;
    constexpr std::ptrdiff_t half = 32;
    auto weight = TwoTablesLookup(d16, hn::Load(d16, table.weights), hn::Load(d16, table.weights + half), index);
    for (int b = 1; b < table.blocks_of_64; ++b) {
        const std::int16_t* block = table.weights + 64 * b;
        const auto in_block = hn::RebindMask(d16, hn::Gt(index, hn::Set(du, static_cast<std::uint16_t>(64 * b - 1))));
        weight = hn::IfThenElse(in_block, TwoTablesLookup(d16, hn::Load(d16, block), hn::Load(d16, block + half), index),
                                weight);
    }
    return weight;
}
#else
constexpr bool has_wide_permute = false;
#endif

// The emulated target shuffles bytes one at a time; there reading the
// table entry by entry costs less.
#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR
constexpr bool has_byte_shuffles = false;
#else
constexpr bool has_byte_shuffles = true;
#endif

// Byte i is i's block of 16, times 16: the byte shuffles below compare each
// index with its block's number read from here, with the block's table,
// rather than formed in a register each time.
struct BlockNumbers {
    HWY_ALIGN std::uint8_t bytes[byte_table_entries];
    constexpr BlockNumbers() : bytes() {
        for (int i = 0; i < byte_table_entries; ++i) bytes[i] = static_cast<std::uint8_t>(i & 0xF0);
    }
};
constexpr BlockNumbers block_numbers;

// The weights of two vectors of indices (each at most the cut, which is
// below 256), 16 entries at a time with byte shuffles. The two vectors'
// indices are packed into the bytes of one (a's in the low byte of each
// 16-bit lane, b's in the high byte); the low nibble picks the entry within
// a block and the high nibble the block. Shuffles look up within 16-byte
// blocks, so each table block is repeated across the vector.
template <class DU>
HWY_INLINE void LookUpBytes(DU du, hn::Vec<DU> a, hn::Vec<DU> b, const Table& table, hn::Vec<hn::RebindToSigned<DU>>& wa,
                            hn::Vec<hn::RebindToSigned<DU>>& wb) {
    const hn::RebindToSigned<DU> d16;
    const hn::Repartition<std::uint8_t, DU> d8;
    const auto packed = hn::BitCast(d8, hn::Or(a, hn::ShiftLeft<8>(b)));
    const auto entry = hn::And(packed, hn::Set(d8, 0x0F));
    const auto block = hn::And(packed, hn::Set(d8, 0xF0));
    // Every lane belongs to exactly one block, so the first block's
    // lookups need no mask: the later blocks overwrite the lanes of theirs.
    auto low = hn::TableLookupBytes(hn::LoadDup128(d8, table.low), entry);
    auto high = hn::TableLookupBytes(hn::LoadDup128(d8, table.high), entry);
    for (int k = 1; k < table.blocks_of_16; ++k) {
        const auto in_block = hn::Eq(block, hn::LoadDup128(d8, block_numbers.bytes + 16 * k));
        low = hn::IfThenElse(in_block, hn::TableLookupBytes(hn::LoadDup128(d8, table.low + 16 * k), entry), low);
        high = hn::IfThenElse(in_block, hn::TableLookupBytes(hn::LoadDup128(d8, table.high + 16 * k), entry), high);
    }
    // Back to 16-bit lanes: a's weights from the low bytes of each byte
    // pair, b's from the high ones.
    const auto low16 = hn::BitCast(du, low);
    const auto high16 = hn::BitCast(du, high);
    wa = hn::BitCast(d16, hn::Or(hn::And(low16, hn::Set(du, 0x00FF)), hn::ShiftLeft<8>(high16)));
    wb = hn::BitCast(d16, hn::Or(hn::ShiftRight<8>(low16), hn::And(high16, hn::Set(du, 0xFF00))));
}

// The weights of one vector of indices, gathered from the 32-bit table a
// 32-bit vector at a time, into w.
template <class DS>
HWY_INLINE void LookUpGathered(DS ds, hn::Vec<DS> index, const std::int32_t* table, std::int16_t* w) {
    using ST = hn::TFromD<DS>;
    const hn::ScalableTag<std::int32_t> d32;
    const hn::Rebind<std::int16_t, decltype(d32)> d32_16;
    const std::ptrdiff_t n32 = static_cast<std::ptrdiff_t>(hn::Lanes(d32));
    if constexpr (sizeof(ST) == 4) {
        hn::StoreU(hn::DemoteTo(d32_16, hn::GatherIndex(d32, table, hn::BitCast(d32, index))), d32_16, w);
    } else {
        HWY_ALIGN ST indices[HWY_MAX_BYTES / sizeof(ST)];
        hn::Store(index, ds, indices);
        const hn::Rebind<ST, decltype(d32)> dn;
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(hn::Lanes(ds)); i += n32) {
            const auto k = hn::BitCast(d32, hn::PromoteTo(hn::RebindToUnsigned<decltype(d32)>(), hn::Load(dn, indices + i)));
            hn::StoreU(hn::DemoteTo(d32_16, hn::GatherIndex(d32, table, k)), d32_16, w + i);
        }
    }
}

// ---- One pass over one tile ---------------------------------------------

// Offsets whose rows are in flight together, neighbours along a row of the
// search window: they share one pass over the tile's rows for their
// squared differences (and the loads of the row they compare against) and
// one pass over the tile's sums, which live in the level-2 cache. Three
// divide a row of 21 offsets; four measured no faster, their rings
// outgrowing the level-1 cache.
constexpr int offsets_in_flight = 3;

struct Buffers {
    void* squares;                             // a row of squared differences per offset, ST
    void* row_sums[offsets_in_flight];         // sum_ring_rows rows of horizontal 7-sums, ST
    void* column_sums[offsets_in_flight];      // one row of running vertical sums, ST
    std::int16_t* weights[offsets_in_flight];  // weight_ring_rows rows of weights
    std::int16_t* table;                       // the weights as int16_t, whole 64-entry blocks
    std::uint8_t* table_low;                   // their low and high bytes, byte_table_entries each
    std::uint8_t* table_high;
    std::int32_t* sums;  // the weighted sums and sums of weights (see Accumulate)
};

template <typename ST>
Buffers carve(Scratch& scratch, std::size_t table_entries, std::size_t sums_count) {
    const std::size_t row = row_stride * sizeof(ST);
    const std::size_t sizes[] = {
        offsets_in_flight * row,                                   // squares
        offsets_in_flight * row * sum_ring_rows,                   // row_sums
        offsets_in_flight * row,                                   // column_sums
        offsets_in_flight * weight_ring_rows * row_stride * sizeof(std::int16_t),  // weights
        table_entries * sizeof(std::int16_t),                      // table
        2 * byte_table_entries,                                    // table_low, table_high
        sums_count * sizeof(std::int32_t),                         // sums
    };
    constexpr std::size_t align = 64;
    constexpr std::size_t pieces = 3 * offsets_in_flight + 5;  // each starts on a line of its own
    std::size_t total = pieces * align;
    for (const std::size_t size : sizes) total += size;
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
    b.squares = next(sizes[0]);
    for (int k = 0; k < offsets_in_flight; ++k) b.row_sums[k] = next(sizes[1] / offsets_in_flight);
    for (int k = 0; k < offsets_in_flight; ++k) b.column_sums[k] = next(sizes[2] / offsets_in_flight);
    for (int k = 0; k < offsets_in_flight; ++k) b.weights[k] = static_cast<std::int16_t*>(next(sizes[3] / offsets_in_flight));
    b.table = static_cast<std::int16_t*>(next(sizes[4]));
    b.table_low = static_cast<std::uint8_t*>(next(byte_table_entries));
    b.table_high = static_cast<std::uint8_t*>(next(byte_table_entries));
    b.sums = static_cast<std::int32_t*>(next(sizes[6]));
    return b;
}

// The rows one offset has in flight: the rings of horizontal sums and of
// weights, and the running vertical sums.
template <typename ST>
struct OffsetRows {
    int dy;
    int dx;
    ST* row_sums;
    ST* column_sums;
    std::int16_t* weights;

    ST* RowSums(int t) const { return row_sums + (t & (sum_ring_rows - 1)) * row_stride; }
    std::int16_t* WeightRow(int r) const { return weights + (r & (weight_ring_rows - 1)) * row_stride; }
};

// What one pass over one tile works on.
template <typename ST>
struct Tile {
    const PassJob* job;
    std::ptrdiff_t stride;            // between plane rows
    std::ptrdiff_t distance_columns;  // the tile's columns and the search radius each side, whole granules
    std::ptrdiff_t acc_columns;       // the tile's columns, rounded up to whole 16-bit vectors
    bool running;                     // vertical sums kept running, not added up afresh
    ST clamp;                         // running: 64 * cut, where every distance starts to weigh 0
    ST* squares;
    OffsetRows<ST> offsets[offsets_in_flight];
    std::int32_t* est[2];
    std::int32_t* wsum;
    Table table;
    Lookup lookup;
};

// Phase 1. Horizontal sums of squared differences for tile row t (plane
// row t + margin) against row t + dy shifted by dx, for each offset in
// flight, into t's slot of its ring: column j holds the sum over plane
// columns j .. j + 6, whose template centre is tile column j -
// search_radius.
template <int count, int channels, typename ST>
void HorizontalSums(const Tile<ST>& tile, int t) {
    const hn::ScalableTag<ST> ds;
    const hn::Rebind<std::uint8_t, decltype(ds)> ds8;
    const std::ptrdiff_t ns = static_cast<std::ptrdiff_t>(hn::Lanes(ds));
    // Locals, not the tile's fields: stores through the rows' pointers would
    // otherwise make every field be read again.
    const std::ptrdiff_t columns = tile.distance_columns;
    const std::ptrdiff_t squares_length = columns + column_granule;
    ST* const squares = tile.squares;
    const std::uint8_t* here[channels];
    HWY_UNROLL(offsets_in_flight)
    for (int c = 0; c < channels; ++c) here[c] = tile.job->planes[c] + (t + margin) * tile.stride;
    std::ptrdiff_t there[count];
    HWY_UNROLL(offsets_in_flight)
    for (int k = 0; k < count; ++k) there[k] = tile.offsets[k].dy * tile.stride + tile.offsets[k].dx;
    for (std::ptrdiff_t s = 0; s < squares_length; s += ns) {
        hn::Vec<decltype(ds)> sum[count];
        HWY_UNROLL(offsets_in_flight)
        for (int c = 0; c < channels; ++c) {
            const auto a = hn::PromoteTo(ds, hn::LoadU(ds8, here[c] + s));
            HWY_UNROLL(offsets_in_flight)
            for (int k = 0; k < count; ++k) {
                const auto b = hn::PromoteTo(ds, hn::LoadU(ds8, here[c] + s + there[k]));
                const auto diff = hn::Sub(a, b);  // wraps; its square's low bits are exact
                const auto square = hn::Mul(diff, diff);
                sum[k] = c == 0 ? square : AddDistances(ds, sum[k], square);
            }
        }
        HWY_UNROLL(offsets_in_flight)
        for (int k = 0; k < count; ++k) hn::StoreU(sum[k], ds, squares + k * row_stride + s);
    }
    // Clamped, a row still puts the distance past the cut on its own, and
    // seven of them fit the running sum exactly; the sums added afresh are
    // clamped at the 16-bit maximum, where they saturate anyway.
    const auto clamp = hn::Set(ds, tile.clamp);
    HWY_UNROLL(offsets_in_flight)
    for (int k = 0; k < count; ++k) {
        const ST* row = squares + k * row_stride;
        ST* const out = tile.offsets[k].RowSums(t);
        for (std::ptrdiff_t j = 0; j < columns; j += ns) hn::StoreU(hn::Min(SumOfSeven(ds, row + j, 1), clamp), ds, out + j);
    }
}

// How phase 2 forms a row's vertical sums.
enum class Sums {
    added,     // the seven rows added up
    starting,  // the same, kept for the rows below
    running,   // the row above's, plus the row entering, minus the one leaving
};

// The rows phase 2 reads for distance row r of one offset.
template <typename ST>
struct VerticalRows {
    const ST* seven[7];  // added, starting: the template's rows of horizontal sums
    const ST* entering;  // running: the row entering the template, and the one leaving it
    const ST* leaving;
    ST* columns;         // the running vertical sums
};

// Only the rows the way of summing reads are set.
template <Sums sums, typename ST>
HWY_INLINE void FindRows(const OffsetRows<ST>& offset, int r, VerticalRows<ST>& rows) {
    rows.columns = offset.column_sums;
    if constexpr (sums == Sums::running) {
        rows.entering = offset.RowSums(r + template_radius);
        rows.leaving = offset.RowSums(r - template_radius - 1);
    } else {
        for (int k = 0; k < 7; ++k) rows.seven[k] = offset.RowSums(r - template_radius + k);
    }
}

// The table indices of the vector at distance column j.
template <Sums sums, class DS, typename ST>
HWY_INLINE hn::Vec<DS> IndexAt(DS ds, const VerticalRows<ST>& rows, std::ptrdiff_t j, hn::Vec<DS> cut) {
    hn::Vec<DS> sum;
    if constexpr (sums == Sums::running) {
        sum = hn::Sub(hn::Add(hn::LoadU(ds, rows.columns + j), hn::LoadU(ds, rows.entering + j)),
                      hn::LoadU(ds, rows.leaving + j));
    } else {
        sum = SumOfSeven(ds, rows.seven, j);
    }
    if constexpr (sums != Sums::added) hn::StoreU(sum, ds, rows.columns + j);
    return hn::Min(hn::ShiftRight<6>(sum), cut);
}

// The weights of one offset's distance row at columns j .. j + step - 1,
// into w + j; `step` is one vector, or two for the byte shuffles. Everything
// the lookup reads comes in by value, to be kept in registers across the
// row (through pointers, it would be read again after every store).
template <Sums sums, Lookup lookup, class DS, typename ST>
HWY_INLINE void WeightsAt(DS ds, hn::Vec<DS> cut, const Table table, const std::int32_t* table32,
                          const VerticalRows<ST>& rows, std::int16_t* w, std::ptrdiff_t j) {
    const hn::Rebind<std::int16_t, decltype(ds)> dw;
    const std::ptrdiff_t ns = static_cast<std::ptrdiff_t>(hn::Lanes(ds));
    if constexpr (lookup == Lookup::wide_permute) {
        if constexpr (has_wide_permute && sizeof(ST) == 2)
            hn::StoreU(LookUpWide(ds, IndexAt<sums>(ds, rows, j, cut), table), dw, w + j);
    } else if constexpr (lookup == Lookup::byte_table) {
        if constexpr (sizeof(ST) == 2) {
            const auto a = IndexAt<sums>(ds, rows, j, cut);
            const auto b = IndexAt<sums>(ds, rows, j + ns, cut);
            // Most distances in textured areas lie past the cut.
            hn::Vec<decltype(dw)> wa = hn::Zero(dw);
            hn::Vec<decltype(dw)> wb = hn::Zero(dw);
            if (!hn::AllTrue(ds, hn::Eq(hn::Min(a, b), cut))) LookUpBytes(ds, a, b, table, wa, wb);
            hn::StoreU(wa, dw, w + j);
            hn::StoreU(wb, dw, w + j + ns);
        }
    } else {
        const auto index = IndexAt<sums>(ds, rows, j, cut);
        if (hn::AllTrue(ds, hn::Eq(index, cut))) hn::StoreU(hn::Zero(dw), dw, w + j);
        else LookUpGathered(ds, index, table32, w + j);
    }
}

// Phase 2 for one row of each offset in flight, with one way of summing and
// one lookup.
template <Sums sums, Lookup lookup, int count, typename ST>
void WeightRowsWith(const Tile<ST>& tile, int r) {
    const hn::ScalableTag<ST> ds;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(hn::Lanes(ds)) * (lookup == Lookup::byte_table ? 2 : 1);
    const auto cut = hn::Set(ds, static_cast<ST>(tile.job->cut));
    const Table table = tile.table;
    const std::int32_t* const table32 = tile.job->weights;
    const std::ptrdiff_t columns = tile.distance_columns;
    VerticalRows<ST> rows[count];
    std::int16_t* w[count];
    for (int k = 0; k < count; ++k) {
        FindRows<sums>(tile.offsets[k], r, rows[k]);
        w[k] = tile.offsets[k].WeightRow(r);
    }
    if constexpr (sums == Sums::added) {
        // Seven rows to add up: one offset at a time keeps their addresses
        // in registers.
        for (int k = 0; k < count; ++k)
            for (std::ptrdiff_t j = 0; j < columns; j += step)
                WeightsAt<sums, lookup>(ds, cut, table, table32, rows[k], w[k], j);
    } else {
        // Side by side, the offsets' independent rows hide the latency of
        // the lookups.
        for (std::ptrdiff_t j = 0; j < columns; j += step) {
            HWY_UNROLL(offsets_in_flight)
            for (int k = 0; k < count; ++k) WeightsAt<sums, lookup>(ds, cut, table, table32, rows[k], w[k], j);
        }
    }
}

template <Lookup lookup, int count, typename ST>
void WeightRowsLookingUp(const Tile<ST>& tile, int r, bool first) {
    if (!tile.running) WeightRowsWith<Sums::added, lookup, count>(tile, r);
    else if (first) WeightRowsWith<Sums::starting, lookup, count>(tile, r);
    else WeightRowsWith<Sums::running, lookup, count>(tile, r);
}

// Phase 2. The weights of distance row r (tile row r; tile column x is
// distance column x + search_radius) of each offset in flight, into r's
// slot of its weight ring. `first`: the first row of these offsets.
template <int count, typename ST>
void Weights(const Tile<ST>& tile, int r, bool first) {
    switch (tile.lookup) {
        case Lookup::wide_permute: WeightRowsLookingUp<Lookup::wide_permute, count>(tile, r, first); break;
        case Lookup::byte_table: WeightRowsLookingUp<Lookup::byte_table, count>(tile, r, first); break;
        case Lookup::gather: WeightRowsLookingUp<Lookup::gather, count>(tile, r, first); break;
    }
}

// Phase 3. Each pixel q of tile row r takes, for each offset o in flight,
// w(q, o) * P(q + o) and, from the mirrored offset, w(q - o, o) * P(q - o).
//
// The weighted sums are accumulated two contributions at a time with
// 16 x 16 -> 32-bit pairwise products: the weights w(q, o) and w(q - o, o)
// interleaved with the pixels P(q + o) and P(q - o). Interleaving takes each
// half of a vector of pixels apart, so the sums of one vector of pixels lie
// in two 32-bit vectors in an order of Highway's; Finish puts them back in
// pixel order.
template <int count, int channels, typename ST>
void Accumulate(const Tile<ST>& tile, int r) {
    const hn::ScalableTag<std::int32_t> d32;
    const hn::ScalableTag<std::int16_t> d16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d16_8;
    using V16 = hn::Vec<decltype(d16)>;
    const std::ptrdiff_t n32 = static_cast<std::ptrdiff_t>(hn::Lanes(d32));
    const std::ptrdiff_t n16 = static_cast<std::ptrdiff_t>(hn::Lanes(d16));
    const std::int16_t* w_here[count];
    const std::int16_t* w_mirror[count];
    std::ptrdiff_t there[count];
    HWY_UNROLL(offsets_in_flight)
    for (int k = 0; k < count; ++k) {
        const OffsetRows<ST>& o = tile.offsets[k];
        w_here[k] = o.WeightRow(r) + search_radius;
        w_mirror[k] = o.WeightRow(r - o.dy) + search_radius - o.dx;
        there[k] = o.dy * tile.stride + o.dx;
    }
    const std::uint8_t* centre[channels];
    HWY_UNROLL(offsets_in_flight)
    for (int c = 0; c < channels; ++c) centre[c] = tile.job->planes[c] + (r + margin) * tile.stride + margin;
    const std::ptrdiff_t columns = tile.acc_columns;
    std::int32_t* est[channels];
    HWY_UNROLL(2)
    for (int c = 0; c < channels; ++c) est[c] = tile.est[c] + r * columns;
    std::int32_t* const wsum = tile.wsum + r * columns;
    const auto zero = hn::Zero(d16);
    const auto ones = hn::Set(d16, 1);
    for (std::ptrdiff_t x = 0; x < columns; x += n16) {
        V16 wa[count];
        V16 wb[count];
        auto any = zero;
        HWY_UNROLL(offsets_in_flight)
        for (int k = 0; k < count; ++k) {
            wa[k] = hn::LoadU(d16, w_here[k] + x);
            wb[k] = hn::LoadU(d16, w_mirror[k] + x);
            any = hn::Or(any, hn::Or(wa[k], wb[k]));
        }
        if (hn::AllTrue(d16, hn::Eq(any, zero))) continue;
        V16 w_lower[count];
        V16 w_upper[count];
        HWY_UNROLL(offsets_in_flight)
        for (int k = 0; k < count; ++k) {
            w_lower[k] = hn::InterleaveLower(d16, wa[k], wb[k]);
            w_upper[k] = hn::InterleaveUpper(d16, wa[k], wb[k]);
        }
        HWY_UNROLL(offsets_in_flight)
        for (int c = 0; c < channels; ++c) {
            std::int32_t* e = est[c] + x;
            auto lower = hn::LoadU(d32, e);
            auto upper = hn::LoadU(d32, e + n32);
            HWY_UNROLL(offsets_in_flight)
            for (int k = 0; k < count; ++k) {
                const auto pa = hn::PromoteTo(d16, hn::LoadU(d16_8, centre[c] + x + there[k]));
                const auto pb = hn::PromoteTo(d16, hn::LoadU(d16_8, centre[c] + x - there[k]));
                lower = hn::Add(lower, PairwiseProducts(d32, w_lower[k], hn::InterleaveLower(d16, pa, pb)));
                upper = hn::Add(upper, PairwiseProducts(d32, w_upper[k], hn::InterleaveUpper(d16, pa, pb)));
            }
            hn::StoreU(lower, d32, e);
            hn::StoreU(upper, d32, e + n32);
        }
        std::int32_t* s = wsum + x;
        auto lower = hn::LoadU(d32, s);
        auto upper = hn::LoadU(d32, s + n32);
        HWY_UNROLL(offsets_in_flight)
        for (int k = 0; k < count; ++k) {
            lower = hn::Add(lower, PairwiseProducts(d32, w_lower[k], ones));
            upper = hn::Add(upper, PairwiseProducts(d32, w_upper[k], ones));
        }
        hn::StoreU(lower, d32, s);
        hn::StoreU(upper, d32, s + n32);
    }
}

// OpenCV's rounded quotient (sum + weights / 2) / weights of unsigned 32-bit
// integers, for sums below 2^31 and weights from 1 to 2^24 whose quotient
// lies in 0 .. 255, exactly. The quotient in single precision is within
// 0.02 of the true one (sum's rounding to a float is off by at most 128,
// over weights of at least the table's first, 19096), so its integer part is
// one off at most, and the remainder tells which way.
template <class D32>
HWY_INLINE hn::Vec<D32> RoundedQuotient(D32 d32, hn::Vec<D32> sum, hn::Vec<D32> weights) {
    const hn::Rebind<float, D32> df;
    const hn::RebindToUnsigned<D32> du;
    const auto half = hn::ShiftRight<1>(weights);
    const auto approx = hn::Div(hn::Add(hn::ConvertTo(df, sum), hn::ConvertTo(df, half)), hn::ConvertTo(df, weights));
    auto q = hn::ConvertTo(d32, approx);  // truncated
    // The dividend may exceed 2^31 - 1, and so may q * weights: the
    // remainder is formed in wrapping unsigned arithmetic, and its true
    // value, between -weights and 2 * weights, fits a signed lane.
    const auto remainder = hn::BitCast(
        d32, hn::Sub(hn::Add(hn::BitCast(du, sum), hn::BitCast(du, half)), hn::Mul(hn::BitCast(du, q), hn::BitCast(du, weights))));
    // VecFromMask is -1 where the mask holds.
    q = hn::Add(q, hn::VecFromMask(d32, hn::Lt(remainder, hn::Zero(d32))));
    q = hn::Sub(q, hn::VecFromMask(d32, hn::Not(hn::Lt(remainder, weights))));
    return q;
}

// The sums with the offset (0, 0) added (every pixel is its own closest
// match, at distance 0 and the table's first weight), divided, and written
// as bytes in pixel order.
template <typename ST, int channels>
void Finish(const Tile<ST>& tile) {
    const hn::ScalableTag<std::int32_t> d32;
    const hn::ScalableTag<std::int16_t> d16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d16_8;
    const std::ptrdiff_t n32 = static_cast<std::ptrdiff_t>(hn::Lanes(d32));
    const std::ptrdiff_t n16 = static_cast<std::ptrdiff_t>(hn::Lanes(d16));
    const PassJob& job = *tile.job;
    // Accumulate leaves the sums of pixels x .. x + n16 - 1 in two 32-bit
    // vectors in the order InterleaveLower and InterleaveUpper give; the
    // same interleaving of the pixels' numbers says which pixel each lane
    // holds.
    HWY_ALIGN std::int16_t lane_pixel[HWY_MAX_BYTES / sizeof(std::int16_t)];
    {
        HWY_ALIGN std::int16_t zipped[HWY_MAX_BYTES / sizeof(std::int16_t)];
        const auto pixels = hn::Iota(d16, 0);
        hn::Store(hn::InterleaveLower(d16, pixels, pixels), d16, zipped);
        for (std::ptrdiff_t k = 0; k < n32; ++k) lane_pixel[k] = zipped[2 * k];
        hn::Store(hn::InterleaveUpper(d16, pixels, pixels), d16, zipped);
        for (std::ptrdiff_t k = 0; k < n32; ++k) lane_pixel[n32 + k] = zipped[2 * k];
    }
    const auto w0 = hn::Set(d32, job.weights[0]);
    const auto zero16 = hn::Zero(d16);
    HWY_ALIGN std::int32_t quotients[HWY_MAX_BYTES / sizeof(std::int16_t)];
    for (int r = 0; r < job.rows; ++r) {
        const std::ptrdiff_t at = r * tile.acc_columns;
        for (std::ptrdiff_t x = 0; x < tile.acc_columns; x += n16) {
            const auto weights_lower = hn::Add(hn::LoadU(d32, tile.wsum + at + x), w0);
            const auto weights_upper = hn::Add(hn::LoadU(d32, tile.wsum + at + x + n32), w0);
            const std::ptrdiff_t in_tile = std::min<std::ptrdiff_t>(n16, job.columns - x);
            for (int c = 0; c < channels; ++c) {
                // The pixels themselves, interleaved with zeros as the
                // weights were with their mirrors: each lands in the 32-bit
                // lane of its sum.
                const auto centre = hn::PromoteTo(
                    d16, hn::LoadU(d16_8, job.planes[c] + (r + margin) * tile.stride + margin + x));
                const auto centre_lower = hn::BitCast(d32, hn::InterleaveLower(d16, centre, zero16));
                const auto centre_upper = hn::BitCast(d32, hn::InterleaveUpper(d16, centre, zero16));
                const auto sum_lower = hn::Add(hn::LoadU(d32, tile.est[c] + at + x), hn::Mul(w0, centre_lower));
                const auto sum_upper = hn::Add(hn::LoadU(d32, tile.est[c] + at + x + n32), hn::Mul(w0, centre_upper));
                hn::Store(RoundedQuotient(d32, sum_lower, weights_lower), d32, quotients);
                hn::Store(RoundedQuotient(d32, sum_upper, weights_upper), d32, quotients + n32);
                std::uint8_t* out = job.out[c] + r * job.out_stride + x;
                for (std::ptrdiff_t k = 0; k < n16; ++k)
                    if (lane_pixel[k] < in_tile) out[lane_pixel[k]] = static_cast<std::uint8_t>(quotients[k]);
            }
        }
    }
}

// The table in the forms the lookups read, and the lookup this pass uses.
template <typename ST>
void PrepareTable(Tile<ST>& tile, const Buffers& b) {
    const PassJob& job = *tile.job;
    const int entries = job.cut + 1;
    Table& table = tile.table;
    table.blocks_of_64 = (entries + 63) / 64;
    table.blocks_of_16 = (entries + 15) / 16;
    std::fill(b.table, b.table + 64 * table.blocks_of_64, std::int16_t{0});
    for (int i = 0; i < entries; ++i) b.table[i] = static_cast<std::int16_t>(job.weights[i]);
    table.weights = b.table;
    if (entries <= byte_table_entries) {
        std::fill(b.table_low, b.table_low + byte_table_entries, std::uint8_t{0});
        std::fill(b.table_high, b.table_high + byte_table_entries, std::uint8_t{0});
        for (int i = 0; i < entries; ++i) {
            b.table_low[i] = static_cast<std::uint8_t>(job.weights[i] & 0xFF);
            b.table_high[i] = static_cast<std::uint8_t>(job.weights[i] >> 8);
        }
    }
    table.low = b.table_low;
    table.high = b.table_high;
    // Measured: on AVX-512 even the longest 16-bit table (856 entries, 14
    // blocks of 64) costs less in registers than gathered; on AVX2 and SSE4
    // the byte shuffles beat gathers on every table they hold (up to 191
    // entries, 12 blocks of 16).
    if (sizeof(ST) == 2 && has_wide_permute) {
        tile.lookup = Lookup::wide_permute;
    } else if (sizeof(ST) == 2 && has_byte_shuffles && entries <= byte_table_entries) {
        tile.lookup = Lookup::byte_table;
    } else {
        tile.lookup = Lookup::gather;
    }
}

// The three phases for `count` offsets (dy, dx), (dy, dx + 1), ... over the
// whole tile, a row at a time: a row's horizontal sums (phase 1) complete
// the template of the distance row three rows up, whose weights (phase 2)
// are then at hand for its pixels and, through the mirrored offsets, for
// the pixels dy rows further down (phase 3). Instantiated for every count
// up to `most`, and passed down to the one asked for.
template <int most, int channels, typename ST>
void OffsetGroup(Tile<ST>& tile, int dy, int dx, int count) {
    if constexpr (most > 1) {
        if (count < most) return OffsetGroup<most - 1, channels>(tile, dy, dx, count);
    }
    for (int k = 0; k < most; ++k) {
        tile.offsets[k].dy = dy;
        tile.offsets[k].dx = dx + k;
    }
    // Distances are needed for rows -dy .. rows - 1 (row r - dy weighs
    // pixel r for the mirrored offset); their templates reach three rows
    // further each way.
    for (int t = -dy - template_radius; t < -dy + template_radius; ++t) HorizontalSums<most, channels>(tile, t);
    for (int r = -dy; r < tile.job->rows; ++r) {
        HorizontalSums<most, channels>(tile, r + template_radius);
        Weights<most>(tile, r, r == -dy);
        if (r >= 0) Accumulate<most, channels>(tile, r);
    }
}

// The tile's geometry, its buffers carved from the scratch memory, its sums
// zeroed and its table prepared.
template <typename ST, int channels>
Tile<ST> StartTile(const PassJob& job, Scratch& scratch) {
    const hn::ScalableTag<std::int16_t> d16;
    const std::ptrdiff_t n16 = static_cast<std::ptrdiff_t>(hn::Lanes(d16));
    Tile<ST> tile{};
    tile.job = &job;
    tile.stride = job.stride;
    tile.distance_columns = (job.columns + 2 * search_radius + column_granule - 1) / column_granule * column_granule;
    tile.acc_columns = (job.columns + n16 - 1) / n16 * n16;
    tile.running = sizeof(ST) == 4 || job.cut <= running_cut_limit;
    tile.clamp = tile.running ? static_cast<ST>(64 * job.cut) : hwy::LimitsMax<ST>();
    const std::size_t plane_sums = static_cast<std::size_t>(job.rows) * tile.acc_columns;
    const Buffers b = carve<ST>(scratch, 64 * ((job.cut + 64) / 64), (channels + 1) * plane_sums);
    tile.squares = static_cast<ST*>(b.squares);
    for (int k = 0; k < offsets_in_flight; ++k) {
        tile.offsets[k].row_sums = static_cast<ST*>(b.row_sums[k]);
        tile.offsets[k].column_sums = static_cast<ST*>(b.column_sums[k]);
        tile.offsets[k].weights = b.weights[k];
    }
    tile.est[0] = b.sums;
    tile.est[1] = b.sums + plane_sums;
    tile.wsum = b.sums + channels * plane_sums;
    std::fill(b.sums, b.sums + (channels + 1) * plane_sums, 0);
    PrepareTable(tile, b);
    return tile;
}

// One pass over one tile: the three phases for every group of offsets in
// flight across the half window, then the sums in pixel order.
template <typename ST, int channels>
void Pass(const PassJob& job, Scratch& scratch) {
    Tile<ST> tile = StartTile<ST, channels>(job, scratch);
    // Half of the search window: every (dy, dx) with dy > 0, or dy == 0 and
    // dx > 0. Its mirror (-dy, -dx) is handled by the same distances.
    for (int dy = 0; dy <= search_radius; ++dy) {
        for (int dx = dy == 0 ? 1 : -search_radius; dx <= search_radius; dx += offsets_in_flight)
            OffsetGroup<offsets_in_flight, channels>(tile, dy, dx, std::min(offsets_in_flight, search_radius + 1 - dx));
    }
    Finish<ST, channels>(tile);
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

// Highway's target setting is the process's; its one owner keeps the pin.
std::vector<DenoiserTarget> denoiser_targets() {
    std::vector<DenoiserTarget> targets;
    // HWY_TARGETS, evaluated here, names the targets this file was compiled for.
    for (const simd::Target& t : simd::runnable_targets(HWY_TARGETS)) targets.push_back({t.bits, t.name});
    return targets;
}

void pin_denoiser_target(std::int64_t bits) { simd::pin_target(bits); }

}  // namespace quor
#endif  // HWY_ONCE
