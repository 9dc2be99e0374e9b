/*
 * Turns the settings as parsed into the final list of pictures, reading what the command line only
 * named: the recipe of a settings file, a list of names and the contents of folders.
 * complete_settings drives the rest in a fixed order: settings file, then either the check of the
 * single INPUT OUTPUT pair or the gathering and expansion of the inputs, then one output per
 * input. The helpers report trouble by returning a UsageError, and the first one ends the work.
 * The caller's settings are filled in place, so after an error they may be partly completed.
 */
#include "batch/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "batch/names.h"
#include "batch/run.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "processing/recipe.h"

namespace quor::batch {
namespace {

// Takes the error number as an argument so that a caller can save errno before a clean-up call
// such as close changes it.
std::string system_words(int error) { return std::generic_category().message(error); }

// stat follows symbolic links, so a link to a folder counts as a folder. A name that cannot be
// examined, such as a missing file, gives false and goes on as a picture's name.
bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Needs settings_from to be set and its `given` to hold one entry per row of control_table, which
// take_numbers in options.cpp sees to.
std::optional<UsageError> take_settings_file(Settings& settings) {
    const SettingsFrom& from = *settings.settings_from;
    const std::string named = "--settings-from " + shown(from.file);
    std::optional<std::string> recipe;
    try {
        recipe = imageio::read_recipe(from.file);
    } catch (const imageio::ImageIoError& e) {
        return UsageError{named + ": " + shown(e.reason())};
    } catch (const std::exception& e) {
        return UsageError{named + ": " + shown(imageio::failure_reason(e, {}, 0))};
    }
    // No recipe at all and a recipe that does not parse are kept apart, since only the second
    // means that the file recorded settings.
    if (!recipe)
        return UsageError{named + ": the file records no settings: give a FITS or 16-bit TIFF file that QUOR wrote"};
    const ParsedRecipe parsed = parse_recipe_text(*recipe);
    if (!parsed.ok) return UsageError{named + ": the settings it records are damaged (" + shown(parsed.error) + ")"};
    // The values given on the command line stay; the file gives the rest.
    AdjustmentValues values = parsed.values;
    // Starts from the file's values and lays the given ones over them. With saturation 120 and
    // contrast 110 in the file and --contrast 90 on the command line, the result is saturation 120
    // and contrast 90.
    for (std::size_t i = 0; i < control_table.size(); ++i) {
        if (!from.given[i]) continue;
        const Control& control = control_table[i];
        if (control.kind == Control::slider)
            values.*control.field = settings.values.*control.field;
        else
            values.*control.flag = settings.values.*control.flag;
    }
    // Assigned only once the recipe has parsed, so a refused file leaves the command line's values
    // as they were.
    settings.values = values;
    // A --stretch on the command line wins wherever it stands.
    if (!settings.stretch && parsed.stretch) settings.stretch = imageio::StretchRequest{false, *parsed.stretch};
    return std::nullopt;
}

// The whole content of the list: standard input for "-".
std::optional<UsageError> read_list(const std::string& file, std::string& content) {
    // A file really named "-" can still be given as "./-".
    const bool standard_input = file == "-";
    // O_NOCTTY keeps a terminal device named as the list from becoming the process's controlling
    // terminal.
    const int fd = standard_input ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const std::string named = "--files-from " + shown(file);
    if (fd < 0) return UsageError{named + ": it cannot be opened (" + system_words(errno) + ")"};
    struct stat info {};
    // Opening a folder for reading succeeds, so it has to be caught here. fstat asks about the
    // descriptor that is read, which also covers a folder redirected to standard input.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!standard_input) ::close(fd);
        return UsageError{named + ": it is a folder, not a list of names"};
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read may bring less than the buffer holds, from a pipe above all, so only 0 means the
        // end.
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Saved before close, which may set errno itself.
        const int error = errno;
        if (!standard_input) ::close(fd);
        if (n < 0) return UsageError{named + ": it cannot be read (" + system_words(error) + ")"};
        return std::nullopt;
    }
}

// The names of a list: ending at each newline, or with --null at each NUL
// byte, as xargs -0 reads them. Names are bytes; an empty one names nothing.
std::vector<std::string> names_in(const std::string& content, char end) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < content.size()) {
        // The last name may lack its end mark. "a\n\nb" gives a and b: the empty stretch at
        // position 2 is passed over, and the missing last newline is taken to stand at position 4.
        std::size_t stop = content.find(end, start);
        if (stop == std::string::npos) stop = content.size();
        if (stop > start) names.push_back(content.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

// The picture files directly inside a folder, in byte order. Hidden names
// are left out, as a shell's * leaves them out: among them the ._NAME files
// that macOS writes beside every picture on a memory card.
std::optional<UsageError> pictures_in(const std::string& folder, std::vector<std::string>& inputs) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return UsageError{shown(folder) + ": the folder cannot be read (" + system_words(errno) + ")"};
    std::vector<std::string> names;
    // readdir returns null both at the end of the folder and on failure, and leaves errno alone at
    // the end; clearing it first tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.' || !imageio::is_picture_name(name)) continue;
        names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return UsageError{shown(folder) + ": the folder cannot be read (" + system_words(error) + ")"};
    // std::string compares as unsigned bytes: the order of the C locale.
    std::sort(names.begin(), names.end());
    // folder.back() needs a name that is not empty; the caller passes only names is_folder
    // accepted, and stat fails on an empty one.
    const std::string prefix = folder.back() == '/' ? folder : folder + '/';
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat info {};
        // A name whose stat fails, such as a dangling link, stays in the list rather than
        // vanishing without a word.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) continue;  // a folder named x.png
        inputs.push_back(path);
    }
    return std::nullopt;
}

