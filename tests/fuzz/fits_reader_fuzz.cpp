// libFuzzer target for the FITS reader on plain files. The run's malloc
// limit catches allocations that the input's size cannot justify: every
// sample a plain file's picture is made of lies in the file.
//
// Compressed inputs are the other target's (fits_packed_fuzz.cpp): what a
// gzip stream or a compressed tile unpacks to is not bounded by the input's
// size, so this target passes them over. cfitsio takes an HDU as
// tile-compressed by its ZIMAGE card, and a file as gzip by its first bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if ((size >= 2 && data[0] == 0x1f && data[1] == 0x8b) || input.find("ZIMAGE") != std::string_view::npos) return 0;
    static const std::string path = quor::fuzz::scratch_path(".fits");
    quor::fuzz::write_input(path, data, size);
    quor::fuzz::read_picture(quor::imageio::read_fits, path);
    return 0;
}
