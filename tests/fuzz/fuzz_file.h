#pragma once

// What the fuzz targets share: each input is written to a file of its own
// name (the readers work on paths, and their size checks read the file's
// size), read twice with the heap filled differently, and a clear error is a
// fine answer, a crash, a sanitizer report or two different pictures are
// not.

#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"

namespace quor::fuzz {

// A file in TMPDIR, one per process, ending in `extension`.
inline std::string scratch_path(const char* extension) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-fuzz-" + std::to_string(getpid()) + extension;
}

inline void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Every block the heap hands out while an input is read is filled with a
// byte of the target's choosing, so that reading it twice with two
// different bytes shows a byte of the heap that reached a picture: the two
// pictures differ. AddressSanitizer's allocator calls the hook with each new
// block; calloc clears its blocks after the hook, except the largest ones,
// which come straight from the system, already zero. Those (above 64 KiB,
// well below where AddressSanitizer's allocator switches to them) are left
// alone: they hold zeros on every reading.
inline std::atomic<int> heap_fill{0};
inline constexpr std::size_t most_filled = std::size_t{64} << 10;

inline void fill_new_block(const volatile void* block, std::size_t size) {
    const int fill = heap_fill.load(std::memory_order_relaxed);
    if (fill != 0 && size <= most_filled) std::memset(const_cast<void*>(block), fill, size);
}
inline void no_free_hook(const volatile void*) {}

// What a reading gave: the picture, or nothing for a refusal in words.
template <class Read>
cv::Mat read_once(Read read, const std::string& path, int fill) {
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(fill_new_block, no_free_hook) != 0;
    if (!hooked) std::abort();
    heap_fill = fill;
    cv::Mat picture;
    try {
        picture = read(path);
        if (picture.empty() || picture.type() != CV_8UC3) std::abort();
    } catch (const quor::imageio::ImageIoError&) {
    }
    heap_fill = 0;
    return picture;
}

// Reads with `read` twice, the heap filled differently each time: success
// must mean a picture, and the same picture both times (or a refusal both
// times). A file that reads is read again through --stretch auto, whose
// statistics take every sample: the same size of picture, or a refusal.
template <class Read>
void read_picture(Read read, const std::string& path) {
    const cv::Mat first = read_once(read, path, 0x5a);
    const cv::Mat second = read_once(read, path, 0xa5);
    if (first.empty() != second.empty()) std::abort();
    if (!first.empty() && (first.size() != second.size() ||
                           std::memcmp(first.data, second.data, first.total() * first.elemSize()) != 0))
        std::abort();
    if (first.empty()) return;
    try {
        const imageio::LoadedPicture stretched =
            imageio::load_picture(imageio::InputFile(path), imageio::StretchRequest{true, {}});
        if (stretched.image.type() != CV_8UC3 || stretched.image.size() != first.size()) std::abort();
        if (stretched.stretch && !sample::is_valid(*stretched.stretch)) std::abort();
    } catch (const quor::imageio::ImageIoError&) {
    }
}

}  // namespace quor::fuzz
