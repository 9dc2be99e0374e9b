// The stretch shared by the readers of numeric samples (see stretch.h).

#include "stretch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "base/sample_math.h"

namespace quor::imageio::stretch {
namespace {

// Whether a sample counts in the minimum and the maximum, by its value in
// double precision as the source gives it (SampleKind says why).
bool counts(double value, bool floating) {
    return floating ? std::isfinite(static_cast<float>(value)) : std::isfinite(value);
}

struct StretchPlan {
    enum Rule { unit, single, twice } rule = single;
    fits_kernel::Stretch in_single{0.0f, 0.0f, false};
    // In double precision: each counted value v becomes
    // ((v * scale - lowest) / span) * 255 (the division only where span > 0).
    // scale is 1, or 1/2 where the range exceeds even double precision
    // (integers under an absurd FITS BSCALE): exact for every value it can
    // tell from 0.
    double scale = 1.0;
    double lowest = 0.0;
    double span = 0.0;
};

class Stretcher {
public:
    Stretcher(SampleSource& source, SampleKind kind)
        : source_(source), kind_(kind), floats_(block_samples) {}

    // The first pass: the minimum and the maximum, and the rule they decide.
    // For automatic's curve it also counts the samples coarsely
    // (MedianAndMad), over the samples in single precision.
    void plan(const Layout& layout, bool choosing) {
        const std::uint64_t total = layout.samples();
        const bool fourth = layout.kind == Layout::interleaved && layout.channels_stored == 4;
        if (choosing) counted_ = std::make_unique<MedianAndMad>();
        fits_kernel::Extremes extremes = fits_kernel::start_extremes();
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            if (!counted_) {
                source_.add_extremes(first, n, floats_.data(), extremes);
                continue;
            }
            source_.read(first, n, floats_.data());
            fits_kernel::add_extremes(floats_.data(), n, extremes);
            for (std::size_t i = 0; i < n; ++i)
                if (!(fourth && (first + i) % 4 == 3) && std::isfinite(floats_[i]))
                    counted_->add(static_cast<std::uint32_t>(ordered_key(floats_[i])));
        }
        const bool any = extremes.lowest <= extremes.highest;
        one_value_ = !any || extremes.lowest == extremes.highest;
        if (kind_.floating && kind_.unit_range && (!any || (extremes.lowest >= 0.0f && extremes.highest <= 1.0f)) &&
            (!kind_.unit_test_in_double || within_unit_in_double(total))) {
            plan_.rule = StretchPlan::unit;
            return;
        }
        // An infinite integer is a value scaled beyond single precision.
        const bool beyond_single = !kind_.floating && extremes.any_infinite;
        if (!beyond_single && (!any || std::isfinite(extremes.highest - extremes.lowest))) {
            if (any) {
                const float span = extremes.highest - extremes.lowest;
                plan_.in_single = {extremes.lowest, span, span > 0.0f};
            }
            return;
        }

        // The range in double precision: a third reading, for these pictures
        // alone.
        doubles_.resize(block_samples);
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            source_.read(first, n, doubles_.data());
            for (std::size_t i = 0; i < n; ++i)
                if (counts(doubles_[i], kind_.floating)) {
                    lowest = std::min(lowest, doubles_[i]);
                    highest = std::max(highest, doubles_[i]);
                }
        }
        plan_.rule = StretchPlan::twice;
        one_value_ = !(lowest < highest);
        if (lowest <= highest) {
            plan_.scale = std::isfinite(highest - lowest) ? 1.0 : 0.5;
            plan_.lowest = lowest * plan_.scale;
            plan_.span = highest * plan_.scale - plan_.lowest;
        }
    }

    // The curve the second pass takes the samples through, or none.
    void use(const std::optional<sample::StretchCurve>& curve) {
        curve_ = curve;
        if (curve_) normalised_.resize(block_samples);
    }

