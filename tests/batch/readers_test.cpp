// quor-batch on the files other writers make (astropy's and fpack's
// compressed images, headers the FITS standard allows), and on hostile ones
// aimed at the readers: tiles that run past their end or unpack short, gzip
// bombs, header damage a dry run must see. Every file is written here, byte
// by byte around tiles that cfitsio or zlib compressed; each is run through
// the real program.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/recipe.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/fits_fixture.h"
#include "support/gzip_bytes.h"
#include "support/hostile_files.h"
#include "support/hostile_tiles.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/tiff_fixture.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::fits_card;
using quor::test::fits_text_card;
using quor::test::read_bytes;
using quor::test::TempFolder;
using quor::test::write_bytes;

class Readers : public ::testing::Test {
protected:
    // quor-batch with `args`, its streams kept.
    ChildOptions batch(std::vector<std::string> args) const {
        ChildOptions options;
        options.args = std::move(args);
        options.args.insert(options.args.begin(), QUOR_BATCH_BINARY);
        options.stdout_path = folder.file(".stdout");
        options.stderr_path = folder.file(".stderr");
        return options;
    }
    ChildResult run(std::vector<std::string> args) const { return quor::test::run_child(batch(std::move(args))); }

    // Every input into `out` as PNG, in one run.
    ChildResult finish_all(const std::string& out, const std::vector<std::string>& inputs) const {
        std::vector<std::string> args = {"--output-dir", folder.file(out), "--to", "png"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return run(args);
    }

    std::string png(const std::string& out, const std::string& stem) const { return read_bytes(folder.file(out + "/" + stem + ".png")); }

    TempFolder folder;
};

std::vector<double> slope(int width, int height, double scale = 1.0, double offset = 0.0) {
    std::vector<double> v(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = offset + scale * static_cast<double>((i % static_cast<std::size_t>(width)) * 5 + (i / static_cast<std::size_t>(width)) * 11 + i % 7);
    return v;
}

// ---- Files that must open ----------------------------------------------------

// A compressed image that was an extension (ZTENSION = 'IMAGE'), as astropy
// writes every compressed image and fpack packs an extension, in every
// algorithm, named .fits.fz or .fits: the picture of the same samples
// written plainly.
TEST_F(Readers, CompressedImageExtensionsGiveTheirUnpackedPicture) {
    const int w = 24, h = 16;
    const std::vector<double> sky = quor::test::sky_values(w, h);
    std::vector<double> mask(sky.size());
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = static_cast<double>((k / 9) % 4 * 17);
    const struct {
        const char* name;
        quor::test::FitsCompression compression;
        int bitpix;
        const std::vector<double>& values;
    } cases[] = {
        {"rice.fits.fz", {RICE_1}, 16, sky},           {"gzip1.fits.fz", {GZIP_1}, 32, sky},
        {"gzip2.fits.fz", {GZIP_2}, 16, sky},          {"hcompress.fits.fz", {HCOMPRESS_1, {w, h}}, 16, sky},
        {"plio.fits.fz", {PLIO_1}, 32, mask},          {"rice-by-astropy.fits", {RICE_1}, 16, sky},
    };
    std::vector<std::string> inputs;
    for (const auto& c : cases) {
        quor::test::CompressedTable table = quor::test::cfitsio_table(folder.path(), c.compression,
                                                                      quor::test::FitsHdu{c.bitpix, {w, h}, c.values, {}});
        // An extension's cards where a primary image's were.
        table.cards = quor::test::with_value(table.cards, "ZSIMPLE", "'IMAGE   '", "ZTENSION");
        std::vector<std::string> cards;
        for (const std::string& card : table.cards) {
            if (card.rfind("ZEXTEND", 0) == 0) continue;
            cards.push_back(card);
            if (card.rfind("ZNAXIS2", 0) == 0) {
                cards.push_back(fits_card("ZPCOUNT", 0));
                cards.push_back(fits_card("ZGCOUNT", 1));
            }
        }
        table.cards = cards;
        write_bytes(folder.file(c.name), quor::test::fits_with_table(quor::test::heap_table(table)));
        const std::string name = c.name;
        quor::test::write_fits(folder.file("twin-" + name.substr(0, name.find('.')) + ".fits"), c.bitpix, {w, h}, c.values);
        inputs.push_back(folder.file(c.name));
        inputs.push_back(folder.file("twin-" + name.substr(0, name.find('.')) + ".fits"));
    }
    const ChildResult result = finish_all("out", inputs);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& c : cases) {
        const std::string stem = std::string(c.name).substr(0, std::string(c.name).find('.'));
        SCOPED_TRACE(stem);
        EXPECT_EQ(png("out", stem), png("out", "twin-" + stem));
    }
}

// A primary HDU with an axis of length 0 holds no data (the FITS standard,
// 4.4.1.1): the picture is the extension's.
TEST_F(Readers, APrimaryArrayWithAnEmptyAxisLeavesThePictureToTheExtension) {
    const int w = 20, h = 12;
    const std::vector<double> values = slope(w, h, 0.25, -3.0);
    std::string bytes = quor::test::fits_header({fits_card("SIMPLE", "T"), fits_card("BITPIX", 16), fits_card("NAXIS", 2),
                                                 fits_card("NAXIS1", 0), fits_card("NAXIS2", 10), fits_card("EXTEND", "T")});
    bytes += quor::test::fits_header({fits_text_card("XTENSION", "'IMAGE   '"), fits_card("BITPIX", -32),
                                      fits_card("NAXIS", 2), fits_card("NAXIS1", w), fits_card("NAXIS2", h),
                                      fits_card("PCOUNT", 0), fits_card("GCOUNT", 1)}) +
             quor::test::fits_floating_data(-32, values);
    write_bytes(folder.file("empty-primary.fits"), bytes);
    quor::test::write_fits(folder.file("twin.fits"), -32, {w, h}, values);
    const ChildResult result = finish_all("out", {folder.file("empty-primary.fits"), folder.file("twin.fits")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(png("out", "empty-primary"), png("out", "twin"));
}

// astropy's unsigned 16-bit compressed images: BSCALE and BZERO = 32768 in
// the table's header, before the compression's cards (an extension's, or a
// primary image's with ZSIMPLE and ZEXTEND), which cfitsio alone cannot
// unpack. They open with the physical values astropy gives: the picture of
// a plain file of the same stored samples and BZERO.
TEST_F(Readers, AstropysUnsigned16BitImagesOpenWithTheirPhysicalValues) {
    const int w = 24, h = 16;
    std::vector<double> stored = slope(w, h, 150.0, -32768.0);  // physical 0 .. about 60000
    std::vector<std::int64_t> samples;
    for (const double v : stored) samples.push_back(static_cast<std::int64_t>(v));
    const std::vector<std::string> scaling = {fits_card("BSCALE", 1), fits_card("BZERO", 32768)};
    const auto astropy_cards = [&](bool extension, const std::string& algorithm, const std::vector<std::string>& parameters) {
        std::vector<std::string> cards = {fits_card("ZIMAGE", "T")};
        cards.push_back(extension ? fits_text_card("ZTENSION", "'IMAGE   '") : fits_card("ZSIMPLE", "T"));
        for (const std::string& card : {fits_card("ZBITPIX", 16), fits_card("ZNAXIS", 2), fits_card("ZNAXIS1", w),
                                        fits_card("ZNAXIS2", h)})
            cards.push_back(card);
        if (extension) {
            cards.push_back(fits_card("ZPCOUNT", 0));
            cards.push_back(fits_card("ZGCOUNT", 1));
        }
        cards.push_back(fits_card("ZTILE1", w));
        cards.push_back(fits_card("ZTILE2", 1));
        cards.push_back(fits_text_card("ZCMPTYPE", "'" + algorithm + "'"));
        cards.insert(cards.end(), parameters.begin(), parameters.end());
        cards.push_back(fits_text_card("EXTNAME", "'COMPRESSED_IMAGE'"));
        if (!extension) cards.push_back(fits_card("ZEXTEND", "T"));
        return cards;
    };
    // GZIP_1 tiles made here; Rice tiles as cfitsio compresses the stored
    // samples, in astropy's table.
    const std::vector<std::string> gzip_tiles = quor::test::gzip_rows(quor::test::fits_big_endian(2, samples), 2 * w);
    const quor::test::CompressedTable rice =
        quor::test::cfitsio_table(folder.path(), quor::test::FitsCompression{RICE_1}, quor::test::FitsHdu{16, {w, h}, stored, {}});
    const std::vector<std::string> rice_parameters = {fits_text_card("ZNAME1", "'BLOCKSIZE'"), fits_card("ZVAL1", 32),
                                                      fits_text_card("ZNAME2", "'BYTEPIX '"), fits_card("ZVAL2", 2)};
    const struct {
        const char* name;
        std::vector<std::string> tiles;
        std::vector<std::string> cards;
    } cases[] = {
        {"extension-gzip.fits", gzip_tiles, astropy_cards(true, "GZIP_1", {})},
        {"extension-rice.fits.fz", rice.tiles, astropy_cards(true, "RICE_1", rice_parameters)},
        {"primary-gzip.fits", gzip_tiles, astropy_cards(false, "GZIP_1", {})},
    };
    std::vector<std::string> inputs;
    for (const auto& c : cases) {
        quor::test::HeapTable table;
        table.before_column = scaling;
        table.arrays = c.tiles;
        table.after_column = c.cards;
        write_bytes(folder.file(c.name), quor::test::fits_with_table(table));
        inputs.push_back(folder.file(c.name));
    }
    quor::test::write_fits(folder.file("twin.fits"), 16, {w, h}, stored, {{"BZERO", 32768}});
    inputs.push_back(folder.file("twin.fits"));
    const ChildResult result = finish_all("out", inputs);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(png("out", std::string(c.name).substr(0, std::string(c.name).find('.'))), png("out", "twin"));
    }
}

// ---- The recipe's long string ------------------------------------------------

std::string continue_card(const std::string& text) {
    std::string card = "CONTINUE  " + text;
    card.resize(80, ' ');
    return card;
}

// A recipe of distinctive values, split into pieces of at most 40
// characters, as every valid long-string form writes it: the forms differ
// in where the pieces end and what the last CONTINUE card holds.
TEST_F(Readers, TheRecipeIsReadInEveryValidLongStringForm) {
    const quor::AdjustmentValues values{70, 5, 2, true, 45, -30, 120, 110};
    const std::string recipe = quor::recipe_text(values);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < recipe.size(); at += 40) pieces.push_back(recipe.substr(at, 40));
    ASSERT_GE(pieces.size(), 3u);
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    // Every piece but the last ends in '&'.
    const auto linked = [&](const std::vector<std::string>& parts) {
        std::vector<std::string> cards = {fits_text_card("QUORSET", quoted(parts[0] + (parts.size() > 1 ? "&" : "")))};
        for (std::size_t i = 1; i < parts.size(); ++i)
            cards.push_back(continue_card(quoted(parts[i] + (i + 1 < parts.size() ? "&" : ""))));
        return cards;
    };
    std::vector<std::string> empty_last = linked(pieces);
    empty_last.back() = continue_card(quoted(pieces.back() + "&"));
    empty_last.push_back(continue_card("''"));
    std::vector<std::string> ampersand_piece = linked(pieces);
    ampersand_piece.insert(ampersand_piece.begin() + 1, continue_card("'&' / a comment that goes on at length"));
    std::vector<std::string> blanks = {fits_text_card("QUORSET", quoted(pieces[0] + "&   ") + " / blanks after the ampersand")};
    for (std::size_t i = 1; i < pieces.size(); ++i)
        blanks.push_back(continue_card("   " + quoted(pieces[i] + (i + 1 < pieces.size() ? "&" : ""))));
    const struct {
        const char* name;
        std::vector<std::string> cards;
    } forms[] = {
        {"pieces", linked(pieces)},
        {"empty-last", empty_last},
        {"ampersand-piece", ampersand_piece},
        {"blanks", blanks},
    };
    const int w = 16, h = 10;
    const std::string input = folder.file("m31.png");
    ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(60, 40)));
    const ChildResult expected = run({"--magic", "70", "--noise-reduction", "5", "--blur", "2", "--enable-blur", "--opacity", "45",
                                      "--temperature", "-30", "--saturation", "120", "--contrast", "110", input,
                                      folder.file("expected.png")});
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        std::vector<std::string> cards = quor::test::fits_image_cards(-32, {w, h});
        cards.insert(cards.end(), form.cards.begin(), form.cards.end());
        const std::string recorded = folder.file(std::string("recipe-") + form.name + ".fits");
        write_bytes(recorded, quor::test::fits_header(cards) + quor::test::fits_floating_data(-32, slope(w, h)));
        const std::string out = folder.file(std::string("out-") + form.name + ".png");
        const ChildResult result = run({"--settings-from", recorded, input, out});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_bytes(out), read_bytes(folder.file("expected.png")));
    }
}

