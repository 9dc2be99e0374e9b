// Which file an output name is, as the file system says: two inputs whose
// outputs are one file through a link or through a folder that ignores case
// (an SD card), an output that is its own input under another spelling, and
// something other than a regular file under an output's name. The real
// quor-batch, with the same outcome for every --jobs.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "processing/chain.h"
#include "support/case_insensitive_folder.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::folder_entries;
using quor::test::read_bytes;
using quor::test::same_pixels;
using quor::test::TempFolder;
using quor::test::write_bytes;

class Collisions : public ::testing::Test {
protected:
    ChildResult batch(const std::vector<std::string>& args) const {
        ChildOptions options;
        options.args = {QUOR_BATCH_BINARY};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stderr_path = aside.file("stderr");
        return quor::test::run_child(options);
    }
    // Two different pictures.
    std::string picture(const std::string& path, int seed) const {
        EXPECT_TRUE(cv::imwrite(path, quor::test::star_field(60 + seed, 40, seed)));
        return path;
    }
    static cv::Mat finished(const std::string& input) { return quor::process_image(cv::imread(input), {}); }

    TempFolder folder;
    TempFolder aside;
};

// With --output-dir out, where out/b.png is a link to a.png, the outputs of
// a.png and b.png are one file: the second input fails in words, and the
// file holds the first one's picture.
TEST_F(Collisions, TwoOutputsOneFileThroughALink) {
    const std::string a = picture(folder.file("a.png"), 1);
    const std::string b = picture(folder.file("b.png"), 2);
    for (const char* option : {"--overwrite", "--skip-existing", "--quiet"}) {
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(option) + " --jobs " + jobs);
            const std::filesystem::path out = folder.path() / (std::string("out") + option + jobs);
            std::filesystem::create_directory(out);
            std::filesystem::create_symlink("a.png", out / "b.png");
            const ChildResult run = batch({option, "--jobs", jobs, "--output-dir", out.string(), "--to", "png", a, b});
            ASSERT_TRUE(run.exited);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("[2/2] " + b + ": FAILED: " + (out / "b.png").string() +
                                   " already belongs to another input of this run"),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(same_pixels(cv::imread((out / "a.png").string()), finished(a)));
            EXPECT_TRUE(std::filesystem::is_symlink(out / "b.png"));
        }
    }
}

// On an SD card's exFAT, one/a.png and two/A.png into one output folder are
// one output: the second fails with or without --overwrite, whatever --jobs,
// and the one file left is the first's. And an output that is its own input
// under another spelling is never written over.
TEST_F(Collisions, AFolderThatIgnoresCase) {
    quor::test::CaseInsensitiveFolder card;
    if (!card.missing().empty()) GTEST_SKIP() << card.missing();
    std::filesystem::create_directories(folder.path() / "one");
    std::filesystem::create_directories(folder.path() / "two");
    const std::string first = picture(folder.file("one/a.png"), 1);
    const std::string second = picture(folder.file("two/A.png"), 2);
    for (const char* option : {"--overwrite", "--skip-existing", "--quiet"}) {
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(option) + " --jobs " + jobs);
            const std::string out = card.file("out");
            std::filesystem::remove_all(out);
            const ChildResult run = batch({option, "--jobs", jobs, "--output-dir", out, "--to", "png", first, second});
            ASSERT_TRUE(run.exited);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("[2/2] " + second + ": FAILED: " + out + "/A.png already belongs to another input of this run"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(folder_entries(out), std::vector<std::string>{"a.png"});
            EXPECT_TRUE(same_pixels(cv::imread(out + "/a.png"), finished(first)));
        }
    }
    const std::string input = picture(card.file("X.PNG"), 3);
    const std::string before = read_bytes(input);
    for (const char* jobs : {"1", "2"}) {
        const ChildResult run = batch({"--overwrite", "--jobs", jobs, input, card.file("x.png")});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("FAILED: the output is the input itself"), std::string::npos) << run.err;
        EXPECT_EQ(read_bytes(input), before);
    }
}

// Only a regular file under an output's name is a picture done before:
// anything else fails in words with every option, and stays as it was.
TEST_F(Collisions, OnlyARegularFileIsAnOutputDoneBefore) {
    const std::string input = picture(folder.file("m31.png"), 1);
    const std::string out = folder.file("out");
    std::filesystem::create_directory(out);
    const std::string fifo = out + "/fifo.png", socket_name = out + "/socket.png", dir = out + "/dir.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directory(dir);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_name.size(), sizeof address.sun_path);
    socket_name.copy(address.sun_path, socket_name.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    write_bytes(out + "/file.png", "done before");
    const struct {
        std::string output;
        std::string says;  // after the output's name; empty: skipped
    } cases[] = {
        // Named as the output of the two-name form, a folder is a usage
        // error before anything is read.
        {dir, " is a folder: to write into it, use --output-dir " + dir + " --to EXT"},
        {fifo, " exists and is not a regular file (a named pipe): choose another output name"},
        {socket_name, " exists and is not a regular file (a socket): choose another output name"},
        {out + "/file.png", ""},
    };
    for (const auto& c : cases) {
        for (const char* option : {"--skip-existing", "--overwrite", "--jobs=1"}) {
            SCOPED_TRACE(c.output + " " + option);
            const ChildResult run = batch({option, input, c.output});
            ASSERT_TRUE(run.exited);
            if (c.says.empty()) {
                const bool skipped = std::string(option) == "--skip-existing";
                EXPECT_EQ(run.status, std::string(option) == "--jobs=1" ? 1 : 0) << run.err;
                if (skipped) {
                    EXPECT_NE(run.err.find(": skipped: " + c.output + " exists"), std::string::npos) << run.err;
                }
                continue;
            }
            if (c.output == dir) {
                EXPECT_EQ(run.status, 2);
                EXPECT_EQ(run.err, "quor-batch: " + c.output + c.says + "\n");
                continue;
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "[1/1] " + input + ": FAILED: " + c.output + c.says + "\n");
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_socket(socket_name));
    ::close(sock);
    // A folder met through --output-dir points elsewhere than --output-dir.
    std::filesystem::create_directory(out + "/m31.png");
    const ChildResult run = batch({"--skip-existing", "--output-dir", out, "--to", "png", input});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(out + "/m31.png is a folder, not a picture"), std::string::npos) << run.err;
}

}  // namespace
