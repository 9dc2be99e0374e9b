// Writes the fuzzer's seed corpus: small valid FITS files of every sample
// type and accepted shape, plus scaled, blank-marked and multi-HDU ones, made
// with the same fixture writer as the reader's tests.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/fits_fixture.h"

using quor::test::FitsHdu;
using quor::test::write_fits;
using quor::test::write_fits_hdus;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto at = [&](const std::string& name) { return (dir / name).string(); };

    int n = 0;
    for (int bitpix : {8, 16, 32, 64, -32, -64}) {
        write_fits(at("grey" + std::to_string(n++) + ".fits"), bitpix, {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        std::vector<double> cube(2 * 2 * 3);
        for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>(i * 7 % 13);
        write_fits(at("planes" + std::to_string(n++) + ".fits"), bitpix, {2, 2, 3}, cube);
    }
    write_fits(at("rgb-interleaved.fits"), 16, {3, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    write_fits(at("rgba-interleaved.fits"), -32, {4, 2, 1}, {10, 0, 0, 200, 0, 0, 0, 0});
    write_fits(at("unsigned16.fits"), 16, {2, 2}, {-32768, 0, 100, 32767}, {{"BZERO", 32768}, {"BSCALE", 1}});
    write_fits(at("blank.fits"), 16, {3, 1}, {-1, 5, 9}, {{"BLANK", -1}});
    write_fits(at("scaled.fits"), 32, {2, 1}, {1, 2}, {{"BSCALE", 0.5}, {"BZERO", -3.25}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    write_fits(at("nan.fits"), -32, {3, 1}, {nan, 2, 4});
    write_fits_hdus(at("extension-only.fits"), {FitsHdu{8, {}, {}, {}}, FitsHdu{8, {2, 2}, {1, 2, 3, 4}, {}}});
    return 0;
}
