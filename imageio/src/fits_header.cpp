#include "fits_header.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "fits_handle.h"
#include "imageio/image_io.h"

namespace quor::imageio::detail {
namespace {

constexpr std::size_t card_width = 80;

std::string padded(std::string card) {
    card.resize(card_width, ' ');
    return card;
}

bool is_hierarch(const std::string& card) { return card.compare(0, 9, "HIERARCH ") == 0; }

// A HIERARCH card's name is its words up to '=', one blank between them.
std::string keyword_name(const std::string& card) {
    if (is_hierarch(card)) {
        std::string name;
        bool blank = false;
        for (const char c : card.substr(0, card.find('='))) {
            if (c == ' ') {
                blank = !name.empty();
                continue;
            }
            if (blank) name += ' ';
            blank = false;
            name += c;
        }
        return name;
    }
    std::string name = card.substr(0, 8);
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

bool printable(const std::string& card) {
    return std::all_of(card.begin(), card.end(), [](char c) { return c >= 32 && c <= 126; });
}

// The standard's keyword syntax: digits, capitals, '-' and '_', padded with
// blanks to eight columns and no blank inside.
bool well_named(const std::string& card, const std::string& name) {
    if (is_hierarch(card)) return card.find('=') != std::string::npos;
    if (name.size() > 8) return false;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }))
        return false;
    return card.find_first_not_of(' ', name.size()) >= 8;
}

bool has_value_indicator(const std::string& card) {
    return is_hierarch(card) ? card.find('=') != std::string::npos : card.compare(8, 2, "= ") == 0;
}

// cfitsio's own parse of the value and comment; a string without its
// closing quote, say, is refused.
bool well_valued(const std::string& card) {
    if (!has_value_indicator(card)) return true;
    char value[FLEN_VALUE] = {};
    char comment[FLEN_COMMENT] = {};
    int status = 0;
    std::string copy = card;
    fits_parse_value(copy.data(), value, comment, &status);
    fits_clear_errmsg();
    return status == 0 && value[0] != '\0';
}

// A run of cards that stand or fall together: a keyword and the CONTINUE
// cards of its long string, or one commentary card.
struct Entry {
    std::string name;
    bool commentary;
    std::vector<std::string> cards;
};

bool is_commentary(const std::string& name) { return name.empty() || name == "COMMENT" || name == "HISTORY"; }

std::vector<Entry> entries_of(const std::vector<std::string>& cards) {
    std::vector<Entry> entries;
    bool continuable = false;  // the last entry is a keyword whose string may go on
    for (const std::string& raw : cards) {
        const std::string card = padded(raw);
        const std::string name = keyword_name(card);
        if (name == "CONTINUE" && !is_hierarch(card)) {
            // A continuation belongs to the keyword before it; one after
            // anything else means nothing and goes.
            if (continuable) entries.back().cards.push_back(card);
            continue;
        }
        const bool commentary = is_commentary(name) && !is_hierarch(card);
        entries.push_back({name, commentary, {card}});
        continuable = !commentary && has_value_indicator(card);
    }
    return entries;
}

// Whether the entry can be written as it stands.
bool valid(const Entry& entry) {
    for (const std::string& card : entry.cards)
        if (!printable(card)) return false;
    if (entry.commentary) return true;
    return well_named(entry.cards.front(), entry.name) && well_valued(entry.cards.front());
}

