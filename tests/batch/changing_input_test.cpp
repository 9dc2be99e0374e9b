// quor-batch reading inputs that change under it: a file put in the input's
// place after its checks (a named pipe), a file cut short while it is read,
// and files that end before their picture does (still being written). The
// real binary runs each time; the changes are made from outside, timed by
// what /proc shows of it, with strace holding it still at the moment that
// matters.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "imageio/image_io.h"
#include "processing/chain.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/fits_bytes.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::read_bytes;
using quor::test::TempFolder;
using quor::test::write_bytes;

class ChangingInput : public ::testing::Test {
protected:
    // quor-batch with `args`, under strace holding it for a while at each
    // system call that touches `watched`, as `holds` say ("pread64:
    // delay_exit=400000"), when `watched` is given.
    ChildOptions batch(std::vector<std::string> args, const std::string& watched = "",
                       const std::vector<std::string>& holds = {}) const {
        ChildOptions options;
        options.args = {QUOR_BATCH_BINARY};
        if (!watched.empty()) {
            std::string calls;
            options.args = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", watched};
            for (const std::string& hold : holds) {
                calls += (calls.empty() ? "" : ",") + hold.substr(0, hold.find(':'));
                options.args.insert(options.args.end(), {"-e", "inject=" + hold});
            }
            options.args.insert(options.args.end(), {"-e", "trace=" + calls, "--", QUOR_BATCH_BINARY});
            options.environment = {quor::test::without_leak_checks()};
        }
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdout_path = aside.file("stdout");
        options.stderr_path = aside.file("stderr");
        return options;
    }

    // The process started as `pid` and its children: quor-batch runs as
    // strace's child.
    static std::vector<std::string> family(pid_t pid) {
        std::vector<std::string> folders{"/proc/" + std::to_string(pid)};
        std::ifstream children(folders[0] + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child = 0; children >> child;) folders.push_back("/proc/" + std::to_string(child));
        return folders;
    }
    // Whether the process `pid` (or its child) has the file `path` open, or
    // mapped.
    static bool has_open(pid_t pid, const std::string& path) {
        for (const std::string& process : family(pid)) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", ec)) {
                std::error_code link_error;
                if (std::filesystem::read_symlink(entry.path(), link_error) == path) return true;
            }
        }
        return false;
    }
    static bool has_mapped(pid_t pid, const std::string& path) {
        for (const std::string& process : family(pid)) {
            std::ifstream maps(process + "/maps");
            for (std::string line; std::getline(maps, line);)
                if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
                    return true;
        }
        return false;
    }
    // Whether a thread of `pid` is held at the start of a read of at least
    // `count` bytes (pread64), as /proc shows a thread stopped in a call.
    static bool is_held_reading(pid_t pid, std::uint64_t count) {
        for (const std::string& process : family(pid)) {
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(process + "/task", ec)) {
                std::ifstream in(task.path() / "syscall");
                long number = -1;
                std::string fd, buffer, asked;
                if (in >> number >> fd >> buffer >> asked && number == SYS_pread64 &&
                    std::stoull(asked, nullptr, 16) >= count)
                    return true;
            }
        }
        return false;
    }
    // Whether `pid` has ended, reaping it into `status` then.
    static bool ended(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

    static ChildResult result_of(int status, const ChildOptions& options) {
        ChildResult result;
        result.exited = WIFEXITED(status);
        result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        result.out = read_bytes(options.stdout_path);
        result.err = read_bytes(options.stderr_path);
        return result;
    }

    TempFolder folder;
    TempFolder aside;
};

