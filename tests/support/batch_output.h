#pragma once

// What quor-batch writes for a picture: the finish that every batch picture
// is, at the full size, without a stretch, replacing an existing file.

#include <string>

#include "finish/finish.h"
#include "imageio/image_io.h"
#include "processing/adjustment_values.h"

namespace quor::test {

inline void finish_as_quor_batch(const std::string& input, const std::string& path, const AdjustmentValues& values) {
    const imageio::InputFile file(input);
    FinishProgress progress;
    finish_picture(PictureFile{file}, {path, values, imageio::IfExists::replace}, progress);
}

}  // namespace quor::test
