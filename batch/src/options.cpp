/*
 * Turns the command line into Settings, a request for help or the version, or a UsageError, and
 * writes the help text. One table, options(), supplies getopt_long's arrays, the help and the
 * words for a refused option, so an option is added in one place. parse lets each option's apply
 * function store into a Given, and once all are read take_numbers checks the values, before
 * take_folder_run or take_single_run turns the operands into pictures. The files named by
 * --settings-from and --files-from are only noted here; complete_settings reads them afterwards.
 */
#include "batch/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <vector>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "batch/names.h"
#include "imageio/image_io.h"
#include "processing/recipe.h"

namespace quor::batch {
namespace {

// What the options read so far say, before their values are checked: the
// values are checked once every option is read, so that --help wins over a
// wrong value whatever the order.
struct Given {
    // Looked at only after the last option has been read, so their place on the command line does
    // not matter.
    bool help = false;
    bool version = false;
    // Options whose value needs no check of its own, or is checked later in place, write straight
    // into these settings.
    Settings settings;
    // Per row of the control table: a slider's value as given, an empty
    // text for a check box given.
    std::vector<std::optional<std::string>> control_text =
        std::vector<std::optional<std::string>>(control_table.size());
    // Held as text until every option is read; when one is repeated, the last value replaces the
    // earlier ones.
    std::optional<std::string> output_dir, to, jobs, stretch;
};

// One option: how it is spelled, what --help says of it, and what giving it
// does.
struct Option {
    // getopt_long is given a pointer to this string's characters, so an Option must stay in place
    // while a parse runs.
    std::string name;   // the long name, without "--"
    // Zero stands for no letter; id_of then makes an id from the option's place in the table.
    char letter = 0;    // the short name, or none
    // Also decides whether getopt_long demands an argument: an empty text means that the option
    // takes none.
    std::string value;  // what --help calls its value ("N", "DIR"); empty when it takes none
    std::string text;   // --help's description
    std::string range;  // --help's line for the values it takes, or none
    // `value` is null for an option that takes none, so only the functions of options with a value
    // may use it unchecked.
    std::function<void(Given&, const char* value)> apply;

