// What a preview refresh costs after each kind of control change, what the
// denoiser costs against OpenCV's, on every SIMD target, and the full-size
// chain, all on one fixed synthetic star field of 3000 x 2000 (fitted copy
// 500 x 333).
//
//   refresh/uncached          fit + process_image from scratch
//   refresh/uncached_opencv   the same with OpenCV's denoiser, as every
//                             refresh cost before the chain had its own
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
//
// This machine's speed drifts by more than the differences that matter over
// the seconds a run takes. So the benchmarks are measured in groups whose
// members take turns, round after round, and each benchmark then reports its
// own share of the same rounds: the members of a group see the same
// conditions, and their ratios are what the run is for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/nl_means.h"
#include "processing/preview.h"

namespace quor {
namespace {

constexpr int picture_width = 3000;
constexpr int picture_height = 2000;

// A night sky: a faint gradient with sensor noise and a few thousand stars of
// various brightness, size and colour. Everything comes from one fixed seed,
// so every run times the same picture.
cv::Mat make_star_field() {
    cv::Mat sky(picture_height, picture_width, CV_32FC3);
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

    for (int i = 0; i < 4000; ++i) {
        const double cx = rng.uniform(0.0, static_cast<double>(picture_width));
        const double cy = rng.uniform(0.0, static_cast<double>(picture_height));
        // Many faint stars, few bright ones.
        const double u = rng.uniform(0.0, 1.0);
        const double peak = 40.0 + 600.0 * u * u * u;
        const double sigma = 0.7 + 2.5 * u * u;
        const double tint = rng.uniform(-0.25, 0.25);  // blue-ish to red-ish
        const cv::Vec3f colour(static_cast<float>(1.0 - tint), 1.0f, static_cast<float>(1.0 + tint));
        const int r = static_cast<int>(std::ceil(4 * sigma));
        for (int y = std::max(0, static_cast<int>(cy) - r); y <= std::min(picture_height - 1, static_cast<int>(cy) + r); ++y)
            for (int x = std::max(0, static_cast<int>(cx) - r); x <= std::min(picture_width - 1, static_cast<int>(cx) + r);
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
    static const cv::Mat picture = make_star_field();
    return picture;
}

const cv::Mat& fitted_star_field() {
    static const cv::Mat picture = fit_for_preview(star_field());
    return picture;
}

std::string size_name(const cv::Mat& m) { return std::to_string(m.cols) + "x" + std::to_string(m.rows); }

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
    changes.push_back({std::string(blur_enabled_name),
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

void replay(benchmark::State& state, const Times& (*group)(), const std::string& name) {
    const std::vector<double>& seconds = group().at(name);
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
        out << "\nRatios:\n";
        for (const ControlChange& change : control_changes()) {
            if (change.reruns_denoiser) ratio("refresh/" + change.name, "refresh/uncached/" + change.name, 1.05);
            else ratio("refresh/" + change.name, "refresh/uncached", 1.0 / 10);
        }
        ratio("refresh/magic", "refresh/uncached_opencv", 1.0 / 6);
        const std::string preview = "/" + size_name(fitted_star_field());
        const std::string full = "/" + size_name(star_field());
        ratio("denoise/quor" + preview, "denoise/opencv" + preview, 1.0 / 13);
        ratio("denoise/quor" + full, "denoise/opencv" + full, 1.0 / 13);
        for (const DenoiserTarget& target : denoiser_targets())
            ratio(quor_target_name(target), "denoise/opencv" + preview, 0);
        ratio("chain/full_size", "denoise/quor" + full, 0);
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

    Report report(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    return 0;
}
