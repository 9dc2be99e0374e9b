// libFuzzer target for the FITS reader on compressed files: gzip-compressed
// whole, and tile-compressed images (Rice, GZIP_1, GZIP_2, HCOMPRESS, PLIO).
//
// What such a file unpacks to is not bounded by its size (a tile of zeros
// takes a few bytes whatever its length), so the allocation a header may
// justify is the memory the reader itself says reading needs
// (read_picture_header), which it holds against the memory there is. Here
// that is held against a budget instead: an input whose stated need exceeds
// it is only looked at, not read, and every allocation of a read must stay
// within the need it stated. fuzz.sh runs this target with a malloc limit
// of 64 MiB, above the budget of 48 MiB by the reader's own fixed buffers;
// a gzip input of at most 16 KiB unpacks to at most 16.5 MB (deflate
// expands at most 1032 times), whose buffer grows to at most 25 MB.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_file.h"

namespace {
constexpr std::uint64_t budget = std::uint64_t{48} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = quor::fuzz::scratch_path(".fits.fz");
    quor::fuzz::write_input(path, data, size);
    try {
        const std::optional<quor::imageio::PictureHeader> header = quor::imageio::read_picture_header(path);
        if (!header || header->loading_bytes > budget) return 0;
    } catch (const quor::imageio::ImageIoError&) {
        return 0;
    }
    quor::fuzz::read_picture(quor::imageio::read_fits, path);
    return 0;
}
