// Reading a FITS file into an 8-bit BGR picture: the picture HDU of a plain
// file, of a gzip-compressed one, or a tile-compressed image in either.
//
// The file is opened once. A gzip-compressed file is unpacked into memory,
// and a tile-compressed image unpacked there by cfitsio, before anything
// else; what follows reads the plain FITS file that results exactly as it
// reads one on disk, so the checks, the stretch and the bytes are those of
// the uncompressed file by construction.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fits_handle.h"
#include "fits_header.h"
#include "fits_kernel.h"
#include "imageio/fits_samples.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "internal.h"
#include "run_memory/memory_figures.h"
#include "stretch.h"
#include "unpacked.h"

#include <zlib.h>

namespace quor::imageio {
namespace {

using detail::check_fits;
using detail::FitsHandle;
using detail::MemoryFile;
using detail::ReadableFile;
using stretch::block_samples;
using stretch::Layout;
using stretch::SampleSource;

// Going from cfitsio's doubles to floats relies on IEEE rounding, with
// out-of-range magnitudes becoming infinities that the stretch then handles.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// A plain image HDU's header, each figure checked: the layout is one a
// picture can take, with rows and cols of at least 1; the file holds every
// sample the header announces.
struct CheckedHeader {
    int bitpix;
    Layout layout;
    std::uint64_t samples;  // in the data array: rows x cols x channels_stored
    detail::ImageScaling scaling;
    std::uint64_t data_start;  // the first sample's byte in the file
};

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---- Opening ---------------------------------------------------------------

// Where a plain FITS file's bytes are read: the file on disk through its
// descriptor, or a file held in memory.
struct FitsBytes {
    const ReadableFile* file = nullptr;
    const MemoryFile* memory = nullptr;
    std::uint64_t size() const { return memory != nullptr ? memory->length() : file->size(); }
    // Up to `n` bytes from `offset`: fewer at the end.
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
        if (memory == nullptr) return file->read_at(offset, out, n);
        if (offset >= memory->length()) return 0;
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, memory->length() - offset));
        std::memcpy(out, memory->data() + offset, got);
        return got;
    }
};

// A FITS file begins with the SIMPLE card, or, compressed whole, with gzip's
// signature. Any other compression is refused before cfitsio sees the file:
// cfitsio would unpack compress, zip or bzip2 data in memory, whatever its
// size, before any of our checks could run. Returns whether it is gzip.
bool check_signature(const std::uint8_t* head, std::size_t n, const std::string& path) {
    if (n == 0) throw ImageIoError(path, "the file is empty");
    if (detail::is_gzip(head, n)) return true;
    const auto starts_with = [&](std::string_view magic) {
        return n >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
    };
    const struct {
        std::string_view magic;
        const char* name;
    } others[] = {{std::string_view("\x1f\x9d", 2), "Unix compress (.Z)"},
                  {std::string_view("\x1f\x1e", 2), "pack (.z)"},
                  {std::string_view("\x1f\xa0", 2), "SCO compress"},
                  {std::string_view("PK\x03\x04", 4), "zip"},
                  {std::string_view("BZh", 3), "bzip2"}};
    for (const auto& other : others)
        if (starts_with(other.magic))
            throw ImageIoError(path, std::string("the file is compressed with ") + other.name +
                                         ", which cannot be read: unpack it, or compress it with gzip (.fits.gz)");
    if (!starts_with("SIMPLE  ="))
        throw ImageIoError(path, "not a FITS file: it does not begin with the SIMPLE keyword");
    return false;
}

// cfitsio's handle on the file opened by ReadableFile. The name of its
// descriptor reopens that very file, whatever has happened to its own name
// since; where /proc is missing, the file is opened by its name taken
// literally and must turn out to be the same file.
FitsHandle open_on_disk(const ReadableFile& file, const std::string& path) {
    int status = 0;
    fitsfile* raw = nullptr;
    fits_open_diskfile(&raw, file.proc_path().c_str(), READONLY, &status);
    if (status == 0) return FitsHandle(raw);
    fits_clear_errmsg();
    // The diskfile call takes the name literally: brackets, a leading '!',
    // "-" or "stdin" and URL prefixes keep no special meaning. cfitsio still
    // trims leading blanks from the name; "./" in front of a relative name
    // keeps them part of it and names the same file.
    const std::string literal = path.front() == '/' ? path : "./" + path;
    if (literal.size() >= FLEN_FILENAME - 1)
        throw ImageIoError(path, "the file's name is longer than the FITS library accepts, and /proc, through which "
                                 "it would be opened instead, is not there");
    status = 0;
    raw = nullptr;
    fits_open_diskfile(&raw, literal.c_str(), READONLY, &status);
    FitsHandle handle(raw);
    check_fits(status, path, "cannot open as FITS");
    if (!file.is_this_file(literal))
        throw ImageIoError(path, "the file was replaced while it was being opened: try again");
    return handle;
}

// What a gzip-compressed file must unpack to.
void require_fits_in_memory(const MemoryFile& memory, const std::string& path) {
    if (memory.length() < 9 || std::memcmp(memory.data(), "SIMPLE  =", 9) != 0)
        throw ImageIoError(path, "the compressed file holds no FITS file: what it unpacks to does not begin with "
                                 "the SIMPLE keyword");
}

// cfitsio's handle on a FITS file held in memory. The name is only a label
// (cfitsio gives it no meaning here).
FitsHandle open_in_memory(MemoryFile& memory, const std::string& path) {
    require_fits_in_memory(memory, path);
    int status = 0;
    fitsfile* raw = nullptr;
    fits_open_memfile(&raw, "unpacked", READONLY, memory.pointer(), memory.length_field(), 0, nullptr, &status);
    FitsHandle handle(raw);
    check_fits(status, path, "cannot open as FITS");
    return handle;
}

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

// ---- The picture HDU -------------------------------------------------------

