// Where a plain FITS image's samples come from, the reader's last stage:
// our own reading of the data unit, on disk or in memory.

#include "fits_source.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "fits_kernel.h"
#include "imageio/image_io.h"
#include "run_memory/memory_figures.h"

namespace quor::imageio::detail::fits {
namespace {

using stretch::block_samples;
using stretch::Layout;
using stretch::SampleSource;

// Going from cfitsio's doubles to floats relies on IEEE rounding, with
// out-of-range magnitudes becoming infinities that the stretch then handles.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The words for a file that ends, at `end`, before the samples its header
// announced when it was opened.
std::string became_shorter(std::uint64_t end) {
    return "the file became shorter while it was read: it ends at byte " + std::to_string(end) +
           ", before the samples its header announces; it may still be being written, so try again once it is "
           "complete";
}

// Our own reading of the data unit: one contiguous big-endian array at the
// header's data start. Serves every BITPIX and scaling, giving exactly what
// cfitsio gives on x86-64 (getcol*.c): the stored value times BSCALE plus
// BZERO in double precision, the product rounded and then the sum (where
// BSCALE is 1 the product is the stored value itself, and BZERO is added
// only where it is not 0); with cfitsio's special case for unsigned 64-bit
// integers (BSCALE 1, BZERO 2^63), whose values it converts straight from
// the unsigned number; and BLANK only where cfitsio checks it. cfitsio
// itself is not asked: some builds of it (Debian's for 64-bit ARM) fuse
// the product and the sum into one rounding, and the picture would then
// depend on the machine.
class RawSource final : public SampleSource {
public:
    RawSource(const FitsBytes& bytes, const CheckedHeader& header, const std::string& path)
        : bytes_(bytes),
          bitpix_(header.bitpix),
          width_(static_cast<std::size_t>(std::abs(header.bitpix)) / 8),
          start_(header.data_start),
          total_(header.samples),
          scale_(header.scaling.scale),
          zero_(header.scaling.zero),
          path_(path),
          raw_(bytes.memory != nullptr ? 0 : block_samples * width_) {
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
        unsigned64_ = bitpix_ == 64 && scale_ == 1.0 && zero_ == 9223372036854775808.0;
        // The vector loops, where they give the same values: unscaled.
        const bool whole_zero = std::abs(zero_) <= 0x1p30 && std::floor(zero_) == zero_;
        using fits_kernel::Decoding;
        if (scale_ == 1.0) {
            if (bitpix_ == -32 && zero_ == 0.0) fast_ = Decoding{Decoding::f32};
            if (bitpix_ == 32 && zero_ == 0.0) fast_ = Decoding{Decoding::i32};
            if (bitpix_ == 16 && whole_zero) fast_ = Decoding{Decoding::i16};
            if (bitpix_ == 8 && whole_zero) fast_ = Decoding{Decoding::u8};
        }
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
    // found them all in the file (or in memory), but a file may have been
    // cut since: every read of it is checked, and nothing past what it gave
    // is used. Memory is read where it lies.
    const std::uint8_t* fetch(std::uint64_t first, std::size_t n) {
        if (n > block_samples || first > total_ || n > total_ - first)
            throw ImageIoError(path_, "cannot read the FITS data: samples beyond the data array were asked for");
        const std::size_t size = n * width_;
        const std::uint64_t at = start_ + first * width_;
        if (bytes_.memory != nullptr) return bytes_.memory->data() + at;
        const std::size_t got = bytes_.file->read_at(at, raw_.data(), size, "cannot read the FITS data");
        if (got < size) throw ImageIoError(path_, became_shorter(at + got));
        return raw_.data();
    }

    static std::uint64_t big_endian(const std::uint8_t* p, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
        return v;
    }

    // One sample's value, as cfitsio's fffXXr8 gives it.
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
        // Unscaled with BZERO 0 cfitsio copies the value: -0.0 stays -0.0.
        if (scale_ == 1.0) return zero_ == 0.0 ? stored_value : stored_value + zero_;
        // Two roundings, as x86-64's cfitsio makes them; the build never
        // fuses them (-ffp-contract=off).
        const double product = stored_value * scale_;
        return product + zero_;
    }

    const FitsBytes& bytes_;
    int bitpix_;
    std::size_t width_;
    std::uint64_t start_;
    std::uint64_t total_;
    double scale_;
    double zero_;
    const std::string& path_;
    std::vector<std::uint8_t> raw_;
    bool check_blank_ = false;
    std::int64_t blank_ = 0;
    bool unsigned64_ = false;
    std::optional<fits_kernel::Decoding> fast_;
};

}  // namespace

std::unique_ptr<stretch::SampleSource> raw_source(const FitsBytes& bytes, const CheckedHeader& header,
                                                  const std::string& path) {
    return std::make_unique<RawSource>(bytes, header, path);
}

std::uint64_t reading_bytes(const stretch::Layout& layout) {
    return memory_figures::fits_read_bytes_per_pixel * layout.pixels() + memory_figures::fits_read_fixed_bytes;
}

}  // namespace quor::imageio::detail::fits
