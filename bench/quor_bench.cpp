// Preview refresh and full-size chain timings on a fixed synthetic star field.
//
//   refresh/uncached     fit + process_image from scratch: what every slider
//                        step used to cost
//   refresh/<control>    PreviewRenderer::render right after that one control
//                        changed (it alternates between two values, so every
//                        iteration is a real change)
//   chain/full_size      process_image on the whole 3000 x 2000 picture
//   denoise/full_size    OpenCV's colour non-local-means denoiser alone on the
//                        same picture with the chain's parameters: the floor
//                        for chain/full_size

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <map>
#include <ostream>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "processing/adjustment_values.h"
#include "processing/chain.h"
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

void refresh_uncached(benchmark::State& state) {
    const cv::Mat& image = star_field();
    const AdjustmentValues values = working_values();
    // One untimed refresh first, as the cached benchmarks get one: the
    // first run pays for growing the heap and starting OpenCV's threads.
    process_image(fit_for_preview(image), values);
    for (auto _ : state) {
        const cv::Mat fitted = fit_for_preview(image);
        cv::Mat processed = process_image(fitted, values);
        benchmark::DoNotOptimize(processed.data);
    }
    const cv::Size fitted = preview_size(image.size());
    state.SetLabel("fitted " + std::to_string(fitted.width) + " x " + std::to_string(fitted.height));
}

void refresh_after_change(benchmark::State& state, const ControlChange& change) {
    const cv::Mat& image = star_field();
    AdjustmentValues values = working_values();
    PreviewRenderer renderer;
    renderer.render(image, values);  // the picture is loaded and shown once
    bool moved = false;
    for (auto _ : state) {
        moved = !moved;
        change.set(values, moved);
        PreviewFrame frame = renderer.render(image, values);
        benchmark::DoNotOptimize(frame.processed.data);
    }
}

// The full-size chain and the denoiser alone each take seconds, and this
// machine's speed drifts by more than the 10 % between them over that time.
// So they are measured in alternation, chain then denoiser, pair after
// pair, and each benchmark reports its own half of the same pairs: both see
// the same conditions.
struct FullSizeTimes {
    std::vector<double> chain;
    std::vector<double> denoise;
};

constexpr int full_size_pairs = 3;

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const FullSizeTimes& full_size_times() {
    static const FullSizeTimes times = [] {
        const cv::Mat& image = star_field();
        const AdjustmentValues values = working_values();
        const float h = static_cast<float>(values.nr);
        FullSizeTimes t;
        for (int i = 0; i < full_size_pairs; ++i) {
            t.chain.push_back(seconds_of([&] {
                cv::Mat processed = process_image(image, values);
                benchmark::DoNotOptimize(processed.data);
            }));
            t.denoise.push_back(seconds_of([&] {
                cv::Mat denoised;
                cv::fastNlMeansDenoisingColored(image, denoised, h, h, 7, 21);
                benchmark::DoNotOptimize(denoised.data);
            }));
        }
        return t;
    }();
    return times;
}

void report_times(benchmark::State& state, const std::vector<double>& seconds) {
    std::size_t i = 0;
    for (auto _ : state) state.SetIterationTime(seconds[i++ % seconds.size()]);
}

void chain_full_size(benchmark::State& state) { report_times(state, full_size_times().chain); }

void denoise_full_size(benchmark::State& state) { report_times(state, full_size_times().denoise); }

// Prints each benchmark under its own name alone (Google Benchmark appends
// "/iterations:N" to any benchmark given a fixed count, and "/manual_time"
// to the interleaved ones), keeps every
// benchmark's wall time per iteration, and ends with the ratios that the
// preview's cache has to meet.
class Report : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> plain = runs;
        for (Run& run : plain) {
            run.run_name.iterations.clear();
            run.run_name.min_time.clear();
            run.run_name.time_type.clear();
            if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0)
                ms_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3;
        }
        ConsoleReporter::ReportRuns(plain);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        const auto have = [&](const std::string& name) { return ms_.count(name) != 0; };
        bool all_met = true;
        int checked = 0;
        const auto ratio = [&](const std::string& name, const std::string& against, double limit) {
            if (!have(name) || !have(against)) return;
            const double r = ms_[name] / ms_[against];
            const bool met = r <= limit;
            ++checked;
            all_met = all_met && met;
            out << "  " << std::left << std::setw(26) << name << std::setw(20) << (" / " + against) << std::right
                << std::fixed << std::setprecision(4) << std::setw(8) << r << "  (at most " << std::setprecision(4)
                << limit << ")  " << (met ? "met" : "MISSED") << "\n";
        };
        out << "\nRatios:\n";
        for (const ControlChange& change : control_changes()) {
            const std::string name = "refresh/" + change.name;
            ratio(name, "refresh/uncached", change.reruns_denoiser ? 1.05 : 1.0 / 50);
        }
        ratio("chain/full_size", "denoise/full_size", 1.10);
        if (checked == 0) out << "  (none: a ratio needs both of its benchmarks)\n";
        else out << (all_met ? "All targets met.\n" : "Some targets MISSED.\n");
    }

private:
    std::map<std::string, double> ms_;
};

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
    using namespace quor;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    star_field();  // made before any timing starts

    // The refreshes that rerun the denoiser take about as long as the
    // uncached one, so they run right after it, under the same conditions.
    benchmark::RegisterBenchmark("refresh/uncached", refresh_uncached)->Unit(benchmark::kMillisecond)->Iterations(10);
    static const std::vector<ControlChange> changes = control_changes();
    for (const ControlChange& change : changes)
        if (change.reruns_denoiser)
            benchmark::RegisterBenchmark(("refresh/" + change.name).c_str(), refresh_after_change, change)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(10);
    for (const ControlChange& change : changes)
        if (!change.reruns_denoiser)
            benchmark::RegisterBenchmark(("refresh/" + change.name).c_str(), refresh_after_change, change)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(300);
    // About ten seconds a run each, measured in interleaved pairs.
    benchmark::RegisterBenchmark("chain/full_size", chain_full_size)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(full_size_pairs);
    benchmark::RegisterBenchmark("denoise/full_size", denoise_full_size)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(full_size_pairs);

    // Colour only on a terminal, as Google Benchmark's own reporter does.
    Report report(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                        : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    return 0;
}
