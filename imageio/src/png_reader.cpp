// PNG files decoded with libpng as OpenCV's decoder decodes them for
// imread(IMREAD_COLOR), the same calls in the same order, so the picture is
// the same byte for byte; but with handlers of our own: libpng's default
// ones print "libpng error: ..." and "libpng warning: ..." on the standard
// error, outside the program's own report. An error becomes the picture's
// refusal, in its own words; a warning (an odd colour profile, an unknown
// chunk) changes nothing in the picture and is dropped.
//
// libpng reports errors by longjmp: between each setjmp and the libpng calls
// it guards nothing but plain C data lives, and every C++ object (the
// picture, the row table) is made outside them.

#include <png.h>

#include <cstring>
#include <vector>

#include "imageio/image_io.h"
#include "internal.h"

namespace quor::imageio::detail {
namespace {

// What the handlers and the reader share: the bytes, where reading is, and
// libpng's last error.
struct PngRead {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    char error[256];
};

void fail(png_structp png, png_const_charp message) {
    auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
    std::strncpy(read->error, message != nullptr ? message : "", sizeof read->error - 1);
    png_longjmp(png, 1);
}

void note(png_structp, png_const_charp) {}

void source(png_structp png, png_bytep out, png_size_t count) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    if (read->size - read->at < count) png_error(png, "the file ends before the picture does");
    std::memcpy(out, read->data + read->at, count);
    read->at += count;
}

// libpng's structures, destroyed on every way out.
struct PngHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    ~PngHandles() { png_destroy_read_struct(&png, &info, &end); }
};

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
};

// png_read_info and the IHDR figures, as OpenCV's readHeader takes them.
bool read_header(PngHandles& h, PngRead& read, PngHeader& header) {
    if (setjmp(png_jmpbuf(h.png)) != 0) return false;
    png_set_read_fn(h.png, &read, source);
    // require_complete has checked every critical chunk's CRC on these very
    // bytes, refusing the file where one fails; checked again, the picture
    // data's would cost a twentieth of the decoding. Ancillary chunks keep
    // libpng's own handling (a failing one is dropped with a warning).
    png_set_crc_action(h.png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
    png_read_info(h.png, h.info);
    png_get_IHDR(h.png, h.info, &header.width, &header.height, &header.bit_depth, &header.color_type, nullptr, nullptr,
                 nullptr);
    return true;
}

// OpenCV's readData for a 3-channel destination of 8 bits, or of 16 where
// `deep` keeps 16-bit samples (in this machine's byte order).
bool read_rows(PngHandles& h, const PngHeader& header, bool deep, png_bytepp rows) {
    if (setjmp(png_jmpbuf(h.png)) != 0) return false;
    if (header.bit_depth == 16 && !deep) png_set_strip_16(h.png);
    else if (!(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)) png_set_swap(h.png);
    png_set_strip_alpha(h.png);
    if (header.color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
    if ((header.color_type & PNG_COLOR_MASK_COLOR) == 0 && header.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
    if (header.color_type & PNG_COLOR_MASK_COLOR) png_set_bgr(h.png);
    else png_set_gray_to_rgb(h.png);
    png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);
    png_read_image(h.png, rows);
    png_read_end(h.png, h.end);
    return true;
}

[[noreturn]] void refuse(const std::string& path, const PngRead& read) {
    throw ImageIoError(path, std::string("the PNG is damaged and cannot be decoded (") + read.error +
                                 "): check it in another program");
}

}  // namespace

cv::Mat decode_png(std::span<const std::uint8_t> bytes, const std::string& path, bool deep) {
    PngRead read{bytes.data(), bytes.size(), 0, {}};
    PngHandles h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, fail, note);
    if (h.png == nullptr) throw std::bad_alloc();
    h.info = png_create_info_struct(h.png);
    h.end = png_create_info_struct(h.png);
    if (h.info == nullptr || h.end == nullptr) throw std::bad_alloc();
    PngHeader header;
    if (!read_header(h, read, header)) refuse(path, read);
    if (header.width == 0 || header.height == 0 || header.width > INT32_MAX || header.height > INT32_MAX)
        throw ImageIoError(path, "the PNG is damaged: its header gives no size");
    const cv::Size size(static_cast<int>(header.width), static_cast<int>(header.height));
    require_within_reader_limits(path, size);
    const bool sixteen = deep && header.bit_depth == 16;
    cv::Mat bgr(size, sixteen ? CV_16UC3 : CV_8UC3);
    std::vector<png_bytep> rows(static_cast<std::size_t>(size.height));
    for (int y = 0; y < size.height; ++y) rows[static_cast<std::size_t>(y)] = bgr.ptr(y);
    if (!read_rows(h, header, sixteen, rows.data())) refuse(path, read);
    return bgr;
}

}  // namespace quor::imageio::detail
