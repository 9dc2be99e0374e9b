// Reading the primary HDU of a FITS file into an 8-bit BGR picture.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "imageio/fits_handle.h"
#include "imageio/image_io.h"
#include "imageio/internal.h"

namespace quor::imageio {
namespace {

using detail::check_fits;
using detail::FitsHandle;

// Going from cfitsio's doubles to floats relies on IEEE rounding, with
// out-of-range magnitudes becoming infinities that the stretch then handles.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// How the samples become a picture, decided from the axes alone.
struct Layout {
    enum Kind { grey, planes, interleaved } kind;
    int rows;
    int cols;
    int channels_stored;  // samples per pixel in the data (4 for RGBA)
};

// Samples are read in slices so that the double-precision staging buffer
// stays small whatever the picture's size.
constexpr std::int64_t chunk_samples = 1 << 16;

Layout layout_for(const std::string& path, int naxis, const LONGLONG* naxes) {
    auto as_int = [&](LONGLONG n, const char* what) {
        if (n > INT_MAX) throw ImageIoError(path, std::string("the picture is too large: ") + what + " exceeds " + std::to_string(INT_MAX));
        return static_cast<int>(n);
    };
    if (naxis == 2) return {Layout::grey, as_int(naxes[1], "height"), as_int(naxes[0], "width"), 1};
    if (naxis == 3) {
        if (naxes[2] == 3) return {Layout::planes, as_int(naxes[1], "height"), as_int(naxes[0], "width"), 3};
        if (naxes[0] == 3 || naxes[0] == 4)
            return {Layout::interleaved, as_int(naxes[2], "height"), as_int(naxes[1], "width"), static_cast<int>(naxes[0])};
        throw ImageIoError(path, "unsupported FITS data shape: NAXIS = 3 with NAXIS3 = " + std::to_string(naxes[2]) +
                                     " and NAXIS1 = " + std::to_string(naxes[0]) +
                                     " (a 3-axis array needs 3 colour planes, or 3 or 4 samples per pixel along NAXIS1)");
    }
    throw ImageIoError(path, "unsupported FITS data shape: NAXIS = " + std::to_string(naxis) +
                                 " (only 2-axis grey and 3-axis colour arrays can be shown)");
}

// The linear stretch to 0..255: one minimum and one maximum over every sample
// of every channel, NaN passed over, each step rounded in single precision.
// NaN samples (including BLANK ones) end as 0, a fixed choice that makes them
// black like the darkest data.
std::vector<std::uint8_t> stretch_to_8bit(std::vector<float>& samples) {
    float lowest = std::numeric_limits<float>::quiet_NaN();
    for (float s : samples)
        if (!std::isnan(s) && (std::isnan(lowest) || s < lowest)) lowest = s;

    float highest = std::numeric_limits<float>::quiet_NaN();
    for (float& s : samples) {
        s = s - lowest;
        if (!std::isnan(s) && (std::isnan(highest) || s > highest)) highest = s;
    }

    std::vector<std::uint8_t> out(samples.size());
    const bool divide = highest > 0.0f;  // false when all equal or all NaN
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = samples[i];
        if (divide) s = s / highest;
        s = s * 255.0f;
        // Clamp, then truncate toward zero: 127.5 gives 127, never 128.
        out[i] = std::isnan(s) ? std::uint8_t{0} : static_cast<std::uint8_t>(std::clamp(s, 0.0f, 255.0f));
    }
    return out;
}

// A FITS file begins with the SIMPLE card. Anything else is refused before
// cfitsio sees it: cfitsio would inflate gzip, compress, zip or bzip2 data in
// memory, whatever its size, before any of our checks could run.
void require_fits_signature(const std::string& path) {
    std::array<char, 80> head{};
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) throw ImageIoError(path, "the file is empty");
    const auto starts_with = [&](std::string_view magic) {
        return n >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    for (std::string_view magic : {std::string_view("\x1f\x8b", 2), std::string_view("\x1f\x9d", 2),
                                   std::string_view("\x1f\x1e", 2), std::string_view("\x1f\xa0", 2),
                                   std::string_view("PK\x03\x04", 4), std::string_view("BZh", 3)})
        if (starts_with(magic))
            throw ImageIoError(path, "the file is compressed; only plain (uncompressed) FITS files can be read");
    if (!starts_with("SIMPLE  ="))
        throw ImageIoError(path, "not a FITS file: it does not begin with the SIMPLE keyword");
}

cv::Mat arrange(const Layout& layout, std::vector<std::uint8_t>& stretched) {
    const int rows = layout.rows;
    const int cols = layout.cols;
    cv::Mat rgb;
    switch (layout.kind) {
        case Layout::grey: {
            cv::Mat grey(rows, cols, CV_8UC1, stretched.data());
            cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
            break;
        }
        case Layout::planes: {
            // Plane 1 red, 2 green, 3 blue; the first stored row is the top
            // row, so no flip.
            const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
            std::vector<cv::Mat> channels;
            for (int p = 0; p < 3; ++p) channels.emplace_back(rows, cols, CV_8UC1, stretched.data() + p * plane);
            cv::merge(channels, rgb);
            break;
        }
        case Layout::interleaved:
            rgb = cv::Mat(rows, cols, CV_8UC(layout.channels_stored), stretched.data());
            break;
    }
    // RGB2BGR also drops a fourth (alpha) channel, after it has taken part in
    // the stretch.
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

}  // namespace

cv::Mat read_fits(const std::string& path) {
    detail::require_readable_file(path);
    require_fits_signature(path);

    // The diskfile call takes the name literally: brackets, a leading '!',
    // "-" or "stdin" and URL prefixes keep no special meaning.
    // cfitsio still trims leading blanks from the name; "./" in front of a
    // relative name keeps them part of it and names the same file.
    const std::string literal = path.front() == '/' ? path : "./" + path;
    int status = 0;
    fitsfile* raw = nullptr;
    fits_open_diskfile(&raw, literal.c_str(), READONLY, &status);
    FitsHandle file(raw);
    check_fits(status, path, "cannot open as FITS");

    // Only the primary HDU counts; a picture in an extension is not looked for.
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[3] = {0, 0, 0};
    fits_get_img_paramll(file.get(), 3, &bitpix, &naxis, naxes, &status);
    check_fits(status, path, "cannot read the FITS image header");
    if (naxis == 0) throw ImageIoError(path, "the primary HDU holds no data array (NAXIS = 0)");

    const Layout layout = layout_for(path, naxis, naxes);

    // A scale of 0 would make every sample equal to BZERO: not a picture but
    // a damaged header.
    double bscale = 1.0;
    int key_status = 0;
    fits_read_key(file.get(), TDOUBLE, "BSCALE", &bscale, nullptr, &key_status);
    if (key_status == 0 && bscale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0");
    if (key_status != 0) fits_clear_errmsg();

    // Check what the header claims before trusting it with an allocation: a
    // damaged or hostile header can announce terabytes in a tiny file.
    std::uint64_t count = 1;
    for (int i = 0; i < naxis; ++i) {
        if (naxes[i] < 1)
            throw ImageIoError(path, "the FITS data array holds no samples (NAXIS" + std::to_string(i + 1) +
                                         " = " + std::to_string(naxes[i]) + ")");
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(naxes[i]), &count))
            throw ImageIoError(path, "the FITS header announces more samples than can be counted");
    }
    const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(std::abs(bitpix)) / 8;
    std::uint64_t data_bytes = 0;
    std::uint64_t needed_bytes = 0;
    LONGLONG head_start = 0;
    LONGLONG data_start = 0;
    LONGLONG data_end = 0;
    fits_get_hduaddrll(file.get(), &head_start, &data_start, &data_end, &status);
    check_fits(status, path, "cannot locate the FITS data");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw ImageIoError(path, "cannot find the file's size");
    if (__builtin_mul_overflow(count, bytes_per_sample, &data_bytes) ||
        __builtin_add_overflow(data_bytes, static_cast<std::uint64_t>(data_start), &needed_bytes) ||
        needed_bytes > static_cast<std::uint64_t>(info.st_size))
        throw ImageIoError(path, "the file is truncated or damaged: its header announces " + std::to_string(count) +
                                     " samples of " + std::to_string(bytes_per_sample) + " bytes from byte " +
                                     std::to_string(data_start) + ", but the file holds only " +
                                     std::to_string(info.st_size) + " bytes");
    std::size_t float_bytes = 0;
    if (count > std::numeric_limits<std::size_t>::max() ||
        __builtin_mul_overflow(static_cast<std::size_t>(count), sizeof(float), &float_bytes))
        throw ImageIoError(path, "the picture is too large to hold in memory");

    // cfitsio applies BZERO and BSCALE in double precision; reading as TDOUBLE
    // means no data type can overflow the destination. The null flags mark
    // BLANK integers and NaN floats alike; both become NaN so the stretch
    // passes over them.
    std::vector<float> samples(static_cast<std::size_t>(count));
    const std::int64_t total = static_cast<std::int64_t>(count);
    const std::int64_t chunk = std::min<std::int64_t>(total, chunk_samples);
    std::vector<double> values(static_cast<std::size_t>(chunk));
    std::vector<char> is_null(static_cast<std::size_t>(chunk));
    for (std::int64_t first = 0; first < total; first += chunk) {
        const std::int64_t n = std::min(chunk, total - first);
        int any_null = 0;
        fits_read_imgnull(file.get(), TDOUBLE, first + 1, n, values.data(), is_null.data(), &any_null, &status);
        check_fits(status, path, "cannot read the FITS data");
        float* out = samples.data() + first;
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = is_null[i] ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(values[i]);
    }
    // Nothing after this touches the file.
    detail::close_fits(file, path);

    std::vector<std::uint8_t> stretched = stretch_to_8bit(samples);
    samples = {};
    return arrange(layout, stretched);
}

}  // namespace quor::imageio
