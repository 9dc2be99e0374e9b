// Writing a BGR picture as a 16-bit TIFF, straight into the file through
// libtiff, a row at a time.

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/internal.h"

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

}  // namespace

void write_tiff16(const std::string& path, const cv::Mat& bgr, Output& out) {
    require_bgr8(path, bgr);
    // The file OpenCV's TIFF encoder makes from a 16-bit RGB picture, tag for
    // tag and strip for strip, but converted a row at a time instead of from
    // a 16-bit copy of the whole picture: LZW with horizontal differencing,
    // strips of as many rows as fit in 8 KiB (at least one).
    TiffStream stream{out, nullptr};
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                                TIFFOpenOptionsFree);
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffStream::quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffStream::quiet, nullptr);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("", "w", &stream, TiffStream::read, TiffStream::write,
                                                             TiffStream::seek, TiffStream::close, TiffStream::size,
                                                             TiffStream::map, TiffStream::unmap, options.get()));
    // A failed write keeps its own words (a full disk, the file-size limit);
    // anything else is libtiff refusing the picture, which OpenCV's encoder
    // would refuse too.
    const auto refuse = [&] {
        if (stream.failure) std::rethrow_exception(stream.failure);
        throw ImageIoError(path, "the picture cannot be written as .tif: save it as .fits, .tif or .png instead");
    };
    if (!tiff) refuse();

    const int width = bgr.cols;
    const int height = bgr.rows;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3 * sizeof(std::uint16_t);
    const int rows_per_strip = std::max(1, std::min(height, static_cast<int>((1 << 13) / row_bytes)));
    TIFF* t = tiff.get();
    if (!TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) || !TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) ||
        !TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) || !TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) ||
        !TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) || !TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) ||
        !TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ||
        !TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip) ||
        !TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) ||
        !TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT))
        refuse();

    // libtiff differences the row in place, so it is filled afresh each time.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        // v / 255 then x 65535, each in single precision, truncated: exactly
        // 257 v for every v, but computed the stated way so the result is by
        // construction the one the format promises. Red first.
        const cv::Vec3b* in = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float s = static_cast<float>(in[x][2 - c]) / 255.0f;
                s = s * 65535.0f;
                row[3 * static_cast<std::size_t>(x) + c] = static_cast<std::uint16_t>(s);
            }
        if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) != 1) refuse();
    }
    if (!TIFFWriteDirectory(t)) refuse();
    // Closing writes nothing more once the directory is written, but a
    // failure while flushing is still caught.
    tiff.reset();
    if (stream.failure) std::rethrow_exception(stream.failure);
}

}  // namespace quor::imageio::detail
