// Writing a BGR picture as a 16-bit TIFF, straight into the file through
// libtiff.
//
// The file's strips are independent LZW streams, so they are compressed on
// every thread, each by libtiff's own codec in a TIFF of its own held in
// memory, and then written into the file in order as they are, raw: the same
// bytes as compressing them one after another in the file. A window of
// strips is in flight at a time, never the whole picture.

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "internal.h"

namespace quor::imageio::detail {
namespace {

// libtiff's view of an Output. Its callbacks are C and must not throw: the
// first failure is kept here and raised once libtiff has returned.
struct TiffStream {
    Output& out;
    std::exception_ptr failure;

    template <class Step>
    bool attempt(Step&& step) noexcept {
        if (failure) return false;
        try {
            step();
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    }
    static TiffStream& of(thandle_t handle) { return *static_cast<TiffStream*>(handle); }

    static tmsize_t read(thandle_t, void*, tmsize_t) { return -1; }  // a new file is only written
    static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
        TiffStream& s = of(handle);
        const bool ok = s.attempt([&] {
            s.out.write({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
        });
        return ok ? size : -1;
    }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        TiffStream& s = of(handle);
        std::uint64_t base = 0;
        if (whence == SEEK_CUR) base = s.out.position();
        if (whence == SEEK_END) base = s.out.size();
        s.out.seek(base + offset);
        return s.out.position();
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return of(handle).out.size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
    // libtiff's complaints would go to stderr; the save reports in its own
    // words instead.
    static int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle open_for_writing(TiffStream& stream) {
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                                TIFFOpenOptionsFree);
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffStream::quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffStream::quiet, nullptr);
    return TiffHandle(TIFFClientOpenExt("", "w", &stream, TiffStream::read, TiffStream::write, TiffStream::seek,
                                        TiffStream::close, TiffStream::size, TiffStream::map, TiffStream::unmap,
                                        options.get()));
}

// The file OpenCV's TIFF encoder makes from a 16-bit RGB picture, tag for
// tag (of the release README names, "Outside code reproduced"): LZW with
// horizontal differencing, strips of as many rows as fit in 8 KiB (at least
// one).
int rows_per_strip(int width, int height) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3 * sizeof(std::uint16_t);
    return std::max(1, std::min(height, static_cast<int>((1 << 13) / row_bytes)));
}

bool set_fields(TIFF* t, int width, int height) {
    return TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
           TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
           TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) &&
           TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip(width, height)) &&
           TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
           TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
}

// The 16-bit sample of each 8-bit one: v / 255 then x 65535, each in
// single precision, truncated, as SaveFormat::tiff16 in image_io.h defines
// the samples. That is exactly 257 v for every v; computing it by the
// definition keeps the file right by construction rather than by a proof
// about 257.
struct WideSamples {
    std::uint16_t of[256];
    WideSamples() {
        for (int v = 0; v < 256; ++v) {
            float s = static_cast<float>(v) / 255.0f;
            s = s * 65535.0f;
            of[v] = static_cast<std::uint16_t>(s);
        }
    }
};

// One row of the file, red first.
void widen_row(const cv::Vec3b* in, int width, std::uint16_t* out) {
    static const WideSamples wide;
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) out[3 * static_cast<std::size_t>(x) + c] = wide.of[in[x][2 - c]];
}

std::atomic<bool> strips_in_parallel{true};

// Compressed strips [first, last) of the file: libtiff's own codec writes
// them one after another into a TIFF of its own in memory (its header and
// directory are not used), and `spans` says where each one lies there.
struct CompressedStrips {
    std::vector<std::uint8_t> bytes;
    struct Span {
        std::uint64_t offset;
        std::uint64_t size;
    };
    std::vector<Span> spans;
};

// Only the strips' bytes are wanted: the handle is freed without writing its
// directory.
struct TiffDiscarder {
    void operator()(TIFF* tiff) const noexcept { TIFFCleanup(tiff); }
};

// Throws std::bad_alloc when memory ran out, and a plain failure (which the
// caller turns into its refusal) when libtiff refused anything else.
struct StripRefused {};

CompressedStrips compress_strips(const cv::Mat& bgr, int first, int last) {
    const int width = bgr.cols;
    const int rows = rows_per_strip(width, bgr.rows);
    const int top = first * rows;
    const int bottom = std::min(bgr.rows, last * rows);
    MemoryOutput memory;
    // The strips as they are, and the few bytes of header before them: LZW
    // seldom makes a strip larger than that.
    memory.reserve(64 + static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(width) * 3 * sizeof(std::uint16_t));
    TiffStream stream{memory, nullptr};
    TiffHandle opened = open_for_writing(stream);
    if (!opened) {
        if (stream.failure) std::rethrow_exception(stream.failure);
        throw StripRefused{};
    }
    const std::unique_ptr<TIFF, TiffDiscarder> tiff(opened.release());
    TIFF* t = tiff.get();
    // The strips' rows alone: strip s of the file is strip s - first here,
    // with the same rows, and so the same LZW stream.
    if (!set_fields(t, width, bottom - top)) throw StripRefused{};

    const std::size_t row_samples = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint16_t> strip(row_samples * static_cast<std::size_t>(rows));
    CompressedStrips result;
    for (int s = first; s < last; ++s) {
        const int y0 = s * rows;
        const int y1 = std::min(bgr.rows, y0 + rows);
        for (int y = y0; y < y1; ++y) widen_row(bgr.ptr<cv::Vec3b>(y), width, strip.data() + (y - y0) * row_samples);
        const auto local = static_cast<std::uint32_t>(s - first);
        const auto size = static_cast<tmsize_t>(static_cast<std::size_t>(y1 - y0) * row_samples * sizeof(std::uint16_t));
        if (TIFFWriteEncodedStrip(t, local, strip.data(), size) != size) {
            if (stream.failure) std::rethrow_exception(stream.failure);
            throw StripRefused{};
        }
        result.spans.push_back({TIFFGetStrileOffset(t, local), TIFFGetStrileByteCount(t, local)});
    }
    result.bytes = memory.take();
    return result;
}