// cfitsio trusts a few of an extension's cards further than it checks
// them, so the header of the HDU at `start` is read here first and refused
// in words where one of them would take it astray:
//   - a table's first eight cards, unless they are, in order, XTENSION,
//     BITPIX = 8, NAXIS = 2, NAXIS1, NAXIS2 and PCOUNT of at least 0,
//     GCOUNT = 1 and TFIELDS from 0 to 999, in printable characters: where
//     one of them fails to read, cfitsio 4.2 goes on with a column count it
//     never set (getkey.c, ffgttb, compares its status where it means to
//     set it) and allocates by it;
//   - a tile-compressed image's tile lengths (ZTILEn) and axes (ZNAXISn)
//     below 1, and a Rice block size (ZVAL1, or ZVAL2, which cfitsio may
//     take for it) below 1: cfitsio divides by them as soon as it reads
//     them; and a dithering offset (ZDITHER0) outside 1 .. 10000, which
//     cfitsio takes, less 1, as an index into a table of its own;
//   - a card cfitsio reads as a whole number (the axes, THEAP, a binary
//     table's TNULLn, a compressed image's Z cards, ...) whose value is not
//     a plain number: cfitsio 4.2 overruns its message buffer when such a
//     value of 29 characters or more fails to convert (fitscore.c, ffc2j);
//   - a string longer than the 68 characters a card can hold from column
//     11: cfitsio copies a column's name into a buffer of 70 (ffgtbp).
// A header that cannot be read here is left to cfitsio, which refuses it.
// The cards cfitsio reads as numbers when it reads an extension's header.
bool read_as_number(const std::string& name, bool binary_table) {
    for (const char* exact : {"BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "THEAP", "BLANK", "BSCALE", "BZERO", "EXTVER",
                              "EXTLEVEL", "ZBITPIX", "ZNAXIS", "ZDITHER0", "ZBLANK", "ZSCALE", "ZZERO"})
        if (name == exact) return true;
    for (const char* prefix : {"NAXIS", "ZNAXIS", "ZTILE", "ZVAL", "TBCOL", "TSCAL", "TZERO"})
        if (name.rfind(prefix, 0) == 0) return true;
    return binary_table && name.rfind("TNULL", 0) == 0;
}

// A card's value, from just after its '=', is one number as FITS writes
// them (digits, a sign, a point, an exponent with E or D) and at most a
// comment after it.
bool plain_number(const std::string& value) {
    std::string text = value.substr(0, value.find('/'));
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    bool digit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digit = true;
        else if (std::string_view("+-.EeDd").find(c) == std::string_view::npos) return false;
    }
    return digit;
}

// The characters of a card's string value (a doubled quote is one), 0 for
// a value that is not a string.
std::size_t string_length(const std::string& value) {
    const std::size_t open = value.find_first_not_of(' ');
    if (open == std::string::npos || value[open] != '\'') return 0;
    std::size_t length = 0;
    for (std::size_t i = open + 1; i < value.size(); ++i) {
        if (value[i] == '\'') {
            if (i + 1 < value.size() && value[i + 1] == '\'') {
                ++i;
            } else {
                break;
            }
        }
        ++length;
    }
    return length;
}

