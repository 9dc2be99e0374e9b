/*
 * Estimates the peak memory of one picture's run as the largest of three figures, loading, chain
 * and saving, not their sum, because the steps follow one another.
 */
#include "app/run_memory.h"

#include <algorithm>

#include "imageio/image_io.h"
#include "processing/chain_memory.h"

namespace quor {

std::uint64_t run_memory_bytes(cv::Size picture, std::string_view output, bool picture_stays_alive,
                               std::uint64_t loading_bytes) {
    // 8-bit BGR, the loaded picture and the chain's result alike.
    const std::uint64_t bgr = 3 * static_cast<std::uint64_t>(std::max(picture.width, 0)) *
                              static_cast<std::uint64_t>(std::max(picture.height, 0));
    const std::uint64_t chain = bgr + chain_memory_bytes(picture);
    // The result being saved always counts, the loaded picture only if kept: 1000 x 1000 gives
    // 6,000,000 bytes instead of 3,000,000, before the writer's own.
    const std::uint64_t save = (picture_stays_alive ? bgr : 0) + bgr + imageio::save_memory_bytes(output, picture);
    return std::max({loading_bytes, chain, save});
}

}  // namespace quor
