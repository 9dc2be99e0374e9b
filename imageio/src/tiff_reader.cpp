// Reading TIFF files whose samples are 32- or 64-bit floating-point numbers
// or 32-bit integers, which OpenCV's imread refuses in colour ("can not
// handle images with 32-bit samples").
//
// libtiff reads the file through the descriptor that opened it, with plain
// reads (no memory mapping: a file cut short while it is read gives an
// error, not SIGBUS), strip by strip or tile by tile. The samples go through
// the stretch the FITS reader uses (stretch.h) in its two passes, so the
// whole file is never held: the peak is the BGR picture and a band of rows
// (a strip, or a row of tiles) of each colour plane.

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include <opencv2/core.hpp>
#include <string>

#include "base/memory_figures.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "imageio/testing/image_io.h"
#include "internal.h"
#include "stretch.h"

namespace quor::imageio::detail {
namespace {

[[noreturn]] void refuse_samples(const std::string& path, const std::string& samples) {
    throw ImageIoError(path, "the TIFF holds " + samples +
                                 ", which cannot be read: save it with 8- or 16-bit integer samples, or 32-bit "
                                 "floating-point ones, or as FITS");
}

}  // namespace

// OpenCV's imread reads in colour exactly the TIFFs of 1, 8 and 16-bit
// integer samples (its decoder refuses every other integer width and every
// other sample format in its header check, or when libtiff's RGBA reader
// turns down 32 and 64-bit samples); this reader takes 32 and 64-bit
// floating-point and 32-bit integer samples. Anything else is refused here,
// in words that name it, where imread would only have given nothing.
bool is_read_by_tiff_reader(const TiffSamples& samples, const std::string& path) {
    const std::string bits = std::to_string(samples.bits) + "-bit";
    switch (samples.format) {
        case SAMPLEFORMAT_IEEEFP:
            if (samples.bits == 32 || samples.bits == 64) return true;
            refuse_samples(path, bits + (samples.bits == 16 ? " floating-point (half-precision) samples"
                                                            : " floating-point samples"));
        case SAMPLEFORMAT_UINT:
        case SAMPLEFORMAT_INT:
            if (samples.bits == 32) return true;
            if (samples.bits == 1 || samples.bits == 8 || samples.bits == 16) return false;
            refuse_samples(path, bits + " integer samples");
        case SAMPLEFORMAT_COMPLEXINT: refuse_samples(path, bits + " complex integer samples");
        case SAMPLEFORMAT_COMPLEXIEEEFP: refuse_samples(path, bits + " complex floating-point samples");
        case SAMPLEFORMAT_VOID: refuse_samples(path, bits + " samples of no stated type (SampleFormat 4)");
        default:
            refuse_samples(path, bits + " samples of an unknown type (SampleFormat " + std::to_string(samples.format) + ")");
    }
}

namespace {

// libtiff's view of the opened file: reads at a position of our own,
// through pread, and libtiff's last complaint, kept for the words instead
// of going to stderr.
struct TiffInput {
    const ReadableFile& file;
    std::uint64_t position = 0;
    std::string complaint;

    static TiffInput& of(thandle_t handle) { return *static_cast<TiffInput*>(handle); }
    static tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
        TiffInput& in = of(handle);
        try {
            const std::size_t got = in.file.read_at(in.position, static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size));
            in.position += got;
            return static_cast<tmsize_t>(got);
        } catch (const ImageIoError& e) {
            in.complaint = e.reason();
            return -1;
        }
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        TiffInput& in = of(handle);
        const std::uint64_t base = whence == SEEK_CUR ? in.position : whence == SEEK_END ? in.file.size() : 0;
        in.position = base + offset;
        return in.position;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return of(handle).file.size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
    static int error(TIFF*, void* user, const char*, const char* format, va_list arguments) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        static_cast<TiffInput*>(user)->complaint = text;
        return 1;
    }
    static int warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// libtiff's complaint, where it made one, after our words.
std::string with_complaint(const std::string& words, const TiffInput& in) {
    return in.complaint.empty() ? words : words + " (" + in.complaint + ")";
}

TiffHandle open_tiff(TiffInput& in, const std::string& path) {
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                                TIFFOpenOptionsFree);
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffInput::error, &in);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffInput::warning, &in);
    // "m": no memory mapping, whatever the client procedures could do.
    TIFF* tiff = TIFFClientOpenExt(path.c_str(), "rm", &in, TiffInput::read, TiffInput::write, TiffInput::seek,
                                   TiffInput::close, TiffInput::size, TiffInput::map, TiffInput::unmap, options.get());
    if (tiff == nullptr)
        throw ImageIoError(path, with_complaint("the TIFF cannot be read: its header is damaged", in));
    return TiffHandle(tiff);
}

