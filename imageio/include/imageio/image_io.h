#pragma once

// Reading pictures into 8-bit BGR matrices and writing finished pictures.
// Paths are byte strings passed to the operating system exactly as given
// (no extended-name syntax, no URL schemes). A failure the library finds is
// an ImageIoError naming the file and the reason; what it does not catch
// itself (an allocation that fails, an error of OpenCV's) passes as it is,
// and failure_reason (memory.h) puts any of them in words.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/stretch_curve.h"
#include "files/atomic_file.h"
#include "files/error.h"
#include "files/input_file.h"

namespace quor::imageio {

// True when the lower-cased path ends with ".fit", ".fits" or ".fts": the
// names a FITS file is saved under.
bool is_fits_path(std::string_view path);

// True for the names the FITS reader loads: those of is_fits_path, each also
// followed by ".gz" or ".fz" (".fits.gz", ".fit.fz", ...), and a bare ".fz";
// lower-cased.
bool is_fits_input_path(std::string_view path);

// True for the names of the files a folder given to quor-batch stands for:
// those of is_fits_input_path, and the extensions of the picture formats
// OpenCV reads (.png, .jpg, .jpeg, .tif, .tiff, .bmp, .webp, .ppm, ...), in
// any letter case.
bool is_picture_name(std::string_view path);

// The header cards of the FITS file a picture came from, as a FITS save of
// the finished picture carries them: everything that still describes it
// (object, dates, exposure, instrument, the astrometric solution as it holds
// for the saved cube, COMMENT and HISTORY cards), nothing that describes the
// stored data (axes, type, scaling, range, unit, checksums, compression) or
// the source's samples in its own units or a colour-filter mosaic (display
// limits, saturation level, pedestal, Bayer pattern).
// Empty for a picture that did not come from a FITS file.
struct SourceHeader {
    std::vector<std::string> cards;  // 80 characters each, in the order a save writes them

