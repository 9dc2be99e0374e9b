// What a preview refresh costs after each kind of control change, what the
// denoiser costs against OpenCV's, on every SIMD target, and the full-size
// chain, all on one fixed synthetic star field of 3000 x 2000 (fitted copy
// 500 x 333), and a whole finish of one made at 6000 x 4000.
//
//   refresh/uncached          fit + process_image from scratch
//   refresh/uncached_opencv   the same with OpenCV's denoiser (what a build
//                             against another OpenCV release runs)
//   refresh/<control>         PreviewRenderer::render right after that one
//                             control changed (it alternates between two
//                             values, so every refresh is a real change)
//   refresh/uncached/<control>  for Magic and Noise Reduction, which rerun
//                             the denoiser: the uncached refresh under the
//                             same alternating values, since the denoiser's
//                             cost depends on its strength
//   denoise/opencv/WxH        OpenCV's fastNlMeansDenoisingColored with the
//   denoise/quor/WxH          chain's parameters, and ours, on the fitted copy
//                             and on the whole picture
//   denoise/quor_<TARGET>     ours on the fitted copy, pinned to one SIMD
//                             target
//   chain/full_size           process_image on the whole picture
//   saturation/opencv/WxH     the saturation stage (at 120) as OpenCV does it
//   saturation/quor/WxH       (cvtColor to HSV, the table, cvtColor back, a
//                             band of rows at a time) and as our own pixel
//                             kernels do, on the fitted copy and on the
//                             whole picture, in place
//   saturation/quor_<TARGET>  ours on the whole picture on one SIMD target
//   hsv/opencv_to_hsv         each conversion alone on the whole picture:
//   hsv/quor_to_hsv           cvtColor against ours
//   hsv/opencv_to_bgr
//   hsv/quor_to_bgr
//   sharpen/opencv            Magic's weighted sum at 60 on the whole
//   sharpen/quor              picture: addWeighted against ours
//   first_refresh/first       the first uncached refresh of a process, and
//   first_refresh/later       the median of the next three, each round in a
//                             fresh child process; prepare_chain() runs
//   first_refresh/prepare     before them, as at the programs' start-up
//   tiff16/serial             saving the star field enlarged to 6000 x 4000
//   tiff16/parallel           as a 16-bit TIFF, its strips compressed one
//                             after another on one thread, and on every thread
//   fits/load_<type>          read_fits on a generated 6000 x 4000 FITS file
//   fits/cfitsio_<type>       of three colour planes (float32, int16), and
//                             cfitsio's own fits_read_img of the same file
//                             into a new float buffer: the floor a load is
//                             measured against
//   tiff_float/load           load_image on a generated 6000 x 4000 RGB TIFF
//   tiff_float/libtiff        of float32 samples in [0, 1] in libtiff's
//                             default strips, and libtiff reading its
//                             strips into one new buffer: the floor
//   fits_fz/load              read_fits on the int16 FITS file of the fits
//   fits_fz/funpack_and_load  group tile-compressed as fpack does (Rice,
//                             row tiles), and funpack unpacking it to a file
//                             on tmpfs (/dev/shm) followed by read_fits of
//                             that file (needs Debian's libcfitsio-bin, which
//                             ./bench.sh installs; left out without it)
//   fits_fz/..._hcompress     the same with the file HCOMPRESSed (tiles of
//                             16 rows), and
//   fits_fz/..._plio          with a mask of its stars compressed with PLIO
//   save_notes/fits_plain     saving the star field enlarged to 6000 x 4000
//   save_notes/fits_noted     as FITS without notes, and with a plate-solved
//   save_notes/tif_plain      source's header (170 cards, SIP to order 5)
//   save_notes/tif_noted      and the recipe; as a 16-bit TIFF without and
//                             with its Software and ImageDescription tags
//   batch/jobs_1              the real quor-batch finishing 30 frames of
//   batch/jobs_default        1500 x 1000 (PNG to PNG), one picture at a
//                             time and with its default pictures in flight
//   batch/stretch_none        the real quor-batch finishing the fits group's
//   batch/stretch_auto        6000 x 4000 float32 stack into a PNG, as it
//                             is and with --stretch auto
//   denoise/opencv/6000x4000  both denoisers on a star field made at 24
//   denoise/quor/6000x4000    megapixels, and ours on a 500 x 333 cut of it:
//   denoise/quor/cut_500x333  the cost per pixel at both sizes
//   finish/quor_batch_fits    the real quor-batch finishing that picture from
//   finish/denoise_alone      a PNG into FITS at the start values, one
//                             picture in flight, against our denoiser alone
//                             on it
//
// This machine's speed drifts by more than the differences that matter over
// the seconds a run takes. So the benchmarks are measured in groups whose
// members take turns, round after round, and each benchmark then reports its
// own share of the same rounds: the members of a group see the same
// conditions, and their ratios are what the run is for.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fitsio.h>
#include <tiffio.h>

#include "fits_sky.h"
#include "imageio/image_io.h"
#include "imageio/testing/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/nl_means.h"
#include "processing/pixel_kernels.h"
#include "processing/preview.h"
#include "processing/recipe.h"

