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

#include "base/memory_figures.h"
#include "fits_handle.h"
#include "fits_header.h"
#include "fits_kernel.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "imageio/testing/fits_samples.h"
#include "imageio/testing/image_io.h"
#include "internal.h"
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

// Where the header that begins at byte `start` ends (after its END card's
// block), when `bytes` hold its END card; nothing when they do not, or when
// no END comes within `most_blocks` blocks. cfitsio takes the card whose
// first eight characters are "END" and blanks as the header's last.
std::optional<std::uint64_t> header_end(const FitsBytes& bytes, std::uint64_t start, std::uint64_t most_blocks) {
    constexpr std::size_t block = 2880;
    std::array<std::uint8_t, block> header{};
    for (std::uint64_t n = 0; n < most_blocks; ++n) {
        const std::uint64_t at = start + n * block;
        const std::size_t got = bytes.read(at, header.data(), block);
        for (std::size_t c = 0; c + 80 <= got; c += 80)
            if (std::memcmp(header.data() + c, "END     ", 8) == 0) return at + block;
        if (got < block) return std::nullopt;
    }
    return std::nullopt;
}

// The most blocks a header is followed through while a gzip-compressed file
// is unpacked in search of the picture's: 360000 cards, far more than any
// header holds. Beyond it the file is refused rather than unpacked on.
constexpr std::uint64_t most_header_blocks = 10000;

// Whether the current HDU's array holds samples: it has an axis, and none of
// length 0 (by the FITS standard an axis of length 0 means the HDU has no
// data).
bool holds_samples(fitsfile* file, int naxis, int* status) {
    if (naxis <= 0) return false;
    std::vector<LONGLONG> axes(static_cast<std::size_t>(naxis));
    fits_get_img_sizell(file, naxis, axes.data(), status);
    return std::all_of(axes.begin(), axes.end(), [](LONGLONG a) { return a > 0; });
}

