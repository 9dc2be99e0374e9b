// FITS files held in memory, and gzip-compressed files unpacked into them.

#include "unpacked.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

#include "imageio/memory.h"

namespace quor::imageio::detail {

MemoryFile::~MemoryFile() { std::free(data_); }

void MemoryFile::reserve(std::size_t capacity, std::uint64_t also_needed, const std::string& path, cv::Size picture) {
    if (capacity <= capacity_) return;
    const std::uint64_t growth = capacity - capacity_;
    const std::uint64_t available = available_memory_bytes();
    if (growth > available || also_needed > available - growth)
        refuse_memory(path, picture, growth + also_needed, available);
    // realloc keeps what is there; a large block grows in place where the
    // system can remap it, without a copy.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) refuse_memory(path, picture, growth + also_needed);
    data_ = grown;
    capacity_ = capacity;
}

namespace {

// The compressed file is read this much at a time.
constexpr std::size_t input_bytes = std::size_t{256} << 10;

}  // namespace

GzipReader::GzipReader(const ReadableFile& file, const std::string& path)
    : file_(file), path_(path), input_(input_bytes) {
    // 16 + MAX_WBITS: the gzip wrapper alone, whose CRC and length zlib
    // checks at the end of each member.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

GzipReader::~GzipReader() { inflateEnd(&stream_); }

void GzipReader::damaged(const std::string& why) const {
    throw ImageIoError(path_, "the compressed file is cut short or damaged: " + why + "; use an undamaged copy");
}

bool GzipReader::refill() {
    if (stream_.avail_in != 0) return true;
    const std::size_t got = file_.read_at(read_to_, input_.data(), input_.size());
    read_to_ += got;
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(got);
    return got != 0;
}

bool GzipReader::after_member() {
    // Another member may follow; anything else after the last one is not
    // part of the compressed data.
    if (stream_.avail_in < 2) {
        std::copy_n(stream_.next_in, stream_.avail_in, input_.data());
        const std::size_t got = file_.read_at(read_to_, input_.data() + stream_.avail_in, input_.size() - stream_.avail_in);
        read_to_ += got;
        stream_.next_in = input_.data();
        stream_.avail_in += static_cast<uInt>(got);
    }
    if (stream_.avail_in == 0) {
        ended_ = true;
        return true;
    }
    if (!is_gzip(stream_.next_in, stream_.avail_in)) damaged("other data follows its compressed data");
    if (inflateReset(&stream_) != Z_OK) damaged("its data fails the gzip check");
    return false;
}

// zlib's verdict on a call of inflate: a failure in words, or whether a
// member ended. `more_input`: the file had more to give when it was called.
namespace {
bool member_ended(int result, const z_stream& stream, bool more_input,
                  const std::function<void(const std::string&)>& damaged) {
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT)
        damaged(stream.msg != nullptr ? std::string("its data fails the gzip check (") + stream.msg + ")"
                                      : std::string("its data fails the gzip check"));
    // No progress with all the file given: it ends before its data does.
    if (result == Z_BUF_ERROR && !more_input) damaged("it ends before its compressed data does");
    return result == Z_STREAM_END;
}
}  // namespace

bool GzipReader::unpack(MemoryFile& out, std::uint64_t target, std::uint64_t also_needed, cv::Size picture) {
    const auto fail = [this](const std::string& why) { damaged(why); };
    while (!ended_ && out.length() < target) {
        const bool more_input = refill();
        if (out.length() == out.capacity()) {
            // Half as much again each time, from 64 KiB, and never beyond
            // what was asked for.
            const std::uint64_t grown = std::max<std::uint64_t>(out.capacity() + out.capacity() / 2, std::uint64_t{64} << 10);
            out.reserve(static_cast<std::size_t>(std::min(grown, target)), also_needed, path_, picture);
        }
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
            {out.capacity() - out.length(), target - out.length(), std::uint64_t{1} << 30}));
        stream_.next_out = out.data() + out.length();
        stream_.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        out.set_length(out.length() + (room - stream_.avail_out));
        if (member_ended(result, stream_, more_input, fail) && after_member()) break;
    }
    return ended_;
}

bool GzipReader::ends_here() {
    const auto fail = [this](const std::string& why) { damaged(why); };
    while (!ended_) {
        const bool more_input = refill();
        std::uint8_t next = 0;
        stream_.next_out = &next;
        stream_.avail_out = 1;
        const int result = inflate(&stream_, Z_NO_FLUSH);
        if (stream_.avail_out == 0) return false;
        if (member_ended(result, stream_, more_input, fail)) after_member();
    }
    return true;
}

}  // namespace quor::imageio::detail
