// Opening a FITS file: its signature checked, then cfitsio's handle on it
// through the diskfile calls, or on what it unpacked to in memory.

#include "fits_open.h"

#include <cstring>
#include <string_view>

#include "imageio/image_io.h"

namespace quor::imageio::detail::fits {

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

void require_fits_in_memory(const MemoryFile& memory, const std::string& path) {
    if (memory.length() < 9 || std::memcmp(memory.data(), "SIMPLE  =", 9) != 0)
        throw ImageIoError(path, "the compressed file holds no FITS file: what it unpacks to does not begin with "
                                 "the SIMPLE keyword");
}

FitsHandle open_in_memory(MemoryFile& memory, const std::string& path) {
    require_fits_in_memory(memory, path);
    int status = 0;
    fitsfile* raw = nullptr;
    fits_open_memfile(&raw, "unpacked", READONLY, memory.pointer(), memory.length_field(), 0, nullptr, &status);
    FitsHandle handle(raw);
    check_fits(status, path, "cannot open as FITS");
    return handle;
}

}  // namespace quor::imageio::detail::fits
