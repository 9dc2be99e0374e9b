#pragma once

// Small FITS files written with cfitsio by the tests themselves, and ways of
// looking inside written files that do not go through the code under test.

#include <fitsio.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quor::test {

struct FitsKey {
    std::string name;
    double value;
};

struct FitsHdu {
    int bitpix = -32;
    std::vector<long long> axes{};  // NAXIS1 first; empty for a header without data
    std::vector<double> stored{};   // raw stored values, NAXIS1 fastest
    std::vector<FitsKey> keys{};    // e.g. BZERO, BSCALE, BLANK: written, not applied
};

inline void fits_ok(int status, const char* what) {
    if (status != 0) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status, text);
        std::string detail;
        for (char message[FLEN_ERRMSG] = {}; fits_read_errmsg(message) != 0;) detail += std::string("; ") + message;
        throw std::runtime_error(std::string("fixture: ") + what + ": " + text + detail);
    }
}

// Writes the HDUs in order, the first being the primary one. The stored
// values land in the file exactly as given: scaling keywords only describe
// them for the reader.
inline void write_fits_hdus(const std::string& path, const std::vector<FitsHdu>& hdus) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, path.c_str(), &status);
    fits_ok(status, "create");
    for (const FitsHdu& hdu : hdus) {
        std::vector<LONGLONG> axes(hdu.axes.begin(), hdu.axes.end());
        fits_create_imgll(f, hdu.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
        fits_ok(status, "create image");
        for (const FitsKey& key : hdu.keys) {
            // Whole numbers as integers (BLANK must be one), unless beyond
            // what a 64-bit integer card holds exactly: BSCALE = 1e36 is a
            // real number, not an integer that would not fit.
            if (std::floor(key.value) == key.value && std::abs(key.value) < 0x1p53) {
                LONGLONG v = static_cast<LONGLONG>(key.value);
                fits_update_key(f, TLONGLONG, key.name.c_str(), &v, nullptr, &status);
            } else {
                double v = key.value;
                fits_update_key(f, TDOUBLE, key.name.c_str(), &v, nullptr, &status);
            }
            fits_ok(status, "keyword");
        }
        if (!hdu.stored.empty()) {
            // (cfitsio crashes when asked to scale an HDU without data.)
            fits_set_bscale(f, 1.0, 0.0, &status);
            fits_ok(status, "raw scaling");
            std::vector<double> values = hdu.stored;
            fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(values.size()), values.data(), &status);
            fits_ok(status, "data");
        }
    }
    fits_close_file(f, &status);
    fits_ok(status, "close");
}

inline void write_fits(const std::string& path, int bitpix, std::vector<long long> axes, std::vector<double> stored,
                       std::vector<FitsKey> keys = {}) {
    write_fits_hdus(path, {FitsHdu{bitpix, std::move(axes), std::move(stored), std::move(keys)}});
}

// How cfitsio compresses an image when it writes it: a tile-compressed
// image HDU after an empty primary one, as fpack makes.
struct FitsCompression {
    int type = RICE_1;                  // RICE_1, GZIP_1, GZIP_2, HCOMPRESS_1, PLIO_1
    std::vector<long> tile{};           // tile lengths, NAXIS1 first; empty: cfitsio's default (rows)
    float quantize_level = 4.0f;        // floating samples: 0 stores them as they are (GZIP only)
    int hcompress_scale = 0;            // 0: lossless
};

inline void write_compressed_fits(const std::string& path, const FitsCompression& compression, const FitsHdu& hdu) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, path.c_str(), &status);
    fits_ok(status, "create");
    fits_set_compression_type(f, compression.type, &status);
    if (!compression.tile.empty())
        fits_set_tile_dim(f, static_cast<int>(compression.tile.size()), const_cast<long*>(compression.tile.data()),
                          &status);
    fits_set_quantize_level(f, compression.quantize_level, &status);
    if (compression.type == HCOMPRESS_1) fits_set_hcomp_scale(f, static_cast<float>(compression.hcompress_scale), &status);
    fits_ok(status, "compression settings");
    std::vector<LONGLONG> axes(hdu.axes.begin(), hdu.axes.end());
    fits_create_imgll(f, hdu.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    fits_ok(status, "create compressed image");
    for (const FitsKey& key : hdu.keys) {
        LONGLONG v = static_cast<LONGLONG>(key.value);
        fits_update_key(f, TLONGLONG, key.name.c_str(), &v, nullptr, &status);
    }
    fits_set_bscale(f, 1.0, 0.0, &status);
    // cfitsio writes a compressed image only in its own type.
    const auto n = static_cast<LONGLONG>(hdu.stored.size());
    const auto write = [&](int type, auto sample) {
        std::vector<decltype(sample)> values(hdu.stored.begin(), hdu.stored.end());
        fits_write_img(f, type, 1, n, values.data(), &status);
    };
    switch (hdu.bitpix) {
        case 8: write(TBYTE, static_cast<unsigned char>(0)); break;
        case 16: write(TSHORT, static_cast<short>(0)); break;
        case 32: write(TINT, 0); break;
        case -32: write(TFLOAT, 0.0f); break;
        default: write(TDOUBLE, 0.0); break;
    }
    fits_ok(status, "compressed data");
    fits_close_file(f, &status);
    fits_ok(status, "close");
}

