// The size a raster file's header states, read before OpenCV decodes it, so
// that a small file claiming a huge picture is refused before the decoder
// allocates that picture. Only the few bytes that give the size are read;
// a header that cannot be understood gives no size, and the decoder then
// decides (it refuses damaged files itself).

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/memory_figures.h"
#include "internal.h"

namespace quor::imageio::detail {
namespace {

using namespace std::string_view_literals;

// Random access to the first bytes of a file; a read past the end gives
// fewer bytes, or none, instead of failing.
class Bytes {
public:
    explicit Bytes(const ReadableFile& file) : file_(file) {}
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> out(count);
        out.resize(file_.read_at(offset, out.data(), count));
        return out;
    }

private:
    const ReadableFile& file_;
};

std::uint64_t big_endian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t little_endian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Bytes per pixel that imread with IMREAD_COLOR needs while decoding, the
// 8-bit BGR result included, and the decoders' buffers on top: measured as
// memory_figures.h says.
constexpr std::uint64_t direct_decode = memory_figures::decode_bytes_per_pixel;
constexpr std::uint64_t webp_decode = memory_figures::webp_decode_bytes_per_pixel;
constexpr auto staged_decode = memory_figures::staged_decode_bytes_per_pixel;
constexpr std::uint64_t decode_fixed_bytes = memory_figures::decode_fixed_bytes;

std::optional<RasterHeader> sized(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
    return RasterHeader{cv::Size(static_cast<int>(width), static_cast<int>(height)),
                        width * height * bytes_per_pixel + decode_fixed_bytes};
}

std::optional<RasterHeader> png(Bytes& file) {
    const auto h = file.read(8, 25);  // IHDR: length, type, width, height, depth, colour
    if (h.size() < 25 || std::memcmp(h.data() + 4, "IHDR", 4) != 0) return std::nullopt;
    return sized(big_endian(h.data() + 8, 4), big_endian(h.data() + 12, 4), direct_decode);
}

std::optional<RasterHeader> jpeg(Bytes& file) {
    std::uint64_t at = 2;
    for (int segments = 0; segments < 10000; ++segments) {
        const auto m = file.read(at, 2);
        if (m.size() < 2 || m[0] != 0xFF) return std::nullopt;
        const std::uint8_t marker = m[1];
        if (marker == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        const auto s = file.read(at + 2, 7);
        if (s.size() < 2) return std::nullopt;
        const std::uint64_t length = big_endian(s.data(), 2);
        // Start of frame (any coding except the DHT, JPG and DAC markers).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (s.size() < 7) return std::nullopt;
            return sized(big_endian(s.data() + 5, 2), big_endian(s.data() + 3, 2), direct_decode);
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2) return std::nullopt;  // scan before any frame
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<RasterHeader> tiff(Bytes& file, bool little, bool big_tiff) {
    const auto number = [little](const std::uint8_t* p, int n) {
        return little ? little_endian(p, n) : big_endian(p, n);
    };
    const auto head = file.read(0, 16);
    if (head.size() < 8) return std::nullopt;
    const std::uint64_t ifd = big_tiff ? (head.size() < 16 ? 0 : number(head.data() + 8, 8)) : number(head.data() + 4, 4);
    if (ifd == 0) return std::nullopt;
    const int count_size = big_tiff ? 8 : 2;
    const int entry_size = big_tiff ? 20 : 12;
    const int count_at = 4;
    const int field = big_tiff ? 8 : 4;
    const int value_at = count_at + field;
    const auto c = file.read(ifd, static_cast<std::size_t>(count_size));
    if (c.size() < static_cast<std::size_t>(count_size)) return std::nullopt;
    const std::uint64_t entries = std::min<std::uint64_t>(number(c.data(), count_size), 4096);
    const auto table = file.read(ifd + static_cast<std::uint64_t>(count_size), static_cast<std::size_t>(entries) * entry_size);
    std::uint64_t width = 0, height = 0, bits = 8, samples = 1;
    for (std::size_t i = 0; i + static_cast<std::size_t>(entry_size) <= table.size(); i += static_cast<std::size_t>(entry_size)) {
        const std::uint8_t* e = table.data() + i;
        const std::uint64_t tag = number(e, 2);
        const std::uint64_t type = number(e + 2, 2);
        // SHORT (3), LONG (4) or BigTIFF's LONG8 (16). Of several values
        // (BitsPerSample has one per sample) the first stands for all; when
        // they do not fit in the entry, the entry holds their offset.
        const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (size == 0) continue;
        const std::uint64_t count = number(e + count_at, field);
        std::uint64_t value = number(e + value_at, size);
        if (count > static_cast<std::uint64_t>(field / size)) {
            const auto first = file.read(number(e + value_at, field), static_cast<std::size_t>(size));
            if (first.size() < static_cast<std::size_t>(size)) continue;
            value = number(first.data(), size);
        }
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258) bits = value;
        if (tag == 277) samples = value;
    }
    const std::uint64_t stored = std::max<std::uint64_t>(samples, 1) * ((std::clamp<std::uint64_t>(bits, 1, 64) + 7) / 8);
    return sized(width, height, staged_decode(stored));
}

// The first directory's BitsPerSample and SampleFormat (the first value of
// each, at its first entry), or their defaults (1 bit, unsigned integers)
// where absent.
TiffSamples tiff_samples(Bytes& file, bool little, bool big_tiff) {
    const auto number = [little](const std::uint8_t* p, int n) {
        return little ? little_endian(p, n) : big_endian(p, n);
    };
    TiffSamples samples{1, 1};
    const auto head = file.read(0, 16);
    if (head.size() < 8) return samples;
    const std::uint64_t ifd = big_tiff ? (head.size() < 16 ? 0 : number(head.data() + 8, 8)) : number(head.data() + 4, 4);
    const int count_size = big_tiff ? 8 : 2;
    const int entry_size = big_tiff ? 20 : 12;
    const int field = big_tiff ? 8 : 4;
    const auto c = file.read(ifd, static_cast<std::size_t>(count_size));
    if (ifd == 0 || c.size() < static_cast<std::size_t>(count_size)) return samples;
    const std::uint64_t entries = std::min<std::uint64_t>(number(c.data(), count_size), 4096);
    const auto table = file.read(ifd + static_cast<std::uint64_t>(count_size), static_cast<std::size_t>(entries) * entry_size);
    bool bits_seen = false, format_seen = false;
    for (std::size_t i = 0; i + static_cast<std::size_t>(entry_size) <= table.size(); i += static_cast<std::size_t>(entry_size)) {
        const std::uint8_t* e = table.data() + i;
        const std::uint64_t tag = number(e, 2);
        if ((tag != 258 || bits_seen) && (tag != 339 || format_seen)) continue;
        if (number(e + 2, 2) != 3) continue;  // both are SHORT
        const std::uint64_t count = number(e + 4, field);
        std::uint64_t value = number(e + 4 + field, 2);
        if (count > static_cast<std::uint64_t>(field / 2)) {
            const auto first = file.read(number(e + 4 + field, field), 2);
            if (first.size() < 2) continue;
            value = number(first.data(), 2);
        }
        if (tag == 258) {
            samples.bits = value;
            bits_seen = true;
        } else {
            samples.format = value;
            format_seen = true;
        }
    }
    return samples;
}

std::optional<RasterHeader> bmp(Bytes& file) {
    const auto h = file.read(14, 12);
    if (h.size() < 12) return std::nullopt;
    if (little_endian(h.data(), 4) == 12)  // the old OS/2 header: 16-bit sides
        return sized(little_endian(h.data() + 4, 2), little_endian(h.data() + 6, 2), direct_decode);
    const auto height = static_cast<std::int32_t>(little_endian(h.data() + 8, 4));  // negative: top-down rows
    const std::uint64_t rows = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint64_t>(height);
    return sized(little_endian(h.data() + 4, 4), rows, direct_decode);
}

std::optional<RasterHeader> webp(Bytes& file) {
    const auto h = file.read(12, 18);
    if (h.size() < 18) return std::nullopt;
    if (std::memcmp(h.data(), "VP8 ", 4) == 0 && h[11] == 0x9D && h[12] == 0x01 && h[13] == 0x2A)
        return sized(little_endian(h.data() + 14, 2) & 0x3FFF, little_endian(h.data() + 16, 2) & 0x3FFF, webp_decode);
    if (std::memcmp(h.data(), "VP8L", 4) == 0 && h[8] == 0x2F) {
        const std::uint64_t bits = little_endian(h.data() + 9, 4);
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, webp_decode);
    }
    if (std::memcmp(h.data(), "VP8X", 4) == 0)
        return sized(little_endian(h.data() + 12, 3) + 1, little_endian(h.data() + 15, 3) + 1, webp_decode);
    return std::nullopt;
}

// The whitespace-separated words at the start of a text header, comments
// ('#' to the end of the line) left out.
std::vector<std::string> header_words(Bytes& file, std::size_t count) {
    const auto head = file.read(0, 4096);
    std::vector<std::string> words;
    std::string word;
    bool comment = false;
    for (const std::uint8_t byte : head) {
        const char ch = static_cast<char>(byte);
        if (comment) {
            comment = ch != '\n' && ch != '\r';
            continue;
        }
        if (ch == '#') {
            comment = true;
        } else if (std::isspace(static_cast<unsigned char>(ch))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (words.size() == count) break;
        } else {
            word += ch;
        }
    }
    return words;
}

std::uint64_t as_number(const std::string& word) {
    if (word.empty() || word.size() > 18 || !std::all_of(word.begin(), word.end(), ::isdigit)) return 0;
    return std::stoull(word);
}

std::optional<RasterHeader> pnm(Bytes& file, char kind) {
    if (kind == '7') {  // PAM: WIDTH, HEIGHT, DEPTH and MAXVAL lines
        const auto words = header_words(file, 40);
        std::uint64_t width = 0, height = 0, depth = 3, maxval = 255;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "WIDTH") width = as_number(words[i + 1]);
            if (words[i] == "HEIGHT") height = as_number(words[i + 1]);
            if (words[i] == "DEPTH") depth = as_number(words[i + 1]);
            if (words[i] == "MAXVAL") maxval = as_number(words[i + 1]);
        }
        return sized(width, height, staged_decode(std::max<std::uint64_t>(depth, 1) * (maxval > 255 ? 2 : 1)));
    }
    const bool bitmap = kind == '1' || kind == '4';
    const auto words = header_words(file, bitmap ? 3 : 4);
    if (words.size() < 3) return std::nullopt;
    const bool colour = kind == '3' || kind == '6';
    const std::uint64_t maxval = bitmap || words.size() < 4 ? 1 : as_number(words[3]);
    return sized(as_number(words[1]), as_number(words[2]), staged_decode((colour ? 3 : 1) * (maxval > 255 ? 2 : 1)));
}

