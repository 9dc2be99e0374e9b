// How names show in quor-batch's messages: every byte kept, and nothing that
// could act on the terminal or make two names look alike.

#include <gtest/gtest.h>

#include <string>

#include "batch/names.h"
#include "batch/testing/names.h"

namespace {

using quor::batch::shown;

TEST(BatchNames, ShownEscapesWhatCannotBePrinted) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        // Printable text, ASCII or not, passes unchanged.
        {"m31 andromeda.png", "m31 andromeda.png"},
        {"\xce\xa9-nebula.png", "\xce\xa9-nebula.png"},                  // Ω
        {"\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xaf\xe2\x81\xa5"},        // U+202F, U+2065: next to the controls
        {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},        // U+D7FF, U+E000: either side of the surrogates
        {"\xf0\x9f\x94\xad", "\xf0\x9f\x94\xad"},                        // a telescope, four bytes
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                        // U+10FFFF, the last one
        {"", ""},
        // A backslash doubles, so that an escape never reads like a name.
        {"back\\x41.png", "back\\\\x41.png"},
        // C0 controls, DEL, and the C1 controls in their UTF-8 form.
        {std::string("nul\0.png", 8), "nul\\x00.png"},
        {"new\nline\ttab\r", "new\\x0Aline\\x09tab\\x0D"},
        {"esc\x1b[31m\x7f", "esc\\x1B[31m\\x7F"},
        {"nel\xc2\x85", "nel\\xC2\\x85"},
        {"c1\xc2\x80\xc2\x9f\xc2\xa0", "c1\\xC2\\x80\\xC2\\x9F\xc2\xa0"},  // U+0080, U+009F escaped; U+00A0 not
        // Characters that reorder or break the line.
        {"alm\xd8\x9c", "alm\\xD8\\x9C"},                                  // U+061C
        {"lrm\xe2\x80\x8e\xe2\x80\x8f", "lrm\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},  // U+200E, U+200F
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},    // line and paragraph separators
        {"rtl\xe2\x80\xae.png", "rtl\\xE2\\x80\\xAE.png"},                 // U+202E, right-to-left override
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},    // U+2066, U+2069 isolates
        // Bytes that are not UTF-8: each on its own, the rest kept.
        {"m\xe9sier.png", "m\\xE9sier.png"},
        {"\x80\xbf", "\\x80\\xBF"},                                        // continuations alone
        {"\xc0\xae\xc1\xbf", "\\xC0\\xAE\\xC1\\xBF"},                      // overlong two-byte forms
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},                               // an overlong three-byte form
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                               // a surrogate
        {"\xf0\x80\x80\xaf", "\\xF0\\x80\\x80\\xAF"},                      // an overlong four-byte form
        {"\xf4\x90\x80\x80\xf5\xff", "\\xF4\\x90\\x80\\x80\\xF5\\xFF"},    // beyond U+10FFFF
        {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},                      // a lead byte past U+10FFFF's
        {"cut\xe2\x82", "cut\\xE2\\x82"},                                  // cut short at the end
        {"\xe2\x82" "A", "\\xE2\\x82" "A"},                                // cut short by ASCII
        {"\xc3\xc3\xa9", "\\xC3\xc3\xa9"},                                 // a lead byte, then a whole é
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.name));
        EXPECT_EQ(shown(c.name), c.shown);
    }
}

TEST(BatchNames, OutputsInAFolderTakeTheInputsName) {
    const struct {
        const char* folder;
        const char* input;
        const char* extension;
        const char* output;
    } cases[] = {
        {"done", "night/m31.png", "fits", "done/m31.fits"},
        {"done/", "m31.png", "png", "done/m31.png"},
        {"/abs", "ngc.7000.tif", "jpg", "/abs/ngc.7000.jpg"},  // only the last extension goes
        {"done", "plain", "tif", "done/plain.tif"},
        {"done", "dir.d/plain", "tif", "done/plain.tif"},
        {"done", ".hidden", "png", "done/.hidden.png"},
        {"d\xe9", "m\xe9sier.png", "png", "d\xe9/m\xe9sier.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(quor::batch::output_in_folder(c.folder, c.input, c.extension), c.output);
    }
}

}  // namespace
