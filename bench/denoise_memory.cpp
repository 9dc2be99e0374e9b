// quor-denoise-memory WIDTH HEIGHT opencv|quor
//
// Denoises a generated WIDTH x HEIGHT picture once, with OpenCV's denoiser or
// ours, and prints how much memory the process held at its peak beyond the
// input picture: the denoiser's working memory plus its result. Each
// denoiser runs in a process of its own, since a process's peak never goes
// down. bench/peak_memory.sh runs both and compares them.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <string>

#include "processing/nl_means.h"

namespace {

// The resident size now, in KiB (Linux).
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "opencv") != 0 && std::strcmp(argv[3], "quor") != 0)) {
        std::fprintf(stderr, "usage: quor-denoise-memory WIDTH HEIGHT opencv|quor\n");
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const bool ours = std::strcmp(argv[3], "quor") == 0;

    // Sky-like noise: the content does not change what is allocated.
    cv::Mat picture(height, width, CV_8UC3);
    cv::RNG(7).fill(picture, cv::RNG::NORMAL, 40, 12);
    // Warm up the library on a small picture, so that its one-off tables and
    // threads are in the baseline rather than in the peak.
    const cv::Mat small = picture(cv::Rect(0, 0, std::min(width, 64), std::min(height, 64))).clone();
    cv::Mat warm;
    if (ours) warm = quor::denoise_colored(small, 3);
    else cv::fastNlMeansDenoisingColored(small, warm, 3, 3, 7, 21);
    const long before = resident_kib();

    cv::Mat out;
    if (ours) out = quor::denoise_colored(picture, 3);
    else cv::fastNlMeansDenoisingColored(picture, out, 3, 3, 7, 21);

    const double picture_mib = picture.total() * picture.elemSize() / 1048576.0;
    const double above_mib = (peak_kib() - before) / 1024.0;
    std::printf("%s %d x %d: peak %.0f MiB above the input, %.2f times the picture's %.0f MiB (the result included)\n",
                argv[3], width, height, above_mib, above_mib / picture_mib, picture_mib);
    return 0;
}