std::optional<RasterHeader> pfm(Bytes& file, bool colour) {
    const auto words = header_words(file, 3);
    if (words.size() < 3) return std::nullopt;
    return sized(as_number(words[1]), as_number(words[2]), staged_decode(colour ? 12 : 4));
}

std::optional<RasterHeader> sun_raster(Bytes& file) {
    const auto h = file.read(4, 8);
    if (h.size() < 8) return std::nullopt;
    return sized(big_endian(h.data(), 4), big_endian(h.data() + 4, 4), direct_decode);
}

// Radiance: lines of settings up to an empty line, then "-Y rows +X columns"
// (or another orientation of the two axes).
std::optional<RasterHeader> radiance(Bytes& file) {
    const auto head = file.read(0, 8192);
    const std::string text(head.begin(), head.end());
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string::npos) return std::nullopt;
    const std::size_t end = text.find('\n', blank + 2);
    std::string line = text.substr(blank + 2, end == std::string::npos ? std::string::npos : end - blank - 2);
    char axis1[3] = {}, axis2[3] = {};
    unsigned long long n1 = 0, n2 = 0;
    if (std::sscanf(line.c_str(), "%2s %llu %2s %llu", axis1, &n1, axis2, &n2) != 4) return std::nullopt;
    const bool rows_first = axis1[1] == 'Y';
    return sized(rows_first ? n2 : n1, rows_first ? n1 : n2, staged_decode(12));
}