// ---- Nothing but the file's own samples in a picture -------------------------

// Tiles whose streams run past their end (HCOMPRESS, PLIO), a PLIO list of
// no length, and floating samples stored as they are in tiles of 16-bit
// size: refused, each in its words, before cfitsio decodes them. cfitsio
// would make a picture of the heap bytes beyond them.
TEST_F(Readers, TilesThatRunPastTheirEndOrUnpackShortAreRefused) {
    const std::vector<quor::test::TileFile> files = quor::test::overrunning_tile_files(folder.path());
    std::vector<std::string> inputs;
    for (const quor::test::TileFile& f : files) {
        write_bytes(folder.file(f.name), f.bytes);
        inputs.push_back(folder.file(f.name));
    }
    const ChildResult result = finish_all("out", inputs);
    EXPECT_EQ(result.status, 1);
    for (const quor::test::TileFile& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(result.err.find(folder.file(f.name) + ": FAILED: the tile-compressed image is damaged: " + f.refusal),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(folder.file("out/" + f.name.substr(0, f.name.find('.')) + ".png")));
    }
}

// The environment that fills every block the heap hands out with `fill`:
// glibc's MALLOC_PERTURB_, and AddressSanitizer's own filling where its
// allocator is the one in use.
std::vector<std::string> heap_filled_with(int fill) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"MALLOC_PERTURB_=" + std::to_string(fill),
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":malloc_fill_byte=" + std::to_string(fill) +
                ":max_malloc_fill_size=1073741824"};
}

