#pragma once

// What a run of the chain costs in memory, so that a caller can refuse a
// picture too large for the machine before the chain starts instead of
// failing (or being killed) part of the way through.

#include <cstdint>
#include <opencv2/core.hpp>

namespace quor {

// Bytes that process_image allocates at its peak for a picture of `size`,
// its result included and its input not. An estimate from measurement, not a
// bound: its figures and their measurement are in base/memory_figures.h.
std::uint64_t chain_memory_bytes(cv::Size size);

}  // namespace quor
