// A FITS picture saved as FITS keeps its source's header: the keywords that
// still describe the finished picture come through with their values, the
// ones that describe the stored data do not, the sky mapping is the
// source's, and fitsverify finds nothing. Read back with cfitsio and wcslib,
// never through the code under test.

#include <gtest/gtest.h>
#include <wcslib/wcshdr.h>
#include <wcslib/wcs.h>

#include <tiffio.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "support/fits_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace quor::test;
using quor::imageio::load_picture;
using quor::imageio::LoadedPicture;
using quor::imageio::save_image;
using quor::imageio::SaveNotes;

// A header card as the standard lays it out: the name in columns 1-8, "= ",
// a string from column 11, any other value ending in column 30.
std::string card(const std::string& name, const std::string& value, const std::string& comment = "") {
    // The name field is exactly 8 columns: a shorter name is padded and a longer one would be cut.
    // For CRPIX1 with 12.5 this gives "CRPIX1  = ", then 16 blanks and the 4 characters of the
    // value, which ends in column 10 + 20 = 30.
    std::string text = name;
    text.resize(8, ' ');
    text += "= ";
    // The value must not be empty, as front() on an empty string is undefined. Strings arrive with
    // their own quotes, and the opening quote is what selects this branch.
    if (value.front() == '\'') {
        text += value;
    } else {
        // The size test comes before the subtraction because sizes are unsigned: 20 - 23 would
        // wrap to a huge count of blanks. A value of 20 characters or more starts in column 11 and
        // runs past column 30.
        text += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
    }
    if (!comment.empty()) text += " / " + comment;
    // Resizing to 80 also cuts, so a long comment loses its end and never spills into the next
    // card.
    text.resize(80, ' ');
    return text;
}

// A recipe for a FITS file with one HDU, handed to write_source. The trailing members have
// defaults, so a case can stop early, as in {-32, {12, 9}, observation()}.
struct Source {
    int bitpix = -32;
    // Lengths in FITS order, the fastest-varying axis first: {20, 14, 3} is 20 wide, 14 high and 3
    // planes deep.
    std::vector<long long> axes;
    std::vector<std::string> cards;  // written after the image is created
    std::string long_string = {};    // NOTES, over CONTINUE cards, when given
    bool checksum = false;           // CHECKSUM and DATASUM, written last
};

// Writes the picture a Source describes. cfitsio calls do nothing once status is non-zero, so a
// run of calls needs a single fits_ok at its end, and the first error is the one reported. The
// path must not exist yet, because fits_create_diskfile refuses to overwrite.
void write_source(const std::string& path, const Source& source) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, path.c_str(), &status);
    std::vector<LONGLONG> axes(source.axes.begin(), source.axes.end());
    // This call writes the mandatory keywords, so the case's own cards have to follow it.
    fits_create_imgll(f, source.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    fits_ok(status, "create");
    // fits_write_record appends the card as given, so even BZERO or CHECKSUM-like keywords can be
    // planted exactly as a case spells them.
    for (const std::string& c : source.cards) fits_write_record(f, c.c_str(), &status);
    if (!source.long_string.empty())
        fits_write_key_longstr(f, "NOTES", source.long_string.c_str(), "observer's notes", &status);
    fits_ok(status, "cards");
    long long total = 1;
    for (long long a : source.axes) total *= a;
    std::vector<double> samples(static_cast<std::size_t>(total));
    // The samples run 0, 37, 74, 111, 148, 185, 22 and so on. They stay within 0 to 199, so each
    // fits a byte, a short or a float exactly, and neighbours differ, which makes shifted or
    // swapped samples show up.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>((i * 37) % 200);
    fits_write_img(f, TDOUBLE, 1, total, samples.data(), &status);
    // The checksums cover the header and the data as they stand, so they can only be computed
    // after both are complete.
    if (source.checksum) fits_write_chksum(f, &status);
    fits_close_file(f, &status);
    fits_ok(status, "write");
}