void check_extension_cards(const FitsBytes& bytes, std::uint64_t start, const std::string& path) {
    constexpr std::size_t card = 80;
    constexpr std::size_t block = 2880;
    std::vector<std::uint8_t> header(block);
    bool compressed = false;
    std::vector<std::pair<std::string, double>> lengths;
    const auto refuse = [&](const std::string& what) {
        throw ImageIoError(path, "the file is damaged: an extension's header gives " + what);
    };
    // A whole number as the card's value, alone but for a comment.
    const auto whole = [](const std::string& value) -> std::optional<long long> {
        const std::size_t end = value.find('/');
        std::string text = value.substr(0, end);
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        if (text.empty() || text.size() > 18) return std::nullopt;
        std::size_t digits = text[0] == '+' || text[0] == '-' ? 1 : 0;
        if (digits == text.size()) return std::nullopt;
        for (std::size_t i = digits; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
        return std::stoll(text);
    };
    // A table's first cards as they must be: name, and the least and
    // greatest value (a value without bounds is not checked).
    struct Required {
        const char* name;
        long long least;
        long long most;
    };
    static constexpr Required table_cards[] = {{"BITPIX", 8, 8},     {"NAXIS", 2, 2},   {"NAXIS1", 0, LLONG_MAX},
                                               {"NAXIS2", 0, LLONG_MAX}, {"PCOUNT", 0, LLONG_MAX}, {"GCOUNT", 1, 1},
                                               {"TFIELDS", 0, 999}};
    bool table = false;
    bool binary = false;
    bool rice = false;
    std::vector<std::pair<std::string, double>> rice_values;
    std::optional<double> dither;
    std::size_t index = 0;  // of the card, counted from 1
    for (std::uint64_t at = start;; at += block) {
        // Far more cards than any header holds: cfitsio has the last word.
        if (at - start >= 1000 * block) return;
        const std::size_t got = bytes.read(at, header.data(), block);
        for (std::size_t c = 0; c + card <= got; c += card) {
            ++index;
            const std::string text(reinterpret_cast<const char*>(header.data() + c), card);
            const std::string key = text.substr(0, 8);
            const std::string name = key.substr(0, key.find(' '));
            if (index == 1) {
                const std::string kind = text.substr(10, 20);
                binary = kind.find("'BINTABLE'") == 0 || kind.find("'A3DTABLE'") == 0;
                table = key == "XTENSION" && (binary || kind.find("'TABLE") == 0);
            }
            if (table && index >= 1 && index <= 8) {
                for (const char ch : text)
                    if (ch < 32 || ch > 126) refuse("card " + std::to_string(index) + " in characters FITS does not allow");
                if (index >= 2) {
                    const Required& want = table_cards[index - 2];
                    const std::optional<long long> n = text[8] == '=' ? whole(text.substr(9)) : std::nullopt;
                    if (name != want.name || !n || *n < want.least || *n > want.most)
                        refuse(std::string("no proper ") + want.name + " as its card " + std::to_string(index) + " (" +
                               text.substr(0, text.find_last_not_of(' ') + 1) + ")");
                }
            }
            // cfitsio takes the card named END, whatever follows the name.
            if (name == "END") {
                if (!compressed) return;
                if (rice) lengths.insert(lengths.end(), rice_values.begin(), rice_values.end());
                for (const auto& [length_name, value] : lengths)
                    if (!(value >= 1)) refuse(length_name + " as " + std::to_string(value) + " for a tile-compressed image");
                if (dither && (!(*dither >= 1) || *dither > 10000))
                    refuse("ZDITHER0 as " + std::to_string(*dither) + " for a tile-compressed image");
                return;
            }
            if (header[c + 8] != '=') continue;
            // From just after the '=', where cfitsio starts reading a value.
            const std::string value(reinterpret_cast<const char*>(header.data() + c + 9), card - 9);
            if (string_length(value) > 68) refuse(name + " as a string longer than a card holds");
            if (read_as_number(name, binary) && !plain_number(value))
                refuse(name + " as " + value.substr(0, value.find_last_not_of(' ') + 1) + ", which is not a number");
            if (name == "ZIMAGE" && value.find('T') != std::string::npos) compressed = true;
            if (name == "ZCMPTYPE" && value.find("'RICE_") != std::string::npos) rice = true;
            const bool tile = name.rfind("ZTILE", 0) == 0 && name.size() > 5;
            const bool axis = name.rfind("ZNAXIS", 0) == 0 && name.size() > 6;
            if (tile || axis) lengths.emplace_back(name, std::strtod(value.c_str(), nullptr));
            if (name == "ZVAL1" || name == "ZVAL2") rice_values.emplace_back(name, std::strtod(value.c_str(), nullptr));
            if (name == "ZDITHER0") dither = std::strtod(value.c_str(), nullptr);
        }
        if (got < block) return;
    }
}

// Moves `file` to the HDU that holds the picture: the primary HDU when its
// array has an axis; otherwise the first image extension, tile-compressed or
// not, that has one. Says whether that one is tile-compressed. `whole`: the
// file is all there; otherwise only its beginning is (a gzip file being
// unpacked), and running out of it gives nothing, meaning that more is
// needed.
std::optional<bool> find_picture_hdu(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole) {
    const auto failed = [&](int status, const char* doing) {
        if (status == 0) return false;
        if (!whole) {
            fits_clear_errmsg();
            return true;
        }
        check_fits(status, path, doing);
        return false;
    };
    int status = 0;
    int naxis = 0;
    fits_get_img_dim(file, &naxis, &status);
    if (failed(status, "cannot read the FITS image header")) return std::nullopt;
    if (naxis > 0) return false;
    int tables = 0;
    for (int hdu = 2;; ++hdu) {
        check_extension_cards(bytes, static_cast<std::uint64_t>(detail::hdu_address(file, path).data_end), path);
        int type = 0;
        status = 0;
        fits_movabs_hdu(file, hdu, &type, &status);
        if (status == END_OF_FILE) {
            fits_clear_errmsg();
            if (!whole) return std::nullopt;
            break;
        }
        if (failed(status, "cannot read the FITS file's extensions")) return std::nullopt;
        if (type != IMAGE_HDU) {
            ++tables;
            continue;
        }
        fits_get_img_dim(file, &naxis, &status);
        const int compressed = fits_is_compressed_image(file, &status);
        if (failed(status, "cannot read the FITS image header")) return std::nullopt;
        if (naxis > 0) return compressed != 0;
    }
    throw ImageIoError(path, tables > 0 ? "the file holds no picture: its primary HDU holds no data array (NAXIS = 0), "
                                          "and its extensions hold only tables"
                                        : "the file holds no picture: its primary HDU holds no data array (NAXIS = 0), "
                                          "and no extension holds an image");
}

// The picture HDU's image as its header gives it (for a tile-compressed
// image, the image it unpacks to), every figure a later step relies on
// checked: the shape is one a picture can take, no axis is empty, and the
// sample count cannot overflow.
struct ImageShape {
    int bitpix;
    Layout layout;
    std::uint64_t samples;
};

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

// The header check of a plain image HDU: its shape, and a file of
// `file_size` bytes long enough to hold every sample, before anything is
// allocated for the data. A damaged or hostile header can announce
// terabytes in a tiny file.
CheckedHeader check_header(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    const auto [bitpix, layout, samples] = image_shape(file, path);

    // A scale of 0 would make every sample equal to BZERO: not a picture but
    // a damaged header.
    const detail::ImageScaling scaling = detail::image_scaling(file, path);
    if (scaling.scale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0, so the file is damaged");

    const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(std::abs(bitpix)) / 8;
    const auto data_unit = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start);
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

// ---- Tile-compressed images --------------------------------------------------

// What cfitsio needs while it unpacks a tile-compressed image, besides the
// unpacked file and the picture (memory_figures.h).
std::uint64_t unpacking_bytes(std::uint64_t tile_samples) {
    return memory_figures::fits_unpacking_fixed_bytes + memory_figures::fits_unpacking_bytes_per_tile_sample * tile_samples;
}

// A tile-compressed image HDU as its header describes it, checked against
// its table before anything is allocated: one row of the table for each
// tile, and the whole table in the file.
struct CompressedImage {
    ImageShape shape;
    std::uint64_t unpacked_bytes;  // the plain FITS file it unpacks to, header included
    std::uint64_t tile_samples;    // in the largest tile
};

CompressedImage check_compressed(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    CompressedImage image{image_shape(file, path), 0, 0};
    const FITSfile* shared = file->Fptr;
    const auto damaged = [&](const std::string& why) {
        return ImageIoError(path, "the tile-compressed image is damaged: " + why);
    };
    std::uint64_t tiles = 1;
    for (int i = 0; i < shared->zndim; ++i) {
        const auto side = static_cast<std::uint64_t>(shared->znaxis[i]);
        const auto tile = static_cast<std::uint64_t>(shared->tilesize[i]);
        if (tile < 1) throw damaged("a tile is " + std::to_string(shared->tilesize[i]) + " pixels long");
        if (__builtin_mul_overflow(tiles, (side + tile - 1) / tile, &tiles)) throw damaged("it has more tiles than can be counted");
    }
    if (tiles != static_cast<std::uint64_t>(shared->numrows))
        throw damaged("its size needs " + std::to_string(tiles) + " tiles, but its table holds " +
                      std::to_string(shared->numrows));
    const detail::HduAddress address = detail::hdu_address(file, path);
    if (address.data_end < 0 || static_cast<std::uint64_t>(address.data_end) > file_size)
        throw ImageIoError(path, "the file is truncated or damaged: its compressed image ends at byte " +
                                     std::to_string(address.data_end) + ", but the file holds only " +
                                     std::to_string(file_size) + " bytes");
    image.tile_samples = static_cast<std::uint64_t>(std::max<long>(shared->maxtilelen, 0));
    int keys = 0;
    int room = 0;
    int status = 0;
    fits_get_hdrspace(file, &keys, &room, &status);
    check_fits(status, path, "cannot read the FITS image header");
    // cfitsio copies the compression's own cards (ZSIMPLE, ZNAXIS, ...) into
    // the unpacked image's header under their image names; one whose value
    // indicator is out of place there ("ZNAXIS =  3") leaves that header
    // unreadable to cfitsio itself, which then writes through a null
    // pointer. Such a card is no keyword = value card at all.
    for (int i = 1; i <= keys; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        check_fits(status, path, "cannot read the FITS image header");
        if (card[0] == 'Z' && (card[8] != '=' || card[9] != ' '))
            throw damaged("its header card " + std::to_string(i) + " (" + std::string(card, 8) +
                          ") is not written as a keyword = value card");
    }
    // The header of the unpacked image holds the compressed one's cards,
    // less the table's and with a few of its own.
    const std::uint64_t header = (static_cast<std::uint64_t>(keys) + 16) * 80;
    std::uint64_t data = 0;
    if (__builtin_mul_overflow(image.shape.samples, static_cast<std::uint64_t>(std::abs(image.shape.bitpix)) / 8, &data) ||
        data > std::numeric_limits<std::uint64_t>::max() / 2)
        throw damaged("it announces more samples than can be counted");
    constexpr std::uint64_t block = 2880;
    image.unpacked_bytes = (header + block - 1) / block * block + (data + block - 1) / block * block;
    return image;
}

// The pixels of tile `row` (counted from 1) of a tile-compressed image:
// its lengths, less where the image ends.
std::uint64_t tile_pixels(const FITSfile* shared, LONGLONG row) {
    auto index = static_cast<std::uint64_t>(row - 1);
    std::uint64_t pixels = 1;
    for (int i = 0; i < shared->zndim; ++i) {
        const auto side = static_cast<std::uint64_t>(shared->znaxis[i]);
        const auto tile = static_cast<std::uint64_t>(shared->tilesize[i]);
        const std::uint64_t across = (side + tile - 1) / tile;
        const std::uint64_t start = index % across * tile;
        index /= across;
        pixels *= std::min(tile, side - start);
    }
    return pixels;
}

// What the gzip stream of `count` bytes at `at` unpacks to, in bytes, found
// by unpacking it into a small buffer that is overwritten; nothing where it
// is not whole or would be more than `most`.
std::optional<std::uint64_t> gzip_tile_bytes(const FitsBytes& bytes, std::uint64_t at, std::uint64_t count,
                                             std::uint64_t most) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    std::vector<std::uint8_t> in(std::size_t{1} << 16), out(std::size_t{1} << 16);
    std::uint64_t read = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END && stream.total_out <= most) {
        if (stream.avail_in == 0) {
            const std::size_t got = bytes.read(at + read, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), count - read)));
            if (got == 0) break;
            read += got;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(got);
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) break;
    }
    const bool whole = result == Z_STREAM_END && stream.total_out <= most;
    const std::uint64_t total = stream.total_out;
    inflateEnd(&stream);
    return whole ? std::optional<std::uint64_t>(total) : std::nullopt;
}

