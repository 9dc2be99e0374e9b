// The picture HDU's header checked before its data is read or unpacked.

#include "fits_image.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fits_bytes.h"
#include "fits_unpack.h"
#include "imageio/image_io.h"
#include "unpacked.h"

namespace quor::imageio::detail::fits {
namespace {

using stretch::Layout;

// The picture's shape from its axes, NAXIS1 first. Any number of axes may
// come in; only the shapes a picture can take come out.
Layout layout_for(const std::string& path, const std::vector<LONGLONG>& axes) {
    auto as_int = [&](LONGLONG n, const char* what) {
        if (n > INT_MAX) throw ImageIoError(path, std::string("the picture is too large: ") + what + " exceeds " + std::to_string(INT_MAX));
        return static_cast<int>(n);
    };
    if (axes.size() == 2) return {Layout::grey, as_int(axes[1], "height"), as_int(axes[0], "width"), 1};
    if (axes.size() == 3) {
        if (axes[2] == 3) return {Layout::planes, as_int(axes[1], "height"), as_int(axes[0], "width"), 3};
        if (axes[0] == 3 || axes[0] == 4)
            return {Layout::interleaved, as_int(axes[2], "height"), as_int(axes[1], "width"), static_cast<int>(axes[0])};
        throw ImageIoError(path, "unsupported FITS data shape: NAXIS = 3 with NAXIS3 = " + std::to_string(axes[2]) +
                                     " and NAXIS1 = " + std::to_string(axes[0]) +
                                     " (a 3-axis array needs 3 colour planes, or 3 or 4 samples per pixel along NAXIS1)");
    }
    throw ImageIoError(path, "unsupported FITS data shape: NAXIS = " + std::to_string(axes.size()) +
                                 " (only 2-axis grey and 3-axis colour arrays can be shown)");
}

// The refusal of a tile-compressed image's header, `why` saying what is
// wrong with it.
ImageIoError damaged_compressed(const std::string& path, const std::string& why) {
    return ImageIoError(path, "the tile-compressed image is damaged: " + why);
}

// The types cfitsio can unpack a tile-compressed image to.
void check_zbitpix(const FITSfile* shared, const std::string& path) {
    switch (shared->zbitpix) {
        case BYTE_IMG:
        case SHORT_IMG:
        case LONG_IMG:
        case FLOAT_IMG:
        case DOUBLE_IMG: return;
        case LONGLONG_IMG:
            throw ImageIoError(path, "the tile-compressed image holds 64-bit integers (ZBITPIX = 64), which cfitsio "
                                     "cannot unpack");
        default:
            throw damaged_compressed(path, "its ZBITPIX is " + std::to_string(shared->zbitpix) +
                                               ", not one of 8, 16, 32, -32 or -64");
    }
}

// One row of the table for each tile, and the whole table in the file of
// `file_size` bytes.
void check_table(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    const FITSfile* shared = file->Fptr;
    std::uint64_t tiles = 1;
    for (int i = 0; i < shared->zndim; ++i) {
        const auto side = static_cast<std::uint64_t>(shared->znaxis[i]);
        const auto tile = static_cast<std::uint64_t>(shared->tilesize[i]);
        if (tile < 1) throw damaged_compressed(path, "a tile is " + std::to_string(shared->tilesize[i]) + " pixels long");
        if (__builtin_mul_overflow(tiles, (side + tile - 1) / tile, &tiles))
            throw damaged_compressed(path, "it has more tiles than can be counted");
    }
    if (tiles != static_cast<std::uint64_t>(shared->numrows))
        throw damaged_compressed(path, "its size needs " + std::to_string(tiles) + " tiles, but its table holds " +
                                           std::to_string(shared->numrows));
    const HduAddress address = hdu_address(file, path);
    if (address.data_end < 0 || static_cast<std::uint64_t>(address.data_end) > file_size)
        throw ImageIoError(path, "the file is truncated or damaged: its compressed image ends at byte " +
                                     std::to_string(address.data_end) + ", but the file holds only " +
                                     std::to_string(file_size) + " bytes");
}

// cfitsio copies the compression's own cards (ZSIMPLE, ZNAXIS, ...) into
// the unpacked image's header under their image names; one whose value
// indicator is out of place there ("ZNAXIS =  3") leaves that header
// unreadable to cfitsio itself, which then writes through a null pointer.
// Such a card is no keyword = value card at all. `keys`: the cards of the
// header.
void check_z_cards(fitsfile* file, int keys, const std::string& path) {
    int status = 0;
    for (int i = 1; i <= keys; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        check_fits(status, path, "cannot read the FITS image header");
        if (card[0] == 'Z' && (card[8] != '=' || card[9] != ' '))
            throw damaged_compressed(path, "its header card " + std::to_string(i) + " (" + std::string(card, 8) +
                                               ") is not written as a keyword = value card");
    }
}

// A header card padded to its 80 characters.
std::string padded_card(const char* card) {
    std::string padded(card);
    padded.resize(card_bytes, ' ');
    return padded;
}

// The cards of the image a tile-compressed HDU unpacks to, as cfitsio
// writes them when it unpacks the HDU `file` is at (`keys` cards and room
// for `room` more), into a file that holds only the header.
std::string unpacked_image_cards(fitsfile* file, int keys, int room, const std::string& path) {
    MemoryFile written;
    int status = 0;
    fitsfile* raw = nullptr;
    const std::size_t size = (static_cast<std::size_t>(keys) + static_cast<std::size_t>(room) + 64) * card_bytes +
                             2 * block_bytes;
    fits_create_memfile(&raw, written.pointer(), written.capacity_field(), size, std::realloc, &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    // Closed without taking its header up, which would make room for the
    // image's data: only the cards are wanted.
    const auto close_unread = [](fitsfile* f) {
        int unread = NO_CLOSE_ERROR;
        fits_close_file(f, &unread);
    };
    const std::unique_ptr<fitsfile, decltype(close_unread)> out(raw, close_unread);
    start_unpacked_image(out.get(), path);
    status = cfitsio_writes_required_cards;
    fits_img_decompress_header(file, out.get(), &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    int written_keys = 0;
    fits_get_hdrspace(out.get(), &written_keys, nullptr, &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    std::string cards;
    for (int i = 1; i <= written_keys; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(out.get(), i, card, &status);
        check_fits(status, path, "cannot unpack the tile-compressed image");
        cards += padded_card(card);
    }
    return cards;
}

// A primary header that holds no data and announces extensions, as the
// unpacked file begins.
std::string empty_primary_header() {
    std::string bytes;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0", "EXTEND  =                    T", "END"})
        bytes += padded_card(card);
    bytes.resize(block_bytes, ' ');
    return bytes;
}

// The header of the image a tile-compressed HDU unpacks to, as cfitsio
// writes it when it unpacks the HDU `file` is at, checked as the unpacked
// image's is checked (check_image) before its data is looked at: every
// refusal its cards lead to comes from the header alone, before anything is
// unpacked.
void check_unpacked_header(fitsfile* file, const std::string& path) {
    int keys = 0;
    int room = 0;
    int status = 0;
    fits_get_hdrspace(file, &keys, &room, &status);
    check_fits(status, path, "cannot read the FITS image header");
    std::string bytes = empty_primary_header() + unpacked_image_cards(file, keys, room, path);
    bytes += "END";
    bytes.resize((bytes.size() + block_bytes - 1) / block_bytes * block_bytes, ' ');
    // The cards as cfitsio reads them back, the file open for reading only:
    // the image's data is missing, and cfitsio neither reads nor writes it.
    MemoryFile header;
    header.reserve(bytes.size(), 0, path);
    std::memcpy(header.data(), bytes.data(), bytes.size());
    header.set_length(bytes.size());
    fitsfile* raw = nullptr;
    fits_open_memfile(&raw, "unpacked header", READONLY, header.pointer(), header.length_field(), 0, nullptr, &status);
    FitsHandle read(raw);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    fits_movabs_hdu(read.get(), unpacked_image_hdu, nullptr, &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    check_image(read.get(), path);
}

}  // namespace

ImageShape image_shape(fitsfile* file, const std::string& path) {
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    fits_get_img_type(file, &bitpix, &status);
    fits_get_img_dim(file, &naxis, &status);
    check_fits(status, path, "cannot read the FITS image header");
    // As many axes as the header has: every loop over them stays in bounds
    // whatever NAXIS says.
    std::vector<LONGLONG> axes(static_cast<std::size_t>(naxis));
    fits_get_img_sizell(file, naxis, axes.data(), &status);
    check_fits(status, path, "cannot read the FITS image header");
    const Layout layout = layout_for(path, axes);
    std::uint64_t samples = 1;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] < 1)
            throw ImageIoError(path, "the FITS data array holds no samples (NAXIS" + std::to_string(i + 1) + " = " +
                                         std::to_string(axes[i]) + "), so there is no picture to show");
        if (__builtin_mul_overflow(samples, static_cast<std::uint64_t>(axes[i]), &samples))
            throw ImageIoError(path, "the FITS header announces more samples than can be counted, so it is damaged");
    }
    return {bitpix, layout, samples};
}

CheckedImage check_image(fitsfile* file, const std::string& path) {
    const ImageShape shape = image_shape(file, path);
    const ImageScaling scaling = image_scaling(file, path);
    if (scaling.scale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0, so the file is damaged");
    return {shape, scaling};
}

CheckedHeader check_header(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    const auto [shape, scaling] = check_image(file, path);
    const auto [bitpix, layout, samples] = shape;

    const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(std::abs(bitpix)) / 8;
    const auto data_unit = static_cast<std::uint64_t>(hdu_address(file, path).data_start);
    std::uint64_t data_start = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t needed_bytes = 0;
    if (scaling.offset < 0 || __builtin_add_overflow(data_unit, static_cast<std::uint64_t>(scaling.offset), &data_start) ||
        __builtin_mul_overflow(samples, bytes_per_sample, &data_bytes) ||
        __builtin_add_overflow(data_bytes, data_start, &needed_bytes) || needed_bytes > file_size)
        throw ImageIoError(path, "the file is truncated or damaged: its header announces " + std::to_string(samples) +
                                     " samples of " + std::to_string(bytes_per_sample) + " bytes from byte " +
                                     std::to_string(data_start) + ", but the file holds only " +
                                     std::to_string(file_size) + " bytes");
    return {bitpix, layout, samples, scaling, data_start};
}

CompressedImage check_compressed(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    CompressedImage image{image_shape(file, path), 0, 0};
    check_zbitpix(file->Fptr, path);
    check_table(file, path, file_size);
    image.tile_samples = static_cast<std::uint64_t>(std::max<long>(file->Fptr->maxtilelen, 0));
    int keys = 0;
    int room = 0;
    int status = 0;
    fits_get_hdrspace(file, &keys, &room, &status);
    check_fits(status, path, "cannot read the FITS image header");
    check_z_cards(file, keys, path);
    check_unpacked_header(file, path);
    // The unpacked file: an empty primary HDU's header, then the image's,
    // which holds the compressed one's cards less the table's and with a
    // few of its own, and its data.
    const std::uint64_t header = (static_cast<std::uint64_t>(keys) + static_cast<std::uint64_t>(room) + 16) * card_bytes;
    std::uint64_t data = 0;
    if (__builtin_mul_overflow(image.shape.samples, static_cast<std::uint64_t>(std::abs(image.shape.bitpix)) / 8, &data) ||
        data > std::numeric_limits<std::uint64_t>::max() / 2)
        throw damaged_compressed(path, "it announces more samples than can be counted");
    constexpr std::uint64_t block = block_bytes;
    image.unpacked_bytes = block + (header + block - 1) / block * block + (data + block - 1) / block * block;
    return image;
}

}  // namespace quor::imageio::detail::fits
