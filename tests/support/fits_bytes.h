#pragma once

// FITS files made byte by byte, for headers no writer would produce (cut
// short, lying about their size) and for values a writer would change on
// the way (infinities). Needs no cfitsio, so every test program can use it.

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

}  // namespace quor::test
