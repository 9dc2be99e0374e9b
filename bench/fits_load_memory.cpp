// quor-fits-load-memory: the FITS reader's peak memory, one load per process.
//
//   quor-fits-load-memory make FOLDER WIDTH HEIGHT
//       writes FOLDER/sky-float32.fits and FOLDER/sky-int16.fits, three
//       colour planes each (bench/fits_sky.h)
//   quor-fits-load-memory load FILE
//       loads FILE with read_fits once and prints the growth of the peak
//       resident size over the load (VmHWM, reset through
//       /proc/self/clear_refs, less the resident size before), the BGR
//       picture's size, and the process's whole peak
//
// bench/load_peak_memory.sh runs it; a process's peak never goes down, so
// each load has a process of its own.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fits_sky.h"
#include "imageio/image_io.h"
#include "process_status.h"

using quor::bench::status_kib;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        const std::string folder = argv[2];
        const int width = std::atoi(argv[3]);
        const int height = std::atoi(argv[4]);
        quor::bench::write_sky_fits(folder + "/sky-float32.fits", FLOAT_IMG, width, height);
        quor::bench::write_sky_fits(folder + "/sky-int16.fits", SHORT_IMG, width, height);
        return 0;
    }
    if (mode == "load" && argc == 3) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS");
        const cv::Mat picture = quor::imageio::read_fits(argv[2]);
        const long peak = status_kib("VmHWM");
        std::printf("%ld %zu %ld\n", (peak - before) * 1024, picture.total() * picture.elemSize(), peak * 1024);
        return 0;
    }
    std::fprintf(stderr, "usage: %s make FOLDER WIDTH HEIGHT | load FILE\n", argv[0]);
    return 2;
}
