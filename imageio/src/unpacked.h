#pragma once

// FITS files held in memory: what a gzip-compressed file or a tile-compressed
// image unpacks to, so that the FITS reader reads it as it reads a plain file
// (the same checks, the same stretch, the same bytes). Private to the
// library.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace quor::imageio::detail {

// A block of memory from malloc, grown with realloc: the kind cfitsio can
// read as a file and also grow itself while it writes one. cfitsio keeps the
// addresses of the pointer and the size while a file is open on them, so a
// MemoryFile never moves.
class MemoryFile {
public:
    MemoryFile() = default;
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
    std::uint8_t* data() { return static_cast<std::uint8_t*>(data_); }
    std::size_t length() const { return length_; }  // bytes of the file
    std::size_t capacity() const { return capacity_; }
    void set_length(std::size_t length) { length_ = length; }

    // Makes room for `capacity` bytes in all. The growth is allowed only
    // when it, with `also_needed` bytes more that the caller will need
    // later, fits in the memory there is; otherwise an ImageIoError for
    // `path` in words (naming the `picture`'s size where it is known), as
    // when it cannot be allocated.
    void reserve(std::size_t capacity, std::uint64_t also_needed, const std::string& path, cv::Size picture = {});

    // For cfitsio's memory files: the pointer, the file's length and the
    // block's size, which it may change.
    void** pointer() { return &data_; }
    std::size_t* length_field() { return &length_; }
    std::size_t* capacity_field() { return &capacity_; }

private:
    void* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

// The gzip format's signature, the first two bytes of every member.
inline bool is_gzip(const std::uint8_t* head, std::size_t n) { return n >= 2 && head[0] == 0x1f && head[1] == 0x8b; }

// A gzip-compressed file unpacked with zlib as it is read, a stretch of the
// compressed file at a time, into a MemoryFile. Members that follow one
// another are unpacked one after the other, as gunzip does. Every failure is
// an ImageIoError for the file in words: a stream that ends early or fails
// its check is "cut short or damaged". What the file says it unpacks to (its
// last four bytes) is never believed: the room is made as the unpacked
// bytes come, up to what the caller asks for.
class GzipReader {
public:
    GzipReader(const ReadableFile& file, const std::string& path);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Unpacks into `out` until it holds `target` bytes (no more), or to the
    // end of the compressed data; true once the end is reached (the file is
    // then whole and checked). `also_needed`: memory the caller needs beside
    // the unpacked file, counted in every growth of it; `picture`: the size
    // a refusal for memory names, where it is known.
    bool unpack(MemoryFile& out, std::uint64_t target, std::uint64_t also_needed, cv::Size picture = {});

    // Whether the compressed data ends where unpacking stopped: true once
    // its end is reached there and checked (its CRC and length, and nothing
    // but further members after it), false as soon as it would give another
    // byte, which is left unread.
    bool ends_here();

private:
    [[noreturn]] void damaged(const std::string& why) const;
    // Reads on in the compressed file when zlib has taken all it was given;
    // false when the file has nothing more to give.
    bool refill();
    // After the end of a member: true at the end of the file, false where
    // another member begins (zlib is then ready for it).
    bool after_member();

    const ReadableFile& file_;
    const std::string& path_;
    z_stream stream_{};
    std::vector<std::uint8_t> input_;
    std::uint64_t read_to_ = 0;  // the next compressed byte to read
    bool ended_ = false;
};

}  // namespace quor::imageio::detail
