#pragma once

// What finishing a picture is in a run of quor-batch: the checks made
// before (the output folder, an existing output, the output's format, the
// memory the picture's header announces) and the work (load, the chain,
// save), with every failure in the words of its report.

#include "batch/options.h"
#include "batch/run.h"

namespace quor::batch {

// The steps for `settings`' pictures; `settings` must outlive them.
Steps picture_steps(const Settings& settings);

// The whole run of `settings`: the pictures with their reports, and after
// more than one the closing line. Returns the exit status: 0 when every
// picture was written or skipped, exit_failed_picture otherwise.
int finish_pictures(const Settings& settings);

}  // namespace quor::batch
