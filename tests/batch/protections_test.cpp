// quor-batch replacing files that are protected, reached through links, or
// are not files at all: the real binary, run as root and as an unprivileged
// user, with what protects each file read back by stat, getfacl and getfattr.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "support/batch_output.h"
#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/file_protections.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"

namespace {

using quor::test::ChildOptions;
using quor::test::ChildResult;
using quor::test::FileProtections;
using quor::test::read_bytes;
using quor::test::run_tool;
using quor::test::TempFolder;
using quor::test::write_bytes;

const std::string old_content = "the old picture, which must survive a refusal";

// A picture readable by everyone, the FITS file quor-batch makes of it with
// the default controls, and the ids of the users the cases need.
class Replace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the cases give files to other users and run quor-batch as one";
        if (const std::string missing = quor::test::acl_tools_missing(folder.path()); !missing.empty())
            GTEST_SKIP() << missing;
        std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
        input = folder.file("m31.png");
        ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(60, 40)));
        const std::string expected = aside.file("expected.fits");
        quor::test::finish_as_quor_batch(input, expected, {});
        new_file = read_bytes(expected);
    }

    // quor-batch, as root or as `nobody` with no other group; optionally on
    // a file system without unnamed files, where the new file is a hidden
    // named one until it is complete.
    ChildResult batch(const std::vector<std::string>& args, bool as_nobody, bool named_fallback = false) const {
        std::vector<std::string> line = {QUOR_BATCH_BINARY};
        line.insert(line.end(), args.begin(), args.end());
        ChildOptions options;
        options.args = as_nobody ? quor::test::as_user(nobody, nogroup, line) : line;
        options.stderr_path = aside.file("stderr");
        options.refuse_unnamed_files = named_fallback;
        return quor::test::run_child(options);
    }

    FileProtections protections(const std::string& path) const {
        return quor::test::protections_of(path, aside.file("report"));
    }

    TempFolder folder;
    TempFolder aside;  // expectations, captured streams and reports
    std::string input;
    std::string new_file;
    const uid_t nobody = quor::test::user_id("nobody", 65534);
    const gid_t nogroup = quor::test::group_id("nogroup", 65534);
    const gid_t users = quor::test::group_id("users", 100);  // a group nobody is not in
};

