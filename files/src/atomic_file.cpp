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
// remove it (discard_unfinished_save). There is one registration for the
// process, so saves are made one at a time: a save that starts while
// another writes its file waits for it.
//
// Every step is made relative to the target's folder, held open from the
// moment the path was followed (find_save_target), and a replacing file gets
// the old one's owner, group, mode, ACL and extended attributes before any
// of the picture is written to it (keep_protections).

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "files/atomic_file.h"
#include "files/error.h"
#include "save_target.h"

namespace quor::imageio {
namespace {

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
// its folder's descriptor and its name there, written only by the saving
// thread, read by the handler. The name is kept in a fixed buffer because a
// handler must not touch the heap.
constexpr std::size_t pending_capacity = 256;  // NAME_MAX and its terminator
char pending_name[pending_capacity];
std::atomic<int> pending_folder{-1};
std::atomic<bool> pending{false};
std::atomic<pid_t> pending_thread{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Held by the save that may register a name: one at a time.
std::mutex one_save;

// Registered for exactly as long as a temporary name may exist on disk. The
// names made below always fit the buffer.
class PendingName {
public:
    PendingName(int folder, const std::string& name) {
        if (name.size() >= pending_capacity) return;
        std::memcpy(pending_name, name.c_str(), name.size() + 1);
        pending_folder.store(folder);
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

// A hidden sibling's name with a random suffix; the name is cut short so
// that a long target name cannot push it past the file system's limit.
class TemporaryNames {
public:
    explicit TemporaryNames(std::string name)
        : name_(std::move(name)), random_(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)) {}
    std::string next() {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random_()));
        return "." + name_.substr(0, 200) + suffix;
    }

private:
    std::string name_;
    std::mt19937_64 random_;
};

// The file being written: unnamed (O_TMPFILE) or, on file systems without
// that, a registered temporary name. Whatever has not been put in place is
// removed when this goes.
struct NewFile {
    explicit NewFile(int folder) : folder(folder) {}
    int folder;             // where the temporary name lives; outlives this
    int fd = -1;
    std::string temporary;  // empty while the file has no name of its own
    std::optional<PendingName> registration;
    bool placed = false;

    ~NewFile() {
        if (fd >= 0) ::close(fd);
        if (!placed && !temporary.empty()) ::unlinkat(folder, temporary.c_str(), 0);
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
        start_writeback();
    }
    void seek(std::uint64_t position) override { position_ = position; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }

private:
    // The disk starts on what is written while the rest of the file is
    // still being made, so that the fsync ending every save waits for the
    // last stretch only, not for the whole file (a 24-megapixel FITS file is
    // 288 MB). A hint: where the system does not take it, the fsync still
    // writes everything, and reports what fails.
    void start_writeback() {
        constexpr std::uint64_t stretch = std::uint64_t{8} << 20;
        if (position_ < queued_ + stretch) return;
        ::sync_file_range(fd_, static_cast<off_t>(queued_), static_cast<off_t>(position_ - queued_),
                          SYNC_FILE_RANGE_WRITE);
        queued_ = position_;
    }

