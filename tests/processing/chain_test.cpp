// Exactness of the finishing chain: each stage against a slow reference
// written out here sample by sample, plus the values users can check by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <vector>

#include "processing/chain.h"
#include "support/opencv_avx2.h"
#include "support/test_pictures.h"

namespace quor {
namespace {

using test::random_bgr;
using test::same_pixels;
using test::star_field;

// ---- slow references, one obvious loop per stage -------------------------

std::uint8_t ref_clamp_truncate(float v) {
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    return static_cast<std::uint8_t>(std::trunc(v));
}

std::uint8_t ref_clamp_truncate(double v) {
    if (v < 0.0) v = 0.0;
    if (v > 255.0) v = 255.0;
    return static_cast<std::uint8_t>(std::trunc(v));
}

std::uint8_t ref_blend(int p, int d, int opacity) {
    volatile float pf = static_cast<float>(p) / 255.0f;
    volatile float df = static_cast<float>(d) / 255.0f;
    const double o = opacity / 100.0;
    volatile float ow = static_cast<float>(o);
    volatile float cw = static_cast<float>(1.0 - o);
    volatile float prod = df * ow;
    volatile float f = prod + cw;
    volatile float r = pf * f;
    return ref_clamp_truncate(static_cast<float>(r * 255.0f));
}

cv::Mat ref_multiply_blend(const cv::Mat& p, const cv::Mat& d, int opacity) {
    cv::Mat out(p.size(), CV_8UC3);
    for (int y = 0; y < p.rows; ++y)
        for (int x = 0; x < p.cols; ++x)
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3b>(y, x)[c] = ref_blend(p.at<cv::Vec3b>(y, x)[c], d.at<cv::Vec3b>(y, x)[c], opacity);
    return out;
}

cv::Mat ref_temperature(const cv::Mat& in, int temp) {
    if (temp == 0) return in.clone();
    const double t = temp / 100.0;
    const float fr = static_cast<float>(1 + t * 0.5);
    const float fb = static_cast<float>(1 - t * 0.5);
    cv::Mat out = in.clone();
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x) {
            cv::Vec3b& px = out.at<cv::Vec3b>(y, x);
            volatile float b = static_cast<float>(px[0]) * fb;
            volatile float r = static_cast<float>(px[2]) * fr;
            px[0] = ref_clamp_truncate(static_cast<float>(b));
            px[2] = ref_clamp_truncate(static_cast<float>(r));
        }
    return out;
}

// The conversion back is OpenCV's as its AVX2 code gives it, on every CPU
// (see support/opencv_avx2.h); the one to HSV is integer arithmetic, the
// same on every CPU.
cv::Mat ref_saturation(const cv::Mat& in, int sat) {
    if (sat == 100) return in.clone();
    const float factor = static_cast<float>(sat / 100.0);
    cv::Mat hsv;
    cv::cvtColor(in, hsv, cv::COLOR_BGR2HSV);
    for (int y = 0; y < hsv.rows; ++y)
        for (int x = 0; x < hsv.cols; ++x) {
            volatile float s = static_cast<float>(hsv.at<cv::Vec3b>(y, x)[1]) * factor;
            hsv.at<cv::Vec3b>(y, x)[1] = ref_clamp_truncate(static_cast<float>(s));
        }
    return test::avx2_hsv_to_bgr(hsv);
}

cv::Mat ref_contrast(const cv::Mat& in, int contrast) {
    if (contrast == 100) return in.clone();
    const double c = contrast / 100.0;
    cv::Mat out = in.clone();
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                volatile double v = (static_cast<double>(in.at<cv::Vec3b>(y, x)[ch]) - 127.5) * c;
                out.at<cv::Vec3b>(y, x)[ch] = ref_clamp_truncate(static_cast<double>(v + 127.5));
            }
    return out;
}

// Magic kernel side by value, as users read it off the soften table.
int soften_kernel(int sharp) {
    if (sharp <= 8) return 7;
    if (sharp <= 25) return 5;
    if (sharp <= 41) return 3;
    return 1;
}

