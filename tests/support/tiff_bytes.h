#pragma once

// TIFF files made byte by byte, for the few the tests need that libtiff
// would not write (a file cut short, a strip that holds more than it should)
// and for test programs that do not link libtiff. Little-endian, one strip,
// stored as it is unless a compression is given.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quor::test {

// A grey or RGB picture of width x height pixels, `samples` per pixel of
// `bits` bits each in the given SampleFormat (1 unsigned, 2 signed, 3
// floating point), whose one strip is `data`; the header gives the strip's
// full size whatever `data` holds, so a short `data` is a file cut short.
// With `compression` other than 1 (none), `data` is the strip as that
// compression stores it, and the header gives its own size.
inline std::string tiff_bytes(int width, int height, int bits, int format, int samples, const std::string& data,
                              int compression = 1) {
    const std::uint32_t full = compression != 1 ? static_cast<std::uint32_t>(data.size())
                                                : static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) *
                                                      static_cast<std::uint32_t>(samples) * static_cast<std::uint32_t>(bits) / 8;
    const std::vector<std::pair<int, std::pair<int, std::uint32_t>>> entries = {
        // tag, (type: 3 SHORT, 4 LONG; value)
        {256, {4, static_cast<std::uint32_t>(width)}},
        {257, {4, static_cast<std::uint32_t>(height)}},
        {258, {3, static_cast<std::uint32_t>(bits)}},
        {259, {3, static_cast<std::uint32_t>(compression)}},
        {262, {3, samples >= 3 ? 2u : 1u}},
        {273, {4, 0}},  // the strip's offset, after the directory
        {277, {3, static_cast<std::uint32_t>(samples)}},
        {278, {4, static_cast<std::uint32_t>(height)}},
        {279, {4, full}},
        {339, {3, static_cast<std::uint32_t>(format)}},
    };
    std::string out = std::string("II*\0", 4);
    const auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
    };
    put(8, 4);
    put(entries.size(), 2);
    const std::uint32_t data_at = 8 + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
    for (const auto& [tag, typed] : entries) {
        put(static_cast<std::uint64_t>(tag), 2);
        put(static_cast<std::uint64_t>(typed.first), 2);
        put(1, 4);
        put(tag == 273 ? data_at : typed.second, 4);  // a SHORT sits in the low bytes
    }
    put(0, 4);  // no next directory
    return out + data;
}

}  // namespace quor::test
