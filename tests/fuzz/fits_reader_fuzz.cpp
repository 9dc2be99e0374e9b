// libFuzzer target for the FITS reader. Each input is written to a file
// (the reader works on paths, and its size checks read the file's size) and
// read; a clear error is a fine answer, a crash or a sanitizer report is not.
// The run's malloc limit catches allocations that the input's size cannot
// justify.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/image_io.h"

namespace {

std::string scratch_path() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-fuzz-" + std::to_string(getpid()) + ".fits";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    try {
        const cv::Mat picture = quor::imageio::read_fits(path);
        if (picture.empty() || picture.type() != CV_8UC3) std::abort();  // success must mean a picture
    } catch (const quor::imageio::ImageIoError&) {
    }
    return 0;
}
