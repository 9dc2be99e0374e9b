// Reading the primary HDU of a FITS file into an 8-bit BGR picture.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fits_handle.h"
#include "fits_header.h"
#include "fits_kernel.h"
#include "imageio/fits_samples.h"
#include "imageio/image_io.h"
#include "internal.h"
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
    detail::ImageScaling scaling;
    std::uint64_t data_start;  // the first sample's byte in the file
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
// count cannot overflow, and a file of `file_size` bytes is long enough to
// hold every sample. A damaged or hostile header can announce terabytes in a
// tiny file.
CheckedHeader check_header(fitsfile* file, const std::string& path, std::uint64_t file_size) {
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
    const detail::ImageScaling scaling = detail::image_scaling(file, path);
    if (scaling.scale == 0.0) throw ImageIoError(path, "the header's BSCALE is 0, so the file is damaged");

    std::uint64_t samples = 1;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] < 1)
            throw ImageIoError(path, "the FITS data array holds no samples (NAXIS" + std::to_string(i + 1) + " = " +
                                         std::to_string(axes[i]) + "), so there is no picture to show");
        if (__builtin_mul_overflow(samples, static_cast<std::uint64_t>(axes[i]), &samples))
            throw ImageIoError(path, "the FITS header announces more samples than can be counted, so it is damaged");
    }

    const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(std::abs(bitpix)) / 8;
    const auto data_unit = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_start);
    std::uint64_t data_start = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t needed_bytes = 0;
    if (scaling.offset < 0 || __builtin_add_overflow(data_unit, static_cast<std::uint64_t>(scaling.offset), &data_start) ||
        __builtin_mul_overflow(samples, bytes_per_sample, &data_bytes) ||
        __builtin_add_overflow(data_bytes, data_start, &needed_bytes) || needed_bytes > file_size)
        throw ImageIoError(path, "the file is truncated or damaged: its header announces " + std::to_string(samples) +
                                     " samples of " + std::to_string(bytes_per_sample) + " bytes from byte " +
                                     std::to_string(data_start) + ", but the file holds only " +
                                     std::to_string(file_size) + " bytes");
    return {bitpix, layout, samples, scaling, data_start};
}

// ---- Where the samples come from --------------------------------------------

// How many samples of one channel the passes take at a time: their buffers
// stay within a core's own cache, and reads are large enough that the calls
// cost little beside the copying (2^16 loads a 24 MP float32 file 3 % faster
// than 2^15, and as fast as 2^17).
constexpr std::size_t block_samples = std::size_t{1} << 16;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The samples of a checked header, in storage order, a block at a time.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Samples first .. first + n - 1, n at most block_samples, each as
    // cfitsio gives it in double precision (NaN for BLANK integers), or that
    // value rounded to single precision.
    virtual void read(std::uint64_t first, std::size_t n, double* out) = 0;
    virtual void read(std::uint64_t first, std::size_t n, float* out) = 0;

    // The two passes over those samples in single precision: their
    // extremes, and their stretch to bytes. `scratch` holds block_samples
    // floats.
    virtual void add_extremes(std::uint64_t first, std::size_t n, float* scratch, fits_kernel::Extremes& extremes) {
        read(first, n, scratch);
        fits_kernel::add_extremes(scratch, n, extremes);
    }
    virtual void stretch(std::uint64_t first, std::size_t n, float* scratch, const fits_kernel::Stretch& s,
                         std::uint8_t* out) {
        read(first, n, scratch);
        fits_kernel::stretch(scratch, n, s, out);
    }
};

// Through cfitsio: any scaling. Used where BSCALE is not 1, since there
// cfitsio's own arithmetic decides the last bit (it multiplies and adds, and
// some builds of it fuse the two into one rounding).
class CfitsioSource final : public SampleSource {
public:
    CfitsioSource(fitsfile* file, const CheckedHeader& header, const std::string& path)
        : file_(file), floating_(header.bitpix < 0), path_(path), values_(block_samples), is_null_(block_samples) {}

