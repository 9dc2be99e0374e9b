// Which SIMD targets the denoiser's comparisons with OpenCV cover. They run
// on every target that denoiser_targets() lists, so a target missing from
// the list is a target whose bytes nobody checks: the emulated 128-bit one,
// the fallback of any CPU without a better one, must be there on every
// architecture (on 64-bit ARM Highway leaves it out unless the build asks),
// and on 64-bit ARM so must NEON, which every such CPU has.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "processing/nl_means.h"

namespace quor {
namespace {

TEST(DenoiserTargets, IncludeTheEmulatedTargetAndTheBaseline) {
    if (!own_denoiser_built()) GTEST_SKIP() << "this build calls OpenCV's denoiser itself";
    std::vector<std::string> names;
    std::string listed;
    for (const DenoiserTarget& target : denoiser_targets()) {
        names.push_back(target.name);
        listed += (listed.empty() ? "" : " ") + target.name;
    }
    RecordProperty("targets", listed);
    const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has("EMU128")) << "targets: " << listed;
#if defined(__aarch64__)
    EXPECT_TRUE(has("NEON")) << "targets: " << listed;
#endif
}

}  // namespace
}  // namespace quor