    // Gives "-j, --jobs N" for an option with a letter and a value, and "--preview" for one with
    // neither.
    std::string spelling() const {
        std::string s = letter != 0 ? std::string("-") + letter + ", --" + name : "--" + name;
        return value.empty() ? s : s + ' ' + value;
    }
};

std::string range_text(int minimum, int maximum, int initial) {
    return "From " + std::to_string(minimum) + " to " + std::to_string(maximum) + " (default " +
           std::to_string(initial) + ").";
}

// Every option, in the order --help lists them.
const std::vector<Option>& options() {
    // Built on the first call and kept until the program ends, so pointers to its rows and to
    // their names stay valid. The order of the rows matters beyond --help: ids of options without
    // a letter are counted from it.
    static const std::vector<Option> table = [] {
        std::vector<Option> t = {
            {"help", 'h', "", "Print these options and exit.", "", [](Given& g, const char*) { g.help = true; }},
            {"version", 'v', "", "Print the version and exit.", "", [](Given& g, const char*) { g.version = true; }},
        };
        // The sliders, then the check boxes.
        for (const Control::Kind kind : {Control::slider, Control::check_box})
            for (std::size_t i = 0; i < control_table.size(); ++i) {
                // Going through the control table once per kind puts all sliders before all check
                // boxes in --help, while `i` remains the row's index in the control table.
                const Control& control = control_table[i];
                if (control.kind != kind) continue;
                const IntControl& r = control.range;
                const bool slider = kind == Control::slider;
                // `i` is captured by value because the function outlives the loop. A check box has
                // no value and stores an empty text, which still marks it as given.
                t.push_back({option_spelling(control.name), 0, slider ? "N" : "", std::string(control.description),
                             slider ? range_text(r.minimum, r.maximum, r.initial) : "",
                             [i](Given& g, const char* value) { g.control_text[i] = value ? value : ""; }});
            }
        // Stored as text: parse_stretch_text looks at it in take_numbers, so a bad curve does not
        // get ahead of --help.
        t.push_back({"stretch", 0, "CURVE",
                     "Stretch linear data (a stacking program's FITS or TIFF, nearly black as it is) on its "
                     "full-precision samples, before they become 8-bit: auto chooses a curve from each picture's "
                     "samples, one for all colours; BLACK,MIDTONES[,WHITE] gives one (WHITE 1 when left out). "
                     "Given anywhere, it wins over the stretch a --settings-from file records. With --dry-run, "
                     "auto reads each picture whole to show its curve.",
                     "auto, or 0 <= BLACK < WHITE <= 1, 0 < MIDTONES < 1.",
                     [](Given& g, const char* value) { g.stretch = value; }});
        t.push_back({"preview", 0, "", "Write the 500 x 500 preview instead of the full size.", "",
                     [](Given& g, const char*) { g.settings.preview = true; }});
        t.push_back({"overwrite", 0, "",
                     "Replace output files that already exist. In the two-name form (INPUT OUTPUT) a FITS or "
                     "TIFF file that records no QUOR settings, such as a raw frame or a stack, is not replaced "
                     "even so: remove it first if that is meant.",
                     "", [](Given& g, const char*) { g.settings.overwrite = true; }});
        // Excludes --overwrite; parse checks the two against each other, since either may come
        // first.
        t.push_back({"skip-existing", 0, "",
                     "Leave output files that already exist alone and report them as skipped, not failed: "
                     "run again after an interruption, it writes only what is missing.",
                     "", [](Given& g, const char*) { g.settings.skip_existing = true; }});
        // The list of given controls is left empty here, as further value options may follow;
        // take_numbers fills it once all are known.
        t.push_back({"settings-from", 0, "FILE",
                     "Take the settings from a FITS or TIFF file that QUOR wrote; the value options given on the "
                     "command line, before this one or after it, change single values.",
                     "", [](Given& g, const char* value) { g.settings.settings_from = SettingsFrom{value, {}}; }});
        t.push_back({"output-dir", 'o', "DIR",
                     "Write one output per input into DIR, created if missing, in the format --to names or "
                     "else in its input's own.",
                     "", [](Given& g, const char* value) { g.output_dir = value; }});
        // A leading dot is accepted and taken off later, in take_folder_run.
        t.push_back({"to", 't', "EXT",
                     "The outputs' extension with --output-dir or --suffix (png, .fits, ...). Without it each "
                     "output keeps its input's extension, a compressed FITS input's being .fits.",
                     "", [](Given& g, const char* value) { g.to = value; }});
        // Kept as an optional, so that an empty TEXT still counts as given and selects the
        // many-inputs form.
        t.push_back({"suffix", 0, "TEXT",
                     "Name each output after its input: the input's name without its extension, then TEXT, then "
                     "the extension of --to or else the input's own. Without --output-dir, each output is "
                     "written beside its input.",
                     "", [](Given& g, const char* value) { g.settings.suffix = value; }});
        t.push_back({"files-from", 0, "FILE",
                     "Read more inputs from FILE (- for standard input), one name a line, or with --null one "
                     "name ending in a NUL byte each (find -print0).",
                     "", [](Given& g, const char* value) { g.settings.files_from = value; }});
        // The letter is the digit '0', not the zero value that marks an option without a letter.
        t.push_back({"null", '0', "", "With --files-from, names end in a NUL byte, not in a newline.", "",
                     [](Given& g, const char*) { g.settings.null_separated = true; }});
        t.push_back({"dry-run", 'n', "",
                     "Read only the pictures' headers and write nothing: report what each picture would "
                     "become (written, skipped or failed, and why) and exit as the run would.",
                     "", [](Given& g, const char*) { g.settings.dry_run = true; }});
        // The upper limit and the default in the help come from the constants that the check and
        // the settings use, so they cannot drift apart.
        t.push_back({"jobs", 'j', "N",
                     "Pictures in flight at once: while one is processed, the next is read and the one before "
                     "saved. Outputs and reports are the same as with 1, which works on one picture at a time; "
                     "pictures that would not fit in memory together wait for each other.",
                     "From 1 to " + std::to_string(max_jobs) + " (default " + std::to_string(Settings{}.jobs) + ").",
                     [](Given& g, const char* value) { g.jobs = value; }});
        t.push_back({"quiet", 'q', "", "Print only failures and, after more than one picture, the closing line.", "",
                     [](Given& g, const char*) { g.settings.quiet = true; }});
        return t;
    }();
    return table;
}

// What getopt_long returns for options()[i]: its letter, or a number past
// every letter.
constexpr int first_long_id = 256;
// An option with a letter returns that letter, 'h' for help; one without, at index 5, returns 261.
// Starting at 256 keeps these ids clear of all letters and of the ':' and '?' by which getopt_long
// reports a refusal.
int id_of(std::size_t i) {
    const char letter = options()[i].letter;
    return letter != 0 ? letter : first_long_id + static_cast<int>(i);
}

// Null when the id belongs to no row, as for the 0 that getopt_long leaves for an unknown long
// option.
const Option* option_of(int id) {
    for (std::size_t i = 0; i < options().size(); ++i)
        if (id_of(i) == id) return &options()[i];
    return nullptr;
}

// The long options a prefix could stand for (getopt_long takes unambiguous
// abbreviations), to tell an unknown option from an ambiguous one.
int options_starting_with(std::string_view prefix) {
    // "s" stands for stretch, skip-existing, settings-from and suffix at least, so "--s" is
    // ambiguous rather than unknown.
    int count = 0;
    for (const Option& o : options())
        if (std::string_view(o.name).substr(0, prefix.size()) == prefix) ++count;
    return count;
}

// How many single-character edits (insert, delete, replace, swap two
// neighbours) make one word the other.
std::size_t edits_between(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits that make the first i characters of `a` into the first j of
    // `b`. Row 0 and column 0 are pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of deleting a character, inserting one, and replacing one, which costs
            // nothing when the two already agree.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit. For "ot" and "to" the step above gives 2,
            // and this one takes d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known long option nearest to a misspelt one, when one is near enough
// to be what was meant: within two edits, and within a third of its length
// for short names, so that "--to" is not offered for "--xy".
std::optional<std::string> nearest_option(std::string_view name) {
    std::optional<std::string> best;
    std::size_t best_edits = 0;
    for (const Option& o : options()) {
        const std::size_t edits = edits_between(name, o.name);
        // A name of up to 5 letters allows one edit, a longer one two: "to" has 2 / 3 = 0, raised
        // to 1, and "settings-from" has 13 / 3 = 4, lowered to 2. "xy" is two edits from "to" and
        // so gets no suggestion.
        const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, o.name.size() / 3));
        // Only a strictly smaller distance replaces the best so far, so on a tie the option listed
        // first in --help is offered.
        if (edits <= allowed && (!best || edits < best_edits)) {
            best = o.name;
            best_edits = edits;
        }
    }
    return best;
}

// The words for what getopt_long refused (it returned ':' or '?'); `word` is
// the argument it refused.
std::string refusal(int returned, int option, const std::string& word) {
    const Option* known = option_of(option);
    // getopt_long reports a missing value only for an option it knows and puts that option's id in
    // optopt, so `known` is not null here.
    if (returned == ':') return "--" + known->name + " needs a value";
    // option is 0 for an unknown long option, the option's own id for a long
    // option given a value it does not take, and the letter of an unknown
    // short option.
    if (option == 0) {
        // Cuts off the two dashes and any value: "--strech=auto" has its '=' at 8, so 6 characters
        // from 2 on give "strech". Without a '=' the count is huge and substr stops at the end of
        // the word.
        const std::string name = word.substr(2, word.find('=') - 2);
        // Asked before looking for a misspelling, since a short prefix may lie near the name of
        // some option nobody meant.
        if (options_starting_with(name) > 1) return "option '" + shown(word) + "' is ambiguous: spell it out";
        const std::optional<std::string> meant = nearest_option(name);
        return "unknown option '" + shown(word) + "'" + (meant ? ": did you mean --" + *meant + "?" : "");
    }
    if (known != nullptr) return "--" + known->name + " takes no value";
    // Short options are single bytes, so for a letter beyond ASCII the message shows its first
    // byte, escaped by shown().
    return "unknown option '-" + shown(std::string(1, static_cast<char>(option))) + "'";
}

// A whole number in [minimum, maximum], written in plain decimal.
std::optional<int> whole_number(std::string_view text, int minimum, int maximum) {
    // from_chars takes a minus sign but no plus, so a leading plus is taken off first and "+20"
    // reads as 20.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, which refuses "12x" and "1.5"; a number too large for int
    // comes back as an error and is refused as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// The numbers given, checked against their ranges, into the settings.
std::optional<UsageError> take_numbers(Given& given) {
    // Goes by the order of the control table, so with several wrong values the one reported is the
    // first in the table, not the first typed. Controls that were not given keep the values the
    // settings started with.
    for (std::size_t i = 0; i < control_table.size(); ++i) {
        if (!given.control_text[i]) continue;
        const Control& control = control_table[i];
        // A check box can only be switched on from the command line; there is no option that
        // clears one a settings file switched on.
        if (control.kind == Control::check_box) {
            given.settings.values.*control.flag = true;
            continue;
        }
        const std::optional<int> v = whole_number(*given.control_text[i], control.range.minimum, control.range.maximum);
        if (!v)
            return UsageError{"--" + option_spelling(control.name) + " takes a whole number from " +
                              std::to_string(control.range.minimum) + " to " + std::to_string(control.range.maximum) +
                              ", not \"" + shown(*given.control_text[i]) + "\""};
        given.settings.values.*control.field = *v;
    }
    // What the command line gives wins over the file's values, wherever it
    // stands: the file fills in only what is not given.
    if (given.settings.settings_from) {
        // One entry per row of the control table, in the same order: take_settings_file in
        // inputs.cpp indexes it by row to see which of the file's values to pass over.
        SettingsFrom& from = *given.settings.settings_from;
        from.given.assign(control_table.size(), false);
        for (std::size_t i = 0; i < control_table.size(); ++i) from.given[i] = given.control_text[i].has_value();
    }
    if (given.stretch) {
        // Only this exact word asks for a curve chosen per picture; other text has to parse as
        // numbers.
        if (*given.stretch == "auto") {
            given.settings.stretch = imageio::StretchRequest{true, {}};
        } else {
            const ParsedStretch parsed = parse_stretch_text(*given.stretch);
            if (!parsed.curve)
                return UsageError{"--stretch \"" + shown(*given.stretch) + "\": " + shown(parsed.error) +
                                  "; give auto, or BLACK,MIDTONES[,WHITE] with numbers from 0 to 1, BLACK below WHITE "
                                  "and MIDTONES strictly between 0 and 1 (such as 0.02,0.25)"};
            given.settings.stretch = imageio::StretchRequest{false, *parsed.curve};
        }
    }
    // Without --jobs the settings keep their own default.
    if (given.jobs) {
        const std::optional<int> v = whole_number(*given.jobs, 1, max_jobs);
        if (!v)
            return UsageError{"--jobs takes a whole number from 1 to " + std::to_string(max_jobs) + ", not \"" +
                              shown(*given.jobs) + "\""};
        given.settings.jobs = *v;
    }
    return std::nullopt;
}

// The pictures of the many-inputs form: --output-dir DIR or --suffix TEXT,
// or both, each with --to EXT or without (the inputs' own extensions), then
// INPUT...
std::optional<UsageError> take_folder_run(Given& given, std::span<const std::string> operands) {
    const bool suffix = given.settings.suffix.has_value();
    // Reached when only --to or --files-from was given: neither says where the outputs go, so one
    // of the two naming options must come with it. If both are there, the message speaks of --to.
    if (!suffix && !given.output_dir) {
        if (given.settings.files_from && !given.to)
            return UsageError{"--files-from needs --output-dir DIR or --suffix TEXT"};
        return UsageError{"--to goes with --output-dir DIR or --suffix TEXT"};
    }
    if (given.to) {
        std::string ext = *given.to;
        // Takes off one dot, so ".fits" and "fits" mean the same. A slash is refused below because
        // it would make the extension part of a path.
        if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
        if (ext.empty() || ext.find('/') != std::string::npos)
            return UsageError{"--to needs an extension such as png, tif or fits"};
        // A format no writer has would fail every picture, after the folder had
        // been made: refused here, before anything is read or created.
        try {
            // The check wants a file name, so the extension is put on a made-up one; no such file
            // is opened or created.
            imageio::require_known_format("picture." + ext);
        } catch (const imageio::ImageIoError& e) {
            return UsageError{"--to " + shown(*given.to) + ": " + shown(e.reason())};
        }
        given.settings.to = ext;
    }
    // A slash in the suffix would move the output into another folder, as the suffix is pasted
    // into the path.
    if (suffix && given.settings.suffix->find('/') != std::string::npos)
        return UsageError{"--suffix " + shown(*given.settings.suffix) + ": a suffix cannot hold a '/': use --output-dir for another folder"};
    // Refused because in the settings an empty output_dir means that no folder was given.
    if (given.output_dir && given.output_dir->empty()) return UsageError{"--output-dir needs a folder"};
    // With --files-from the inputs may all come from the list, so having no operands is accepted
    // here and complete_settings judges the list.
    if (operands.empty() && !given.settings.files_from)
        return UsageError{suffix || !given.to ? "missing INPUT: give at least one picture after the options"
                                              : "missing INPUT: give at least one picture after --output-dir DIR --to EXT"};
    given.settings.output_dir = given.output_dir.value_or("");
    // output_for reads the extension, the suffix and the folder from the settings, so all three
    // must be in place before this line. An operand may still be a folder; complete_settings
    // replaces these pairs once it has looked.
    for (const std::string& input : operands) given.settings.pictures.push_back({input, output_for(given.settings, input)});
    return std::nullopt;
}

// The picture of INPUT OUTPUT.
std::optional<UsageError> take_single_run(Given& given, std::span<const std::string> operands) {
    if (operands.size() != 2)
        return UsageError{operands.size() < 2 ? "missing argument: INPUT and OUTPUT are both needed"
                                              : "too many arguments: give INPUT and OUTPUT, or use --output-dir"};
    // Taken as given: whether either name is a folder, and whether the output has a format that
    // can be written, is checked by check_two_names.
    given.settings.pictures.push_back({operands[0], operands[1]});
    return std::nullopt;
}

// Words wrapped at 79 columns for text that starts at column `indent`, every
// line after the first indented as far.
std::string wrapped(const std::string& text, std::size_t indent) {
    std::string out;
    std::size_t column = indent;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is for the space before the word. With an indent of 24 a line holds 79 - 24 = 55
        // characters. `column > indent` is false at the start of a line, so a word longer than
        // that stands on a line of its own instead of leaving an empty one before it.
        if (column > indent && column + 1 + word.size() > 79) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        start = end + 1;
    }
    return out;
}

}  // namespace