// How the samples lie in the file, from its first directory, every figure
// checked before anything is allocated for it.
struct Geometry {
    enum Kind { f32, f64, i32, u32 } kind;
    std::uint32_t width;
    std::uint32_t height;
    int channels;           // 1 (grey, the first sample) or 3 (RGB, the first three); the rest are dropped
    bool separate;          // each sample in planes of its own
    std::uint16_t samples;  // per pixel in a strip or tile: all of them, or 1 in separate planes
    bool tiled;
    std::uint32_t unit_width;  // of a tile, or the picture's for strips
    std::uint32_t unit_rows;   // rows per strip (at most the height), or a tile's length
    std::uint16_t compression;
    std::uint16_t predictor;
    std::uint16_t orientation;
    std::size_t sample_bytes;

    int planes() const { return separate ? channels : 1; }
    int kept() const { return separate ? 1 : channels; }  // samples per pixel in a band
    bool floating() const { return kind == f32 || kind == f64; }
    // Strips whose decoded form is already a band: nothing to drop.
    bool direct() const { return !tiled && samples == kept(); }
    std::uint64_t band_bytes;  // a band of unit_rows rows of one plane, the samples taken alone
    std::uint64_t unit_bytes;  // a strip or tile as libtiff decodes it
};

// a x b x c x d, or nothing where that overflows.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r) || __builtin_mul_overflow(r, d, &r))
        return std::nullopt;
    return r;
}

const char* photometric_name(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE: return "grey with white as 0 (MinIsWhite)";
        case PHOTOMETRIC_PALETTE: return "palette colours";
        case PHOTOMETRIC_MASK: return "a transparency mask";
        case PHOTOMETRIC_SEPARATED: return "separated inks (CMYK)";
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "CIE L*a*b*";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV: return "LogLuv";
        default: return nullptr;
    }
}