// cfitsio's Rice decoder (ricecomp.c: fits_rdecomp, and its forms for 2- and
// 1-byte pixels) checks that it stayed within a tile's bytes only at the end
// of each block of pixels, after reading on past them: a damaged stream (a
// run of zero bits where a pixel's code should end, say) makes it read
// beyond the tile's buffer, and a read off the end of the heap ends the
// process. The decoder reads a byte only when it needs one of its bits, so
// it stays within the tile exactly when the bits its codes take fit in the
// tile's: after the first pixel's bytes and the byte it reads with them,
// each block's code, then per pixel a run of zeros, a one and the code's
// count of bits (or the pixel's whole width, for the code that stores
// pixels whole; nothing, for the one that repeats the last pixel). This
// counts those bits for a tile of `pixels` in `data` (`length` bytes, then
// 8 more of any value to read over), stopping as soon as they outrun it,
// and says whether they fit.
bool rice_stream_within(const std::uint8_t* data, std::uint64_t length, std::uint64_t pixels, std::uint64_t block,
                        int bytepix) {
    // Bits of each block's code, its value for pixels stored whole, and the
    // bytes of the first pixel, stored as they are.
    const int code_bits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const int whole_code = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    const std::uint64_t first_bytes = bytepix == 1 ? 1 : bytepix == 2 ? 2 : 4;
    const std::uint64_t pixel_bits = std::uint64_t{1} << code_bits;
    if (length < first_bytes + 1) return false;
    const std::uint64_t end = 8 * length;
    std::uint64_t at = 8 * first_bytes;  // the next unread bit
    // The stream's bits from `at` on, first in the top bit: at least 57 of
    // them, then zeros.
    const auto window = [&] {
        std::uint64_t w = 0;
        std::memcpy(&w, data + at / 8, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w << (at % 8);
    };
    for (std::uint64_t i = 0; i < pixels;) {
        const int fs = static_cast<int>(window() >> (64 - code_bits)) - 1;
        at += static_cast<std::uint64_t>(code_bits);
        if (at > end) return false;
        const std::uint64_t n = std::min(pixels - i, block);
        i += n;
        if (fs < 0) continue;
        if (fs == whole_code) {
            at += n * pixel_bits;
            if (at > end) return false;
            continue;
        }
        // Pixels are taken from one window while their bits lie in it.
        std::uint64_t w = 0;
        std::uint64_t real = 0;  // of w's bits, from the top
        // A pixel's bits: its zeros, its one, and the code's count.
        const auto pixel = [&] { return static_cast<std::uint64_t>(std::countl_zero(w)) + 1 + static_cast<std::uint64_t>(fs); };
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t take = pixel();
            if (w == 0 || take > real) {
                w = window();
                while (w == 0) {
                    at += 56;
                    if (at > end) return false;
                    w = window();
                }
                real = 64 - at % 8;
                take = pixel();
            }
            at += take;
            if (at > end) return false;
            if (take < real) {
                w <<= take;
                real -= take;
            } else {
                w = 0;
                real = 0;
            }
        }
    }
    return true;
}

