#pragma once

// The bytes of a plain FITS file as the FITS reader's own checks read them,
// beside cfitsio: the file on disk, or the file a gzip-compressed one or a
// tile-compressed image unpacked to in memory. Private to the library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "unpacked.h"

namespace quor::imageio::detail::fits {

// The size of a FITS block, in which headers and data units are laid out.
constexpr std::size_t block_bytes = 2880;
// The size of a header card.
constexpr std::size_t card_bytes = 80;

// Where a plain FITS file's bytes are read: the file on disk through its
// descriptor, or a file held in memory.
struct FitsBytes {
    const ReadableFile* file = nullptr;
    const MemoryFile* memory = nullptr;
    std::uint64_t size() const { return memory != nullptr ? memory->length() : file->size(); }
    // Up to `n` bytes from `offset`: fewer at the end.
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
        if (memory == nullptr) return file->read_at(offset, out, n);
        if (offset >= memory->length()) return 0;
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, memory->length() - offset));
        std::memcpy(out, memory->data() + offset, got);
        return got;
    }
};

}  // namespace quor::imageio::detail::fits
