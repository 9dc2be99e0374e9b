#include "places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "batch/run.h"

namespace quor::batch {
namespace {

// A descriptor, closed when it goes.
class Held {
public:
    explicit Held(int fd) : fd_(fd) {}
    ~Held() {
        if (fd_ >= 0) ::close(fd_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

constexpr int most_links = 40;

// ASCII letters in lower case: the folding every case-insensitive file
// system agrees on.
std::string folded(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

bool equal_but_case(std::string_view a, std::string_view b) { return a.size() == b.size() && folded(a) == folded(b); }

// The name under which the folder holds what `name` finds in it: `name`
// itself when the folder lists it, else the one entry that differs from it
// only in case (a folder that ignores case finds "x.png" as "X.PNG").
std::string stored_name(const std::string& folder_path, const std::string& name) {
    DIR* dir = ::opendir(folder_path.c_str());
    if (dir == nullptr) return name;
    std::string found;
    int others = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name(entry->d_name);
        if (entry_name == name) {
            found = name;
            others = 0;
            break;
        }
        if (equal_but_case(entry_name, name)) {
            found = entry_name;
            ++others;
        }
    }
    ::closedir(dir);
    return !found.empty() && others <= 1 ? found : name;
}

// `place` still holds something under its name, and what.
bool look_again(Place& place) {
    Held folder(::open(place.folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_dev != place.device ||
        info.st_ino != place.folder)
        return place.exists;
    place.exists = ::fstatat(folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (place.exists) {
        place.file_device = info.st_dev;
        place.file = info.st_ino;
    }
    return place.exists;
}

bool same_folder(const Place& a, const Place& b) { return a.device == b.device && a.folder == b.folder; }

}  // namespace

Place place_of(const std::string& given) {
    Place place;
    place.lexical = identity(given);
    std::string path = given;
    for (int links = 0; links <= most_links; ++links) {
        const std::size_t slash = path.rfind('/');
        std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return place;
        Held folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0) return place;
        place.device = info.st_dev;
        place.folder = info.st_ino;
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) {
                std::string target(4096, '\0');
                const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
                if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return place;
                target.resize(static_cast<std::size_t>(n));
                path = target.front() == '/' ? target : folder_path + "/" + target;
                continue;
            }
            place.exists = true;
            place.file_device = info.st_dev;
            place.file = info.st_ino;
        }
        place.resolved = true;
        place.folder_path = std::move(folder_path);
        place.name = name;
        return place;
    }
    return place;
}

bool same_place(const Place& a, const Place& b) {
    std::error_code ec;
    if (!a.resolved || !b.resolved) return a.lexical == b.lexical || std::filesystem::equivalent(a.lexical, b.lexical, ec);
    if (same_folder(a, b) && a.name == b.name) return true;
    Place x = a, y = b;
    if (!look_again(x) || !look_again(y)) return false;
    if (x.file_device == y.file_device && x.file == y.file) return true;
    // Both are there under names that differ only in case: one entry of a
    // folder that ignores case, or two of one that does not.
    return same_folder(x, y) && equal_but_case(x.name, y.name) &&
           stored_name(x.folder_path, x.name) == stored_name(y.folder_path, y.name);
}

bool may_be_same(const Place& a, const Place& b) {
    std::error_code ec;
    if (!a.resolved || !b.resolved)
        return equal_but_case(a.lexical.native(), b.lexical.native()) ||
               std::filesystem::equivalent(a.lexical, b.lexical, ec);
    if (same_folder(a, b) && equal_but_case(a.name, b.name)) return true;
    return a.exists && b.exists && a.file_device == b.file_device && a.file == b.file;
}

}  // namespace quor::batch
