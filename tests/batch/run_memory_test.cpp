// The memory a full-size run is estimated to need (run_memory_bytes), which
// the refusals and quor-batch's --jobs budget rest on, against what the real
// quor-batch holds at its peak: its maximum resident size, one picture in
// flight (--jobs 1), every stage of the chain active, for each output format.
//
// What is compared is the growth with the picture's size: a 3000 x 2000 run
// against a 64 x 64 one of the same format. The small run's peak is the
// process's own (code, libraries, thread stacks: 62 MiB here), which is
// there before any check is made, so the memory a check asks for is what
// comes on top of it; the estimate's own fixed parts (the address space the
// chain's threads reserve, the writers' buffers) drop out the same way.
//
// The band: the estimate covers the peak, and is at most 1.6 times it. The
// chain's figure keeps a fifth above the largest growth measured (10 bytes
// per pixel against the 8.4 of a run with PNG output) for other machines and
// OpenCV builds: at 6 MP the measured growth is 7.6 to 8.4 bytes per pixel
// (44 to 48 MiB), and the estimate sits 1.19 to 1.31 times above it. An
// estimate that counted the picture once too often (13 bytes per pixel,
// 1.55 to 1.7 times) falls outside for three of the four formats.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>

#include "finish/run_memory.h"
#include "imageio/image_io.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

constexpr double band = 1.6;

struct Measured {
    std::uint64_t peak = 0;      // the child's maximum resident size, bytes
    std::uint64_t estimate = 0;  // run_memory_bytes for its picture and output
};

// quor-batch on `input` with every stage active, writing `output`.
Measured run_batch(const std::string& input, const std::string& output, const quor::test::TempFolder& folder) {
    quor::test::ChildOptions options;
    options.args = {QUOR_BATCH_BINARY, "--jobs", "1", "--magic", "70", "--noise-reduction", "3", "--enable-blur",
                    "--blur", "2", "--temperature", "30", "--saturation", "120", "--contrast", "110", input, output};
    options.stderr_path = folder.file("stderr");
    const quor::test::ChildResult child = quor::test::run_child(options);
    EXPECT_TRUE(child.exited && child.status == 0) << child.err;

    const std::optional<quor::imageio::PictureHeader> header = quor::imageio::read_picture_header(input);
    EXPECT_TRUE(header.has_value());
    Measured run;
    run.peak = static_cast<std::uint64_t>(child.max_rss_kib) * 1024;
    if (header) run.estimate = quor::run_memory_bytes(header->size, output, false, header->loading_bytes);
    return run;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

class RunMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(RunMemory, EstimateCoversTheMeasuredPeakWithinItsBand) {
    // AddressSanitizer's shadow memory, red zones and quarantine make
    // another program of quor-batch, with peaks of their own.
    if (quor::test::under_address_sanitizer) GTEST_SKIP() << "AddressSanitizer changes what the program holds";
    const std::string extension = GetParam();
    quor::test::TempFolder folder;
    // Random samples: the hardest case for the 8-bit encoders.
    const std::string small_input = folder.file("small-input.png");
    const std::string large_input = folder.file("large-input.png");
    ASSERT_TRUE(cv::imwrite(small_input, quor::test::random_bgr(64, 64)));
    ASSERT_TRUE(cv::imwrite(large_input, quor::test::random_bgr(3000, 2000)));

    const Measured small = run_batch(small_input, folder.file("small-output" + extension), folder);
    const Measured large = run_batch(large_input, folder.file("large-output" + extension), folder);
    ASSERT_GT(large.peak, small.peak);
    const std::uint64_t measured = large.peak - small.peak;
    const std::uint64_t estimated = large.estimate - small.estimate;
    std::printf("%-5s peak %.1f MiB (64 x 64: %.1f MiB), growth %.1f MiB; estimate %.1f MiB, growth %.1f MiB: %.2f x\n",
                extension.c_str(), mib(large.peak), mib(small.peak), mib(measured), mib(large.estimate),
                mib(estimated), static_cast<double>(estimated) / static_cast<double>(measured));

    EXPECT_LE(measured, estimated) << "the run holds more than its estimate";
    EXPECT_LE(static_cast<double>(estimated), band * static_cast<double>(measured))
        << "the estimate is more than " << band << " times what the run holds";
}

INSTANTIATE_TEST_SUITE_P(OutputFormats, RunMemory, ::testing::Values(".fits", ".tif", ".png", ".jpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param + 1); });

}  // namespace
