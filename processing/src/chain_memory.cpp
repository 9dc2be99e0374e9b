#include "processing/chain_memory.h"

#include <algorithm>

#include "processing/nl_means.h"

namespace quor {
namespace {

// Measured with bench/quor_memory.cpp (`quor-memory W H`): the growth of
// the peak resident and virtual sizes over one process_image with every
// stage active (Magic 70, Noise Reduction 3, blur 2 on, temperature 30,
// saturation 120, contrast 110) on a random picture whose caller keeps it,
// our own denoiser, OpenCV 4.6 with TBB on 2 cores:
//   1000 x 1000:  25.0 MiB resident, 141.6 MiB virtual
//   4000 x 3000: 123.8 MiB resident, 185.8 MiB virtual
// That is 9 bytes per pixel above a fixed part: three pictures, the Magic
// result, the denoised mask and its blur, which the blend and the later
// stages then overwrite (the HSV copy is a band of rows, the denoiser works
// in tiles); 12 bytes per pixel leaves a margin.
// OpenCV's denoiser, which the chain uses with other OpenCV releases, peaks
// at 12.9 bytes per pixel on its own (its Lab copy and padded working copies,
// its result included: bench/peak_memory.sh), beside the 3 of the Magic
// result, hence 16 there.
// The fixed part is mostly what the worker threads reserve (stacks, malloc
// arenas): barely touched, but counted by an address-space limit.
constexpr std::uint64_t bytes_per_pixel_own_denoiser = 12;
constexpr std::uint64_t bytes_per_pixel_opencv_denoiser = 16;
constexpr std::uint64_t fixed_bytes = std::uint64_t{128} << 20;

}  // namespace

std::uint64_t chain_memory_bytes(cv::Size size) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(size.width, 0)) * static_cast<std::uint64_t>(std::max(size.height, 0));
    const std::uint64_t per_pixel =
        own_denoiser_built() ? bytes_per_pixel_own_denoiser : bytes_per_pixel_opencv_denoiser;
    return per_pixel * pixels + fixed_bytes;
}

}  // namespace quor