// About this many bytes of 16-bit samples are compressed at a time (at least
// one strip), and a few tasks per thread share them, so that a thread slowed
// down by something else does not hold up the rest.
constexpr std::size_t window_bytes = std::size_t{2} << 20;
constexpr int tasks_per_thread = 2;

// Writes every strip of the file through `t`; false when libtiff refused.
bool write_strips_in_parallel(TIFF* t, const cv::Mat& bgr) {
    const int rows = rows_per_strip(bgr.cols, bgr.rows);
    const int strips = (bgr.rows + rows - 1) / rows;
    const std::size_t strip_bytes = static_cast<std::size_t>(bgr.cols) * 3 * sizeof(std::uint16_t) * rows;
    const int window = static_cast<int>(std::clamp<std::size_t>(window_bytes / strip_bytes, 1, strips));
    const int threads = std::max(1, cv::getNumThreads());
    std::vector<CompressedStrips> parts;
    for (int first = 0; first < strips; first += window) {
        const int last = std::min(strips, first + window);
        const int tasks = std::min(last - first, tasks_per_thread * threads);
        parts.assign(static_cast<std::size_t>(tasks), {});
        std::exception_ptr failure;
        std::mutex failure_lock;
        cv::parallel_for_(
            cv::Range(0, tasks),
            [&](const cv::Range& range) {
                for (int k = range.start; k < range.end; ++k) {
                    try {
                        const int a = first + (last - first) * k / tasks;
                        const int b = first + (last - first) * (k + 1) / tasks;
                        parts[static_cast<std::size_t>(k)] = compress_strips(bgr, a, b);
                    } catch (...) {
                        const std::lock_guard<std::mutex> hold(failure_lock);
                        if (!failure) failure = std::current_exception();
                    }
                }
            },
            tasks);
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const StripRefused&) {
                return false;
            }
        }
        int s = first;
        for (CompressedStrips& part : parts)
            for (const CompressedStrips::Span& span : part.spans) {
                const auto size = static_cast<tmsize_t>(span.size);
                if (TIFFWriteRawStrip(t, static_cast<std::uint32_t>(s++), part.bytes.data() + span.offset, size) != size)
                    return false;
            }
    }
    return true;
}

// The strips one after another on this thread, a row at a time.
bool write_strips_serially(TIFF* t, const cv::Mat& bgr) {
    // libtiff differences the row in place, so it is filled afresh each time.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(bgr.cols) * 3);
    for (int y = 0; y < bgr.rows; ++y) {
        widen_row(bgr.ptr<cv::Vec3b>(y), bgr.cols, row.data());
        if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) != 1) return false;
    }
    return true;
}

}  // namespace

void write_tiff16(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out) {
    require_bgr8(path, bgr);
    TiffStream stream{out, nullptr};
    TiffHandle tiff = open_for_writing(stream);
    // A failed write keeps its own words (a full disk, the file-size limit);
    // anything else is libtiff refusing the picture, which OpenCV's encoder
    // would refuse too.
    const auto refuse = [&] {
        if (stream.failure) std::rethrow_exception(stream.failure);
        throw ImageIoError(path, "the picture cannot be written as .tif: " + save_instead_advice(".tif") + " instead");
    };
    if (!tiff) refuse();
    TIFF* t = tiff.get();
    if (!set_fields(t, bgr.cols, bgr.rows)) refuse();
    // What made the file and how, in the directory written after the
    // strips: the strips' bytes and places are the same with or without.
    if (!notes.software.empty() && !TIFFSetField(t, TIFFTAG_SOFTWARE, notes.software.c_str())) refuse();
    if (!notes.recipe.empty() && !TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, notes.recipe.c_str())) refuse();
    const bool written = strips_in_parallel ? write_strips_in_parallel(t, bgr) : write_strips_serially(t, bgr);
    if (!written) refuse();
    if (!TIFFWriteDirectory(t)) refuse();
    // Closing writes nothing more once the directory is written, but a
    // failure while flushing is still caught.
    tiff.reset();
    if (stream.failure) std::rethrow_exception(stream.failure);
}

}  // namespace quor::imageio::detail

namespace quor::imageio {

void compress_tiff_strips_in_parallel(bool parallel) { detail::strips_in_parallel = parallel; }

}  // namespace quor::imageio
