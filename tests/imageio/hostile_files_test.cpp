// Every damaged or hostile file ends in a clear refusal, never a crash, a
// huge allocation or a picture made of garbage.

#include <gtest/gtest.h>

#include "imageio/image_io.h"
#include "support/hostile_files.h"
#include "support/temp_folder.h"

namespace {

TEST(HostileFiles, EachIsRefusedWithAClearReason) {
    quor::test::TempFolder folder;
    for (const quor::test::HostileFile& hostile : quor::test::hostile_files(folder.path())) {
        SCOPED_TRACE(hostile.name);
        const std::string path = folder.file(hostile.name);
        hostile.make(path);
        try {
            quor::imageio::load_image(path);
            ADD_FAILURE() << "loaded without complaint";
        } catch (const quor::imageio::ImageIoError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_GT(e.reason().size(), 10u) << e.reason();
            EXPECT_NE(e.reason().find(hostile.expected), std::string::npos) << e.reason();
        }
    }
}

}  // namespace
