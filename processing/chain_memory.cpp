#include "processing/chain_memory.h"

#include <algorithm>

namespace quor {
namespace {

// Measured with bench/quor_memory.cpp (`quor-memory W H`): the growth of
// the peak resident and virtual sizes over one process_image with every
// stage active (Magic 70, Noise Reduction 3, blur 2 on, temperature 30,
// saturation 120, contrast 110) on a random picture, OpenCV 4.6 with TBB on
// 2 cores:
//   1000 x 1000:  31.4 MiB resident, 141.6 MiB virtual
//   4000 x 3000: 200.0 MiB resident, 257.9 MiB virtual
// and in an earlier run 364.5 MiB resident at 6000 x 4000. That is 16 bytes
// per pixel (the Magic copy, the Lab picture and the denoiser's padded
// working copies, the denoised and blurred masks, the blend result, the HSV
// copy) above a fixed part. Those figures are with OpenCV's denoiser, which
// the chain still uses with other OpenCV releases; with our own the same
// runs give 32.7 and 162.3 MiB resident (12.4 bytes per pixel), so the
// estimate errs on the safe side there. The fixed part is mostly what the
// worker threads reserve (stacks, malloc arenas): barely touched, but
// counted by an address-space limit.
constexpr std::uint64_t bytes_per_pixel = 16;
constexpr std::uint64_t fixed_bytes = std::uint64_t{128} << 20;

}  // namespace

std::uint64_t chain_memory_bytes(cv::Size size) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(size.width, 0)) * static_cast<std::uint64_t>(std::max(size.height, 0));
    return bytes_per_pixel * pixels + fixed_bytes;
}

}  // namespace quor
