#pragma once

// What the fuzz targets share: each input is written to a file of its own
// name (the readers work on paths, and their size checks read the file's
// size), read, and a clear error is a fine answer, a crash or a sanitizer
// report is not.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

#include "imageio/image_io.h"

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

// Reads with `read`; success must mean a picture. A file that reads is
// read again through --stretch auto, whose statistics take every sample:
// the same size of picture, or the same refusal.
template <class Read>
void read_picture(Read read, const std::string& path) {
    cv::Mat picture;
    try {
        picture = read(path);
        if (picture.empty() || picture.type() != CV_8UC3) std::abort();
    } catch (const quor::imageio::ImageIoError&) {
        return;
    }
    try {
        const imageio::LoadedPicture stretched =
            imageio::load_picture(imageio::InputFile(path), imageio::StretchRequest{true, {}});
        if (stretched.image.type() != CV_8UC3 || stretched.image.size() != picture.size()) std::abort();
        if (stretched.stretch && !sample::is_valid(*stretched.stretch)) std::abort();
    } catch (const quor::imageio::ImageIoError&) {
    }
}

}  // namespace quor::fuzz