// The primary header of a file: every card, END left out.
std::vector<std::string> header_of(const std::string& path) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    int count = 0;
    fits_get_hdrspace(f, &count, nullptr, &status);
    std::vector<std::string> cards;
    // cfitsio numbers header records from 1, and the count it gave leaves END out, so the loop
    // includes count itself.
    for (int i = 1; i <= count; ++i) {
        char c[FLEN_CARD] = {};
        fits_read_record(f, i, c, &status);
        cards.emplace_back(c);
    }
    fits_close_file(f, &status);
    fits_ok(status, "header");
    return cards;
}

// A keyword's value as cfitsio parses it (strings with their quotes), or
// "(absent)".
std::string value_of(const std::string& path, const std::string& name) {
    // The value comes back as text, not as a number. Comparing source and saved file therefore
    // asks for the same spelling: 300.0 rewritten as 3.0E2 would count as different.
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    char value[FLEN_VALUE] = {};
    fits_read_keyword(f, name.c_str(), value, nullptr, &status);
    const bool absent = status == KEY_NO_EXIST;
    // A missing keyword is an answer here, not an error. Clearing only this status lets every
    // other failure still reach fits_ok.
    if (absent) status = 0;
    fits_close_file(f, &status);
    fits_ok(status, "keyword");
    return absent ? "(absent)" : value;
}

// Joins a string continued over CONTINUE cards and returns it without its quotes, unlike value_of,
// which sees only the first card. Any cfitsio error here, including a file that does not open,
// also reads as "(absent)".
std::string long_string_of(const std::string& path, const std::string& name) {
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    char* value = nullptr;
    fits_read_key_longstr(f, name.c_str(), &value, nullptr, &status);
    std::string text = status == 0 ? value : "(absent)";
    // cfitsio allocated the string, so it is released through cfitsio, after the copy into text
    // has been made.
    if (value != nullptr) fits_free_memory(value, &status);
    fits_close_file(f, &status);
    return text;
}

// Returns what the fitsverify program prints, with its error stream folded in. The exit status is
// not used: callers search the text for the line with zero warnings and errors. If the pipe cannot
// be opened the text is empty, and that search fails. The path is put between single quotes, so it
// must contain none itself.
std::string fitsverify(const std::string& path) {
    FILE* pipe = ::popen(("fitsverify '" + path + "' 2>&1").c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
}

std::size_t position_of(const std::vector<std::string>& cards, const std::string& name) {
    // Finds the first card with this name, or cards.size() if there is none. A name under 8
    // characters must be followed by a blank or "=", so NAXIS does not match NAXIS1. From 8
    // characters on it is a plain prefix, which allows searches such as "COMMENT   stacked".
    // Reading cards[i][name.size()] is in range because the prefix has already matched.
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].compare(0, name.size(), name) == 0 && (name.size() >= 8 || cards[i][name.size()] == ' ' ||
                                                            cards[i][name.size()] == '='))
            return i;
    return cards.size();
}

