#pragma once

// The one error the file libraries throw: the file it concerns and the
// reason, in words a user can act on. It sits in the lowest file library so
// that the safe files, the codecs and the memory checks above them all
// throw the same type, and a caller catches it once.

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace quor::imageio {

class ImageIoError : public std::runtime_error {
public:
    // What a caller must tell apart:
    // - memory: a refusal for want of memory, in memory_refusal's words
    //   (imageio/memory.h; a caller that runs several pictures at once may
    //   try the picture again alone, when the others' memory is free);
    // - exists: a save told to keep existing files found one under its name,
    //   before it began or at the moment the new file was to take that name;
    // - failure: anything else.
    // `code`: the operating system's error, where it refused a call.
    enum class Kind { failure, memory, exists };

    ImageIoError(std::string path, const std::string& reason, Kind kind = Kind::failure, std::error_code code = {})
        : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(reason), kind_(kind), code_(code) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    Kind kind() const { return kind_; }
    const std::error_code& code() const { return code_; }

private:
    std::string path_;
    std::string reason_;
    Kind kind_;
    std::error_code code_;
};

}  // namespace quor::imageio
