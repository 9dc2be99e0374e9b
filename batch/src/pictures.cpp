#include "batch/pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "batch/names.h"
#include "batch/report.h"
#include "files/folders.h"
#include "finish/finish.h"
#include "finish/run_memory.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "places.h"
#include "processing/recipe.h"

namespace quor::batch {
namespace {

// Words for a folder that cannot be created.
std::string folder_failure(const std::error_code& error, const std::string& folder) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "there is no permission to create it: choose another folder";
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "a file stands where a folder is needed: choose another folder";
    if (error == std::errc::read_only_file_system) return "the file system is read-only: choose another folder";
    if (error == std::errc::no_space_on_device) return "the disk is full: free some space or choose another disk";
    if (error == std::errc::no_such_file_or_directory) {
        // A relative name whose working folder has been removed, or a place
        // such as /proc where no folder can be made.
        if (!folder.empty() && folder.front() != '/' && ::access(".", F_OK) != 0)
            return "the folder it is relative to no longer exists: give a full path";
        return "no folder can be created there: choose another folder";
    }
    return "it cannot be created (" + error.message() + "): choose another folder";
}

Result failed(std::string reason) { return {Outcome::failed, std::move(reason)}; }

// What creating `folder` and the folders above it would meet, for a dry run
// that creates nothing: the nearest existing folder above must be one and
// let this process add to it.
std::optional<std::error_code> folder_creation_problem(const std::string& folder) {
    std::filesystem::path path = folder;
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            if (path.native() != folder && ::access(path.c_str(), W_OK | X_OK) != 0)
                return std::error_code(errno, std::generic_category());
            return std::nullopt;
        }
        if (errno != ENOENT) return std::error_code(errno, std::generic_category());
        if (!path.has_relative_path() || path.parent_path() == path) return std::nullopt;
        path = path.parent_path();
        if (path.empty()) path = ".";
    }
}

// What a file that is not a regular one is, in a word or two.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a file";
}

// The kind of picture an existing file is when QUOR did not make it: a FITS
// or TIFF file (by its first bytes, whatever its name) that records no
// recipe QUOR can read back, usually a raw frame or a stack. Nothing for a
// file that records one, and for anything else. A FITS or TIFF file whose
// recipe cannot be read counts as not QUOR's.
std::optional<std::string> not_made_by_quor(const std::string& path) {
    char start[9] = {};
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::nullopt;  // gone meanwhile, or unreadable: the save will say
        ssize_t n;
        while ((n = ::read(fd, start, sizeof start)) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    const std::string_view head(start, sizeof start);
    const bool fits = head.starts_with("SIMPLE  =");
    const bool tiff = head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)) ||
                      head.starts_with(std::string_view("II+\0", 4)) || head.starts_with(std::string_view("MM\0+", 4));
    if (!fits && !tiff) return std::nullopt;
    try {
        const std::optional<std::string> recipe = imageio::read_recipe(path);
        if (recipe && parse_recipe_text(*recipe).ok) return std::nullopt;
    } catch (const std::exception&) {
    }
    return fits ? "a FITS file" : "a TIFF file";
}

constexpr const char* two_names = "quor-batch INPUT OUTPUT finishes INPUT into OUTPUT";
constexpr const char* several = "to finish several pictures, use -o DIR -t EXT or --suffix TEXT";

// The two-name form never replaces a picture QUOR did not make, even with
// --overwrite: a shell glob that matched two raw frames (quor-batch *.fit)
// would otherwise write the first, finished, over the second.
Result not_replaced(const Job& job, const std::string& kind) {
    return failed(shown(job.output) + " is " + kind +
                  " that records no QUOR settings, so QUOR did not make it (a raw frame or a stack, say). " +
                  two_names + ", and --overwrite does not replace such a file: remove it first if that is really "
                  "meant; " + several);
}

// An existing output: skipped with --skip-existing, else a failure. In the
// two-name form the refusal says what that form does, so that a glob that
// gave it two pictures is not mended with --overwrite.
Result existing_output(const Job& job, const Settings& settings) {
    if (settings.skip_existing) return {Outcome::skipped, shown(job.output) + " exists"};
    if (names_outputs(settings)) return failed(shown(job.output) + " exists (use --overwrite)");
    if (const std::optional<std::string> kind = not_made_by_quor(job.output)) return not_replaced(job, *kind);
    return failed(shown(job.output) + " exists. " + two_names + ": " + several +
                  "; use --overwrite only to replace OUTPUT with the finished INPUT");
}

