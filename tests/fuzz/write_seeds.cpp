// Writes the fuzzers' seed corpora, each in a folder of its own under the
// given one, with the same fixture writers as the readers' tests:
//   fits/    small plain FITS files of every sample type and accepted shape,
//            scaled, blank-marked and multi-HDU ones;
//   packed/  the same pictures compressed whole with gzip, and tile by tile
//            with each of cfitsio's algorithms, as primary images and as
//            astropy writes extensions; tiles damaged in small ways, and
//            tiles whose streams run past their end;
//   tiff/    TIFF files of floating-point and 32-bit integer samples in
//            strips and tiles, contiguous and in separate planes, stored and
//            compressed.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/hostile_tiles.h"
#include "support/tiff_fixture.h"

using namespace quor::test;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    for (const char* corpus : {"fits", "packed", "tiff"}) std::filesystem::create_directories(dir / corpus);
    const auto at = [&](const char* corpus, const std::string& name) { return (dir / corpus / name).string(); };

    const auto fits = [&](const std::string& name) { return at("fits", name); };
    int n = 0;
    for (int bitpix : {8, 16, 32, 64, -32, -64}) {
        write_fits(fits("grey" + std::to_string(n++) + ".fits"), bitpix, {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        std::vector<double> cube(2 * 2 * 3);
        for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>(i * 7 % 13);
        write_fits(fits("planes" + std::to_string(n++) + ".fits"), bitpix, {2, 2, 3}, cube);
    }
    write_fits(fits("rgb-interleaved.fits"), 16, {3, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    write_fits(fits("rgba-interleaved.fits"), -32, {4, 2, 1}, {10, 0, 0, 200, 0, 0, 0, 0});
    write_fits(fits("unsigned16.fits"), 16, {2, 2}, {-32768, 0, 100, 32767}, {{"BZERO", 32768}, {"BSCALE", 1}});
    write_fits(fits("blank.fits"), 16, {3, 1}, {-1, 5, 9}, {{"BLANK", -1}});
    write_fits(fits("scaled.fits"), 32, {2, 1}, {1, 2}, {{"BSCALE", 0.5}, {"BZERO", -3.25}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    write_fits(fits("nan.fits"), -32, {3, 1}, {nan, 2, 4});
    write_fits_hdus(fits("extension-only.fits"), {FitsHdu{8, {}, {}, {}}, FitsHdu{8, {2, 2}, {1, 2, 3, 4}, {}}});

    // Whole files gzip-compressed, and tile-compressed images.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "fits"))
        write_bytes(at("packed", entry.path().filename().string() + ".gz"), gzip_bytes(read_bytes(entry.path().string())));
    std::vector<double> sky(8 * 6 * 3);
    for (std::size_t i = 0; i < sky.size(); ++i) sky[i] = static_cast<double>(i * 37 % 200);
    const struct {
        const char* name;
        FitsCompression compression;
        int bitpix;
    } tiled[] = {{"rice16.fits.fz", {RICE_1}, 16},       {"rice32.fits.fz", {RICE_1}, 32},
                 {"rice-float.fits.fz", {RICE_1}, -32},  {"gzip1-float.fits.fz", {GZIP_1, {}, 0.0f}, -32},
                 {"gzip2.fits.fz", {GZIP_2}, 32},        {"gzip1-bytes.fits.fz", {GZIP_1}, 8},
                 {"hcompress.fits.fz", {HCOMPRESS_1, {8, 6, 1}}, 16},
                 {"plio.fits.fz", {PLIO_1}, 32}};
    for (const auto& t : tiled)
        write_compressed_fits(at("packed", t.name), t.compression, FitsHdu{t.bitpix, {8, 6, 3}, sky, {}});
    // Compressed images that were extensions (ZTENSION), with BZERO and
    // BSCALE in the table's header before the compression's cards, as
    // astropy writes them; and tiles damaged in small ways, overrunning
    // ones among them, for the guards that follow each stream.
    for (const auto& t : tiled) {
        if (t.bitpix < 0) continue;  // their tables have more than one column
        CompressedTable table = read_compressed_table(at("packed", t.name));
        table.cards = with_value(table.cards, "ZSIMPLE", "'IMAGE   '", "ZTENSION");
        HeapTable heap = heap_table(table);
        heap.before_column = {fits_card("BSCALE", 1), fits_card("BZERO", 32768)};
        write_bytes(at("packed", std::string("extension-") + t.name), fits_with_table(heap));
    }
    const std::filesystem::path scratch = dir / "packed";
    for (const TileFile& f : damaged_tile_files(scratch)) write_bytes(at("packed", "damaged-" + f.name), f.bytes);
    for (const TileFile& f : overrunning_tile_files(scratch)) write_bytes(at("packed", "overrunning-" + f.name), f.bytes);
    // A primary array with an axis of length 0, the picture in an extension.
    write_bytes(fits("empty-axis-primary.fits"),
                fits_header({fits_card("SIMPLE", "T"), fits_card("BITPIX", 16), fits_card("NAXIS", 2), fits_card("NAXIS1", 0),
                             fits_card("NAXIS2", 4), fits_card("EXTEND", "T")}) +
                    fits_header({fits_text_card("XTENSION", "'IMAGE   '"), fits_card("BITPIX", -32), fits_card("NAXIS", 2),
                                 fits_card("NAXIS1", 3), fits_card("NAXIS2", 2), fits_card("PCOUNT", 0), fits_card("GCOUNT", 1)}) +
                    fits_floating_data(-32, {1, 2, 3, 4, 5, 6}));

    // Floating-point and 32-bit integer TIFF.
    n = 0;
    for (const int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
        for (const int kind : {0, 1, 2, 3})
            for (const int layout : {0, 1, 2}) {
                TiffSpec s;
                s.width = 9;
                s.height = 7;
                s.bits = kind == 1 ? 64 : 32;
                s.format = kind < 2 ? SAMPLEFORMAT_IEEEFP : kind == 2 ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT;
                s.samples = layout == 0 ? 1 : 4;
                s.extra = layout == 0 ? 0 : 1;
                s.photometric = layout == 0 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
                s.separate = layout == 2;
                s.tile = layout == 1 ? 16 : 0;
                s.rows_per_strip = 3;
                s.compression = compression;
                std::vector<double> values(static_cast<std::size_t>(s.width * s.height * s.samples));
                for (std::size_t i = 0; i < values.size(); ++i)
                    values[i] = kind < 2 ? static_cast<double>(i % 17) / 16.0 : static_cast<double>(i * 7919 % 1000);
                write_tiff(at("tiff", "float" + std::to_string(n++) + ".tif"), s, values);
            }
    return 0;
}
