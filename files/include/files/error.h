#pragma once

// The one error the file libraries throw: the file it concerns and the
// reason, in words a user can act on. It sits in the lowest file library so
// that the safe files, the codecs and the memory checks above them all
// throw the same type, and a caller catches it once.

#include <stdexcept>
#include <string>
#include <utility>

namespace quor::imageio {

class ImageIoError : public std::runtime_error {
public:
    ImageIoError(std::string path, const std::string& reason)
        : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(reason) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// A save told to keep existing files found one under its name, before it
// began or at the moment the new file was to take that name.
class FileExistsError : public ImageIoError {
public:
    using ImageIoError::ImageIoError;
};

}  // namespace quor::imageio
