#pragma once

// Small TIFF files written with libtiff's own writing functions by the tests
// themselves: any sample format, strips or tiles, contiguous samples or
// separate planes, any compression libtiff encodes.

#include <tiffio.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor::test {

struct TiffSpec {
    int width = 7;
    int height = 5;
    int bits = 32;                          // 1 .. 64
    int format = SAMPLEFORMAT_IEEEFP;       // SAMPLEFORMAT_*
    int samples = 1;                        // per pixel, extra samples included
    int extra = 0;                          // of them, extra (alpha) samples
    int photometric = PHOTOMETRIC_MINISBLACK;
    bool separate = false;                  // PLANARCONFIG_SEPARATE
    int tile = 0;                           // tiles of tile x tile pixels; 0: strips
    int rows_per_strip = 2;
    int compression = COMPRESSION_NONE;
    int predictor = PREDICTOR_NONE;
    int orientation = ORIENTATION_TOPLEFT;
};

// Writes `values` (samples x width x height, in contiguous order: pixel
// after pixel from the top left, each pixel's samples together) as the TiffSpec `s`
// says, each value converted to the sample type (raw bit patterns for
// widths other than 8, 16, 32 and 64: the value's low bits).
inline void write_tiff(const std::string& path, const TiffSpec& s, const std::vector<double>& values) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) throw std::runtime_error("fixture: cannot create " + path);
    const auto set = [&](bool ok, const char* what) {
        if (!ok) {
            TIFFClose(t);
            throw std::runtime_error(std::string("fixture: cannot set ") + what);
        }
    };
    set(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width), "width");
    set(TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height), "height");
    set(TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits), "bits");
    set(TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format), "sample format");
    set(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples), "samples");
    set(TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric), "photometric");
    set(TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG), "planar");
    set(TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression), "compression");
    set(TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation), "orientation");
    if (s.predictor != PREDICTOR_NONE) set(TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor), "predictor");
    if (s.extra > 0) {
        std::vector<std::uint16_t> kinds(static_cast<std::size_t>(s.extra), EXTRASAMPLE_UNASSALPHA);
        set(TIFFSetField(t, TIFFTAG_EXTRASAMPLES, s.extra, kinds.data()), "extra samples");
    }
    if (s.tile > 0) {
        set(TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile), "tile width");
        set(TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile), "tile length");
    } else {
        set(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip), "rows per strip");
    }

    // One sample's bits, most significant first within its bytes as libtiff
    // packs them (sub-byte samples) or in this machine's order.
    const auto put = [&](std::vector<std::uint8_t>& out, std::size_t bit, double v) {
        if (s.bits % 8 != 0) {
            const auto raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
            for (int b = 0; b < s.bits; ++b)
                if (raw >> (s.bits - 1 - b) & 1) out[(bit + b) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit + b) % 8));
            return;
        }
        std::uint8_t* at = out.data() + bit / 8;
        if (s.format == SAMPLEFORMAT_IEEEFP) {
            if (s.bits == 32) {
                const float f = static_cast<float>(v);
                std::memcpy(at, &f, 4);
            } else if (s.bits == 64) {
                std::memcpy(at, &v, 8);
            } else {
                const auto raw = static_cast<std::uint64_t>(v);  // a half float's bits, given as a number
                std::memcpy(at, &raw, static_cast<std::size_t>(s.bits / 8));
            }
        } else if (s.format == SAMPLEFORMAT_INT) {
            const auto raw = static_cast<std::int64_t>(v);
            std::memcpy(at, &raw, static_cast<std::size_t>(s.bits / 8));
        } else {
            const auto raw = static_cast<std::uint64_t>(v);
            std::memcpy(at, &raw, static_cast<std::size_t>(s.bits / 8));
        }
    };
    const int planes = s.separate ? s.samples : 1;
    const int per_pixel = s.separate ? 1 : s.samples;
    const auto value = [&](int x, int y, int sample) {
        return values[(static_cast<std::size_t>(y) * s.width + x) * s.samples + sample];
    };
    // A region of width w from (x0, y0), rows of `stride` pixels (padding
    // beyond the picture left as zeros), of plane p.
    const auto region = [&](int x0, int y0, int stride, int rows, int p) {
        const std::size_t row_bits = static_cast<std::size_t>(stride) * per_pixel * s.bits;
        const std::size_t row_bytes = (row_bits + 7) / 8;
        std::vector<std::uint8_t> out(row_bytes * static_cast<std::size_t>(rows), 0);
        for (int r = 0; r < rows && y0 + r < s.height; ++r)
            for (int x = 0; x < stride && x0 + x < s.width; ++x)
                for (int c = 0; c < per_pixel; ++c)
                    put(out, r * row_bytes * 8 + (static_cast<std::size_t>(x) * per_pixel + c) * s.bits,
                        value(x0 + x, y0 + r, s.separate ? p : c));
        return out;
    };
    for (int p = 0; p < planes; ++p) {
        if (s.tile > 0) {
            for (int y = 0; y < s.height; y += s.tile)
                for (int x = 0; x < s.width; x += s.tile) {
                    std::vector<std::uint8_t> tile = region(x, y, s.tile, s.tile, p);
                    set(TIFFWriteTile(t, tile.data(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                      static_cast<std::uint16_t>(p)) >= 0,
                        "a tile");
                }
        } else {
            for (int y = 0; y < s.height; y += s.rows_per_strip) {
                const int rows = std::min(s.rows_per_strip, s.height - y);
                std::vector<std::uint8_t> strip = region(0, y, s.width, rows, p);
                set(TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(p)),
                                          strip.data(), static_cast<tmsize_t>(strip.size())) >= 0,
                    "a strip");
            }
        }
    }
    TIFFClose(t);
}

}  // namespace quor::test