    bool operator==(const SourceHeader&) const = default;
};

// quor-batch's --stretch: a curve (base/stretch_curve.h) that each
// sample goes through as loading normalises it to [0, 1], before it becomes
// an 8-bit level, in place of loading's own return to 8 bits. The sample x
// the curve takes:
//   FITS, and TIFF of 32-bit integers or of floating-point samples not all
//     in [0, 1]: the linear stretch's value (the lowest sample 0, the
//     highest 1), in the precision the stretch works in, before its x 255;
//   TIFF of floating-point samples all in [0, 1]: the sample itself, in
//     single precision;
//   PNG and TIFF of 16-bit samples, read at 16 bits for it: v / 65535;
//   every other picture: its 8-bit level v as loading gives it, v / 255.
// NaN and infinite samples stay black.
struct StretchRequest {
    // The curve chosen from the picture: one for all three colours,
    // sample::automatic_curve of the median and the MAD (the median of
    // |x - median|) of every finite sample x of the three colours, in double
    // precision, each median the sample at index floor((N - 1) / 2) of the N
    // sorted. A picture of one value only (or none finite) is loaded as
    // without a stretch.
    bool automatic = false;
    sample::StretchCurve curve;  // the curve, when not automatic
    bool operator==(const StretchRequest&) const = default;
};

// A picture and what a save of its finished form keeps of its file.
struct LoadedPicture {
    cv::Mat image;  // a non-empty CV_8UC3 BGR matrix
    SourceHeader header;
    // The curve the samples went through: the one asked for, or the one
    // automatic chose; nothing without a stretch, and for a picture that
    // automatic left as loaded.
    std::optional<sample::StretchCurve> stretch = {};
};

// Reads a picture: FITS by name (is_fits_input_path), anything else by
// content: TIFF files of 32- or 64-bit floating-point or 32-bit integer
// samples through the TIFF reader (testing/image_io.h, read_tiff), every
// other file through OpenCV. Always gives a non-empty CV_8UC3 BGR matrix, and
// the source's header beside it, or throws. Before allocating the picture it
// compares the memory that reading needs (from the size the header states)
// with what the process can have, and refuses at once when it cannot fit.
// A file is opened once (see InputFile) and read through that descriptor;
// the formats OpenCV decodes from memory are read whole first, and a JPEG or
// PNG that ends before its picture does (a file still being written) is
// refused in words rather than finished with its missing part grey. With a
// stretch, the picture's samples go through it.
LoadedPicture load_picture(const std::string& path);
LoadedPicture load_picture(const InputFile& input, const std::optional<StretchRequest>& stretch = {});

// The picture's width and height as its header states them, read without
// decoding: FITS, PNG, JPEG, TIFF, BMP, WebP, the PNM family, PFM, Sun
// raster, Radiance HDR and JPEG 2000; and with them the memory that loading
// the file needs at its peak, the loaded picture included: what
// load_picture checks before it allocates anything. Nothing for a file of
// another format (its decoder is then trusted with the size). Throws what
// load_picture would for a FITS file whose header cannot be read.
struct PictureHeader {
    cv::Size size;
    std::uint64_t loading_bytes;
};
std::optional<PictureHeader> read_picture_header(const std::string& path);
std::optional<PictureHeader> read_picture_header(const InputFile& input);
// The same for a load through a stretch, which needs more: its passes'
// buffers, and for a picture read at 16 bits that picture too.
std::optional<PictureHeader> read_picture_header(const InputFile& input, const std::optional<StretchRequest>& stretch);

// Refuses, in loading's words, a file whose first bytes no reader
// recognises, and one whose header read_picture_header finds damaged: what
// can be known of a picture without decoding it.
void require_known_picture_format(const std::string& path);

// What a save writes, decided by the lower-cased extension alone.
enum class SaveFormat {
    fits,    // ".fit", ".fits", ".fts": BITPIX -32, planes R, G, B of v / 255
    tiff16,  // ".tif" only: 16-bit TIFF whose samples are v / 255, then x 65535, each
             // in single precision, truncated: 257 x v
    raster8  // everything else: the 8-bit file OpenCV's encoder makes for it
};
SaveFormat save_format_for(std::string_view path);

// Refuses at once a save that cannot succeed whatever the picture holds: a
// name without an extension, an extension no writer knows, a picture larger
// than the format can hold (a zero size skips that last check), a folder
// that does not exist, a name that is a folder, and links a save does not
// follow (see save_image). Saving makes the same checks; this
// lets a caller make them before long work.
void require_savable(const std::string& path, cv::Size picture);

// Refuses, by the name alone, a save that no writer can make: a name without
// an extension, or an extension no writer knows. The file system is not
// looked at, so this can be asked before the output's folder exists.
void require_known_format(const std::string& path);

// Memory that saving a picture of `picture`'s size to `path` needs besides
// the picture itself: the encoder's buffers and the encoded file.
std::uint64_t save_memory_bytes(std::string_view path, cv::Size picture);

// What a save records besides the picture. Each part may be empty.
struct SaveNotes {
    // FITS: written after the writer's own cards, before the recipe.
    SourceHeader header;
    // How the picture was made, one line of printable ASCII that a program
    // can read back (read_recipe). FITS: HISTORY cards for people, and the
    // keyword QUORSET; 16-bit TIFF: the ImageDescription tag.
    std::string recipe;
    // 16-bit TIFF: the Software tag.
    std::string software;
    // FITS: lines of printable ASCII for people, as HISTORY cards after the
    // recipe's (broken between words where longer than a card holds). Other
    // formats do not record them.
    std::vector<std::string> history = {};
};

// Writes the picture so that the path holds either its old content or the
// whole new file, never a mix, and so that an interrupted save leaves nothing
// else behind: the file is written unnamed in the same folder, flushed, and
// only then named (or renamed over the old file). FITS and 16-bit TIFF files
// are encoded straight into the new, still unnamed file, a few rows at a
// time, so saving them needs no memory for the whole file; the other formats
// are encoded in memory first.
//
// Symbolic links are followed as the kernel follows them, and the file at
// the end gets the new content while the links stay. A link in a folder
// others may write to (/tmp, sticky or not) is followed only when it belongs
// to this process's user or to the folder's owner, and a link to nothing is
// refused rather than its target created.
//
// A replaced file's owner, group, permission bits, ACL and extended
// attributes are carried over to the new one. What cannot be never ends in
// wider access: a group that cannot be kept, or an ACL that cannot be set,
// narrows the permissions; an owner that cannot be kept (another user's
// file) refuses the save.
//
// FITS and 16-bit TIFF files also record what `notes` holds; the 8-bit
// formats are the files OpenCV's encoders make, and record nothing.
//
// Saves may be called from several threads, and write their files one at a
// time: a save whose file is ready to be written waits while another
// thread's save writes its own (encoding in memory, for the formats encoded
// so, is not held up). That keeps the one name discard_unfinished_save
// knows of the only temporary name there is.
void save_image(const std::string& path, const cv::Mat& bgr, IfExists if_exists = IfExists::replace,
                const SaveNotes& notes = {});

// The recipe that a FITS or TIFF file written by save_image records, or
// nothing when the file records none (any other format included). Throws
// what loading throws for a file that cannot be read.
std::optional<std::string> read_recipe(const std::string& path);

}  // namespace quor::imageio