// cfitsio's tile decoders trust what they are given: cfitsio allocates a
// tile's compressed bytes by the length its table gives, HCOMPRESS writes as
// many pixels as its stream's first bytes state, PLIO reads as many words as
// its list's first words state, a gzip stream that ends early makes
// cfitsio grow its buffer for ever (zcompress.c, uncompress2mem_from_mem,
// takes zlib's "no progress" for "more room"), and a Rice stream is read
// as far as its codes lead. Each is checked here first, for every tile,
// against the table's heap and the tile's size; a gzip tile is unpacked
// once to see that it is whole and no larger than its tile, and a Rice
// tile's codes are followed to see that they end within it.
void check_tiles(fitsfile* file, const FitsBytes& bytes, const std::string& path) {
    const FITSfile* shared = file->Fptr;
    const auto damaged = [&](LONGLONG row, const std::string& why) {
        return ImageIoError(path, "the tile-compressed image is damaged: its tile " + std::to_string(row) + " " + why);
    };
    const auto heap = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start + shared->heapstart);
    const LONGLONG heap_size = shared->heapsize;
    std::vector<std::uint8_t> rice_tile;
    for (const int column : {shared->cn_compressed, shared->cn_gzip_data, shared->cn_uncompressed}) {
        if (column < 1) continue;
        int status = 0;
        int type = 0;
        LONGLONG repeat = 0;
        LONGLONG width = 0;
        fits_get_coltypell(file, column, &type, &repeat, &width, &status);
        check_fits(status, path, "cannot read the tile-compressed image's table");
        if (type >= 0 || width < 1)
            throw ImageIoError(path, "the tile-compressed image is damaged: its tiles are not stored as arrays of "
                                     "their own");
        for (LONGLONG row = 1; row <= shared->numrows; ++row) {
            LONGLONG count = 0;
            LONGLONG offset = 0;
            fits_read_descriptll(file, column, row, &count, &offset, &status);
            check_fits(status, path, "cannot read the tile-compressed image's table");
            if (count < 0 || offset < 0 || count > heap_size / width || offset > heap_size - count * width)
                throw damaged(row, "lies outside the table's data");
            if (count == 0) continue;
            const std::uint64_t at = heap + static_cast<std::uint64_t>(offset);
            // A gzip tile must be whole and hold samples of a width cfitsio
            // takes: 1, 2, 4 or 8 bytes a pixel; a floating image's
            // lossless tile exactly its own width.
            const bool floating_tile = column == shared->cn_gzip_data;
            if (floating_tile || (column == shared->cn_compressed &&
                                  (shared->compress_type == GZIP_1 || shared->compress_type == GZIP_2))) {
                const std::uint64_t pixels = tile_pixels(shared, row);
                const std::optional<std::uint64_t> size =
                    gzip_tile_bytes(bytes, at, static_cast<std::uint64_t>(count * width), 8 * pixels);
                if (!size) throw damaged(row, "is cut short or damaged, or larger than its tile");
                const std::uint64_t own = static_cast<std::uint64_t>(std::abs(shared->zbitpix)) / 8;
                const bool fits = floating_tile ? *size == pixels * own
                                                : *size == pixels || *size == 2 * pixels || *size == 4 * pixels ||
                                                      *size == 8 * pixels;
                if (!fits) throw damaged(row, "unpacks to a size its tile cannot have");
            }
            if (column != shared->cn_compressed) continue;
            if (shared->compress_type == RICE_1) {
                const auto length = static_cast<std::uint64_t>(count * width);
                // The 8 bytes after the tile are read over, whatever they hold.
                rice_tile.resize(static_cast<std::size_t>(length) + 8);
                if (bytes.read(at, rice_tile.data(), static_cast<std::size_t>(length)) != length ||
                    !rice_stream_within(rice_tile.data(), length, tile_pixels(shared, row),
                                        static_cast<std::uint64_t>(shared->rice_blocksize), shared->rice_bytepix))
                    throw damaged(row, "is cut short or damaged: its Rice codes run past its end");
                continue;
            }
            std::array<std::uint8_t, 10> head{};
            const std::size_t got = bytes.read(at, head.data(), static_cast<std::size_t>(std::min<LONGLONG>(count * width, 10)));
            const auto be = [&](std::size_t i, int n) {
                std::uint32_t v = 0;
                for (int k = 0; k < n; ++k) v = v << 8 | head[i + static_cast<std::size_t>(k)];
                return v;
            };
            if (shared->compress_type == HCOMPRESS_1) {
                if (got < 10 || head[0] != 0xDD || head[1] != 0x99) throw damaged(row, "does not begin as HCOMPRESS data does");
                const auto nx = static_cast<std::int32_t>(be(2, 4));
                const auto ny = static_cast<std::int32_t>(be(6, 4));
                if (nx < 1 || ny < 1 || static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny) != tile_pixels(shared, row))
                    throw damaged(row, "states a size other than its own");
            } else if (shared->compress_type == PLIO_1) {
                // The list's length and its first word, as pl_l2pi takes them.
                if (got < 10) throw damaged(row, "is too short for PLIO data");
                const auto word = [&](int i) { return static_cast<std::int16_t>(be(static_cast<std::size_t>(2 * i), 2)); };
                const std::int64_t length = word(2) > 0 ? word(2) : (std::int64_t{word(4)} << 15) + word(3);
                const std::int64_t first = word(2) > 0 ? 4 : word(1) + 1;
                if (length > count || (length > 0 && first < 1)) throw damaged(row, "states a length beyond its data");
            }
        }
    }
}

// Unpacks the tile-compressed image HDU `file` is at, once, into a plain
// FITS file in memory whose primary HDU holds the image with its header's
// cards: what `funpack` writes.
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
    fits_img_decompress(file, out.get(), &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
    const detail::HduAddress end = detail::hdu_address(out.get(), path);
    detail::close_fits(out, path);
    if (end.data_end < 0 || static_cast<std::uint64_t>(end.data_end) > unpacked->capacity())
        throw ImageIoError(path, "cannot unpack the tile-compressed image: it came out shorter than its header says");
    unpacked->set_length(static_cast<std::size_t>(end.data_end));
    return unpacked;
}

// ---- Where the samples come from --------------------------------------------

// The words for a file that ends, at `end`, before the samples its header
// announced when it was opened.
std::string became_shorter(std::uint64_t end) {
    return "the file became shorter while it was read: it ends at byte " + std::to_string(end) +
           ", before the samples its header announces; it may still be being written, so try again once it is "
           "complete";
}