Geometry read_geometry(TIFF* tiff, TiffInput& in, const std::string& path) {
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        throw ImageIoError(path, "the TIFF is damaged: its header gives no width or height");
    if (width == 0 || height == 0)
        throw ImageIoError(path, "the TIFF holds no picture: it is " + std::to_string(width) + " x " +
                                     std::to_string(height) + " pixels");
    if (width > INT_MAX || height > INT_MAX)
        throw ImageIoError(path, "the picture is too large: " + std::to_string(width) + " x " + std::to_string(height) +
                                     " pixels");
    std::uint16_t bits = 0, format = 0, samples = 0, planar = 0, extra_count = 0, orientation = 0, compression = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    std::uint16_t predictor = PREDICTOR_NONE;
    if (compression != COMPRESSION_NONE) TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    // libtiff's reading of the header decides, as it reads the samples.
    if (!is_read_by_tiff_reader({bits, format}, path))
        throw ImageIoError(path, "the TIFF is damaged: its header gives " + std::to_string(bits) +
                                     "-bit samples in one place and other samples in another");
    Geometry g{};
    g.kind = format == SAMPLEFORMAT_IEEEFP ? (bits == 64 ? Geometry::f64 : Geometry::f32)
                                            : (format == SAMPLEFORMAT_INT ? Geometry::i32 : Geometry::u32);
    g.sample_bytes = bits / 8;
    g.width = width;
    g.height = height;
    g.orientation = orientation >= 1 && orientation <= 8 ? orientation : ORIENTATION_TOPLEFT;
    g.compression = compression;
    g.predictor = predictor;
    if (!TIFFIsCODECConfigured(compression))
        throw ImageIoError(path, "the TIFF's data is compressed in a way (Compression " + std::to_string(compression) +
                                     ") that this system's TIFF library cannot decode");

    std::uint16_t photometric = 0;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
        // Absent: the colours the samples that are not extra can be.
        const int colour = samples - std::min<int>(extra_count, samples);
        photometric = colour >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    if (photometric == PHOTOMETRIC_MINISBLACK && samples >= 1) {
        g.channels = 1;
    } else if (photometric == PHOTOMETRIC_RGB && samples >= 3) {
        g.channels = 3;
    } else if (photometric == PHOTOMETRIC_RGB) {
        throw ImageIoError(path, "the TIFF is damaged: it says RGB but holds " + std::to_string(samples) +
                                     " samples per pixel");
    } else {
        const char* name = photometric_name(photometric);
        throw ImageIoError(path, std::string("the TIFF's floating-point or 32-bit samples are ") +
                                     (name != nullptr ? name : "colours of an unknown kind (Photometric " +
                                                                   std::to_string(photometric) + ")") +
                                     ", which cannot be read: only grey (MinIsBlack) and RGB can");
    }
    g.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    g.samples = g.separate ? 1 : samples;
    g.tiled = TIFFIsTiled(tiff) != 0;
    if (g.tiled) {
        std::uint32_t tile_width = 0, tile_length = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length);
        if (tile_width == 0 || tile_length == 0)
            throw ImageIoError(path, "the TIFF is damaged: its tiles are " + std::to_string(tile_width) + " x " +
                                         std::to_string(tile_length) + " pixels");
        g.unit_width = tile_width;
        g.unit_rows = tile_length;
    } else {
        std::uint32_t rows = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
        g.unit_width = width;
        g.unit_rows = std::clamp<std::uint32_t>(rows, 1, height);
    }
    // What libtiff will decode into a unit must be the size taken here.
    const std::uint64_t unit = g.tiled ? TIFFTileSize64(tiff) : TIFFVStripSize64(tiff, g.unit_rows);
    const std::optional<std::uint64_t> unit_bytes = product(g.unit_width, g.unit_rows, g.samples, g.sample_bytes);
    const std::optional<std::uint64_t> band_bytes =
        product(g.width, g.unit_rows, static_cast<std::uint64_t>(g.kept()), g.sample_bytes);
    if (unit == 0 || !unit_bytes || !band_bytes || unit != *unit_bytes || *unit_bytes > (std::uint64_t{1} << 60) ||
        *band_bytes > (std::uint64_t{1} << 60))
        throw ImageIoError(path, with_complaint("the TIFF is damaged: its strips or tiles have impossible sizes", in));
    g.unit_bytes = *unit_bytes;
    g.band_bytes = *band_bytes;
    return g;
}

