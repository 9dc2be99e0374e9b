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
    // `path` in words, as when it cannot be allocated.
    void reserve(std::size_t capacity, std::uint64_t also_needed, const std::string& path);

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
// its check is "cut short or damaged".
class GzipReader {
public:
    GzipReader(const ReadableFile& file, const std::string& path);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // What the file says it unpacks to: its last four bytes (ISIZE), which
    // are the last member's size modulo 2^32 and may lie, believed no
    // further than deflate can expand the file (1032 to 1).
    std::uint64_t size_estimate() const { return estimate_; }

    // Unpacks into `out` until it holds at least `target` bytes, or to the
    // end of the compressed data; true once the end is reached (the file is
    // then whole and checked). `also_needed`: memory the caller needs beside
    // the unpacked file, counted in every growth of it.
    bool unpack(MemoryFile& out, std::uint64_t target, std::uint64_t also_needed);

private:
    [[noreturn]] void damaged(const std::string& why) const;

    const ReadableFile& file_;
    const std::string& path_;
    std::uint64_t estimate_ = 0;
    z_stream stream_{};
    std::vector<std::uint8_t> input_;
    std::uint64_t read_to_ = 0;  // the next compressed byte to read
    bool ended_ = false;
};

}  // namespace quor::imageio::detail
