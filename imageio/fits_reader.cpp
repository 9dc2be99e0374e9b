// Reading the primary HDU of a FITS file into an 8-bit BGR picture.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "imageio/memory.h"
#include "processing/sample_math.h"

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

// The primary header, each figure checked: the layout is one a picture can
// take, with rows and cols of at least 1; the file holds every sample the
// header announces.
struct CheckedHeader {
    int bitpix;
    Layout layout;
    std::uint64_t samples;  // in the data array: rows x cols x channels_stored
};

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

// Opens the file for reading with its name taken literally.
FitsHandle open_fits(const std::string& path) {
    detail::require_readable_file(path);
    require_fits_signature(path);

    // The diskfile call takes the name literally: brackets, a leading '!',
    // "-" or "stdin" and URL prefixes keep no special meaning.
    // cfitsio still trims leading blanks from the name; "./" in front of a
    // relative name keeps them part of it and names the same file.
    std::string literal = path.front() == '/' ? path : "./" + path;
    // cfitsio refuses names longer than its own buffer (FLEN_FILENAME), which
    // the kernel allows: such a file is opened here and handed over by the
    // name of its descriptor.
    int descriptor = -1;
    if (literal.size() >= FLEN_FILENAME - 1) {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(errno));
        literal = "/proc/self/fd/" + std::to_string(descriptor);
    }
    int status = 0;
    fitsfile* raw = nullptr;
    fits_open_diskfile(&raw, literal.c_str(), READONLY, &status);
    if (descriptor >= 0) ::close(descriptor);
    FitsHandle file(raw);
    check_fits(status, path, "cannot open as FITS");
    return file;
}

// The picture's shape from its axes, NAXIS1 first. Any number of axes may
// come in; only the shapes a picture can take come out.
Layout layout_for(const std::string& path, const std::vector<LONGLONG>& axes) {
    auto as_int = [&](LONGLONG n, const char* what) {
        if (n > INT_MAX) throw ImageIoError(path, std::string("the picture is too large: ") + what + " exceeds " + std::to_string(INT_MAX));
        return static_cast<int>(n);
    };
    if (axes.size() == 2) return {Layout::grey, as_int(axes[1], "height"), as_int(axes[0], "width"), 1};
    if (axes.size() == 3) {
        if (axes[2] == 3) return {Layout::planes, as_int(axes[1], "height"), as_int(axes[0], "width"), 3};
        if (axes[0] == 3 || axes[0] == 4)
            return {Layout::interleaved, as_int(axes[2], "height"), as_int(axes[1], "width"), static_cast<int>(axes[0])};
        throw ImageIoError(path, "unsupported FITS data shape: NAXIS = 3 with NAXIS3 = " + std::to_string(axes[2]) +
                                     " and NAXIS1 = " + std::to_string(axes[0]) +
                                     " (a 3-axis array needs 3 colour planes, or 3 or 4 samples per pixel along NAXIS1)");
    }
    throw ImageIoError(path, "unsupported FITS data shape: NAXIS = " + std::to_string(axes.size()) +
                                 " (only 2-axis grey and 3-axis colour arrays can be shown)");
}

// Step 1, the header check. Reads the primary HDU's header and checks every
// figure that a later step relies on, before anything is allocated for the
// data: the shape is one a picture can take, no axis is empty, the sample
// count cannot overflow, and the file is long enough to hold every sample.
// A damaged or hostile header can announce terabytes in a tiny file.
CheckedHeader check_header(fitsfile* file, const std::string& path) {
    // Only the primary HDU counts; a picture in an extension is not looked for.
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    fits_get_img_type(file, &bitpix, &status);
    fits_get_img_dim(file, &naxis, &status);
    check_fits(status, path, "cannot read the FITS image header");
    if (naxis == 0)
        throw ImageIoError(path, "the primary HDU holds no data array (NAXIS = 0), so there is no picture to show");
    // As many axes as the header has: every loop over them stays in bounds
    // whatever NAXIS says.
    std::vector<LONGLONG> axes(static_cast<std::size_t>(naxis));
    fits_get_img_sizell(file, naxis, axes.data(), &status);
    check_fits(status, path, "cannot read the FITS image header");
    const Layout layout = layout_for(path, axes);

    // A scale of 0 would make every sample equal to BZERO: not a picture but
    // a damaged header.
    double bscale = 1.0;
    int key_status = 0;
    fits_read_key(file, TDOUBLE, "BSCALE", &bscale, nullptr, &key_status);
    if (key_status == 0 && bscale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0, so the file is damaged");
    if (key_status != 0) fits_clear_errmsg();

    std::uint64_t samples = 1;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] < 1)
            throw ImageIoError(path, "the FITS data array holds no samples (NAXIS" + std::to_string(i + 1) + " = " +
                                         std::to_string(axes[i]) + "), so there is no picture to show");
        if (__builtin_mul_overflow(samples, static_cast<std::uint64_t>(axes[i]), &samples))
            throw ImageIoError(path, "the FITS header announces more samples than can be counted, so it is damaged");
    }

    const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(std::abs(bitpix)) / 8;
    const auto data_start = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw ImageIoError(path, "the file's size cannot be found");
    std::uint64_t data_bytes = 0;
    std::uint64_t needed_bytes = 0;
    if (__builtin_mul_overflow(samples, bytes_per_sample, &data_bytes) ||
        __builtin_add_overflow(data_bytes, data_start, &needed_bytes) ||
        needed_bytes > static_cast<std::uint64_t>(info.st_size))
        throw ImageIoError(path, "the file is truncated or damaged: its header announces " + std::to_string(samples) +
                                     " samples of " + std::to_string(bytes_per_sample) + " bytes from byte " +
                                     std::to_string(data_start) + ", but the file holds only " +
                                     std::to_string(info.st_size) + " bytes");
    return {bitpix, layout, samples};
}