// Every hostile file that yields a picture yields the same one whatever the
// heap held: run twice, the heap filled differently each time, the same
// files are written with the same bytes. A byte of the heap in a picture
// would differ between the two. With the sanitizers, this shows that no
// uninitialised byte reaches a picture.
TEST_F(Readers, NoHeapByteReachesAPicture) {
    std::vector<std::string> inputs;
    std::filesystem::create_directory(folder.path() / "hostile");
    for (const quor::test::TileFile& f : quor::test::damaged_tile_files(folder.path())) {
        write_bytes(folder.file("hostile/" + f.name), f.bytes);
        inputs.push_back(folder.file("hostile/" + f.name));
    }
    for (const quor::test::HostileFile& f : quor::test::hostile_files(folder.path())) {
        const std::string path = folder.file("hostile/" + f.name);
        f.make(path);
        if (std::filesystem::is_regular_file(path)) inputs.push_back(path);
    }
    std::map<int, ChildResult> results;
    for (const int fill : {0x5a, 0xa5}) {
        std::vector<std::string> args = {"--output-dir", folder.file("out-" + std::to_string(fill)), "--to", "png"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ChildOptions options = batch(args);
        options.environment = heap_filled_with(fill);
        results[fill] = quor::test::run_child(options);
        ASSERT_TRUE(results[fill].exited) << "fill " << fill << ": ended by signal " << results[fill].status;
    }
    const std::vector<std::string> written = quor::test::folder_entries(folder.path() / "out-90");
    EXPECT_EQ(written, quor::test::folder_entries(folder.path() / "out-165"));
    EXPECT_GT(written.size(), 10u) << "damaged tiles that still decode";
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_bytes(folder.file("out-90/" + name)), read_bytes(folder.file("out-165/" + name)));
    }
}

