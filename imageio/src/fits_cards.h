#pragma once

// The header cards of a FITS file read straight from its bytes, before
// cfitsio reads them: where a header ends, and the cards of an extension
// that cfitsio trusts further than it checks. Private to the library.

#include <cstdint>
#include <optional>
#include <string>

#include "fits_bytes.h"

namespace quor::imageio::detail::fits {

// cfitsio trusts a few of an extension's cards further than it checks
// them, so the header of the HDU at `start` is read here first and refused
// in words where one of them would take it astray:
//   - a table's first eight cards, unless they are, in order, XTENSION,
//     BITPIX = 8, NAXIS = 2, NAXIS1, NAXIS2 and PCOUNT of at least 0,
//     GCOUNT = 1 and TFIELDS from 0 to 999, in printable characters: where
//     one of them fails to read, cfitsio 4.2 goes on with a column count it
//     never set (getkey.c, ffgttb, compares its status where it means to
//     set it) and allocates by it;
//   - a tile-compressed image's tile lengths (ZTILEn) and axes (ZNAXISn)
//     below 1, and a Rice block size (ZVAL1, or ZVAL2, which cfitsio may
//     take for it) below 1: cfitsio divides by them as soon as it reads
//     them; and a dithering offset (ZDITHER0) outside 1 .. 10000, which
//     cfitsio takes, less 1, as an index into a table of its own;
//   - a card cfitsio reads as a whole number (the axes, THEAP, a binary
//     table's TNULLn, a compressed image's Z cards, ...) whose value is not
//     a plain number: cfitsio 4.2 overruns its message buffer when such a
//     value of 29 characters or more fails to convert (fitscore.c, ffc2j);
//   - a string longer than the 68 characters a card can hold from column
//     11: cfitsio copies a column's name into a buffer of 70 (ffgtbp).
// A header that cannot be read here is left to cfitsio, which refuses it.
void check_extension_cards(const FitsBytes& bytes, std::uint64_t start, const std::string& path);

// Where the header that begins at byte `start` ends (after its END card's
// block), when `bytes` hold its END card; nothing when they do not, or when
// no END comes within `most_blocks` blocks. cfitsio takes the card whose
// first eight characters are "END" and blanks as the header's last.
std::optional<std::uint64_t> header_end(const FitsBytes& bytes, std::uint64_t start, std::uint64_t most_blocks);

// The most blocks a header is followed through while a gzip-compressed file
// is unpacked in search of the picture's: 360000 cards, far more than any
// header holds. Beyond it the file is refused rather than unpacked on.
constexpr std::uint64_t most_header_blocks = 10000;

}  // namespace quor::imageio::detail::fits
