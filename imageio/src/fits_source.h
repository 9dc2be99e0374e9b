#pragma once

// Where a plain FITS image's samples come from once its header is checked,
// and what reading them needs. Private to the library.

#include <cstdint>
#include <memory>
#include <string>

#include "fits_bytes.h"
#include "fits_image.h"
#include "stretch.h"

namespace quor::imageio::detail::fits {

// Our own reading of the data unit `header` describes, from `bytes`, which
// must outlive it: one contiguous big-endian array at the header's data
// start, giving exactly what cfitsio gives on x86-64 for every BITPIX and
// scaling (fits_source.cpp says how). cfitsio itself is not asked: some
// builds of it (Debian's for 64-bit ARM) fuse the product and the sum into
// one rounding, and the picture would then depend on the machine.
std::unique_ptr<stretch::SampleSource> raw_source(const FitsBytes& bytes, const CheckedHeader& header,
                                                  const std::string& path);

// What reading a plain image needs at its peak, the finished picture
// included: the BGR picture, which the second pass writes straight into,
// and the blocks of the two passes (memory_figures.h). A gzip-compressed
// file adds the file it unpacks to, a tile-compressed one the unpacked
// image and unpacking_bytes.
std::uint64_t reading_bytes(const stretch::Layout& layout);

}  // namespace quor::imageio::detail::fits