// ---- Bombs and memory -----------------------------------------------------------

// A small FITS file whose recipe asks for distinctive values, gzipped, then
// `zeros` bytes of zeros in members of 16 MiB, the last member's trailer
// claiming the small size.
std::string gzip_bomb(const std::string& fits, std::uint64_t zeros) {
    static const std::string member = quor::test::gzip_bytes(std::string(std::size_t{16} << 20, '\0'));
    std::string bytes = quor::test::gzip_bytes(fits);
    for (std::uint64_t n = 0; n < zeros >> 24; ++n) bytes += member;
    const auto size = static_cast<std::uint32_t>(fits.size());
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    return bytes;
}

// A .fits.gz of a 50 x 40 picture followed by 3 GB of zeros is unpacked no
// further than its FITS structure reaches: under an address-space limit of
// 1 GB the picture is written, two of them in flight together as well, and
// --settings-from reads its recipe, none of them needing more than a small
// picture's memory.
TEST_F(Readers, AGzipBombIsUnpackedNoFurtherThanItsFits) {
#ifdef QUOR_BATCH_EMULATED
    GTEST_SKIP() << "in the emulator, the address-space limit would be the emulator's";
#endif
    if (quor::test::under_address_sanitizer) GTEST_SKIP() << quor::test::no_address_space_limit_under_asan;
    const int w = 50, h = 40;
    std::vector<std::string> cards = quor::test::fits_image_cards(-32, {w, h});
    const std::string recipe = quor::recipe_text({70, 5, 2, true, 45, -30, 120, 110});
    cards.push_back(fits_text_card("QUORSET", "'" + recipe.substr(0, 60) + "&'"));
    cards.push_back(continue_card("'" + recipe.substr(60) + "'"));
    const std::string fits = quor::test::fits_header(cards) + quor::test::fits_floating_data(-32, slope(w, h));
    write_bytes(folder.file("plain.fits"), fits);
    const std::string bomb = gzip_bomb(fits, std::uint64_t{3} << 30);
    write_bytes(folder.file("bomb.fits.gz"), bomb);
    write_bytes(folder.file("bomb2.fits.gz"), bomb);
    const std::string input = folder.file("m31.png");
    ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(60, 40)));
    ASSERT_EQ(run({folder.file("plain.fits"), folder.file("plain.png")}).status, 0);
    ASSERT_EQ(run({"--settings-from", folder.file("plain.fits"), input, folder.file("tuned.png")}).status, 0);

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> outputs;  // written, and what it must equal
    } cases[] = {
        {"one", {folder.file("bomb.fits.gz"), folder.file("one.png")}, {{"one.png", "plain.png"}}},
        {"two in flight",
         {"--jobs", "2", "--output-dir", folder.file("two"), "--to", "png", folder.file("bomb.fits.gz"), folder.file("bomb2.fits.gz")},
         {{"two/bomb.png", "plain.png"}, {"two/bomb2.png", "plain.png"}}},
        {"settings", {"--settings-from", folder.file("bomb.fits.gz"), input, folder.file("settings.png")}, {{"settings.png", "tuned.png"}}},
        {"dry run", {"--dry-run", folder.file("bomb.fits.gz"), folder.file("dry.png")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options = batch(c.args);
        options.address_space_limit = rlim_t{1} << 30;
        const ChildResult result = quor::test::run_child(options);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_LT(result.max_rss_kib, 200 * 1024) << "no more than a small picture's memory";
        for (const auto& [written, same_as] : c.outputs) EXPECT_EQ(read_bytes(folder.file(written)), read_bytes(folder.file(same_as)));
    }
}

// A .fits.gz whose header claims 30000 x 30000 x 3 floats, and which holds
// one block of them: refused for the memory it would need, with its size,
// as the same claim in a TIFF or a plain FITS file is; a dry run says the
// same.
TEST_F(Readers, AGzipFileClaimingAHugePictureIsRefusedWithItsSize) {
#ifdef QUOR_BATCH_EMULATED
    GTEST_SKIP() << "in the emulator, the address-space limit would be the emulator's";
#endif
    if (quor::test::under_address_sanitizer) GTEST_SKIP() << quor::test::no_address_space_limit_under_asan;
    write_bytes(folder.file("claims.fits.gz"),
                quor::test::gzip_bytes(quor::test::fits_header(quor::test::fits_image_cards(-32, {30000, 30000, 3})) +
                                       std::string(quor::test::fits_block, '\0')));
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        std::vector<std::string> args = {folder.file("claims.fits.gz"), folder.file("out.png")};
        if (dry) args.insert(args.begin(), "--dry-run");
        ChildOptions options = batch(args);
        options.address_space_limit = rlim_t{1536} << 20;
        const ChildResult result = quor::test::run_child(options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("FAILED: a 30000 x 30000 picture needs about "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" GB of memory; "), std::string::npos) << result.err;
    }
}

