#pragma once

// What one full-size run of a picture (load, chain, save) holds in memory at
// its peak, so that the window and quor-batch refuse a picture too large for
// the machine before the work starts, and quor-batch can tell how many
// pictures fit in flight together. It adds up chain_memory_bytes,
// save_memory_bytes and the readers' loading need, whose figures and their
// measurements are in one table (base/memory_figures.h).

#include <cstdint>
#include <opencv2/core.hpp>
#include <string_view>

namespace quor {

// Bytes a full-size run holds at its peak for a picture of `picture`'s size
// written to `output` (whose extension picks the writer), the 8-bit BGR
// picture itself counted in every phase where it is alive:
//   load:  `loading_bytes`, what the reader needs, the picture included
//          (imageio::read_picture_header), or 0 when it was loaded before;
//   chain: chain_memory_bytes (the chain's working pictures and its result);
//   save:  the result and save_memory_bytes;
// and the picture beside the chain and the save when `picture_stays_alive`:
// the window keeps it for the next preview, while quor-batch hands it to the
// chain, which lets it go once Magic is made.
// An estimate from measurements that keeps a margin above them, not a bound.
std::uint64_t run_memory_bytes(cv::Size picture, std::string_view output, bool picture_stays_alive,
                               std::uint64_t loading_bytes);

}  // namespace quor
