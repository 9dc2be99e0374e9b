#pragma once

// The one way numbers of any range become an 8-bit BGR picture, shared by
// the readers whose files hold such numbers (FITS, and TIFF with floating
// or 32-bit integer samples). A reader gives its samples as a source that
// can be read a block at a time, and says how they are laid out; the stretch
// makes two passes over them (the extremes, then the bytes written straight
// into the picture), so that no reader ever holds its samples whole.
//
// Private to the library.

#include <opencv2/core.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/stretch_curve.h"
#include "fits_kernel.h"
#include "imageio/image_io.h"
#include "imageio/testing/order_statistics.h"

namespace quor::imageio::stretch {

// How many samples of one channel the passes take at a time: their buffers
// stay within a core's own cache, and reads are large enough that the calls
// cost little beside the copying (2^16 loads a 24 MP float32 FITS file 3 %
// faster than 2^15, and as fast as 2^17).
constexpr std::size_t block_samples = std::size_t{1} << 16;

// A reader's samples in an order of its own (its Layout says which), a block
// at a time. Each pass asks for blocks in increasing order, so a source may
// keep what it decoded last.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Samples first .. first + n - 1, n at most block_samples, each in double
    // precision as the file defines its value (NaN for a FITS BLANK integer),
    // or that value rounded to single precision.
    virtual void read(std::uint64_t first, std::size_t n, double* out) = 0;
    virtual void read(std::uint64_t first, std::size_t n, float* out) = 0;

    // The passes over those samples in single precision: their extremes, and
    // their linear stretch or their [0, 1] scaling to bytes. `scratch` holds
    // block_samples floats. A source whose samples are already floats in
    // memory works on them where they are.
    virtual void add_extremes(std::uint64_t first, std::size_t n, float* scratch, fits_kernel::Extremes& extremes) {
        read(first, n, scratch);
        fits_kernel::add_extremes(scratch, n, extremes);
    }
    virtual void stretch(std::uint64_t first, std::size_t n, float* scratch, const fits_kernel::Stretch& s,
                         std::uint8_t* out) {
        read(first, n, scratch);
        fits_kernel::stretch(scratch, n, s, out);
    }
    virtual void scale_unit(std::uint64_t first, std::size_t n, float* scratch, std::uint8_t* out) {
        read(first, n, scratch);
        fits_kernel::scale_unit(scratch, n, out);
    }
};

// How the samples become a picture: rows x cols pixels, and the order in
// which the source gives their samples, first row (the top) first.
//   grey: one sample per pixel, to blue, green and red alike;
//   planes: all red samples, then all green, then all blue;
//   interleaved: channels_stored (3 or 4) samples per pixel, red, green,
//     blue, and a fourth that takes part in the stretch and is then dropped.
struct Layout {
    enum Kind { grey, planes, interleaved } kind;
    int rows;
    int cols;
    int channels_stored;  // samples per pixel in the source (4 for RGBA)
    std::uint64_t pixels() const { return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols); }
    std::uint64_t samples() const {
        return pixels() * static_cast<std::uint64_t>(kind == planes ? 3 : channels_stored);
    }
};

// Which samples count in the extremes, and what becomes of the others.
//   floating: samples stored as floating-point numbers. One counts where it
//     is finite in single precision: NaN, both infinities and values beyond
//     single precision's range are passed over, and end as 0.
//   integers: a sample counts unless it is NaN (a FITS BLANK) or infinite in
//     double precision (an absurd FITS BSCALE): its value is a real
//     measurement even beyond single precision.
// `unit_range` (floating samples only): samples whose finite values all lie
// in [0, 1] mean 0 = black and 1 = white, and are scaled rather than
// stretched: each becomes cv::saturate_cast<uchar>(v * 255.0f) in single
// precision. Whether they all lie there is decided on the values rounded to
// single precision, or on the values as the source gives them in double
// precision with `unit_test_in_double`.
struct SampleKind {
    bool floating;
    bool unit_range = false;
    // The samples are stored in double precision (float64 TIFF): whether
    // they lie in [0, 1] is decided on their own values, not on their
    // rounding to single precision (1 + 2^-40 lies outside).
    bool unit_test_in_double = false;
};

// The whole stretch: the first pass over every sample for the extremes,
// which decide the rule; then the picture, allocated only now, and the
// second pass, which stretches each block and writes it straight into the
// picture by the layout (the first row at the top: no flip). The rules:
//   [0, 1] scaling: `unit_range` data whose finite samples all lie in
//     [0, 1] (none at all included);
//   otherwise the linear stretch over the samples that count: their minimum
//     becomes 0 and their maximum 255, one minimum and one maximum for all
//     channels together, each step in single precision and the result
//     truncated; where single precision cannot hold the range (its extremes,
//     or their difference, are not finite in it) the same steps run in
//     double precision over the values as the source gives them, so every
//     picture whose range single precision holds keeps its bytes.
// Samples that do not count end as 0 under every rule.
//
// With a stretch (StretchRequest), each sample that counts goes through the
// curve as the rule normalises it, before the x 255 (the [0, 1] scaling's
// sample itself), and its level is the curve's (sample::stretch_level).
// automatic's curve comes from the median of the normalised samples of the
// three colours (a fourth, dropped, does not count) and the median of their
// distance from it, each exact: counted coarsely in the first pass and in
// full in one more between the first and the last (MedianAndMad), or, where
// that does not serve, in a few such passes each (OrderStatistic);
// a picture whose samples that count are all one value (or none) is made as
// without the stretch.
struct Stretched {
    cv::Mat bgr;
    std::optional<sample::StretchCurve> curve;  // the curve the samples went through
};
Stretched stretch_into_picture(SampleSource& source, SampleKind kind, const Layout& layout,
                               const std::optional<StretchRequest>& stretch = {});

// What the two passes hold besides the picture and the source's own
// buffers: the blocks in single and double precision and the bytes.
constexpr std::uint64_t pass_bytes = block_samples * (sizeof(float) + sizeof(double) + 3);
// What a stretch adds to them: the block of normalised samples and the
// statistics' tables.
constexpr std::uint64_t curve_pass_bytes =
    block_samples * sizeof(double) + std::max(OrderStatistic::table_bytes, MedianAndMad::table_bytes);

}  // namespace quor::imageio::stretch
