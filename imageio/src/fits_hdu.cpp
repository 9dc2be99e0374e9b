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

}  // namespace

std::optional<bool> find_picture_hdu(fitsfile* file, const FitsBytes& bytes, const std::string& path, bool whole,
                                     std::uint64_t* waiting) {
    std::uint64_t reading = 0;  // where the header being read begins
    bool final = true;          // what cfitsio says of it is the file's own
    const auto failed = [&](int status, const char* doing) {
        if (status == 0) return false;
        if (!final) {
            fits_clear_errmsg();
            if (waiting != nullptr) *waiting = reading;
            return true;
        }
        check_fits(status, path, doing);
        return false;
    };
    int status = 0;
    int naxis = 0;
    fits_get_img_dim(file, &naxis, &status);
    const bool primary_holds = holds_samples(file, naxis, &status);
    if (failed(status, "cannot read the FITS image header")) return std::nullopt;
    if (primary_holds) return false;
    int empty = naxis > 0 ? 1 : 0;  // the first HDU whose array has an axis of length 0
    int tables = 0;
    for (int hdu = 2;; ++hdu) {
        reading = static_cast<std::uint64_t>(detail::hdu_address(file, path).data_end);
        check_extension_cards(bytes, reading, path);
        if (!whole) final = header_all_there(bytes, reading);
        int type = 0;
        status = 0;
        fits_movabs_hdu(file, hdu, &type, &status);
        if (status == END_OF_FILE && final) {
            fits_clear_errmsg();
            break;
        }
        if (failed(status, "cannot read the FITS file's extensions")) return std::nullopt;
        if (type != IMAGE_HDU) {
            ++tables;
            continue;
        }
        fits_get_img_dim(file, &naxis, &status);
        const bool holds = holds_samples(file, naxis, &status);
        const int compressed = fits_is_compressed_image(file, &status);
        if (failed(status, "cannot read the FITS image header")) return std::nullopt;
        if (holds) return compressed != 0;
        if (naxis > 0 && empty == 0) empty = hdu;
    }
    return move_to_empty_hdu(file, empty, tables, path);
}

}  // namespace quor::imageio::detail::fits
