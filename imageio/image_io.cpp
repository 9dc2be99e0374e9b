#include "imageio/image_io.h"

#include "imageio/internal.h"

namespace quor::imageio {

namespace {
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
}  // namespace

bool is_fits_path(std::string_view path) {
    const std::string lower = detail::lower_ascii(path);
    return ends_with(lower, ".fit") || ends_with(lower, ".fits") || ends_with(lower, ".fts");
}

cv::Mat load_image(const std::string& path) {
    return is_fits_path(path) ? read_fits(path) : detail::read_raster(path);
}

SaveFormat save_format_for(std::string_view path) {
    if (is_fits_path(path)) return SaveFormat::fits;
    // ".tif" exactly: ".tiff" stays an ordinary 8-bit TIFF.
    if (ends_with(detail::lower_ascii(path), ".tif")) return SaveFormat::tiff16;
    return SaveFormat::raster8;
}

std::vector<std::uint8_t> encode_image(const std::string& path, const cv::Mat& bgr) {
    switch (save_format_for(path)) {
        case SaveFormat::fits: return detail::encode_fits(path, bgr);
        case SaveFormat::tiff16: return detail::encode_tiff16(path, bgr);
        case SaveFormat::raster8: break;
    }
    return detail::encode_raster8(path, bgr);
}

void save_image(const std::string& path, const cv::Mat& bgr) {
    // Everything is encoded before the target is touched, so a failed encode
    // leaves whatever was there untouched.
    write_file_atomically(path, encode_image(path, bgr));
}

}  // namespace quor::imageio
