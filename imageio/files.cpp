// What both readers and every writer ask of names and files, in one place:
// extensions compared case-blind, and the precise reason a file cannot be
// read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "imageio/image_io.h"
#include "imageio/internal.h"

namespace quor::imageio::detail {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void require_readable_file(const std::string& path) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw ImageIoError(path, "the file does not exist");
        if (error == EACCES) throw ImageIoError(path, "the file cannot be reached: permission denied");
        throw ImageIoError(path, std::string("the file cannot be reached: ") + std::strerror(error));
    }
    if (S_ISDIR(info.st_mode)) throw ImageIoError(path, "this is a folder, not a picture file");
    // Devices and pipes could block or never end; a picture is a plain file.
    if (!S_ISREG(info.st_mode)) throw ImageIoError(path, "this is not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw ImageIoError(path, "the file cannot be read: permission denied");
        throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(error));
    }
    ::close(fd);
}

}  // namespace quor::imageio::detail
