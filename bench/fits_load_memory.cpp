// quor-fits-load-memory: the peak memory of loading FITS and float TIFF
// files, one load per process.
//
//   quor-fits-load-memory make FOLDER WIDTH HEIGHT
//       writes FOLDER/sky-float32.fits and FOLDER/sky-int16.fits, three
//       colour planes each, FOLDER/sky-int16.fits.fz (the latter
//       tile-compressed) and FOLDER/sky-float32.tif (bench/fits_sky.h)
//   quor-fits-load-memory load FILE
//       loads FILE with load_image once and prints the growth of the peak
//       resident size over the load (VmHWM, reset through
//       /proc/self/clear_refs, less the resident size before), the BGR
//       picture's size, the process's whole peak, and what the file's form
//       adds to the picture by right: a TIFF's largest strip or tile, a
//       tile-compressed image's unpacked data (0 for a plain FITS file)
//
// bench/load_peak_memory.sh runs it; a process's peak never goes down, so
// each load has a process of its own.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstdlib>
#include <string>

#include "fits_sky.h"
#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "process_status.h"

using quor::bench::status_kib;

namespace {

// A TIFF's largest strip or tile; a tile-compressed FITS image's data
// unpacked; 0 for anything else.
std::uint64_t form_bytes(const std::string& path) {
    if (TIFF* t = path.ends_with(".tif") ? TIFFOpen(path.c_str(), "r") : nullptr) {
        const std::uint64_t unit = TIFFIsTiled(t) ? TIFFTileSize64(t) : TIFFStripSize64(t);
        TIFFClose(t);
        return unit;
    }
    if (!path.ends_with(".fz")) return 0;
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, nullptr, &status);
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[3] = {1, 1, 1};
    fits_get_img_paramll(f, 3, &bitpix, &naxis, axes, &status);
    fits_close_file(f, &status);
    return static_cast<std::uint64_t>(axes[0] * axes[1] * axes[2]) * static_cast<std::uint64_t>(std::abs(bitpix) / 8);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        const std::string folder = argv[2];
        const int width = std::atoi(argv[3]);
        const int height = std::atoi(argv[4]);
        quor::bench::write_sky_fits(folder + "/sky-float32.fits", FLOAT_IMG, width, height);
        quor::bench::write_sky_fits(folder + "/sky-int16.fits", SHORT_IMG, width, height);
        quor::bench::write_packed_fits(folder + "/sky-int16.fits", folder + "/sky-int16.fits.fz");
        quor::bench::write_sky_tiff(folder + "/sky-float32.tif", width, height);
        return 0;
    }
    if (mode == "load" && argc == 3) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS");
        const cv::Mat picture = quor::imageio::load_image(argv[2]);
        const long peak = status_kib("VmHWM");
        std::printf("%ld %zu %ld %llu\n", (peak - before) * 1024, picture.total() * picture.elemSize(), peak * 1024,
                    static_cast<unsigned long long>(form_bytes(argv[2])));
        return 0;
    }
    std::fprintf(stderr, "usage: %s make FOLDER WIDTH HEIGHT | load FILE\n", argv[0]);
    return 2;
}