cv::Mat ref_magic(const cv::Mat& in, int sharp) {
    cv::Mat out;
    if (sharp == 50) return in.clone();
    if (sharp < 50) {
        const int k = soften_kernel(sharp);
        if (k == 1) return in.clone();
        cv::GaussianBlur(in, out, cv::Size(k, k), 0);
        return out;
    }
    const double s = (sharp - 50) / 10.0;  // 0.1 per step
    cv::Mat b;
    cv::GaussianBlur(in, b, cv::Size(0, 0), 1.0);
    // addWeighted as OpenCV's AVX2 code gives it, on every CPU.
    return test::avx2_weighted_sum(in, 1 + s, b, -s);
}

cv::Mat ref_chain(const cv::Mat& in, const AdjustmentValues& v) {
    const cv::Mat p = ref_magic(in, v.sharp);
    cv::Mat d;
    cv::fastNlMeansDenoisingColored(p, d, static_cast<float>(v.nr), static_cast<float>(v.nr), 7, 21);
    if (v.blur_enabled && v.blur > 0) cv::GaussianBlur(d, d, cv::Size(0, 0), v.blur * 0.5);
    cv::Mat r = ref_multiply_blend(p, d, v.opacity);
    r = ref_temperature(r, v.temp);
    r = ref_saturation(r, v.sat);
    return ref_contrast(r, v.contrast);
}

// A picture holding every sample value 0..255 in each channel, with the
// channels out of step so that temperature sees all reds and blues.
cv::Mat every_value() {
    cv::Mat m(16, 16, CV_8UC3);
    for (int i = 0; i < 256; ++i)
        m.at<cv::Vec3b>(i / 16, i % 16) = cv::Vec3b(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                                    static_cast<std::uint8_t>((i * 7) % 256));
    return m;
}

cv::Mat uniform(int value, int w = 3, int h = 2) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(value)); }

// finish() with the mask blend made neutral, to look at one later stage.
cv::Mat later_stages(const cv::Mat& picture, AdjustmentValues v) {
    v.opacity = 0;
    return finish(picture, uniform(0, picture.cols, picture.rows), v);
}

// ---- Stage 1 -----------------------------------------------------------------

TEST(Magic, EveryValueMatchesItsKernelOrWeights) {
    const cv::Mat in = star_field(37, 23);
    for (int m = 0; m <= 100; ++m) {
        SCOPED_TRACE("sharp " + std::to_string(m));
        EXPECT_TRUE(same_pixels(apply_sharpness(in, m), ref_magic(in, m)));
    }
}

TEST(Magic, NeutralValuesReturnAnIndependentCopy) {
    const cv::Mat in = random_bgr(13, 7);
    const cv::Mat before = in.clone();
    for (int m : {42, 49, 50}) {
        cv::Mat out = apply_sharpness(in, m);
        EXPECT_TRUE(same_pixels(out, in)) << "sharp " << m;
        EXPECT_NE(out.data, in.data) << "sharp " << m;
        out.setTo(cv::Scalar::all(1));
        EXPECT_TRUE(same_pixels(in, before));
    }
}

TEST(Magic, SharpenWeightsAtTheEnds) {
    const cv::Mat in = star_field(19, 11);
    cv::Mat b;
    cv::GaussianBlur(in, b, cv::Size(0, 0), 1.0);
    cv::Mat w51, w100;
    cv::addWeighted(in, 1.1, b, -0.1, 0, w51);
    cv::addWeighted(in, 6.0, b, -5.0, 0, w100);
    EXPECT_TRUE(same_pixels(apply_sharpness(in, 51), w51));
    EXPECT_TRUE(same_pixels(apply_sharpness(in, 100), w100));
}

// ---- Stage 4 -----------------------------------------------------------------

struct BlendCase {
    int opacity, p, d, expected;
};

TEST(MultiplyBlend, HandCheckedValues) {
    // Values a user can verify. The last two have whole exact results (23
    // and 74), so single-precision rounding decides them: the first comes out
    // at 22.9999981 and truncates to 22, the second at exactly 74.
    const BlendCase cases[] = {
        {100, 128, 128, 64}, {100, 15, 17, 1},  {20, 64, 64, 54},   {20, 128, 128, 115},
        {20, 192, 192, 182}, {20, 0, 0, 0},     {20, 255, 255, 255}, {20, 255, 0, 204},
        {20, 128, 0, 102},   {50, 255, 0, 127}, {10, 25, 51, 22},    {20, 85, 90, 74},
    };
    for (const BlendCase& c : cases) {
        const cv::Mat out = finish(uniform(c.p), uniform(c.d), AdjustmentValues{50, 3, 1, false, c.opacity, 0, 100, 100});
        EXPECT_EQ(out.at<cv::Vec3b>(1, 2)[1], c.expected) << "opacity " << c.opacity << " p " << c.p << " d " << c.d;
    }
}