// Moves `file` to the HDU that holds the picture: the primary HDU when its
// array holds samples; otherwise the first image extension, tile-compressed
// or not, that holds some. Where none does but one has axes of which one is
// 0, that one, whose check then says it holds no samples. Says whether the
// HDU is tile-compressed. `whole`: the file is all there; otherwise only its
// beginning is (a gzip file being unpacked): a header it does not hold yet
// gives nothing, meaning that more is needed, and `waiting` is where that
// header begins. A header that is all there, or a block after the last HDU
// that begins no extension, has the last word as in a whole file.
std::optional<bool> find_picture_hdu(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole,
                                     std::uint64_t* waiting = nullptr) {
    std::uint64_t reading = 0;  // where the header being read begins
    bool final = true;          // what cfitsio says of it is the file's own
    const auto failed = [&](int status, const char* doing) {
        if (status == 0) return false;
        if (!final) {
            fits_clear_errmsg();
            if (waiting != nullptr) *waiting = reading;
            return true;
        }
        check_fits(status, path, doing);
        return false;
    };
    int status = 0;
    int naxis = 0;
    fits_get_img_dim(file, &naxis, &status);
    const bool primary_holds = holds_samples(file, naxis, &status);
    if (failed(status, "cannot read the FITS image header")) return std::nullopt;
    if (primary_holds) return false;
    int empty = naxis > 0 ? 1 : 0;  // the first HDU whose array has an axis of length 0
    int tables = 0;
    for (int hdu = 2;; ++hdu) {
        reading = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_end);
        check_extension_cards(bytes, reading, path);
        if (!whole) {
            std::array<std::uint8_t, 8> name{};
            const bool named = bytes.read(reading, name.data(), name.size()) == name.size();
            final = named && (std::memcmp(name.data(), "XTENSION", 8) != 0 ||
                              header_end(bytes, reading, most_header_blocks).has_value());
        }
        int type = 0;
        status = 0;
        fits_movabs_hdu(file, hdu, &type, &status);
        if (status == END_OF_FILE && final) {
            fits_clear_errmsg();
            break;
        }
        if (failed(status, "cannot read the FITS file's extensions")) return std::nullopt;
        if (type != IMAGE_HDU) {
            ++tables;
            continue;
        }
        fits_get_img_dim(file, &naxis, &status);
        const bool holds = holds_samples(file, naxis, &status);
        const int compressed = fits_is_compressed_image(file, &status);
        if (failed(status, "cannot read the FITS image header")) return std::nullopt;
        if (holds) return compressed != 0;
        if (naxis > 0 && empty == 0) empty = hdu;
    }
    if (empty != 0) {
        int type = 0;
        status = 0;
        fits_movabs_hdu(file, empty, &type, &status);
        const int compressed = fits_is_compressed_image(file, &status);
        check_fits(status, path, "cannot read the FITS file's extensions");
        return compressed != 0;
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

// The checks of an image header that need no data: its shape (see
// image_shape), and its scaling as cfitsio applies it, whose scale must not
// be 0 (every sample would be BZERO: not a picture but a damaged header).
struct CheckedImage {
    ImageShape shape;
    detail::ImageScaling scaling;
};

CheckedImage check_image(fitsfile* file, const std::string& path) {
    const ImageShape shape = image_shape(file, path);
    const detail::ImageScaling scaling = detail::image_scaling(file, path);
    if (scaling.scale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0, so the file is damaged");
    return {shape, scaling};
}

// The header check of a plain image HDU: check_image, and a file of
// `file_size` bytes long enough to hold every sample, before anything is
// allocated for the data. A damaged or hostile header can announce
// terabytes in a tiny file.
CheckedHeader check_header(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    const auto [shape, scaling] = check_image(file, path);
    const auto [bitpix, layout, samples] = shape;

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

// Where cfitsio puts the image a tile-compressed HDU unpacks to: the
// extension after an empty primary HDU, in the file `out`, which is empty.
// Told so by the status -1 (funpack's own way of asking), cfitsio writes the
// image's required cards itself, from the values it took from the
// compression's cards, and copies the others after them. Left to itself it
// would copy them all in their order, and a header in which a card such as
// BZERO comes before ZSIMPLE or ZTENSION (as astropy writes its unsigned
// 16-bit images) becomes one it cannot read.
void start_unpacked_image(fitsfile* out, const std::string& path) {
    int status = 0;
    fits_create_img(out, BYTE_IMG, 0, nullptr, &status);
    fits_create_hdu(out, &status);
    check_fits(status, path, "cannot unpack the tile-compressed image");
}
constexpr int unpacked_image_hdu = 2;
constexpr int cfitsio_writes_required_cards = -1;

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
    std::string bytes = "SIMPLE  =                    T";
    bytes.resize(80, ' ');
    bytes += "BITPIX  =                    8";
    bytes.resize(160, ' ');
    bytes += "NAXIS   =                    0";
    bytes.resize(240, ' ');
    bytes += "EXTEND  =                    T";
    bytes.resize(320, ' ');
    bytes += "END";
    bytes.resize(2880, ' ');
    {
        MemoryFile written;
        fitsfile* raw = nullptr;
        const std::size_t size = (static_cast<std::size_t>(keys) + static_cast<std::size_t>(room) + 64) * 80 + 2 * 2880;
        fits_create_memfile(&raw, written.pointer(), written.capacity_field(), size, std::realloc, &status);
        check_fits(status, path, "cannot unpack the tile-compressed image");
        // Closed without taking its header up, which would make room for
        // the image's data: only the cards are wanted.
        const auto close_unread = [](fitsfile* f) {
            int unread = NO_CLOSE_ERROR;
            fits_close_file(f, &unread);
        };
        const std::unique_ptr<fitsfile, decltype(close_unread)> out(raw, close_unread);
        start_unpacked_image(out.get(), path);
        status = cfitsio_writes_required_cards;
        fits_img_decompress_header(file, out.get(), &status);
        check_fits(status, path, "cannot unpack the tile-compressed image");
        fits_get_hdrspace(out.get(), &keys, nullptr, &status);
        check_fits(status, path, "cannot unpack the tile-compressed image");
        for (int i = 1; i <= keys; ++i) {
            char card[FLEN_CARD] = {};
            fits_read_record(out.get(), i, card, &status);
            check_fits(status, path, "cannot unpack the tile-compressed image");
            std::string padded(card);
            padded.resize(80, ' ');
            bytes += padded;
        }
    }
    bytes += "END";
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, ' ');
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

// A tile-compressed image HDU as its header describes it, checked against
// its table before anything is allocated: one row of the table for each
// tile, and the whole table in the file.
struct CompressedImage {
    ImageShape shape;
    std::uint64_t unpacked_bytes;  // the plain FITS file it unpacks to, headers included
    std::uint64_t tile_samples;    // in the largest tile
};

CompressedImage check_compressed(fitsfile* file, const std::string& path, std::uint64_t file_size) {
    CompressedImage image{image_shape(file, path), 0, 0};
    const FITSfile* shared = file->Fptr;
    const auto damaged = [&](const std::string& why) {
        return ImageIoError(path, "the tile-compressed image is damaged: " + why);
    };
    switch (shared->zbitpix) {
        case BYTE_IMG:
        case SHORT_IMG:
        case LONG_IMG:
        case FLOAT_IMG:
        case DOUBLE_IMG: break;
        case LONGLONG_IMG:
            throw ImageIoError(path, "the tile-compressed image holds 64-bit integers (ZBITPIX = 64), which cfitsio "
                                     "cannot unpack");
        default:
            throw damaged("its ZBITPIX is " + std::to_string(shared->zbitpix) +
                          ", not one of 8, 16, 32, -32 or -64");
    }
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
    check_unpacked_header(file, path);
    // The unpacked file: an empty primary HDU's header, then the image's,
    // which holds the compressed one's cards less the table's and with a
    // few of its own, and its data.
    const std::uint64_t header = (static_cast<std::uint64_t>(keys) + static_cast<std::uint64_t>(room) + 16) * 80;
    std::uint64_t data = 0;
    if (__builtin_mul_overflow(image.shape.samples, static_cast<std::uint64_t>(std::abs(image.shape.bitpix)) / 8, &data) ||
        data > std::numeric_limits<std::uint64_t>::max() / 2)
        throw damaged("it announces more samples than can be counted");
    constexpr std::uint64_t block = 2880;
    image.unpacked_bytes = block + (header + block - 1) / block * block + (data + block - 1) / block * block;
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

// What following a tile's stream found.
enum class Stream {
    within,     // every bit the decoder reads lies in the tile
    overruns,   // the decoder would read on past the tile's end
    malformed,  // the decoder would stop at a code it does not know, within the tile
};

// The bits of a tile, read in order from a given byte, first the highest
// bit of each byte, as cfitsio's HCOMPRESS decoder reads them: a byte is
// read when one of its bits is needed, so the decoder stays within the tile
// exactly as long as the bits it takes do. The tile's `length` bytes are
// followed by 8 more of any value, read over and never used.
class TileBits {
public:
    TileBits(const std::uint8_t* data, std::uint64_t length, std::uint64_t first_byte)
        : data_(data), end_(8 * length), at_(8 * first_byte) {}

    // The next 8 bits, first in the top bit, whether the tile holds them
    // or not; at least 57 bits from `at_` are in the window.
    unsigned peek8() const {
        std::uint64_t w = 0;
        std::memcpy(&w, data_ + at_ / 8, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return static_cast<unsigned>((w << (at_ % 8)) >> 56);
    }
    // Takes `n` bits (at most 8) that the tile holds; false, taking
    // nothing, where it holds fewer.
    bool has(unsigned n) const { return at_ + n <= end_; }
    void advance(unsigned n) { at_ += n; }
    // The next `n` bits (at most 8), or nothing when the tile holds fewer.
    std::optional<unsigned> take(unsigned n) {
        if (!has(n)) return std::nullopt;
        const unsigned value = peek8() >> (8 - n);
        at_ += n;
        return value;
    }
    // Passes over `n` bits; false when the tile holds fewer.
    bool skip(std::uint64_t n) {
        if (n > end_ - std::min(at_, end_)) return false;
        at_ += n;
        return true;
    }
    // The rest of the byte under way is left unread.
    void to_next_byte() { at_ = (at_ + 7) / 8 * 8; }

private:
    const std::uint8_t* data_;
    std::uint64_t end_;
    std::uint64_t at_;
};

// HCOMPRESS's fixed code for the 4-bit values of its quadtrees. Codes of 3
// bits give 1, 2, 4 and 8 (000 to 011); of 4 bits (1000 to 1100) 3, 5, 10,
// 12 and 15; of 5 bits (11010 to 11110) 6, 7, 9, 11 and 13; of 6 bits 0
// (111110) and 14 (111111). The table holds each code's value and length
// under every 6 bits that begin with it.
struct HcompressCode {
    std::uint8_t value;
    std::uint8_t bits;
};
constexpr std::array<HcompressCode, 64> hcompress_codes = [] {
    std::array<HcompressCode, 64> table{};
    const struct {
        unsigned code, bits, value;
    } codes[] = {{0b000, 3, 1},    {0b001, 3, 2},    {0b010, 3, 4},    {0b011, 3, 8},     {0b1000, 4, 3},
                 {0b1001, 4, 5},   {0b1010, 4, 10},  {0b1011, 4, 12},  {0b1100, 4, 15},   {0b11010, 5, 6},
                 {0b11011, 5, 7},  {0b11100, 5, 9},  {0b11101, 5, 11}, {0b11110, 5, 13},  {0b111110, 6, 0},
                 {0b111111, 6, 14}};
    for (const auto& c : codes)
        for (unsigned rest = 0; rest < (1u << (6 - c.bits)); ++rest)
            table[(c.code << (6 - c.bits)) | rest] = {static_cast<std::uint8_t>(c.value), static_cast<std::uint8_t>(c.bits)};
    return table;
}();

// The value of the code that comes next, or nothing past the tile's end.
std::optional<unsigned> hcompress_code(TileBits& bits) {
    const HcompressCode code = hcompress_codes[bits.peek8() >> 2];
    if (!bits.has(code.bits)) return std::nullopt;
    bits.advance(code.bits);
    return code.value;
}

// One quadrant of an HCOMPRESS tile followed through its bit planes, as
// cfitsio's decoder (fits_hdecompress.c, qtree_decode) reads them: each
// plane a 4-bit format code, then either the plane's 2 x 2 blocks written
// directly, one 4-bit value each, or a quadtree of them, a code for its
// root and then, level after level, a code for each block that is not
// empty, the last block first. A block's value has a bit for each of its
// pixels: 8 for the first of its first row, 4 for the second, 2 and 1 for
// those of its second row. The quadrant is `rows` x `cols` pixels (cfitsio's
// nqx and nqy); `signs` grows by the number of its pixels that some plane
// gives a bit, each of which has a sign bit after the planes.
struct HcompressScratch {
    std::vector<std::uint8_t> level, next, any;
};

Stream follow_quadrant(TileBits& bits, std::uint64_t rows, std::uint64_t cols, unsigned planes,
                       HcompressScratch& scratch, std::uint64_t& signs) {
    // log2 of the longer side rounded up, computed as the decoder computes it.
    const std::uint64_t longer = std::max(rows, cols);
    int log2n = static_cast<int>(std::log(static_cast<double>(static_cast<float>(longer))) / std::log(2.0) + 0.5);
    if (longer > (std::uint64_t{1} << log2n)) log2n += 1;
    const std::uint64_t block_rows = (rows + 1) / 2;
    const std::uint64_t block_cols = (cols + 1) / 2;
    std::vector<std::uint8_t>& level = scratch.level;
    std::vector<std::uint8_t>& next = scratch.next;
    // The blocks' bits over all planes: a pixel is 0 where no plane sets its bit.
    std::vector<std::uint8_t>& any = scratch.any;
    any.assign(block_rows * block_cols, 0);
    for (unsigned plane = 0; plane < planes; ++plane) {
        const std::optional<unsigned> format = bits.take(4);
        if (!format) return Stream::overruns;
        if (*format == 0) {
            // Written directly: each block's value, two a byte.
            for (std::uint8_t& value : any) {
                const std::optional<unsigned> v = bits.take(4);
                if (!v) return Stream::overruns;
                value = static_cast<std::uint8_t>(value | *v);
            }
            continue;
        }
        if (*format != 0xf) return Stream::malformed;
        const std::optional<unsigned> root = hcompress_code(bits);
        if (!root) return Stream::overruns;
        level.assign(1, static_cast<std::uint8_t>(*root));
        // The sides of the levels between the root's and the blocks': each
        // the one after it halved, rounded up.
        std::uint64_t nx = 1, ny = 1, fx = rows, fy = cols;
        std::uint64_t c = std::uint64_t{1} << log2n;
        for (int k = 1; k < log2n; ++k) {
            c >>= 1;
            nx <<= 1;
            ny <<= 1;
            if (fx <= c) nx -= 1; else fx -= c;
            if (fy <= c) ny -= 1; else fy -= c;
            // Each block's bits become the next level's blocks, each of
            // which takes a code where its bit is set, the last block first.
            const std::uint64_t parent_cols = (ny + 1) / 2;
            next.assign(nx * ny, 0);
            for (std::uint64_t i = nx; i-- > 0;) {
                const std::uint8_t* parent = level.data() + (i / 2) * parent_cols;
                std::uint8_t* row = next.data() + i * ny;
                // A block's two bits for this row: its first column's above
                // its second's.
                const unsigned shift = (i & 1) != 0 ? 0 : 2;
                for (std::uint64_t pj = parent_cols; pj-- > 0;) {
                    const unsigned pair = parent[pj] >> shift & 3u;
                    if (pair == 0) continue;
                    for (const std::uint64_t j : {2 * pj + 1, 2 * pj}) {
                        if (j >= ny || (pair >> (j == 2 * pj ? 1 : 0) & 1u) == 0) continue;
                        const std::optional<unsigned> v = hcompress_code(bits);
                        if (!v) return Stream::overruns;
                        row[j] = static_cast<std::uint8_t>(*v);
                    }
                }
            }
            level.swap(next);
        }
        if (level.size() != any.size()) return Stream::malformed;
        for (std::size_t b = 0; b < any.size(); ++b) any[b] = static_cast<std::uint8_t>(any[b] | level[b]);
    }
    // A block's pixels within the quadrant: all four, or at its last row
    // or column those of its first.
    for (std::uint64_t i = 0; i < block_rows; ++i) {
        const unsigned row_mask = 2 * i + 1 < rows ? 0xf : 0xc;
        for (std::uint64_t j = 0; j < block_cols; ++j) {
            const unsigned mask = row_mask & (2 * j + 1 < cols ? 0xf : 0xa);
            signs += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(any[i * block_cols + j]) & mask));
        }
    }
    return Stream::within;
}

// cfitsio's HCOMPRESS decoder (fits_hdecompress.c: decode, dodecode, and
// their forms for 64-bit pixels, which read the same stream) reads its
// stream on trust, byte after byte as it needs them, and makes a picture of
// whatever lies past the tile's end. This follows the stream of a tile of
// `length` bytes (and 8 more to read over), whose sides are `nx` and `ny`
// (the first varying slower), through what the decoder reads: 25 bytes of
// head (the code's mark, the two sides, the scale, the sum, and the bit
// planes of the three kinds of quadrant); the bit planes of the four
// quadrants and a 4-bit end code; then, from the next byte, a sign bit for
// every pixel that is not 0.
Stream hcompress_stream_within(const std::uint8_t* data, std::uint64_t length, std::uint64_t nx, std::uint64_t ny,
                               HcompressScratch& scratch) {
    constexpr std::uint64_t head = 25;
    if (length < head) return Stream::overruns;
    const unsigned planes[3] = {data[22], data[23], data[24]};
    TileBits bits(data, length, head);
    // The quadrants as the decoder takes them: rows, columns, and which of
    // the three bit-plane counts each uses.
    const struct {
        std::uint64_t rows, cols;
        unsigned planes;
    } quadrants[] = {{(nx + 1) / 2, (ny + 1) / 2, planes[0]},
                     {(nx + 1) / 2, ny / 2, planes[1]},
                     {nx / 2, (ny + 1) / 2, planes[1]},
                     {nx / 2, ny / 2, planes[2]}};
    std::uint64_t signs = 0;
    for (const auto& q : quadrants) {
        const Stream s = follow_quadrant(bits, q.rows, q.cols, q.planes, scratch, signs);
        if (s != Stream::within) return s;
    }
    const std::optional<unsigned> end = bits.take(4);
    if (!end) return Stream::overruns;
    if (*end != 0) return Stream::malformed;
    bits.to_next_byte();
    return bits.skip(signs) ? Stream::within : Stream::overruns;
}

// cfitsio's PLIO decoder (pliocomp.c, pl_l2pi) reads a tile's list of
// 16-bit words on trust: from the first word its head names to the length
// its head states, and after a word that sets the pixel value (instruction
// 1) the word that follows as well. A list whose stated length is not
// positive makes it write no pixel at all, which leaves the tile whatever
// its buffer held. `words` is the list as cfitsio reads the column.
Stream plio_list_within(const std::vector<short>& words) {
    const auto count = static_cast<std::int64_t>(words.size());
    // Word k of the list, counted from 1 as the decoder counts.
    const auto word = [&](std::int64_t k) { return static_cast<std::int64_t>(words[static_cast<std::size_t>(k - 1)]); };
    if (count < 3) return Stream::overruns;
    std::int64_t length = 0;
    std::int64_t first = 4;
    if (word(3) > 0) {
        length = word(3);
    } else {
        if (count < 5) return Stream::overruns;
        length = (word(5) << 15) + word(4);
        first = word(2) + 1;
    }
    if (length <= 0) return Stream::malformed;
    if (first < 1 || length > count) return Stream::overruns;
    for (std::int64_t k = first; k <= length; ++k) {
        if (word(k) / 4096 != 1) continue;
        if (k + 1 > count) return Stream::overruns;
        ++k;  // the value's high bits, which the decoder then passes over
    }
    return Stream::within;
}

// cfitsio's value of a compressed image's quantize level when its floating
// samples are stored as they are (imcompress.c, NO_QUANTIZE).
constexpr float cfitsio_no_quantize = 9999.0f;

// Whether cfitsio takes every byte of a tile that unpacks to `width` bytes
// a pixel as the tile's samples, and nothing beyond. For floating samples
// stored as they are (no quantization) it reads floats from a tile of 4
// bytes a pixel and doubles from any other, whatever the tile holds, so the
// tile must hold them at ZBITPIX's own width; otherwise it takes 1-, 2- and
// 4-byte integers at their width, and leaves a tile of 8-byte values
// unwritten.
bool width_taken_whole(const FITSfile* shared, std::uint64_t width) {
    const bool as_stored = shared->quantize_level == cfitsio_no_quantize && shared->zbitpix != BYTE_IMG;
    if (as_stored) return shared->zbitpix < 0 && width == static_cast<std::uint64_t>(-shared->zbitpix / 8);
    return width == 1 || width == 2 || width == 4;
}

// cfitsio's tile decoders trust what they are given: cfitsio allocates a
// tile's compressed bytes by the length its table gives, the Rice and
// HCOMPRESS decoders read their streams as far as their codes lead, PLIO
// reads as many words as its list's head states, a gzip stream that ends
// early makes cfitsio grow its buffer for ever (zcompress.c,
// uncompress2mem_from_mem, takes zlib's "no progress" for "more room"), and
// a tile is taken at a width the header decides, whatever it unpacked to.
// So, for every tile, before cfitsio unpacks any: each table entry lies in
// the table's heap; the tile cfitsio will unpack (the compressed one, or
// where that is empty the one stored as it is or gzipped whole) is followed
// to see that it ends within its bytes, a gzip tile unpacked once into a
// small buffer that is overwritten; and what it unpacks to is exactly the
// tile's pixels at a width cfitsio takes whole.
void check_tiles(fitsfile* file, const FitsBytes& bytes, const std::string& path) {
    const FITSfile* shared = file->Fptr;
    const auto damaged = [&](LONGLONG row, const std::string& why) {
        return ImageIoError(path, "the tile-compressed image is damaged: its tile " + std::to_string(row) + " " + why);
    };
    const auto heap = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start + shared->heapstart);
    const LONGLONG heap_size = shared->heapsize;
    // The columns that hold tiles, and the width of their elements.
    struct Column {
        int number = 0;
        LONGLONG width = 0;
    };
    const auto column = [&](int number) {
        Column c;
        if (number < 1) return c;
        int status = 0;
        int type = 0;
        LONGLONG repeat = 0;
        fits_get_coltypell(file, number, &type, &repeat, &c.width, &status);
        check_fits(status, path, "cannot read the tile-compressed image's table");
        if (type >= 0 || c.width < 1)
            throw ImageIoError(path, "the tile-compressed image is damaged: its tiles are not stored as arrays of "
                                     "their own");
        c.number = number;
        return c;
    };
    const Column compressed = column(shared->cn_compressed);
    const Column stored = column(shared->cn_uncompressed);
    const Column gzipped = column(shared->cn_gzip_data);
    // A tile's entry in a column: its elements and where they begin.
    struct Entry {
        LONGLONG count = 0;
        std::uint64_t at = 0;
    };
    const auto entry = [&](const Column& c, LONGLONG row) {
        Entry e;
        if (c.number == 0) return e;
        int status = 0;
        LONGLONG offset = 0;
        fits_read_descriptll(file, c.number, row, &e.count, &offset, &status);
        check_fits(status, path, "cannot read the tile-compressed image's table");
        if (e.count < 0 || offset < 0 || e.count > heap_size / c.width || offset > heap_size - e.count * c.width)
            throw damaged(row, "lies outside the table's data");
        e.at = heap + static_cast<std::uint64_t>(offset);
        return e;
    };
    const auto own_width = static_cast<std::uint64_t>(std::abs(shared->zbitpix)) / 8;
    std::vector<std::uint8_t> tile;
    std::vector<short> words;
    HcompressScratch hcompress;
    for (LONGLONG row = 1; row <= shared->numrows; ++row) {
        const std::uint64_t pixels = tile_pixels(shared, row);
        const Entry packed = entry(compressed, row);
        const Entry as_stored = entry(stored, row);
        const Entry floats = entry(gzipped, row);
        const auto length = static_cast<std::uint64_t>(packed.count * compressed.width);
        if (packed.count == 0) {
            // cfitsio takes the tile stored as it is where that column is
            // there, and else the tile gzipped whole.
            if (stored.number != 0) {
                if (static_cast<std::uint64_t>(as_stored.count) != pixels)
                    throw damaged(row, "holds " + std::to_string(as_stored.count) + " samples for its " +
                                           std::to_string(pixels) + " pixels");
            } else if (gzipped.number != 0) {
                if (shared->zbitpix > 0) throw damaged(row, "is stored as floating samples in an image of integers");
                const std::optional<std::uint64_t> size = gzip_tile_bytes(
                    bytes, floats.at, static_cast<std::uint64_t>(floats.count * gzipped.width), 8 * pixels);
                if (!size) throw damaged(row, "is cut short or damaged, or larger than its tile");
                if (*size != pixels * own_width) throw damaged(row, "unpacks to a size its tile cannot have");
            } else {
                throw damaged(row, "holds no data");
            }
            continue;
        }
        // What the compressed tile unpacks to, in bytes a pixel.
        std::uint64_t width = 4;
        switch (shared->compress_type) {
            case GZIP_1:
            case GZIP_2: {
                const std::optional<std::uint64_t> size = gzip_tile_bytes(bytes, packed.at, length, 8 * pixels);
                if (!size) throw damaged(row, "is cut short or damaged, or larger than its tile");
                width = *size / pixels;
                if (*size % pixels != 0 || (width != 1 && width != 2 && width != 4 && width != 8))
                    throw damaged(row, "unpacks to a size its tile cannot have");
                break;
            }
            case RICE_1: {
                width = shared->rice_bytepix == 1 ? 1 : shared->rice_bytepix == 2 ? 2 : 4;
                // The 8 bytes after the tile are read over, whatever they hold.
                tile.resize(static_cast<std::size_t>(length) + 8);
                if (bytes.read(packed.at, tile.data(), static_cast<std::size_t>(length)) != length ||
                    !rice_stream_within(tile.data(), length, pixels, static_cast<std::uint64_t>(shared->rice_blocksize),
                                        shared->rice_bytepix))
                    throw damaged(row, "is cut short or damaged: its Rice codes run past its end");
                break;
            }
            case HCOMPRESS_1: {
                // The 8 bytes after the tile are read over, whatever they hold.
                tile.resize(static_cast<std::size_t>(length) + 8);
                if (bytes.read(packed.at, tile.data(), static_cast<std::size_t>(length)) != length)
                    throw damaged(row, "is cut short or damaged: its HCOMPRESS codes run past its end");
                const auto be32 = [&](std::size_t i) {
                    return static_cast<std::int32_t>(std::uint32_t{tile[i]} << 24 | std::uint32_t{tile[i + 1]} << 16 |
                                                     std::uint32_t{tile[i + 2]} << 8 | tile[i + 3]);
                };
                if (length < 10 || tile[0] != 0xDD || tile[1] != 0x99)
                    throw damaged(row, "does not begin as HCOMPRESS data does");
                const std::int32_t nx = be32(2);
                const std::int32_t ny = be32(6);
                if (nx < 1 || ny < 1 || static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny) != pixels)
                    throw damaged(row, "states a size other than its own");
                // cfitsio's decoder works on 2 x 2 blocks, and writes outside
                // its buffers for a side of 1, which no writer makes.
                if (nx < 2 || ny < 2)
                    throw damaged(row, "states a side of 1 pixel, which HCOMPRESS data cannot have");
                switch (hcompress_stream_within(tile.data(), length, static_cast<std::uint64_t>(nx),
                                                static_cast<std::uint64_t>(ny), hcompress)) {
                    case Stream::within: break;
                    case Stream::overruns: throw damaged(row, "is cut short or damaged: its HCOMPRESS codes run past its end");
                    case Stream::malformed: throw damaged(row, "holds HCOMPRESS codes that cannot be decoded");
                }
                break;
            }
            case PLIO_1: {
                // The list's words as cfitsio reads them: the column's
                // elements, each as a 16-bit integer.
                words.resize(static_cast<std::size_t>(packed.count));
                int status = 0;
                short no_null = 0;
                fits_read_col(file, TSHORT, compressed.number, row, 1, packed.count, &no_null, words.data(), nullptr,
                              &status);
                if (status != 0) {
                    fits_clear_errmsg();
                    throw damaged(row, "holds a PLIO list that cannot be read");
                }
                switch (plio_list_within(words)) {
                    case Stream::within: break;
                    case Stream::overruns: throw damaged(row, "is cut short or damaged: its PLIO list runs past its end");
                    case Stream::malformed: throw damaged(row, "holds a PLIO list of no length");
                }
                break;
            }
            default: break;  // cfitsio refuses the others itself
        }
        if (!width_taken_whole(shared, width))
            throw damaged(row, "unpacks to " + std::to_string(width) + " bytes a pixel, which its image (ZBITPIX = " +
                                   std::to_string(shared->zbitpix) + ") cannot take");
    }
}

