#include "processing/chain_memory.h"

#include <algorithm>

namespace quor {
namespace {

// Measured with bench/quor_memory.cpp (./bench.sh's build; `quor-memory
// chain W H`) as the growth of the peak resident size over one
// process_image with every stage active (Magic 70, Noise Reduction 3, blur 2
// on, temperature 30, saturation 120, contrast 110) on random pictures:
//   1000 x 1000: 18.1 MiB, 4000 x 3000: 186.4 MiB, 6000 x 4000: 364.5 MiB
// (OpenCV 4.6 with TBB, 2 threads). That is 15.6 to 16.1 bytes per pixel
// above a few MiB: the Magic copy, the Lab picture and the denoiser's padded
// working copies, the denoised mask, the blurred mask, the blend result and
// the HSV copy. The fixed part covers what the worker threads reserve
// (stacks and malloc arenas), which counts against an address-space limit
// although it is barely touched: the same runs grew the virtual size by
// 64 to 110 MiB more than the resident size.
constexpr std::uint64_t bytes_per_pixel = 16;
constexpr std::uint64_t fixed_bytes = std::uint64_t{128} << 20;

}  // namespace

std::uint64_t chain_memory_bytes(cv::Size size) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(size.width, 0)) * static_cast<std::uint64_t>(std::max(size.height, 0));
    return bytes_per_pixel * pixels + fixed_bytes;
}

}  // namespace quor