void give(const std::string& path, uid_t uid, gid_t gid, unsigned mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    if (!std::filesystem::is_symlink(path)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

void setfacl(const std::string& path, const std::string& entries) {
    ASSERT_TRUE(run_tool({"/usr/bin/setfacl", "-m", entries, path})) << entries;
}

enum class Expect {
    kept,      // the new picture, and stat, getfacl and getfattr report what they did before
    narrowed,  // the new picture, with less access than before, as `narrowed` says
    refused,   // the old file untouched, and the words `says` on stderr
};

struct ReplaceCase {
    const char* name;
    bool as_nobody;  // else as root
    // Makes the old file at `file` (its content is old_content) in `work`, a
    // folder nobody may write to, and returns the name to hand quor-batch.
    std::function<std::string(const std::string& work, const std::string& file)> prepare;
    Expect expect;
    const char* says = "";
    // For a narrowed file: what it must be now, given what it was.
    std::function<void(const FileProtections& before, FileProtections after)> narrowed = nullptr;
    bool named_fallback = false;  // without unnamed files (O_TMPFILE refused)
};

TEST_F(Replace, KeepsWhatProtectedTheOldFileOrNarrowsOrRefuses) {
    const uid_t nobody_id = nobody;
    const gid_t users_id = users, nogroup_id = nogroup;
    const std::vector<ReplaceCase> cases = {
        {"a 0600 file of another user, replaced by root", false,
         [=](const std::string&, const std::string& file) {
             give(file, nobody_id, nogroup_id, 0600);
             return file;
         },
         Expect::kept},
        {"a 0660 file with a deny ACL", false,
         [=](const std::string&, const std::string& file) {
             give(file, nobody_id, users_id, 0660);
             setfacl(file, "u:nobody:---");
             return file;
         },
         Expect::kept},
        {"a 0660 file with a deny ACL, without unnamed files", false,
         [=](const std::string&, const std::string& file) {
             give(file, nobody_id, users_id, 0660);
             setfacl(file, "u:nobody:---");
             return file;
         },
         Expect::kept, "", nullptr, true},
        // A new file takes its folder's default ACL; the old file had none,
        // and daemon no access, so the inherited entry must not stay.
        {"a folder whose default ACL the old file does not carry", false,
         [](const std::string& work, const std::string& file) {
             ::chmod(file.c_str(), 0600);
             EXPECT_TRUE(run_tool({"/usr/bin/setfacl", "-d", "-m", "u:daemon:rw-", work}));
             return file;
         },
         Expect::kept},
        {"user.* attributes, one of them binary", false,
         [](const std::string&, const std::string& file) {
             EXPECT_TRUE(run_tool({"/usr/bin/setfattr", "-n", "user.origin", "-v", "observatory night 12", file}));
             EXPECT_TRUE(run_tool({"/usr/bin/setfattr", "-n", "user.checksum", "-v", "0x00ff10", file}));
             return file;
         },
         Expect::kept},
        // nobody keeps its own file but cannot give it back to a group it
        // is not in: the new file lands in nobody's group, which must not
        // get the old group's rw, and the old group's members, now "other",
        // keep no more than they had.
        {"a group the writer is not in", true,
         [=](const std::string&, const std::string& file) {
             give(file, nobody_id, users_id, 0664);
             return file;
         },
         Expect::narrowed, "",
         [=](const FileProtections& before, FileProtections after) {
             EXPECT_EQ(after.uid, before.uid);
             EXPECT_EQ(after.gid, nogroup_id);
             EXPECT_EQ(after.mode, 0604u) << "rw-rw-r-- becomes rw----r--";
         }},
        // The same with an ACL: named entries keep their meaning; the
        // owning-group entry gives nothing, and "other" no more than it did.
        {"a group the writer is not in, with an ACL", true,
         [=](const std::string&, const std::string& file) {
             give(file, nobody_id, users_id, 0664);
             setfacl(file, "u:daemon:r--,g:root:rw-");
             return file;
         },
         Expect::narrowed, "",
         [=](const FileProtections& before, FileProtections after) {
             EXPECT_EQ(after.uid, before.uid);
             EXPECT_EQ(after.gid, nogroup_id);
             std::string acl = before.acl;
             const auto swap = [&acl](const std::string& from, const std::string& to) {
                 const std::size_t at = acl.find(from);
                 ASSERT_NE(at, std::string::npos) << from << " in\n" << acl;
                 acl.replace(at, from.size(), to);
             };
             swap("# group: " + std::to_string(users_id), "# group: " + std::to_string(nogroup_id));
             swap("group::rw-", "group::---");
             EXPECT_EQ(after.acl, acl);
         }},
        // An unprivileged user may replace another's file in a folder it
        // may write to, but the new file would be its own: refused.
        {"another user's file, replaced by nobody", true,
         [](const std::string&, const std::string& file) {
             give(file, 0, 0, 0644);
             return file;
         },
         Expect::refused, "the file belongs to root, and a new file made by this user would belong to this user"},
        // The links stay links; the file at the end of the chain gets the
        // new picture and keeps what protected it.
        {"a symbolic link chain", false,
         [=](const std::string& work, const std::string& file) {
             give(file, nobody_id, users_id, 0640);
             setfacl(file, "u:daemon:---");
             std::filesystem::create_directory(work + "/sub");
             std::filesystem::create_symlink("../" + std::filesystem::path(file).filename().string(), work + "/sub/second.fits");
             std::filesystem::create_symlink("sub/second.fits", work + "/first.fits");
             return work + "/first.fits";
         },
         Expect::kept},
        // A replace makes a new file under the name given: the other name
        // keeps the old file (and its content), as after any atomic save;
        // writing into the shared inode instead could leave it half written.
        {"a hard link", false,
         [=](const std::string& work, const std::string& file) {
             give(file, nobody_id, users_id, 0640);
             std::filesystem::create_hard_link(file, work + "/other-name.fits");
             return file;
         },
         Expect::kept},
    };

    int index = 0;
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(std::to_string(index) + ": " + c.name);
#ifdef QUOR_BATCH_EMULATED
        // The refusal of unnamed files is a seccomp filter on the process
        // that runs quor-batch: in an emulator, on the emulator, which
        // takes no filters from the program it runs.
        if (c.named_fallback) {
            ++index;
            continue;
        }
#endif
        const std::string work = folder.file("case-" + std::to_string(index++));
        std::filesystem::create_directory(work);
        give(work, nobody, nogroup, 0755);
        const std::string file = work + "/result.fits";
        write_bytes(file, old_content);
        const std::string named = c.prepare(work, file);
        const FileProtections before = protections(file);
        ASSERT_NE(before.attributes, "(the tool failed)");

        const ChildResult run = batch({"--overwrite", input, named}, c.as_nobody, c.named_fallback);
        const FileProtections after = protections(file);
        ASSERT_TRUE(run.exited);
        if (c.expect == Expect::refused) {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_TRUE(read_bytes(file) == old_content) << "the old file untouched";
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_bytes(file) == new_file) << "the new picture";
        EXPECT_EQ(std::filesystem::is_symlink(named), named != file);
        if (c.expect == Expect::kept) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(after.mode & ~before.mode, 0u) << "never wider: " << std::oct << after.mode;
            c.narrowed(before, after);
        }
        if (std::filesystem::exists(work + "/other-name.fits")) {
            EXPECT_EQ(read_bytes(work + "/other-name.fits"), old_content);
        }
    }
}

