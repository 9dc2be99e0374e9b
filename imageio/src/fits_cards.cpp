// The extension cards cfitsio would trust, checked from the file's bytes
// card by card (fits_cards.h says which and why).

#include "fits_cards.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "imageio/image_io.h"

namespace quor::imageio::detail::fits {
namespace {

// The cards cfitsio reads as numbers when it reads an extension's header.
bool read_as_number(const std::string& name, bool binary_table) {
    for (const char* exact : {"BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "THEAP", "BLANK", "BSCALE", "BZERO", "EXTVER",
                              "EXTLEVEL", "ZBITPIX", "ZNAXIS", "ZDITHER0", "ZBLANK", "ZSCALE", "ZZERO"})
        if (name == exact) return true;
    for (const char* prefix : {"NAXIS", "ZNAXIS", "ZTILE", "ZVAL", "TBCOL", "TSCAL", "TZERO"})
        if (name.rfind(prefix, 0) == 0) return true;
    return binary_table && name.rfind("TNULL", 0) == 0;
}

// A card's value without its comment and the blanks around it.
std::string bare_value(const std::string& value) {
    std::string text = value.substr(0, value.find('/'));
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// A card's value, from just after its '=', is one number as FITS writes
// them (digits, a sign, a point, an exponent with E or D) and at most a
// comment after it.
bool plain_number(const std::string& value) {
    bool digit = false;
    for (const char c : bare_value(value)) {
        if (c >= '0' && c <= '9') digit = true;
        else if (std::string_view("+-.EeDd").find(c) == std::string_view::npos) return false;
    }
    return digit;
}

// A whole number as the card's value, alone but for a comment.
std::optional<long long> whole_number(const std::string& value) {
    const std::string text = bare_value(value);
    if (text.empty() || text.size() > 18) return std::nullopt;
    const std::size_t digits = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return std::nullopt;
    for (std::size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return std::stoll(text);
}

// The characters of a card's string value (a doubled quote is one), 0 for
// a value that is not a string.
std::size_t string_length(const std::string& value) {
    const std::size_t open = value.find_first_not_of(' ');
    if (open == std::string::npos || value[open] != '\'') return 0;
    std::size_t length = 0;
    for (std::size_t i = open + 1; i < value.size(); ++i) {
        if (value[i] == '\'') {
            if (i + 1 >= value.size() || value[i + 1] != '\'') break;
            ++i;
        }
        ++length;
    }
    return length;
}

// A card as it stands, less the blanks at its end.
std::string shown(const std::string& text) { return text.substr(0, text.find_last_not_of(' ') + 1); }

// A table's first cards as they must be: name, and the least and greatest
// value (a value without bounds is not checked).
struct Required {
    const char* name;
    long long least;
    long long most;
};
constexpr Required table_cards[] = {{"BITPIX", 8, 8},         {"NAXIS", 2, 2},          {"NAXIS1", 0, LLONG_MAX},
                                    {"NAXIS2", 0, LLONG_MAX}, {"PCOUNT", 0, LLONG_MAX}, {"GCOUNT", 1, 1},
                                    {"TFIELDS", 0, 999}};

// An extension's header read card by card, in order, refusing it where a
// card would take cfitsio astray. What a card means may depend on cards
// before it (the first names the kind of extension; ZIMAGE and ZCMPTYPE
// decide which lengths are checked at the END card).
class ExtensionCards {
public:
    explicit ExtensionCards(const std::string& path) : path_(path) {}

    // Takes the next card (80 characters); true at the END card, once the
    // header is checked.
    bool take(const std::string& text) {
        ++index_;
        const std::string key = text.substr(0, 8);
        const std::string name = key.substr(0, key.find(' '));
        if (index_ == 1) note_kind(text, key);
        if (table_ && index_ <= table_cards_checked) check_table_card(text, name);
        // cfitsio takes the card named END, whatever follows the name.
        if (name == "END") {
            check_lengths();
            return true;
        }
        // From just after the '=', where cfitsio starts reading a value.
        if (text[8] == '=') take_value(name, text.substr(9));
        return false;
    }

private:
    // The XTENSION card and the seven that must follow it in a table.
    static constexpr std::size_t table_cards_checked = 8;

    [[noreturn]] void refuse(const std::string& what) const {
        throw ImageIoError(path_, "the file is damaged: an extension's header gives " + what);
    }

    // The first card says whether the extension is a table, and which kind.
    void note_kind(const std::string& text, const std::string& key) {
        const std::string kind = text.substr(10, 20);
        binary_ = kind.find("'BINTABLE'") == 0 || kind.find("'A3DTABLE'") == 0;
        table_ = key == "XTENSION" && (binary_ || kind.find("'TABLE") == 0);
    }

    // One of a table's first eight cards, in the order the table needs.
    void check_table_card(const std::string& text, const std::string& name) const {
        for (const char ch : text)
            if (ch < 32 || ch > 126) refuse("card " + std::to_string(index_) + " in characters FITS does not allow");
        if (index_ < 2) return;
        const Required& want = table_cards[index_ - 2];
        const std::optional<long long> n = text[8] == '=' ? whole_number(text.substr(9)) : std::nullopt;
        if (name != want.name || !n || *n < want.least || *n > want.most)
            refuse(std::string("no proper ") + want.name + " as its card " + std::to_string(index_) + " (" +
                   shown(text) + ")");
    }

    // A keyword = value card: its value as cfitsio would read it, and what
    // it says of a tile-compressed image.
    void take_value(const std::string& name, const std::string& value) {
        if (string_length(value) > 68) refuse(name + " as a string longer than a card holds");
        if (read_as_number(name, binary_) && !plain_number(value))
            refuse(name + " as " + shown(value) + ", which is not a number");
        if (name == "ZIMAGE" && value.find('T') != std::string::npos) compressed_ = true;
        if (name == "ZCMPTYPE" && value.find("'RICE_") != std::string::npos) rice_ = true;
        const bool tile = name.rfind("ZTILE", 0) == 0 && name.size() > 5;
        const bool axis = name.rfind("ZNAXIS", 0) == 0 && name.size() > 6;
        if (tile || axis) lengths_.emplace_back(name, std::strtod(value.c_str(), nullptr));
        if (name == "ZVAL1" || name == "ZVAL2") rice_values_.emplace_back(name, std::strtod(value.c_str(), nullptr));
        if (name == "ZDITHER0") dither_ = std::strtod(value.c_str(), nullptr);
    }

    // At the END card: the lengths cfitsio divides by and the dithering
    // offset it looks up, where the extension is a tile-compressed image.
    void check_lengths() {
        if (!compressed_) return;
        if (rice_) lengths_.insert(lengths_.end(), rice_values_.begin(), rice_values_.end());
        for (const auto& [length_name, value] : lengths_)
            if (!(value >= 1)) refuse(length_name + " as " + std::to_string(value) + " for a tile-compressed image");
        if (dither_ && (!(*dither_ >= 1) || *dither_ > 10000))
            refuse("ZDITHER0 as " + std::to_string(*dither_) + " for a tile-compressed image");
    }

    const std::string& path_;
    std::size_t index_ = 0;  // of the card, counted from 1
    bool table_ = false;
    bool binary_ = false;
    bool compressed_ = false;  // ZIMAGE = T
    bool rice_ = false;        // ZCMPTYPE names a Rice code
    std::vector<std::pair<std::string, double>> lengths_;      // ZTILEn and ZNAXISn
    std::vector<std::pair<std::string, double>> rice_values_;  // ZVAL1 and ZVAL2
    std::optional<double> dither_;                             // ZDITHER0
};

}  // namespace

void check_extension_cards(const FitsBytes& bytes, std::uint64_t start, const std::string& path) {
    std::vector<std::uint8_t> header(block_bytes);
    ExtensionCards cards(path);
    for (std::uint64_t at = start;; at += block_bytes) {
        // Far more cards than any header holds: cfitsio has the last word.
        if (at - start >= 1000 * block_bytes) return;
        const std::size_t got = bytes.read(at, header.data(), block_bytes);
        for (std::size_t c = 0; c + card_bytes <= got; c += card_bytes)
            if (cards.take(std::string(reinterpret_cast<const char*>(header.data() + c), card_bytes))) return;
        if (got < block_bytes) return;
    }
}

std::optional<std::uint64_t> header_end(const FitsBytes& bytes, std::uint64_t start, std::uint64_t most_blocks) {
    std::array<std::uint8_t, block_bytes> header{};
    for (std::uint64_t n = 0; n < most_blocks; ++n) {
        const std::uint64_t at = start + n * block_bytes;
        const std::size_t got = bytes.read(at, header.data(), block_bytes);
        for (std::size_t c = 0; c + card_bytes <= got; c += card_bytes)
            if (std::memcmp(header.data() + c, "END     ", 8) == 0) return at + block_bytes;
        if (got < block_bytes) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quor::imageio::detail::fits
