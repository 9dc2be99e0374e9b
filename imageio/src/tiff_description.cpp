// The recipe a 16-bit TIFF save records in its ImageDescription tag, read
// back without decoding the picture.

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "imageio/image_io.h"
#include "internal.h"

namespace quor::imageio::detail {
namespace {

// Returning 1 tells libtiff the message is dealt with, so its global handler prints nothing;
// failures show only in the return values of its calls.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// The first two bytes give the byte order and the next two, in that order, the version: 42 for
// classic TIFF, 43 for BigTIFF. So 'I' 'I' 42 0 and 'M' 'M' 0 42 both pass, and a file under four
// bytes does not. pread leaves the file offset at 0 for libtiff.
bool is_tiff(int fd) {
    unsigned char magic[4] = {};
    if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return false;
    return (magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0) ||
           (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43));
}

}  // namespace

std::optional<std::string> tiff_recipe(const std::string& path) {
    require_readable_file(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then judges the
    // very file that was opened, whatever the path names by then.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !is_tiff(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                                TIFFOpenOptionsFree);
    if (!options) {
        ::close(fd);
        throw ImageIoError(path, "there is not enough memory to read the file");
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    // Read with read(2), not a mapping: a file cut short meanwhile is an
    // error, not a signal. TIFFClose closes the descriptor.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpenExt(fd, path.c_str(), "rm", options.get()));
    // A failed open leaves the descriptor with the caller; after a successful one, closing it here
    // as well would close it twice.
    if (!tiff) {
        ::close(fd);
        throw ImageIoError(path, "the TIFF file is damaged: its header cannot be read");
    }
    const char* description = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr)
        return std::nullopt;
    // The text belongs to the TIFF handle, so it is copied before the handle closes on return.
    return std::string(description);
}

}  // namespace quor::imageio::detail