// JPEG 2000: the size in the image header box of a JP2 file, or in the SIZ
// segment of a bare codestream.
std::optional<RasterHeader> jpeg2000(Bytes& file, bool codestream) {
    if (codestream) {
        const auto s = file.read(2, 24);  // SIZ: marker, length, capabilities, sizes, offsets
        if (s.size() < 24 || s[0] != 0xFF || s[1] != 0x51) return std::nullopt;
        const std::uint64_t x = big_endian(s.data() + 6, 4), y = big_endian(s.data() + 10, 4);
        const std::uint64_t x0 = big_endian(s.data() + 14, 4), y0 = big_endian(s.data() + 18, 4);
        if (x0 >= x || y0 >= y) return std::nullopt;
        return sized(x - x0, y - y0, staged_decode(8));
    }
    const auto head = file.read(0, 4096);
    const std::string text(head.begin(), head.end());
    const std::size_t box = text.find("ihdr");
    if (box == std::string::npos || box + 12 > head.size()) return std::nullopt;
    return sized(big_endian(head.data() + box + 8, 4), big_endian(head.data() + box + 4, 4), staged_decode(8));
}

}  // namespace

std::optional<TiffSamples> read_tiff_samples(const ReadableFile& readable) {
    Bytes file(readable);
    const auto m = file.read(0, 4);
    if (starts_with(m, "II*\0"sv)) return tiff_samples(file, true, false);
    if (starts_with(m, "MM\0*"sv)) return tiff_samples(file, false, false);
    if (starts_with(m, "II+\0"sv)) return tiff_samples(file, true, true);
    if (starts_with(m, "MM\0+"sv)) return tiff_samples(file, false, true);
    return std::nullopt;
}

