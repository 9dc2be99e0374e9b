#include "imageio/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "imageio/image_io.h"

namespace quor::imageio {
namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// Bytes mapped by the process now (its virtual size), which is what the
// address-space limit is counted against.
std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// MemAvailable estimates what can be allocated without swapping; free swap
// can be used on top, slowly but without failing.
std::uint64_t machine_available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::uint64_t total = 0;
    bool found = false;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:" || key == "SwapFree:") {
            total += kib * 1024;
            found = found || key == "MemAvailable:";
        }
    }
    return found ? total : unlimited;
}

std::string amount(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1'000'000)
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    else
        return "less than 1 MB";
    return text;
}

}  // namespace

std::uint64_t available_memory_bytes() {
    std::uint64_t room = unlimited;
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t mapped = mapped_bytes();
        room = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    }
    return std::min(room, machine_available_bytes());
}

std::string memory_refusal(cv::Size picture, std::uint64_t needed, std::uint64_t available) {
    std::ostringstream text;
    const bool sized = picture.width > 0 && picture.height > 0;
    if (sized && needed > 0)
        text << "a " << picture.width << " x " << picture.height << " picture needs about " << amount(needed)
             << " of memory; " << amount(available) << " are available";
    else if (sized)
        text << "there is not enough memory for a " << picture.width << " x " << picture.height << " picture; "
             << amount(available) << " are available";
    else
        text << "there is not enough memory for this picture; " << amount(available) << " are available";
    text << ": close other programs, or use a smaller picture";
    return text.str();
}

void refuse_memory(const std::string& path, cv::Size picture, std::uint64_t needed, std::uint64_t available) {
    throw ImageIoError(path, memory_refusal(picture, needed, available), ImageIoError::Kind::memory);
}

void require_memory(const std::string& path, cv::Size picture, std::uint64_t needed) {
    const std::uint64_t available = available_memory_bytes();
    if (needed > available) refuse_memory(path, picture, needed, available);
}

bool is_out_of_memory(const std::exception& error) {
    // A string or a vector asked to grow beyond the most it can ever hold
    // reports std::length_error: a request for memory that no machine has.
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr || dynamic_cast<const std::length_error*>(&error) != nullptr)
        return true;
    const auto* cv_error = dynamic_cast<const cv::Exception*>(&error);
    return cv_error != nullptr && cv_error->code == cv::Error::StsNoMem;
}

bool for_want_of_memory(const std::exception& error) {
    const auto* failure = dynamic_cast<const ImageIoError*>(&error);
    return (failure != nullptr && failure->kind() == ImageIoError::Kind::memory) || is_out_of_memory(error);
}

std::string failure_reason(const std::exception& error, cv::Size picture, std::uint64_t needed) {
    if (const auto* io = dynamic_cast<const ImageIoError*>(&error)) return io->reason();
    if (is_out_of_memory(error)) return memory_refusal(picture, needed, available_memory_bytes());
    // Nothing a user can meet ends here; OpenCV's own text is kept for a bug
    // report, without its source location.
    if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&error))
        return "the picture library failed unexpectedly (" + cv_error->err + "): please report this";
    return std::string("an unexpected error occurred (") + error.what() + "): please report this";
}

}  // namespace quor::imageio