    void read(std::uint64_t first, std::size_t n, double* out) override {
        int any_null = 0;
        int status = 0;
        // cfitsio applies BZERO and BSCALE in double precision; reading as
        // TDOUBLE means no data type can overflow the destination. Floating
        // samples are read as stored: with a null value of 0 cfitsio checks
        // nothing, where its null check would turn subnormal values into 0
        // and infinities into nulls. Integer samples go through the check,
        // which marks BLANK ones.
        const auto from = static_cast<LONGLONG>(first + 1);
        const auto count = static_cast<LONGLONG>(n);
        if (floating_) {
            double no_check = 0.0;
            fits_read_img(file_, TDOUBLE, from, count, &no_check, out, &any_null, &status);
        } else {
            fits_read_imgnull(file_, TDOUBLE, from, count, out, is_null_.data(), &any_null, &status);
        }
        check_fits(status, path_, "cannot read the FITS data");
        if (any_null != 0 && !floating_)
            for (std::size_t i = 0; i < n; ++i)
                if (is_null_[i]) out[i] = nan_value;
    }

    void read(std::uint64_t first, std::size_t n, float* out) override {
        read(first, n, values_.data());
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(values_[i]);
    }

private:
    fitsfile* file_;
    bool floating_;
    const std::string& path_;
    std::vector<double> values_;
    std::vector<char> is_null_;
};

// Our own reading of the data unit: one contiguous big-endian array at the
// header's data start. Serves every BITPIX where BSCALE is 1, giving exactly
// what cfitsio gives (getcol*.c): the stored value plus BZERO in double
// precision, one rounding, which no build can fuse; with cfitsio's special
// case for unsigned 64-bit integers (BZERO = 2^63), whose values it converts
// straight from the unsigned number; and BLANK only where cfitsio checks it.
class RawSource final : public SampleSource {
public:
    RawSource(int descriptor, const CheckedHeader& header, const std::string& path)
        : descriptor_(descriptor),
          bitpix_(header.bitpix),
          width_(static_cast<std::size_t>(std::abs(header.bitpix)) / 8),
          start_(header.data_start),
          total_(header.samples),
          zero_(header.scaling.zero),
          path_(path),
          raw_(block_samples * width_) {
        const LONGLONG blank = header.scaling.blank;
        const bool defined = blank != detail::ImageScaling::no_blank;
        switch (bitpix_) {
            case 8: check_blank_ = defined && blank >= 0 && blank <= 255; break;
            case 16: check_blank_ = defined && blank >= SHRT_MIN && blank <= SHRT_MAX; break;
            case 32:
            case 64: check_blank_ = defined; break;
            default: check_blank_ = false;  // floating samples: read as stored
        }
        // cfitsio compares a 32-bit sample with BLANK cut to 32 bits.
        blank_ = bitpix_ == 32 ? static_cast<std::int32_t>(blank) : blank;
        unsigned64_ = bitpix_ == 64 && zero_ == 9223372036854775808.0;
        // The vector loops, where they give the same values.
        const bool whole_zero = std::abs(zero_) <= 0x1p30 && std::floor(zero_) == zero_;
        using fits_kernel::Decoding;
        if (bitpix_ == -32 && zero_ == 0.0) fast_ = Decoding{Decoding::f32};
        if (bitpix_ == 32 && zero_ == 0.0) fast_ = Decoding{Decoding::i32};
        if (bitpix_ == 16 && whole_zero) fast_ = Decoding{Decoding::i16};
        if (bitpix_ == 8 && whole_zero) fast_ = Decoding{Decoding::u8};
        if (fast_) {
            fast_->zero = whole_zero ? static_cast<std::int32_t>(zero_) : 0;
            fast_->check_blank = check_blank_;
            fast_->blank = check_blank_ ? static_cast<std::int32_t>(blank_) : 0;
        }
    }

    void read(std::uint64_t first, std::size_t n, double* out) override {
        const std::uint8_t* in = fetch(first, n);
        for (std::size_t i = 0; i < n; ++i) out[i] = value(in + i * width_);
    }

