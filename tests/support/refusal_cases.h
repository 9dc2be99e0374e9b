#pragma once

// The refusals a user can meet, with the words each must give. The window
// and quor-batch are tested against this one table, so that both say the
// same thing about the same file, and name that file once.

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/gzip_bytes.h"
#include "support/tiff_bytes.h"

namespace quor::test {

struct RefusalCase {
    std::string name;
    // The picture to load, made in the folder by `make_input` under this
    // name; nothing made means the file is missing.
    std::string input;
    std::function<void(const std::string& path)> make_input;
    // The file to save to; empty for a refusal of the load.
    std::string output;
    std::string words;        // the sentence, or the part of it that matters
    bool in_window = true;    // false where the file dialog itself refuses the name
    // quor-batch refuses the output's name as a usage error, before reading
    // anything: "quor-batch: OUTPUT: words", exit status 2.
    bool batch_usage = false;
};

// A small valid PNG whose header then claims `width` x `height`.
inline std::string png_claiming(int width, int height) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), bytes);
    for (const auto& [at, value] : {std::pair{16, width}, std::pair{20, height}})
        for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(at + i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return std::string(bytes.begin(), bytes.end());
}

inline void good_picture(const std::string& path) {
    cv::Mat m(20, 30, CV_8UC3);
    cv::randu(m, 0, 256);
    cv::imwrite(path, m);
}

inline std::vector<RefusalCase> refusal_cases() {
    return {
        {"missing file", "absent.png", nullptr, "", "the file does not exist", false},
        {"text named .png", "notes.png", [](const std::string& p) { write_bytes(p, "shopping list\n"); }, "",
         "not a picture in a format that can be read, or a damaged one: use a PNG, JPEG, TIFF or FITS file"},
        {"over the reader's pixel limit", "huge.png", [](const std::string& p) { write_bytes(p, png_claiming(60000, 60000)); },
         "", "the picture is 60000 x 60000, more than the 1073741824 pixels the reader accepts"},
        {"over the reader's width limit", "wide.png", [](const std::string& p) { write_bytes(p, png_claiming(2000000, 8)); },
         "", "the picture is 2000000 x 8, wider than the 1048576 pixels the reader accepts"},
        {"FITS header cut short", "cut.fits",
         [](const std::string& p) { write_bytes(p, fits_header(fits_image_cards(8, {4, 4}), false)); },
         "", "cannot open as FITS: the file ends before its header or data does, so it is cut short or damaged"},
        {"FITS with an impossible BITPIX", "bitpix.fits",
         [](const std::string& p) { write_bytes(p, fits_header(fits_image_cards(7, {4, 4})) + std::string(fits_block, '\0')); },
         "", "the header's BITPIX is not one of 8, 16, 32, 64, -32 or -64"},
        {"gzip-compressed FITS cut in half", "packed.fits.gz",
         [](const std::string& p) {
             const std::string packed = gzip_bytes(fits_header(fits_image_cards(8, {40, 40})) + std::string(2 * fits_block, '\x21'));
             write_bytes(p, packed.substr(0, packed.size() / 2));
         },
         "", "the compressed file is cut short or damaged: it ends before its compressed data does"},
        {"FITS holding only tables", "tables.fits", [](const std::string& p) { write_bytes(p, fits_tables_only()); }, "",
         "the file holds no picture: its primary HDU holds no data array (NAXIS = 0), and its extensions hold only tables"},
        {"TIFF of half floats", "half.tif",
         [](const std::string& p) { write_bytes(p, tiff_bytes(4, 3, 16, 3, 3, std::string(72, '\0'))); }, "",
         "the TIFF holds 16-bit floating-point (half-precision) samples, which cannot be read"},
        // 30 GB of data in a sparse file: only the memory it needs tells it
        // from a real picture.
        {"more than the memory there is", "sky.fits",
         [](const std::string& p) {
             write_bytes(p, fits_header(fits_image_cards(8, {100000, 100000, 3})));
             std::filesystem::resize_file(p, fits_block + std::uintmax_t{100000} * 100000 * 3);
         },
         "", "a 100000 x 100000 picture needs about "},
        {"unknown extension", "good.png", good_picture, "result.xyz",
         "no picture format is known for the extension .xyz: use .fits, .tif, .png or .jpg", true, true},
        {"no extension", "good.png", good_picture, "result",
         "the file name has no extension to choose a picture format by: add .fits, .tif, .png or .jpg", true, true},
        {"missing folder", "good.png", good_picture, "nowhere/result.png",
         "the folder does not exist: create it first or choose another folder"},
        {"too wide for JPEG", "strip.png",
         [](const std::string& p) { cv::imwrite(p, cv::Mat(1, 65501, CV_8UC3, cv::Scalar(40, 80, 120))); }, "strip.jpg",
         "a .jpg file cannot hold a picture wider or taller than 65500 pixels (this one is 65501 x 1): "
         "save it as .fits, .tif or .png"},
    };
}

// How often `part` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace quor::test
