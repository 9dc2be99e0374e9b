// What a replace keeps of the file it replaces. The new file is a new inode
// (that is what makes the replace atomic), so everything that decides who
// may read or change the old one must be put on it again: owner and group,
// permission bits, the access ACL, and the other extended attributes.
//
// The one rule over all of it: the new file never gives anyone access the
// old one did not. Where something cannot be carried over, the mode is
// narrowed until that holds, or the save is refused in words.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "imageio/image_io.h"
#include "imageio/protection_rules.h"
#include "save_target.h"

namespace quor::imageio::detail {
namespace {

constexpr const char* acl_name = "system.posix_acl_access";

std::string reason_of(int error) { return std::strerror(error); }

std::uint32_t little(const std::string& bytes, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Who had what on the old file, by the classes the new file's mode can
// express. Without an ACL: the mode's bits, no mask, no named entries.
struct Classes {
    unsigned owner, group, mask = 7, named = 7, other;  // named: the AND over every named entry
};

Classes classes_of(mode_t mode, const std::optional<std::vector<AclEntry>>& acl) {
    Classes c{(mode >> 6) & 7, (mode >> 3) & 7, 7, 7, mode & 7};
    if (!acl) return c;
    for (const AclEntry& e : *acl) {
        if (e.tag == AclEntry::user_obj) c.owner = e.perm;
        if (e.tag == AclEntry::group_obj) c.group = e.perm;
        if (e.tag == AclEntry::mask) c.mask = e.perm;
        if (e.tag == AclEntry::other) c.other = e.perm;
    }
    for (const AclEntry& e : *acl)
        if (e.tag == AclEntry::named_user || e.tag == AclEntry::named_group) c.named &= e.perm & c.mask;
    return c;
}

}  // namespace

std::optional<std::vector<AclEntry>> parse_acl(const std::string& bytes) {
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little(bytes, 0, 4) != 2) return std::nullopt;
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at < bytes.size(); at += 8)
        entries.push_back({static_cast<std::uint16_t>(little(bytes, at, 2)), static_cast<std::uint16_t>(little(bytes, at + 2, 2) & 7),
                           little(bytes, at + 4, 4)});
    return entries;
}

std::string stored_acl(const std::vector<AclEntry>& entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return bytes;
}

mode_t mode_without_acl(mode_t mode, const std::optional<std::vector<AclEntry>>& acl, bool group_kept) {
    const Classes c = classes_of(mode, acl);
    const unsigned group_class = c.group & c.mask;
    const unsigned group = group_kept ? group_class & c.named : 0;
    const unsigned others = c.other & c.named & (group_kept ? 7 : group_class);
    // The set-group-ID bit means this group's rights: gone with the group.
    const mode_t special = mode & (group_kept ? 07000 : 05000);
    return special | (c.owner << 6) | (group << 3) | others;
}

std::vector<AclEntry> acl_without_group(std::vector<AclEntry> entries) {
    const Classes c = classes_of(0, entries);
    for (AclEntry& e : entries) {
        if (e.tag == AclEntry::group_obj) e.perm = 0;
        if (e.tag == AclEntry::other) e.perm = static_cast<std::uint16_t>(e.perm & c.group & c.mask);
    }
    return entries;
}

