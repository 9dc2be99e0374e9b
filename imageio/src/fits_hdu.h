#pragma once

// Finding the HDU that holds a FITS file's picture, the reader's second
// stage. Private to the library.

#include <fitsio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fits_bytes.h"

namespace quor::imageio::detail::fits {

// Moves `file` to the HDU that holds the picture: the primary HDU when its
// array holds samples; otherwise the first image extension, tile-compressed
// or not, that holds some. Where none does but one has axes of which one is
// 0, that one, whose check then says it holds no samples. Says whether the
// HDU is tile-compressed. Every extension's cards are checked
// (check_extension_cards) before cfitsio reads them. `whole`: the file is
// all there; otherwise only its beginning is (a gzip file being unpacked): a
// header it does not hold yet gives nothing, meaning that more is needed,
// and `waiting` is where that header begins. A header that is all there, or
// a block after the last HDU that begins no extension, has the last word as
// in a whole file.
std::optional<bool> find_picture_hdu(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole,
                                     std::uint64_t* waiting = nullptr);

}  // namespace quor::imageio::detail::fits
