#pragma once

// The one step between parsing quor-batch's command line and its run that
// reads files: the values of --settings-from, the names of --files-from,
// and the pictures of a folder given as an input. Its refusals are usage
// errors, made before any picture is read or any output written.

#include <optional>

#include "batch/options.h"

namespace quor::batch {

// Completes `settings` as parse left them:
// - --settings-from FILE: the recipe FILE records gives the values, and the
//   value options given on the command line, wherever they stand, change
//   single ones; its stretch, unless --stretch is given;
// - --files-from FILE: its names follow the command line's inputs;
// - a folder among the inputs (many-inputs form with --output-dir only)
//   stands for the picture files directly inside it (imageio's
//   is_picture_name, hidden ones left out), in byte order;
// - the two-name form: an input or an output that is a folder is refused,
//   and so is an output that --suffix would make its own input.
// Returns the usage error that stops the run, or nothing.
std::optional<UsageError> complete_settings(Settings& settings);

}  // namespace quor::batch