    // automatic's curve, from passes between the first and the second (see
    // stretch_into_picture), or none for a picture of one value.
    std::optional<sample::StretchCurve> choose(const Layout& layout) {
        if (one_value_) return std::nullopt;
        const std::uint64_t total = layout.samples();
        const bool fourth = layout.kind == Layout::interleaved && layout.channels_stored == 4;
        // Calls visit(sample) for each sample that counts, of the three
        // colours, as the source gives it in single or double precision.
        const auto each_sample = [&](auto* buffer, auto&& visit) {
            for (std::uint64_t first = 0; first < total; first += block_samples) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
                source_.read(first, n, buffer);
                for (std::size_t i = 0; i < n; ++i)
                    if (!(fourth && (first + i) % 4 == 3) && counts(buffer[i], kind_.floating)) visit(buffer[i]);
            }
        };
        // As a rule, the coarse counts of the first pass and one more pass.
        if (plan_.rule != StretchPlan::twice && counted_) {
            const auto each_key = [&](auto&& visit) {
                each_sample(floats_.data(), [&](float v) { visit(static_cast<std::uint32_t>(ordered_key(v))); });
            };
            const auto value = [&](std::uint32_t key) {
                return static_cast<double>(in_single(from_ordered_key(key))) + 0.0;
            };
            const std::optional<MedianAndMad::Found> found = counted_->find(each_key, value);
            counted_.reset();
            if (found) return sample::automatic_curve(found->median, found->mad);
        }
        counted_.reset();
        OrderStatistic order;
        double median = 0.0;
        std::optional<std::uint64_t> mad;
        if (plan_.rule == StretchPlan::twice) {
            doubles_.resize(block_samples);
            const auto each_x = [&](auto&& visit) {
                each_sample(doubles_.data(), [&](double v) { visit(in_double(v) + 0.0); });
            };
            const std::optional<std::uint64_t> found = order.lower_median(
                [&](auto&& visit) { each_x([&](double x) { visit(coarse_key(x), std::bit_cast<std::uint64_t>(x)); }); },
                32);
            if (!found) return std::nullopt;
            median = std::bit_cast<double>(*found);
            mad = order.lower_median(
                [&](auto&& visit) {
                    each_x([&](double x) {
                        const double d = std::fabs(x - median);
                        visit(coarse_key(d), std::bit_cast<std::uint64_t>(d));
                    });
                },
                32);
        } else {
            // The rules in single precision normalise a sample by a
            // function that never decreases: the median of the normalised
            // samples is the median sample normalised, found over the
            // samples as read.
            const std::optional<std::uint64_t> found = order.lower_median(
                [&](auto&& visit) {
                    each_sample(floats_.data(), [&](float v) {
                        const std::uint64_t key = ordered_key(v);
                        visit(key, key);
                    });
                },
                32);
            if (!found) return std::nullopt;
            median = static_cast<double>(in_single(from_ordered_key(*found))) + 0.0;
            mad = order.lower_median(
                [&](auto&& visit) {
                    each_sample(floats_.data(), [&](float v) {
                        const double d = std::fabs(static_cast<double>(in_single(v)) - median);
                        visit(coarse_key(d), std::bit_cast<std::uint64_t>(d));
                    });
                },
                32);
        }
        return sample::automatic_curve(median, std::bit_cast<double>(*mad));
    }

    // Whether every sample that counts lies in [0, 1] at its own precision:
    // a third reading, for the double-precision pictures whose samples all
    // do in single precision.
    bool within_unit_in_double(std::uint64_t total) {
        doubles_.resize(block_samples);
        for (std::uint64_t first = 0; first < total; first += block_samples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first));
            source_.read(first, n, doubles_.data());
            for (std::size_t i = 0; i < n; ++i)
                if (counts(doubles_[i], true) && !(doubles_[i] >= 0.0 && doubles_[i] <= 1.0)) return false;
        }
        return true;
    }

    // The second pass: samples first .. first + n - 1 to bytes.
    void operator()(std::uint64_t first, std::size_t n, std::uint8_t* out) {
        if (curve_) {
            normalise(first, n, normalised_.data());
            for (std::size_t i = 0; i < n; ++i) out[i] = sample::stretch_level(normalised_[i], *curve_);
            return;
        }
        switch (plan_.rule) {
            case StretchPlan::unit: source_.scale_unit(first, n, floats_.data(), out); return;
            case StretchPlan::single: source_.stretch(first, n, floats_.data(), plan_.in_single, out); return;
            case StretchPlan::twice: break;
        }
        source_.read(first, n, doubles_.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double v = doubles_[i];
            if (!counts(v, kind_.floating)) {
                out[i] = 0;
                continue;
            }
            double x = v * plan_.scale - plan_.lowest;
            if (plan_.span > 0.0) x = x / plan_.span;
            out[i] = sample::clamp_truncate(x * 255.0);
        }
    }

