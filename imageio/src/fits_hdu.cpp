// The search for the picture's HDU, extension after extension.

#include "fits_hdu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fits_cards.h"
#include "fits_handle.h"
#include "imageio/image_io.h"

namespace quor::imageio::detail::fits {
namespace {

// Whether the current HDU's array holds samples: it has an axis, and none of
// length 0 (by the FITS standard an axis of length 0 means the HDU has no
// data).
bool holds_samples(fitsfile* file, int naxis, int* status) {
    if (naxis <= 0) return false;
    std::vector<LONGLONG> axes(static_cast<std::size_t>(naxis));
    fits_get_img_sizell(file, naxis, axes.data(), status);
    return std::all_of(axes.begin(), axes.end(), [](LONGLONG a) { return a > 0; });
}

// Whether what cfitsio says of the header at `reading` is the file's own,
// while only the file's beginning is there: the header's name is there,
// and it begins no extension or its END card is there too.
bool header_all_there(const FitsBytes& bytes, std::uint64_t reading) {
    std::array<std::uint8_t, 8> name{};
    const bool named = bytes.read(reading, name.data(), name.size()) == name.size();
    return named &&
           (std::memcmp(name.data(), "XTENSION", 8) != 0 || header_end(bytes, reading, most_header_blocks).has_value());
}

// Where no extension holds samples: the HDU `empty` whose array has an
// axis of length 0, where there is one; else the refusal, which says
// whether the extensions (`tables` of them tables) hold only tables.
bool move_to_empty_hdu(fitsfile* file, int empty, int tables, const std::string& path) {
    if (empty == 0)
        throw ImageIoError(path, tables > 0 ? "the file holds no picture: its primary HDU holds no data array (NAXIS = 0), "
                                              "and its extensions hold only tables"
                                            : "the file holds no picture: its primary HDU holds no data array (NAXIS = 0), "
                                              "and no extension holds an image");
    int type = 0;
    int status = 0;
    fits_movabs_hdu(file, empty, &type, &status);
    const int compressed = fits_is_compressed_image(file, &status);
    check_fits(status, path, "cannot read the FITS file's extensions");
    return compressed != 0;
}

// The search, HDU after HDU. `final`: what cfitsio says of the header being
// read is the file's own; where it is not (the file's beginning does not
// hold all of it), a failure means that more is needed.
class PictureSearch {
public:
    PictureSearch(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole, std::uint64_t* waiting)
        : file_(file), bytes_(bytes), path_(path), whole_(whole), waiting_(waiting) {}

    std::optional<bool> find() {
        int status = 0;
        int naxis = 0;
        fits_get_img_dim(file_, &naxis, &status);
        const bool primary_holds = holds_samples(file_, naxis, &status);
        if (failed(status, "cannot read the FITS image header")) return std::nullopt;
        if (primary_holds) return false;
        empty_ = naxis > 0 ? 1 : 0;
        for (int hdu = 2;; ++hdu) {
            switch (visit(hdu)) {
                case Visit::past_end: return move_to_empty_hdu(file_, empty_, tables_, path_);
                case Visit::more_needed: return std::nullopt;
                case Visit::picture: return compressed_;
                case Visit::other: break;
            }
        }
    }

private:
    enum class Visit { past_end, more_needed, picture, other };

    // A failure of cfitsio's is refused where it is final, else it means
    // that more of the file is needed.
    bool failed(int status, const char* doing) {
        if (status == 0) return false;
        if (!final_) {
            fits_clear_errmsg();
            if (waiting_ != nullptr) *waiting_ = reading_;
            return true;
        }
        check_fits(status, path_, doing);
        return false;
    }

    // HDU `hdu`, moved to once its header's cards are checked.
    Visit visit(int hdu) {
        reading_ = static_cast<std::uint64_t>(detail::hdu_address(file_, path_).data_end);
        check_extension_cards(bytes_, reading_, path_);
        if (!whole_) final_ = header_all_there(bytes_, reading_);
        int type = 0;
        int status = 0;
        fits_movabs_hdu(file_, hdu, &type, &status);
        if (status == END_OF_FILE && final_) {
            fits_clear_errmsg();
            return Visit::past_end;
        }
        if (failed(status, "cannot read the FITS file's extensions")) return Visit::more_needed;
        if (type != IMAGE_HDU) {
            ++tables_;
            return Visit::other;
        }
        return visit_image(hdu);
    }

    // An image extension: the picture where its array holds samples.
    Visit visit_image(int hdu) {
        int status = 0;
        int naxis = 0;
        fits_get_img_dim(file_, &naxis, &status);
        const bool holds = holds_samples(file_, naxis, &status);
        const int compressed = fits_is_compressed_image(file_, &status);
        if (failed(status, "cannot read the FITS image header")) return Visit::more_needed;
        if (holds) {
            compressed_ = compressed != 0;
            return Visit::picture;
        }
        if (naxis > 0 && empty_ == 0) empty_ = hdu;
        return Visit::other;
    }

    fitsfile* file_;
    const FitsBytes& bytes_;
    const std::string& path_;
    bool whole_;
    std::uint64_t* waiting_;
    std::uint64_t reading_ = 0;  // where the header being read begins
    bool final_ = true;
    int empty_ = 0;  // the first HDU whose array has an axis of length 0
    int tables_ = 0;
    bool compressed_ = false;  // the picture's HDU is tile-compressed
};

}  // namespace

std::optional<bool> find_picture_hdu(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole,
                                     std::uint64_t* waiting) {
    return PictureSearch(file, bytes, path, whole, waiting).find();
}

}  // namespace quor::imageio::detail::fits
