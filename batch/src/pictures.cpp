#include "batch/pictures.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "batch/names.h"
#include "batch/report.h"
#include "imageio/folders.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "places.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "run_memory/run_memory.h"

namespace quor::batch {
namespace {

// Words for a folder that cannot be created.
std::string folder_failure(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "there is no permission to create it: choose another folder";
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "a file stands where a folder is needed: choose another folder";
    if (error == std::errc::read_only_file_system) return "the file system is read-only: choose another folder";
    if (error == std::errc::no_space_on_device) return "the disk is full: free some space or choose another disk";
    if (error == std::errc::no_such_file_or_directory)
        return "the folder it is relative to no longer exists: give a full path";
    return "it cannot be created (" + error.message() + "): choose another folder";
}

Result failed(std::string reason) { return {Outcome::failed, std::move(reason)}; }

// What a file that is not a regular one is, in a word or two.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a file";
}

// An existing output: skipped with --skip-existing, else a failure.
Result existing_output(const Job& job, const Settings& settings) {
    if (settings.skip_existing) return {Outcome::skipped, shown(job.output) + " exists"};
    return failed(shown(job.output) + " exists (use --overwrite)");
}

// What the checks before a picture's work found out, for the work itself.
struct Plan {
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
std::optional<Result> check(const Job& job, const Settings& settings, const std::filesystem::path& /*output*/,
                            bool claimed, Plan& plan) {
    if (!settings.output_dir.empty()) {
        try {
            imageio::create_folders(settings.output_dir);
        } catch (const imageio::ImageIoError& e) {
            return failed("the output folder " + shown(settings.output_dir) + " cannot be used: " + shown(e.reason()));
        } catch (const std::system_error& e) {
            return failed("the output folder " + shown(settings.output_dir) + " is missing and " + folder_failure(e.code()));
        }
    }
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
    try {
        imageio::require_savable(job.output, {});
        if (const std::optional<imageio::PictureHeader> header = imageio::read_picture_header(job.input)) {
            plan.announced = header->size;
            // A preview needs little beyond its load; a full-size run, the
            // load, the chain or the save, the picture handed to the chain.
            plan.need = settings.preview ? header->loading_bytes
                                         : run_memory_bytes(header->size, job.output, false, header->loading_bytes);
        }
    } catch (const std::exception& e) {
        return failure_of(e, job, plan.announced.value_or(cv::Size()), plan.need);
    }
    return std::nullopt;
}

// A picture's work once its checks have passed: load, process, save. Nothing
// escapes: whatever goes wrong stays inside this picture's report.
Result finish(const Job& job, const Settings& settings, const Plan& plan) {
    cv::Size size;
    std::uint64_t need = 0;
    try {
        // A full-size run is refused before anything is decoded when the
        // picture the header announces cannot be processed in the memory
        // there is; the preview needs little beyond loading, which checks
        // for itself.
        if (plan.announced && !settings.preview) {
            size = *plan.announced;
            need = plan.need;
            imageio::require_memory(job.input, size, need);
        }
        cv::Mat picture = imageio::load_image(job.input);
        size = picture.size();
        if (settings.preview) {
            picture = fit_for_preview(picture);
        } else if (!plan.announced) {
            need = run_memory_bytes(size, job.output, false, 0);
            imageio::require_memory(job.input, size, need);
        }
        imageio::require_savable(job.output, picture.size());
        // Handed over, so that the loaded picture is freed while the chain
        // runs (once Magic is made) and is not held through the save.
        const cv::Mat result = process_image(std::move(picture), settings.values);
        imageio::save_image(job.output, result,
                            settings.overwrite ? imageio::IfExists::replace : imageio::IfExists::refuse);
    } catch (const imageio::FileExistsError&) {
        return existing_output(job, settings);  // another run made it meanwhile
    } catch (const std::exception& e) {
        Result result = failure_of(e, job, size, need);
        result.for_memory = dynamic_cast<const imageio::MemoryRefusal*>(&e) != nullptr || imageio::is_out_of_memory(e);
        return result;
    }
    return {Outcome::written, {}};
}

}  // namespace

Steps picture_steps(const Settings& settings) {
    // Each picture's plan is written by its check on the main thread before
    // the picture is handed to a worker, and read there only.
    const auto plans = std::make_shared<std::vector<Plan>>(settings.pictures.size());
    return {
        [&settings, plans](std::size_t i, const std::filesystem::path& output, bool claimed) {
            Admission admission;
            Plan& plan = (*plans)[i];
            admission.result = check(settings.pictures[i], settings, output, claimed, plan);
            if (plan.announced) admission.memory = plan.need;
            return admission;
        },
        [&settings, plans](std::size_t i) { return finish(settings.pictures[i], settings, (*plans)[i]); },
    };
}

int finish_pictures(const Settings& settings) {
    const auto start = std::chrono::steady_clock::now();
    const Counts counts = run(settings.pictures, picture_steps(settings), run_options(settings));
    const std::size_t n = settings.pictures.size();
    if (n > 1)
        report(closing_line(n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), counts));
    return counts[static_cast<std::size_t>(Outcome::failed)] == 0 ? 0 : exit_failed_picture;
}

}  // namespace quor::batch
