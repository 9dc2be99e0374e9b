// The window's refusals, in the words of the shared table that quor-batch
// gives too: each in a message box and on the standard error stream, naming
// the file once, with the window left as it was.

#include <gtest/gtest.h>

#include <QPushButton>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "support/message_box.h"
#include "support/qt_dialogs.h"
#include "support/refusal_cases.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "ui/quor.h"

namespace {

using quor::test::occurrences;

TEST(RefusalWords, SameAsQuorBatchNamingTheFileOnce) {
    quor::test::TempFolder folder;
    for (const quor::test::RefusalCase& c : quor::test::refusal_cases()) {
        if (!c.in_window) continue;
        SCOPED_TRACE(c.name);
        QUOR w;
        const std::string input = folder.file(c.input);
        if (c.make_input && !std::filesystem::exists(input)) c.make_input(input);
        std::string chosen = input;
        if (!c.output.empty()) {
            quor::test::choose_file(w.load_btn, input);
            ASSERT_FALSE(w.image.empty());
            chosen = folder.file(c.output);
        }
        const auto shown = quor::test::capture_next_message_box();
        ::testing::internal::CaptureStderr();
        quor::test::choose_file(c.output.empty() ? w.load_btn : w.save_btn, chosen);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string text = shown->toStdString();

        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        EXPECT_NE(err.find(c.words), std::string::npos) << err;
        EXPECT_EQ(occurrences(text, chosen), 1) << text;
        EXPECT_EQ(occurrences(err, chosen), 1) << err;
        if (c.output.empty()) {
            EXPECT_TRUE(w.image.empty()) << "nothing was loaded";
        } else {
            EXPECT_FALSE(std::filesystem::exists(chosen)) << "nothing was written";
        }
    }
}

}  // namespace
