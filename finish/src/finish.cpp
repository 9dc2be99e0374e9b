#include "finish/finish.h"

#include <utility>

#include "finish/run_memory.h"
#include "imageio/memory.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "processing/recipe.h"

namespace quor {
namespace {

// The picture the chain is to run on, and what its file gave with it.
struct AtHand {
    cv::Mat picture;
    imageio::SourceHeader header;
    // The curve the samples went through, and whether --stretch auto was
    // asked to choose it (a file's history then says what it chose).
    std::optional<sample::StretchCurve> stretch;
    bool automatic = false;
};

AtHand load(const PictureFile& file, const std::string& output, FinishProgress& progress) {
    // A full-size finish is refused before anything is decoded when the
    // picture the header announces cannot be processed in the memory there
    // is; the preview needs little beyond loading, which checks for itself.
    if (file.announced && !file.preview) {
        progress = {file.announced->size, file.announced->need};
        imageio::require_memory(file.input.path(), progress.size, progress.need);
    }
    imageio::LoadedPicture loaded = imageio::load_picture(file.input, file.stretch);
    AtHand at_hand{std::move(loaded.image), {}, loaded.stretch, file.stretch && file.stretch->automatic};
    progress.size = at_hand.picture.size();
    if (file.preview) {
        at_hand.picture = fit_for_preview(at_hand.picture);
    } else {
        // A FITS output keeps its source's header, which describes the
        // full-size picture only: a preview, resized, keeps none of it.
        at_hand.header = std::move(loaded.header);
        if (!file.announced) {
            progress.need = run_memory_bytes(progress.size, output, false, 0);
            imageio::require_memory(file.input.path(), progress.size, progress.need);
        }
    }
    imageio::require_savable(output, at_hand.picture.size());
    return at_hand;
}

AtHand hold(const HeldPicture& held, const std::string& output, FinishProgress& progress) {
    // The full-size chain and the save, beside the held picture, which
    // stays: a picture that cannot be processed in the memory there is gets
    // refused before the chain starts, not after minutes of work. The
    // picture is held already, so what must still be available is the run's
    // need less the picture.
    progress.size = held.image.size();
    progress.need = run_memory_bytes(progress.size, output, true, 0) - held.image.total() * held.image.elemSize();
    imageio::require_savable(output, progress.size);
    imageio::require_memory(output, progress.size, progress.need);
    return {held.image, held.header, std::nullopt, false};
}

}  // namespace

std::optional<sample::StretchCurve> finish_picture(const std::variant<PictureFile, HeldPicture>& source,
                                                   const FinishTarget& target, FinishProgress& progress) {
    AtHand at_hand = std::holds_alternative<PictureFile>(source)
                         ? load(std::get<PictureFile>(source), target.path, progress)
                         : hold(std::get<HeldPicture>(source), target.path, progress);
    // Handed over, so that a loaded picture is freed while the chain runs
    // (once Magic is made) and is not held through the save; a held picture
    // stays with its holder.
    const cv::Mat result = process_image(std::move(at_hand.picture), target.values);
    // FITS and 16-bit TIFF files say how the picture was made: the values
    // and the curve the samples went through, auto's included, which
    // --settings-from repeats on every frame of a night.
    imageio::SaveNotes notes{std::move(at_hand.header), recipe_text(target.values, at_hand.stretch),
                             program_and_version()};
    if (at_hand.automatic)
        notes.history.push_back(at_hand.stretch ? "The curve --stretch " + stretch_text(*at_hand.stretch) +
                                                      " was chosen by --stretch auto from this picture's samples."
                                                : "--stretch auto left this picture as loaded: it holds one "
                                                  "value only.");
    imageio::save_image(target.path, result, target.if_exists, notes);
    return at_hand.stretch;
}

}  // namespace quor