// A buffer that is refilled, not kept: growing it drops what it held.
class Buffer {
public:
    std::uint8_t* get(std::uint64_t bytes, const std::string& path) {
        if (bytes > capacity_) {
            if (bytes > std::numeric_limits<std::size_t>::max())
                refuse_memory(path, {}, bytes);
            data_.reset();
            data_.reset(new std::uint8_t[static_cast<std::size_t>(bytes)]);
            capacity_ = bytes;
        }
        return data_.get();
    }
    std::uint8_t* data() const { return data_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::uint64_t capacity_ = 0;
};

// A compressed strip or tile larger than this is first decoded in growing
// parts (each from its start, twice the last), so that what is allocated
// for it is at most twice what its data has shown it holds, not what the
// header claims.
constexpr std::uint64_t trusted_unit_bytes = std::uint64_t{4} << 20;

// The samples of the file, in the order the stretch's layout takes them:
// grey or interleaved RGB pixels row after row (contiguous samples), or
// plane after plane (separate planes). Each plane keeps the band of rows it
// read last, decoded from its strip or its row of tiles, with the samples
// the picture does not take already left out.
class TiffSource final : public stretch::SampleSource {
public:
    TiffSource(TIFF* tiff, TiffInput& in, const Geometry& g, const std::string& path)
        : tiff_(tiff), in_(in), g_(g), path_(path), bands_(static_cast<std::size_t>(g.planes())) {
        // libtiff decodes a whole Deflate strip or tile with libdeflate where
        // it can, and takes libdeflate's "more data than room" for success:
        // a strip whose data holds more rows than the strip has (files in
        // the wild do) then leaves the end of the buffer unwritten, whatever
        // it held. zlib, its other way, fills the buffer with the data's
        // first bytes, exactly.
        if (g.compression == COMPRESSION_ADOBE_DEFLATE || g.compression == COMPRESSION_DEFLATE)
            TIFFSetField(tiff, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    }

    stretch::Layout layout() const {
        using stretch::Layout;
        const int rows = static_cast<int>(g_.height);
        const int cols = static_cast<int>(g_.width);
        if (g_.channels == 1) return {Layout::grey, rows, cols, 1};
        return g_.separate ? Layout{Layout::planes, rows, cols, 3} : Layout{Layout::interleaved, rows, cols, 3};
    }

    void read(std::uint64_t first, std::size_t n, double* out) override {
        pieces(first, n, [&](const std::uint8_t* p, std::size_t count, std::size_t at) {
            switch (g_.kind) {
                case Geometry::f32: convert<float>(p, count, out + at); break;
                case Geometry::f64: convert<double>(p, count, out + at); break;
                case Geometry::i32: convert<std::int32_t>(p, count, out + at); break;
                case Geometry::u32: convert<std::uint32_t>(p, count, out + at); break;
            }
        });
    }
    void read(std::uint64_t first, std::size_t n, float* out) override {
        pieces(first, n, [&](const std::uint8_t* p, std::size_t count, std::size_t at) {
            switch (g_.kind) {
                case Geometry::f32: std::memcpy(out + at, p, count * sizeof(float)); break;
                // Each rounded once to single precision: a double, and
                // integers beyond 2^24, by the conversion itself.
                case Geometry::f64: convert<double>(p, count, out + at); break;
                case Geometry::i32: convert<std::int32_t>(p, count, out + at); break;
                case Geometry::u32: convert<std::uint32_t>(p, count, out + at); break;
            }
        });
    }

    // Floats are worked on where they lie in the band.
    void add_extremes(std::uint64_t first, std::size_t n, float* scratch, fits_kernel::Extremes& extremes) override {
        if (g_.kind != Geometry::f32) return SampleSource::add_extremes(first, n, scratch, extremes);
        pieces(first, n, [&](const std::uint8_t* p, std::size_t count, std::size_t) {
            fits_kernel::add_extremes(reinterpret_cast<const float*>(p), count, extremes);
        });
    }
    void stretch(std::uint64_t first, std::size_t n, float* scratch, const fits_kernel::Stretch& s,
                 std::uint8_t* out) override {
        if (g_.kind != Geometry::f32) return SampleSource::stretch(first, n, scratch, s, out);
        pieces(first, n, [&](const std::uint8_t* p, std::size_t count, std::size_t at) {
            fits_kernel::stretch(reinterpret_cast<const float*>(p), count, s, out + at);
        });
    }
    void scale_unit(std::uint64_t first, std::size_t n, float* scratch, std::uint8_t* out) override {
        if (g_.kind != Geometry::f32) return SampleSource::scale_unit(first, n, scratch, out);
        pieces(first, n, [&](const std::uint8_t* p, std::size_t count, std::size_t at) {
            fits_kernel::scale_unit(reinterpret_cast<const float*>(p), count, out + at);
        });
    }

private:
    template <class T, class Out>
    static void convert(const std::uint8_t* p, std::size_t count, Out* out) {
        for (std::size_t i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            out[i] = static_cast<Out>(v);
        }
    }

    // The rows of one plane from first_row on, as many as a strip or a
    // tile holds: for strips one buffer of whole rows; for tiles one buffer
    // for each tile across, allocated once that tile has been decoded.
    struct Band {
        std::int64_t first_row = -1;
        std::uint32_t rows = 0;
        Buffer samples;                 // strips
        std::vector<Buffer> columns;    // tiles, left to right
        std::vector<bool> decoded;      // tiles
    };

    // Calls piece(bytes, count, at) for the stretches of band memory that
    // hold samples first .. first + n - 1, `at` counting from `first`.
    template <class Piece>
    void pieces(std::uint64_t first, std::size_t n, Piece&& piece) {
        const auto kept = static_cast<std::uint64_t>(g_.kept());
        const std::uint64_t row_samples = std::uint64_t{g_.width} * kept;
        const std::uint64_t plane_samples = row_samples * g_.height;
        std::size_t at = 0;
        while (at < n) {
            const std::uint64_t index = first + at;
            const auto plane = static_cast<int>(index / plane_samples);
            const std::uint64_t in_plane = index % plane_samples;
            const auto row = static_cast<std::uint32_t>(in_plane / row_samples);
            const std::uint32_t band_row = row - row % g_.unit_rows;
            Band& band = load(plane, band_row);
            if (!g_.tiled) {
                // Whole rows: a run may go on to the band's last row.
                const std::uint64_t band_start = std::uint64_t{band_row} * row_samples;
                const std::uint64_t band_end = band_start + std::uint64_t{band.rows} * row_samples;
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, band_end - in_plane));
                piece(band.samples.data() + (in_plane - band_start) * g_.sample_bytes, count, at);
                at += count;
                continue;
            }
            // Tiles: a run ends with its row within its tile.
            const std::uint64_t in_row = in_plane % row_samples;
            const auto x = static_cast<std::uint32_t>(in_row / kept);
            const std::uint32_t column = x / g_.unit_width;
            const std::uint32_t x0 = column * g_.unit_width;
            const std::uint32_t across = std::min(g_.unit_width, g_.width - x0);
            const std::uint8_t* tile = tile_samples(band, plane, band_row, column);
            const std::uint64_t offset = (std::uint64_t{row - band_row} * across) * kept + (in_row - std::uint64_t{x0} * kept);
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(n - at, std::uint64_t{x0 + across} * kept - in_row));
            piece(tile + offset * g_.sample_bytes, count, at);
            at += count;
        }
    }

    // The band of rows from `row` of `plane`: for strips decoded here unless
    // it is the one held; for tiles made ready for its tiles.
    Band& load(int plane, std::uint32_t row) {
        Band& band = bands_[static_cast<std::size_t>(plane)];
        if (band.first_row == row) return band;
        band.first_row = -1;
        band.rows = std::min(g_.unit_rows, g_.height - row);
        const auto sample = static_cast<std::uint16_t>(plane);
        if (g_.tiled) {
            const std::size_t across = (g_.width + g_.unit_width - 1) / g_.unit_width;
            band.columns.resize(across);
            band.decoded.assign(across, false);
        } else if (g_.direct()) {
            decode(TIFFComputeStrip(tiff_, row, sample), TIFFVStripSize64(tiff_, band.rows), band.samples, "strip");
        } else {
            decode(TIFFComputeStrip(tiff_, row, sample), TIFFVStripSize64(tiff_, band.rows), unit_, "strip");
            keep_colours(unit_.data(), g_.width, band.rows, g_.width,
                         band.samples.get(std::uint64_t{band.rows} * g_.width * kept_bytes(), path_));
        }
        band.first_row = row;
        return band;
    }

    // Tile `column` of the band, decoded and its colour samples kept unless
    // that was done.
    const std::uint8_t* tile_samples(Band& band, int plane, std::uint32_t row, std::uint32_t column) {
        if (!band.decoded[column]) {
            const std::uint32_t x0 = column * g_.unit_width;
            const std::uint32_t across = std::min(g_.unit_width, g_.width - x0);
            decode(TIFFComputeTile(tiff_, x0, row, 0, static_cast<std::uint16_t>(plane)), TIFFTileSize64(tiff_), unit_,
                   "tile");
            keep_colours(unit_.data(), across, band.rows, g_.unit_width,
                         band.columns[column].get(std::uint64_t{band.rows} * across * kept_bytes(), path_));
            band.decoded[column] = true;
        }
        return band.columns[column].data();
    }

    std::size_t kept_bytes() const { return static_cast<std::size_t>(g_.kept()) * g_.sample_bytes; }

    // The colour samples of `rows` rows of `across` pixels, from a decoded
    // strip or tile whose rows are `stride` pixels long, into `to`: the
    // extra samples (and a tile's padding) left behind.
    void keep_colours(const std::uint8_t* from, std::uint32_t across, std::uint32_t rows, std::uint32_t stride,
                      std::uint8_t* to) const {
        const std::size_t pixel_bytes = std::size_t{g_.samples} * g_.sample_bytes;
        const std::size_t kept = kept_bytes();
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* in = from + std::size_t{r} * stride * pixel_bytes;
            std::uint8_t* out = to + std::size_t{r} * across * kept;
            if (pixel_bytes == kept) {
                std::memcpy(out, in, std::size_t{across} * kept);
            } else {
                for (std::uint32_t x = 0; x < across; ++x) std::memcpy(out + x * kept, in + x * pixel_bytes, kept);
            }
        }
    }

    // Decodes strip or tile `index`, `bytes` long, into `into`.
    void decode(std::uint32_t index, std::uint64_t bytes, Buffer& into, const char* unit) {
        const auto fail = [&](const std::string& why) {
            return ImageIoError(path_, with_complaint("the TIFF is damaged or cut short: its " + std::string(unit) + " " +
                                                          std::to_string(index) + " " + why, in_));
        };
        const std::uint32_t units = g_.tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
        if (index >= units) throw fail("is missing");
        const auto read = [&](std::uint64_t size) {
            in_.complaint.clear();
            const tmsize_t got = g_.tiled ? TIFFReadEncodedTile(tiff_, index, into.get(size, path_), static_cast<tmsize_t>(size))
                                          : TIFFReadEncodedStrip(tiff_, index, into.get(size, path_), static_cast<tmsize_t>(size));
            if (got != static_cast<tmsize_t>(size)) throw fail("cannot be decoded");
        };
        if (g_.compression == COMPRESSION_NONE) {
            // Stored as it is: the file itself must hold it.
            const std::uint64_t offset = TIFFGetStrileOffset(tiff_, index);
            if (TIFFGetStrileByteCount(tiff_, index) < bytes || offset > in_.file.size() || bytes > in_.file.size() - offset)
                throw fail("lies beyond the end of the file");
        } else if (bytes > trusted_unit_bytes) {
            // A predictor undoes itself row by row, so its parts are whole
            // rows; a row larger than the trusted size must at least be
            // within the expansion of any codec of its compressed bytes.
            const std::uint64_t grain =
                g_.predictor == PREDICTOR_NONE ? 1 : g_.tiled ? TIFFTileRowSize64(tiff_) : TIFFScanlineSize64(tiff_);
            if (grain == 0 || (grain > trusted_unit_bytes && grain / 4096 > TIFFGetStrileByteCount(tiff_, index)))
                throw fail("claims more data than it holds");
            for (std::uint64_t part = std::max(grain, trusted_unit_bytes / grain * grain); part < bytes; part *= 2) read(part);
        }
        read(bytes);
    }

    TIFF* tiff_;
    TiffInput& in_;
    const Geometry& g_;
    const std::string& path_;
    std::vector<Band> bands_;
    Buffer unit_;
};