// The kernel's rule for shared folders, kept whether or not the machine
// enables it (fs.protected_symlinks), and widened to every folder others may
// write to, sticky or not: there, a link is followed only when it belongs
// to the runner or to the folder's owner. Otherwise anyone could plant a
// link under a name a root run is about to write and have it replace the
// link's target.
TEST_F(Replace, LinksInASharedFolderAreFollowedOnlyForTheRunnerOrTheFolderOwner) {
    const std::string shared = folder.file("shared");
    std::filesystem::create_directory(shared);
    const std::string victim = folder.file("victim.fits");
    const uid_t daemon = quor::test::user_id("daemon", 1);
    const struct {
        const char* name;
        uid_t link_owner;
        bool through_folder_link;  // reached as via/x.fits, where via -> shared
        bool followed;
    } cases[] = {
        {"the runner's link", 0, false, true},
        {"the folder owner's link", nobody, false, true},
        {"another user's link", daemon, false, false},
        {"another user's link, behind a link to the folder", daemon, true, false},
    };
    const struct {
        unsigned mode;
        const char* who;  // may write to the folder, in the refusal's words
    } folders[] = {{01777, "everyone"}, {0777, "everyone"}, {0775, "others"}};
    for (const auto& f : folders) {
        give(shared, nobody, nogroup, f.mode);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", folder mode " + std::to_string(f.mode));
            write_bytes(victim, old_content);
            const std::string link = shared + "/x.fits";
            std::filesystem::remove(link);
            std::filesystem::create_symlink(victim, link);
            give(link, c.link_owner, nogroup, 0);
            std::filesystem::remove(folder.file("via"));
            std::filesystem::create_symlink("shared", folder.file("via"));
            const ChildResult run =
                batch({"--overwrite", input, c.through_folder_link ? folder.file("via/x.fits") : link}, false);
            ASSERT_TRUE(run.exited);
            if (c.followed) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_TRUE(read_bytes(victim) == new_file);
            } else {
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_NE(run.err.find("goes through a symbolic link (" + link +
                                       ") that belongs to another user, in a folder " + f.who + " may write to"),
                          std::string::npos)
                    << run.err;
                EXPECT_EQ(read_bytes(victim), old_content) << "the target is untouched";
            }
            EXPECT_TRUE(std::filesystem::is_symlink(link));
        }
    }
}

