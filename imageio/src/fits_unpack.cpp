// Tile-compressed images unpacked by cfitsio into memory.

#include "fits_unpack.h"

#include <cstdlib>

#include "fits_handle.h"
#include "imageio/image_io.h"
#include "run_memory/memory_figures.h"

namespace quor::imageio::detail::fits {

std::uint64_t unpacking_bytes(std::uint64_t tile_samples) {
    return memory_figures::fits_unpacking_fixed_bytes + memory_figures::fits_unpacking_bytes_per_tile_sample * tile_samples;
}

void start_unpacked_image(fitsfile* out, const std::string& path) {
    int status = 0;
    fits_create_img(out, BYTE_IMG, 0, nullptr, &status);
    fits_create_hdu(out, &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
}

std::unique_ptr<MemoryFile> unpack_tiles(fitsfile* file, const CompressedImage& image, const std::string& path) {
    auto unpacked = std::make_unique<MemoryFile>();
    // cfitsio asks for the room it needs as it writes, the whole file the
    // first time; the header's estimate is only exceeded by a header of
    // many more cards than it had compressed.
    int status = 0;
    fitsfile* raw = nullptr;
    fits_create_memfile(&raw, unpacked->pointer(), unpacked->capacity_field(),
                        static_cast<std::size_t>(image.unpacked_bytes), std::realloc, &status);
    FitsHandle out(raw);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    start_unpacked_image(out.get(), path);
    status = cfitsio_writes_required_cards;
    fits_img_decompress(file, out.get(), &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    const detail::HduAddress end = detail::hdu_address(out.get(), path);
    detail::close_fits(out, path);
    if (end.data_end < 0 || static_cast<std::uint64_t>(end.data_end) > unpacked->capacity())
        throw ImageIoError(path, "cannot unpack the tile-compressed image: it came out shorter than its header says");
    unpacked->set_length(static_cast<std::size_t>(end.data_end));
    return unpacked;
}

}  // namespace quor::imageio::detail::fits