// An input that is not there, whose name ends in a carriage return, while
// the name without it is a file: a list written with Windows line endings,
// read one name a line. Names stay the bytes given; this only explains.
bool carriage_return_at_end(const std::string& input) {
    if (input.size() < 2 || input.back() != '\r') return false;
    struct stat info {};
    if (::stat(input.c_str(), &info) == 0 || errno != ENOENT) return false;
    return ::stat(input.substr(0, input.size() - 1).c_str(), &info) == 0;
}

// What the checks before a picture's work found out, for the work itself.
struct Plan {
    // The input, opened once by its check: the work reads the very file
    // that was checked, whatever is put in its name's place meanwhile.
    std::optional<imageio::InputFile> input;
    std::optional<cv::Size> announced;  // the size the header states
    std::uint64_t need = 0;             // memory while it is in flight, when announced
};

Result failure_of(const std::exception& e, const Job& job, cv::Size size, std::uint64_t need) {
    if (const auto* io = dynamic_cast<const imageio::ImageIoError*>(&e)) {
        // The line already names the input; a failure about the output
        // names the output, once.
        const std::string reason = shown(io->reason());
        if (io->path() == job.output) return failed("could not save " + shown(job.output) + ": " + reason);
        return failed(reason);
    }
    return failed(shown(imageio::failure_reason(e, size, need)));
}

// The checks that come before a picture's work, made in input order: they
// depend on what earlier pictures did. Returns the picture's result when it
// ends here. `claimed`: the output was already written or skipped by this
// run for an earlier input.
std::optional<Result> check(const Job& job, const Settings& settings, const std::filesystem::path& output,
                            bool claimed, Plan& plan) {
    if (!settings.output_dir.empty()) {
        if (settings.dry_run) {
            if (const std::optional<std::error_code> problem = folder_creation_problem(settings.output_dir))
                return failed("the output folder " + shown(settings.output_dir) + " is missing and " +
                              folder_failure(*problem, settings.output_dir));
        } else {
            try {
                imageio::create_folders(settings.output_dir);
            } catch (const imageio::ImageIoError& e) {
                if (e.code())  // the system refused a step
                    return failed("the output folder " + shown(settings.output_dir) + " is missing and " +
                                  folder_failure(e.code(), settings.output_dir));
                return failed("the output folder " + shown(settings.output_dir) + " cannot be used: " + shown(e.reason()));
            }
        }
    }
    // Said first: the output's name, made from the input's, ends in the
    // same carriage return, and whatever is wrong with it follows from this.
    if (carriage_return_at_end(job.input))
        return failed("the file does not exist; without the \\x0D (a carriage return) that ends its name it does: "
                      "the list seems to have Windows line endings");
    // What the folder holds under the output's name, links followed: in a
    // folder that ignores case, "X.PNG" is there when "x.png" is.
    const Place place = place_of(job.output);
    struct stat info {};
    const bool exists = ::stat(job.output.c_str(), &info) == 0;
    if (exists && same_place(place, place_of(job.input)))
        return failed("the output is the input itself, which is never written over: choose another output name");
    if (claimed)
        return failed(shown(job.output) + " already belongs to another input of this run: give the inputs different names");
    // Only a regular file is a picture finished before: a folder, a pipe or
    // a device under the name is never skipped, nor written over.
    if (exists && S_ISDIR(info.st_mode))
        return failed(shown(job.output) + (settings.output_dir.empty()
                                               ? " is a folder: to write into it, use --output-dir"
                                               : " is a folder, not a picture: move it or choose another output folder"));
    if (exists && !S_ISREG(info.st_mode))
        return failed(shown(job.output) + " exists and is not a regular file (" + kind_of(info.st_mode) +
                      "): choose another output name");
    if (exists && !settings.overwrite) return existing_output(job, settings);
    if (exists && !names_outputs(settings))
        if (const std::optional<std::string> kind = not_made_by_quor(job.output)) return not_replaced(job, *kind);
    try {
        // A dry run creates no folder: where the output's is still to be
        // made, only the output's format can be checked.
        std::error_code ec;
        if (settings.dry_run && !std::filesystem::is_directory(output.parent_path(), ec))
            imageio::require_known_format(job.output);
        else
            imageio::require_savable(job.output, {});
        plan.input.emplace(job.input);
        if (const std::optional<imageio::PictureHeader> header =
                imageio::read_picture_header(*plan.input, settings.stretch)) {
            plan.announced = header->size;
            // A preview needs little beyond its load; a full-size run, the
            // load, the chain or the save, the picture handed to the chain.
            plan.need = settings.preview ? header->loading_bytes
                                         : run_memory_bytes(header->size, job.output, false, header->loading_bytes);
        }
    } catch (const std::exception& e) {
        plan.input.reset();
        return failure_of(e, job, plan.announced.value_or(cv::Size()), plan.need);
    }
    return std::nullopt;
}