// Unpacks the tile-compressed image HDU `file` is at, once, into a plain
// FITS file in memory: an empty primary HDU, then the image, with its
// header's cards, as funpack writes a compressed image extension.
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
            int status = 0;
            fits_movabs_hdu(fits_.get(), unpacked_image_hdu, nullptr, &status);
            check_fits(status, path, "cannot unpack the tile-compressed image");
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
    std::optional<std::string> long_string(const char* name) const { return detail::long_string(cards_, name, path_); }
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
    // FITS file it holds. It is unpacked a stretch at a time until its
    // beginning shows the picture's header, and then no further than the
    // picture's HDU ends: what the FITS structure itself, by the cards of
    // its headers, says a reading needs. What the gzip file says of its own
    // size is never believed, and whatever follows the picture's HDU (more
    // HDUs, or gigabytes of zeros) is never unpacked. Before the rest is
    // unpacked, the picture's need is held against the memory there is, and
    // then every growth of the buffer. For the header alone, or for the
    // picture HDU's cards, only as much is unpacked as shows them.
    void open_gzip(Purpose purpose) {
        detail::GzipReader gzip(file_, path_);
        unpacked_ = std::make_unique<MemoryFile>();
        std::optional<Beginning> found;
        bool ended = false;
        for (std::uint64_t target = std::uint64_t{64} << 10;; target *= 4) {
            ended = gzip.unpack(*unpacked_, target, 0);
            std::uint64_t waiting = 0;
            found = beginning(ended, waiting);
            if (found || ended) break;
            if (unpacked_->length() - std::min<std::uint64_t>(waiting, unpacked_->length()) >
                most_header_blocks * 2880)
                throw ImageIoError(path_, "the file is damaged: a header that begins at byte " + std::to_string(waiting) +
                                              " of the unpacked file runs on for more than " +
                                              std::to_string(most_header_blocks * 36) + " cards without an END card");
        }
        size_ = found->header.size;
        const std::uint64_t picture_need = found->header.loading_bytes;
        // The unpacked file up to the picture HDU's end, or what is held.
        need_ = std::max<std::uint64_t>(found->end, unpacked_->length()) + picture_need;
        // The beginning showed what was asked: the header, checked as far
        // as its cards go (whether the data is all there is the reading's
        // to find), and the picture HDU's cards.
        if (purpose == Purpose::header) {
            header_only_ = true;
            return;
        }
        if (purpose == Purpose::picture) {
            // Refused first for the memory it needs, as a picture that is
            // larger than the memory there is, whether or not the file holds
            // all it announces: that is found by unpacking it.
            require_memory(path_, size_, need_);
            if (!ended && !gzip.unpack(*unpacked_, found->end, picture_need, size_) &&
                unpacked_->length() == found->end)
                gzip.ends_here();  // a file that ends here is checked to its end
        }
        if (purpose == Purpose::picture && unpacked_->length() > found->end) unpacked_->set_length(found->end);
        fits_ = open_in_memory(*unpacked_, path_);
        bytes_.memory = unpacked_.get();
    }

    // What the unpacked beginning shows of the picture's HDU, if it shows
    // its header (and, for a tile-compressed image, its table) whole: the
    // picture's size and the memory reading it needs (for a tile-compressed
    // image, with unpacking it), and where the HDU ends.
    struct Beginning {
        PictureHeader header;
        std::uint64_t end;
    };

    // `whole`: the file is unpacked whole. Otherwise nothing means that more
    // is needed, and `waiting` is where the header still to come begins.
    std::optional<Beginning> beginning(bool whole, std::uint64_t& waiting) {
        waiting = unpacked_->length();
        if (whole || unpacked_->length() >= 9) require_fits_in_memory(*unpacked_, path_);
        if (unpacked_->length() < 9) return std::nullopt;
        const FitsBytes bytes{nullptr, unpacked_.get()};
        int status = 0;
        fitsfile* raw = nullptr;
        fits_open_memfile(&raw, "unpacked", READONLY, unpacked_->pointer(), unpacked_->length_field(), 0, nullptr,
                          &status);
        FitsHandle opened(raw);
        if (status != 0) {
            // A primary header that is all there has the last word.
            if (whole || header_end(bytes, 0, most_header_blocks)) check_fits(status, path_, "cannot open as FITS");
            fits_clear_errmsg();
            waiting = 0;
            return std::nullopt;
        }
        const std::optional<bool> compressed = find_picture_hdu(opened.get(), bytes, path_, whole, &waiting);
        if (!compressed) return std::nullopt;
        const detail::HduAddress address = detail::hdu_address(opened.get(), path_);
        const auto end = static_cast<std::uint64_t>(std::max<LONGLONG>(address.data_end, 0));
        if (*compressed) {
            // The table must be all there to be checked.
            if (!whole && end > unpacked_->length()) return std::nullopt;
            const CompressedImage image = check_compressed(opened.get(), path_, unpacked_->length());
            return Beginning{{{image.shape.layout.cols, image.shape.layout.rows},
                              image.unpacked_bytes + reading_bytes(image.shape.layout) +
                                  unpacking_bytes(image.tile_samples)},
                             end};
        }
        const ImageShape shape = check_image(opened.get(), path_).shape;
        return Beginning{{{shape.layout.cols, shape.layout.rows}, reading_bytes(shape.layout)}, end};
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

LoadedPicture detail::read_fits_picture(const ReadableFile& file, const std::string& path,
                                        const std::optional<StretchRequest>& stretch) {
    OpenFits fits(file, path, OpenFits::Purpose::picture);
    const CheckedHeader& header = fits.header();
    const std::uint64_t reading = reading_bytes(header.layout) + (stretch ? stretch::curve_pass_bytes : 0);
    require_memory(path, fits.size(), reading);
    try {
        stretch::Stretched picture = stretch::stretch_into_picture(
            fits.samples(), stretch::SampleKind{header.bitpix < 0}, header.layout, stretch);
        fits.close();
        SourceHeader kept{detail::carried_cards(fits.cards(), fits.inherited_cards(), source_axes(header.layout))};
        return {std::move(picture.bgr), std::move(kept), picture.curve};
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
