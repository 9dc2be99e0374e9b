// libFuzzer target for the reader of TIFF files with floating-point and
// 32-bit integer samples. The run's malloc limit catches allocations that
// the input cannot justify: the picture is allocated only once every strip
// or tile has been decoded, a stored strip or tile must lie in the file, and
// a compressed one larger than a few megabytes is allocated only as its
// data proves it holds that much.

#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = quor::fuzz::scratch_path(".tif");
    quor::fuzz::write_input(path, data, size);
    quor::fuzz::read_picture(static_cast<cv::Mat (*)(const std::string&)>(quor::imageio::read_tiff), path);
    return 0;
}
