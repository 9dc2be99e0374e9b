#pragma once

// The header cards a FITS save of a finished picture carries over from the
// FITS file the picture came from: its object, dates, exposure, instrument
// and astrometric solution (WCS) all still describe the finished picture,
// since the chain changes neither its size nor its orientation. What
// describes the stored data array (its axes, type, scaling, range, blank
// value, unit, checksums, tile compression) is the writer's own and is never
// carried, nor is what describes the source's samples in its own units or a
// colour-filter mosaic: the list, each keyword with its reason, is in
// fits_header.cpp.

#include <fitsio.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::imageio::detail {

// How the source's axes became the saved cube's (NAXIS1 columns, NAXIS2
// rows, NAXIS3 the three colour planes).
enum class SourceAxes {
    grey,         // two axes: columns and rows stay; the colour axis is new
    planes,       // three axes with three planes: every axis stays
    interleaved,  // three axes, the samples of a pixel along NAXIS1: the axes move
};

// The records of the current HDU's header, each 80 characters, END left out.
std::vector<std::string> header_cards(fitsfile* file, const std::string& path);

// The cards a save carries, in the order it writes them. `picture` is the
// header of the HDU that held the picture; `inherited` is the primary
// header's, where that HDU is an extension that inherits it (INHERIT = T),
// and empty otherwise: its keywords come first, and one the extension gives
// too is the extension's. COMMENT and HISTORY cards stay, in order; long
// strings keep their CONTINUE cards and HIERARCH cards stay whole. Cards
// that would make the file invalid (unprintable characters, a malformed name
// or value, a keyword given twice, END) are dropped. The WCS is kept as it
// still holds for the saved cube: whole for `planes`; for `grey` limited to
// the two picture axes by WCSAXES = 2 (before the other keywords of each
// coordinate description), so that the colour axis carries no coordinates;
// and dropped for `interleaved`, whose pixel axes are not the cube's.
std::vector<std::string> carried_cards(const std::vector<std::string>& picture,
                                       const std::vector<std::string>& inherited, SourceAxes axes);

// Whether the header says INHERIT = T.
bool inherits_primary(const std::vector<std::string>& cards);

// The value of the string keyword `name` (its first card in `cards`),
// continued by the FITS standard's long-string convention: where the
// string's last character (trailing blanks are no part of a string) is an
// ampersand and a CONTINUE card follows with a string in columns 11 to 80,
// the ampersand goes and that string follows, itself continued the same
// way; an empty string ('') ends the value, and an ampersand with no
// CONTINUE card after it stays. Nothing without the keyword; an
// ImageIoError for `path` where its value is not a string.
std::optional<std::string> long_string(const std::vector<std::string>& cards, const std::string& name,
                                       const std::string& path);

}  // namespace quor::imageio::detail
