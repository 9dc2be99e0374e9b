// Every damaged or hostile file ends in a clear refusal, never a crash, a
// huge allocation or a picture made of garbage.

#include <gtest/gtest.h>

#include "imageio/image_io.h"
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

}  // namespace