// --output-dir is created by the walk a save makes: through another user's
// link in a shared folder it is refused before any folder is made at the
// link's target; the runner's own link is followed.
TEST_F(Replace, OutputDirThroughAnotherUsersLinkCreatesNothing) {
    const std::string shared = folder.file("st");
    std::filesystem::create_directory(shared);
    give(shared, nobody, nogroup, 01777);
    const std::string victim = folder.file("vic");
    std::filesystem::create_directory(victim);
    const uid_t daemon = quor::test::user_id("daemon", 1);
    for (const uid_t owner : {daemon, uid_t{0}}) {
        SCOPED_TRACE(owner);
        std::filesystem::remove_all(victim + "/new");
        std::filesystem::remove(shared + "/m");
        std::filesystem::create_symlink(victim, shared + "/m");
        give(shared + "/m", owner, nogroup, 0);
        const ChildResult run = batch({"--output-dir", shared + "/m/new/deeper", "--to", "png", input}, false);
        ASSERT_TRUE(run.exited);
        if (owner == 0) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(std::filesystem::exists(victim + "/new/deeper/m31.png"));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("FAILED: the output folder " + shared + "/m/new/deeper cannot be used: the name goes "
                               "through a symbolic link (" + shared + "/m) that belongs to another user"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(victim + "/new"));
    }
}

// A link to nothing is refused, as cp refuses it, with or without
// --overwrite: a save never creates a file the user did not name.
TEST(DanglingLink, IsRefusedAndNothingIsCreated) {
    TempFolder folder;
    TempFolder aside;
    const std::string input = folder.file("m31.png");
    ASSERT_TRUE(cv::imwrite(input, quor::test::star_field(30, 20)));
    std::filesystem::create_symlink("nowhere.fits", folder.file("missing-file.fits"));
    std::filesystem::create_symlink("no-folder/x.fits", folder.file("missing-folder.fits"));
    for (const char* name : {"missing-file.fits", "missing-folder.fits"}) {
        for (const bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(name) + (overwrite ? " with --overwrite" : ""));
            ChildOptions options;
            options.args = {QUOR_BATCH_BINARY, input, folder.file(name)};
            if (overwrite) options.args.insert(options.args.begin() + 1, "--overwrite");
            options.stderr_path = aside.file("stderr");
            const ChildResult run = quor::test::run_child(options);
            EXPECT_TRUE(run.exited);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("to a file that does not exist, and a save does not write through a dangling link"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(quor::test::folder_entries(folder.path()),
                      (std::vector<std::string>{"m31.png", "missing-file.fits", "missing-folder.fits"}));
        }
    }
}

// A named pipe with no writer would hold a reader's open() forever. It is
// refused at once, in words, whichever reader its name picks; the deadline
// only stops a hanging run.
TEST(NamedPipe, AsInputIsRefusedInWords) {
    TempFolder folder;
    TempFolder aside;
    for (const char* name : {"pipe.png", "pipe.fits"}) {
        SCOPED_TRACE(name);
        const std::string pipe = folder.file(name);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        ChildOptions options;
        options.args = {QUOR_BATCH_BINARY, pipe, folder.file("out.png")};
        options.stderr_path = aside.file("stderr");
        bool hung = false;
        const ChildResult run = quor::test::run_child_within(options, std::chrono::seconds(20), hung);
        ASSERT_FALSE(hung) << "quor-batch waited on the pipe";
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("[1/1] " + pipe + ": FAILED: this is a named pipe (FIFO), not a picture file"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder.file("out.png")));
    }
}

}  // namespace
