#pragma once

// What quor-batch's library offers its tests about names besides names.h:
// the rule output_for follows in a folder, on its own. No program includes
// it.

#include <string>

namespace quor::batch {

// The output that --output-dir and --to give an input: in `folder`, the
// input's file name without its last extension, then `extension` (without
// its dot).
std::string output_in_folder(const std::string& folder, const std::string& input, const std::string& extension);

}  // namespace quor::batch
