// Replacing a file so that a failure can never leave it damaged: the new
// content goes to a temporary file beside it and is renamed over it only once
// it is completely on disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "imageio/image_io.h"
#include "imageio/internal.h"

namespace quor::imageio {
namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Saving onto a symbolic link replaces the file it points to; renaming over
// the link itself would silently turn it into a plain file.
std::string resolve_links(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            throw ImageIoError(path, "cannot follow the symbolic link " + current);
        target.resize(static_cast<std::size_t>(n));
        current = target.front() == '/' ? target : folder_of(current) + target;
    }
    throw ImageIoError(path, "too many levels of symbolic links");
}

std::string creation_failure(int error) {
    switch (error) {
        case ENOENT: return "the folder does not exist";
        case ENOTDIR: return "a part of the folder path is not a folder";
        case EACCES:
        case EPERM: return "no permission to create a file in the folder";
        case EROFS: return "the folder is on a read-only file system";
        case ENOSPC: return "the disk is full";
        default: return std::string("cannot create a file in the folder: ") + std::strerror(error);
    }
}

std::string write_failure(int error) {
    if (error == ENOSPC) return "the disk is full";
    if (error == EDQUOT) return "the disk quota is exhausted";
    return std::string("cannot write the file: ") + std::strerror(error);
}

// Owns the temporary file until it has been renamed into place.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    bool renamed = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    const std::string target = resolve_links(path);
    const std::string folder = folder_of(target);
    const std::string name = target.substr(folder.size());
    if (name.empty() || name == "." || name == "..") throw ImageIoError(path, "the path names a folder, not a file");

    struct stat existing {};
    bool replacing = false;
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) throw ImageIoError(path, "a folder of that name exists");
        if (!S_ISREG(existing.st_mode)) throw ImageIoError(path, "something other than a regular file exists under that name");
        replacing = true;
    }

    // A hidden sibling with a random suffix; the name is cut short so that a
    // long target name cannot push it past the file system's limit.
    TemporaryFile temp;
    std::random_device seed;
    std::mt19937_64 random(seed() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
    for (int attempt = 0; temp.fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
        const std::string candidate = folder + "." + name.substr(0, 200) + suffix;
        // Mode 0666 lets the process umask decide, as for any new file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp.path = candidate;
            temp.fd = fd;
        } else if (errno != EEXIST || attempt >= 100) {
            throw ImageIoError(path, creation_failure(errno));
        }
    }

    if (replacing) {
        // Keep the replaced file's owner (possible only with privileges; a
        // best effort) and its permission bits. File systems without Unix
        // permissions refuse both; the content matters more than the bits.
        [[maybe_unused]] const int owner_kept = ::fchown(temp.fd, existing.st_uid, existing.st_gid);
        if (::fchmod(temp.fd, existing.st_mode & 07777) != 0 && errno != EPERM && errno != ENOTSUP)
            throw ImageIoError(path, std::string("cannot set the file's permissions: ") + std::strerror(errno));
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ImageIoError(path, write_failure(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(temp.fd) != 0) throw ImageIoError(path, write_failure(errno));
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) throw ImageIoError(path, write_failure(errno));

    if (::rename(temp.path.c_str(), target.c_str()) != 0)
        throw ImageIoError(path, std::string("cannot put the file in place: ") + std::strerror(errno));
    temp.renamed = true;

    // Make the rename itself durable; a failure here does not undo the save.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace quor::imageio