// Where the pixel centres of the corners and the centre of the picture lie
// on the sky, by wcslib from the header of `path`: its celestial axes, as a
// program that maps a picture to the sky selects them. (wcslib counts a
// description's axes as the higher of NAXIS and WCSAXES, so a 2 x 2 CD
// matrix on a three-axis cube is singular until the sky axes are taken.)
std::vector<std::array<double, 2>> sky_at_corners(const std::string& path, double width, double height) {
    // The steps are header text, parsed descriptions, the celestial pair of axes, then pixel to
    // sky. An unusable description gives an empty list and a failed point a shorter one, so
    // callers must check for five entries before they compare.
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    char* header = nullptr;
    int count = 0;
    // The 1 leaves out COMMENT, HISTORY and blank cards, which say nothing about coordinates. The
    // string is allocated by cfitsio and freed below once wcspih has parsed it.
    fits_hdr2str(f, 1, nullptr, 0, &header, &count, &status);
    fits_ok(status, "header string");
    int rejected = 0, found = 0;
    wcsprm* wcs = nullptr;
    const int parsed = wcspih(header, count, WCSHDR_all, 0, &rejected, &found, &wcs);
    fits_free_memory(header, &status);
    fits_close_file(f, &status);
    std::vector<std::array<double, 2>> sky;
    wcsprm celestial{};
    // wcslib requires flag to be -1 before a wcsprm is first initialised. Otherwise it would take
    // the struct's contents for memory it had allocated earlier.
    celestial.flag = -1;
    int axes = 1;  // in: one selector; out: the axes it stood for
    // Two entries although one selector goes in: wcssub writes the numbers of the axes it chose
    // back into this array.
    int selected[2] = {WCSSUB_CELESTIAL, 0};
    // The order of the tests matters, since wcs points to something only after a parse that found
    // a description. The leading 1 in wcssub makes it allocate memory of its own for celestial, so
    // the parsed set can be freed right after. The test for 2 axes rejects a header without a full
    // longitude and latitude pair.
    const bool usable = parsed == 0 && found >= 1 && wcssub(1, wcs, &axes, selected, &celestial) == 0 &&
                        axes == 2 && wcsset(&celestial) == 0;
    wcsvfree(&found, &wcs);
    if (!usable) {
        wcsfree(&celestial);
        return sky;
    }
    wcs = &celestial;
    const int n = wcs->naxis;
    // FITS counts pixel centres from 1, so the corners are 1 and width, and the centre is (width +
    // 1) / 2. For 24 x 16 that is (12.5, 8.5).
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {1, 1}, {width, 1}, {1, height}, {width, height}, {(width + 1) / 2, (height + 1) / 2}}) {
        std::vector<double> pixel(static_cast<std::size_t>(n), 1.0), imaging(pixel.size()), world(pixel.size());
        pixel[0] = x;
        pixel[1] = y;
        double phi = 0, theta = 0;
        int stat = 0;
        if (wcsp2s(wcs, 1, n, pixel.data(), imaging.data(), &phi, &theta, world.data(), &stat) != 0) break;
        // lng and lat are the positions of the two sky axes in world, so longitude comes first
        // whichever order the header lists them in.
        sky.push_back({world[static_cast<std::size_t>(wcs->lng)], world[static_cast<std::size_t>(wcs->lat)]});
    }
    wcsfree(&celestial);
    return sky;
}

// The observation and instrument cards every source case carries.
std::vector<std::string> observation() {
    // The commentary text starts two blanks after column 8. The searches for "COMMENT   stacked"
    // and "HISTORY   calibrated" depend on that exact spacing.
    return {card("OBJECT", "'M 31'", "the Andromeda galaxy"), card("DATE-OBS", "'2026-11-02T21:14:05'"),
            card("EXPTIME", "300.0", "seconds"), card("TELESCOP", "'RC8'"), card("INSTRUME", "'ASI2600MC'"),
            "COMMENT   stacked from 42 frames" + std::string(80 - 34, ' '),
            "HISTORY   calibrated with darks and flats" + std::string(80 - 40, ' ')};
}

// A TAN projection with SIP distortion terms, as a plate solver writes it.
std::vector<std::string> tan_sip() {
    // No WCSAXES is given here, so a saved file that holds one got it from the save. CRPIX2 lies
    // off the middle row on purpose of detection: in a 16-row picture a row flip would turn 8.25
    // into 17 - 8.25 = 8.75, and the comparison of values would fail. The unequal off-diagonal CD
    // terms likewise reveal swapped axes.
    return {card("CTYPE1", "'RA---TAN-SIP'"), card("CTYPE2", "'DEC--TAN-SIP'"), card("CRPIX1", "12.5"),
            card("CRPIX2", "8.25"),          card("CRVAL1", "10.684708"),     card("CRVAL2", "41.26875"),
            card("CD1_1", "-2.9E-4"),        card("CD1_2", "1.2E-6"),         card("CD2_1", "-1.1E-6"),
            card("CD2_2", "2.9E-4"),         card("A_ORDER", "2"),            card("A_0_2", "3.1E-6"),
            card("A_1_1", "-2.0E-6"),        card("A_2_0", "1.4E-6"),         card("B_ORDER", "2"),
            card("B_0_2", "-1.9E-6"),        card("B_1_1", "2.2E-6"),         card("B_2_0", "6.0E-7"),
            card("RADESYS", "'ICRS'"),       card("EQUINOX", "2000.0")};
}

