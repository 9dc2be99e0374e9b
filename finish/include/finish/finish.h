#pragma once

// Finishing one picture, the one way the window's save and quor-batch's
// pictures both take: the picture at hand (loaded from its file, or held
// already), the memory check, the chain, the notes a file records, and the
// save. Everything goes through the file library and the chain; what goes
// wrong is thrown, for each caller to put in its own words.

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/stretch_curve.h"
#include "imageio/image_io.h"
#include "processing/adjustment_values.h"

namespace quor {

// What a picture's header announced before it was loaded: its size, and
// the memory a whole run of it needs (run_memory_bytes with the reader's
// loading need).
struct AnnouncedPicture {
    cv::Size size;
    std::uint64_t need = 0;
};

// A picture loaded by the finish from a file opened before (quor-batch's).
struct PictureFile {
    const imageio::InputFile& input;
    // The curve the samples go through as they load (quor-batch's --stretch).
    std::optional<imageio::StretchRequest> stretch = {};
    // The 500 x 500 preview instead of the full size: no memory is checked
    // beyond what loading checks itself, and the file keeps none of the
    // source's header, which describes the full-size picture only.
    bool preview = false;
    // Where the header told the size: a full-size finish is then refused
    // for memory before anything is decoded; otherwise once the picture is
    // loaded.
    std::optional<AnnouncedPicture> announced = {};
};

// A picture loaded before, with its file's header, which its holder keeps
// beside the finish (the window's, for its preview).
struct HeldPicture {
    const cv::Mat& image;
    const imageio::SourceHeader& header;
};

// What is written, and how.
struct FinishTarget {
    std::string path;
    AdjustmentValues values;
    imageio::IfExists if_exists = imageio::IfExists::replace;
};

// What a finish has learnt of the picture so far, for the words of its
// failure (imageio::failure_reason): the picture's size and the memory the
// run needs, each left as it was while unknown.
struct FinishProgress {
    cv::Size size;
    std::uint64_t need = 0;
};

// Finishes `source` into `target.path`:
//   a PictureFile is loaded (through its stretch) and, for the preview,
//   fitted to it; at the full size it is refused when the run cannot have
//   the memory it needs, before loading where the size was announced and
//   once loaded otherwise, the refusal naming the input file; then it is
//   checked for its save (imageio::require_savable);
//   a HeldPicture is checked for its save, then for the memory the chain and
//   the save need beside it (it stays alive), the refusal naming the output;
// then the chain runs on the picture with `target.values`, and the result is
// saved with its notes: the source's header (none for a preview), the recipe
// of the values and the curve, the program's name, and for a curve that
// --stretch auto chose (or declined) a line of history saying so.
// Returns the curve the samples went through: the one asked for, the one
// auto chose, or nothing. Throws what the steps throw (an ImageIoError,
// of kind memory or exists where it is one, and whatever an allocation
// throws), with `progress` as far as it got.
std::optional<sample::StretchCurve> finish_picture(const std::variant<PictureFile, HeldPicture>& source,
                                                   const FinishTarget& target, FinishProgress& progress);

}  // namespace quor
