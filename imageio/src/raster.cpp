// Raster pictures through OpenCV: reading, and the 8-bit encoders.

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <span>
#include <opencv2/imgcodecs.hpp>

#include "base/memory_figures.h"
#include "imageio/image_io.h"
#include "internal.h"
#include "imageio/memory.h"

namespace quor::imageio::detail {

void require_bgr8(const std::string& path, const cv::Mat& bgr) {
    if (bgr.empty()) throw ImageIoError(path, "there is no picture to save");
    if (bgr.type() != CV_8UC3) throw ImageIoError(path, "the picture to save is not an 8-bit 3-channel BGR picture");
}

namespace {

// OpenCV's default limits on what imread decodes (CV_IO_MAX_IMAGE_WIDTH,
// CV_IO_MAX_IMAGE_HEIGHT, CV_IO_MAX_IMAGE_PIXELS). Checked here first so the
// refusal can give the picture's size in words instead of OpenCV's failed
// assertion.
constexpr std::uint64_t reader_max_side = std::uint64_t{1} << 20;
constexpr std::uint64_t reader_max_pixels = std::uint64_t{1} << 30;
const char* const make_smaller = ": make it smaller with another program, or convert it to FITS, which has no such limit";

std::string size_text(cv::Size size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

std::uint64_t pixels(cv::Size size) {
    return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
}

}  // namespace

void require_within_reader_limits(const std::string& path, cv::Size size) {
    if (pixels(size) > reader_max_pixels)
        throw ImageIoError(path, "the picture is " + size_text(size) + ", more than the " +
                                     std::to_string(reader_max_pixels) + " pixels the reader accepts" + make_smaller);
    if (static_cast<std::uint64_t>(size.width) > reader_max_side || static_cast<std::uint64_t>(size.height) > reader_max_side)
        throw ImageIoError(path, "the picture is " + size_text(size) + ", " +
                                     (static_cast<std::uint64_t>(size.width) > reader_max_side ? "wider" : "taller") +
                                     " than the " + std::to_string(reader_max_side) + " pixels the reader accepts" +
                                     make_smaller);
}

namespace {

// The largest sides the 8-bit writers can store; beyond them libjpeg and
// libwebp fail with a bare "false".
struct SideLimit {
    const char* extension;
    int side;
};
constexpr SideLimit side_limits[] = {{".jpg", 65500}, {".jpeg", 65500}, {".jpe", 65500}, {".webp", 16383}};

[[noreturn]] void refuse_encoding(const std::string& path, const std::string& extension, const cv::Mat& bgr,
                                  const cv::Exception* error) {
    if (error != nullptr && error->code == cv::Error::StsNoMem)
        refuse_memory(path, bgr.size(), save_memory_bytes(path, bgr.size()));
    throw ImageIoError(path, "the picture cannot be written as " + extension + ": " +
                                 save_instead_advice(extension) + " instead");
}

}  // namespace

namespace {

// Whether the TIFF reader takes the file (refusing samples no reader takes).
bool for_tiff_reader(const ReadableFile& file, const std::string& path) {
    const std::optional<TiffSamples> samples = read_tiff_samples(file);
    return samples && is_read_by_tiff_reader(*samples, path);
}

}  // namespace

std::optional<PictureHeader> raster_picture_header(const ReadableFile& file, const std::string& path) {
    if (for_tiff_reader(file, path)) return tiff_picture_header(file, path);
    const std::optional<RasterHeader> header = read_raster_header(file);
    if (!header) return std::nullopt;
    require_within_reader_limits(path, header->size);
    return PictureHeader{header->size, header->loading_bytes};
}

namespace {

// The whole file, read from its descriptor into memory, where nothing that
// happens to the file afterwards can reach the decoder. The buffer is not
// cleared first: the read fills it, and clearing would touch every page of
// it once more.
struct WholeFile {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

WholeFile read_whole(const ReadableFile& file, const std::string& path) {
    WholeFile whole{std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(file.size())),
                    static_cast<std::size_t>(file.size())};
    if (file.read_at(0, whole.data.get(), whole.size) < whole.size)
        throw ImageIoError(path, "the file was cut short while it was being read (is another program writing it "
                                 "again?): try again once it is whole");
    return whole;
}

// OpenCV's decoder on the file's bytes held in memory, or, for a format
// whose decoder reads only files, on the open file itself. `deep`: a
// picture of 16-bit samples stays 16-bit (CV_16UC3).
cv::Mat decode(const ReadableFile& file, const std::string& path, bool deep) {
    // IMREAD_COLOR always gives 8-bit BGR: grey is expanded, alpha dropped,
    // deeper samples reduced; with IMREAD_ANYDEPTH deeper samples stay.
    const int flags = deep ? cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH : cv::IMREAD_COLOR;
    // (OpenCV holds the bytes in a matrix of one row, whose length is an int.)
    if (decodes_from_memory(file) && file.size() <= static_cast<std::uint64_t>(INT_MAX)) {
        const WholeFile whole = read_whole(file, path);
        const std::span<const std::uint8_t> bytes = whole.bytes();
        // A file still being written, or cut short, ends before its picture
        // does; JPEG's and PNG's decoders would only warn and give a picture
        // whose missing part is flat grey, or fail without the reason. A PNG
        // is decoded here, where libpng's messages become words.
        if (require_complete(bytes, path)) return decode_png(bytes, path, deep);
        if (bytes.empty()) return {};
        return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<std::uint8_t*>(bytes.data())),
                            flags);
    }
    // The descriptor's name reopens this very file, whatever has since
    // happened to its own name; without /proc, the name is opened again
    // once it is seen to be the same file.
    const std::string reopened = file.proc_path();
    if (::access(reopened.c_str(), R_OK) == 0) return cv::imread(reopened, flags);
    if (!file.is_this_file(path)) throw ImageIoError(path, "the file was replaced while it was being read: try again");
    return cv::imread(path, flags);
}

// What decoding needs at its peak, the result included; with `deep`, the
// 16-bit picture beside the 8-bit one the stretch makes of it (PNG and TIFF,
// read whole into memory first).
std::uint64_t decoding_bytes(const ReadableFile& file, const RasterHeader& header, bool deep) {
    if (!deep) return header.loading_bytes;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(header.size.width) * static_cast<std::uint64_t>(header.size.height);
    return std::max(header.loading_bytes, memory_figures::deep_stretch_bytes_per_pixel * pixels +
                                              memory_figures::decode_fixed_bytes +
                                              memory_figures::whole_file_copies * file.size());
}

// The picture OpenCV's decoder makes of the file: 8-bit BGR, or with
// `deep` 16-bit BGR for a picture of 16-bit samples.
cv::Mat decoded(const ReadableFile& file, const std::string& path, bool deep) {
    cv::Size size;
    std::uint64_t needed = 0;
    if (const std::optional<RasterHeader> header = read_raster_header(file)) {
        size = header->size;
        require_within_reader_limits(path, size);
        needed = decoding_bytes(file, *header, deep);
        require_memory(path, size, needed);
    }
    cv::Mat bgr;
    try {
        bgr = decode(file, path, deep);
    } catch (const ImageIoError&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) refuse_memory(path, size, needed);
        // A format whose header is not read here went past OpenCV's limits.
        if (e.err.find("CV_IO_MAX_IMAGE") != std::string::npos)
            throw ImageIoError(path, "the picture is larger than the " + std::to_string(reader_max_side) + " x " +
                                         std::to_string(reader_max_side) + " pixels or the " +
                                         std::to_string(reader_max_pixels) + " pixels in all that the reader accepts" +
                                         make_smaller);
        throw ImageIoError(path, "the picture is damaged and cannot be decoded: check it in another program");
    } catch (const std::bad_alloc&) {
        refuse_memory(path, size, needed);
    }
    // The file is a readable regular file, so an empty result means its
    // content is not a picture format OpenCV can read (or is damaged).
    if (bgr.empty())
        throw ImageIoError(path, not_a_picture);
    return bgr;
}

}  // namespace