// One source and what its saved copy must show. The rows in header_cases are filled by position,
// so the order of these members matters.
struct HeaderCase {
    const char* name;
    Source source;
    // No expected values are listed: the test reads each keyword from the source and from the
    // saved file and compares the two.
    std::vector<std::string> carried;  // keywords whose values must come through
    std::vector<std::string> dropped;  // keywords the saved file must not hold
    // Values are written as value_of returns them, strings with their quotes.
    std::map<std::string, std::string> set;  // keywords the save gives a value of its own
    bool sky;                                // the pixel-to-sky mapping must be the source's
};

// The first list is taken by value, so appending to it leaves the caller's list, such as observed,
// unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The keywords of observation() that have a value. Its COMMENT and HISTORY cards have none and are
// checked by their position instead.
const std::vector<std::string> observed = {"OBJECT", "DATE-OBS", "EXPTIME", "TELESCOP", "INSTRUME"};

// GreyWithTanSip has two axes but is saved as a cube of three planes, so WCSAXES must state that
// the coordinates describe 2. CubeWithWcs already has three described axes, and its own WCSAXES of
// 3 comes through. HierarchAndLongStrings covers names longer than 8 characters and a string too
// long for one card.
std::vector<HeaderCase> header_cases() {
    // StrayDataKeywords holds scaling, range and checksum keywords that are true only of the
    // stored 16-bit samples, not of the floats that are saved. InterleavedDropsItsWcs has the
    // colours on axis 1, {3, 10, 7}, so the coordinates numbered for axes 1 and 2 no longer fit
    // the saved axes. RADESYS names no axis and stays.
    return {
        {"GreyWithTanSip",
         {-32, {24, 16}, concat(observation(), tan_sip())},
         concat(observed, {"CTYPE1", "CTYPE2", "CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CD1_1", "CD1_2", "CD2_1",
                           "CD2_2", "A_ORDER", "A_0_2", "A_1_1", "A_2_0", "B_ORDER", "B_0_2", "B_1_1", "B_2_0",
                           "RADESYS", "EQUINOX"}),
         {},
         {{"WCSAXES", "2"}},
         true},
        {"CubeWithWcs",
         {-32,
          {20, 14, 3},
          concat(observation(), {card("WCSAXES", "3"), card("CTYPE1", "'RA---TAN'"), card("CTYPE2", "'DEC--TAN'"),
                                 card("CTYPE3", "'BAND'"), card("CRPIX1", "10.5"), card("CRPIX2", "7.5"),
                                 card("CRPIX3", "1.0"), card("CRVAL1", "83.822"), card("CRVAL2", "-5.391"),
                                 card("CRVAL3", "1.0"), card("CDELT1", "-3.0E-4"), card("CDELT2", "3.0E-4"),
                                 card("CDELT3", "1.0"), card("PC1_1", "0.99"), card("PC1_2", "0.0141"),
                                 card("PC2_1", "-0.0141"), card("PC2_2", "0.99")})},
         concat(observed, {"WCSAXES", "CTYPE1", "CTYPE2", "CTYPE3", "CRPIX1", "CRPIX3", "CRVAL1", "CRVAL3", "CDELT1",
                           "CDELT3", "PC1_1", "PC1_2", "PC2_1", "PC2_2"}),
         {},
         {},
         true},
        {"HierarchAndLongStrings",
         {16,
          {9, 5},
          concat(observation(), {"HIERARCH ESO DET DIT = 10.0 / exposure of one frame" + std::string(80 - 50, ' '),
                                 "HIERARCH CAPTURE GAIN SETTING = 120" + std::string(80 - 35, ' ')}),
          std::string("Seeing 2.1 arcsec, transparency good; the moon set at 23:40; dew heater on from 01:00; ") +
              "guiding RMS 0.6 arcsec over the whole session, apart from two gusts of wind at 02:15."},
         concat(observed, {"ESO DET DIT", "CAPTURE GAIN SETTING"}),
         {},
         {},
         false},
        {"StrayDataKeywords",
         {16,
          {11, 6},
          concat(observation(), {card("BZERO", "32768"), card("BSCALE", "1"), card("BLANK", "-32768"),
                                 card("BUNIT", "'ADU'"), card("DATAMIN", "0"), card("DATAMAX", "65535"),
                                 card("INHERIT", "T"), card("EXTNAME", "'LIGHT'")}),
          {},
          true},
         observed,
         {"BUNIT", "DATAMIN", "DATAMAX", "BLANK", "BZERO", "BSCALE", "CHECKSUM", "DATASUM", "INHERIT", "EXTNAME"},
         {},
         false},
        {"InterleavedDropsItsWcs",
         {8, {3, 10, 7}, concat(observation(), tan_sip())},
         observed,
         {"CTYPE1", "CTYPE2", "CRPIX1", "CD1_1", "A_ORDER", "B_2_0", "WCSAXES"},
         {{"RADESYS", "'ICRS'"}},
         false},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderCase. It makes a failing case print its name instead of its raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class SourceHeader : public ::testing::TestWithParam<HeaderCase> {};

// Each case goes through write_source, load_picture and save_image. The saved file is then
// compared with its source for the header and with a save without notes for the data.
TEST_P(SourceHeader, ComesThroughAsItStillHolds) {
    const HeaderCase& c = GetParam();
    TempFolder folder;
    const std::string source = folder.file("source.fits");
    write_source(source, c.source);
    const LoadedPicture loaded = load_picture(source);
    const std::string saved = folder.file("finished.fits");
    // Only the source's header is passed on; the other two members of SaveNotes, used by the
    // recipe tests below, stay empty.
    save_image(saved, loaded.image, quor::imageio::IfExists::replace, SaveNotes{loaded.header, {}, {}});

    for (const std::string& name : c.carried) EXPECT_EQ(value_of(saved, name), value_of(source, name)) << name;
    for (const std::string& name : c.dropped) EXPECT_EQ(value_of(saved, name), "(absent)") << name;
    for (const auto& [name, value] : c.set) EXPECT_EQ(value_of(saved, name), value) << name;
    // Checked apart from the carried list because value_of would compare no more than the first
    // card of a continued string.
    if (!c.source.long_string.empty()) EXPECT_EQ(long_string_of(saved, "NOTES"), c.source.long_string);

    // The mandatory keywords once each, first, as the writer makes them;
    // WCSAXES before every other keyword of the coordinates.
    const std::vector<std::string> cards = header_of(saved);
    // An ASSERT, because the loop below indexes the first seven cards: SIMPLE, BITPIX, NAXIS,
    // three axis lengths and EXTEND.
    ASSERT_GE(cards.size(), 7u);
    // position_of returns the first match, so finding each card at its own index shows that none
    // of the seven repeats an earlier one.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(position_of(cards, cards[i].substr(0, 8)), i) << cards[i];
    if (c.set.count("WCSAXES")) EXPECT_LT(position_of(cards, "WCSAXES"), position_of(cards, "CTYPE1"));
    // The source's commentary, in order.
    EXPECT_LT(position_of(cards, "COMMENT   stacked"), position_of(cards, "HISTORY   calibrated"));
    // A missing card has the position cards.size(). This check therefore proves that the HISTORY
    // card is there and, with the one before it, the COMMENT card too.
    EXPECT_LT(position_of(cards, "HISTORY   calibrated"), cards.size());

    // The data are what a save without the header writes.
    const std::string plain = folder.file("plain.fits");
    save_image(plain, loaded.image);
    EXPECT_EQ(inspect_fits(saved).samples, inspect_fits(plain).samples);
    EXPECT_EQ(inspect_fits(saved).axes, inspect_fits(plain).axes);

    const std::string verdict = fitsverify(saved);
    EXPECT_NE(verdict.find("0 warning(s) and 0 error(s)"), std::string::npos) << verdict;

    if (c.sky) {
        const double width = static_cast<double>(loaded.image.cols);
        const double height = static_cast<double>(loaded.image.rows);
        const auto before = sky_at_corners(source, width, height);
        const auto after = sky_at_corners(saved, width, height);
        // Without this, two empty lists from two unusable headers would compare as equal.
        ASSERT_EQ(before.size(), 5u);
        // Exact equality of doubles is intended: the same keyword values put through the same
        // wcslib arithmetic give the same bits.
        EXPECT_EQ(after, before);
    }
    // The EXPECT checks above let the test run on, so the whole saved header can be printed once
    // if any of them failed.
    if (::testing::Test::HasFailure())
        for (const std::string& line : header_of(saved)) std::cerr << line << '\n';
}

// The name becomes the last part of the test's name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, SourceHeader, ::testing::ValuesIn(header_cases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// An fpack-like file: an empty primary HDU with the observatory's keywords,
// and the picture tile-compressed in the first extension, whose header
// holds the observation's and inherits the primary's.
TEST(SourceHeaderOfCompressedExtension, CarriesBothHeadersTheExtensionsValuesWinning) {
    TempFolder folder;
    const std::string source = folder.file("m31.fits.fz");
    int status = 0;
    fitsfile* f = nullptr;
    fits_create_diskfile(&f, source.c_str(), &status);
    // An image with zero axes: the primary HDU has a header but no data.
    fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
    // SITEELEV and DATE-OBS stand only here, so they can reach the saved file only from the
    // primary header. TELESCOP is also in the extension with another value, which shows which of
    // the two wins.
    for (const std::string& c : {card("TELESCOP", "'RC8'"), card("SITEELEV", "1250.0"),
                                 card("DATE-OBS", "'2026-11-02T21:14:05'")})
        fits_write_record(f, c.c_str(), &status);
    // Must precede the next fits_create_img: cfitsio then stores that image as compressed tiles in
    // a binary table extension.
    fits_set_compression_type(f, RICE_1, &status);
    long axes[2] = {24, 16};
    fits_create_img(f, SHORT_IMG, 2, axes, &status);
    std::vector<std::string> own = {card("INHERIT", "T"), card("OBJECT", "'M 31'"),
                                    card("TELESCOP", "'RC8 on the second mount'"), card("EXPTIME", "300.0")};
    const std::vector<std::string> wcs = tan_sip();
    own.insert(own.end(), wcs.begin(), wcs.end());
    for (const std::string& c : own) fits_write_record(f, c.c_str(), &status);
    std::vector<short> samples(24 * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 37) % 200);
    fits_write_img(f, TSHORT, 1, static_cast<LONGLONG>(samples.size()), samples.data(), &status);
    fits_close_file(f, &status);
    fits_ok(status, "compressed source");

    const LoadedPicture loaded = load_picture(source);
    const std::string saved = folder.file("finished.fits");
    save_image(saved, loaded.image, quor::imageio::IfExists::replace, SaveNotes{loaded.header, {}, {}});
    EXPECT_EQ(value_of(saved, "OBJECT"), "'M 31'");
    EXPECT_EQ(value_of(saved, "EXPTIME"), "300.0");
    EXPECT_EQ(value_of(saved, "SITEELEV"), "1250.0");
    EXPECT_EQ(value_of(saved, "DATE-OBS"), "'2026-11-02T21:14:05'");
    EXPECT_EQ(value_of(saved, "TELESCOP"), "'RC8 on the second mount'");
    EXPECT_EQ(value_of(saved, "WCSAXES"), "2");
    // These describe the compressed table and its place as an extension. In a plain primary image
    // they would be false or not allowed.
    for (const char* gone : {"INHERIT", "ZIMAGE", "ZCMPTYPE", "ZBITPIX", "ZNAXIS1", "ZTILE1", "ZQUANTIZ", "TTYPE1",
                             "TFORM1", "TFIELDS", "PCOUNT", "EXTNAME", "XTENSION"})
        EXPECT_EQ(value_of(saved, gone), "(absent)") << gone;
    const std::vector<std::string> cards = header_of(saved);
    // value_of reads only the first TELESCOP, so a second one left over from the primary header
    // has to be looked for by counting.
    std::size_t telescopes = 0;
    for (const std::string& c : cards) telescopes += c.starts_with("TELESCOP") ? 1 : 0;
    EXPECT_EQ(telescopes, 1u);
    const std::string verdict = fitsverify(saved);
    EXPECT_NE(verdict.find("0 warning(s) and 0 error(s)"), std::string::npos) << verdict;

    // The sky of the same projection in a plain file.
    const std::string plain = folder.file("plain.fits");
    // The uncompressed reference has the same size and the same coordinate cards, so wcslib should
    // give identical positions for both.
    write_source(plain, {-32, {24, 16}, wcs});
    const auto expected = sky_at_corners(plain, 24, 16);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(sky_at_corners(saved, 24, 16), expected);
}

// A picture from any other file has no header to carry.
TEST(SourceHeaderOfRasters, IsEmpty) {
    TempFolder folder;
    const std::string path = folder.file("frame.fits");
    write_source(path, {-32, {4, 3}, observation()});
    // This shows that the picture had cards to begin with, so the empty header further down is due
    // to the PNG.
    EXPECT_FALSE(load_picture(path).header.cards.empty());
    const std::string png = folder.file("frame.png");
    save_image(png, load_picture(path).image);
    EXPECT_TRUE(load_picture(png).header.cards.empty());
}

}  // namespace

