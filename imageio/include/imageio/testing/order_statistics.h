#pragma once

// One order statistic of a multiset of numbers (the lower median, say),
// exactly, without sorting the numbers and without a copy of them: counted
// in passes over them, each pass narrowing the range the wanted one lies in
// by 16 bits of its key. What the stretch's "auto" takes its median and MAD
// with, over every sample of a picture that the readers give a block at a
// time.
//
// Header only: the readers' stretch uses it; it stands among the library's
// testing headers so that its test, which holds it against a sort, reaches
// it; no program includes it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quor::imageio {

// Each item of the multiset has a value and a key, unsigned whole numbers:
// the value of 64 bits, ordering as the items do (the bits of non-negative
// IEEE numbers, +0.0 for zero, order as the numbers), the key of `bits` bits
// (at most 64), ordering as the values but maybe more coarsely: a larger
// value never has a smaller key, equal values have equal keys, and equal
// keys may hold different values (the bits of a double rounded toward zero
// to single precision, say). `each(visit)` calls visit(key, value) once for
// every item, the same items whenever it is called (in any order); each
// call is one pass.
//
// select gives the value at index rank(N) of the N items sorted (rank(N) <
// N), or nothing when there are none. The first pass counts the items by the
// top 16 bits of their keys and finds the bin that holds that index; each
// later pass counts the items of the bin found by the next 16 bits, and
// keeps each bin's smallest and largest value, so that the search ends as
// soon as the bin found holds one value: at most bits / 16 passes, fewer
// where the values there are tied. Where a whole key still holds several
// values, the search goes on among that key's items by their values.
//
// The first pass counts every item, and neighbouring items (samples of a
// picture) mostly fall into one bin: its counts are spread over four tables
// taken in turn, so that no count waits for the one before it.
class OrderStatistic {
public:
    OrderStatistic()
        : bins_(std::make_unique<std::array<Bin, bin_count>>()),
          counts_(std::make_unique<std::array<std::uint32_t, ways * bin_count>>()) {}

    template <class Each, class Rank>
    std::optional<std::uint64_t> select(Each&& each, unsigned bits, Rank&& rank) {
        return find<false>(each, bits, rank);
    }

    // The lower median: the value at index floor((N - 1) / 2).
    template <class Each>
    std::optional<std::uint64_t> lower_median(Each&& each, unsigned bits) {
        return select(each, bits, [](std::uint64_t n) { return (n - 1) / 2; });
    }

private:
    static constexpr unsigned bits_per_pass = 16;
    static constexpr std::size_t bin_count = std::size_t{1} << bits_per_pass;
    static constexpr std::size_t ways = 4;

public:
    // What the tables take in memory.
    static constexpr std::size_t table_bytes = (3 * sizeof(std::uint64_t) + ways * sizeof(std::uint32_t)) * bin_count;

private:
    struct Bin {
        std::uint64_t count = 0;
        std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t highest = 0;
        void add(std::uint64_t value) {
            ++count;
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
    };

    // `exact`: the keys are the values, so a whole key holds one value.
    template <bool exact, class Each, class Rank>
    std::optional<std::uint64_t> find(Each& each, unsigned bits, Rank& rank_of_count) {
        std::uint64_t prefix = 0;  // the top `known` bits of the wanted item's key
        unsigned known = 0;
        std::optional<std::uint64_t> rank;  // the wanted index among the items that share the prefix
        std::array<Bin, bin_count>& bins = *bins_;
        while (known < bits) {
            const unsigned take = std::min(bits_per_pass, bits - known);
            const unsigned shift = bits - known - take;
            const std::uint64_t mask = (std::uint64_t{1} << take) - 1;
            bins.fill(Bin{});
            if (known == 0) {
                count_all(each, shift, mask);
            } else {
                const unsigned above = bits - known;
                each([&](std::uint64_t key, std::uint64_t value) {
                    if ((key >> above) == prefix) bins[(key >> shift) & mask].add(value);
                });
            }
            if (!rank) {
                std::uint64_t total = 0;
                for (const Bin& bin : bins) total += bin.count;
                if (total == 0) return std::nullopt;
                rank = std::min(rank_of_count(total), total - 1);
            }
            std::size_t found = 0;
            while (*rank >= bins[found].count) *rank -= bins[found++].count;
            if (bins[found].lowest == bins[found].highest) return bins[found].lowest;
            prefix = (prefix << take) | found;
            known += take;
        }
        if constexpr (exact) {
            return std::nullopt;  // not reached: a whole key is one value
        } else {
            // The whole key is found and holds several values: the wanted
            // one among them, by the values themselves.
            const std::uint64_t key = prefix;
            const std::uint64_t within = *rank;
            auto of_key = [&each, key](auto&& visit) {
                each([&](std::uint64_t k, std::uint64_t value) {
                    if (k == key) visit(value, value);
                });
            };
            auto fixed = [within](std::uint64_t) { return within; };
            return find<true>(of_key, 64, fixed);
        }
    }

