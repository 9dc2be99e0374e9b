#pragma once

// Damaged and hostile picture files, most made by the test from a small
// valid FITS file: missing, cut short, with impossible or lying header
// values, or simply not what its name says. Every reader test and the
// window's load run through this one table.

#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/hostile_tiles.h"
#include "support/tiff_bytes.h"

namespace quor::test {

struct HostileFile {
    std::string name;      // the file's name, which also picks the reader
    std::string expected;  // a fragment the refusal's reason must contain
    std::function<void(const std::string& path)> make;
};

// A valid BITPIX -32 grey picture of `width` x `height` with `history` extra
// cards to lengthen its header, as raw bytes.
inline std::string valid_fits_bytes(const std::filesystem::path& scratch, int width, int height, int history = 0) {
    const std::string path = (scratch / "valid.fits.tmp").string();
    std::vector<double> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i % 97);
    write_fits(path, -32, {width, height}, samples);
    if (history > 0) {
        int status = 0;
        fitsfile* f = nullptr;
        fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
        for (int i = 0; i < history; ++i) fits_write_history(f, "padding the header across blocks", &status);
        fits_close_file(f, &status);
        fits_ok(status, "history");
    }
    std::string bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

// Replaces the value of an existing header card (value right-aligned in
// columns 11 to 30, as fixed-format FITS writes it).
inline std::string with_card(std::string bytes, const std::string& key, const std::string& value) {
    std::string name = key;
    name.resize(8, ' ');
    for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
        if (bytes.compare(at, 8, name) != 0) continue;
        bytes.replace(at, 80, fits_card(key, value));
        return bytes;
    }
    throw std::runtime_error("fixture: no card " + key);
}

// Inserts a new card before END (the header has room for it).
inline std::string with_new_card(std::string bytes, const std::string& key, const std::string& value) {
    const std::size_t end = bytes.find("END" + std::string(77, ' '));
    bytes.replace(end, 80, fits_card(key, value));
    bytes.replace(end + 80, 80, "END" + std::string(77, ' '));
    return bytes;
}

inline std::vector<HostileFile> hostile_files(const std::filesystem::path& scratch) {
    std::vector<HostileFile> files;
    // Header of two blocks and data of two blocks: cut at each boundary.
    const std::string long_file = valid_fits_bytes(scratch, 40, 25, 40);
    for (std::size_t cut = 0; cut < long_file.size(); cut += fits_block) {
        files.push_back({"cut-at-" + std::to_string(cut) + ".fits", "", [long_file, cut](const std::string& p) {
                             write_bytes(p, long_file.substr(0, cut));
                         }});
    }
    const std::string small = valid_fits_bytes(scratch, 8, 4);
    files.push_back({"cut-inside-data.fits", "truncated", [small](const std::string& p) {
                         write_bytes(p, small.substr(0, fits_block + 64));
                     }});
    files.push_back({"cut-inside-header.fits", "cannot open as FITS", [small](const std::string& p) {
                         write_bytes(p, small.substr(0, 400));
                     }});
    files.push_back({"no-end.fits", "", [small](const std::string& p) {
                         std::string b = small;
                         b.replace(b.find("END" + std::string(77, ' ')), 3, "   ");
                         write_bytes(p, b);
                     }});
    files.push_back({"bitpix-7.fits", "", [small](const std::string& p) { write_bytes(p, with_card(small, "BITPIX", "7")); }});
    files.push_back({"negative-naxis.fits", "", [small](const std::string& p) {
                         write_bytes(p, with_card(small, "NAXIS1", "-5"));
                     }});
    files.push_back({"zero-naxis.fits", "no samples", [small](const std::string& p) {
                         write_bytes(p, with_card(small, "NAXIS2", "0"));
                     }});
    // No picture anywhere: an empty primary HDU, and a table.
    files.push_back({"tables-only.fits", "its extensions hold only tables",
                     [](const std::string& p) { write_bytes(p, fits_tables_only()); }});
    files.push_back({"overflowing-axes.fits", "", [small](const std::string& p) {
                         write_bytes(p, with_card(with_card(small, "NAXIS1", "4294967296"), "NAXIS2", "4294967296"));
                     }});
    // The byte count overflows 64 bits where the sample count does not: it
    // must not wrap around into a small number that passes the size check.
    files.push_back({"overflowing-bytes.fits", "truncated", [](const std::string& p) {
                         write_bytes(p, fits_header(fits_image_cards(-64, {2000000000, 2000000000, 3})));
                     }});
    files.push_back({"claims-40-gb.fits", "truncated", [small](const std::string& p) {
                         std::string b = with_card(with_card(small, "NAXIS1", "100000"), "NAXIS2", "100000");
                         b += std::string(fits_block, '\0');  // 8640 bytes in all
                         write_bytes(p, b);
                     }});
    // Group parameters (PCOUNT) come before the samples and push them past
    // the end of the file.
    files.push_back({"pcount-beyond-end.fits", "truncated", [small](const std::string& p) {
                         write_bytes(p, with_new_card(small, "PCOUNT", "100000"));
                     }});
    files.push_back({"bscale-0.fits", "BSCALE", [small](const std::string& p) {
                         write_bytes(p, with_new_card(small, "BSCALE", "0"));
                     }});
    // Compressed whole: gzip cut in half, and a compression other than gzip.
    files.push_back({"half.fits.gz", "the compressed file is cut short or damaged", [small](const std::string& p) {
                         const std::string packed = gzip_bytes(small);
                         write_bytes(p, packed.substr(0, packed.size() / 2));
                     }});
    files.push_back({"compressed.fits", "bzip2", [](const std::string& p) { write_bytes(p, "BZh91AY&SY" + std::string(40, '\x7f')); }});
    // A tile-compressed image with a tile length of 0, which cfitsio would
    // divide by as soon as it read the header.
    files.push_back({"zero-tile.fits.fz", "ZTILE1", [scratch](const std::string& p) {
                         const std::string made = (scratch / "tiles.fz.tmp").string();
                         write_compressed_fits(made, FitsCompression{RICE_1}, FitsHdu{16, {8, 4}, std::vector<double>(32, 3.0), {}});
                         std::string bytes = read_bytes(made);
                         std::filesystem::remove(made);
                         write_bytes(p, with_card(bytes, "ZTILE1", "0"));
                     }});
    // Tiles whose streams run past their end, or that unpack to less than
    // their image takes from them.
    for (const TileFile& tiles : overrunning_tile_files(scratch))
        files.push_back({tiles.name, tiles.refusal, [bytes = tiles.bytes](const std::string& p) { write_bytes(p, bytes); }});
    // A TIFF of samples no reader takes.
    files.push_back({"half-floats.tif", "16-bit floating-point (half-precision) samples", [](const std::string& p) {
                         write_bytes(p, tiff_bytes(4, 3, 16, 3, 1, std::string(24, '\0')));
                     }});
    files.push_back({"picture.fits", "not a FITS file", [](const std::string& p) {
                         const std::string png = p + ".png";
                         cv::imwrite(png, cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
                         std::filesystem::rename(png, p);
                     }});
    files.push_back({"sky.png", "", [small](const std::string& p) { write_bytes(p, small); }});
    files.push_back({"empty.fits", "", [](const std::string& p) { write_bytes(p, ""); }});
    files.push_back({"empty.png", "", [](const std::string& p) { write_bytes(p, ""); }});
    files.push_back({"missing.fits", "does not exist", [](const std::string&) {}});
    files.push_back({"folder.fits", "folder", [](const std::string& p) { std::filesystem::create_directory(p); }});
    return files;
}

}  // namespace quor::test