Command parse(std::span<const std::string> arguments) {
    std::vector<option> long_options;
    std::string letters = ":";  // ':' for a missing value, '?' for the rest; the messages are ours
    for (std::size_t i = 0; i < options().size(); ++i) {
        const Option& o = options()[i];
        // With no flag pointer, getopt_long returns the id itself, which option_of turns back into
        // the row. The name's characters belong to the table, which outlives the parse.
        long_options.push_back({o.name.c_str(), o.value.empty() ? no_argument : required_argument, nullptr, id_of(i)});
        // In getopt's notation "j:" is a letter that takes a value and "q" one that takes none.
        if (o.letter != 0) letters += o.value.empty() ? std::string(1, o.letter) : std::string(1, o.letter) + ':';
    }
    // getopt_long finds the end of the array by this row of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reorders the pointers (operands after options), never the
    // words themselves.
    std::vector<std::string> words = {program};
    // The program's name fills place 0, which getopt_long passes over. The words are copied
    // because it wants pointers to characters that are not const.
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken only once `words` is complete: adding a word later could move the
    // strings and leave these dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Given given;
    // Keeps getopt_long from printing messages of its own; refusal() words them instead.
    opterr = 0;
    optind = 0;  // a full restart of getopt's state, in case of an earlier parse
    for (int id; (id = getopt_long(argc, argv.data(), letters.c_str(), long_options.data(), nullptr)) != -1;) {
        // A refused long option has already been stepped over, so it stands just before optind.
        // This ends the parse at once, even when --help was given too.
        if (id == ':' || id == '?') return UsageError{refusal(id, optopt, argv[static_cast<std::size_t>(optind - 1)])};
        // Anything but a refusal is the id of a table row, so option_of finds one. optarg is null
        // for an option without a value.
        option_of(id)->apply(given, optarg);
    }
    // Before all checks of values: "--jobs x --help" prints the help and does not complain about
    // x.
    if (given.help) return ShowHelp{};
    if (given.version) return ShowVersion{};
    if (std::optional<UsageError> error = take_numbers(given)) return *error;
    if (given.settings.overwrite && given.settings.skip_existing)
        return UsageError{"--overwrite and --skip-existing exclude each other: choose one"};

    // By now the options have been moved to the front, so everything from optind on is an operand,
    // including words after "--"; the last pointer is the closing null and is left out.
    const std::vector<std::string> operands(argv.begin() + optind, argv.end() - 1);
    if (given.settings.null_separated && !given.settings.files_from)
        return UsageError{"--null goes with --files-from"};
    // --to and --files-from count as well, although they cannot stand alone, so that
    // take_folder_run can say what is missing instead of a complaint about INPUT and OUTPUT.
    const bool many = given.output_dir || given.to || given.settings.suffix || given.settings.files_from;
    const std::optional<UsageError> error = many ? take_folder_run(given, operands) : take_single_run(given, operands);
    if (error) return *error;
    return given.settings;
}