// What reading needs at its peak, the finished picture included: every
// sample as a float and as a byte, the colour picture that arrange builds
// from separate planes, and the BGR result.
std::uint64_t reading_bytes(const CheckedHeader& header) {
    const Layout& layout = header.layout;
    const std::uint64_t pixels = static_cast<std::uint64_t>(layout.rows) * static_cast<std::uint64_t>(layout.cols);
    const std::uint64_t merged = layout.kind == Layout::interleaved ? 0 : 3 * pixels;
    // The staging chunk, cfitsio's buffers and the like: quor-memory measures
    // 22.0 bytes per pixel for a 4000 x 3000 colour file where the
    // per-pixel terms give 21.
    constexpr std::uint64_t fixed = std::uint64_t{16} << 20;
    return header.samples * (sizeof(float) + 1) + merged + 3 * pixels + fixed;
}

// Samples are read in slices so that the double-precision staging buffer
// stays small whatever the picture's size.
constexpr std::int64_t chunk_samples = 1 << 16;

// The smallest and the largest of the samples the stretch counts, as the
// reader gives them (BZERO and BSCALE applied in double precision). A
// floating sample counts when it is finite in single precision, as the
// single-precision stretch has always taken it: NaN, both infinities and
// values beyond single precision's range are passed over. An integer sample
// counts unless it is BLANK (or BSCALE was absurd enough to make it infinite
// in double precision): its scaled value is a real measurement even where it
// lies beyond single precision, as with BSCALE = 1e36.
struct SampleRange {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    bool any() const { return lowest <= highest; }
};

bool counts(double value, bool floating) {
    return floating ? std::isfinite(static_cast<float>(value)) : std::isfinite(value);
}

// True when the single-precision stretch gets every counted sample right:
// the extremes are finite in single precision and so is their difference,
// the largest value the subtraction of the minimum can give. Then each step
// stays finite, and the bytes are those the stretch has always given. When
// nothing counts, the picture is black either way.
bool fits_single_precision(const SampleRange& range) {
    if (!range.any()) return true;
    const float lowest = static_cast<float>(range.lowest);
    const float highest = static_cast<float>(range.highest);
    return std::isfinite(lowest) && std::isfinite(highest) && std::isfinite(highest - lowest);
}

// Reads the samples in storage order in slices, so that the double-precision
// staging buffer stays small whatever the picture's size, and hands each
// slice to `take(first, values, is_null, n)`. Precondition: `header` was
// checked against this file, so every one of its samples is there to read.
// Values come with BZERO and BSCALE applied; is_null marks BLANK integers.
template <class Take>
void for_each_slice(fitsfile* file, const CheckedHeader& header, const std::string& path, Take&& take) {
    const std::int64_t total = static_cast<std::int64_t>(header.samples);
    const std::int64_t chunk = std::min<std::int64_t>(total, chunk_samples);
    std::vector<double> values(static_cast<std::size_t>(chunk));
    std::vector<char> is_null(static_cast<std::size_t>(chunk));
    // cfitsio applies BZERO and BSCALE in double precision; reading as
    // TDOUBLE means no data type can overflow the destination.
    // Floating samples are read as stored: with a null value of 0 cfitsio
    // checks nothing, where its null check would turn subnormal values into
    // 0 and infinities into nulls. Integer samples go through the check,
    // which marks BLANK ones.
    const bool floating = header.bitpix < 0;
    int status = 0;
    for (std::int64_t first = 0; first < total; first += chunk) {
        const std::int64_t n = std::min(chunk, total - first);
        int any_null = 0;
        if (floating) {
            double no_check = 0.0;
            fits_read_img(file, TDOUBLE, first + 1, n, &no_check, values.data(), &any_null, &status);
            std::fill_n(is_null.begin(), n, char{0});
        } else {
            fits_read_imgnull(file, TDOUBLE, first + 1, n, values.data(), is_null.data(), &any_null, &status);
        }
        check_fits(status, path, "cannot read the FITS data");
        take(first, values.data(), is_null.data(), n);
    }
}

