// FITS files held in memory, and gzip-compressed files unpacked into them.

#include "unpacked.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "imageio/memory.h"

namespace quor::imageio::detail {

MemoryFile::~MemoryFile() { std::free(data_); }

void MemoryFile::reserve(std::size_t capacity, std::uint64_t also_needed, const std::string& path) {
    if (capacity <= capacity_) return;
    const std::uint64_t growth = capacity - capacity_;
    const std::uint64_t available = available_memory_bytes();
    if (growth > available || also_needed > available - growth)
        refuse_memory(path, {}, growth + also_needed, available);
    // realloc keeps what is there; a large block grows in place where the
    // system can remap it, without a copy.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) refuse_memory(path, {}, growth + also_needed);
    data_ = grown;
    capacity_ = capacity;
}

namespace {

// deflate's largest expansion: 258 bytes from a code of a quarter of a bit,
// at best; zlib's own documentation gives 1032 to 1.
constexpr std::uint64_t deflate_max_ratio = 1032;
// The compressed file is read this much at a time.
constexpr std::size_t input_bytes = std::size_t{256} << 10;

}  // namespace

GzipReader::GzipReader(const ReadableFile& file, const std::string& path)
    : file_(file), path_(path), input_(input_bytes) {
    // 16 + MAX_WBITS: the gzip wrapper alone, whose CRC and length zlib
    // checks at the end of each member.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    std::uint8_t tail[4] = {};
    if (file.size() >= 18 && file.read_at(file.size() - 4, tail, 4) == 4) {
        const std::uint64_t isize = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 |
                                    std::uint64_t{tail[2]} << 16 | std::uint64_t{tail[3]} << 24;
        estimate_ = std::min(isize, file.size() * deflate_max_ratio);
    }
}

GzipReader::~GzipReader() { inflateEnd(&stream_); }

void GzipReader::damaged(const std::string& why) const {
    throw ImageIoError(path_, "the compressed file is cut short or damaged: " + why + "; use an undamaged copy");
}

bool GzipReader::unpack(MemoryFile& out, std::uint64_t target, std::uint64_t also_needed) {
    while (!ended_ && out.length() < target) {
        if (stream_.avail_in == 0) {
            const std::size_t got = file_.read_at(read_to_, input_.data(), input_.size());
            if (got == 0) damaged("it ends before its compressed data does");
            read_to_ += got;
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<uInt>(got);
        }
        if (out.length() == out.capacity()) {
            // The size the file states first, then half as much again each
            // time it proves too small.
            std::uint64_t want = std::max<std::uint64_t>(out.capacity() + out.capacity() / 2, std::uint64_t{64} << 10);
            if (out.capacity() == 0) want = std::max(want, estimate_ + 1);
            out.reserve(static_cast<std::size_t>(want), also_needed, path_);
        }
        const std::size_t room = std::min<std::size_t>(out.capacity() - out.length(), std::size_t{1} << 30);
        stream_.next_out = out.data() + out.length();
        stream_.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        out.set_length(out.length() + (room - stream_.avail_out));
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT)
            damaged(stream_.msg != nullptr ? std::string("its data fails the gzip check (") + stream_.msg + ")"
                                           : std::string("its data fails the gzip check"));
        if (result == Z_STREAM_END) {
            // Another member may follow; anything else after the last one
            // is not part of the compressed data.
            if (stream_.avail_in < 2) {
                std::copy_n(stream_.next_in, stream_.avail_in, input_.data());
                const std::size_t got =
                    file_.read_at(read_to_, input_.data() + stream_.avail_in, input_.size() - stream_.avail_in);
                read_to_ += got;
                stream_.next_in = input_.data();
                stream_.avail_in += static_cast<uInt>(got);
            }
            if (stream_.avail_in == 0) {
                ended_ = true;
                break;
            }
            if (!is_gzip(stream_.next_in, stream_.avail_in)) damaged("other data follows its compressed data");
            if (inflateReset(&stream_) != Z_OK) damaged("its data fails the gzip check");
        }
    }
    return ended_;
}

}  // namespace quor::imageio::detail
