// The window meeting protected and unusual files through its real dialogs:
// a confirmed save over a file with an ACL and extended attributes, and a
// named pipe chosen in the open dialog.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "imageio/image_io.h"
#include "processing/chain.h"
#include "processing/recipe.h"
#include "support/file_helpers.h"
#include "support/file_protections.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "ui/quor.h"

namespace {

using quor::test::TempFolder;

// A button of the window, found by its caption as a user finds it.
QPushButton* button(QWidget& window, const char* caption) {
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->text() == caption) return b;
    ADD_FAILURE() << "no button \"" << caption << "\"";
    return nullptr;
}

// Qt's save dialog asks before it returns an existing file; the user
// answers yes, and the file is replaced. The picture is the chain's result
// under the window's start values, and the file keeps its deny ACL and its
// attributes, as stat, getfacl and getfattr report them.
TEST(ConfirmedSave, ReplacingKeepsTheOldFilesAclAndAttributes) {
    TempFolder folder;
    TempFolder aside;
    if (const std::string missing = quor::test::acl_tools_missing(folder.path()); !missing.empty())
        GTEST_SKIP() << missing;
    QUOR w;
    const cv::Mat picture = quor::test::star_field(40, 30);
    ASSERT_TRUE(cv::imwrite(folder.file("m42.png"), picture));
    quor::test::choose_file(button(w, "Load Original Image"), folder.file("m42.png"));

    const std::string target = folder.file("result.fits");
    quor::test::write_bytes(target, "the old picture");
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
    ASSERT_TRUE(quor::test::run_tool({"/usr/bin/setfacl", "-m", "u:nobody:---", target}));
    ASSERT_TRUE(quor::test::run_tool({"/usr/bin/setfattr", "-n", "user.origin", "-v", "observatory", target}));
    const quor::test::FileProtections before = quor::test::protections_of(target, aside.file("report"));

    QString question;
    quor::test::on_next_dialog<QFileDialog>([&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(target));
        quor::test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        QMetaObject::invokeMethod(d, "accept");
    });
    button(w, "Save Processed Image")->click();

    EXPECT_TRUE(question.contains("already exists")) << question.toStdString();
    const std::string expected = aside.file("expected.fits");
    // What the window writes: the picture, and the recipe of its controls.
    quor::imageio::save_image(expected, quor::process_image(picture, {}), quor::imageio::IfExists::replace,
                              {{}, quor::recipe_text({}), quor::program_and_version()});
    EXPECT_TRUE(quor::test::read_bytes(target) == quor::test::read_bytes(expected)) << "the new picture";
    EXPECT_EQ(quor::test::protections_of(target, aside.file("report")), before);
}

// Opens the write end of a named pipe once `after` has passed, for as long
// as it lives. A reader stuck waiting for a writer is then let go (and
// reads an empty file), so a load that hangs on the pipe fails the test
// instead of holding it forever.
class PipeRelease {
public:
    PipeRelease(std::string pipe, std::chrono::milliseconds after)
        : pipe_(std::move(pipe)), thread_([this, after] { run(after); }) {}
    ~PipeRelease() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool released() const { return released_; }

private:
    void run(std::chrono::milliseconds after) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, after, [this] { return stop_; })) return;
        // O_NONBLOCK: the open fails at once while no reader waits.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
            const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            released_ = true;
            ::close(fd);
        }
    }

    std::string pipe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// The window's load takes the library's path, which refuses anything but a
// regular file before opening it: a named pipe is refused at once, in
// words, whichever reader its name picks.
TEST(LoadNamedPipe, IsRefusedInWords) {
    TempFolder folder;
    for (const char* name : {"pipe.png", "pipe.fits"}) {
        SCOPED_TRACE(name);
        QUOR w;
        const std::string pipe = folder.file(name);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const PipeRelease release(pipe, std::chrono::seconds(10));
        const quor::test::Warning warning =
            quor::test::capture_warning([&] { quor::test::choose_file(button(w, "Load Original Image"), pipe); });
        EXPECT_FALSE(release.released()) << "the load waited on the pipe";
        EXPECT_TRUE(quor::test::names(warning, pipe));
        EXPECT_TRUE(warning.text.contains("This is a named pipe (FIFO), not a picture file")) << warning.text.toStdString();
    }
}

}  // namespace
