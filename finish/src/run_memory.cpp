#include "finish/run_memory.h"

#include <algorithm>

#include "base/memory_figures.h"
#include "imageio/image_io.h"
#include "processing/chain_memory.h"

namespace quor {

std::uint64_t run_memory_bytes(cv::Size picture, std::string_view output, bool picture_stays_alive,
                               std::uint64_t loading_bytes) {
    const std::uint64_t bgr = memory_figures::bgr_bytes_per_pixel * static_cast<std::uint64_t>(std::max(picture.width, 0)) *
                              static_cast<std::uint64_t>(std::max(picture.height, 0));
    // chain_memory_bytes holds the picture handed over (memory_figures.h, "A
    // whole run"); a picture that stays alive comes on top.
    const std::uint64_t chain = (picture_stays_alive ? bgr : 0) + chain_memory_bytes(picture);
    const std::uint64_t save = (picture_stays_alive ? bgr : 0) + bgr + imageio::save_memory_bytes(output, picture);
    return std::max({loading_bytes, chain, save});
}

}  // namespace quor
