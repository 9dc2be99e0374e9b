#pragma once

#include <string>

namespace quor::imageio {

// Creates the folder `path` and any missing folder above it (mkdir -p),
// walking it one component at a time as a save walks its path: links are
// followed as the kernel follows them, except another user's link in a
// folder others may write to, which is refused before anything is created
// (see save_image). A refusal is an ImageIoError for `path`: in words, or,
// for a folder the system does not let it create or enter, with the
// system's error code (its code()).
void create_folders(const std::string& path);

}  // namespace quor::imageio