// ---- Truth in the details -------------------------------------------------------

// What a run refuses for a header card, a dry run refuses in the same words:
// a compressed image's ZBITPIX that no image has or that cfitsio cannot
// unpack, a BSCALE of 0 in a compressed image's table or in a gzipped
// file's header.
TEST_F(Readers, ADryRunRefusesWhatTheRunRefusesForAHeaderCard) {
    const int w = 12, h = 6;
    const std::vector<double> values = slope(w, h);
    std::vector<std::int64_t> samples;
    for (const double v : values) samples.push_back(static_cast<std::int64_t>(v));
    const auto gzip_image = [&](int zbitpix, std::vector<std::string> before) {
        quor::test::HeapTable table;
        table.before_column = std::move(before);
        table.arrays = quor::test::gzip_rows(quor::test::fits_big_endian(2, samples), 2 * w);
        table.after_column = quor::test::tile_cards(zbitpix, w, h, "GZIP_1");
        return quor::test::fits_with_table(table);
    };
    std::vector<std::string> scaled = quor::test::fits_image_cards(16, {w, h});
    scaled.push_back(fits_card("BSCALE", 0));
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"zbitpix-17.fits.fz", gzip_image(17, {}), "its ZBITPIX is 17, not one of 8, 16, 32, -32 or -64"},
        {"zbitpix-64.fits.fz", gzip_image(64, {}), "64-bit integers (ZBITPIX = 64)"},
        {"bscale-0.fits.fz", gzip_image(16, {fits_card("BSCALE", 0)}), "BSCALE is 0"},
        {"bscale-0.fits.gz",
         quor::test::gzip_bytes(quor::test::fits_header(scaled) + quor::test::fits_integer_data(16, samples)), "BSCALE is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(folder.file(c.name), c.bytes);
        std::string reasons[2];
        for (const bool dry : {false, true}) {
            std::vector<std::string> args = {folder.file(c.name), folder.file("out.png")};
            if (dry) args.insert(args.begin(), "--dry-run");
            const ChildResult result = run(args);
            EXPECT_EQ(result.status, 1) << result.err;
            const std::size_t at = result.err.find("FAILED: ");
            ASSERT_NE(at, std::string::npos) << result.err;
            reasons[dry] = result.err.substr(at, result.err.find('\n', at) - at);
        }
        EXPECT_NE(reasons[0].find(c.says), std::string::npos) << reasons[0];
        EXPECT_EQ(reasons[1], reasons[0]);
        EXPECT_FALSE(std::filesystem::exists(folder.file("out.png")));
    }
}

