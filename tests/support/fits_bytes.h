#pragma once

// FITS files made byte by byte, for headers no writer would produce (cut
// short, lying about their size) and for values a writer would change on
// the way (infinities). Needs no cfitsio, so every test program can use it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quor::test {

inline constexpr std::size_t fits_block = 2880;

// One header card in the fixed format: the key in columns 1 to 8, "= ", the
// value right-aligned in columns 11 to 30, blanks to 80.
inline std::string fits_card(const std::string& key, const std::string& value) {
    char card[81];
    std::snprintf(card, sizeof card, "%-8s= %20s", key.c_str(), value.c_str());
    std::string text(card);
    text.resize(80, ' ');
    return text;
}

inline std::string fits_card(const std::string& key, long long value) { return fits_card(key, std::to_string(value)); }

// A header of the given cards, END added unless `end` is false, padded with
// blanks to its block.
inline std::string fits_header(const std::vector<std::string>& cards, bool end = true) {
    std::string bytes;
    for (const std::string& card : cards) bytes += card + std::string(80 - card.size(), ' ');
    if (end) bytes += "END" + std::string(77, ' ');
    bytes.resize((bytes.size() + fits_block - 1) / fits_block * fits_block, ' ');
    return bytes;
}

// The cards of a primary header for an array of the given axes, NAXIS1
// first.
inline std::vector<std::string> fits_image_cards(int bitpix, const std::vector<long long>& axes) {
    std::vector<std::string> cards = {fits_card("SIMPLE", "T"), fits_card("BITPIX", bitpix),
                                      fits_card("NAXIS", static_cast<long long>(axes.size()))};
    for (std::size_t i = 0; i < axes.size(); ++i) cards.push_back(fits_card("NAXIS" + std::to_string(i + 1), axes[i]));
    return cards;
}

// A data unit of integer samples, each stored `bitpix` bits wide
// (big-endian, two's complement; BITPIX 8 keeps the low byte), padded to its
// block.
inline std::string fits_integer_data(int bitpix, const std::vector<std::int64_t>& stored) {
    const int width = bitpix / 8;
    std::string bytes;
    for (const std::int64_t v : stored)
        for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i) & 0xff);
    bytes.resize((bytes.size() + fits_block - 1) / fits_block * fits_block, '\0');
    return bytes;
}

// A data unit of floating samples exactly as given (BITPIX -32 rounds each to
// single precision; NaN and infinities stay what they are), padded to its
// block.
inline std::string fits_floating_data(int bitpix, const std::vector<double>& values) {
    std::string bytes;
    for (const double v : values) {
        const std::uint64_t bits = bitpix == -32 ? std::bit_cast<std::uint32_t>(static_cast<float>(v))
                                                 : std::bit_cast<std::uint64_t>(v);
        for (int i = bitpix == -32 ? 3 : 7; i >= 0; --i) bytes += static_cast<char>(bits >> (8 * i) & 0xff);
    }
    bytes.resize((bytes.size() + fits_block - 1) / fits_block * fits_block, '\0');
    return bytes;
}

// A card whose value is text as it is given, from column 11: strings in
// their quotes ("'BINTABLE'"), where the standard wants them there.
inline std::string fits_text_card(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= " + value;
    card.resize(80, ' ');
    return card;
}

// Samples as a data unit stores them, big-endian and `bytes` wide each
// (two's complement), not padded.
inline std::string fits_big_endian(int bytes, const std::vector<std::int64_t>& stored) {
    std::string out;
    for (const std::int64_t v : stored)
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i) & 0xff);
    return out;
}

// A binary table of one column of variable-length arrays, as a
// tile-compressed image's table is: a row for each array, whose 8-byte
// descriptor (its element count and its offset) points into the heap after
// the rows, where the arrays lie one after another as given.
struct HeapTable {
    std::vector<std::string> before_column;  // cards after TFIELDS, before TTYPE1 and TFORM1
    std::string column = "COMPRESSED_DATA";
    int element_bytes = 1;                   // 1: bytes (1PB), 2: 16-bit integers (1PI)
    std::vector<std::string> arrays;         // each row's, as its bytes
    std::vector<std::string> after_column;   // the cards after TTYPE1 and TFORM1
};

inline std::string fits_heap_table(const HeapTable& table) {
    std::size_t heap = 0;
    std::size_t longest = 0;
    for (const std::string& a : table.arrays) {
        heap += a.size();
        longest = std::max(longest, a.size() / static_cast<std::size_t>(table.element_bytes));
    }
    std::vector<std::string> cards = {fits_text_card("XTENSION", "'BINTABLE'"),
                                      fits_card("BITPIX", 8),
                                      fits_card("NAXIS", 2),
                                      fits_card("NAXIS1", 8),
                                      fits_card("NAXIS2", static_cast<long long>(table.arrays.size())),
                                      fits_card("PCOUNT", static_cast<long long>(heap)),
                                      fits_card("GCOUNT", 1),
                                      fits_card("TFIELDS", 1)};
    cards.insert(cards.end(), table.before_column.begin(), table.before_column.end());
    cards.push_back(fits_text_card("TTYPE1", "'" + table.column + "'"));
    cards.push_back(fits_text_card("TFORM1", std::string("'1P") + (table.element_bytes == 2 ? "I" : "B") + "(" +
                                                 std::to_string(longest) + ")'"));
    cards.insert(cards.end(), table.after_column.begin(), table.after_column.end());
    std::string bytes = fits_header(cards);
    std::string data;
    std::size_t offset = 0;
    for (const std::string& a : table.arrays) {
        data += fits_big_endian(4, {static_cast<std::int64_t>(a.size() / static_cast<std::size_t>(table.element_bytes))});
        data += fits_big_endian(4, {static_cast<std::int64_t>(offset)});
        offset += a.size();
    }
    for (const std::string& a : table.arrays) data += a;
    data.resize((data.size() + fits_block - 1) / fits_block * fits_block, '\0');
    return bytes + data;
}

// A FITS file with no picture anywhere: an empty primary HDU and a binary
// table of three rows of one float.
inline std::string fits_tables_only() {
    const auto text = [](const std::string& key, const std::string& value) {
        std::string card = key;
        card.resize(8, ' ');
        card += "= " + value;
        card.resize(80, ' ');
        return card;
    };
    std::string bytes = fits_header({fits_card("SIMPLE", "T"), fits_card("BITPIX", 8), fits_card("NAXIS", 0),
                                     fits_card("EXTEND", "T")});
    bytes += fits_header({text("XTENSION", "'BINTABLE'"), fits_card("BITPIX", 8), fits_card("NAXIS", 2),
                          fits_card("NAXIS1", 4), fits_card("NAXIS2", 3), fits_card("PCOUNT", 0), fits_card("GCOUNT", 1),
                          fits_card("TFIELDS", 1), text("TFORM1", "'1E      '"), text("TTYPE1", "'FLUX    '")});
    bytes += std::string(fits_block, '\0');
    return bytes;
}

}  // namespace quor::test
