/*
 * Estimates memory in bytes as a fixed part plus a per-pixel rate, which depends on the denoiser
 * built in.
 */
#include "processing/chain_memory.h"

#include <algorithm>

#include "base/memory_figures.h"
#include "processing/nl_means.h"

namespace quor {

std::uint64_t chain_memory_bytes(cv::Size size) {
    // Widened before multiplying: 50000 x 50000 is 2.5 billion, too big for a 32-bit int. A
    // negative side counts as 0, leaving just the fixed part.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(size.width, 0)) * static_cast<std::uint64_t>(std::max(size.height, 0));
    // Measured as memory_figures.h says.
    const std::uint64_t per_pixel = own_denoiser_built() ? memory_figures::chain_bytes_per_pixel_own_denoiser
                                                         : memory_figures::chain_bytes_per_pixel_opencv_denoiser;
    return per_pixel * pixels + memory_figures::chain_fixed_bytes;
}

}  // namespace quor