// What reading needs at its peak, the picture included: the BGR picture,
// the band of each plane, the strip or tile it is decoded from where the
// two differ, and besides them libtiff's compressed strip or tile, the
// blocks of the two passes and libtiff's own state (memory_figures.h). A
// picture that turns on its side (Orientation 5 to 8) is turned into a
// second one.
std::uint64_t reading_bytes(const Geometry& g) {
    const std::uint64_t pixels = std::uint64_t{g.width} * g.height;
    std::uint64_t need = 3 * pixels * (g.orientation >= ORIENTATION_LEFTTOP ? 2 : 1);
    need += static_cast<std::uint64_t>(g.planes()) * g.band_bytes;
    if (!g.direct()) need += g.unit_bytes;
    if (g.compression != COMPRESSION_NONE) need += g.unit_bytes;
    return need + stretch::pass_bytes + memory_figures::tiff_read_fixed_bytes;
}

// The picture as stored (its first row first) turned as the Orientation tag
// says it is to be seen, as OpenCV turns the TIFFs it reads.
cv::Mat oriented(cv::Mat bgr, std::uint16_t orientation) {
    switch (orientation) {
        case ORIENTATION_TOPRIGHT: cv::flip(bgr, bgr, 1); break;
        case ORIENTATION_BOTRIGHT: cv::flip(bgr, bgr, -1); break;
        case ORIENTATION_BOTLEFT: cv::flip(bgr, bgr, 0); break;
        default: break;
    }
    if (orientation < ORIENTATION_LEFTTOP) return bgr;
    cv::Mat turned;
    cv::transpose(bgr, turned);
    bgr.release();
    switch (orientation) {
        case ORIENTATION_RIGHTTOP: cv::flip(turned, turned, 1); break;
        case ORIENTATION_RIGHTBOT: cv::flip(turned, turned, -1); break;
        case ORIENTATION_LEFTBOT: cv::flip(turned, turned, 0); break;
        default: break;
    }
    return turned;
}

