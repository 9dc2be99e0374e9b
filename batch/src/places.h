#pragma once

// Where the names of a run lead, decided by what the file system says
// rather than by comparing the names as text: two names are one file when
// they lead to one name in one folder (a link at the final name followed),
// to one inode, or, in a folder that ignores case (an SD card's exFAT), to
// one entry of the folder under two spellings.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quor::batch {

struct Place {
    // The path's identity as text (see run.h), all there is when the
    // folder holding the final name cannot be opened (yet).
    std::filesystem::path lexical;
    bool resolved = false;  // the folder below was opened
    dev_t device = 0;       // the folder's
    ino_t folder = 0;
    std::string folder_path;  // as text, to look in it again
    std::string name;         // the final name in it, after any link
    bool exists = false;      // something is there under that name
    dev_t file_device = 0;    // what is there, when it exists
    ino_t file = 0;
};

// Where `path` leads now: a link at the final name is followed (up to the
// kernel's 40 links), folders on the way as the kernel opens them.
Place place_of(const std::string& path);

// The two places are one file now: one inode, one name in one folder, or
// two spellings of one entry in a folder that ignores case (looked up in
// the folder itself). Existence is looked at again, so a place taken before
// its file was written still compares as that file.
bool same_place(const Place& a, const Place& b);

// The two places may turn out to be one file once written: same_place, or
// names that differ only in case in one folder (on a folder that ignores
// case, two new files of those names are one), or, where a folder is still
// unknown, paths equal but for case. Cheap: for deciding which pictures may
// be in flight together, where a wrong "may" costs only waiting.
bool may_be_same(const Place& a, const Place& b);

}  // namespace quor::batch