namespace quor {
namespace {

constexpr int picture_width = 3000;
constexpr int picture_height = 2000;

// A night sky: a faint gradient with sensor noise and a few thousand stars of
// various brightness, size and colour, as many stars per pixel at any size.
// Everything comes from one fixed seed, so every run times the same picture.
cv::Mat make_star_field(int width, int height) {
    cv::Mat sky(height, width, CV_32FC3);
    for (int y = 0; y < sky.rows; ++y) {
        auto* row = sky.ptr<cv::Vec3f>(y);
        for (int x = 0; x < sky.cols; ++x) {
            const float glow = 12.0f + 18.0f * static_cast<float>(y) / sky.rows + 6.0f * static_cast<float>(x) / sky.cols;
            row[x] = cv::Vec3f(glow * 1.1f, glow, glow * 0.8f);
        }
    }
    cv::RNG rng(20260101);
    cv::Mat noise(sky.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 6.0);
    sky += noise;

    const int stars = static_cast<int>(4000.0 * width * height / (3000.0 * 2000.0));
    for (int i = 0; i < stars; ++i) {
        const double cx = rng.uniform(0.0, static_cast<double>(width));
        const double cy = rng.uniform(0.0, static_cast<double>(height));
        // Many faint stars, few bright ones.
        const double u = rng.uniform(0.0, 1.0);
        const double peak = 40.0 + 600.0 * u * u * u;
        const double sigma = 0.7 + 2.5 * u * u;
        const double tint = rng.uniform(-0.25, 0.25);  // blue-ish to red-ish
        const cv::Vec3f colour(static_cast<float>(1.0 - tint), 1.0f, static_cast<float>(1.0 + tint));
        const int r = static_cast<int>(std::ceil(4 * sigma));
        for (int y = std::max(0, static_cast<int>(cy) - r); y <= std::min(height - 1, static_cast<int>(cy) + r); ++y)
            for (int x = std::max(0, static_cast<int>(cx) - r); x <= std::min(width - 1, static_cast<int>(cx) + r);
                 ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                const float v = static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
                sky.at<cv::Vec3f>(y, x) += colour * v;
            }
    }
    cv::Mat bgr;
    sky.convertTo(bgr, CV_8UC3);  // saturates bright cores at 255, as a camera would
    return bgr;
}

const cv::Mat& star_field() {
    static const cv::Mat picture = make_star_field(picture_width, picture_height);
    return picture;
}

const cv::Mat& fitted_star_field() {
    static const cv::Mat picture = fit_for_preview(star_field());
    return picture;
}

std::string size_name(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }
std::string size_name(const cv::Mat& m) { return size_name(m.size()); }

// Settings under which every stage of the chain does work, so that no stage
// is skipped in any timing.
AdjustmentValues working_values() {
    AdjustmentValues v;
    v.sharp = 60;
    v.nr = 3;
    v.blur = 2;
    v.blur_enabled = true;
    v.opacity = 40;
    v.temp = 15;
    v.sat = 120;
    v.contrast = 110;
    return v;
}

cv::Mat opencv_denoised(const cv::Mat& bgr, int h) {
    cv::Mat out;
    cv::fastNlMeansDenoisingColored(bgr, out, static_cast<float>(h), static_cast<float>(h), 7, 21);
    return out;
}

// One control, and the value it moves to from working_values().
struct ControlChange {
    std::string name;
    std::function<void(AdjustmentValues&, bool)> set;  // second argument: base or moved
    bool reruns_denoiser;  // the denoised mask depends on it
};

std::vector<ControlChange> control_changes() {
    std::vector<ControlChange> changes;
    const AdjustmentValues base = working_values();
    for (const SliderControl& c : slider_controls) {
        const int from = base.*c.field;
        // One step along the slider, as a drag makes it.
        const int to = from < c.range.maximum ? from + 1 : from - 1;
        const bool upstream = c.field == &AdjustmentValues::sharp || c.field == &AdjustmentValues::nr;
        changes.push_back({std::string(c.name),
                           [field = c.field, from, to](AdjustmentValues& v, bool moved) { v.*field = moved ? to : from; },
                           upstream});
    }
    changes.push_back({std::string(blur_switch.name),
                       [enabled = base.blur_enabled](AdjustmentValues& v, bool moved) {
                           v.blur_enabled = moved ? !enabled : enabled;
                       },
                       false});
    return changes;
}

// ---- interleaved groups ----------------------------------------------------

struct Job {
    std::string name;
    std::function<void()> run;
    int repeat = 1;  // runs per turn, for jobs too short to time once
    std::function<void()> before = [] {};  // untimed, before each turn
    std::function<void()> after = [] {};   // untimed, after each turn
};

using Times = std::map<std::string, std::vector<double>>;  // seconds per run, one entry per round

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each job runs once untimed (first runs pay for growing the heap, starting
// threads and building tables), then all take turns for `rounds` rounds.
// Every other round runs them in reverse order: a job's time depends a
// little on what ran just before it (what it left in the caches and the
// heap), and a fixed order would charge that to the same job every time.
Times interleaved(const std::vector<Job>& jobs, int rounds) {
    for (const Job& job : jobs) {
        job.before();
        job.run();
        job.after();
    }
    Times times;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t turn = 0; turn < jobs.size(); ++turn) {
            const Job& job = jobs[round % 2 == 0 ? turn : jobs.size() - 1 - turn];
            job.before();
            const double s = seconds_of([&] {
                for (int i = 0; i < job.repeat; ++i) job.run();
            });
            job.after();
            times[job.name].push_back(s / job.repeat);
        }
    return times;
}

constexpr int refresh_rounds = 15;
constexpr int preview_denoise_rounds = 5;
constexpr int full_size_rounds = 3;

// The preview's refreshes, the uncached ones against those after a change.
const Times& refresh_times() {
    static const Times times = [] {
        const cv::Mat& image = star_field();
        std::vector<Job> jobs;
        jobs.push_back({"refresh/uncached", [&image] {
                            const cv::Mat fitted = fit_for_preview(image);
                            cv::Mat processed = process_image(fitted, working_values());
                            benchmark::DoNotOptimize(processed.data);
                        }});
        jobs.push_back({"refresh/uncached_opencv", [&image] {
                            const AdjustmentValues v = working_values();
                            const cv::Mat fitted = fit_for_preview(image);
                            const cv::Mat magic = apply_sharpness(fitted, v.sharp);
                            const cv::Mat mask = blur_mask(opencv_denoised(magic, v.nr), v.blur_enabled, v.blur);
                            cv::Mat processed = finish(magic, mask, v);
                            benchmark::DoNotOptimize(processed.data);
                        }});
        for (const ControlChange& change : control_changes()) {
            // Each change has its own renderer that has shown the picture
            // once, and flips its control between two values.
            auto renderer = std::make_shared<PreviewRenderer>();
            auto values = std::make_shared<AdjustmentValues>(working_values());
            auto moved = std::make_shared<bool>(false);
            renderer->render(image, *values);
            jobs.push_back({"refresh/" + change.name,
                            [&image, change, renderer, values, moved] {
                                *moved = !*moved;
                                change.set(*values, *moved);
                                PreviewFrame frame = renderer->render(image, *values);
                                benchmark::DoNotOptimize(frame.processed.data);
                            },
                            change.reruns_denoiser ? 1 : 10});
            if (change.reruns_denoiser)
                jobs.push_back({"refresh/uncached/" + change.name, [&image, change, twin = std::make_shared<bool>(false)] {
                                    *twin = !*twin;
                                    AdjustmentValues v = working_values();
                                    change.set(v, *twin);
                                    cv::Mat processed = process_image(fit_for_preview(image), v);
                                    benchmark::DoNotOptimize(processed.data);
                                }});
        }
        return interleaved(jobs, refresh_rounds);
    }();
    return times;
}

std::string quor_target_name(const DenoiserTarget& t) { return "denoise/quor_" + t.name; }

// The denoisers on the fitted copy: OpenCV's, ours on the best target, and
// ours pinned to each target.
const Times& preview_denoise_times() {
    static const Times times = [] {
        const cv::Mat& picture = fitted_star_field();
        const int h = working_values().nr;
        std::vector<Job> jobs;
        jobs.push_back({"denoise/opencv/" + size_name(picture), [&picture, h] {
                            cv::Mat out = opencv_denoised(picture, h);
                            benchmark::DoNotOptimize(out.data);
                        }});
        jobs.push_back({"denoise/quor/" + size_name(picture), [&picture, h] {
                            cv::Mat out = denoise_colored(picture, h);
                            benchmark::DoNotOptimize(out.data);
                        }});
        for (const DenoiserTarget& target : denoiser_targets())
            jobs.push_back({quor_target_name(target),
                            [&picture, h] {
                                cv::Mat out = denoise_colored(picture, h);
                                benchmark::DoNotOptimize(out.data);
                            },
                            1, [bits = target.bits] { pin_denoiser_target(bits); }, [] { pin_denoiser_target(0); }});
        return interleaved(jobs, preview_denoise_rounds);
    }();
    return times;
}

// The whole picture: both denoisers and the chain.
const Times& full_size_times() {
    static const Times times = [] {
        const cv::Mat& picture = star_field();
        const AdjustmentValues values = working_values();
        std::vector<Job> jobs;
        jobs.push_back({"denoise/opencv/" + size_name(picture), [&picture, values] {
                            cv::Mat out = opencv_denoised(picture, values.nr);
                            benchmark::DoNotOptimize(out.data);
                        }});
        jobs.push_back({"denoise/quor/" + size_name(picture), [&picture, values] {
                            cv::Mat out = denoise_colored(picture, values.nr);
                            benchmark::DoNotOptimize(out.data);
                        }});
        jobs.push_back({"chain/full_size", [&picture, values] {
                            cv::Mat out = process_image(picture, values);
                            benchmark::DoNotOptimize(out.data);
                        }});
        return interleaved(jobs, full_size_rounds);
    }();
    return times;
}

// ---- the pixel kernels against OpenCV --------------------------------------

constexpr int pixel_kernel_rounds = 15;

// The saturation stage as it was made of OpenCV's calls.
void opencv_saturation(cv::Mat& bgr, float factor) {
    cv::Mat table(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v)
        table.at<cv::Vec3b>(v) = cv::Vec3b(static_cast<std::uint8_t>(v),
                                           cv::saturate_cast<std::uint8_t>(std::trunc(std::min(v * factor, 255.0f))),
                                           static_cast<std::uint8_t>(v));
    const int band_rows = std::max(1, (1 << 20) / std::max(1, bgr.cols * 3));
    cv::Mat hsv;
    for (int y = 0; y < bgr.rows; y += band_rows) {
        cv::Mat rows = bgr.rowRange(y, std::min(bgr.rows, y + band_rows));
        cv::cvtColor(rows, hsv, cv::COLOR_BGR2HSV);
        cv::LUT(hsv, table, hsv);
        cv::cvtColor(hsv, rows, cv::COLOR_HSV2BGR);
    }
}

std::string pixel_target_name(const PixelKernelTarget& t) { return "saturation/quor_" + t.name; }

// The saturation stage, both conversions and the weighted sum: OpenCV's
// calls against ours, each working on a fresh copy made before its turn.
const Times& pixel_kernel_times() {
    static const Times times = [] {
        const float factor = static_cast<float>(working_values().sat / 100.0);
        const double s = ((working_values().sharp - 50) / 50.0) * 5.0;
        auto work = std::make_shared<cv::Mat>();
        auto out = std::make_shared<cv::Mat>();
        const auto copy_of = [work](const cv::Mat& picture) { return [work, &picture] { picture.copyTo(*work); }; };
        std::vector<Job> jobs;
        for (const cv::Mat* picture : {&fitted_star_field(), &star_field()}) {
            const int repeat = picture->cols < 1000 ? 10 : 1;
            jobs.push_back({"saturation/opencv/" + size_name(*picture), [work, factor] { opencv_saturation(*work, factor); },
                            repeat, copy_of(*picture)});
            jobs.push_back({"saturation/quor/" + size_name(*picture), [work, factor] { scale_saturation(*work, factor); },
                            repeat, copy_of(*picture)});
        }
        const cv::Mat& picture = star_field();
        for (const PixelKernelTarget& target : pixel_kernel_targets())
            jobs.push_back({pixel_target_name(target), [work, factor] { scale_saturation(*work, factor); }, 1,
                            [work, &picture, bits = target.bits] {
                                picture.copyTo(*work);
                                pin_pixel_kernel_target(bits);
                            },
                            [] { pin_pixel_kernel_target(0); }});
        jobs.push_back({"hsv/opencv_to_hsv", [&picture, out] { cv::cvtColor(picture, *out, cv::COLOR_BGR2HSV); }});
        jobs.push_back({"hsv/quor_to_hsv", [&picture, out] { bgr_to_hsv(picture, *out); }});
        jobs.push_back({"hsv/opencv_to_bgr", [&picture, out] { cv::cvtColor(picture, *out, cv::COLOR_HSV2BGR); }});
        jobs.push_back({"hsv/quor_to_bgr", [&picture, out] { hsv_to_bgr(picture, *out); }});
        auto blurred = std::make_shared<cv::Mat>();
        cv::GaussianBlur(picture, *blurred, cv::Size(0, 0), 1.0);
        jobs.push_back({"sharpen/opencv", [&picture, blurred, out, s] {
                            cv::addWeighted(picture, 1 + s, *blurred, -s, 0, *out, CV_8U);
                        }});
        jobs.push_back({"sharpen/quor", [&picture, blurred, out, s] { weighted_sum(picture, 1 + s, *blurred, -s, *out); }});
        return interleaved(jobs, pixel_kernel_rounds);
    }();
    return times;
}

// ---- the first refresh of a session ---------------------------------------
//
// Whatever a process builds or starts once (tables, threads, its heap) the
// first refresh pays for, unless prepare_chain() did it at start-up, as the
// programs do. A process has one first refresh only, so each round runs this
// program again in a child process with a hidden flag: it prepares the chain
// as the programs do at start-up, makes the star field, refreshes uncached
// once, then three times more, and prints the first time, the median of the
// others and the time prepare_chain() took.

constexpr const char* first_refresh_flag = "--first-refresh-child";
constexpr int first_refresh_rounds = 7;
const char* program_path = "/proc/self/exe";  // main() falls back to argv[0] without /proc

int first_refresh_child() {
    const double prepare = seconds_of(prepare_chain);
    const cv::Mat& image = star_field();
    const auto refresh = [&image] {
        return seconds_of([&image] {
            cv::Mat processed = process_image(fit_for_preview(image), working_values());
            benchmark::DoNotOptimize(processed.data);
        });
    };
    const double first = refresh();
    std::vector<double> later;
    for (int i = 0; i < 3; ++i) later.push_back(refresh());
    std::sort(later.begin(), later.end());
    std::cout << first << ' ' << later[1] << ' ' << prepare << std::endl;
    return 0;
}

// The standard output of this program run with `flag`.
std::string child_output(const char* flag) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("quor-bench: no pipe for a child process");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    std::string path = program_path;
    std::string argument = flag;
    char* argv[] = {path.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program_path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; !failed && (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    if (failed || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string("quor-bench: the child process run with ") + flag + " failed");
    return output;
}

const Times& first_refresh_times() {
    static const Times times = [] {
        Times t;
        for (int round = 0; round < first_refresh_rounds; ++round) {
            std::istringstream line(child_output(first_refresh_flag));
            double first = 0;
            double later = 0;
            double prepare = 0;
            if (!(line >> first >> later >> prepare)) throw std::runtime_error("quor-bench: unreadable first-refresh times");
            t["first_refresh/first"].push_back(first);
            t["first_refresh/later"].push_back(later);
            t["first_refresh/prepare"].push_back(prepare);
        }
        return t;
    }();
    return times;
}

// ---- what a save records besides the picture ------------------------------

constexpr int save_notes_rounds = 7;

// A header as a stacker and a plate solver leave it: observation and
// instrument keywords, a TAN projection with SIP terms to order 5, and
// processing history.
imageio::SaveNotes plate_solved_notes() {
    const auto card = [](const std::string& name, const std::string& value) {
        std::string text = name;
        text.resize(8, ' ');
        text += "= " + (value.front() == '\'' ? value : std::string(20 - std::min<std::size_t>(20, value.size()), ' ') + value);
        text.resize(80, ' ');
        return text;
    };
    imageio::SaveNotes notes;
    std::vector<std::string>& cards = notes.header.cards;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"OBJECT", "'M 31'"}, {"DATE-OBS", "'2026-11-02T21:14:05'"}, {"EXPTIME", "300.0"},
             {"TELESCOP", "'RC8'"}, {"INSTRUME", "'ASI2600MC'"}, {"CTYPE1", "'RA---TAN-SIP'"},
             {"CTYPE2", "'DEC--TAN-SIP'"}, {"CRPIX1", "3000.5"}, {"CRPIX2", "2000.5"}, {"CRVAL1", "10.684708"},
             {"CRVAL2", "41.26875"}, {"CD1_1", "-2.9E-4"}, {"CD1_2", "1.2E-6"}, {"CD2_1", "-1.1E-6"},
             {"CD2_2", "2.9E-4"}, {"A_ORDER", "5"}, {"B_ORDER", "5"}, {"AP_ORDER", "5"}, {"BP_ORDER", "5"}})
        cards.push_back(card(name, value));
    for (const std::string sip : {"A", "B", "AP", "BP"})
        for (int p = 0; p <= 5; ++p)
            for (int q = 0; p + q <= 5; ++q) cards.push_back(card(sip + "_" + std::to_string(p) + "_" + std::to_string(q), "1.5E-9"));
    for (int i = 0; i < 60; ++i) {
        std::string history = "HISTORY   stacked frame " + std::to_string(i) + " with weight 1.0";
        history.resize(80, ' ');
        cards.push_back(history);
    }
    notes.recipe = quor::recipe_text(working_values());
    notes.software = quor::program_and_version();
    return notes;
}