cv::Size seen_size(const Geometry& g) {
    const cv::Size stored(static_cast<int>(g.width), static_cast<int>(g.height));
    return g.orientation >= ORIENTATION_LEFTTOP ? cv::Size(stored.height, stored.width) : stored;
}

}  // namespace

PictureHeader tiff_picture_header(const ReadableFile& file, const std::string& path) {
    TiffInput in{file, 0, {}};
    const TiffHandle tiff = open_tiff(in, path);
    const Geometry g = read_geometry(tiff.get(), in, path);
    return {seen_size(g), reading_bytes(g)};
}

stretch::Stretched read_tiff(const ReadableFile& file, const std::string& path,
                             const std::optional<StretchRequest>& stretch) {
    TiffInput in{file, 0, {}};
    const TiffHandle tiff = open_tiff(in, path);
    const Geometry g = read_geometry(tiff.get(), in, path);
    const std::uint64_t need = reading_bytes(g) + (stretch ? stretch::curve_pass_bytes : 0);
    require_memory(path, seen_size(g), need);
    try {
        TiffSource source(tiff.get(), in, g, path);
        stretch::Stretched picture = stretch::stretch_into_picture(
            source, stretch::SampleKind{g.floating(), g.floating(), g.kind == Geometry::f64}, source.layout(), stretch);
        picture.bgr = oriented(std::move(picture.bgr), g.orientation);
        return picture;
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        refuse_memory(path, seen_size(g), need);
    }
}

std::optional<std::string> tiff_recipe(const std::string& path) {
    const ReadableFile file(path);
    if (!read_tiff_samples(file)) return std::nullopt;
    TiffInput in{file, 0, {}};
    const TiffHandle tiff = open_tiff(in, path);
    const char* description = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr)
        return std::nullopt;
    return std::string(description);
}

}  // namespace quor::imageio::detail

namespace quor::imageio {

cv::Mat read_tiff(const std::string& path) {
    const detail::ReadableFile file(path);
    const std::optional<detail::TiffSamples> samples = detail::read_tiff_samples(file);
    if (!samples) throw ImageIoError(path, "not a TIFF file: it does not begin with a TIFF signature");
    if (!detail::is_read_by_tiff_reader(*samples, path))
        throw ImageIoError(path, "the TIFF holds " + std::to_string(samples->bits) +
                                     "-bit integer samples, which OpenCV's reader reads: load it with load_image");
    return detail::read_tiff(file, path).bgr;
}

}  // namespace quor::imageio
