#pragma once

// Where a save puts its file, and what a replace keeps of the file it
// replaces. Private to the library; write_file_atomically is built on it.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor::imageio::detail {

// A file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The folder that gets the new file, held open, and the file's name in it.
// Every later step (creating, linking, renaming) is made relative to that
// descriptor, so nothing can swap a folder or a link on the way between the
// checks made while finding it and the writing.
struct SaveTarget {
    Descriptor folder;  // O_PATH
    std::string name;   // one path component
    // The regular file under that name, when there is one (O_PATH, the file
    // itself, never a link), and what fstat said of it.
    Descriptor existing;
    struct stat existing_info {};
};

// Follows `path` one component at a time, as the kernel does: "." and ".."
// as they come, symbolic links wherever they are met (in the folder part and
// in the last component alike), at most 40 of them. On top of that it keeps
// the kernel's rule for shared folders whether or not the machine enables it
// (fs.protected_symlinks), widened to every folder others may write to,
// sticky or not: a link there is followed only when it belongs to this
// process's user or to the folder's owner. A last component that is a link to nothing is refused, as
// cp refuses it: a save never creates the file a dangling link names. Every
// refusal is an ImageIoError for `path`, in words.
SaveTarget find_save_target(const std::string& path);

// The words for a failed creation of a file in a folder (errno `error`).
std::string creation_failure(int error);

// What the old file had that decides who may do what with it: owner, group,
// permission bits, its access ACL, and every other extended attribute this
// process can read, values included.
struct Protections {
    struct stat info {};
    std::optional<std::string> acl;                               // system.posix_acl_access, as stored
    std::vector<std::pair<std::string, std::string>> attributes;  // name, value; the ACL excluded
};

// Reads them from the file `target` found. The attributes are read through a
// descriptor opened for reading (O_NOFOLLOW) or, where reading the file is
// refused, through its O_PATH descriptor.
Protections read_protections(const std::string& path, const SaveTarget& target);

// Gives the new file `fd` the old file's protections, in the order that
// leaves each step's work standing: owner and group, then the mode, then the
// ACL (which rewrites the mode's group bits), then the other attributes.
// Whatever cannot be carried over never ends in wider access: the mode is
// narrowed, or the save is refused in words (ImageIoError for `path`).
void keep_protections(const std::string& path, int fd, const Protections& old);

}  // namespace quor::imageio::detail
