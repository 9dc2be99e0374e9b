#pragma once

// A figure of this process's /proc/self/status, in KiB (VmRSS, VmHWM,
// VmSize, VmPeak, ...), for the memory benchmarks; -1 where it is missing.

#include <cstdlib>
#include <fstream>
#include <string>

namespace quor::bench {

inline long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

}  // namespace quor::bench