// What a finished picture's FITS file never carries over from its source,
// and why: what describes the source's stored array and its HDU (the writer
// sets its own), and what describes the samples' scale in the source's
// units or a colour-filter mosaic, which the finished picture, three colour
// planes of 0 to 1, no longer has. What describes the sky, the instrument
// and the observation is carried.
//
// By the kind of keyword cfitsio tells (fits_get_keyclass):
constexpr struct {
    int keyclass;
    const char* why;
} dropped_kinds[] = {
    {TYP_STRUC_KEY, "the array's structure (SIMPLE, BITPIX, NAXISn, EXTEND, PCOUNT, GCOUNT, a table's layout): the "
                    "writer's own"},
    {TYP_CMPRS_KEY, "tile compression: the finished file is not compressed"},
    {TYP_SCAL_KEY, "BSCALE, BZERO: the finished samples are stored unscaled"},
    {TYP_NULL_KEY, "BLANK: the finished samples are floats, with no blank value"},
    {TYP_DIM_KEY, "TDIMn: a table's"},
    {TYP_RANG_KEY, "DATAMIN, DATAMAX: the source's range of values"},
    {TYP_UNIT_KEY, "BUNIT: the finished samples are 0 to 1, in no physical unit"},
    {TYP_DISP_KEY, "TDISPn: a table's"},
    {TYP_HDUID_KEY, "EXTNAME, EXTVER, EXTLEVEL, HDUNAME: the source HDU's own name"},
    {TYP_CKSUM_KEY, "CHECKSUM, DATASUM: the source's checksums"},
};
// And by name:
constexpr struct {
    const char* name;
    const char* why;
} dropped_names[] = {
    {"END", "the header's end, which the writer writes"},
    {"INHERIT", "no meaning in a file of one HDU"},
    {"QUORSET", "an earlier finish's recipe: this finish's replaces it"},
    {"CBLACK", "the source's display limits (black) in its own units"},
    {"CWHITE", "the source's display limits (white) in its own units"},
    {"CSTRETCH", "the source's display stretch"},
    {"MIPS-HI", "the source's display limits (white) in its own units"},
    {"MIPS-LO", "the source's display limits (black) in its own units"},
    {"SATURATE", "the value at which the source's pixels saturate, in its own units"},
    {"PEDESTAL", "an offset added to the source's samples"},
    {"EGAIN", "electrons per unit of the source's samples"},
    {"BAYERPAT", "the colour-filter mosaic of a raw frame: the finished picture has three colour planes"},
    {"XBAYROFF", "the colour-filter mosaic's offset: the finished picture has three colour planes"},
    {"YBAYROFF", "the colour-filter mosaic's offset: the finished picture has three colour planes"},
};

// Why the entry is not carried, or nothing where it is.
const char* dropped_because(const Entry& entry) {
    std::string first = entry.cards.front();
    const int keyclass = fits_get_keyclass(first.data());
    for (const auto& kind : dropped_kinds)
        if (kind.keyclass == keyclass) return kind.why;
    for (const auto& named : dropped_names)
        if (entry.name == named.name) return named.why;
    return nullptr;
}

// A keyword of a world coordinate description: the description's letter
// (' ' for the primary one) and the highest axis it names (0 for none).
struct WcsKey {
    char alternate;
    int highest_axis;
    bool wcsaxes;
};

std::optional<WcsKey> wcs_key(const std::string& name) {
    static const std::regex axes_count("WCSAXES([A-Z]?)");
    static const std::regex one_axis("(CTYPE|CUNIT|CRVAL|CRPIX|CROTA|CDELT|CNAME|CRDER|CSYER)([0-9]{1,2})([A-Z]?)");
    static const std::regex matrix("(PC|CD)([0-9]{1,2})_([0-9]{1,2})([A-Z]?)");
    static const std::regex parameter("(PV|PS)([0-9]{1,2})_([0-9]{1,2})([A-Z]?)");
    static const std::regex whole("(WCSNAME|LONPOLE|LATPOLE)([A-Z]?)");
    // Simple imaging polynomial distortion, on the first two pixel axes.
    static const std::regex sip("(A|B|AP|BP)_(ORDER|DMAX|[0-9]{1,2}_[0-9]{1,2})");
    const auto letter = [](const std::ssub_match& m) { return m.length() == 0 ? ' ' : m.str().front(); };
    std::smatch m;
    if (std::regex_match(name, m, axes_count)) return WcsKey{letter(m[1]), 0, true};
    if (std::regex_match(name, m, one_axis)) return WcsKey{letter(m[3]), std::stoi(m[2]), false};
    if (std::regex_match(name, m, matrix)) return WcsKey{letter(m[4]), std::max(std::stoi(m[2]), std::stoi(m[3])), false};
    if (std::regex_match(name, m, parameter)) return WcsKey{letter(m[4]), std::stoi(m[2]), false};
    if (std::regex_match(name, m, whole)) return WcsKey{letter(m[2]), 0, false};
    if (std::regex_match(name, sip)) return WcsKey{' ', 2, false};
    return std::nullopt;
}

std::string wcsaxes_card(char alternate) {
    std::string name = "WCSAXES";
    if (alternate != ' ') name += alternate;
    name.resize(8, ' ');
    return padded(name + "=                    2 / the colour axis has no coordinates");
}

