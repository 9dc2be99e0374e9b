// quor-batch saving where attribute flags (chattr) forbid part of a save: an
// append-only folder takes new files but lets none be replaced or removed,
// an immutable file cannot be replaced. A save they would stop halfway is
// refused in words before anything is written, and leaves the folder as it
// was. Setting the flags needs root and a file system that has them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::folder_entries;
using quor::test::read_bytes;
using quor::test::TempFolder;

// chattr on `path`; false where it cannot be set.
bool chattr(const std::string& flags, const std::string& path) {
    ChildOptions options;
    options.args = {"/usr/bin/chattr", flags, path};
    const ChildResult result = quor::test::run_child(options);
    return result.exited && result.status == 0;
}

// A flag set for the scope's lifetime, cleared before the folder goes.
class Flag {
public:
    Flag(std::string flag, std::string path) : flag_(std::move(flag)), path_(std::move(path)) {
        set_ = chattr("+" + flag_, path_);
    }
    ~Flag() {
        if (set_) chattr("-" + flag_, path_);
    }
    bool set() const { return set_; }

private:
    std::string flag_, path_;
    bool set_ = false;
};

struct FlagCase {
    const char* name;
    const char* flag;       // "a" or "i"
    bool on_folder;         // else on the old output
    bool existing;          // an old output is there, and --overwrite is given
    bool unnamed_files;     // the file system creates unnamed files
    const char* refusal;    // nullptr: written
};

class AttributeFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(AttributeFlags, ASaveTheyWouldStopIsRefusedBeforeWriting) {
    const FlagCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "setting attribute flags (chattr) needs root";
#ifdef QUOR_BATCH_EMULATED
    // The seccomp filter that takes unnamed files away would act on the emulator.
    if (!c.unnamed_files) GTEST_SKIP() << "a file system without unnamed files cannot be made for an emulated run";
#endif
    TempFolder folder, aside;
    const std::string input = aside.file("m31.png");
    ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(90, 60)));
    const std::string output = folder.file("out.png");
    if (c.existing) ASSERT_TRUE(cv::imwrite(output, quor::test::star_field(30, 20, 3)));
    const std::string old_output = c.existing ? read_bytes(output) : "";

    const Flag flag(c.flag, c.on_folder ? folder.path().string() : output);
    if (!flag.set()) GTEST_SKIP() << "chattr +" << c.flag << " is not available here";
    const std::vector<std::string> before = folder_entries(folder.path());

    ChildOptions options;
    options.args = {QUOR_BATCH_BINARY, input, output};
    if (c.existing) options.args.push_back("--overwrite");
    options.refuse_unnamed_files = !c.unnamed_files;
    options.stderr_path = aside.file("stderr");
    const ChildResult result = quor::test::run_child(options);

    if (c.refusal == nullptr) {
        EXPECT_TRUE(result.exited && result.status == 0) << result.err;
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"out.png"});
        return;
    }
    EXPECT_TRUE(result.exited && result.status == 1) << result.err;
    EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    EXPECT_EQ(folder_entries(folder.path()), before) << result.err;  // no temporary file left
    if (c.existing) {
        EXPECT_EQ(read_bytes(output), old_output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, AttributeFlags,
    ::testing::Values(
        FlagCase{"ReplaceInAppendOnlyFolder", "a", true, true, true, "the folder is append-only (chattr +a)"},
        FlagCase{"ReplaceInAppendOnlyFolderWithoutUnnamedFiles", "a", true, true, false,
                 "the folder is append-only (chattr +a)"},
        FlagCase{"NewFileInAppendOnlyFolder", "a", true, false, true, nullptr},
        FlagCase{"NewFileInAppendOnlyFolderWithoutUnnamedFiles", "a", true, false, false,
                 "the folder is append-only (chattr +a)"},
        FlagCase{"ReplaceImmutableFile", "i", false, true, true, "the file is immutable (chattr +i)"},
        FlagCase{"ReplaceAppendOnlyFile", "a", false, true, true, "the file is append-only (chattr +a)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
