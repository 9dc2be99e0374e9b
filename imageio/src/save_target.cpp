// Finding the folder and the name a save writes to, following the path the
// way the kernel would, with its rule for links in shared folders always on.
//
// Resolving links by hand (lstat, readlink, then writing to the resulting
// path) would bypass that rule: another user's link planted in /tmp could
// make a run as root replace any file it points to. The path is therefore
// walked one component at a time with O_PATH descriptors that never follow
// a link by themselves; every link met is read through its own descriptor,
// checked, and its target walked in turn from the folder that holds it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "imageio/folders.h"
#include "imageio/image_io.h"
#include "save_target.h"

namespace quor::imageio::detail {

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
        case EMFILE:
        case ENFILE: return "too many files are open: raise the limit of open files (ulimit -n)";
        default:
            return std::string("a file cannot be created in the folder (") + std::strerror(error) +
                   "): choose another folder";
    }
}

namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int most_links = 40;

// The components of `text`, empty ones dropped, except that a trailing
// slash leaves an empty last component: such a name can only be a folder.
void push_components(std::deque<std::string>& rest, const std::string& text) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!text.empty() && text.back() == '/') parts.emplace_back();
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

Descriptor open_folder(const std::string& path, const char* name) {
    Descriptor folder(::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw ImageIoError(path, creation_failure(errno));
    return folder;
}

// The kernel's protected_symlinks rule, widened: in a folder others may
// write to (/tmp, a shared project folder with or without the sticky bit),
// anyone who may write there can plant a link under a name another user is
// about to write, so only links of this process's user or of the folder's
// owner are followed there.
bool may_follow(const struct stat& folder, const struct stat& link) {
    const bool shared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The refusal of such a link, `link` naming it as reached.
[[noreturn]] void refuse_link(const std::string& path, const struct stat& folder, const std::string& link) {
    const char* who = (folder.st_mode & S_IWOTH) != 0 ? "everyone" : "others";
    throw ImageIoError(path, "the name goes through a symbolic link (" + link +
                                 ") that belongs to another user, in a folder " + who +
                                 " may write to: such a link is never followed, since it may point anywhere; "
                                 "save to the file itself");
}

std::string read_link(const std::string& path, int link, const std::string& shown) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        throw ImageIoError(path, "the symbolic link " + shown + " cannot be followed: check where it points");
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The walk along a save's name: the components still to go, the folder
// reached so far and, as text for the words of a refusal, its name and the
// link that gave the last component.
struct SaveWalk {
    std::deque<std::string> rest;
    Descriptor folder;
    std::string shown;
    std::string last_link;
    int links = 0;
};

// The last component where nothing has that name (`error` from opening it)
// is the new file's; anything else that kept it from opening is refused.
SaveTarget missing_target(const std::string& path, SaveWalk& walk, const std::string& part, bool last, int error) {
    if (error == ENOENT && !walk.last_link.empty())
        throw ImageIoError(path, "it is a symbolic link (" + walk.last_link +
                                     ") to a file that does not exist, and a save does not write through "
                                     "a dangling link: save to the file itself");
    if (error != ENOENT || !last) throw ImageIoError(path, creation_failure(error));
    SaveTarget target;
    target.folder = std::move(walk.folder);
    target.name = part;
    return target;
}

// The link `part` (`link` its descriptor, `info` what fstat said of it),
// followed where the rule for shared folders allows: its target's
// components come next, from the root where it begins with a slash.
void follow_link(const std::string& path, SaveWalk& walk, const std::string& part, int link, const struct stat& info,
                 bool last) {
    const std::string shown = walk.shown + part;
    struct stat held {};
    if (::fstat(walk.folder.get(), &held) != 0) throw ImageIoError(path, creation_failure(errno));
    if (!may_follow(held, info)) refuse_link(path, held, shown);
    if (++walk.links > most_links)
        throw ImageIoError(path, "the name goes through too many symbolic links: choose the file itself");
    const std::string target = read_link(path, link, shown);
    if (last) walk.last_link = shown;
    push_components(walk.rest, target);
    if (target.front() == '/') {
        walk.folder = open_folder(path, "/");
        walk.shown.assign(1, '/');
    }
}

// The last component, found: a regular file, which the save replaces.
SaveTarget existing_target(const std::string& path, SaveWalk& walk, const std::string& part, Descriptor found,
                           const struct stat& info) {
    if (S_ISDIR(info.st_mode)) throw ImageIoError(path, "a folder of that name exists: choose another name");
    if (!S_ISREG(info.st_mode))
        throw ImageIoError(path, "something other than a regular file exists under that name: choose another name");
    SaveTarget target;
    target.folder = std::move(walk.folder);
    target.name = part;
    target.existing = std::move(found);
    target.existing_info = info;
    return target;
}

}  // namespace

SaveTarget find_save_target(const std::string& path) {
    if (path.empty()) throw ImageIoError(path, "no file name given");
    SaveWalk walk;
    push_components(walk.rest, path);
    walk.folder = open_folder(path, path.front() == '/' ? "/" : ".");
    walk.shown = path.front() == '/' ? "/" : "";

    while (true) {
        const std::string part = walk.rest.front();
        walk.rest.pop_front();
        const bool last = walk.rest.empty();
        if (last && (part.empty() || part == "." || part == ".."))
            throw ImageIoError(path, "the name is a folder, not a file: add a file name");
        if (part == ".") continue;

        Descriptor next(::openat(walk.folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            return missing_target(path, walk, part, last, error);
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) throw ImageIoError(path, creation_failure(errno));

        if (S_ISLNK(info.st_mode)) {
            follow_link(path, walk, part, next.get(), info, last);
            continue;
        }
        if (last) return existing_target(path, walk, part, std::move(next), info);
        if (!S_ISDIR(info.st_mode)) throw ImageIoError(path, creation_failure(ENOTDIR));
        walk.folder = std::move(next);
        walk.shown += part + "/";
    }
}

}  // namespace quor::imageio::detail

namespace quor::imageio {

void create_folders(const std::string& path) {
    using detail::Descriptor;
    if (path.empty()) throw ImageIoError(path, "no folder name given");
    std::deque<std::string> rest;
    detail::push_components(rest, path);
    Descriptor folder = detail::open_folder(path, path.front() == '/' ? "/" : ".");
    std::string shown = path.front() == '/' ? "/" : "";
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        Descriptor next(::openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            // Made where the walk stands, never through a name that changed
            // since: a link planted meanwhile makes mkdirat fail (EEXIST)
            // and is then met as a link below.
            if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), path);
            next = Descriptor(::openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) throw std::system_error(errno, std::generic_category(), path);
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), path);
        if (S_ISLNK(info.st_mode)) {
            const std::string link = shown + part;
            struct stat held {};
            if (::fstat(folder.get(), &held) != 0) throw std::system_error(errno, std::generic_category(), path);
            if (!detail::may_follow(held, info)) detail::refuse_link(path, held, link);
            if (++links > detail::most_links)
                throw ImageIoError(path, "the name goes through too many symbolic links: choose the folder itself");
            const std::string target = detail::read_link(path, next.get(), link);
            detail::push_components(rest, target);
            if (target.front() == '/') {
                folder = detail::open_folder(path, "/");
                shown.assign(1, '/');
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), path);
        folder = std::move(next);
        shown += part + "/";
    }
}

}  // namespace quor::imageio
