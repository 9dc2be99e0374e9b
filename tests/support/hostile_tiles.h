#pragma once

// Tile-compressed FITS files whose tiles are damaged or lie about what they
// hold, made from tiles that cfitsio's own compressors wrote (HCOMPRESS and
// Rice are not written by hand) or that zlib wrote, in tables written byte
// by byte around them. Some must be refused; the others may open, and then
// must give the same picture whatever the heap held before.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"

namespace quor::test {

// A primary HDU without data, then the table: a tile-compressed image as
// fpack writes it.
inline std::string fits_with_table(const HeapTable& table) {
    return fits_header({fits_card("SIMPLE", "T"), fits_card("BITPIX", 8), fits_card("NAXIS", 0), fits_card("EXTEND", "T")}) +
           fits_heap_table(table);
}

// What cfitsio writes for `hdu` compressed as `compression`, taken apart.
inline CompressedTable cfitsio_table(const std::filesystem::path& scratch, const FitsCompression& compression,
                                     const FitsHdu& hdu) {
    const std::string made = (scratch / "cfitsio-tiles.fz.tmp").string();
    write_compressed_fits(made, compression, hdu);
    CompressedTable table = read_compressed_table(made);
    std::filesystem::remove(made);
    return table;
}

// The table again, its tiles and cards as they now are.
inline HeapTable heap_table(const CompressedTable& table) {
    HeapTable heap;
    heap.element_bytes = table.element_bytes;
    heap.arrays = table.tiles;
    heap.after_column = table.cards;
    return heap;
}

// `cards` with the value of the card named `key` replaced (by a number or
// by text such as "'IMAGE   '"), and the card renamed to `renamed` where
// that is given.
inline std::vector<std::string> with_value(std::vector<std::string> cards, const std::string& key, const std::string& value,
                                           const std::string& renamed = "") {
    for (std::string& card : cards) {
        std::string name = card.substr(0, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        if (name != key) continue;
        card = value.front() == '\'' ? fits_text_card(renamed.empty() ? key : renamed, value)
                                     : fits_card(renamed.empty() ? key : renamed, value);
        return cards;
    }
    throw std::runtime_error("fixture: no card " + key);
}

// Pixels of a sky: a slope with a few stars, small non-negative integers
// (cfitsio's HCOMPRESS and PLIO encoders expect pictures and masks).
inline std::vector<double> sky_values(int width, int height, int modulus = 1000) {
    const auto w = static_cast<std::size_t>(width);
    std::vector<double> v(w * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t slope = (i % w) * 7 + (i / w) * 3 + (i % 37 == 5 ? 400 : 0);
        v[i] = static_cast<double>(slope % static_cast<std::size_t>(modulus));
    }
    return v;
}

// The cards of a tile-compressed image of `zbitpix` of width x height in
// tiles of rows, compressed as `algorithm` ('GZIP_1', ...), as a primary
// image (ZSIMPLE).
inline std::vector<std::string> tile_cards(int zbitpix, int width, int height, const std::string& algorithm) {
    return {fits_card("ZIMAGE", "T"),      fits_card("ZSIMPLE", "T"),   fits_card("ZBITPIX", zbitpix),
            fits_card("ZNAXIS", 2),        fits_card("ZNAXIS1", width), fits_card("ZNAXIS2", height),
            fits_card("ZTILE1", width),    fits_card("ZTILE2", 1),      fits_text_card("ZCMPTYPE", "'" + algorithm + "'")};
}

// Rows of `width` samples, each gzipped as a tile of GZIP_1.
inline std::vector<std::string> gzip_rows(const std::string& samples, std::size_t row_bytes) {
    std::vector<std::string> tiles;
    for (std::size_t at = 0; at < samples.size(); at += row_bytes) tiles.push_back(gzip_bytes(samples.substr(at, row_bytes)));
    return tiles;
}

struct TileFile {
    std::string name;
    std::string bytes;
    std::string refusal;  // what its refusal must say; empty: it may open
};

// Files whose tiles tell cfitsio's decoders to read past their ends, or
// whose tiles unpack to less than their image takes from them: every one
// refused, in these words, before cfitsio decodes it.
inline std::vector<TileFile> overrunning_tile_files(const std::filesystem::path& scratch) {
    std::vector<TileFile> files;
    const int w = 24, h = 16;
    const std::vector<double> sky = sky_values(w, h);
    // HCOMPRESS: its one tile cut short by a few bytes.
    const CompressedTable hcompress = cfitsio_table(scratch, FitsCompression{HCOMPRESS_1, {w, h}}, FitsHdu{16, {w, h}, sky, {}});
    for (const std::size_t cut : {1, 3, 6, 12}) {
        CompressedTable t = hcompress;
        t.tiles[0].resize(t.tiles[0].size() - cut);
        files.push_back({"hcompress-cut-" + std::to_string(cut) + ".fits.fz", fits_with_table(heap_table(t)),
                         "its tile 1 is cut short or damaged: its HCOMPRESS codes run past its end"});
    }
    // PLIO: a list whose head states a length beyond its words, one whose
    // head states none (cfitsio then writes no pixel at all), and one cut.
    std::vector<double> mask(static_cast<std::size_t>(w * h));
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = static_cast<double>((k / 9) % 4 * 17);
    const CompressedTable plio = cfitsio_table(scratch, FitsCompression{PLIO_1}, FitsHdu{32, {w, h}, mask, {}});
    const auto plio_length = [&](std::int64_t length) {
        CompressedTable t = plio;
        // Words 4 and 5 (counted from 1) of cfitsio's long head: the length.
        t.tiles[0].replace(6, 4, fits_big_endian(2, {length % 32768, length / 32768}));
        return t;
    };
    files.push_back({"plio-longer.fits.fz",
                     fits_with_table(heap_table(plio_length(static_cast<std::int64_t>(plio.tiles[0].size()) / 2 + 40))),
                     "its tile 1 is cut short or damaged: its PLIO list runs past its end"});
    files.push_back({"plio-no-length.fits.fz", fits_with_table(heap_table(plio_length(0))),
                     "its tile 1 holds a PLIO list of no length"});
    {
        CompressedTable t = plio;
        t.tiles[0].resize(t.tiles[0].size() - 4);
        files.push_back({"plio-cut.fits.fz", fits_with_table(heap_table(t)),
                         "its tile 1 is cut short or damaged: its PLIO list runs past its end"});
    }
    // Floating samples stored as they are (no quantization: the table has
    // no ZSCALE or ZZERO column), whose tiles unpack to 16-bit sizes:
    // cfitsio reads each tile as doubles, four times what it holds.
    std::vector<std::int64_t> stored;
    for (const double v : sky) stored.push_back(static_cast<std::int64_t>(v));
    const std::string shorts = fits_big_endian(2, stored);
    for (const char* algorithm : {"GZIP_1", "GZIP_2"}) {
        HeapTable t;
        t.arrays = gzip_rows(shorts, 2 * w);
        t.after_column = tile_cards(-64, w, h, algorithm);
        files.push_back({std::string("doubles-in-16-bit-") + algorithm + ".fits.fz", fits_with_table(t),
                         "its tile 1 unpacks to 2 bytes a pixel, which its image (ZBITPIX = -64) cannot take"});
    }
    {
        CompressedTable t = cfitsio_table(scratch, FitsCompression{RICE_1}, FitsHdu{16, {w, h}, sky, {}});
        t.cards = with_value(t.cards, "ZBITPIX", "-64");
        files.push_back({"doubles-in-16-bit-rice.fits.fz", fits_with_table(heap_table(t)),
                         "its tile 1 unpacks to 2 bytes a pixel, which its image (ZBITPIX = -64) cannot take"});
    }
    return files;
}

// Tiles of every algorithm damaged in small ways (cut short, a byte
// changed): some are refused, some decode to pictures of whatever the
// damaged streams say. None of them may give a picture of anything else.
// (The overrunning files are among the hostile files, hostile_files.h.)
inline std::vector<TileFile> damaged_tile_files(const std::filesystem::path& scratch) {
    std::vector<TileFile> files;
    const int w = 24, h = 16;
    const std::vector<double> sky = sky_values(w, h);
    std::vector<double> mask(static_cast<std::size_t>(w * h));
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = static_cast<double>((k / 9) % 4 * 17);
    const struct {
        const char* name;
        CompressedTable table;
    } sources[] = {
        {"rice16", cfitsio_table(scratch, FitsCompression{RICE_1}, FitsHdu{16, {w, h}, sky, {}})},
        {"rice32", cfitsio_table(scratch, FitsCompression{RICE_1}, FitsHdu{32, {w, h}, sky, {}})},
        {"rice8", cfitsio_table(scratch, FitsCompression{RICE_1}, FitsHdu{8, {w, h}, sky_values(w, h, 256), {}})},
        {"gzip1", cfitsio_table(scratch, FitsCompression{GZIP_1}, FitsHdu{16, {w, h}, sky, {}})},
        {"gzip2", cfitsio_table(scratch, FitsCompression{GZIP_2}, FitsHdu{32, {w, h}, sky, {}})},
        {"hcompress16", cfitsio_table(scratch, FitsCompression{HCOMPRESS_1, {w, h}}, FitsHdu{16, {w, h}, sky, {}})},
        {"hcompress32", cfitsio_table(scratch, FitsCompression{HCOMPRESS_1, {w, 8}}, FitsHdu{32, {w, h}, sky, {}})},
        {"plio", cfitsio_table(scratch, FitsCompression{PLIO_1}, FitsHdu{32, {w, h}, mask, {}})},
    };
    for (const auto& source : sources) {
        const std::string& first = source.table.tiles[0];
        for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, first.size() / 2}) {
            CompressedTable t = source.table;
            t.tiles[0].resize(first.size() - cut);
            files.push_back({std::string(source.name) + "-cut-" + std::to_string(cut) + ".fits.fz",
                             fits_with_table(heap_table(t)), ""});
        }
        for (const std::size_t at : {std::size_t{0}, std::size_t{3}, first.size() / 3, first.size() - 1}) {
            for (const unsigned char flip : {0x01, 0x80, 0xff}) {
                CompressedTable t = source.table;
                t.tiles[0][at] = static_cast<char>(t.tiles[0][at] ^ flip);
                files.push_back({std::string(source.name) + "-byte-" + std::to_string(at) + "-" + std::to_string(flip) +
                                     ".fits.fz",
                                 fits_with_table(heap_table(t)), ""});
            }
        }
    }
    return files;
}

}  // namespace quor::test
