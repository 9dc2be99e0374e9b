// What both readers and every writer ask of names and files, in one place:
// extensions compared case-blind, and the precise reason a file cannot be
// read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "imageio/image_io.h"
#include "internal.h"

namespace quor::imageio::detail {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string save_instead_advice(std::string_view failed_extension) {
    // The formats that hold any picture this program makes.
    std::vector<std::string_view> others;
    for (std::string_view extension : {".fits", ".tif", ".png"})
        if (extension != failed_extension) others.push_back(extension);
    std::string advice = "save it as ";
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (i > 0) advice += i + 1 == others.size() ? " or " : ", ";
        advice += others[i];
    }
    return advice;
}

namespace {

// What a name holds when it is not a regular file, in words.
std::string not_a_picture_file(mode_t mode) {
    if (S_ISDIR(mode)) return "this is a folder, not a picture file";
    if (S_ISFIFO(mode)) return "this is a named pipe (FIFO), not a picture file: save the picture to a file first";
    if (S_ISSOCK(mode)) return "this is a socket, not a picture file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "this is a device, not a picture file";
    return "this is not a regular file";
}

}  // namespace

void require_readable_file(const std::string& path) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw ImageIoError(path, "the file does not exist");
        if (error == EACCES) throw ImageIoError(path, "the file cannot be reached: permission denied");
        throw ImageIoError(path, std::string("the file cannot be reached: ") + std::strerror(error));
    }
    // Opening a pipe waits for a writer, and a device may never end: a
    // picture is a plain file, and nothing else is opened.
    if (!S_ISREG(info.st_mode)) throw ImageIoError(path, not_a_picture_file(info.st_mode));
    // The name may have changed hands since: without O_NONBLOCK, a pipe put
    // there meanwhile would hold the open itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw ImageIoError(path, "the file cannot be read: permission denied");
        throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(error));
    }
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) throw ImageIoError(path, not_a_picture_file(info.st_mode));
}

}  // namespace quor::imageio::detail