    void read(std::uint64_t first, std::size_t n, float* out) override {
        const std::uint8_t* in = fetch(first, n);
        if (fast_) {
            fits_kernel::decode(*fast_, in, n, out);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(value(in + i * width_));
    }

    // The vector loops work on the stored samples straight away.
    void add_extremes(std::uint64_t first, std::size_t n, float* scratch, fits_kernel::Extremes& extremes) override {
        if (!fast_) return SampleSource::add_extremes(first, n, scratch, extremes);
        fits_kernel::add_extremes(*fast_, fetch(first, n), n, extremes);
    }
    void stretch(std::uint64_t first, std::size_t n, float* scratch, const fits_kernel::Stretch& s,
                 std::uint8_t* out) override {
        if (!fast_) return SampleSource::stretch(first, n, scratch, s, out);
        fits_kernel::stretch(*fast_, fetch(first, n), n, s, out);
    }

private:
    // The raw bytes of samples first .. first + n - 1. The header check
    // found them all in the file, but the file may have been cut since:
    // every read is checked, and nothing past what it gave is used.
    const std::uint8_t* fetch(std::uint64_t first, std::size_t n) {
        CV_Assert(n <= block_samples && first <= total_ && n <= total_ - first);
        const std::size_t size = n * width_;
        const std::uint64_t at = start_ + first * width_;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(descriptor_, raw_.data() + done, size - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                throw ImageIoError(path_, std::string("cannot read the FITS data: ") + std::strerror(errno));
            if (got == 0)
                throw ImageIoError(path_, "the file became shorter while it was read: it ends at byte " +
                                              std::to_string(at + done) +
                                              ", before the samples its header announces; it may still be being "
                                              "written, so try again once it is complete");
            done += static_cast<std::size_t>(got);
        }
        return raw_.data();
    }

    static std::uint64_t big_endian(const std::uint8_t* p, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
        return v;
    }

    // One sample's value, as cfitsio's fffXXr8 gives it with BSCALE = 1.
    double value(const std::uint8_t* p) const {
        const std::uint64_t bits = big_endian(p, width_);
        std::int64_t stored = 0;  // integers
        double stored_value = 0;  // its value, or the floating sample
        switch (bitpix_) {
            case 8: stored = static_cast<std::int64_t>(bits); break;
            case 16: stored = static_cast<std::int16_t>(bits); break;
            case 32: stored = static_cast<std::int32_t>(bits); break;
            case 64: stored = static_cast<std::int64_t>(bits); break;
            case -32: stored_value = std::bit_cast<float>(static_cast<std::uint32_t>(bits)); break;
            default: stored_value = std::bit_cast<double>(bits); break;
        }
        if (bitpix_ > 0) {
            if (check_blank_ && stored == blank_) return nan_value;
            if (unsigned64_) return static_cast<double>(static_cast<std::uint64_t>(stored) ^ (std::uint64_t{1} << 63));
            stored_value = static_cast<double>(stored);
        }
        // With BZERO 0 cfitsio copies the value: -0.0 stays -0.0.
        return zero_ == 0.0 ? stored_value : stored_value + zero_;
    }

    int descriptor_;
    int bitpix_;
    std::size_t width_;
    std::uint64_t start_;
    std::uint64_t total_;
    double zero_;
    const std::string& path_;
    std::vector<std::uint8_t> raw_;
    bool check_blank_ = false;
    std::int64_t blank_ = 0;
    bool unsigned64_ = false;
    std::optional<fits_kernel::Decoding> fast_;
};

// A FITS file open for reading its primary HDU: the header checked, and
// the source of its samples. cfitsio reads the header; where BSCALE is 1 the
// samples are read through a descriptor of our own, and cfitsio's handle is
// closed at once.
class OpenFits {
public:
    explicit OpenFits(const std::string& path) : path_(path), file_(open_fits(path)) {
        // O_NONBLOCK: should a pipe have taken the file's place since it was
        // checked, opening it must not wait for a writer.
        descriptor_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor_.fd < 0)
            throw ImageIoError(path, std::string("the file cannot be read: ") + std::strerror(errno));
        struct stat info {};
        if (::fstat(descriptor_.fd, &info) != 0 || !S_ISREG(info.st_mode))
            throw ImageIoError(path, "this is not a regular file");
        header_ = check_header(file_.get(), path, static_cast<std::uint64_t>(info.st_size));
        cards_ = detail::header_cards(file_.get(), path);
        if (header_.scaling.scale == 1.0) {
            detail::close_fits(file_, path);
            // Both passes read the data unit in order.
            ::posix_fadvise(descriptor_.fd, static_cast<off_t>(header_.data_start), 0, POSIX_FADV_SEQUENTIAL);
            source_ = std::make_unique<RawSource>(descriptor_.fd, header_, path_);
        } else {
            source_ = std::make_unique<CfitsioSource>(file_.get(), header_, path_);
        }
    }

