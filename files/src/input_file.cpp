// Opening a picture file for reading, with the precise reason when it
// cannot be: what every reader asks of a file before it reads a byte.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/error.h"
#include "files/input_file.h"

namespace quor::imageio::detail {

namespace {

// What a name holds when it is not a regular file, in words.
std::string not_a_picture_file(mode_t mode) {
    if (S_ISDIR(mode)) return "this is a folder, not a picture file";
    if (S_ISFIFO(mode)) return "this is a named pipe (FIFO), not a picture file: save the picture to a file first";
    if (S_ISSOCK(mode)) return "this is a socket, not a picture file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "this is a device, not a picture file";
    return "this is not a regular file";
}

// Why `path` could not be opened (open() gave `error`), in the words a
// user needs: looked up by name, for the words alone.
[[noreturn]] void refuse_unopenable(const std::string& path, int error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int reach = errno;
        if (reach == ENOENT || reach == ENOTDIR) throw ImageIoError(path, "the file does not exist");
        if (reach == EACCES) throw ImageIoError(path, "the file cannot be reached: permission denied");
        throw ImageIoError(path, std::string("the file cannot be reached: ") + std::strerror(reach));
    }
    if (!S_ISREG(info.st_mode)) throw ImageIoError(path, not_a_picture_file(info.st_mode));
    if (error == EACCES || error == EPERM) throw ImageIoError(path, "the file cannot be read: permission denied");
    throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(error));
}

}  // namespace

ReadableFile::ReadableFile(const std::string& path) : path_(path) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    // O_NONBLOCK: a named pipe in the file's place must not hold the open
    // waiting for a writer (a device or a pipe is refused just below).
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) refuse_unopenable(path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(error));
    }
    // A picture is a plain file, and nothing else is read: a pipe waits for
    // a writer, and a device may never end.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw ImageIoError(path, not_a_picture_file(info.st_mode));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ReadableFile::size_now() const {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : size_;
}

std::string ReadableFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool ReadableFile::is_this_file(const std::string& name) const {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

std::size_t ReadableFile::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count, const char* doing) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ImageIoError(path_, std::string(doing) + ": " + std::strerror(errno));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace quor::imageio::detail

namespace quor::imageio {

InputFile::InputFile(const std::string& path) : path_(path), file_(std::make_unique<detail::ReadableFile>(path)) {}
InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

}  // namespace quor::imageio
