#pragma once

// What quor-batch writes for a finished picture: the save that every batch
// save is, with the recipe of the values and the program's name that FITS
// and 16-bit TIFF files record.

#include <string>

#include <opencv2/core.hpp>

#include "imageio/image_io.h"
#include "processing/adjustment_values.h"
#include "processing/recipe.h"

namespace quor::test {

inline void save_as_quor_batch(const std::string& path, const cv::Mat& finished, const AdjustmentValues& values,
                               const imageio::SourceHeader& header = {}) {
    imageio::save_image(path, finished, imageio::IfExists::replace,
                        {header, recipe_text(values), program_and_version()});
}

}  // namespace quor::test