    const CheckedHeader& header() const { return header_; }
    // The picture HDU's header, as it stands in the file.
    const std::vector<std::string>& cards() const { return cards_; }
    SampleSource& samples() { return *source_; }

    // Ends the hold on the file, reporting a failed close.
    void close() {
        source_.reset();
        if (file_) detail::close_fits(file_, path_);
        descriptor_.close();
    }

private:
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() { close(); }
        void close() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };

    std::string path_;
    FitsHandle file_;
    Descriptor descriptor_;
    CheckedHeader header_{};
    std::vector<std::string> cards_;
    std::unique_ptr<SampleSource> source_;
};

// ---- The stretch ------------------------------------------------------------

// Whether a sample counts in the minimum and the maximum, by its value in
// double precision as the reader gives it. A floating sample counts when it
// is finite in single precision, as the single-precision stretch has always
// taken it: NaN, both infinities and values beyond single precision's range
// are passed over. An integer sample counts unless it is BLANK (NaN here) or
// BSCALE was absurd enough to make it infinite in double precision: its
// scaled value is a real measurement even beyond single precision, as with
// BSCALE = 1e36.
bool counts(double value, bool floating) {
    return floating ? std::isfinite(static_cast<float>(value)) : std::isfinite(value);
}

// The linear stretch of all samples to 0..255, decided by the first pass.
// In single precision wherever that precision holds the range of the
// samples that count: the extremes are finite in it and so is their
// difference, the largest value the subtraction of the minimum can give, so
// that no step overflows. Otherwise the same steps run in double precision
// over the values as the reader gives them; only the range decides this, so
// every picture whose range single precision holds keeps its bytes.
struct StretchPlan {
    bool single = true;
    fits_kernel::Stretch in_single{0.0f, 0.0f, false};
    // In double precision: each counted value v becomes
    // ((v * scale - lowest) / span) * 255 (the division only where span > 0).
    // scale is 1, or 1/2 where the range exceeds even double precision
    // (integers under an absurd BSCALE): exact for every value it can tell
    // from 0.
    double scale = 1.0;
    double lowest = 0.0;
    double span = 0.0;
};

// Step 2, the first pass: the minimum and the maximum.
StretchPlan plan_stretch(SampleSource& source, const CheckedHeader& header, std::vector<float>& floats,
                         std::vector<double>& doubles) {
    const bool floating = header.bitpix < 0;
    fits_kernel::Extremes extremes = fits_kernel::start_extremes();
    for (std::uint64_t first = 0; first < header.samples; first += block_samples) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, header.samples - first));
        source.add_extremes(first, n, floats.data(), extremes);
    }
    StretchPlan plan;
    const bool any = extremes.lowest <= extremes.highest;
    // An infinite integer is a value scaled beyond single precision.
    const bool beyond_single = !floating && extremes.any_infinite;
    if (!beyond_single && (!any || std::isfinite(extremes.highest - extremes.lowest))) {
        if (any) {
            const float span = extremes.highest - extremes.lowest;
            plan.in_single = {extremes.lowest, span, span > 0.0f};
        }
        return plan;
    }

    // The range in double precision: a third reading, for these pictures
    // alone.
    doubles.resize(block_samples);
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (std::uint64_t first = 0; first < header.samples; first += block_samples) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, header.samples - first));
        source.read(first, n, doubles.data());
        for (std::size_t i = 0; i < n; ++i)
            if (counts(doubles[i], floating)) {
                lowest = std::min(lowest, doubles[i]);
                highest = std::max(highest, doubles[i]);
            }
    }
    plan.single = false;
    if (lowest <= highest) {
        plan.scale = std::isfinite(highest - lowest) ? 1.0 : 0.5;
        plan.lowest = lowest * plan.scale;
        plan.span = highest * plan.scale - plan.lowest;
    }
    return plan;
}

