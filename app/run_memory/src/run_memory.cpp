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
    // chain_memory_bytes leaves out the picture it is given and counts the
    // Magic result. A picture handed over is let go once Magic is made (at
    // Magic 50 it is the Magic result itself), so the chain's figure holds
    // it too: quor-batch peaks at 8.7 bytes per pixel at 3000 x 2000 with
    // every stage active, against the 12 of chain_memory_bytes, and at 8.9
    // at 4000 x 3000 (its maximum resident size above a 64 x 64 run's, the
    // process's own 62 MiB; tests/batch/run_memory_test.cpp).
    const std::uint64_t chain = (picture_stays_alive ? bgr : 0) + chain_memory_bytes(picture);
    const std::uint64_t save = (picture_stays_alive ? bgr : 0) + bgr + imageio::save_memory_bytes(output, picture);
    return std::max({loading_bytes, chain, save});
}

}  // namespace quor