// The star field enlarged to 24 megapixels, saved in a folder of its own
// with and without notes, as FITS and as a 16-bit TIFF; each file removed
// after its save.
const Times& save_notes_times() {
    static const Times times = [] {
        cv::Mat picture;
        cv::resize(star_field(), picture, cv::Size(6000, 4000), 0, 0, cv::INTER_LINEAR);
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("quor-bench-notes-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const imageio::SaveNotes notes = plate_solved_notes();
        const auto save = [picture, folder](const std::string& name, const imageio::SaveNotes& with) {
            return [picture, path = (folder / name).string(), with] {
                imageio::save_image(path, picture, imageio::IfExists::replace, with);
                std::filesystem::remove(path);
            };
        };
        std::vector<Job> jobs;
        jobs.push_back({"save_notes/fits_plain", save("saved.fits", {})});
        jobs.push_back({"save_notes/fits_noted", save("saved.fits", notes)});
        jobs.push_back({"save_notes/tif_plain", save("saved.tif", {})});
        jobs.push_back({"save_notes/tif_noted", save("saved.tif", notes)});
        Times t = interleaved(jobs, save_notes_rounds);
        std::filesystem::remove_all(folder);
        return t;
    }();
    return times;
}

// ---- the 16-bit TIFF save ---------------------------------------------------

constexpr int tiff16_rounds = 3;

// A 24-megapixel picture saved as .tif into a folder of its own, with the
// strips compressed one after another and on every thread; the file is
// removed after each save.
const Times& tiff16_times() {
    static const Times times = [] {
        cv::Mat picture;
        cv::resize(star_field(), picture, cv::Size(6000, 4000), 0, 0, cv::INTER_LINEAR);
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("quor-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const std::string path = (folder / "saved.tif").string();
        const auto save = [picture, path] {
            imageio::save_image(path, picture);
            std::filesystem::remove(path);
        };
        std::vector<Job> jobs;
        jobs.push_back({"tiff16/serial", save, 1, [] { imageio::compress_tiff_strips_in_parallel(false); },
                        [] { imageio::compress_tiff_strips_in_parallel(true); }});
        jobs.push_back({"tiff16/parallel", save});
        Times t = interleaved(jobs, tiff16_rounds);
        std::filesystem::remove_all(folder);
        return t;
    }();
    return times;
}

// ---- FITS loads against cfitsio's own read ---------------------------------

constexpr int fits_width = 6000;
constexpr int fits_height = 4000;
constexpr int fits_rounds = 7;

// The sample types timed, each with the name of its benchmarks.
struct FitsBenchType {
    std::string name;
    int bitpix;
};
const std::vector<FitsBenchType> fits_bench_types = {{"float32", FLOAT_IMG}, {"int16", SHORT_IMG}};

// A folder of generated FITS files, removed when the program ends.
struct FitsBenchFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("quor-bench-fits-" + std::to_string(::getpid()));
    FitsBenchFolder() { std::filesystem::create_directories(path); }
    ~FitsBenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string fits_bench_file(const FitsBenchType& type) {
    static const FitsBenchFolder folder;
    const std::string path = (folder.path / ("sky-" + type.name + ".fits")).string();
    if (!std::filesystem::exists(path)) bench::write_sky_fits(path, type.bitpix, fits_width, fits_height);
    return path;
}

// What cfitsio does at best with the same file: every sample, scaled, into
// one new float buffer.
void cfitsio_read_floats(const std::string& path) {
    int status = 0;
    fitsfile* file = nullptr;
    fits_open_diskfile(&file, path.c_str(), READONLY, &status);
    const LONGLONG samples = LONGLONG{3} * fits_width * fits_height;
    std::unique_ptr<float[]> buffer(new float[static_cast<std::size_t>(samples)]);
    float no_check = 0.0f;
    int any_null = 0;
    fits_read_img(file, TFLOAT, 1, samples, &no_check, buffer.get(), &any_null, &status);
    fits_close_file(file, &status);
    if (status != 0) throw std::runtime_error("quor-bench: cfitsio cannot read " + path);
    benchmark::DoNotOptimize(buffer.get());
}

const Times& fits_times() {
    static const Times times = [] {
        std::vector<Job> jobs;
        for (const FitsBenchType& type : fits_bench_types) {
            const std::string path = fits_bench_file(type);
            jobs.push_back({"fits/load_" + type.name, [path] {
                                cv::Mat picture = imageio::read_fits(path);
                                benchmark::DoNotOptimize(picture.data);
                            }});
            jobs.push_back({"fits/cfitsio_" + type.name, [path] { cfitsio_read_floats(path); }});
        }
        return interleaved(jobs, fits_rounds);
    }();
    return times;
}

// ---- Float TIFF and tile-compressed FITS -------------------------------------

constexpr int packed_rounds = 7;

std::string packed_bench_file(const std::string& name) {
    static const FitsBenchFolder folder;
    const std::string path = (folder.path / name).string();
    if (!std::filesystem::exists(path)) {
        if (name == "sky.tif") bench::write_sky_tiff(path, fits_width, fits_height);
        const std::string sky16 = fits_bench_file(fits_bench_types[1]);
        if (name == "sky.fits.fz") bench::write_packed_fits(sky16, path);
        if (name == "sky-hcompress.fits.fz") bench::write_packed_fits(sky16, path, HCOMPRESS_1);
        if (name == "stars-plio.fits.fz") {
            const std::string mask = (folder.path / "stars.fits").string();
            bench::write_star_mask_fits(sky16, mask);
            bench::write_packed_fits(mask, path, PLIO_1);
        }
    }
    return path;
}

// What libtiff does at best with the same file: every strip, decoded into
// one new buffer of the whole picture.
void libtiff_read_strips(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) throw std::runtime_error("quor-bench: libtiff cannot open " + path);
    const tmsize_t strip = TIFFStripSize(t);
    const std::uint32_t strips = TIFFNumberOfStrips(t);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(strip) * strips]);
    tmsize_t at = 0;
    for (std::uint32_t s = 0; s < strips; ++s) {
        const tmsize_t got = TIFFReadEncodedStrip(t, s, buffer.get() + at, strip);
        if (got < 0) throw std::runtime_error("quor-bench: libtiff cannot read " + path);
        at += got;
    }
    TIFFClose(t);
    benchmark::DoNotOptimize(buffer.get());
}