    int fd_;
    const std::string& path_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t queued_ = 0;  // written before this offset has been handed to the disk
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
        file.registration.emplace(file.folder, candidate);
        if (claim(candidate)) {
            file.temporary = candidate;
            return;
        }
        const int error = errno;
        file.registration.reset();
        if (error != EEXIST || attempt >= 100) throw ImageIoError(path, failure(error));
    }
}

// Gives the unnamed file the name `name` in `folder`; fails with EEXIST
// when the name is taken. Through /proc, as any process may; AT_EMPTY_PATH
// where /proc is missing (it needs privileges on older kernels).
int link_unnamed(int fd, int folder, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return -1;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
}

// Renames within `folder` without ever replacing. Where the file system
// lacks RENAME_NOREPLACE, a hard link (which cannot replace either) and an
// unlink do the same; only a file system without hard links is left with a
// check just before the rename.
int rename_without_replacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        ::unlinkat(folder, from.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    struct stat info {};
    if (::fstatat(folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str());
}

// The attribute flags (chattr) of the file `fd` stands for, through a
// descriptor opened for reading (an O_PATH one cannot be asked); nothing when
// they cannot be read (no permission, a file system without them).
std::optional<unsigned> attribute_flags(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const detail::Descriptor opened(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened) return std::nullopt;
    int flags = 0;
    if (::ioctl(opened.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return static_cast<unsigned>(flags);
}

// Refuses, before anything is written, a save its folder's or its old
// file's attributes would stop halfway: an append-only folder lets a file be
// added but never renamed over another or removed, so a replace would end
// with its full temporary file stuck there; an immutable folder takes
// nothing; an immutable or append-only file cannot be replaced. `named`:
// the new file needs a temporary name of its own first (no unnamed files),
// which an append-only folder would keep for ever.
void require_attributes_allow(const std::string& path, const detail::SaveTarget& target, bool named) {
    const bool replacing = static_cast<bool>(target.existing);
    if (const std::optional<unsigned> folder = attribute_flags(target.folder.get())) {
        if (*folder & FS_IMMUTABLE_FL)
            throw ImageIoError(path, "the folder is immutable (chattr +i), so no file can be saved in it: "
                                     "choose another folder");
        if ((*folder & FS_APPEND_FL) && replacing)
            throw ImageIoError(path, "the folder is append-only (chattr +a): a file can be added to it, but none "
                                     "replaced: save under a new name, or choose another folder");
        if ((*folder & FS_APPEND_FL) && named)
            throw ImageIoError(path, "the folder is append-only (chattr +a) and its file system cannot create the "
                                     "new file without a temporary name, which could never be removed: "
                                     "choose another folder");
    }
    if (!replacing) return;
    if (const std::optional<unsigned> file = attribute_flags(target.existing.get())) {
        if (*file & FS_IMMUTABLE_FL)
            throw ImageIoError(path, "the file is immutable (chattr +i) and cannot be replaced: "
                                     "save under another name");
        if (*file & FS_APPEND_FL)
            throw ImageIoError(path, "the file is append-only (chattr +a) and cannot be replaced: "
                                     "save under another name");
    }
}

[[noreturn]] void refuse_existing(const std::string& path) {
    throw ImageIoError(path, "a file of that name exists and is kept", ImageIoError::Kind::exists);
}

}  // namespace

void require_save_target(const std::string& path) {
    require_attributes_allow(path, detail::find_save_target(path), false);
}

bool discard_unfinished_save(int signal) noexcept {
    if (!pending.load()) return true;
    // The saving thread must not run on while its file is removed under it:
    // the removal happens on that thread, which the handler interrupts.
    const pid_t saver = pending_thread.load();
    if (saver != current_thread()) {
        ::syscall(SYS_tgkill, ::getpid(), saver, signal);
        return false;
    }
    ::unlinkat(pending_folder.load(), pending_name, 0);
    return true;
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, IfExists if_exists) {
    detail::write_file_atomically(path, if_exists, [bytes](detail::Output& out) { out.write(bytes); });
}

void detail::write_file_atomically(const std::string& path, IfExists if_exists,
                                   const std::function<void(Output&)>& produce) {
    const std::lock_guard<std::mutex> saving(one_save);
    const SaveTarget target = find_save_target(path);
    const int folder = target.folder.get();
    const std::string& name = target.name;
    const bool replacing = static_cast<bool>(target.existing);
    if (replacing && if_exists == IfExists::refuse) refuse_existing(path);
    require_attributes_allow(path, target, false);
    std::optional<Protections> old;
    if (replacing) old = read_protections(path, target);

    NewFile file(folder);
    TemporaryNames temporary_names(name);
    // A new file gets 0666 and the process umask decides, as for any new
    // file. A replacing one starts with no more than the old owner's bits,
    // until keep_protections has given it the old file's.
    const mode_t mode = replacing ? old->info.st_mode & 0700 : 0666;
    file.fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (file.fd < 0) {
        // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw ImageIoError(path, creation_failure(errno));
        require_attributes_allow(path, target, true);
        take_temporary_name(file, temporary_names, path, creation_failure, [&file, mode](const std::string& candidate) {
            file.fd = ::openat(file.folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            return file.fd >= 0;
        });
    }

    if (replacing) keep_protections(path, file.fd, *old);

    {
        FileOutput out(file.fd, path);
        produce(out);
    }
    if (::fsync(file.fd) != 0) throw ImageIoError(path, write_failure(errno));

    if (file.temporary.empty()) {
        // Straight to the name where it is free: linkat never replaces.
        bool placed = false;
        if (!replacing) {
            if (link_unnamed(file.fd, folder, name) == 0) {
                placed = true;
            } else if (errno != EEXIST) {
                throw ImageIoError(path, placing_failure(errno));
            } else if (if_exists == IfExists::refuse) {
                refuse_existing(path);  // another writer got there first
            }
        }
        if (!placed) {
            take_temporary_name(file, temporary_names, path, placing_failure, [&file](const std::string& candidate) {
                return link_unnamed(file.fd, file.folder, candidate) == 0;
            });
            if (::renameat(folder, file.temporary.c_str(), folder, name.c_str()) != 0)
                throw ImageIoError(path, placing_failure(errno));
        }
    } else {
        if (::close(file.fd) != 0) {
            file.fd = -1;
            throw ImageIoError(path, write_failure(errno));
        }
        file.fd = -1;
        const int moved = if_exists == IfExists::refuse ? rename_without_replacing(folder, file.temporary, name)
                                                        : ::renameat(folder, file.temporary.c_str(), folder, name.c_str());
        if (moved != 0) {
            if (errno == EEXIST && if_exists == IfExists::refuse) refuse_existing(path);
            throw ImageIoError(path, placing_failure(errno));
        }
    }
    file.placed = true;
    file.registration.reset();

    // Make the new name itself durable; a failure here does not undo the save.
    const Descriptor durable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (durable) ::fsync(durable.get());
}

}  // namespace quor::imageio

namespace quor::imageio::detail {

void MemoryOutput::write(std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = position_ + bytes.size();
    if (position_ == bytes_.size()) {
        // At the end, the usual case: appended, without clearing the room first.
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    } else {
        if (end > bytes_.size()) bytes_.resize(end);  // a gap left by a seek reads as zeros, as in a file
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
    }
    position_ = end;
}

}  // namespace quor::imageio::detail