// What the report says of auto's curve: the numbers it chose, as --stretch
// takes them, or that it left the picture as loaded; nothing for a curve
// given.
std::string stretch_note(const Settings& settings, const std::optional<sample::StretchCurve>& chosen) {
    if (!settings.stretch || !settings.stretch->automatic) return {};
    if (!chosen) return "--stretch auto: one value only, loaded as without it";
    return "--stretch " + stretch_text(*chosen);
}

// A picture's work once its checks have passed: the finish (load, process,
// save). Nothing escapes: whatever goes wrong stays inside this picture's
// report.
Result finish(const Job& job, const Settings& settings, Plan& plan) {
    FinishProgress progress;
    std::optional<sample::StretchCurve> curve;
    try {
        std::optional<AnnouncedPicture> announced;
        if (plan.announced) announced = AnnouncedPicture{*plan.announced, plan.need};
        // The input stays open until the picture is done: one that fails
        // for want of memory beside others is run again alone, from the
        // same open file.
        curve = finish_picture(PictureFile{*plan.input, settings.stretch, settings.preview, announced},
                               {job.output, settings.values,
                                settings.overwrite ? imageio::IfExists::replace : imageio::IfExists::refuse},
                               progress);
    } catch (const std::exception& e) {
        const auto* failure = dynamic_cast<const imageio::ImageIoError*>(&e);
        if (failure != nullptr && failure->kind() == imageio::ImageIoError::Kind::exists) {
            plan.input.reset();
            return existing_output(job, settings);  // another run made it meanwhile
        }
        Result result = failure_of(e, job, progress.size, progress.need);
        result.for_memory = imageio::for_want_of_memory(e);
        if (!result.for_memory) plan.input.reset();
        return result;
    }
    plan.input.reset();
    return {Outcome::written, stretch_note(settings, curve)};
}

// A dry run's "work": what the header tells of the memory and of the save,
// with nothing decoded and nothing written; with --stretch auto, the
// picture is read for the curve it chooses.
Result would_finish(const Job& job, const Settings& settings, Plan& plan) {
    const bool choosing = settings.stretch && settings.stretch->automatic;
    if (!choosing) plan.input.reset();  // nothing is read: the descriptor goes back at once
    std::string note;
    try {
        if (!plan.announced) imageio::require_known_picture_format(job.input);
        if (plan.announced && !settings.preview) {
            imageio::require_memory(job.input, *plan.announced, plan.need);
            std::error_code ec;
            if (std::filesystem::is_directory(identity(job.output).parent_path(), ec))
                imageio::require_savable(job.output, *plan.announced);
        }
        if (choosing) {
            const imageio::LoadedPicture loaded = imageio::load_picture(*plan.input, settings.stretch);
            plan.input.reset();
            note = stretch_note(settings, loaded.stretch);
        }
    } catch (const std::exception& e) {
        plan.input.reset();
        return failure_of(e, job, plan.announced.value_or(cv::Size()), plan.need);
    }
    return {Outcome::written, note};
}

}  // namespace

Steps picture_steps(const Settings& settings) {
    // Each picture's plan is written by its check on the main thread before
    // the picture is handed to a worker, and used there only until its
    // result is final.
    const auto plans = std::make_shared<std::vector<Plan>>(settings.pictures.size());
    return {
        [&settings, plans](std::size_t i, const std::filesystem::path& output, bool claimed) {
            Admission admission;
            Plan& plan = (*plans)[i];
            admission.result = check(settings.pictures[i], settings, output, claimed, plan);
            if (plan.announced) {
                admission.memory = plan.need;
                // In 64 bits: a header may announce more pixels than an int holds.
                admission.pixels = static_cast<std::uint64_t>(plan.announced->width) *
                                   static_cast<std::uint64_t>(plan.announced->height);
            }
            return admission;
        },
        [&settings, plans](std::size_t i) {
            if (settings.dry_run) return would_finish(settings.pictures[i], settings, (*plans)[i]);
            return finish(settings.pictures[i], settings, (*plans)[i]);
        },
        [plans](std::size_t i) { (*plans)[i].input.reset(); },
    };
}

int finish_pictures(const Settings& settings) {
    const auto start = std::chrono::steady_clock::now();
    const Counts counts = run(settings.pictures, picture_steps(settings), run_options(settings));
    const std::size_t n = settings.pictures.size();
    if (n > 1)
        report(closing_line(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), counts,
                            settings.dry_run));
    return counts[static_cast<std::size_t>(Outcome::failed)] == 0 ? 0 : exit_failed_picture;
}

}  // namespace quor::batch