private:
    // A sample that counts as the rules in single precision normalise it to
    // [0, 1], before the x 255: the [0, 1] scaling's sample itself, the
    // linear stretch's float.
    float in_single(float v) const {
        if (plan_.rule == StretchPlan::unit) return v;
        const fits_kernel::Stretch& s = plan_.in_single;
        float t = v - s.lowest;
        if (s.divide) t = t / s.span;
        return t;
    }

    // The same for the rule in double precision.
    double in_double(double v) const {
        double t = v * plan_.scale - plan_.lowest;
        if (plan_.span > 0.0) t = t / plan_.span;
        return t;
    }

    // Samples first .. first + n - 1 normalised (NaN for a sample that does
    // not count).
    void normalise(std::uint64_t first, std::size_t n, double* x) {
        constexpr double none = std::numeric_limits<double>::quiet_NaN();
        if (plan_.rule == StretchPlan::twice) {
            source_.read(first, n, x);
            for (std::size_t i = 0; i < n; ++i) x[i] = counts(x[i], kind_.floating) ? in_double(x[i]) : none;
            return;
        }
        source_.read(first, n, floats_.data());
        for (std::size_t i = 0; i < n; ++i)
            x[i] = std::isfinite(floats_[i]) ? static_cast<double>(in_single(floats_[i])) : none;
    }

    // A float's bits turned so that they order as the floats (negative
    // ones reversed below the positive ones), and back.
    static std::uint64_t ordered_key(float v) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        return (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
    }
    static float from_ordered_key(std::uint64_t key) {
        const auto bits = static_cast<std::uint32_t>(key);
        return std::bit_cast<float>((bits >> 31) != 0 ? bits & 0x7FFFFFFFu : ~bits);
    }

    // A non-negative double's key in 32 bits: the bits of the double rounded
    // toward zero to single precision, which never decrease as it grows.
    // Where the samples are floats, the distances between them mostly are
    // too, and a key then holds one value.
    static std::uint64_t coarse_key(double d) {
        const auto f = static_cast<float>(d);
        return std::bit_cast<std::uint32_t>(f) - (static_cast<double>(f) > d ? 1u : 0u);
    }

    SampleSource& source_;
    SampleKind kind_;
    StretchPlan plan_;
    bool one_value_ = true;  // the samples that count are all one value, or none
    std::optional<sample::StretchCurve> curve_;
    std::unique_ptr<MedianAndMad> counted_;  // the first pass's coarse counts, for automatic
    std::vector<float> floats_;
    std::vector<double> doubles_;
    std::vector<double> normalised_;
};

}  // namespace

// Each block of pixels is stretched and written straight into the BGR
// picture: planes 1, 2, 3 red, green, blue; grey to all three; interleaved
// samples red, green, blue and a fourth dropped after it took part in the
// stretch.
Stretched stretch_into_picture(SampleSource& source, SampleKind kind, const Layout& layout,
                               const std::optional<StretchRequest>& stretch) {
    Stretcher stretch_block(source, kind);
    stretch_block.plan(layout, stretch && stretch->automatic);
    std::optional<sample::StretchCurve> curve;
    if (stretch) curve = stretch->automatic ? stretch_block.choose(layout) : stretch->curve;
    stretch_block.use(curve);

    // A new matrix is one block of memory: pixel i lies at 3 i.
    cv::Mat bgr(layout.rows, layout.cols, CV_8UC3);
    std::uint8_t* out = bgr.data;
    const std::uint64_t pixels = layout.pixels();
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
    return {bgr, curve};
}

}  // namespace quor::imageio::stretch
