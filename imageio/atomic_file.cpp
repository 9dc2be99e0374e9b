// Putting a new file in place so that neither a failure nor an interruption
// can leave the target damaged or litter its folder.
//
// The new content goes into an unnamed file in the target's folder
// (O_TMPFILE): until it is complete and on disk it has no name, so a process
// killed at any moment before leaves nothing behind; the kernel frees it with
// the last descriptor. The finished file then takes its name with linkat,
// which refuses an existing name; replacing is a link under a temporary name
// followed by a rename over the target, so the target is always either the
// old file or the whole new one.
//
// File systems without O_TMPFILE get a hidden, named temporary file instead.
// It is registered while it exists, so that a program ending on a signal can
// remove it (discard_unfinished_save).

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
            throw ImageIoError(path, "the symbolic link " + current + " cannot be followed: check where it points");
        target.resize(static_cast<std::size_t>(n));
        current = target.front() == '/' ? target : folder_of(current) + target;
    }
    throw ImageIoError(path, "the name goes through too many symbolic links: choose the file itself");
}

std::string creation_failure(int error) {
    switch (error) {
        case ENOENT: return "the folder does not exist: create it first or choose another folder";
        case ENOTDIR: return "a part of the folder path is a file, not a folder: choose another folder";
        case EACCES:
        case EPERM: return "there is no permission to create a file in the folder: choose another folder";
        case EROFS: return "the folder is on a read-only file system: choose another folder";
        case ENOSPC: return "the disk is full: free some space or choose another disk";
        case EDQUOT: return "the disk quota is exhausted: free some space or choose another disk";
        case ENAMETOOLONG: return "the file name is too long for the file system: choose a shorter one";
        default:
            return std::string("a file cannot be created in the folder (") + std::strerror(error) +
                   "): choose another folder";
    }
}

std::string write_failure(int error) {
    switch (error) {
        case ENOSPC: return "the disk is full: free some space or choose another disk";
        case EDQUOT: return "the disk quota is exhausted: free some space or choose another disk";
        case EFBIG: return "the file would exceed the file-size limit: raise the limit (ulimit -f) or save a smaller format";
        case EIO: return "the disk reported an error while writing: check the disk and try again";
        default: return std::string("the file cannot be written (") + std::strerror(error) + "): try another folder";
    }
}

std::string placing_failure(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return write_failure(error);
        case EACCES:
        case EPERM: return "there is no permission to put the file in the folder: choose another folder";
        case EROFS: return "the folder is on a read-only file system: choose another folder";
        default:
            return std::string("the finished file cannot be given its name (") + std::strerror(error) +
                   "): try again or choose another folder";
    }
}

// The named temporary file of the save in progress, for a signal handler:
// written only by the saving thread, read by the handler. The name is kept
// in a fixed buffer because a handler must not touch the heap.
constexpr std::size_t pending_capacity = 4352;  // PATH_MAX and then some
char pending_path[pending_capacity];
std::atomic<bool> pending{false};
std::atomic<pid_t> pending_thread{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Registered for exactly as long as a temporary name may exist on disk. A
// name longer than the buffer is not registered: such a save can still
// succeed, it just cannot be cleaned up after a signal.
class PendingName {
public:
    explicit PendingName(const std::string& path) {
        if (path.size() >= pending_capacity) return;
        std::memcpy(pending_path, path.c_str(), path.size() + 1);
        pending_thread.store(current_thread());
        pending.store(true);
        active_ = true;
    }
    ~PendingName() {
        if (active_) pending.store(false);
    }
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;

private:
    bool active_ = false;
};

// A hidden sibling with a random suffix; the name is cut short so that a
// long target name cannot push it past the file system's limit.
class TemporaryNames {
public:
    TemporaryNames(std::string folder, std::string name)
        : folder_(std::move(folder)), name_(std::move(name)),
          random_(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)) {}
    std::string next() {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random_()));
        return folder_ + "." + name_.substr(0, 200) + suffix;
    }

private:
    std::string folder_;
    std::string name_;
    std::mt19937_64 random_;
};

// The file being written: unnamed (O_TMPFILE) or, on file systems without
// that, a registered temporary name. Whatever has not been put in place is
// removed when this goes.
struct NewFile {
    int fd = -1;
    std::string temporary;  // empty while the file has no name of its own
    std::optional<PendingName> registration;
    bool placed = false;

    ~NewFile() {
        if (fd >= 0) ::close(fd);
        if (!placed && !temporary.empty()) ::unlink(temporary.c_str());
    }
};

// The new file as an encoder's Output: positioned writes (TIFF goes back to
// patch its header), each failure in the words of write_failure.
class FileOutput final : public detail::Output {
public:
    FileOutput(int fd, const std::string& path) : fd_(fd), path_(path) {}