// A float64 TIFF's [0, 1] rule is decided on its own double values: 1 +
// 2^-40 or -2^-160 among values in [0.25, 0.75] lies outside, so the
// picture is stretched, though both round into [0, 1] in single precision.
TEST_F(Readers, AFloat64TiffsUnitRuleIsDecidedOnItsOwnValues) {
    const int w = 8, h = 4;
    for (const double outlier : {1.0 + std::ldexp(1.0, -40), -std::ldexp(1.0, -160)}) {
        SCOPED_TRACE(outlier);
        std::vector<double> values;
        for (int i = 0; i < w * h; ++i) values.push_back(0.25 + 0.5 * static_cast<double>(i) / (w * h - 1));
        values[5] = outlier;
        quor::test::TiffSpec spec;
        spec.width = w;
        spec.height = h;
        spec.bits = 64;
        write_tiff(folder.file("stack.tif"), spec, values);
        // The stretch in single precision, computed here: lowest to 0,
        // highest to 255, truncated.
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -lowest;
        for (const double v : values) {
            lowest = std::min(lowest, static_cast<float>(v));
            highest = std::max(highest, static_cast<float>(v));
        }
        cv::Mat picture(h, w, CV_8UC3);
        for (int i = 0; i < w * h; ++i) {
            const float x = (static_cast<float>(values[static_cast<std::size_t>(i)]) - lowest) / (highest - lowest) * 255.0f;
            const auto byte = static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
            picture.at<cv::Vec3b>(i / w, i % w) = cv::Vec3b(byte, byte, byte);
        }
        quor::imageio::save_image(folder.file("expected.png"), quor::process_image(picture, {}));
        const ChildResult result = run({"--overwrite", folder.file("stack.tif"), folder.file("out.png")});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_bytes(folder.file("out.png")), read_bytes(folder.file("expected.png")));
    }
}