// Every (p, d) pair at every opacity: the table the chain uses must give what
// the arithmetic gives, and the blend must keep its promised properties.
TEST(MultiplyBlend, EveryPairAtEveryOpacity) {
    cv::Mat p(256, 256, CV_8UC3), d(256, 256, CV_8UC3);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            p.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<std::uint8_t>(y));
            d.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<std::uint8_t>(x));
        }
    for (int o = 0; o <= 100; ++o) {
        SCOPED_TRACE("opacity " + std::to_string(o));
        AdjustmentValues v;
        v.opacity = o;
        const cv::Mat out = finish(p, d, v);
        ASSERT_TRUE(same_pixels(out, ref_multiply_blend(p, d, o)));
        for (int pv = 0; pv < 256; ++pv) {
            ASSERT_EQ(out.at<cv::Vec3b>(pv, 255)[0], pv) << "a white mask sample keeps p " << pv;
            ASSERT_EQ(out.at<cv::Vec3b>(0, pv)[0], 0) << "p 0 stays 0, mask " << pv;
            for (int dv = 0; dv < 256; ++dv) {
                const int r = out.at<cv::Vec3b>(pv, dv)[0];
                ASSERT_LE(r, pv) << "the blend only darkens: d " << dv;
                if (o == 0) {
                    ASSERT_EQ(r, pv);
                }
                if (o == 100) {
                    ASSERT_EQ(r, pv * dv / 255) << "d " << dv;
                }
                if (dv > 0) {
                    ASSERT_GE(r, out.at<cv::Vec3b>(pv, dv - 1)[0]) << "a lower mask never gives more";
                }
            }
        }
    }
}

// ---- Stages 5 to 7 ------------------------------------------------------------

struct TemperatureCase {
    int temp;
    cv::Vec3b in, expected;  // blue, green, red
};

TEST(Temperature, HandCheckedValues) {
    const TemperatureCase cases[] = {
        {100, {200, 9, 100}, {100, 9, 150}},
        {100, {255, 200, 200}, {127, 200, 255}},
        {-100, {200, 50, 200}, {255, 50, 100}},
        {1, {100, 100, 100}, {99, 100, 100}},
        {1, {255, 255, 255}, {253, 255, 255}},
        // the red factor 0.52 is rounded to single precision before the product
        {-96, {0, 0, 225}, {0, 0, 116}},
        {50, {100, 100, 100}, {75, 100, 125}},
    };
    for (const TemperatureCase& c : cases) {
        AdjustmentValues v;
        v.temp = c.temp;
        const cv::Mat out = later_stages(cv::Mat(1, 1, CV_8UC3, cv::Scalar(c.in[0], c.in[1], c.in[2])), v);
        EXPECT_EQ(out.at<cv::Vec3b>(0, 0), c.expected) << "temp " << c.temp << " in " << c.in;
    }
}

struct SaturationCase {
    int sat, s_in, s_out;
};

TEST(Saturation, HandCheckedValues) {
    // Hue 0 (red) at value 255 with saturation s: red 255, green and blue
    // 255 - s.
    const SaturationCase cases[] = {{200, 127, 254}, {200, 128, 255}, {200, 255, 255},
                                    {50, 255, 127},  {50, 1, 0},      {29, 100, 29}};
    for (const SaturationCase& c : cases) {
        cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(0, c.s_in, 255)), bgr, expected;
        cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
        cv::Mat in_hsv;
        cv::cvtColor(bgr, in_hsv, cv::COLOR_BGR2HSV);
        ASSERT_EQ(in_hsv.at<cv::Vec3b>(0, 0)[1], c.s_in) << "fixture round-trips";
        cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, c.s_out, 255)), expected, cv::COLOR_HSV2BGR);
        AdjustmentValues v;
        v.sat = c.sat;
        EXPECT_TRUE(same_pixels(later_stages(bgr, v), expected)) << "sat " << c.sat << " s " << c.s_in;
    }
}