// Our own reading of the data unit: one contiguous big-endian array at the
// header's data start. Serves every BITPIX and scaling, giving exactly what
// cfitsio gives on x86-64 (getcol*.c): the stored value times BSCALE plus
// BZERO in double precision, the product rounded and then the sum (where
// BSCALE is 1 the product is the stored value itself, and BZERO is added
// only where it is not 0); with cfitsio's special case for unsigned 64-bit
// integers (BSCALE 1, BZERO 2^63), whose values it converts straight from
// the unsigned number; and BLANK only where cfitsio checks it. cfitsio
// itself is not asked: some builds of it (Debian's for 64-bit ARM) fuse
// the product and the sum into one rounding, and the picture would then
// depend on the machine.
class RawSource final : public SampleSource {
public:
    RawSource(const FitsBytes& bytes, const CheckedHeader& header, const std::string& path)
        : bytes_(bytes),
          bitpix_(header.bitpix),
          width_(static_cast<std::size_t>(std::abs(header.bitpix)) / 8),
          start_(header.data_start),
          total_(header.samples),
          scale_(header.scaling.scale),
          zero_(header.scaling.zero),
          path_(path),
          raw_(bytes.memory != nullptr ? 0 : block_samples * width_) {
        const LONGLONG blank = header.scaling.blank;
        const bool defined = blank != detail::ImageScaling::no_blank;
        switch (bitpix_) {
            case 8: check_blank_ = defined && blank >= 0 && blank <= 255; break;
            case 16: check_blank_ = defined && blank >= SHRT_MIN && blank <= SHRT_MAX; break;
            case 32:
            case 64: check_blank_ = defined; break;
            default: check_blank_ = false;  // floating samples: read as stored
        }
        // cfitsio compares a 32-bit sample with BLANK cut to 32 bits.
        blank_ = bitpix_ == 32 ? static_cast<std::int32_t>(blank) : blank;
        unsigned64_ = bitpix_ == 64 && scale_ == 1.0 && zero_ == 9223372036854775808.0;
        // The vector loops, where they give the same values: unscaled.
        const bool whole_zero = std::abs(zero_) <= 0x1p30 && std::floor(zero_) == zero_;
        using fits_kernel::Decoding;
        if (scale_ == 1.0) {
            if (bitpix_ == -32 && zero_ == 0.0) fast_ = Decoding{Decoding::f32};
            if (bitpix_ == 32 && zero_ == 0.0) fast_ = Decoding{Decoding::i32};
            if (bitpix_ == 16 && whole_zero) fast_ = Decoding{Decoding::i16};
            if (bitpix_ == 8 && whole_zero) fast_ = Decoding{Decoding::u8};
        }
        if (fast_) {
            fast_->zero = whole_zero ? static_cast<std::int32_t>(zero_) : 0;
            fast_->check_blank = check_blank_;
            fast_->blank = check_blank_ ? static_cast<std::int32_t>(blank_) : 0;
        }
    }

    void read(std::uint64_t first, std::size_t n, double* out) override {
        const std::uint8_t* in = fetch(first, n);
        for (std::size_t i = 0; i < n; ++i) out[i] = value(in + i * width_);
    }

    void read(std::uint64_t first, std::size_t n, float* out) override {
        const std::uint8_t* in = fetch(first, n);
        if (fast_) {
            fits_kernel::decode(*fast_, in, n, out);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(value(in + i * width_));
    }

    // The vector loops work on the stored samples straight away.
    void add_extremes(std::uint64_t first, std::size_t n, float* scratch, fits_kernel::Extremes& extremes) override {
        if (!fast_) return SampleSource::add_extremes(first, n, scratch, extremes);
        fits_kernel::add_extremes(*fast_, fetch(first, n), n, extremes);
    }
    void stretch(std::uint64_t first, std::size_t n, float* scratch, const fits_kernel::Stretch& s,
                 std::uint8_t* out) override {
        if (!fast_) return SampleSource::stretch(first, n, scratch, s, out);
        fits_kernel::stretch(*fast_, fetch(first, n), n, s, out);
    }

private:
    // The raw bytes of samples first .. first + n - 1. The header check
    // found them all in the file (or in memory), but a file may have been
    // cut since: every read of it is checked, and nothing past what it gave
    // is used. Memory is read where it lies.
    const std::uint8_t* fetch(std::uint64_t first, std::size_t n) {
        if (n > block_samples || first > total_ || n > total_ - first)
            throw ImageIoError(path_, "cannot read the FITS data: samples beyond the data array were asked for");
        const std::size_t size = n * width_;
        const std::uint64_t at = start_ + first * width_;
        if (bytes_.memory != nullptr) return bytes_.memory->data() + at;
        const std::size_t got = bytes_.file->read_at(at, raw_.data(), size, "cannot read the FITS data");
        if (got < size) throw ImageIoError(path_, became_shorter(at + got));
        return raw_.data();
    }

    static std::uint64_t big_endian(const std::uint8_t* p, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
        return v;
    }

    // One sample's value, as cfitsio's fffXXr8 gives it.
    double value(const std::uint8_t* p) const {
        const std::uint64_t bits = big_endian(p, width_);
        std::int64_t stored = 0;  // integers
        double stored_value = 0;  // its value, or the floating sample
        switch (bitpix_) {
            case 8: stored = static_cast<std::int64_t>(bits); break;
            case 16: stored = static_cast<std::int16_t>(bits); break;
            case 32: stored = static_cast<std::int32_t>(bits); break;
            case 64: stored = static_cast<std::int64_t>(bits); break;
            case -32: stored_value = std::bit_cast<float>(static_cast<std::uint32_t>(bits)); break;
            default: stored_value = std::bit_cast<double>(bits); break;
        }
        if (bitpix_ > 0) {
            if (check_blank_ && stored == blank_) return nan_value;
            if (unsigned64_) return static_cast<double>(static_cast<std::uint64_t>(stored) ^ (std::uint64_t{1} << 63));
            stored_value = static_cast<double>(stored);
        }
        // Unscaled with BZERO 0 cfitsio copies the value: -0.0 stays -0.0.
        if (scale_ == 1.0) return zero_ == 0.0 ? stored_value : stored_value + zero_;
        // Two roundings, as x86-64's cfitsio makes them; the build never
        // fuses them (-ffp-contract=off).
        const double product = stored_value * scale_;
        return product + zero_;
    }

    const FitsBytes& bytes_;
    int bitpix_;
    std::size_t width_;
    std::uint64_t start_;
    std::uint64_t total_;
    double scale_;
    double zero_;
    const std::string& path_;
    std::vector<std::uint8_t> raw_;
    bool check_blank_ = false;
    std::int64_t blank_ = 0;
    bool unsigned64_ = false;
    std::optional<fits_kernel::Decoding> fast_;
};

// What reading a plain image needs at its peak, the finished picture
// included: the BGR picture, which the second pass writes straight into,
// and the blocks of the two passes (memory_figures.h). A gzip-compressed
// file adds the file it unpacks to, a tile-compressed one the unpacked
// image and unpacking_bytes.
std::uint64_t reading_bytes(const Layout& layout) {
    return memory_figures::fits_read_bytes_per_pixel * layout.pixels() + memory_figures::fits_read_fixed_bytes;
}

// ---- The file, opened at its picture ----------------------------------------

// A FITS file opened at its picture HDU: the file once, its bytes unpacked
// into memory where they are compressed, cfitsio's handle on the plain FITS
// file that results, its header checked, and the source of its samples.
// The samples are read without cfitsio, which is closed once the header is
// read.
class OpenFits {
public:
    // What opening is for: the picture; only what its header says (the
    // size and the memory reading needs), which unpacks no more than it
    // must; or the picture HDU's header cards alone.
    enum class Purpose { picture, header, cards };