// Step 3, the second pass: samples first .. first + n - 1 stretched to
// bytes.
class Stretcher {
public:
    Stretcher(SampleSource& source, const StretchPlan& plan, bool floating, std::vector<float>& floats,
              std::vector<double>& doubles)
        : source_(source), plan_(plan), floating_(floating), floats_(floats), doubles_(doubles) {}

    void operator()(std::uint64_t first, std::size_t n, std::uint8_t* out) {
        if (plan_.single) {
            source_.stretch(first, n, floats_.data(), plan_.in_single, out);
            return;
        }
        source_.read(first, n, doubles_.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double v = doubles_[i];
            if (!counts(v, floating_)) {
                out[i] = 0;
                continue;
            }
            double x = v * plan_.scale - plan_.lowest;
            if (plan_.span > 0.0) x = x / plan_.span;
            out[i] = sample::clamp_truncate(x * 255.0);
        }
    }

private:
    SampleSource& source_;
    const StretchPlan& plan_;
    bool floating_;
    std::vector<float>& floats_;
    std::vector<double>& doubles_;
};

// Step 4, the arrangement, during the second pass: each block of pixels is
// stretched and written straight into the BGR picture by the colour-plane
// convention (planes 1, 2, 3 red, green, blue; grey to all three; the
// samples along NAXIS1 red, green, blue and a fourth dropped after it took
// part in the stretch). The first stored row is the top row: no flip.
cv::Mat stretch_into_picture(const Layout& layout, Stretcher& stretch_block) {
    cv::Mat bgr(layout.rows, layout.cols, CV_8UC3);
    CV_Assert(bgr.isContinuous());
    std::uint8_t* out = bgr.data;
    const std::uint64_t pixels = static_cast<std::uint64_t>(layout.rows) * static_cast<std::uint64_t>(layout.cols);
    std::vector<std::uint8_t> bytes(3 * block_samples);
    std::uint8_t* const channel[3] = {bytes.data(), bytes.data() + block_samples, bytes.data() + 2 * block_samples};
    const auto stored = static_cast<std::uint64_t>(layout.channels_stored);
    // Pixels per block: interleaved samples share one channel's buffer.
    const std::uint64_t step = layout.kind == Layout::interleaved ? block_samples / stored : block_samples;
    for (std::uint64_t first = 0; first < pixels; first += step) {
        const auto n = static_cast<std::size_t>(std::min(step, pixels - first));
        std::uint8_t* to = out + 3 * first;
        switch (layout.kind) {
            case Layout::grey:
                stretch_block(first, n, channel[0]);
                fits_kernel::planes_to_bgr(channel[0], channel[0], channel[0], n, to);
                break;
            case Layout::planes:
                for (std::uint64_t p = 0; p < 3; ++p) stretch_block(p * pixels + first, n, channel[p]);
                fits_kernel::planes_to_bgr(channel[0], channel[1], channel[2], n, to);
                break;
            case Layout::interleaved:
                stretch_block(first * stored, n * static_cast<std::size_t>(stored), channel[0]);
                fits_kernel::rgb_to_bgr(channel[0], n, layout.channels_stored, to);
                break;
        }
    }
    return bgr;
}