TEST(Saturation, ZeroTurnsEveryPixelGreyAtItsLargestChannel) {
    const cv::Mat in = random_bgr(17, 9, 3);
    AdjustmentValues v;
    v.sat = 0;
    const cv::Mat out = later_stages(in, v);
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x) {
            const cv::Vec3b a = in.at<cv::Vec3b>(y, x), b = out.at<cv::Vec3b>(y, x);
            const int top = std::max({a[0], a[1], a[2]});
            ASSERT_EQ(b, cv::Vec3b::all(static_cast<std::uint8_t>(top))) << "at " << x << "," << y;
        }
}

struct ContrastCase {
    int contrast, in, out;
};

TEST(Contrast, HandCheckedValues) {
    const ContrastCase cases[] = {
        {50, 0, 63},    {50, 1, 64},    {50, 127, 127}, {50, 128, 127},  {50, 254, 190},  {50, 255, 191},
        {150, 0, 0},    {150, 43, 0},   {150, 64, 32},  {150, 127, 126}, {150, 128, 128}, {150, 192, 224},
        {150, 212, 254}, {150, 213, 255}, {150, 255, 255},
        // the double-precision result lies just below 6
        {108, 15, 5},
    };
    for (const ContrastCase& c : cases) {
        AdjustmentValues v;
        v.contrast = c.contrast;
        EXPECT_EQ(later_stages(uniform(c.in), v).at<cv::Vec3b>(0, 0), cv::Vec3b::all(static_cast<std::uint8_t>(c.out)))
            << "contrast " << c.contrast << " in " << c.in;
    }
}

// The tables behind stages 5 to 7 against the direct arithmetic, for every
// sample value and every setting of each control.
TEST(LaterStages, EveryValueAtEverySettingMatchesTheReference) {
    const cv::Mat in = every_value();
    for (int t = control_of(&AdjustmentValues::temp).range.minimum; t <= control_of(&AdjustmentValues::temp).range.maximum;
         ++t) {
        AdjustmentValues v;
        v.temp = t;
        ASSERT_TRUE(same_pixels(later_stages(in, v), ref_temperature(in, t))) << "temp " << t;
    }
    for (int s = control_of(&AdjustmentValues::sat).range.minimum; s <= control_of(&AdjustmentValues::sat).range.maximum;
         ++s) {
        AdjustmentValues v;
        v.sat = s;
        ASSERT_TRUE(same_pixels(later_stages(in, v), ref_saturation(in, s))) << "sat " << s;
    }
    for (int c = control_of(&AdjustmentValues::contrast).range.minimum; c <= control_of(&AdjustmentValues::contrast).range.maximum;
         ++c) {
        AdjustmentValues v;
        v.contrast = c;
        ASSERT_TRUE(same_pixels(later_stages(in, v), ref_contrast(in, c))) << "contrast " << c;
    }
}

// Saturation shares a large picture's rows out between threads in bands;
// it must come out as if converted whole, each row's last 28 pixels after
// its whole blocks of 32 included.
TEST(LaterStages, SaturationInBandsMatchesTheWholePicture) {
    const cv::Mat in = random_bgr(1500, 500, 21);
    for (const int s : {0, 57, 141, 200}) {
        AdjustmentValues v;
        v.sat = s;
        ASSERT_TRUE(same_pixels(later_stages(in, v), ref_saturation(in, s))) << "sat " << s;
    }
}

TEST(LaterStages, NeutralValuesPassThePictureUntouched) {
    const cv::Mat in = random_bgr(11, 5, 9);
    EXPECT_TRUE(same_pixels(later_stages(in, AdjustmentValues{}), in));
}

// ---- The whole chain ----------------------------------------------------------

struct ChainCase {
    const char* what;
    int width, height;
    AdjustmentValues values;
};

