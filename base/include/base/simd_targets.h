#pragma once

// Highway's choice of SIMD target is one setting for the whole process:
// every dispatched function of every module (the denoiser's, the FITS
// reader's) runs on the target it names. This is its one owner, so that a
// module that pins a target for a test or a benchmark, and another that
// lists its targets meanwhile, do not undo each other. The modules' own
// calls (pin_denoiser_target, pin_fits_reader_target, ...) come here.
//
// No Highway header is included: the chain and the file library both see
// this header without seeing Highway.

#include <cstdint>
#include <string>
#include <vector>

namespace quor::simd {

struct Target {
    std::int64_t bits;  // one of Highway's HWY_* target bits
    std::string name;   // Highway's name: "AVX3", "AVX2", "SSE4", "NEON", "EMU128", ...
};

// The targets among `compiled` (the HWY_TARGETS of the code that asks: each
// file is compiled for its own set) that this CPU can run, best first,
// whatever target is pinned.
std::vector<Target> runnable_targets(std::int64_t compiled);

// Makes every dispatch in the process run on `bits` alone from here on, the
// dispatch of every module alike (0: the best this CPU runs again). For
// tests and benchmarks that compare targets; not to be called while vector
// code runs.
void pin_target(std::int64_t bits);

}  // namespace quor::simd
