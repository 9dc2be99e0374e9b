#include "batch/names.h"

#include "imageio/image_io.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace quor::batch {

namespace {

// Each byte of `bytes` as \xHH.
void append_escaped(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
}

// An ASCII character: a control character escaped, a backslash doubled.
void append_ascii(std::string& out, unsigned char b) {
    if (b < 0x20 || b == 0x7F) {
        append_escaped(out, std::string_view(reinterpret_cast<const char*>(&b), 1));
        return;
    }
    if (b == '\\') out += '\\';
    out += static_cast<char>(b);
}

// A well-formed UTF-8 sequence of RFC 3629 (no overlong forms, no
// surrogates, nothing beyond U+10FFFF): its length, 0 where none begins at
// the byte, and its character where it may need escaping (0 for those of 4
// bytes: nothing up there does).
struct Utf8Sequence {
    std::size_t length;
    char32_t code;
};

Utf8Sequence utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const auto continuation = [&](std::size_t k, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(k) >= low && byte(k) <= high;  // past the end reads 0: never one
    };
    const unsigned b = byte(i);
    if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) return {2, ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu)};
    if (b >= 0xE0 && b <= 0xEF && continuation(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) &&
        continuation(i + 2))
        return {3, ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu)};
    if (b >= 0xF0 && b <= 0xF4 && continuation(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
        continuation(i + 2) && continuation(i + 3))
        return {4, 0};
    return {0, 0};
}

// The characters beyond ASCII that are escaped: the C1 controls, and those
// that reorder or break the line (bidirectional controls, line and
// paragraph separators).
bool unprintable(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            append_ascii(out, b);
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence(text, i);
        // A byte that begins no sequence is escaped alone.
        const std::size_t length = std::max<std::size_t>(sequence.length, 1);
        if (sequence.length == 0 || unprintable(sequence.code)) {
            append_escaped(out, text.substr(i, length));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

namespace {

// An input's file name without its extension, and that extension without
// its dot. A compression suffix goes with the FITS extension it follows:
// m31.fits.gz and m31.fits.fz give m31 and fits, as m31.fits does; a bare
// .fz gives fits.
std::pair<std::string, std::string> stem_and_extension(const std::string& input) {
    const std::filesystem::path name(input);
    std::string stem = name.stem().native();
    std::string extension = name.extension().native();
    std::string lower = extension;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == ".gz" || lower == ".fz") {
        if (imageio::is_fits_path(stem)) {
            const std::filesystem::path inner(stem);
            extension = inner.extension().native();
            stem = inner.stem().native();
        } else if (lower == ".fz") {
            extension = ".fits";
        }
    }
    if (!extension.empty()) extension.erase(0, 1);
    return {stem, extension};
}

std::string as_folder(const std::string& folder) {
    return folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

}  // namespace

std::string output_in_folder(const std::string& folder, const std::string& input, const std::string& extension) {
    const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + '/';
    return prefix + stem_and_extension(input).first + '.' + extension;
}

std::string output_for(const Settings& settings, const std::string& input) {
    const auto [stem, own_extension] = stem_and_extension(input);
    std::string folder;
    if (!settings.output_dir.empty()) {
        folder = as_folder(settings.output_dir);
    } else if (const std::size_t slash = input.rfind('/'); slash != std::string::npos) {
        folder = input.substr(0, slash + 1);
    }
    const std::string& extension = settings.to.empty() ? own_extension : settings.to;
    return folder + stem + settings.suffix.value_or("") + (extension.empty() ? "" : "." + extension);
}

}  // namespace quor::batch