bool has_16_bit_samples(const ReadableFile& readable) {
    Bytes file(readable);
    const auto m = file.read(0, 25);  // a PNG's signature and IHDR, to its bit depth
    if (starts_with(m, "\x89PNG\r\n\x1a\n"))
        return m.size() == 25 && std::memcmp(m.data() + 12, "IHDR", 4) == 0 && m[24] == 16;
    const std::optional<TiffSamples> samples = read_tiff_samples(readable);
    return samples && samples->bits == 16 && samples->format == 1;
}

namespace {

// The formats whose OpenCV decoder reads bytes in memory (PNG, JPEG, TIFF,
// BMP, WebP, PNM and PAM), by the signatures OpenCV knows them by.
bool memory_decoded(const std::vector<std::uint8_t>& m) {
    return starts_with(m, "\x89PNG\r\n\x1a\n") || starts_with(m, "\xFF\xD8\xFF") || starts_with(m, "II*\0"sv) ||
           starts_with(m, "MM\0*"sv) || starts_with(m, "II+\0"sv) || starts_with(m, "MM\0+"sv) || starts_with(m, "BM") ||
           (starts_with(m, "RIFF") && m.size() >= 12 && std::memcmp(m.data() + 8, "WEBP", 4) == 0) ||
           (m.size() >= 3 && m[0] == 'P' && m[1] >= '1' && m[1] <= '7' && std::isspace(m[2]));
}

// A chunk type for the words, unprintable bytes as '?'.
std::string printable(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7E) c = '?';
    return text;
}

const char* const incomplete =
    "the file is incomplete: it ends before the picture does (is it still being written?): "
    "wait until it is whole, or use an undamaged copy";

// True when a JPEG's markers, followed from its start, reach its end
// marker (EOI). Segments with a length are stepped over whole (an embedded
// thumbnail included); in between, the scans' data is passed over byte by
// byte, where 0xFF is followed by a stuffed 0 or a restart marker.
bool jpeg_reaches_end(std::span<const std::uint8_t> b) {
    std::size_t at = 2;  // after SOI
    for (;;) {
        while (at < b.size() && b[at] != 0xFF) ++at;
        while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return false;
        const std::uint8_t marker = b[at++];
        if (marker == 0xD9) return true;
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (at + 2 > b.size()) return false;
        const std::size_t length = big_endian(b.data() + at, 2);
        if (length < 2) return true;  // damaged: the decoder says so
        if (b.size() - at < length) return false;
        at += length;
    }
}

