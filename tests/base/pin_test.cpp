// Highway's choice of SIMD target is one setting for the whole process, and
// the denoiser, the pixel kernels and the FITS reader all pin it for the
// tests that compare targets. Listing a module's targets lifts the pin for a moment; what it
// puts back must be the process's pin, whichever module set it, or pinning
// one module and then listing the other's targets silently runs every
// later comparison on the best target.

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/testing/fits_samples.h"
#include "processing/nl_means.h"
#include "processing/pixel_kernels.h"

namespace {

std::vector<std::int64_t> denoiser_bits() {
    std::vector<std::int64_t> bits;
    for (const quor::DenoiserTarget& t : quor::denoiser_targets()) bits.push_back(t.bits);
    return bits;
}

std::vector<std::int64_t> pixel_kernel_bits() {
    std::vector<std::int64_t> bits;
    for (const quor::PixelKernelTarget& t : quor::pixel_kernel_targets()) bits.push_back(t.bits);
    return bits;
}

std::vector<std::int64_t> fits_reader_bits() {
    std::vector<std::int64_t> bits;
    for (const quor::imageio::FitsReaderTarget& t : quor::imageio::fits_reader_targets()) bits.push_back(t.bits);
    return bits;
}

TEST(SimdTargets, APinHoldsWhileTheOtherModuleListsItsTargets) {
    if (!quor::own_denoiser_built()) GTEST_SKIP() << "this build calls OpenCV's denoiser itself";
    // The denoiser's worst target (the emulated one): pinned, it differs
    // from what Highway chooses unpinned on a CPU that runs more than one.
    const std::vector<std::int64_t> denoiser = denoiser_bits();
    const std::vector<std::int64_t> reader = fits_reader_bits();
    const std::vector<std::int64_t> pixel = pixel_kernel_bits();
    ASSERT_FALSE(denoiser.empty());
    const std::int64_t low = denoiser.back();
    if (low == denoiser.front()) GTEST_SKIP() << "this CPU runs one target only";

    const struct {
        const char* pinned_by;
        std::function<void(std::int64_t)> pin;
        std::function<void()> list_the_other;
    } cases[] = {
        {"the FITS reader", quor::imageio::pin_fits_reader_target, [] { denoiser_bits(); }},
        {"the denoiser", quor::pin_denoiser_target, [] { fits_reader_bits(); }},
        {"the pixel kernels", quor::pin_pixel_kernel_target, [] { denoiser_bits(); }},
        {"the denoiser", quor::pin_denoiser_target, [] { pixel_kernel_bits(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pinned by ") + c.pinned_by);
        c.pin(low);
        ASSERT_EQ(hwy::SupportedTargets(), low);
        c.list_the_other();
        EXPECT_EQ(hwy::SupportedTargets(), low) << "the pin was lost";
        // Listing sees every target, pinned or not.
        EXPECT_EQ(fits_reader_bits(), reader);
        EXPECT_EQ(denoiser_bits(), denoiser);
        EXPECT_EQ(pixel_kernel_bits(), pixel);
        c.pin(0);
        EXPECT_NE(hwy::SupportedTargets(), low);
    }
}

}  // namespace