stretch::Stretched read_raster(const ReadableFile& file, const std::string& path,
                               const std::optional<StretchRequest>& stretch) {
    if (for_tiff_reader(file, path)) return read_tiff(file, path, stretch);
    if (!stretch) return {decoded(file, path, false), {}};
    cv::Mat picture = decoded(file, path, has_16_bit_samples(file));
    // A picture that is not read at 16 bits after all is taken at the 8
    // bits loading gives it.
    if (picture.type() != CV_16UC3 && picture.type() != CV_8UC3) {
        picture.release();
        picture = decoded(file, path, false);
    }
    stretch::Stretched stretched = stretch_levels(picture, *stretch);
    if (!stretched.bgr.empty()) return stretched;
    // automatic leaves a picture of one level as loaded.
    if (picture.depth() == CV_8U) return {picture, {}};
    picture.release();
    return {decoded(file, path, false), {}};
}

std::uint64_t stretched_loading_bytes(const ReadableFile& file, const std::string& path, const PictureHeader& header) {
    if (for_tiff_reader(file, path)) return header.loading_bytes + stretch::curve_pass_bytes;
    if (!has_16_bit_samples(file)) return header.loading_bytes;
    return decoding_bytes(file, RasterHeader{header.size, header.loading_bytes}, true);
}

std::string require_raster_writer(const std::string& path, cv::Size picture) {
    // The extension of the file name, not of some folder on the way.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        throw ImageIoError(path, "the file name has no extension to choose a picture format by: "
                                 "add .fits, .tif, .png or .jpg");
    const std::string extension = lower_ascii(name.substr(dot));
    if (!cv::haveImageWriter("x" + extension))
        throw ImageIoError(path, "no picture format is known for the extension " + extension +
                                     ": use .fits, .tif, .png or .jpg");
    for (const SideLimit& limit : side_limits)
        if (extension == limit.extension && std::max(picture.width, picture.height) > limit.side)
            throw ImageIoError(path, "a " + extension + " file cannot hold a picture wider or taller than " +
                                         std::to_string(limit.side) + " pixels (this one is " + size_text(picture) +
                                         "): " + save_instead_advice(extension));
    return extension;
}

std::vector<std::uint8_t> encode_raster8(const std::string& path, const cv::Mat& bgr) {
    require_bgr8(path, bgr);
    const std::string extension = require_raster_writer(path, bgr.size());
    std::vector<std::uint8_t> bytes;
    bool ok = false;
    try {
        ok = cv::imencode(extension, bgr, bytes);
    } catch (const cv::Exception& e) {
        refuse_encoding(path, extension, bgr, &e);
    }
    if (!ok || bytes.empty()) refuse_encoding(path, extension, bgr, nullptr);
    return bytes;
}

}  // namespace quor::imageio::detail