// What following a PNG's chunks from the signature finds: every chunk whole
// up to IEND, a file that ends first, or a critical chunk (IHDR, PLTE,
// IDAT, IEND: its type's first letter upper-case) that fails its CRC, which
// libpng refuses the file for. An ancillary chunk's CRC is libpng's to
// pass over.
struct PngChunks {
    bool whole = true;
    std::string damaged;  // the critical chunk that fails its CRC
    // For OpenCV's own decoder: an eXIf chunk came first (OpenCV applies
    // its orientation), or a chunk too odd to follow.
    bool to_opencv = false;
};
PngChunks png_chunks(std::span<const std::uint8_t> b) {
    std::size_t at = 8;
    bool exif = false;
    for (;;) {
        if (b.size() - at < 12) return {false, {}, exif};
        const std::uint64_t length = big_endian(b.data() + at, 4);
        if (length > 0x7FFFFFFF) return {true, {}, true};  // damaged: OpenCV's decoder says so
        if (b.size() - at - 12 < length) return {false, {}, exif};
        const std::uint8_t* type = b.data() + at + 4;
        const bool critical = (type[0] & 0x20) == 0;
        const auto stated = static_cast<unsigned long>(big_endian(type + 4 + length, 4));
        if (critical && ::crc32(0, type, static_cast<uInt>(length + 4)) != stated)
            return {true, std::string(reinterpret_cast<const char*>(type), 4), exif};
        if (std::memcmp(type, "IEND", 4) == 0) return {true, {}, exif};
        exif = exif || std::memcmp(type, "eXIf", 4) == 0;
        at += 12 + static_cast<std::size_t>(length);
    }
}

}  // namespace

bool decodes_from_memory(const ReadableFile& readable) {
    Bytes file(readable);
    return memory_decoded(file.read(0, 16));
}

bool require_complete(std::span<const std::uint8_t> bytes, const std::string& path) {
    const std::vector<std::uint8_t> m(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 16)));
    if (starts_with(m, "\xFF\xD8\xFF") && !jpeg_reaches_end(bytes)) throw ImageIoError(path, incomplete);
    if (!starts_with(m, "\x89PNG\r\n\x1a\n")) return false;
    const PngChunks chunks = png_chunks(bytes);
    if (!chunks.whole) throw ImageIoError(path, incomplete);
    if (!chunks.damaged.empty())
        throw ImageIoError(path, "the file is damaged: its " + printable(chunks.damaged) +
                                     " chunk fails its check (CRC): use an undamaged copy");
    return !chunks.to_opencv;
}

namespace {

// What the header states, as read_raster_header gives it less the file.
std::optional<RasterHeader> stated_header(const ReadableFile& readable) {
    Bytes file(readable);
    const auto m = file.read(0, 16);
    if (starts_with(m, "\x89PNG\r\n\x1a\n")) return png(file);
    if (starts_with(m, "\xFF\xD8\xFF")) return jpeg(file);
    if (starts_with(m, "II*\0"sv)) return tiff(file, true, false);
    if (starts_with(m, "MM\0*"sv)) return tiff(file, false, false);
    if (starts_with(m, "II+\0"sv)) return tiff(file, true, true);
    if (starts_with(m, "MM\0+"sv)) return tiff(file, false, true);
    if (starts_with(m, "BM")) return bmp(file);
    if (starts_with(m, "RIFF") && m.size() >= 12 && std::memcmp(m.data() + 8, "WEBP", 4) == 0) return webp(file);
    if (m.size() >= 3 && m[0] == 'P' && m[1] >= '1' && m[1] <= '7' && std::isspace(m[2])) return pnm(file, static_cast<char>(m[1]));
    if (m.size() >= 3 && m[0] == 'P' && (m[1] == 'F' || m[1] == 'f') && std::isspace(m[2])) return pfm(file, m[1] == 'F');
    if (starts_with(m, "\x59\xA6\x6A\x95")) return sun_raster(file);
    if (starts_with(m, "#?RADIANCE") || starts_with(m, "#?RGBE")) return radiance(file);
    if (starts_with(m, "\0\0\0\x0CjP  \r\n\x87\n"sv)) return jpeg2000(file, false);
    if (starts_with(m, "\xFF\x4F\xFF\x51")) return jpeg2000(file, true);
    return std::nullopt;
}

}  // namespace

std::optional<RasterHeader> read_raster_header(const ReadableFile& readable) {
    std::optional<RasterHeader> header = stated_header(readable);
    // The file's bytes, read whole before decoding, on top.
    if (header && decodes_from_memory(readable))
        header->loading_bytes += memory_figures::whole_file_copies * readable.size();
    return header;
}

}  // namespace quor::imageio::detail