std::string help_text() {
    std::string text = std::string("Usage: ") + program + " [OPTIONS] INPUT OUTPUT\n" + "       " + program +
                       " [OPTIONS] --output-dir DIR [--to EXT] INPUT...\n" + "       " + program +
                       " [OPTIONS] --suffix TEXT [-o DIR] [-t EXT] INPUT...\n"
                       "Finishes pictures with the same chain and the same files as the QUOR window.\n"
                       "The output format follows the output's extension: .fit/.fits/.fts FITS,\n"
                       ".tif 16-bit TIFF, anything else the 8-bit file of that type (.png, .jpg,\n"
                       ".tiff, ...).\n"
                       "\n"
                       "Options:\n";
    constexpr std::size_t column = 24;
    for (const Option& o : options()) {
        std::string line = "  " + o.spelling();
        // The description starts beside the option when at least two spaces fit between them: a
        // line of 22 characters is filled up to 24, while one of 23 sends the description to the
        // next line.
        line += line.size() + 2 <= column ? std::string(column - line.size(), ' ') : "\n" + std::string(column, ' ');
        text += line + wrapped(o.text, column) + '\n';
        // Not passed through wrapped(), so a range has to fit into the columns right of the indent
        // by itself.
        if (!o.range.empty()) text += std::string(column, ' ') + o.range + '\n';
    }
    // Written and wrapped by hand, unlike the option list above: a change in the formats, the
    // formula or the option names has to be carried over here as well.
    text +=
        "\n"
        "Arguments:\n"
        "  INPUT                 The picture to finish (PNG, JPEG, TIFF, FITS). With\n"
        "                        --output-dir, a folder stands for the picture files\n"
        "                        directly inside it, in the order of their names.\n"
        "  OUTPUT                The file to write (without --output-dir or --suffix):\n"
        "                        INPUT finished. An existing OUTPUT is replaced only\n"
        "                        with --overwrite, and never when it is a FITS or TIFF\n"
        "                        file that QUOR did not make.\n"
        "\n"
        "Inputs: PNG, JPEG, TIFF and whatever else OpenCV reads; TIFF also with 32- or\n"
        "64-bit floating-point or 32-bit integer samples (grey or RGB, alpha dropped);\n"
        "FITS named .fit, .fits or .fts, also compressed whole with gzip (.fits.gz) or\n"
        "tile by tile (.fits.fz, .fz). A FITS picture is the primary HDU's array, or\n"
        "else the first image extension's. Floating-point samples whose finite values\n"
        "all lie in [0, 1] mean 0 = black and 1 = white; other floating-point samples,\n"
        "32-bit integers and all FITS data are stretched linearly, the lowest value of\n"
        "all colours to black and the highest to white; NaN and infinities are black.\n"
        "\n"
        "Linear stacks, as stacking programs write them, come out nearly black: their\n"
        "signal lies in the lowest few levels. --stretch takes each sample x as loading\n"
        "normalises it to [0, 1] (after the linear stretch above; the sample itself in\n"
        "[0, 1]; v / 65535 for 16-bit PNG and TIFF, read at 16 bits; v / 255 for other\n"
        "pictures) through the curve\n"
        "  y = MTF((min(max(x, BLACK), WHITE) - BLACK) / (WHITE - BLACK)),\n"
        "  MTF(t) = ((M - 1) t) / ((2M - 1) t - M), M = MIDTONES,\n"
        "in double precision; the level is y in single precision, times 255, rounded.\n"
        "auto takes one curve for all colours from the median and the MAD of every\n"
        "finite sample: BLACK = max(0, median - 2.8 x 1.4826 x MAD), WHITE = 1, and M\n"
        "brings the median to 0.25. FITS and 16-bit TIFF outputs record the numbers.\n"
        "The manual's LINEAR STACKS gives the steps from a stack through the window\n"
        "(stretched alone at --opacity 0) to the finished night.\n"
        "\n"
        "File names are used as the bytes given. In messages a byte that is not part\n"
        "of printable UTF-8 shows as \\xHH, and a backslash as \\\\.\n"
        "\n"
        "Examples:\n"
        "  One picture, more saturated and with more contrast, into a 16-bit TIFF:\n"
        "    quor-batch --saturation 120 --contrast 110 m31.fits m31-finished.tif\n"
        "  A folder of frames, one FITS file per input in finished/; run again after\n"
        "  an interruption, it finishes only the frames still missing:\n"
        "    quor-batch --skip-existing --output-dir finished --to fits night/*.fits\n"
        "  The same night with the settings of a frame finished in the window:\n"
        "    quor-batch --settings-from m31-finished.tif -o tuned -t fits night\n"

        "  Every FITS file below a folder, a PNG beside each, named NAME-finished.png:\n"
        "    find night -name '*.fits' -print0 | quor-batch -0 --files-from - \\\n"
        "      --suffix -finished --to png\n";
    return text;
}

// Tells the two forms of the command line apart after parsing: take_folder_run insists on a folder
// or a suffix, and the INPUT OUTPUT form sets neither. An empty suffix counts, hence has_value().
bool names_outputs(const Settings& settings) { return !settings.output_dir.empty() || settings.suffix.has_value(); }

std::string version_text() {
    return std::string(program) + " " + QUOR_VERSION +
           "\nLicense GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n";
}

}  // namespace quor::batch