// A finished FITS keeps what describes the sky, the instrument and the
// observation, and drops what describes the source's samples in its own
// units (display limits, saturation, pedestal, gain in electrons per unit)
// or the colour-filter mosaic of a raw frame.
TEST_F(Readers, AFinishedFitsDropsTheSourcesScaleAndMosaicKeywords) {
    const int w = 16, h = 10;
    const std::vector<std::string> kept = {"OBJECT", "EXPTIME", "GAIN", "OFFSET", "XPIXSZ", "ROWORDER"};
    const std::vector<std::string> dropped = {"CBLACK",   "CWHITE",   "CSTRETCH", "MIPS-HI",  "MIPS-LO", "SATURATE",
                                              "PEDESTAL", "EGAIN",    "BAYERPAT", "XBAYROFF", "YBAYROFF"};
    std::vector<std::string> cards = quor::test::fits_image_cards(16, {w, h});
    for (const std::string& card :
         {fits_text_card("OBJECT", "'M31'"), fits_card("EXPTIME", "30.0"), fits_card("GAIN", 120), fits_card("OFFSET", 30),
          fits_card("XPIXSZ", "3.76"), fits_text_card("ROWORDER", "'TOP-DOWN'"), fits_card("CBLACK", 312),
          fits_card("CWHITE", 4011), fits_text_card("CSTRETCH", "'Medium'"), fits_card("MIPS-HI", 4011),
          fits_card("MIPS-LO", 312), fits_card("SATURATE", 65535), fits_card("PEDESTAL", -100), fits_card("EGAIN", "0.25"),
          fits_text_card("BAYERPAT", "'RGGB'"), fits_card("XBAYROFF", 0), fits_card("YBAYROFF", 1)})
        cards.push_back(card);
    std::vector<std::int64_t> samples;
    for (const double v : slope(w, h)) samples.push_back(static_cast<std::int64_t>(v));
    write_bytes(folder.file("raw.fits"), quor::test::fits_header(cards) + quor::test::fits_integer_data(16, samples));
    const ChildResult result = run({folder.file("raw.fits"), folder.file("finished.fits")});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> keywords = quor::test::inspect_fits(folder.file("finished.fits")).keywords;
    const auto has = [&](const std::string& k) { return std::find(keywords.begin(), keywords.end(), k) != keywords.end(); };
    for (const std::string& k : kept) EXPECT_TRUE(has(k)) << k;
    for (const std::string& k : dropped) EXPECT_FALSE(has(k)) << k;
}

}  // namespace