TEST(Chain, MatchesTheReferenceOnOddSizes) {
    const ChainCase cases[] = {
        {"initial values, 1 x 1", 1, 1, {}},
        {"initial values, 13 x 7", 13, 7, {}},
        {"every control moved", 41, 17, {77, 6, 4, true, 63, -37, 141, 123}},
        {"soften, cool, desaturate, flatten", 9, 30, {12, 1, 10, true, 100, -100, 0, 50}},
        {"sharpen hard, warm, saturate", 30, 9, {100, 10, 3, false, 35, 100, 200, 150}},
        {"blur on at 0 is no blur", 13, 7, {50, 3, 0, true, 80, 0, 100, 100}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat in = star_field(c.width, c.height, static_cast<std::uint64_t>(c.width * 31 + c.height));
        const cv::Mat before = in.clone();
        const cv::Mat out = process_image(in, c.values);
        EXPECT_TRUE(same_pixels(out, ref_chain(in, c.values)));
        EXPECT_TRUE(same_pixels(in, before)) << "input changed";
    }
}

TEST(Chain, MaskBlurAtZeroIsNoBlur) {
    const cv::Mat in = star_field(23, 19);
    AdjustmentValues on{50, 3, 0, true, 70, 0, 100, 100};
    AdjustmentValues off = on;
    off.blur_enabled = false;
    EXPECT_TRUE(same_pixels(process_image(in, on), process_image(in, off)));
    on.blur = 1;
    EXPECT_FALSE(same_pixels(process_image(in, on), process_image(in, off))) << "blur 1 does blur the mask";
}

// The chain blurs its own mask in place, in bands of about 4 MB (1398 rows
// of a picture 1000 wide): one band exactly, a last band of one row, one of
// two rows (fewer than the kernel reaches), several bands, and pictures too
// thin for a kernel at all. Each must come out as the blur of the whole.
TEST(Chain, MaskBlurInPlaceMatchesTheWholeBlur) {
    const cv::Size sizes[] = {{1000, 1398}, {1000, 1399}, {1000, 1400}, {1000, 2900}, {7, 5}, {1, 1}, {1, 40}, {40, 1}};
    for (const cv::Size size : sizes)
        for (const int blur : {1, 2, 5, 10}) {
            const cv::Mat mask = random_bgr(size.width, size.height, static_cast<std::uint64_t>(blur));
            cv::Mat in_place = mask.clone();
            blur_mask_in_place(in_place, true, blur);
            EXPECT_TRUE(same_pixels(in_place, blur_mask(mask, true, blur)))
                << size.width << " x " << size.height << ", blur " << blur;
        }
    cv::Mat untouched = random_bgr(9, 9);
    const cv::Mat before = untouched.clone();
    blur_mask_in_place(untouched, false, 4);
    blur_mask_in_place(untouched, true, 0);
    EXPECT_TRUE(same_pixels(untouched, before)) << "off, or at 0, the mask stays as it was";
}

TEST(Chain, OpacityZeroWithNeutralStagesReturnsTheInput) {
    const cv::Mat in = random_bgr(13, 7, 5);
    for (int sharp : {42, 46, 50})
        for (bool blur_on : {false, true}) {
            const AdjustmentValues v{sharp, 7, 4, blur_on, 0, 0, 100, 100};
            const cv::Mat out = process_image(in, v);
            EXPECT_TRUE(same_pixels(out, in)) << "sharp " << sharp << " blur " << blur_on;
            EXPECT_NE(out.data, in.data);
        }
}

// A caller may hand its picture over; the chain then drops it after Magic
// (or, at 50, keeps reading it as the Magic result) and must give the same
// picture as when the caller keeps it.
TEST(Chain, HandedOverInputGivesTheSameResult) {
    const cv::Mat in = star_field(29, 17, 5);
    for (const AdjustmentValues& v : {AdjustmentValues{}, AdjustmentValues{50, 4, 2, true, 90, 20, 160, 120},
                                      AdjustmentValues{80, 4, 2, true, 90, 20, 160, 120},
                                      AdjustmentValues{20, 2, 0, false, 40, -30, 60, 70}}) {
        SCOPED_TRACE("sharp " + std::to_string(v.sharp));
        const cv::Mat kept = process_image(in, v);
        EXPECT_TRUE(same_pixels(process_image(in.clone(), v), kept));
        EXPECT_TRUE(same_pixels(kept, ref_chain(in, v)));
    }
}

TEST(Chain, KeepsTheSizeAndNeverSharesTheInput) {
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(13, 7), cv::Size(2, 31)}) {
        const cv::Mat in = random_bgr(size.width, size.height, 11);
        const cv::Mat before = in.clone();
        for (const AdjustmentValues& v : {AdjustmentValues{50, 3, 1, false, 0, 0, 100, 100}, AdjustmentValues{},
                                          AdjustmentValues{0, 10, 10, true, 100, 100, 200, 150}}) {
            const cv::Mat out = process_image(in, v);
            EXPECT_EQ(out.size(), in.size());
            EXPECT_EQ(out.type(), CV_8UC3);
            EXPECT_NE(out.data, in.data);
            EXPECT_TRUE(same_pixels(in, before));
        }
    }
}

}  // namespace
}  // namespace quor