    // The first pass: every item counted by its key's top bits into the
    // bins' counts (their smallest and largest values are left unknown).
    template <class Each>
    void count_all(Each& each, unsigned shift, std::uint64_t mask) {
        std::array<std::uint32_t, ways * bin_count>& counts = *counts_;
        std::array<Bin, bin_count>& bins = *bins_;
        counts.fill(0);
        std::size_t turn = 0;
        std::uint64_t since_added = 0;
        // Each table's counts are added to the bins before one could pass
        // 2^32.
        const auto add_counts = [&] {
            for (std::size_t b = 0; b < bin_count; ++b)
                for (std::size_t w = 0; w < ways; ++w) bins[b].count += counts[w * bin_count + b];
            counts.fill(0);
            since_added = 0;
        };
        each([&](std::uint64_t key, std::uint64_t) {
            ++counts[turn * bin_count + ((key >> shift) & mask)];
            turn = (turn + 1) % ways;
            if (++since_added == std::numeric_limits<std::uint32_t>::max()) add_counts();
        });
        add_counts();
    }

    std::unique_ptr<std::array<Bin, bin_count>> bins_;
    std::unique_ptr<std::array<std::uint32_t, ways * bin_count>> counts_;
};

// The lower median of a multiset of numbers and their MAD (the lower median
// of their distances |x - median| in double precision), exactly, in one
// pass over them once their keys have been counted coarsely: for numbers
// that come as 32-bit keys (the bits of single-precision samples turned to
// order as the samples) and a value x(key) that never decreases as the key
// grows (the sample as loading normalises it).
//
// The caller counts the keys by their top 16 bits in a pass of its own
// (counts(), add), which says which coarse bin holds the median and, for
// every bin, the least and the most its numbers can lie from any median in
// that bin. Those bounds leave a few bins in which the MAD's distance may
// fall; one pass counts the keys of the median's bin and of those bins in
// full, and the median and the MAD are then read off the counts. Where
// more than `most_bins_in_full` bins are in doubt, or the counts could
// pass 2^32, find gives nothing and the caller finds them by
// OrderStatistic.
class MedianAndMad {
    static constexpr std::size_t ways = 4;

public:
    static constexpr std::size_t bin_count = std::size_t{1} << 16;
    static constexpr std::size_t most_bins_in_full = 8;

    MedianAndMad() : coarse_(std::make_unique<std::array<std::uint32_t, ways * bin_count>>()) { coarse_->fill(0); }

    // The coarse count, a key at a time. Neighbouring samples mostly fall
    // into one bin: their counts are spread over four tables in turn, so
    // that no count waits for the one before it.
    void add(std::uint32_t key) {
        ++(*coarse_)[turn_ * bin_count + (key >> 16)];
        turn_ = (turn_ + 1) % ways;
        ++total_;
    }

    struct Found {
        double median;
        double mad;
    };

