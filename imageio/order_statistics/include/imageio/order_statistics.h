#pragma once

// One order statistic of a multiset of numbers (the lower median, say),
// exactly, without sorting the numbers and without a copy of them: counted
// in passes over them, each pass narrowing the range the wanted one lies in
// by 16 bits of its key. What the stretch's "auto" takes its median and MAD
// with, over every sample of a picture that the readers give a block at a
// time.
//
// Header only: the readers use it, and its test holds it against a sort.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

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

}  // namespace quor::imageio
