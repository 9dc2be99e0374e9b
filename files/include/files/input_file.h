#pragma once

// A picture file opened once, for reading, and read only through that one
// descriptor from then on.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quor::imageio {

namespace detail {

// A file opened once for reading: a regular file, or an ImageIoError with
// the precise reason (missing, a folder, a named pipe, no permission, ...),
// so that every reader can say why instead of a library's generic "cannot
// read". Whatever reads it later reads this descriptor, the file as it was
// when opened, never the name again. What the codecs read through; programs
// hold an InputFile.
class ReadableFile {
public:
    explicit ReadableFile(const std::string& path);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    int descriptor() const { return fd_; }
    std::uint64_t size() const { return size_; }  // when opened
    std::uint64_t size_now() const;
    // A name that opens this very file again, whatever has since happened to
    // its own name.
    std::string proc_path() const;
    // Whether `name` names this very file now (same device and inode).
    bool is_this_file(const std::string& name) const;
    // Up to `count` bytes from `offset`: fewer only at the end of the file.
    // A read error is an ImageIoError whose reason begins with `doing`.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count,
                        const char* doing = "the disk reported an error while reading") const;

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace detail

// A picture file opened once, for reading: a regular file, or an
// ImageIoError with the precise reason (missing, a folder, a named pipe, a
// device, no permission, ...). Whatever reads it later, its header and its
// picture alike, reads this one open file, never the name again: a file put
// in its place meanwhile, or a named pipe, is never read. The path is kept
// for the words and for choosing the reader (FITS by name).
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;

    const std::string& path() const { return path_; }
    const detail::ReadableFile& opened() const { return *file_; }

private:
    std::string path_;
    std::unique_ptr<detail::ReadableFile> file_;
};

}  // namespace quor::imageio