// What reading needs at its peak, the finished picture included: the BGR
// picture, which the second pass writes straight into, and the blocks of
// the two passes. quor-memory measures 37.6 MiB for a 4000 x 3000 colour
// file (3.29 bytes per pixel): the picture's 34.3 MiB and 3.3 MiB besides;
// 6.1 MiB at 1000 x 1000. bench/load_peak_memory.sh measures 1.03 times the
// picture at 6000 x 4000, float32 and int16 alike.
std::uint64_t reading_bytes(const CheckedHeader& header) {
    const Layout& layout = header.layout;
    const std::uint64_t pixels = static_cast<std::uint64_t>(layout.rows) * static_cast<std::uint64_t>(layout.cols);
    // The blocks (raw, single and double precision, bytes), cfitsio's
    // buffers and the like.
    constexpr std::uint64_t fixed = std::uint64_t{4} << 20;
    return 3 * pixels + fixed;
}

// How the picture's axes become the saved cube's.
detail::SourceAxes source_axes(const Layout& layout) {
    switch (layout.kind) {
        case Layout::grey: return detail::SourceAxes::grey;
        case Layout::planes: return detail::SourceAxes::planes;
        case Layout::interleaved: break;
    }
    return detail::SourceAxes::interleaved;
}

// Every sample of the file as the source gives it.
template <class T>
std::vector<T> all_samples(const std::string& path) {
    OpenFits fits(path);
    const std::uint64_t total = fits.header().samples;
    require_memory(path, {fits.header().layout.cols, fits.header().layout.rows}, total * sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(total));
    for (std::uint64_t first = 0; first < total; first += block_samples)
        fits.samples().read(first, static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first)),
                            out.data() + first);
    fits.close();
    return out;
}

}  // namespace

PictureHeader detail::fits_picture_header(const std::string& path) {
    FitsHandle file = open_fits(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw ImageIoError(path, "the file's size cannot be found");
    const CheckedHeader header = check_header(file.get(), path, static_cast<std::uint64_t>(info.st_size));
    return {{header.layout.cols, header.layout.rows}, reading_bytes(header)};
}

// The steps in order: the header check, the first pass for the minimum and
// the maximum, the second pass that stretches each block and writes it into
// the picture. Neither pass holds more than a block of samples; the file is
// closed before the picture is handed back.
cv::Mat read_fits(const std::string& path) { return detail::read_fits_picture(path).image; }

LoadedPicture detail::read_fits_picture(const std::string& path) {
    OpenFits fits(path);
    const CheckedHeader& header = fits.header();
    const cv::Size size(header.layout.cols, header.layout.rows);
    const std::uint64_t reading = reading_bytes(header);
    require_memory(path, size, reading);
    try {
        std::vector<float> floats(block_samples);
        std::vector<double> doubles;
        const StretchPlan plan = plan_stretch(fits.samples(), header, floats, doubles);
        Stretcher stretcher(fits.samples(), plan, header.bitpix < 0, floats, doubles);
        cv::Mat picture = stretch_into_picture(header.layout, stretcher);
        fits.close();
        return {std::move(picture), {detail::carried_cards(fits.cards(), {}, source_axes(header.layout))}};
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        throw ImageIoError(path, memory_refusal(size, reading, available_memory_bytes()));
    }
}

std::vector<double> read_fits_samples(const std::string& path) { return all_samples<double>(path); }

std::vector<float> read_fits_samples_single(const std::string& path) { return all_samples<float>(path); }

}  // namespace quor::imageio

namespace quor::imageio {

std::optional<std::string> detail::fits_recipe(const std::string& path) {
    FitsHandle file = open_fits(path);
    char* value = nullptr;
    char comment[FLEN_COMMENT] = {};
    int status = 0;
    fits_read_key_longstr(file.get(), "QUORSET", &value, comment, &status);
    const std::unique_ptr<char, void (*)(char*)> owned(value, [](char* p) {
        int ignored = 0;
        if (p != nullptr) fits_free_memory(p, &ignored);
    });
    if (status == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return std::nullopt;
    }
    check_fits(status, path, "cannot read the FITS header");
    return std::string(value);
}

}  // namespace quor::imageio
