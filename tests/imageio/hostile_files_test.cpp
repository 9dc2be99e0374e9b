// Every damaged or hostile file ends in a clear refusal, never a crash, a
// huge allocation or a picture made of garbage.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "imageio/testing/image_io.h"
#include "support/hostile_files.h"
#include "support/refusal.h"
#include "support/temp_folder.h"

namespace {

TEST(HostileFiles, EachIsRefusedWithAClearReason) {
    quor::test::TempFolder folder;
    for (const quor::test::HostileFile& hostile : quor::test::hostile_files(folder.path())) {
        SCOPED_TRACE(hostile.name);
        const std::string path = folder.file(hostile.name);
        hostile.make(path);
        const ::testing::AssertionResult result = quor::test::refused(quor::imageio::load_image, path, hostile.expected);
        EXPECT_TRUE(result);
        EXPECT_GT(std::string(result.message()).size(), 10u) << "a clear reason, not a code";
    }
}

// However memory runs out (an allocation that fails, a string or vector
// asked to grow beyond what it can ever hold, OpenCV's allocator), the
// words are the memory refusal's, with the picture's size where it is
// known; anything else stays "unexpected".
TEST(MemoryWords, EveryWayMemoryRunsOutIsRefusedInWords) {
    const auto thrown = [](auto make) -> std::string {
        try {
            make();
        } catch (const std::exception& e) {
            return quor::imageio::failure_reason(e, cv::Size(640, 480), 2'000'000'000);
        }
        return "nothing thrown";
    };
    const struct {
        const char* name;
        std::string reason;
    } cases[] = {
        {"allocation", thrown([] { throw std::bad_alloc(); })},
        {"array length", thrown([] { throw std::bad_array_new_length(); })},
        {"string too long", thrown([] {
             std::string text;
             text.reserve(text.max_size() + 1);
         })},
        {"vector too long", thrown([] { std::vector<double>(std::vector<double>().max_size() + 1); })},
        {"OpenCV", thrown([] { throw cv::Exception(cv::Error::StsNoMem, "out of memory", "f", "file", 1); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reason.rfind("a 640 x 480 picture needs about 2.0 GB of memory; ", 0), 0u) << c.reason;
    }
    EXPECT_NE(thrown([] { throw std::logic_error("a bug"); }).find("an unexpected error occurred (a bug)"), std::string::npos);
}

}  // namespace