namespace {

// The attributes whose loss can only narrow access, and which are left
// behind when this process may not set them: trusted.* (seen and used by
// privileged processes only), file capabilities (privileges granted, never
// access), the integrity records, and user.* (which carry no access meaning
// at all). Every other attribute, a security label or another kind of ACL,
// may restrict access; failing to keep one refuses the save.
bool loss_cannot_widen(std::string_view name) {
    for (std::string_view prefix : {"trusted.", "user.", "security.capability", "security.ima", "security.evm"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

std::string owner_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
    return "user " + std::to_string(uid);
}

// Reading attributes through a descriptor, or through a path for an O_PATH
// descriptor (whose attributes the f* calls do not reach).
struct AttributeSource {
    int fd = -1;
    std::string path;

    ssize_t list(char* names, std::size_t size) const {
        return fd >= 0 ? ::flistxattr(fd, names, size) : ::listxattr(path.c_str(), names, size);
    }
    ssize_t get(const char* name, void* value, std::size_t size) const {
        return fd >= 0 ? ::fgetxattr(fd, name, value, size) : ::getxattr(path.c_str(), name, value, size);
    }
};

// Calls `read(buffer, size)` with a buffer large enough for what it gives,
// which may grow between the call that asks the size and the one that reads.
template <class Read>
std::optional<std::string> read_sized(Read read) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = read(bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    errno = ERANGE;
    return std::nullopt;
}

[[noreturn]] void refuse_attribute(const std::string& path, const std::string& what, const std::string& name, int error) {
    throw ImageIoError(path, "the old file's extended attribute " + name + " cannot be " + what + " (" +
                                 reason_of(error) + "), so the new file could not keep it: the old file is kept as it was");
}

// The owner first: changing it clears the set-user-ID and set-group-ID
// bits, which the mode then restores. A file that would change hands is
// refused rather than narrowed: its owner would lose the right to change
// its permissions, and the writer would gain it.
void keep_owner(const std::string& path, int fd, const struct stat& now, const Protections& old) {
    if (now.st_uid == old.info.st_uid || ::fchown(fd, old.info.st_uid, static_cast<gid_t>(-1)) == 0) return;
    if (errno == EPERM)
        throw ImageIoError(path, "the file belongs to " + owner_name(old.info.st_uid) +
                                     ", and a new file made by this user would belong to this user instead: "
                                     "the old file is kept; let its owner replace it, or save under another name");
    throw ImageIoError(path, "the file's owner cannot be kept (" + reason_of(errno) + "): the old file is kept as it was");
}

// The group can be kept only by a member of it (or with privileges).
// Otherwise the new file stays in this process's group, which must not
// get what the old group had: see mode_without_acl and acl_without_group.
// Says whether the group is kept.
bool keep_group(const std::string& path, int fd, const struct stat& now, const Protections& old) {
    if (now.st_gid == old.info.st_gid) return true;
    if (::fchown(fd, static_cast<uid_t>(-1), old.info.st_gid) == 0) return true;
    if (errno != EPERM)
        throw ImageIoError(path, "the file's group cannot be kept (" + reason_of(errno) + "): the old file is kept as it was");
    return false;
}

void set_mode(const std::string& path, int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return;
    const int error = errno;
    // A file system without Unix permissions refuses; what it reports
    // instead must still be no wider.
    struct stat got {};
    if (::fstat(fd, &got) == 0 && (got.st_mode & 0777 & ~mode) == 0) return;
    throw ImageIoError(path, "the file's permissions cannot be set (" + reason_of(error) +
                                 "): the old file is kept as it was");
}

// An ACL the new file took from its folder's default ACL: its named
// entries would outlive any narrowing of the mode.
void drop_inherited_acl(const std::string& path, int fd) {
    if (::fremovexattr(fd, acl_name) == 0 || errno == ENODATA || errno == ENOTSUP) return;
    throw ImageIoError(path, "the ACL the new file took from its folder cannot be removed (" + reason_of(errno) +
                                 "): the old file is kept as it was");
}

// The old file's ACL (`acl` as read here, nothing for a form not read
// here), the group's entries left out where the group is not kept; where it
// cannot be set, no ACL and the `narrowed` mode.
void keep_acl(const std::string& path, int fd, const Protections& old, const std::optional<std::vector<AclEntry>>& acl,
              bool group_kept, mode_t narrowed) {
    std::optional<std::string> value;
    if (acl) {
        value = group_kept ? *old.acl : stored_acl(acl_without_group(*acl));
    } else if (group_kept) {
        value = old.acl;  // a form not read here, set as stored: the kernel checks it
    }
    if (!value || ::fsetxattr(fd, acl_name, value->data(), value->size(), 0) != 0) {
        drop_inherited_acl(path, fd);
        set_mode(path, fd, narrowed);
    }
}

// The old file's other extended attributes, each set unless already equal
// (a security label given by the folder); one whose loss cannot widen
// anything is let go where it may not be set.
void keep_attributes(const std::string& path, int fd, const Protections& old) {
    for (const auto& attribute : old.attributes) {
        // Plain names, not a structured binding: clang cannot capture those in a lambda.
        const std::string& name = attribute.first;
        const std::string& value = attribute.second;
        const std::optional<std::string> present = read_sized([fd, &name](char* buffer, std::size_t size) {
            return ::fgetxattr(fd, name.c_str(), buffer, size);
        });
        if (present && *present == value) continue;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
        if (loss_cannot_widen(name) && (errno == EPERM || errno == EACCES)) continue;
        refuse_attribute(path, "set on the new file", name, errno);
    }
}

}  // namespace

Protections read_protections(const std::string& path, const SaveTarget& target) {
    Protections old;
    old.info = target.existing_info;

    // A descriptor for reading, checked to be the very file found; where
    // reading is refused (a file its owner made write-only), the O_PATH one.
    AttributeSource source;
    Descriptor readable(::openat(target.folder.get(), target.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (readable && ::fstat(readable.get(), &info) == 0 && info.st_dev == old.info.st_dev &&
        info.st_ino == old.info.st_ino) {
        source.fd = readable.get();
    } else {
        source.path = "/proc/self/fd/" + std::to_string(target.existing.get());
    }

    const std::optional<std::string> names =
        read_sized([&source](char* buffer, std::size_t size) { return source.list(buffer, size); });
    if (!names) {
        // A file system without extended attributes has nothing to keep.
        if (errno == ENOTSUP) return old;
        throw ImageIoError(path, "the old file's extended attributes cannot be read (" + reason_of(errno) +
                                     "), so the new file could not keep them: the old file is kept as it was");
    }
    for (std::size_t at = 0; at < names->size();) {
        const std::string name = names->c_str() + at;
        at += name.size() + 1;
        if (name.empty()) continue;
        const std::optional<std::string> value = read_sized(
            [&source, &name](char* buffer, std::size_t size) { return source.get(name.c_str(), buffer, size); });
        if (!value) {
            if (errno == ENODATA) continue;  // removed meanwhile
            if (loss_cannot_widen(name) && (errno == EPERM || errno == EACCES)) continue;
            refuse_attribute(path, "read", name, errno);
        }
        if (name == acl_name) {
            old.acl = *value;
        } else {
            old.attributes.emplace_back(name, *value);
        }
    }
    return old;
}

void keep_protections(const std::string& path, int fd, const Protections& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw ImageIoError(path, "the new file cannot be examined (" + reason_of(errno) + ")");
    keep_owner(path, fd, now, old);
    const bool group_kept = keep_group(path, fd, now, old);

    const std::optional<std::vector<AclEntry>> acl = old.acl ? parse_acl(*old.acl) : std::nullopt;
    // The mode the file gets should its ACL be lost (owner only for an ACL
    // of a form not read here); when the ACL is kept, it sets the group and
    // other bits itself.
    const mode_t narrowed = old.acl && !acl ? old.info.st_mode & (group_kept ? 07700 : 05700)
                                            : mode_without_acl(old.info.st_mode & 07777, acl, group_kept);
    set_mode(path, fd, old.acl || !group_kept ? narrowed : old.info.st_mode & 07777);
    if (old.acl) {
        keep_acl(path, fd, old, acl, group_kept, narrowed);
    } else {
        drop_inherited_acl(path, fd);
    }
    keep_attributes(path, fd, old);

    // Whatever happened above, the permission bits end no wider.
    if (::fstat(fd, &now) != 0) throw ImageIoError(path, "the new file cannot be examined (" + reason_of(errno) + ")");
    if ((now.st_mode & 0777 & ~old.info.st_mode) != 0)
        throw ImageIoError(path, "the new file would have wider permissions than the old one: the old file is kept as it was");
}

}  // namespace quor::imageio::detail
