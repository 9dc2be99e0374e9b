// Encoding a BGR picture as a single-HDU FITS file of three float planes.

#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/imgproc.hpp>

#include "imageio/fits_handle.h"
#include "imageio/image_io.h"
#include "imageio/internal.h"

namespace quor::imageio::detail {
namespace {

// cfitsio grows the caller's buffer with realloc and updates the pointer it
// was given, so the guard frees whatever the variable holds at the end.
struct MallocBuffer {
    void* data = nullptr;
    std::size_t size = 0;
    ~MallocBuffer() { std::free(data); }
};

// fits_create_img writes two COMMENT cards citing the FITS paper; the file
// carries no text of ours or of the library's, so they go.
void delete_comment_cards(fitsfile* file, const std::string& path) {
    int status = 0;
    int count = 0;
    int room = 0;
    fits_get_hdrspace(file, &count, &room, &status);
    check_fits(status, path, "cannot inspect the FITS header");
    for (int i = count; i >= 1; --i) {
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        check_fits(status, path, "cannot inspect the FITS header");
        if (std::strncmp(card, "COMMENT ", 8) == 0) {
            fits_delete_record(file, i, &status);
            check_fits(status, path, "cannot edit the FITS header");
        }
    }
}

}  // namespace

std::vector<std::uint8_t> encode_fits(const std::string& path, const cv::Mat& bgr) {
    require_bgr8(path, bgr);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

    // Built in memory so that nothing touches the target before the whole
    // file exists; the sizing is exact for one header block plus the data.
    constexpr std::size_t block = 2880;
    MallocBuffer buffer;
    const std::size_t plane = static_cast<std::size_t>(rgb.rows) * static_cast<std::size_t>(rgb.cols);
    const std::size_t data_bytes = 3 * plane * sizeof(float);
    buffer.size = block + (data_bytes + block - 1) / block * block;
    buffer.data = std::malloc(buffer.size);
    if (buffer.data == nullptr) throw std::bad_alloc();  // worded with the picture's size by save_image

    int status = 0;
    fitsfile* raw = nullptr;
    fits_create_memfile(&raw, &buffer.data, &buffer.size, block * 16, std::realloc, &status);
    FitsHandle file(raw);
    check_fits(status, path, "cannot start the FITS file");

    LONGLONG axes[3] = {rgb.cols, rgb.rows, 3};
    fits_create_imgll(file.get(), FLOAT_IMG, 3, axes, &status);
    check_fits(status, path, "cannot write the FITS header");
    delete_comment_cards(file.get(), path);

    // Cube of 3 x height x width: plane 1 red, 2 green, 3 blue, first row on
    // top (the reader's convention, so a saved file loads back unchanged).
    // Each sample is the float nearest v / 255: a true division, since
    // multiplying by a rounded 1/255 misses the last bit for many v. Written a
    // row at a time so no float copy of the whole picture is needed.
    std::vector<float> row(static_cast<std::size_t>(rgb.cols));
    LONGLONG first = 1;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < rgb.rows; ++y) {
            const cv::Vec3b* pixels = rgb.ptr<cv::Vec3b>(y);
            for (int x = 0; x < rgb.cols; ++x) row[x] = static_cast<float>(pixels[x][p]) / 255.0f;
            fits_write_img(file.get(), TFLOAT, first, static_cast<LONGLONG>(row.size()), row.data(), &status);
            check_fits(status, path, "cannot write the FITS data");
            first += static_cast<LONGLONG>(row.size());
        }
    fits_flush_file(file.get(), &status);
    check_fits(status, path, "cannot write the FITS data");

    // The end of the (padded) data unit is the end of the file.
    const auto length = static_cast<std::size_t>(hdu_address(file.get(), path).data_end);
    close_fits(file, path);

    if (length > buffer.size) throw ImageIoError(path, "the FITS file came out shorter than its header says");
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace quor::imageio::detail