    OpenFits(const std::string& path, Purpose purpose)
        : OpenFits(std::make_unique<ReadableFile>(path), nullptr, path, purpose) {}
    OpenFits(const ReadableFile& file, const std::string& path, Purpose purpose)
        : OpenFits(nullptr, &file, path, purpose) {}

private:
    OpenFits(std::unique_ptr<ReadableFile> owned, const ReadableFile* file, const std::string& path, Purpose purpose)
        : path_(path), owned_(std::move(owned)), file_(owned_ ? *owned_ : *file) {
        std::array<std::uint8_t, 80> head{};
        const std::size_t n = file_.read_at(0, head.data(), head.size());
        if (check_signature(head.data(), n, path)) {
            open_gzip(purpose);
            if (header_only_) return;
        } else {
            fits_ = open_on_disk(file_, path);
            bytes_.file = &file_;
        }
        const std::optional<bool> compressed = find_picture_hdu(fits_.get(), bytes_, path, true);
        read_cards();
        if (purpose == Purpose::cards) return;
        if (*compressed) {
            const CompressedImage image = check_compressed(fits_.get(), path, bytes_.size());
            const Layout& layout = image.shape.layout;
            need_ = image.unpacked_bytes + reading_bytes(layout) + unpacking_bytes(image.tile_samples);
            size_ = {layout.cols, layout.rows};
            if (purpose == Purpose::header) return;
            // The unpacked file and the picture, beside what is held now.
            require_memory(path, size_, need_);
            check_tiles(fits_.get(), bytes_, path);
            std::unique_ptr<MemoryFile> unpacked = unpack_tiles(fits_.get(), image, path);
            detail::close_fits(fits_, path);
            unpacked_ = std::move(unpacked);  // a gzip file's bytes go now
            fits_ = open_in_memory(*unpacked_, path);
            bytes_ = FitsBytes{nullptr, unpacked_.get()};
        }
        header_ = check_header(fits_.get(), path, bytes_.size());
        size_ = {header_.layout.cols, header_.layout.rows};
        need_ = std::max(need_, reading_bytes(header_.layout));
        if (purpose == Purpose::header) return;
        detail::close_fits(fits_, path);
        // Both passes read the data unit in order.
        if (bytes_.memory == nullptr)
            ::posix_fadvise(file_.descriptor(), static_cast<off_t>(header_.data_start), 0, POSIX_FADV_SEQUENTIAL);
        source_ = std::make_unique<RawSource>(bytes_, header_, path_);
    }

public:
    const CheckedHeader& header() const { return header_; }
    SampleSource& samples() { return *source_; }
    // The picture HDU's header as it stands in the file, and the primary
    // header where the picture is in an extension that inherits it
    // (INHERIT = T), else empty.
    const std::vector<std::string>& cards() const { return cards_; }
    const std::vector<std::string>& inherited_cards() const { return inherited_; }

    // A string keyword of the picture HDU, continued over CONTINUE cards
    // where it is long, or nothing without it. Opened for its cards only.
    std::optional<std::string> long_string(const char* name) {
        char* value = nullptr;
        char comment[FLEN_COMMENT] = {};
        int status = 0;
        fits_read_key_longstr(fits_.get(), name, &value, comment, &status);
        const std::unique_ptr<char, void (*)(char*)> owned(value, [](char* p) {
            int ignored = 0;
            if (p != nullptr) fits_free_memory(p, &ignored);
        });
        if (status == KEY_NO_EXIST) {
            fits_clear_errmsg();
            return std::nullopt;
        }
        check_fits(status, path_, "cannot read the FITS header");
        return std::string(value);
    }
    cv::Size size() const { return size_; }
    // The memory reading needs at its peak, the picture included, from the
    // start (what is held already counts in it).
    std::uint64_t need() const { return need_; }

    // Ends the hold on the file, reporting a failed close.
    void close() {
        source_.reset();
        if (fits_) detail::close_fits(fits_, path_);
        unpacked_.reset();
    }

private:
    // The cards of the HDU cfitsio is at, and the primary header's where
    // that is an extension inheriting it.
    void read_cards() {
        cards_ = detail::header_cards(fits_.get(), path_);
        int status = 0;
        int hdu = 1;
        fits_get_hdu_num(fits_.get(), &hdu);
        if (hdu == 1 || !detail::inherits_primary(cards_)) return;
        fits_movabs_hdu(fits_.get(), 1, nullptr, &status);
        check_fits(status, path_, "cannot read the FITS primary header");
        inherited_ = detail::header_cards(fits_.get(), path_);
        fits_movabs_hdu(fits_.get(), hdu, nullptr, &status);
        check_fits(status, path_, "cannot read the FITS file's extensions");
    }

