#pragma once

// One file of each kind that opens by its name but is not in the open
// dialog's list: FITS compressed whole with gzip, a tile-compressed FITS
// image, and a TIFF of floating-point samples, each written by a route of
// its own (zlib, cfitsio, libtiff), for the window's tests.

#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/temp_folder.h"
#include "support/tiff_fixture.h"

namespace quor::test {

// Writes them into `folder` and returns their paths.
inline std::vector<std::string> write_stacker_files(const TempFolder& folder) {
    std::vector<double> sky(static_cast<std::size_t>(64 * 40 * 3));
    for (std::size_t i = 0; i < sky.size(); ++i) sky[i] = static_cast<double>((i * 37) % 1000) - 200.0;
    const std::string plain = folder.file("sky-plain.fits");
    write_fits(plain, 16, {64, 40, 3}, sky);
    write_bytes(folder.file("m31.fits.gz"), gzip_bytes(read_bytes(plain)));
    write_compressed_fits(folder.file("m42.fits.fz"), FitsCompression{RICE_1}, FitsHdu{16, {64, 40, 3}, sky, {}});
    TiffSpec spec;
    spec.width = 64;
    spec.height = 40;
    spec.samples = 3;
    spec.photometric = PHOTOMETRIC_RGB;
    std::vector<double> unit(sky.size());
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<double>((i * 13) % 257) / 256.0;
    write_tiff(folder.file("stack.tif"), spec, unit);
    return {folder.file("m31.fits.gz"), folder.file("m42.fits.fz"), folder.file("stack.tif")};
}

}  // namespace quor::test
