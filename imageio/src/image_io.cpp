/*
 * Picks the reader or encoder for a picture and hands the work to it. On loading, a FITS-like name
 * goes to the FITS reader and any other name to the raster reader. On saving, save_format_for
 * decides from the name, and the encoder, the memory estimate and the writer checks all follow
 * that one answer, so they agree. The overloads taking a path open an InputFile and forward to
 * those taking one. Nothing is kept between calls.
 */
#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"

#include "base/memory_figures.h"
#include "internal.h"
#include "imageio/memory.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>

namespace quor::imageio {

namespace {
bool ends_with(std::string_view text, std::string_view tail) {
    // The size test must come first: for a text shorter than the tail the subtraction would wrap
    // round and substr would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
}  // namespace

bool is_fits_path(std::string_view path) {
    const std::string lower = detail::lower_ascii(path);
    return ends_with(lower, ".fit") || ends_with(lower, ".fits") || ends_with(lower, ".fts");
}

bool is_fits_input_path(std::string_view path) {
    // fpack writes only FITS, so any name it gives (".fz") is one.
    std::string lower = detail::lower_ascii(path);
    if (ends_with(lower, ".fz")) return true;
    // Only the suffix goes, and the name beneath decides: "m31.fits.gz" becomes "m31.fits" and
    // passes, "m31.png.gz" becomes "m31.png" and does not.
    if (ends_with(lower, ".gz")) lower.resize(lower.size() - 3);
    return is_fits_path(lower);
}

bool is_picture_name(std::string_view path) {
    if (is_fits_input_path(path)) return true;
    const std::string lower = detail::lower_ascii(path);
    const std::size_t dot = lower.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "shots.png/readme" has no
    // extension of its own.
    if (dot == std::string::npos || lower.find('/', dot) != std::string::npos) return false;
    static constexpr std::string_view raster[] = {"png", "jpg", "jpeg", "jpe", "jp2", "tif", "tiff", "bmp", "dib",
                                                  "webp", "pbm", "pgm", "ppm", "pnm", "pxm", "pfm", "sr", "ras", "hdr", "pic"};
    const std::string_view extension = std::string_view(lower).substr(dot + 1);
    return std::find(std::begin(raster), std::end(raster), extension) != std::end(raster);
}

LoadedPicture load_picture(const InputFile& input, const std::optional<StretchRequest>& stretch) {
    if (is_fits_input_path(input.path())) return detail::read_fits_picture(input.opened(), input.path(), stretch);
    stretch::Stretched picture = detail::read_raster(input.opened(), input.path(), stretch);
    // The empty second member says there are no source header cards for a later save to carry
    // over.
    return {std::move(picture.bgr), {}, picture.curve};
}

LoadedPicture load_picture(const std::string& path) { return load_picture(InputFile(path)); }

cv::Mat load_image(const InputFile& input) { return load_picture(input).image; }

cv::Mat load_image(const std::string& path) { return load_picture(path).image; }

std::optional<std::string> read_recipe(const std::string& path) {
    if (is_fits_input_path(path)) return detail::fits_recipe(path);
    return detail::tiff_recipe(path);
}

SaveFormat save_format_for(std::string_view path) {
    // Narrower than the test for loading: "m31.fits.gz" and "m31.fz" can be read as FITS, but here
    // they fall through to raster8.
    if (is_fits_path(path)) return SaveFormat::fits;
    // ".tif" exactly: ".tiff" stays an ordinary 8-bit TIFF.
    if (ends_with(detail::lower_ascii(path), ".tif")) return SaveFormat::tiff16;
    return SaveFormat::raster8;
}

namespace {
// The streaming encoder of a format that has one.
using StreamingEncoder = void (*)(const std::string&, const cv::Mat&, const SaveNotes&, detail::Output&);
StreamingEncoder streaming_encoder(SaveFormat format) {
    switch (format) {
        case SaveFormat::fits: return detail::write_fits;
        case SaveFormat::tiff16: return detail::write_tiff16;
        case SaveFormat::raster8: break;
    }
    // Null is an answer, not an error: callers test for it and turn to encode_raster8.
    return nullptr;
}
}  // namespace

std::vector<std::uint8_t> encode_image(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes) {
    if (const StreamingEncoder encode = streaming_encoder(save_format_for(path))) {
        detail::MemoryOutput out;
        encode(path, bgr, notes, out);
        return out.take();
    }
    // The notes stop here, since the 8-bit encoder takes none.
    return detail::encode_raster8(path, bgr);
}

std::optional<PictureHeader> read_picture_header(const InputFile& input) {
    if (is_fits_input_path(input.path())) return detail::fits_picture_header(input.opened(), input.path());
    return detail::raster_picture_header(input.opened(), input.path());
}

// With a stretch, a FITS file's loading figure grows by the curve's pass, while a raster file's is
// worked out afresh, because 16-bit samples are then read at full depth.
std::optional<PictureHeader> read_picture_header(const InputFile& input, const std::optional<StretchRequest>& stretch) {
    std::optional<PictureHeader> header = read_picture_header(input);
    if (!header || !stretch) return header;
    if (is_fits_input_path(input.path()))
        header->loading_bytes += stretch::curve_pass_bytes;
    else
        header->loading_bytes = detail::stretched_loading_bytes(input.opened(), input.path(), *header);
    return header;
}

std::optional<PictureHeader> read_picture_header(const std::string& path) {
    return read_picture_header(InputFile(path));
}

std::optional<cv::Size> picture_size(const std::string& path) {
    const std::optional<PictureHeader> header = read_picture_header(path);
    if (!header) return std::nullopt;
    return header->size;
}

void require_known_picture_format(const std::string& path) {
    // A FITS name passes without the file being opened. OpenCV is asked last, for formats whose
    // header is not read here.
    if (is_fits_input_path(path) || read_picture_header(path)) return;
    if (!cv::haveImageReader(path)) throw ImageIoError(path, detail::not_a_picture);
}

void require_savable(const std::string& path, cv::Size picture) {
    if (save_format_for(path) == SaveFormat::raster8) detail::require_raster_writer(path, picture);
    require_save_target(path);
}

void require_known_format(const std::string& path) {
    // No picture is at hand yet, so the check gets an empty size.
    if (save_format_for(path) == SaveFormat::raster8) detail::require_raster_writer(path, {});
}

std::uint64_t save_memory_bytes(std::string_view path, cv::Size picture) {
    // The encoders' peaks, measured as memory_figures.h says.
    std::uint64_t per_pixel = memory_figures::encode_bytes_per_pixel;
    switch (save_format_for(path)) {
        case SaveFormat::fits:
        // The streaming encoders hold a few rows at a time, so their figure ignores the picture's
        // size.
        case SaveFormat::tiff16: return memory_figures::streaming_save_bytes;
        case SaveFormat::raster8:
            if (detail::lower_ascii(path).ends_with(".webp")) per_pixel = memory_figures::webp_encode_bytes_per_pixel;
            break;
    }
    // Negative sides count as zero before the cast, which would otherwise turn -1 into a huge
    // unsigned number.
    return per_pixel * static_cast<std::uint64_t>(std::max(picture.width, 0)) *
           static_cast<std::uint64_t>(std::max(picture.height, 0));
}

void save_image(const std::string& path, const cv::Mat& bgr, IfExists if_exists, const SaveNotes& notes) {
    // Whether encoded in memory first or straight into the new file, nothing
    // reaches the target before the whole file is written, so a failed
    // encode leaves whatever was there untouched.
    const std::uint64_t needed = save_memory_bytes(path, bgr.size());
    // Comes before any encoding, so a picture too large for memory is refused before work starts
    // or a file is made.
    require_memory(path, bgr.size(), needed);
    try {
        if (const StreamingEncoder encode = streaming_encoder(save_format_for(path))) {
            // A picture that cannot be encoded is refused before a file is made.
            detail::require_bgr8(path, bgr);
            detail::write_file_atomically(path, if_exists, [&](detail::Output& out) { encode(path, bgr, notes, out); });
        } else {
            // The argument is evaluated first, so encoding has finished before the file is
            // touched.
            write_file_atomically(path, detail::encode_raster8(path, bgr), if_exists);
        }
    } catch (const ImageIoError&) {
        // Caught ahead of the general handler so that a refusal already in words passes through
        // unchanged.
        throw;
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        // Running out of memory despite the earlier check is reported with the same figure that
        // check used.
        refuse_memory(path, bgr.size(), needed);
    }
}

}  // namespace quor::imageio