// Where funpack is, or nothing.
std::string funpack_path() {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string candidate = std::string(folder) + "funpack";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// funpack's unpacking of `packed` into a file on tmpfs, then the plain load
// of that file, which is removed after.
void funpack_and_load(const std::string& funpack, const std::string& packed) {
    const std::string unpacked = "/dev/shm/quor-bench-" + std::to_string(::getpid()) + ".fits";
    std::vector<std::string> args = {funpack, "-O", unpacked, packed};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("quor-bench: funpack failed on " + packed);
    cv::Mat picture = imageio::read_fits(unpacked);
    benchmark::DoNotOptimize(picture.data);
    std::remove(unpacked.c_str());
}

const Times& tiff_float_times() {
    static const Times times = [] {
        const std::string path = packed_bench_file("sky.tif");
        std::vector<Job> jobs;
        jobs.push_back({"tiff_float/load", [path] {
                            cv::Mat picture = imageio::load_image(path);
                            benchmark::DoNotOptimize(picture.data);
                        }});
        jobs.push_back({"tiff_float/libtiff", [path] { libtiff_read_strips(path); }});
        return interleaved(jobs, packed_rounds);
    }();
    return times;
}

// The tile-compressed files: the name's suffix after "load" and
// "funpack_and_load", and the file.
constexpr struct {
    const char* suffix;
    const char* file;
} fits_fz_files[] = {{"", "sky.fits.fz"}, {"_hcompress", "sky-hcompress.fits.fz"}, {"_plio", "stars-plio.fits.fz"}};

const Times& fits_fz_times() {
    static const Times times = [] {
        const std::string funpack = funpack_path();
        std::vector<Job> jobs;
        for (const auto& f : fits_fz_files) {
            const std::string path = packed_bench_file(f.file);
            jobs.push_back({std::string("fits_fz/load") + f.suffix, [path] {
                                cv::Mat picture = imageio::read_fits(path);
                                benchmark::DoNotOptimize(picture.data);
                            }});
            if (!funpack.empty())
                jobs.push_back({std::string("fits_fz/funpack_and_load") + f.suffix,
                                [funpack, path] { funpack_and_load(funpack, path); }});
        }
        return interleaved(jobs, packed_rounds);
    }();
    return times;
}

// ---- quor-batch: pictures in flight ----------------------------------------

constexpr int batch_frames = 30;
constexpr int batch_rounds = 3;

// Runs the quor-batch binary built beside this program, its output thrown
// away; false when it could not run or did not exit with 0.
bool run_quor_batch(std::vector<std::string> args) {
    args.insert(args.begin(), QUOR_BATCH_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A night of frames: 30 different 1500 x 1000 cuts of the star field as PNG
// files in a temporary folder, removed at exit.
class NightOfFrames {
public:
    NightOfFrames() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        folder_ = pattern;
        const cv::Mat& sky = star_field();
        for (int i = 0; i < batch_frames; ++i) {
            const cv::Rect cut((i * 47) % (sky.cols - 1500), (i * 31) % (sky.rows - 1000), 1500, 1000);
            frames_.push_back((folder_ / ("frame" + std::to_string(i) + ".png")).string());
            if (!cv::imwrite(frames_.back(), sky(cut))) throw std::runtime_error("cannot write " + frames_.back());
        }
    }
    ~NightOfFrames() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    NightOfFrames(const NightOfFrames&) = delete;
    NightOfFrames& operator=(const NightOfFrames&) = delete;

    const std::vector<std::string>& frames() const { return frames_; }
    std::string output_dir() const { return (folder_ / "finished").string(); }

private:
    std::filesystem::path folder_;
    std::vector<std::string> frames_;
};

// quor-batch with --jobs 1 against its default, under the chain's working
// values, each turn into an empty output folder.
const Times& batch_times() {
    static const Times times = [] {
        static const NightOfFrames night;
        const AdjustmentValues values = working_values();
        std::vector<std::string> common;
        for (const SliderControl& control : slider_controls) {
            std::string name(control.name);
            std::replace(name.begin(), name.end(), '_', '-');
            common.insert(common.end(), {"--" + name, std::to_string(values.*control.field)});
        }
        if (values.blur_enabled) common.push_back("--enable-blur");
        common.insert(common.end(), {"--output-dir", night.output_dir(), "--to", "png"});
        common.insert(common.end(), night.frames().begin(), night.frames().end());
        const auto finish_night = [](std::vector<std::string> args) {
            return [args] {
                if (!run_quor_batch(args)) throw std::runtime_error("quor-batch failed");
            };
        };
        std::vector<std::string> one = common;
        one.insert(one.begin(), {"--jobs", "1"});
        const auto empty_output = [] {
            std::error_code ignored;
            std::filesystem::remove_all(night.output_dir(), ignored);
        };
        std::vector<Job> jobs;
        jobs.push_back({"batch/jobs_1", finish_night(one), 1, empty_output});
        jobs.push_back({"batch/jobs_default", finish_night(common), 1, empty_output});
        return interleaved(jobs, batch_rounds);
    }();
    return times;
}

// quor-batch on the 24-megapixel float32 stack of the fits group, at the
// controls' start values, without a stretch and with --stretch auto: what
// auto's statistics and the curve cost a whole run.
constexpr int stretch_rounds = 3;

const Times& stretch_times() {
    static const Times times = [] {
        const std::string input = fits_bench_file(fits_bench_types[0]);
        const std::string output = (std::filesystem::path(input).parent_path() / "stretched.png").string();
        const auto finish = [input, output](std::vector<std::string> args) {
            args.insert(args.end(), {"--overwrite", input, output});
            return [args] {
                if (!run_quor_batch(args)) throw std::runtime_error("quor-batch failed");
            };
        };
        std::vector<Job> jobs;
        jobs.push_back({"batch/stretch_none", finish({})});
        jobs.push_back({"batch/stretch_auto", finish({"--stretch", "auto"})});
        return interleaved(jobs, stretch_rounds);
    }();
    return times;
}

// ---- 24 megapixels ----------------------------------------------------------

const cv::Size large_size(6000, 4000);
const cv::Rect large_cut(2750, 1833, 500, 333);
constexpr int large_rounds = 3;

// The star field made at 6000 x 4000, with the same noise and as many stars
// per pixel: a sensor's full frame rather than the 3000 x 2000 one enlarged,
// whose noise would be smoothed.
const cv::Mat& large_star_field() {
    static const cv::Mat picture = make_star_field(large_size.width, large_size.height);
    return picture;
}

// A 500 x 333 cut of the same sky: what the large picture's pixels should
// each cost if the denoiser's cost per pixel does not grow with the picture.
const cv::Mat& large_sky_cut() {
    static const cv::Mat picture = large_star_field()(large_cut).clone();
    return picture;
}

// Both denoisers on the large picture, and ours on the cut (ten times a
// turn, a turn of its own being too short to time alone).
const Times& large_denoise_times() {
    static const Times times = [] {
        const cv::Mat& picture = large_star_field();
        const cv::Mat& cut = large_sky_cut();
        const int h = working_values().nr;
        std::vector<Job> jobs;
        jobs.push_back({"denoise/opencv/" + size_name(picture), [&picture, h] {
                            cv::Mat out = opencv_denoised(picture, h);
                            benchmark::DoNotOptimize(out.data);
                        }});
        jobs.push_back({"denoise/quor/" + size_name(picture), [&picture, h] {
                            cv::Mat out = denoise_colored(picture, h);
                            benchmark::DoNotOptimize(out.data);
                        }});
        jobs.push_back({"denoise/quor/cut_" + size_name(cut),
                        [&cut, h] {
                            cv::Mat out = denoise_colored(cut, h);
                            benchmark::DoNotOptimize(out.data);
                        },
                        10});
        return interleaved(jobs, large_rounds);
    }();
    return times;
}

// A whole finish as a user runs it: the real quor-batch, one picture in
// flight, loading the large star field from a PNG, running the chain at its
// start values and saving FITS; against our denoiser alone on the same
// picture, in this process.
const Times& finish_times() {
    static const Times times = [] {
        static const FitsBenchFolder folder;
        const cv::Mat& picture = large_star_field();
        const std::string input = (folder.path / "sky.png").string();
        const std::string output = (folder.path / "sky-finished.fits").string();
        if (!cv::imwrite(input, picture)) throw std::runtime_error("cannot write " + input);
        const auto remove_output = [output] { std::filesystem::remove(output); };
        std::vector<Job> jobs;
        jobs.push_back({"finish/quor_batch_fits",
                        [input, output] {
                            if (!run_quor_batch({"--jobs", "1", input, output}))
                                throw std::runtime_error("quor-batch failed");
                        },
                        1, remove_output, remove_output});
        jobs.push_back({"finish/denoise_alone", [&picture] {
                            cv::Mat out = denoise_colored(picture, AdjustmentValues{}.nr);
                            benchmark::DoNotOptimize(out.data);
                        }});
        return interleaved(jobs, large_rounds);
    }();
    return times;
}

void replay(benchmark::State& state, const Times& (*group)(), const std::string& name) {
    const Times& times = group();
    if (!times.count(name)) {
        state.SkipWithError("not measured here (funpack is missing: ./bench.sh installs it)");
        return;
    }
    const std::vector<double>& seconds = times.at(name);
    std::size_t i = 0;
    for (auto _ : state) state.SetIterationTime(seconds[i++ % seconds.size()]);
}

void add(const std::string& name, const Times& (*group)(), int rounds) {
    benchmark::RegisterBenchmark(name.c_str(), [group, name](benchmark::State& s) { replay(s, group, name); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(rounds);
}

// Shows each benchmark under its own name alone (Google Benchmark appends
// "/iterations:N" and "/manual_time"), in the format the command line asks
// for, and ends with the ratios the benchmarks exist for. With a format
// other than the console's, the ratios go to the error stream so that the
// output stays valid JSON or CSV.
class Report : public benchmark::BenchmarkReporter {
public:
    explicit Report(benchmark::BenchmarkReporter* display) : display_(display) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> plain = runs;
        for (Run& run : plain) {
            run.run_name.iterations.clear();
            run.run_name.min_time.clear();
            run.run_name.time_type.clear();
            if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0)
                ms_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3;
        }
        display_->ReportRuns(plain);
    }

    void Finalize() override {
        display_->Finalize();
        const bool console = dynamic_cast<benchmark::ConsoleReporter*>(display_.get()) != nullptr;
        print_ratios(console ? display_->GetOutputStream() : display_->GetErrorStream());
    }

private:
    void print_ratios(std::ostream& out) {
        bool all_met = true;
        int checked = 0;
        // limit <= 0: shown, not a target.
        const auto ratio = [&](const std::string& name, const std::string& against, double limit) {
            if (!ms_.count(name) || !ms_.count(against)) return;
            const double r = ms_[name] / ms_[against];
            out << "  " << std::left << std::setw(28) << name << std::setw(30) << (" / " + against) << std::right
                << std::fixed << std::setprecision(4) << std::setw(8) << r;
            if (limit > 0) {
                const bool met = r <= limit;
                ++checked;
                all_met = all_met && met;
                out << "  (at most " << limit << ")  " << (met ? "met" : "MISSED");
            }
            out << "\n";
        };
        // The same for times per pixel, each benchmark with its picture's pixels.
        const auto per_pixel_ratio = [&](const std::string& name, double pixels, const std::string& against,
                                         double against_pixels, double limit) {
            if (!ms_.count(name) || !ms_.count(against)) return;
            const double r = (ms_[name] / pixels) / (ms_[against] / against_pixels);
            out << "  " << std::left << std::setw(28) << (name + " per pixel") << std::setw(30) << (" / " + against)
                << std::right << std::fixed << std::setprecision(4) << std::setw(8) << r;
            if (limit > 0) {
                const bool met = r <= limit;
                ++checked;
                all_met = all_met && met;
                out << "  (at most " << limit << ")  " << (met ? "met" : "MISSED");
            }
            out << "\n";
        };
        out << "\nRatios:\n";
        for (const ControlChange& change : control_changes()) {
            if (change.reruns_denoiser) ratio("refresh/" + change.name, "refresh/uncached/" + change.name, 1.05);
            else ratio("refresh/" + change.name, "refresh/uncached", 1.0 / 10);
        }
        ratio("refresh/magic", "refresh/uncached_opencv", 1.0 / 6);
        const std::string preview = "/" + size_name(fitted_star_field());
        const std::string full = "/" + size_name(star_field());
        ratio("denoise/quor" + preview, "denoise/opencv" + preview, 1.0 / 13);
        ratio("denoise/quor" + full, "denoise/opencv" + full, 1.0 / 30);
        const std::string large = "/" + size_name(large_size);
        const std::string cut = "/cut_" + size_name(large_cut.size());
        ratio("denoise/quor" + large, "denoise/opencv" + large, 1.0 / 30);
        // Per pixel: the large picture's time for each of its pixels against
        // the cut's, and against the preview's own picture (smoother, being
        // the 3000 x 2000 one reduced, and so with more matches to weigh).
        const double large_pixels = static_cast<double>(large_size.area());
        per_pixel_ratio("denoise/quor" + large, large_pixels, "denoise/quor" + cut, static_cast<double>(large_cut.area()),
                        1.1);
        per_pixel_ratio("denoise/quor" + large, large_pixels, "denoise/quor" + preview,
                        static_cast<double>(fitted_star_field().total()), 0);
        for (const DenoiserTarget& target : denoiser_targets())
            ratio(quor_target_name(target), "denoise/opencv" + preview, 0);
        ratio("chain/full_size", "denoise/quor" + full, 0);
        // Our own pixel kernels cost no more than OpenCV's calls they replace.
        ratio("saturation/quor" + preview, "saturation/opencv" + preview, 1.0);
        ratio("saturation/quor" + full, "saturation/opencv" + full, 1.0);
        for (const PixelKernelTarget& target : pixel_kernel_targets())
            ratio(pixel_target_name(target), "saturation/opencv" + full, 0);
        ratio("hsv/quor_to_hsv", "hsv/opencv_to_hsv", 1.0);
        ratio("hsv/quor_to_bgr", "hsv/opencv_to_bgr", 1.0);
        ratio("sharpen/quor", "sharpen/opencv", 1.0);
        ratio("first_refresh/first", "first_refresh/later", 1.3);
        ratio("first_refresh/prepare", "first_refresh/later", 0);
        ratio("tiff16/parallel", "tiff16/serial", 0.65);
        // "No measurable cost": within the few per cent a 24-megapixel
        // save's time varies by from round to round.
        ratio("save_notes/fits_noted", "save_notes/fits_plain", 1.03);
        ratio("save_notes/tif_noted", "save_notes/tif_plain", 1.03);
        for (const FitsBenchType& type : fits_bench_types)
            ratio("fits/load_" + type.name, "fits/cfitsio_" + type.name, 1.5);
        ratio("tiff_float/load", "tiff_float/libtiff", 1.5);
        ratio("fits_fz/load", "fits_fz/funpack_and_load", 1.5);
        ratio("fits_fz/load_hcompress", "fits_fz/funpack_and_load_hcompress", 1.5);
        ratio("fits_fz/load_plio", "fits_fz/funpack_and_load_plio", 1.5);
        ratio("batch/jobs_default", "batch/jobs_1", 0.88);
        ratio("batch/stretch_auto", "batch/stretch_none", 1.15);
        ratio("finish/quor_batch_fits", "finish/denoise_alone", 1.5);
        if (checked == 0) out << "  (no target: a ratio needs both of its benchmarks)\n";
        else out << (all_met ? "All targets met.\n" : "Some targets MISSED.\n");
    }

    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    std::map<std::string, double> ms_;
};

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
    using namespace quor;
    if (argc == 2 && std::string(argv[1]) == first_refresh_flag) return first_refresh_child();
    if (access(program_path, X_OK) != 0) program_path = argv[0];
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    star_field();  // made before any timing starts

    for (const std::string name : {"refresh/uncached", "refresh/uncached_opencv"}) add(name, refresh_times, refresh_rounds);
    for (const ControlChange& change : control_changes()) {
        add("refresh/" + change.name, refresh_times, refresh_rounds);
        if (change.reruns_denoiser) add("refresh/uncached/" + change.name, refresh_times, refresh_rounds);
    }
    const std::string preview = size_name(fitted_star_field());
    add("denoise/opencv/" + preview, preview_denoise_times, preview_denoise_rounds);
    add("denoise/quor/" + preview, preview_denoise_times, preview_denoise_rounds);
    for (const DenoiserTarget& target : denoiser_targets())
        add(quor_target_name(target), preview_denoise_times, preview_denoise_rounds);
    const std::string full = size_name(star_field());
    add("denoise/opencv/" + full, full_size_times, full_size_rounds);
    add("denoise/quor/" + full, full_size_times, full_size_rounds);
    add("chain/full_size", full_size_times, full_size_rounds);
    for (const std::string& size : {preview, full}) {
        add("saturation/opencv/" + size, pixel_kernel_times, pixel_kernel_rounds);
        add("saturation/quor/" + size, pixel_kernel_times, pixel_kernel_rounds);
    }
    for (const PixelKernelTarget& target : pixel_kernel_targets())
        add(pixel_target_name(target), pixel_kernel_times, pixel_kernel_rounds);
    for (const std::string name : {"opencv_to_hsv", "quor_to_hsv", "opencv_to_bgr", "quor_to_bgr"})
        add("hsv/" + name, pixel_kernel_times, pixel_kernel_rounds);
    add("sharpen/opencv", pixel_kernel_times, pixel_kernel_rounds);
    add("sharpen/quor", pixel_kernel_times, pixel_kernel_rounds);
    add("first_refresh/first", first_refresh_times, first_refresh_rounds);
    add("first_refresh/later", first_refresh_times, first_refresh_rounds);
    add("first_refresh/prepare", first_refresh_times, first_refresh_rounds);
    add("tiff16/serial", tiff16_times, tiff16_rounds);
    add("tiff16/parallel", tiff16_times, tiff16_rounds);
    for (const std::string name : {"fits_plain", "fits_noted", "tif_plain", "tif_noted"})
        add("save_notes/" + name, save_notes_times, save_notes_rounds);
    for (const FitsBenchType& type : fits_bench_types) {
        add("fits/load_" + type.name, fits_times, fits_rounds);
        add("fits/cfitsio_" + type.name, fits_times, fits_rounds);
    }
    add("tiff_float/load", tiff_float_times, packed_rounds);
    add("tiff_float/libtiff", tiff_float_times, packed_rounds);
    for (const auto& f : fits_fz_files) {
        add(std::string("fits_fz/load") + f.suffix, fits_fz_times, packed_rounds);
        add(std::string("fits_fz/funpack_and_load") + f.suffix, fits_fz_times, packed_rounds);
    }
    add("batch/jobs_1", batch_times, batch_rounds);
    add("batch/jobs_default", batch_times, batch_rounds);
    add("batch/stretch_none", stretch_times, stretch_rounds);
    add("batch/stretch_auto", stretch_times, stretch_rounds);
    const std::string large = size_name(large_size);
    add("denoise/opencv/" + large, large_denoise_times, large_rounds);
    add("denoise/quor/" + large, large_denoise_times, large_rounds);
    add("denoise/quor/cut_" + size_name(large_cut.size()), large_denoise_times, large_rounds);
    add("finish/quor_batch_fits", finish_times, large_rounds);
    add("finish/denoise_alone", finish_times, large_rounds);

    Report report(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    return 0;
}
