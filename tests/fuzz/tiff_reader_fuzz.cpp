// libFuzzer target for the reader of TIFF files with floating-point and
// 32-bit integer samples. The run's malloc limit catches allocations that
// the input cannot justify: the picture is allocated only once every strip
// or tile has been decoded, a stored strip or tile must lie in the file, and
// a compressed one larger than 4 MiB is allocated only as its data proves
// it holds that much, twice what it has shown at most.
//
// What a compressed strip unpacks to is bounded by the input's size only
// for some codecs, so this target reads only stored, PackBits, LZW and
// Deflate files, of at most 8 KiB (fuzz.sh): their data unpack to at most
// 8.3 MB (Deflate, 1032 to 1) or about 30 MB (LZW, whose 12-bit codes each
// give at most 4094 bytes, built up one byte a code), so that with the
// doubling no allocation an input justifies reaches the run's limit of
// 64 MiB.

#include <tiffio.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"

namespace {

bool bounded_codec(const std::string& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "rm");
    if (t == nullptr) return true;  // the reader refuses it
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(t);
    return compression == COMPRESSION_NONE || compression == COMPRESSION_PACKBITS || compression == COMPRESSION_LZW ||
           compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ADOBE_DEFLATE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = quor::fuzz::scratch_path(".tif");
    quor::fuzz::write_input(path, data, size);
    if (!bounded_codec(path)) return 0;
    quor::fuzz::read_picture(static_cast<cv::Mat (*)(const std::string&)>(quor::imageio::read_tiff), path);
    return 0;
}