// The WCS as it holds for the saved cube (see carried_cards).
std::vector<Entry> adapted_wcs(std::vector<Entry> entries, SourceAxes axes) {
    if (axes == SourceAxes::planes) return entries;
    std::vector<Entry> kept;
    std::set<char> described;
    for (Entry& entry : entries) {
        const std::optional<WcsKey> key = entry.commentary ? std::nullopt : wcs_key(entry.name);
        if (!key) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (axes == SourceAxes::interleaved || key->wcsaxes || key->highest_axis > 2) continue;
        // WCSAXES must come before every other keyword of its description.
        if (described.insert(key->alternate).second) kept.push_back({"WCSAXES", false, {wcsaxes_card(key->alternate)}});
        kept.push_back(std::move(entry));
    }
    return kept;
}

}  // namespace

std::vector<std::string> header_cards(fitsfile* file, const std::string& path) {
    int status = 0;
    int count = 0;
    fits_get_hdrspace(file, &count, nullptr, &status);
    check_fits(status, path, "cannot read the FITS header");
    std::vector<std::string> cards;
    cards.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        check_fits(status, path, "cannot read the FITS header");
        cards.push_back(padded(card));
    }
    return cards;
}

bool inherits_primary(const std::vector<std::string>& cards) {
    for (const std::string& raw : cards) {
        const std::string card = padded(raw);
        if (keyword_name(card) != "INHERIT" || !has_value_indicator(card)) continue;
        const std::size_t value = card.find_first_not_of(' ', 10);
        return value != std::string::npos && card[value] == 'T';
    }
    return false;
}

namespace {

// The string that begins, after blanks, at column `from` of the card (from
// 0), its doubled quotes made single and its trailing blanks dropped;
// nothing where no string begins there or it has no closing quote.
std::optional<std::string> string_at(const std::string& card, std::size_t from) {
    std::size_t i = card.find_first_not_of(' ', from);
    if (i == std::string::npos || card[i] != '\'') return std::nullopt;
    std::string value;
    for (++i; i < card.size(); ++i) {
        if (card[i] != '\'') {
            value += card[i];
            continue;
        }
        if (i + 1 < card.size() && card[i + 1] == '\'') {
            value += '\'';
            ++i;
            continue;
        }
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> long_string(const std::vector<std::string>& cards, const std::string& name,
                                       const std::string& path) {
    for (std::size_t k = 0; k < cards.size(); ++k) {
        const std::string card = padded(cards[k]);
        if (is_hierarch(card) || keyword_name(card) != name || !has_value_indicator(card)) continue;
        std::optional<std::string> value = string_at(card, 10);
        if (!value) throw ImageIoError(path, "the header's " + name + " holds no text, so the file is damaged");
        // Whether the string read last ends in the ampersand that continues it.
        bool continues = !value->empty() && value->back() == '&';
        for (std::size_t next = k + 1; continues && next < cards.size(); ++next) {
            const std::string continued = padded(cards[next]);
            if (continued.compare(0, 8, "CONTINUE") != 0) break;
            const std::optional<std::string> more = string_at(continued, 10);
            if (!more) break;
            value->pop_back();
            *value += *more;
            continues = !more->empty() && more->back() == '&';
        }
        return value;
    }
    return std::nullopt;
}

std::vector<std::string> carried_cards(const std::vector<std::string>& picture,
                                       const std::vector<std::string>& inherited, SourceAxes axes) {
    const auto usable = [](const std::vector<std::string>& cards) {
        std::vector<Entry> out;
        for (Entry& entry : entries_of(cards))
            if (valid(entry) && dropped_because(entry) == nullptr) out.push_back(std::move(entry));
        return out;
    };
    const std::vector<Entry> own = usable(picture);
    std::set<std::string> own_names;
    for (const Entry& entry : own)
        if (!entry.commentary) own_names.insert(entry.name);

    // A keyword once: the extension's over the primary's, and within one
    // header the first, which is the one readers find.
    std::vector<Entry> merged;
    std::set<std::string> taken;
    for (const Entry& entry : usable(inherited))
        if (entry.commentary || (!own_names.count(entry.name) && taken.insert(entry.name).second))
            merged.push_back(entry);
    for (const Entry& entry : own)
        if (entry.commentary || taken.insert(entry.name).second) merged.push_back(entry);

    std::vector<std::string> cards;
    for (const Entry& entry : adapted_wcs(std::move(merged), axes))
        cards.insert(cards.end(), entry.cards.begin(), entry.cards.end());
    return cards;
}

}  // namespace quor::imageio::detail