    // A gzip-compressed file: unpacked into memory, where cfitsio opens the
    // FITS file it holds. Before the bulk of it, its stated size and the
    // picture's need (once its beginning shows the picture's header) are
    // held against the memory there is; then every growth of the buffer.
    // For the header alone, only as much is unpacked as shows the picture's
    // header.
    void open_gzip(Purpose purpose) {
        detail::GzipReader gzip(file_, path_);
        unpacked_ = std::make_unique<MemoryFile>();
        if (purpose == Purpose::picture) require_memory(path_, {}, gzip.size_estimate());
        std::uint64_t picture_need = 0;
        bool ended = false;
        for (std::uint64_t target = std::uint64_t{64} << 10;; target *= 4) {
            ended = gzip.unpack(*unpacked_, target, 0);
            if (const std::optional<PictureHeader> header = header_of_beginning(ended)) {
                size_ = header->size;
                picture_need = header->loading_bytes;
                break;
            }
            if (ended) break;
        }
        const std::uint64_t unpacked_need = std::max<std::uint64_t>(gzip.size_estimate(), unpacked_->length());
        need_ = unpacked_need + picture_need;
        if (purpose == Purpose::header && !ended) {
            // The beginning showed what was asked.
            header_only_ = true;
            return;
        }
        if (!ended) {
            require_memory(path_, size_, need_);
            gzip.unpack(*unpacked_, std::numeric_limits<std::uint64_t>::max(), picture_need);
        }
        fits_ = open_in_memory(*unpacked_, path_);
        bytes_.memory = unpacked_.get();
    }

    // What the unpacked beginning shows of the picture's header, if it shows
    // all of it: its size and the memory reading it needs (for a
    // tile-compressed image, with unpacking it).
    std::optional<PictureHeader> header_of_beginning(bool whole) {
        if (whole || unpacked_->length() >= 9) require_fits_in_memory(*unpacked_, path_);
        if (unpacked_->length() < 9) return std::nullopt;
        int status = 0;
        fitsfile* raw = nullptr;
        fits_open_memfile(&raw, "unpacked", READONLY, unpacked_->pointer(), unpacked_->length_field(), 0, nullptr,
                          &status);
        FitsHandle beginning(raw);
        if (status != 0) {
            if (whole) check_fits(status, path_, "cannot open as FITS");
            fits_clear_errmsg();
            return std::nullopt;
        }
        const std::optional<bool> compressed =
            find_picture_hdu(beginning.get(), FitsBytes{nullptr, unpacked_.get()}, path_, whole);
        if (!compressed) return std::nullopt;
        if (*compressed) {
            if (!whole) {
                // The table must be all there to be checked.
                int table_status = 0;
                LONGLONG header_start = 0, data_start = 0, data_end = 0;
                fits_get_hduaddrll(beginning.get(), &header_start, &data_start, &data_end, &table_status);
                if (table_status != 0 || static_cast<std::uint64_t>(data_end) > unpacked_->length()) {
                    fits_clear_errmsg();
                    return std::nullopt;
                }
            }
            const CompressedImage image = check_compressed(beginning.get(), path_, unpacked_->length());
            return PictureHeader{{image.shape.layout.cols, image.shape.layout.rows},
                                 image.unpacked_bytes + reading_bytes(image.shape.layout) +
                                     unpacking_bytes(image.tile_samples)};
        }
        const ImageShape shape = image_shape(beginning.get(), path_);
        return PictureHeader{{shape.layout.cols, shape.layout.rows}, reading_bytes(shape.layout)};
    }

    std::string path_;
    std::unique_ptr<ReadableFile> owned_;  // when opened here by name
    const ReadableFile& file_;
    std::unique_ptr<MemoryFile> unpacked_;  // declared before fits_: closed after it
    FitsHandle fits_;
    FitsBytes bytes_;
    CheckedHeader header_{};
    cv::Size size_;
    std::uint64_t need_ = 0;
    bool header_only_ = false;  // the size and the need are known, from the beginning of a gzip file
    std::vector<std::string> cards_;
    std::vector<std::string> inherited_;
    std::unique_ptr<SampleSource> source_;
};

// How the picture's axes become the saved cube's.
detail::SourceAxes source_axes(const Layout& layout) {
    switch (layout.kind) {
        case Layout::grey: return detail::SourceAxes::grey;
        case Layout::planes: return detail::SourceAxes::planes;
        case Layout::interleaved: break;
    }
    return detail::SourceAxes::interleaved;
}

// Every sample of the file as the source gives it.
template <class T>
std::vector<T> all_samples(const std::string& path) {
    OpenFits fits(path, OpenFits::Purpose::picture);
    const std::uint64_t total = fits.header().samples;
    require_memory(path, fits.size(), total * sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(total));
    for (std::uint64_t first = 0; first < total; first += block_samples)
        fits.samples().read(first, static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first)),
                            out.data() + first);
    fits.close();
    return out;
}

}  // namespace

PictureHeader detail::fits_picture_header(const ReadableFile& file, const std::string& path) {
    OpenFits fits(file, path, OpenFits::Purpose::header);
    return {fits.size(), fits.need()};
}

// The steps in order: the file opened at its picture (unpacked first where
// it is compressed), the header check, the first pass for the minimum and
// the maximum, the second pass that stretches each block and writes it into
// the picture. Neither pass holds more than a block of samples; the file is
// closed before the picture is handed back.
cv::Mat read_fits(const std::string& path) { return detail::read_fits_picture(ReadableFile(path), path).image; }

LoadedPicture detail::read_fits_picture(const ReadableFile& file, const std::string& path) {
    OpenFits fits(file, path, OpenFits::Purpose::picture);
    const CheckedHeader& header = fits.header();
    const std::uint64_t reading = reading_bytes(header.layout);
    require_memory(path, fits.size(), reading);
    try {
        cv::Mat picture =
            stretch::stretch_into_picture(fits.samples(), stretch::SampleKind{header.bitpix < 0}, header.layout);
        fits.close();
        SourceHeader kept{detail::carried_cards(fits.cards(), fits.inherited_cards(), source_axes(header.layout))};
        return {std::move(picture), std::move(kept)};
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        refuse_memory(path, fits.size(), reading);
    }
}

std::optional<std::string> detail::fits_recipe(const std::string& path) {
    OpenFits fits(path, OpenFits::Purpose::cards);
    return fits.long_string("QUORSET");
}

std::vector<double> read_fits_samples(const std::string& path) { return all_samples<double>(path); }

std::vector<float> read_fits_samples_single(const std::string& path) { return all_samples<float>(path); }

}  // namespace quor::imageio
