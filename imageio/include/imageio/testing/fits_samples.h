#pragma once

// What the FITS reader takes from a file before it stretches it, and the
// SIMD targets its loops run on: for the tests that hold the reader's values
// against cfitsio's own and its vector code against every target, and for
// the benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace quor::imageio {

// The primary HDU's samples in storage order (NAXIS1 fastest), as read_fits
// takes them: each the value cfitsio's fits_read_img gives in double
// precision (BZERO + BSCALE x stored, with cfitsio's conventions), NaN for a
// BLANK integer; floating samples as stored. The header is checked as
// read_fits checks it, and the same errors are thrown.
std::vector<double> read_fits_samples(const std::string& path);

// The same samples in single precision, as the single-precision stretch
// takes them: each of the values above, rounded once.
std::vector<float> read_fits_samples_single(const std::string& path);

// The SIMD targets compiled into the reader's loops that this CPU can run,
// best first, under Highway's names ("AVX3", "AVX2", "SSE4", "EMU128", ...).
struct FitsReaderTarget {
    std::int64_t bits;
    std::string name;
};
std::vector<FitsReaderTarget> fits_reader_targets();

// Makes the reader's loops run on that target alone (0: the best again),
// for tests and benchmarks that compare targets. Highway keeps one choice
// per process, so this pins every Highway loop of the process, the
// denoiser's too; listing either module's targets leaves the pin in place.
// Not to be called while a picture is read.
void pin_fits_reader_target(std::int64_t bits);

}  // namespace quor::imageio