    // `each_key(visit)` calls visit(key) for every key counted (one pass);
    // `value(key)` gives x. Nothing when no key was counted, or where the
    // one pass does not serve (see above).
    template <class EachKey, class Value>
    std::optional<Found> find(EachKey&& each_key, Value&& value) {
        if (total_ == 0 || total_ >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        std::vector<std::uint64_t> counts(bin_count);
        for (std::size_t b = 0; b < bin_count; ++b)
            for (std::size_t w = 0; w < ways; ++w) counts[b] += (*coarse_)[w * bin_count + b];
        const std::uint64_t rank = (total_ - 1) / 2;
        std::uint64_t median_rank = rank;
        std::size_t median_bin = 0;
        while (median_rank >= counts[median_bin]) median_rank -= counts[median_bin++];

        // Each bin's numbers lie in [low, high], the median in the median
        // bin's; so each bin's distances lie in [nearest, farthest].
        const auto low = [&](std::size_t b) { return value(static_cast<std::uint32_t>(b << 16)); };
        const auto high = [&](std::size_t b) { return value(static_cast<std::uint32_t>(b << 16 | 0xFFFF)); };
        const double median_low = low(median_bin), median_high = high(median_bin);
        struct Bounds {
            double nearest, farthest;
            std::uint64_t count;
            std::size_t bin;
        };
        std::vector<Bounds> bounds;
        for (std::size_t b = 0; b < bin_count; ++b) {
            if (counts[b] == 0) continue;
            const double l = low(b), h = high(b);
            const double nearest = l > median_high ? l - median_high : h < median_low ? median_low - h : 0.0;
            const double farthest = std::max(h - median_low, median_high - l);
            if (std::isnan(nearest) || std::isnan(farthest)) return std::nullopt;  // values beyond any range
            bounds.push_back({nearest, farthest, counts[b], b});
        }
        // The MAD lies between the distance at its rank were every number
        // at its nearest, and were every number at its farthest.
        const auto at_rank = [&](auto field) {
            std::vector<std::pair<double, std::uint64_t>> d;
            for (const Bounds& b : bounds) d.emplace_back(b.*field, b.count);
            std::sort(d.begin(), d.end());
            std::uint64_t left = rank;
            std::size_t i = 0;
            while (left >= d[i].second) left -= d[i++].second;
            return d[i].first;
        };
        const double least = at_rank(&Bounds::nearest), most = at_rank(&Bounds::farthest);
        // Bins wholly nearer count below the MAD, bins wholly farther above;
        // the rest, and the median's, are counted in full.
        std::array<std::uint8_t, bin_count> slot;
        slot.fill(none);
        std::vector<std::size_t> in_full;
        std::uint64_t below = 0;
        for (const Bounds& b : bounds) {
            if (b.bin != median_bin && b.farthest < least) {
                below += b.count;
            } else if (b.bin == median_bin || b.nearest <= most) {
                if (in_full.size() == most_bins_in_full) return std::nullopt;
                slot[b.bin] = static_cast<std::uint8_t>(in_full.size());
                in_full.push_back(b.bin);
            }
        }
        std::vector<std::uint32_t> full(in_full.size() * bin_count);
        each_key([&](std::uint32_t key) {
            const std::uint8_t s = slot[key >> 16];
            if (s != none) ++full[s * bin_count + (key & 0xFFFF)];
        });

        const auto key_of = [&](std::size_t s, std::size_t low_bits) {
            return static_cast<std::uint32_t>(in_full[s] << 16 | low_bits);
        };
        const std::size_t median_slot = slot[median_bin];
        std::size_t low_bits = 0;
        while (median_rank >= full[median_slot * bin_count + low_bits])
            median_rank -= full[median_slot * bin_count + low_bits++];
        Found found{value(key_of(median_slot, low_bits)), 0.0};
        std::vector<std::pair<double, std::uint64_t>> distances;
        distances.reserve(static_cast<std::size_t>(
            std::count_if(full.begin(), full.end(), [](std::uint32_t n) { return n != 0; })));
        for (std::size_t s = 0; s < in_full.size(); ++s)
            for (std::size_t l = 0; l < bin_count; ++l)
                if (const std::uint32_t n = full[s * bin_count + l])
                    distances.emplace_back(std::fabs(value(key_of(s, l)) - found.median), n);
        std::sort(distances.begin(), distances.end());
        if (rank < below) return std::nullopt;  // not reached: the bounds hold
        std::uint64_t left = rank - below;
        std::size_t i = 0;
        while (i < distances.size() && left >= distances[i].second) left -= distances[i++].second;
        if (i == distances.size()) return std::nullopt;  // not reached either
        found.mad = distances[i].first;
        return found;
    }

    // What the tables take in memory at most: the counts, coarse and in
    // full, the bins' bounds, and the distances of the keys counted in full.
    static constexpr std::size_t table_bytes =
        ((ways + most_bins_in_full) * sizeof(std::uint32_t) + sizeof(std::uint64_t) + 5 * sizeof(double) +
         most_bins_in_full * 2 * sizeof(double)) *
        bin_count;

private:
    static constexpr std::uint8_t none = 0xFF;

    std::unique_ptr<std::array<std::uint32_t, ways * bin_count>> coarse_;
    std::size_t turn_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace quor::imageio
