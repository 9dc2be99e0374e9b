// quor-memory: how much memory the full-size chain, each reader and each
// writer take at their peak, per pixel: the measurements behind the table
// of memory figures (base/memory_figures.h). Run it again after
// changing anything they measure (./bench.sh builds it too).
//
//   quor-memory [WIDTH HEIGHT]...   default: 1000 1000 4000 3000
//
// Each figure is the growth of the peak resident size (VmHWM, reset through
// /proc/self/clear_refs) over one operation, in a fresh child process so
// that nothing freed by an earlier one is reused; and the growth of the
// virtual size, which is what an address-space limit counts.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include <zlib.h>

#include "fits_sky.h"
#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "process_status.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/chain_memory.h"

namespace {

using quor::bench::status_kib;

cv::Mat random_picture(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    cv::randu(picture, 0, 256);
    return picture;
}

// Runs `work` in a child and prints its resident and virtual growth.
void measure(const std::string& what, cv::Size size, const std::function<void()>& work) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long resident = status_kib("VmRSS");
        const long mapped = status_kib("VmSize");
        work();
        const double pixels = static_cast<double>(size.width) * size.height;
        const double grown = static_cast<double>(status_kib("VmHWM") - resident) * 1024.0;
        const double reserved = static_cast<double>(status_kib("VmPeak") - mapped) * 1024.0;
        std::printf("%-22s %5d x %-5d %9.1f MiB %7.2f B/px   virtual %9.1f MiB\n", what.c_str(), size.width,
                    size.height, grown / 1048576.0, grown / pixels, reserved / 1048576.0);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<cv::Size> sizes;
    for (int i = 1; i + 1 < argc; i += 2) sizes.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    if (sizes.empty()) sizes = {{1000, 1000}, {4000, 3000}};

    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quor-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Every stage of the chain active.
    const quor::AdjustmentValues all{70, 3, 2, true, 20, 30, 120, 110};

    for (const cv::Size size : sizes) {
        const cv::Mat picture = random_picture(size.width, size.height);
        measure("chain", size, [&] { quor::process_image(picture, all); });
        std::printf("%-22s %5d x %-5d %9.1f MiB (estimate)\n", "chain_memory_bytes", size.width, size.height,
                    static_cast<double>(quor::chain_memory_bytes(size)) / 1048576.0);
        for (const char* extension : {".fits", ".tif", ".png", ".jpg", ".tiff", ".webp", ".bmp"}) {
            const std::string path = (folder / (std::string("picture") + extension)).string();
            measure(std::string("save ") + extension, size, [&] { quor::imageio::save_image(path, picture); });
            measure(std::string("load ") + extension, size, [&] { quor::imageio::load_image(path); });
        }
        cv::Mat deep(size, CV_16UC3);
        cv::randu(deep, 0, 65536);
        const std::string deep_path = (folder / "deep16.tif").string();
        cv::imwrite(deep_path, deep);
        measure("load 16-bit RGB .tif", size, [&] { quor::imageio::load_image(deep_path); });

        // Float TIFF, and FITS compressed whole and tile by tile, of the
        // benchmarks' sky.
        const std::string sky_tiff = (folder / "sky.tif").string();
        quor::bench::write_sky_tiff(sky_tiff, size.width, size.height);
        measure("load float32 RGB .tif", size, [&] { quor::imageio::load_image(sky_tiff); });
        const std::string sky16 = (folder / "sky16.fits").string();
        quor::bench::write_sky_fits(sky16, SHORT_IMG, size.width, size.height);
        const std::string packed = (folder / "sky16.fits.fz").string();
        quor::bench::write_packed_fits(sky16, packed);
        measure("load int16 .fits.fz", size, [&] { quor::imageio::load_image(packed); });
        const std::string gz = (folder / "sky16.fits.gz").string();
        {
            std::ifstream in(sky16, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            gzFile out = gzopen(gz.c_str(), "wb1");
            gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
            gzclose(out);
        }
        measure("load int16 .fits.gz", size, [&] { quor::imageio::load_image(gz); });
        for (const std::string& path : {sky_tiff, packed, gz}) {
            const std::optional<quor::imageio::PictureHeader> header = quor::imageio::read_picture_header(path);
            std::printf("%-22s %5d x %-5d %9.1f MiB (estimate)\n",
                        ("need " + std::filesystem::path(path).extension().string()).c_str(), size.width, size.height,
                        static_cast<double>(header ? header->loading_bytes : 0) / 1048576.0);
        }

        // Loads through quor-batch's --stretch auto: the float32 stack with
        // the statistics' passes, and 16-bit PNG and TIFF read at 16 bits.
        const std::string sky32 = (folder / "sky32.fits").string();
        quor::bench::write_sky_fits(sky32, FLOAT_IMG, size.width, size.height);
        const std::string deep_png = (folder / "deep16.png").string();
        cv::imwrite(deep_png, deep);
        const quor::imageio::StretchRequest automatic{true, {}};
        for (const std::string& path : {sky32, deep_png, deep_path}) {
            const std::string name = std::filesystem::path(path).extension().string();
            measure("load " + name + " stretched", size,
                    [&] { quor::imageio::load_picture(quor::imageio::InputFile(path), automatic); });
            const std::optional<quor::imageio::PictureHeader> header =
                quor::imageio::read_picture_header(quor::imageio::InputFile(path), automatic);
            std::printf("%-22s %5d x %-5d %9.1f MiB (estimate)\n", ("need " + name + " stretched").c_str(),
                        size.width, size.height, static_cast<double>(header ? header->loading_bytes : 0) / 1048576.0);
        }
    }
    std::filesystem::remove_all(folder);
}
