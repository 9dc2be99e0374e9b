// The window's refusals, in the words of the shared table that quor-batch
// gives too: each in a message box and on the standard error stream, naming
// the file once, with the window left as it was.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "support/qt_dialogs.h"
#include "support/refusal_cases.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::occurrences;

TEST(RefusalWords, SameAsQuorBatchNamingTheFileOnce) {
    quor::test::TempFolder folder;
    for (const quor::test::RefusalCase& c : quor::test::refusal_cases()) {
        if (!c.in_window) continue;
        SCOPED_TRACE(c.name);
        QUOR w;
        QPushButton* load = quor::test::button(w, quor::buttons::load);
        const std::string input = folder.file(c.input);
        if (c.make_input && !std::filesystem::exists(input)) c.make_input(input);
        std::string chosen = input;
        if (!c.output.empty()) {
            quor::test::choose_file(load, input);
            ASSERT_FALSE(quor::test::empty_panels(w));
            chosen = folder.file(c.output);
        }
        const quor::test::Warning warning = quor::test::capture_warning([&] {
            quor::test::choose_file(c.output.empty() ? load : quor::test::button(w, quor::buttons::save), chosen);
        });
        ASSERT_TRUE(warning.shown);
        const std::string text = warning.text.toStdString();
        const std::string& err = warning.err;

        // "Could not load "FILE". Reason, as a sentence." in the box and on
        // the standard error stream: the reasons are quor-batch's, each
        // made a sentence of its own.
        const std::string words = quor::test::in_sentence(text, c.words);
        EXPECT_NE(text.find(words), std::string::npos) << text;
        EXPECT_NE(err.find(words), std::string::npos) << err;
        EXPECT_TRUE(quor::test::well_formed_sentences(text)) << text;
        const std::size_t line = err.find("Could not ");
        EXPECT_TRUE(quor::test::well_formed_sentences(err.substr(line, err.find('\n', line) - line))) << err;
        EXPECT_EQ(occurrences(text, chosen), 1) << text;
        EXPECT_EQ(occurrences(err, chosen), 1) << err;
        if (c.output.empty()) {
            quor::test::refresh(w);
            EXPECT_TRUE(quor::test::empty_panels(w)) << "nothing was loaded";
        } else {
            EXPECT_FALSE(std::filesystem::exists(chosen)) << "nothing was written";
        }
    }
}

// Lowers this process's address-space limit to what it maps now plus
// `headroom` bytes, for as long as it lives.
class AddressSpaceRoom {
public:
    explicit AddressSpaceRoom(rlim_t headroom) {
        ::getrlimit(RLIMIT_AS, &previous_);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lowered = previous_;
        lowered.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        ok_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceRoom() { ::setrlimit(RLIMIT_AS, &previous_); }
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    bool ok_ = false;
};

// A picture that loads but whose full-size chain does not fit is refused
// when saving, before the chain runs, with its size and the memory needed.
TEST(RefusalWords, SaveRefusedBeforeTheChainWhenMemoryIsShort) {
    if (quor::test::under_address_sanitizer) GTEST_SKIP() << quor::test::no_address_space_limit_under_asan;
    quor::test::TempFolder folder;
    QUOR w;
    ASSERT_TRUE(cv::imwrite(folder.file("big.png"), quor::test::random_bgr(3000, 2000)));
    quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("big.png"));
    ASSERT_FALSE(quor::test::empty_panels(w));

    QString text;
    {
        const AddressSpaceRoom room(rlim_t{150} << 20);
        ASSERT_TRUE(room.ok());
        text = quor::test::capture_warning([&] {
                   quor::test::choose_file(quor::test::button(w, quor::buttons::save), folder.file("result.png"));
               }).text;
    }
    EXPECT_TRUE(text.contains("A 3000 x 2000 picture needs about ")) << text.toStdString();
    EXPECT_TRUE(text.contains(" are available: close other programs, or use a smaller picture")) << text.toStdString();
    EXPECT_FALSE(std::filesystem::exists(folder.file("result.png")));
}

}  // namespace