    void write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(position_ + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ImageIoError(path_, write_failure(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        position_ += bytes.size();
        size_ = std::max(size_, position_);
    }
    void seek(std::uint64_t position) override { position_ = position; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }

private:
    int fd_;
    const std::string& path_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
};

// Gives the file the first free hidden name on which `claim` (creating the
// file, or linking it) succeeds; `claim` returns false with errno set. Each
// name is registered before it can exist: a signal in between finds nothing
// to remove, never a file it does not know of.
template <class Claim>
void take_temporary_name(NewFile& file, TemporaryNames& names, const std::string& path, std::string (*failure)(int),
                         Claim claim) {
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = names.next();
        file.registration.emplace(candidate);
        if (claim(candidate)) {
            file.temporary = candidate;
            return;
        }
        const int error = errno;
        file.registration.reset();
        if (error != EEXIST || attempt >= 100) throw ImageIoError(path, failure(error));
    }
}

// Gives the unnamed file the name `name`; fails with EEXIST when the name is
// taken. Through /proc, as any process may; AT_EMPTY_PATH where /proc is
// missing (it needs privileges on older kernels).
int link_unnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return -1;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

// Renames without ever replacing. Where the file system lacks
// RENAME_NOREPLACE, a hard link (which cannot replace either) and an unlink
// do the same; only a file system without hard links is left with a check
// just before the rename.
int rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

[[noreturn]] void refuse_existing(const std::string& path) {
    throw FileExistsError(path, "a file of that name exists and is kept");
}

}  // namespace

bool discard_unfinished_save(int signal) noexcept {
    if (!pending.load()) return true;
    // The saving thread must not run on while its file is removed under it:
    // the removal happens on that thread, which the handler interrupts.
    const pid_t saver = pending_thread.load();
    if (saver != current_thread()) {
        ::syscall(SYS_tgkill, ::getpid(), saver, signal);
        return false;
    }
    ::unlink(pending_path);
    return true;
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, IfExists if_exists) {
    detail::write_file_atomically(path, if_exists, [bytes](detail::Output& out) { out.write(bytes); });
}

void detail::write_file_atomically(const std::string& path, IfExists if_exists,
                                   const std::function<void(Output&)>& produce) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    const std::string target = resolve_links(path);
    const std::string folder = folder_of(target);
    const std::string name = target.substr(folder.size());
    if (name.empty() || name == "." || name == "..")
        throw ImageIoError(path, "the name is a folder, not a file: add a file name");

    struct stat existing {};
    bool replacing = false;
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) throw ImageIoError(path, "a folder of that name exists: choose another name");
        if (!S_ISREG(existing.st_mode))
            throw ImageIoError(path, "something other than a regular file exists under that name: choose another name");
        if (if_exists == IfExists::refuse) refuse_existing(path);
        replacing = true;
    }

    NewFile file;
    TemporaryNames temporary_names(folder, name);
    // Mode 0666 lets the process umask decide, as for any new file.
    file.fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file.fd < 0) {
        // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw ImageIoError(path, creation_failure(errno));
        take_temporary_name(file, temporary_names, path, creation_failure, [&file](const std::string& candidate) {
            file.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return file.fd >= 0;
        });
    }

    if (replacing) {
        // Keep the replaced file's owner (possible only with privileges; a
        // best effort) and its permission bits. File systems without Unix
        // permissions refuse both; the content matters more than the bits.
        [[maybe_unused]] const int owner_kept = ::fchown(file.fd, existing.st_uid, existing.st_gid);
        if (::fchmod(file.fd, existing.st_mode & 07777) != 0 && errno != EPERM && errno != ENOTSUP)
            throw ImageIoError(path, std::string("the file's permissions cannot be set (") + std::strerror(errno) + ")");
    }

    {
        FileOutput out(file.fd, path);
        produce(out);
    }
    if (::fsync(file.fd) != 0) throw ImageIoError(path, write_failure(errno));

    if (file.temporary.empty()) {
        // Straight to the name where it is free: linkat never replaces.
        bool placed = false;
        if (!replacing) {
            if (link_unnamed(file.fd, target) == 0) {
                placed = true;
            } else if (errno != EEXIST) {
                throw ImageIoError(path, placing_failure(errno));
            } else if (if_exists == IfExists::refuse) {
                refuse_existing(path);  // another writer got there first
            }
        }
        if (!placed) {
            take_temporary_name(file, temporary_names, path, placing_failure, [&file](const std::string& candidate) {
                return link_unnamed(file.fd, candidate) == 0;
            });
            if (::rename(file.temporary.c_str(), target.c_str()) != 0) throw ImageIoError(path, placing_failure(errno));
        }
    } else {
        if (::close(file.fd) != 0) {
            file.fd = -1;
            throw ImageIoError(path, write_failure(errno));
        }
        file.fd = -1;
        const int moved = if_exists == IfExists::refuse ? rename_without_replacing(file.temporary, target)
                                                        : ::rename(file.temporary.c_str(), target.c_str());
        if (moved != 0) {
            if (errno == EEXIST && if_exists == IfExists::refuse) refuse_existing(path);
            throw ImageIoError(path, placing_failure(errno));
        }
    }
    file.placed = true;
    file.registration.reset();

    // Make the new name itself durable; a failure here does not undo the save.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace quor::imageio