// Step 2, the samples, turned to single precision (BLANK integers become
// NaN), and the range of those the stretch counts.
std::vector<float> read_samples(fitsfile* file, const CheckedHeader& header, const std::string& path,
                                SampleRange& range) {
    std::vector<float> samples(static_cast<std::size_t>(header.samples));
    const bool floating = header.bitpix < 0;
    range = {};
    for_each_slice(file, header, path, [&](std::int64_t first, const double* values, const char* is_null, std::int64_t n) {
        float* out = samples.data() + first;
        for (std::int64_t i = 0; i < n; ++i) {
            if (is_null[i]) {
                out[i] = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            out[i] = static_cast<float>(values[i]);
            if (counts(values[i], floating)) {
                range.lowest = std::min(range.lowest, values[i]);
                range.highest = std::max(range.highest, values[i]);
            }
        }
    });
    return samples;
}

// Step 3, the stretch, for samples whose range single precision holds
// (fits_single_precision); NaN and infinities may come in. One minimum and
// one maximum over every sample of every channel, each step rounded in
// single precision. Samples that are not finite (NaN, BLANK integers, both
// infinities, and floating values beyond single precision's range, which
// became infinities on the way) are passed over by the minimum and the
// maximum and end as 0: a single infinite sample would otherwise make the
// range infinite and the whole picture black. Subnormal samples are values
// like any other, so a faint picture still spans 0..255.
std::vector<std::uint8_t> stretch_to_8bit(std::vector<float>& samples) {
    constexpr float passed_over = std::numeric_limits<float>::quiet_NaN();
    float lowest = passed_over;
    for (float& s : samples) {
        if (!std::isfinite(s)) {
            s = passed_over;
        } else if (std::isnan(lowest) || s < lowest) {
            lowest = s;
        }
    }

    // The range is finite, so no finite sample overflows here.
    float highest = passed_over;
    for (float& s : samples) {
        s = s - lowest;
        if (std::isfinite(s) && (std::isnan(highest) || s > highest)) highest = s;
    }

    std::vector<std::uint8_t> out(samples.size());
    const bool divide = highest > 0.0f;  // false when all equal or none finite
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = samples[i];
        if (divide) s = s / highest;
        s = s * 255.0f;
        // 127.5 gives 127, never 128; NaN gives 0.
        out[i] = sample::clamp_truncate(s);
    }
    return out;
}

// Step 3 where single precision cannot hold the range: the same steps in
// double precision over the samples as the reader gives them, reading them
// from the file again. Only the range decides this, so every picture whose
// range single precision holds keeps its bytes. A range beyond even double
// precision (integers under an absurd BSCALE) is stretched at half scale,
// exact for every value it can tell from 0.
std::vector<std::uint8_t> stretch_to_8bit_in_double(fitsfile* file, const CheckedHeader& header,
                                                    const std::string& path, const SampleRange& range) {
    const bool floating = header.bitpix < 0;
    const double scale = std::isfinite(range.highest - range.lowest) ? 1.0 : 0.5;
    const double lowest = range.lowest * scale;
    const double span = range.highest * scale - lowest;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(header.samples));
    for_each_slice(file, header, path, [&](std::int64_t first, const double* values, const char* is_null, std::int64_t n) {
        std::uint8_t* bytes = out.data() + first;
        for (std::int64_t i = 0; i < n; ++i) {
            if (is_null[i] || !counts(values[i], floating)) {
                bytes[i] = 0;
                continue;
            }
            double s = values[i] * scale - lowest;
            if (span > 0.0) s = s / span;
            bytes[i] = sample::clamp_truncate(s * 255.0);
        }
    });
    return out;
}

// Step 4, the arrangement. Precondition: `stretched` holds the layout's
// rows x cols x channels_stored samples in storage order (NAXIS1 fastest).
// Gives the BGR picture by the colour-plane convention.
cv::Mat arrange(const Layout& layout, std::vector<std::uint8_t>& stretched) {
    CV_Assert(stretched.size() == static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.cols) *
                                      static_cast<std::size_t>(layout.channels_stored));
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

cv::Size detail::fits_picture_size(const std::string& path) {
    FitsHandle file = open_fits(path);
    const Layout layout = check_header(file.get(), path).layout;
    return {layout.cols, layout.rows};
}

// The steps in order: the header check, the samples, the stretch, the
// arrangement. The file is closed before the stretch, except where the
// stretch must read the samples again in double precision; nothing after
// the stretch touches the file.
cv::Mat read_fits(const std::string& path) {
    FitsHandle file = open_fits(path);
    const CheckedHeader header = check_header(file.get(), path);
    const cv::Size size(header.layout.cols, header.layout.rows);
    const std::uint64_t reading = reading_bytes(header);
    require_memory(path, size, reading);
    try {
        SampleRange range;
        std::vector<float> samples = read_samples(file.get(), header, path, range);
        std::vector<std::uint8_t> stretched;
        if (fits_single_precision(range)) {
            detail::close_fits(file, path);
            stretched = stretch_to_8bit(samples);
        } else {
            samples = {};
            stretched = stretch_to_8bit_in_double(file.get(), header, path, range);
            detail::close_fits(file, path);
        }
        samples = {};
        return arrange(header.layout, stretched);
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        throw ImageIoError(path, memory_refusal(size, reading, available_memory_bytes()));
    }
}

}  // namespace quor::imageio