namespace {

// Longer than one card can hold, so it needs CONTINUE cards as a keyword and several cards as
// HISTORY. The negative temperature and the option without a value are part of what must survive
// unchanged.
const std::string recipe =
    "QUOR 1.3: --magic 62 --noise-reduction 4 --blur 2 --enable-blur --opacity 35 --temperature -12 "
    "--saturation 130 --contrast 110";

// The HISTORY cards of a file, joined by blanks.
std::string history_of(const std::string& path) {
    // Dropping 8 columns removes the keyword. The added blank stands for the break between cards,
    // so a word cut in two by a card's edge would stay in two pieces and a search for the recipe
    // would fail.
    std::string text;
    for (const std::string& line : header_of(path))
        if (line.starts_with("HISTORY ")) text += line.substr(8) + " ";
    return text;
}

// Words joined by single blanks.
std::string squeezed(const std::string& text) {
    // Turns "  a   b " into "a b", so padding and card breaks do not matter to a search. Leading
    // blanks are skipped while out is empty, and the one blank that may remain at the end is
    // removed.
    std::string out;
    for (const char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(SavedRecipe, FitsRecordsItForPeopleAndPrograms) {
    TempFolder folder;
    const std::string source = folder.file("source.fits");
    write_source(source, {-32, {12, 9}, observation()});
    const LoadedPicture loaded = load_picture(source);
    const std::string saved = folder.file("finished.fits");
    save_image(saved, loaded.image, quor::imageio::IfExists::replace, SaveNotes{loaded.header, recipe, "QUOR 1.3"});

    EXPECT_NE(squeezed(history_of(saved)).find("Finished with " + recipe), std::string::npos) << history_of(saved);
    // Read first through cfitsio and then through read_recipe, so the stored text is confirmed
    // without relying on the project's own reader.
    EXPECT_EQ(long_string_of(saved, "QUORSET"), recipe);
    EXPECT_EQ(quor::imageio::read_recipe(saved), recipe);
    EXPECT_EQ(value_of(saved, "LONGSTRN"), "'OGIP 1.0'");
    const std::string verdict = fitsverify(saved);
    EXPECT_NE(verdict.find("0 warning(s) and 0 error(s)"), std::string::npos) << verdict;
    // The data are those of a save without notes.
    const std::string plain = folder.file("plain.fits");
    save_image(plain, loaded.image);
    EXPECT_EQ(inspect_fits(saved).samples, inspect_fits(plain).samples);
    // A file without a recipe gives no value at all, which differs from an empty string.
    EXPECT_EQ(quor::imageio::read_recipe(plain), std::nullopt);

    // Finished again: this finish's recipe replaces the keyword, while the
    // HISTORY keeps both.
    const LoadedPicture again = load_picture(saved);
    // Every setting differs from the first recipe, so the two cannot be mistaken for each other in
    // the checks below.
    const std::string second = "QUOR 1.3: --magic 50 --noise-reduction 3 --blur 1 --opacity 20 --temperature 0 "
                               "--saturation 100 --contrast 100";
    const std::string refinished = folder.file("refinished.fits");
    // The header loaded from the first result already holds that finish's QUORSET and HISTORY, so
    // this save has to deal with both.
    save_image(refinished, again.image, quor::imageio::IfExists::replace, SaveNotes{again.header, second, {}});
    EXPECT_EQ(quor::imageio::read_recipe(refinished), second);
    const std::string history = squeezed(history_of(refinished));
    EXPECT_LT(history.find("Finished with " + recipe), history.find("Finished with " + second)) << history;
    EXPECT_EQ(value_of(refinished, "OBJECT"), "'M 31'");
    const std::string verdict2 = fitsverify(refinished);
    EXPECT_NE(verdict2.find("0 warning(s) and 0 error(s)"), std::string::npos) << verdict2;
}

TEST(SavedRecipe, SixteenBitTiffRecordsItInItsTags) {
    TempFolder folder;
    // The lambda is called on the spot: it writes a three-plane source without extra cards and
    // gives its path to load_picture.
    const cv::Mat picture = load_picture([&] {
        const std::string source = folder.file("source.fits");
        write_source(source, {-32, {12, 9, 3}, {}});
        return source;
    }()).image;
    const std::string saved = folder.file("finished.tif");
    save_image(saved, picture, quor::imageio::IfExists::replace, SaveNotes{{}, recipe, "QUOR 1.3"});

    // Opened with libtiff itself, so the tags are checked independently of read_recipe.
    TIFF* tiff = TIFFOpen(saved.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // libtiff owns the strings these will point to. They are valid only until TIFFClose, so the
    // comparisons come before it.
    const char* software = nullptr;
    const char* description = nullptr;
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_SOFTWARE, &software), 1);
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description), 1);
    EXPECT_STREQ(software, "QUOR 1.3");
    EXPECT_EQ(std::string(description), recipe);
    TIFFClose(tiff);
    EXPECT_EQ(quor::imageio::read_recipe(saved), recipe);

