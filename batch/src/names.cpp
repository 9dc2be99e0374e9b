#include "batch/names.h"

#include "imageio/image_io.h"

#include <filesystem>
#include <utility>

namespace quor::batch {

std::string shown(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    };
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;  // past the end reads 0: never one
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned b = byte(i);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                escape(text.substr(i, 1));
            } else {
                if (b == '\\') out += '\\';
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        // The well-formed sequences of RFC 3629: no overlong forms, no
        // surrogates, nothing beyond U+10FFFF.
        std::size_t length = 0;
        char32_t code = 0;
        if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) {
            length = 2;
            code = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        } else if (b >= 0xE0 && b <= 0xEF &&
                   continuation(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && continuation(i + 2)) {
            length = 3;
            code = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
        } else if (b >= 0xF0 && b <= 0xF4 &&
                   continuation(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && continuation(i + 2) &&
                   continuation(i + 3)) {
            length = 4;
            code = 0;  // nothing to escape up there
        }
        if (length == 0) {
            escape(text.substr(i, 1));
            ++i;
            continue;
        }
        const bool unprintable = (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E ||
                                 code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                                 (code >= 0x2066 && code <= 0x2069);
        if (unprintable) {
            escape(text.substr(i, length));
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