// The input is checked and its header read; then, while quor-batch is held
// with the input open, a named pipe takes the input's name. The picture is
// read from the file that was checked, and the pipe is never opened: a run
// that reopened the name would wait on it for ever (here the test would
// find it reading the pipe, and end that wait).
TEST_F(ChangingInput, InputSwappedForANamedPipeAfterItsChecks) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace is forbidden)";
    const std::string input = folder.file("m31.png");
    const cv::Mat picture = quor::test::star_field(90, 60);
    ASSERT_TRUE(cv::imwrite(input, picture));
    const std::string expected = aside.file("expected.png");
    quor::imageio::save_image(expected, quor::process_image(picture.clone(), {}));
    const std::string pipe = folder.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string output = folder.file("out.png");

    const ChildOptions options = batch({input, output}, input, {"pread64:delay_exit=100000"});
    const pid_t pid = quor::test::start_child(options);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool swapped = false, read_the_pipe = false;
    while (!ended(pid, status)) {
        if (!swapped && has_open(pid, input)) {
            ASSERT_EQ(::rename(pipe.c_str(), input.c_str()), 0);
            swapped = true;
        }
        if (swapped) {
            // Opening the pipe's writing end succeeds only while it has a
            // reader; closing it then ends that reader's wait.
            const int writer = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                read_the_pipe = true;
                ::close(writer);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ChildResult result = result_of(status, options);
    ASSERT_TRUE(swapped) << "quor-batch ended before the input was seen open";
    EXPECT_FALSE(read_the_pipe) << "the named pipe put in the input's place was opened and read";
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
    EXPECT_EQ(read_bytes(output), read_bytes(expected));
    EXPECT_TRUE(std::filesystem::is_fifo(input));
}

// An 8-bit TIFF cut to half its length while it is read, as a capture or
// copy program writing it again would. Its decoder once read it through a
// memory map, and died of SIGBUS past the new end. Whether the file was
// read whole before the cut or not, quor-batch ends in words.
TEST_F(ChangingInput, TiffCutShortWhileRead) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace is forbidden)";
    const std::string input = folder.file("frame.tiff");
    ASSERT_TRUE(cv::imwrite(input, quor::test::random_bgr(1200, 900), {cv::IMWRITE_TIFF_COMPRESSION, 1}));
    const auto length = std::filesystem::file_size(input);
    const std::string output = folder.file("out.png");

    // Held once it has mapped the input, and before each read of it.
    const ChildOptions options =
        batch({input, output}, input, {"mmap:delay_exit=800000", "pread64:delay_enter=100000"});
    const pid_t pid = quor::test::start_child(options);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool cut = false;
    while (!ended(pid, status)) {
        // Cut once it is mapped, or about to be read in bulk.
        if (!cut && (has_mapped(pid, input) || is_held_reading(pid, length / 2))) {
            std::filesystem::resize_file(input, length / 2);
            cut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ChildResult result = result_of(status, options);
    ASSERT_TRUE(result.exited) << "quor-batch was ended by signal " << result.status << " (" << strsignal(result.status)
                               << ")";
    EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
    if (result.status == 1) {
        EXPECT_NE(result.err.find("FAILED: "), std::string::npos) << result.err;
    }
}

// A scaled FITS (BSCALE 2) cut short while its samples are read: said to be
// so, not taken for a fault of the disk.
TEST_F(ChangingInput, ScaledFitsCutShortWhileRead) {
    if (!quor::test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (ptrace is forbidden)";
    const int width = 800, height = 600;
    std::vector<std::int64_t> samples(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int64_t>((i * 7919) % 6000) - 3000;
    std::vector<std::string> cards = quor::test::fits_image_cards(16, {width, height});
    cards.push_back(quor::test::fits_card("BSCALE", "2.0"));
    cards.push_back(quor::test::fits_card("BZERO", "100.0"));
    const std::string input = folder.file("scaled.fits");
    const std::string bytes = quor::test::fits_header(cards) + quor::test::fits_integer_data(16, samples);
    write_bytes(input, bytes);
    const std::uint64_t cut_at = quor::test::fits_block + 60000;
    const std::string output = folder.file("out.png");

    // Held before each read of the input, so that the cut comes while the
    // samples are read: the reader reads them in blocks of 2^16 (128 KiB of
    // 16-bit samples), opening the file reads much less at a time.
    const ChildOptions options = batch({input, output}, input, {"pread64:delay_enter=100000"});
    const pid_t pid = quor::test::start_child(options);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool cut = false;
    while (!ended(pid, status)) {
        if (!cut && is_held_reading(pid, 100000)) {
            std::filesystem::resize_file(input, cut_at);
            cut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ChildResult result = result_of(status, options);
    ASSERT_TRUE(cut) << "the samples were not seen read: " << result.err;
    EXPECT_TRUE(result.exited && result.status == 1) << result.err;
    EXPECT_NE(result.err.find("FAILED: the file became shorter while it was read"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// Files that end before their picture does, or whose picture data is
// damaged: refused in words that say so, never finished as a picture, and
// nothing of a library's own on the standard error.
struct Unfinished {
    const char* name;
    const char* extension;
    double kept;          // the part of the file kept
    bool flipped;         // a byte in the middle of the file inverted
    bool rechecked;       // and its PNG chunk's CRC made to match again
    const char* refusal;  // after "FAILED: "
};

// Makes the CRC of the PNG chunk that holds byte `at` match its content.
void recompute_png_crc(std::string& png, std::size_t at) {
    const auto number = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(png[i + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(png[i + 2])) << 8 |
               static_cast<unsigned char>(png[i + 3]);
    };
    for (std::size_t chunk = 8; chunk + 12 <= png.size();) {
        const std::size_t length = number(chunk);
        if (at < chunk + 12 + length) {
            const auto* type = reinterpret_cast<const Bytef*>(png.data() + chunk + 4);
            const uLong crc = ::crc32(0, type, static_cast<uInt>(length + 4));
            for (int i = 0; i < 4; ++i) png[chunk + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
            return;
        }
        chunk += 12 + length;
    }
}

const char* const incomplete = "the file is incomplete: it ends before the picture does";

class UnfinishedInput : public ChangingInput, public ::testing::WithParamInterface<Unfinished> {};

TEST_P(UnfinishedInput, IsRefusedInItsOwnLine) {
    const Unfinished& c = GetParam();
    const std::string whole = aside.file(std::string("whole") + c.extension);
    ASSERT_TRUE(cv::imwrite(whole, quor::test::star_field(400, 300)));
    std::string bytes = read_bytes(whole);
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.kept));
    if (c.flipped) bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    if (c.rechecked) recompute_png_crc(bytes, bytes.size() / 2);
    const std::string input = folder.file(std::string("capture") + c.extension);
    write_bytes(input, bytes);
    const std::string output = folder.file("out.png");

    const ChildResult result = quor::test::run_child(batch({input, output}));
    EXPECT_TRUE(result.exited && result.status == 1) << result.err;
    EXPECT_NE(result.err.find(std::string("FAILED: ") + c.refusal), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    // Every line is one of the report's.
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[1/1] ", 0), 0u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnfinishedInput,
    ::testing::Values(Unfinished{"JpegFirstHalf", ".jpg", 0.5, false, false, incomplete},
                      Unfinished{"JpegWithoutItsEnd", ".jpg", 0.999, false, false, incomplete},
                      Unfinished{"PngFirstHalf", ".png", 0.5, false, false, incomplete},
                      Unfinished{"PngWithoutItsLastChunk", ".png", 0.99, false, false, incomplete},
                      Unfinished{"PngWithADamagedPictureChunk", ".png", 1.0, true, false,
                                 "the file is damaged: its IDAT chunk fails its check (CRC)"},
                      // libpng's own words, in the report's line.
                      Unfinished{"PngWithDamagedPictureData", ".png", 1.0, true, true,
                                 "the PNG is damaged and cannot be decoded ("}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