// The tile-compressed image of a file that write_compressed_fits wrote (its
// second HDU, a table of one column), taken apart to be written again by
// fits_heap_table, changed: its tiles' bytes as the heap holds them, and its
// header's cards less the table's own (XTENSION to TFIELDS, TTYPE1, TFORM1).
struct CompressedTable {
    std::vector<std::string> cards;
    std::vector<std::string> tiles;
    int element_bytes = 1;
};

inline CompressedTable read_compressed_table(const std::string& path) {
    CompressedTable table;
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, nullptr, &status);
    int columns = 0;
    fits_get_num_cols(f, &columns, &status);
    int type = 0;
    LONGLONG repeat = 0;
    LONGLONG width = 0;
    fits_get_coltypell(f, 1, &type, &repeat, &width, &status);
    fits_ok(status, "compressed table");
    if (columns != 1) throw std::runtime_error("fixture: the compressed table has more than one column");
    table.element_bytes = static_cast<int>(width);
    int keys = 0;
    fits_get_hdrspace(f, &keys, nullptr, &status);
    for (int i = 1; i <= keys; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &status);
        std::string name(card, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "XTENSION" || name == "BITPIX" || name.rfind("NAXIS", 0) == 0 || name == "PCOUNT" ||
            name == "GCOUNT" || name == "TFIELDS" || name == "TTYPE1" || name == "TFORM1")
            continue;
        table.cards.push_back(card);
    }
    LONGLONG header_start = 0, data_start = 0, data_end = 0;
    fits_get_hduaddrll(f, &header_start, &data_start, &data_end, &status);
    LONGLONG rows = 0;
    fits_get_num_rowsll(f, &rows, &status);
    long heap_offset = 0;  // THEAP: the heap's distance from the data's start
    fits_read_key(f, TLONG, "THEAP", &heap_offset, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        status = 0;
        heap_offset = static_cast<long>(8 * rows);
    }
    std::vector<std::pair<LONGLONG, LONGLONG>> entries;
    for (LONGLONG row = 1; row <= rows; ++row) {
        LONGLONG count = 0, offset = 0;
        fits_read_descriptll(f, 1, row, &count, &offset, &status);
        entries.emplace_back(count, offset);
    }
    fits_close_file(f, &status);
    fits_ok(status, "compressed table");
    std::ifstream in(path, std::ios::binary);
    for (const auto& [count, offset] : entries) {
        std::string tile(static_cast<std::size_t>(count * width), '\0');
        in.seekg(data_start + heap_offset + offset);
        in.read(tile.data(), static_cast<std::streamsize>(tile.size()));
        table.tiles.push_back(tile);
    }
    return table;
}

// Every sample of the first image HDU that has some, as cfitsio reads it
// (a tile-compressed one unpacked), stored values unscaled; NaN stays NaN.
inline std::vector<double> read_fits_stored(const std::string& path) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    int naxis = 0;
    fits_get_img_dim(f, &naxis, &status);
    for (int hdu = 2; naxis == 0 && status == 0; ++hdu) {
        fits_movabs_hdu(f, hdu, nullptr, &status);
        fits_get_img_dim(f, &naxis, &status);
    }
    LONGLONG axes[9] = {};
    int bitpix = 0;
    fits_get_img_paramll(f, 9, &bitpix, &naxis, axes, &status);
    LONGLONG total = 1;
    for (int i = 0; i < naxis; ++i) total *= axes[i];
    fits_set_bscale(f, 1.0, 0.0, &status);
    std::vector<double> values(static_cast<std::size_t>(total));
    double no_check = 0;
    int any_null = 0;
    fits_read_img(f, TDOUBLE, 1, total, &no_check, values.data(), &any_null, &status);
    fits_close_file(f, &status);
    fits_ok(status, "read stored samples");
    return values;
}

// What a written FITS file holds, read with cfitsio directly.
struct FitsContents {
    int hdus = 0;
    std::vector<std::string> keywords;  // primary header, in order, END included
    int bitpix = 0;
    std::vector<long long> axes;
    std::vector<float> samples;  // primary data, NAXIS1 fastest
};

inline FitsContents inspect_fits(const std::string& path) {
    FitsContents out;
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_ok(status, "open");
    fits_get_num_hdus(f, &out.hdus, &status);
    int count = 0;
    int room = 0;
    fits_get_hdrspace(f, &count, &room, &status);
    for (int i = 1; i <= count && status == 0; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &status);
        std::string name(card, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        out.keywords.push_back(name);
    }
    out.keywords.push_back("END");
    int naxis = 0;
    LONGLONG axes[9] = {};
    fits_get_img_paramll(f, 9, &out.bitpix, &naxis, axes, &status);
    long long total = naxis > 0 ? 1 : 0;
    for (int i = 0; i < naxis; ++i) {
        out.axes.push_back(axes[i]);
        total *= axes[i];
    }
    out.samples.resize(static_cast<std::size_t>(total));
    if (total > 0) {
        int any_null = 0;
        float null_value = 0;
        fits_read_img(f, TFLOAT, 1, total, &null_value, out.samples.data(), &any_null, &status);
    }
    fits_ok(status, "inspect");
    fits_close_file(f, &status);
    return out;
}

}  // namespace quor::test
