#include "base/simd_targets.h"

#include <hwy/targets.h>

#include <mutex>

namespace quor::simd {
namespace {

// Highway's supported targets honour the pin (SetSupportedTargetsForTest),
// so listing lifts it for a moment and puts back the one kept here.
std::mutex setting;
std::int64_t pinned = 0;

}  // namespace

std::vector<Target> runnable_targets(std::int64_t compiled) {
    const std::lock_guard<std::mutex> lock(setting);
    hwy::SetSupportedTargetsForTest(0);
    std::vector<Target> targets;
    // The lowest bit is the best target.
    for (std::int64_t left = hwy::SupportedTargets() & compiled; left != 0; left &= left - 1) {
        const std::int64_t bits = left & -left;
        targets.push_back({bits, hwy::TargetName(bits)});
    }
    hwy::SetSupportedTargetsForTest(pinned);
    return targets;
}

void pin_target(std::int64_t bits) {
    const std::lock_guard<std::mutex> lock(setting);
    pinned = bits;
    hwy::SetSupportedTargetsForTest(bits);
}

}  // namespace quor::simd