    // The samples are those of a save without notes.
    const std::string plain = folder.file("plain.tif");
    save_image(plain, picture);
    const cv::Mat a = cv::imread(saved, cv::IMREAD_UNCHANGED);
    const cv::Mat b = cv::imread(plain, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.type(), CV_16UC3);
    // NORM_INF is the largest absolute difference, so 0 means that every 16-bit sample agrees.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(quor::imageio::read_recipe(plain), std::nullopt);
}

TEST(SavedRecipe, EightBitFilesAreTheEncodersOwn) {
    TempFolder folder;
    const cv::Mat picture = cv::Mat(5, 7, CV_8UC3, cv::Scalar(10, 200, 30));
    // The ending .tiff selects the 8-bit encoder, while .tif would give the 16-bit file whose tags
    // the test above reads.
    for (const std::string name : {"a.png", "a.jpg", "a.tiff"}) {
        const std::string path = folder.file(name);
        // The notes are passed on purpose: the bytes must still equal those of an encoder that was
        // never given them.
        save_image(path, picture, quor::imageio::IfExists::replace, SaveNotes{{}, recipe, "QUOR 1.3"});
        std::vector<std::uint8_t> expected;
        // The stem is a single letter, so substr(1) yields the extension with its dot, such as
        // ".png", as imencode expects.
        ASSERT_TRUE(cv::imencode(name.substr(1), picture, expected));
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, expected) << name;
    }
    // The recipe given to these saves was not stored, so reading it back finds none.
    EXPECT_EQ(quor::imageio::read_recipe(folder.file("a.png")), std::nullopt);
    EXPECT_EQ(quor::imageio::read_recipe(folder.file("a.tiff")), std::nullopt);
}

}  // namespace