// Only A to Z are folded; other bytes must match exactly. The sizes are compared first because
// std::equal would otherwise read past the end of a shorter `b`.
bool same_name_in_any_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<UsageError> check_two_names(const Job& job) {
    if (is_folder(job.input))
        return UsageError{shown(job.input) + " is a folder: to finish the pictures in it, use --output-dir DIR --to EXT " +
                          shown(job.input)};
    // A trailing slash means a folder even when nothing of that name exists yet.
    if (is_folder(job.output) || (!job.output.empty() && job.output.back() == '/'))
        return UsageError{shown(job.output) + " is a folder: to write into it, use --output-dir " + shown(job.output) +
                          " --to EXT"};
    // As with --to: an output no writer has is refused before anything is read.
    try {
        imageio::require_known_format(job.output);
    } catch (const imageio::ImageIoError& e) {
        return UsageError{shown(job.output) + ": " + shown(e.reason())};
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsageError> complete_settings(Settings& settings) {
    if (settings.settings_from)
        if (std::optional<UsageError> error = take_settings_file(settings)) return error;
    // Without --output-dir or --suffix the parser has stored exactly one pair, so front() exists.
    if (!names_outputs(settings)) return check_two_names(settings.pictures.front());

    // Only the inputs are kept from the parsed pictures; their outputs are worked out again below,
    // once folders have been replaced by their contents.
    std::vector<std::string> given;
    for (const Job& job : settings.pictures) given.push_back(job.input);
    if (settings.files_from) {
        std::string content;
        if (std::optional<UsageError> error = read_list(*settings.files_from, content)) return error;
        // The list's names follow those of the command line, and may be folders themselves.
        for (std::string& name : names_in(content, settings.null_separated ? '\0' : '\n')) given.push_back(std::move(name));
    }
    std::vector<std::string> inputs;
    for (const std::string& input : given) {
        if (!is_folder(input)) {
            inputs.push_back(input);
            continue;
        }
        if (settings.output_dir.empty())
            return UsageError{shown(input) + " is a folder: the pictures in a folder need --output-dir DIR"};
        // Appends to `inputs`, so a folder's pictures take the folder's own place in the order.
        if (std::optional<UsageError> error = pictures_in(input, inputs)) return error;
    }
    if (inputs.empty())
        return UsageError{given.empty() ? "no INPUT: the list of --files-from names no picture"
                                        : "no INPUT: the folders given hold no picture files"};

    settings.pictures.clear();
    for (const std::string& input : inputs) {
        Job job{input, output_for(settings, input)};
        // An empty suffix without --to turns m31.png into m31.png and is refused here. With an
        // --output-dir elsewhere the parent folders differ and the same name is accepted.
        if (settings.suffix) {
            // The output's name differs from the input's only in letter case
            // (or not at all): on a memory card that is the input itself.
            const std::filesystem::path in = identity(input), out = identity(job.output);
            if (in.parent_path() == out.parent_path() &&
                same_name_in_any_case(in.filename().native(), out.filename().native()))
                return UsageError{"--suffix " + shown(*settings.suffix) + " gives " + shown(input) +
                                  " its own name as the output's: choose a suffix that changes the name"};
        }
        settings.pictures.push_back(std::move(job));
    }
    return std::nullopt;
}

}  // namespace quor::batch
