#pragma once

// cfitsio plumbing shared by the FITS reader and writer. Private to the
// library: nothing outside imageio/ includes fitsio.h through us.

#include <fitsio.h>

#include <memory>
#include <string>
#include <string_view>

namespace quor::imageio::detail {

// Closing on every exit path by hand is how FITS code leaks handles; the
// deleter makes the close automatic. Its status is dropped because a
// destructor cannot report; paths that must know whether the close (and with
// it the final flush) worked call close_fits() instead.
struct FitsCloser {
    void operator()(fitsfile* file) const noexcept {
        int status = 0;
        fits_close_file(file, &status);
    }
};
using FitsHandle = std::unique_ptr<fitsfile, FitsCloser>;

// The one door for cfitsio status codes: a non-zero status becomes an
// ImageIoError for `path` whose reason starts with `doing` and goes on with
// what the status means for the user's file, in words; cfitsio's message
// stack is emptied. Zero returns quietly.
void check_fits(int status, const std::string& path, std::string_view doing);

// Where the current HDU lies in the file, in bytes from its start: the
// header, the data, and the end of the data unit with its padding.
struct HduAddress {
    LONGLONG header_start;
    LONGLONG data_start;
    LONGLONG data_end;
};
HduAddress hdu_address(fitsfile* file, const std::string& path);

// How cfitsio itself turns the current image HDU's stored samples into
// values when it reads them: its own reading of BSCALE, BZERO and BLANK (the
// last card of a name wins, a malformed value falls back to the default),
// and where in the data unit the image's samples begin (after any group
// parameters a PCOUNT announces). Precondition: the HDU holds an image with
// at least one axis.
struct ImageScaling {
    double scale;
    double zero;
    // BLANK as cfitsio holds it; no_blank when the header has none.
    LONGLONG blank;
    static constexpr LONGLONG no_blank = 1234554321;  // cfitsio's own marker (NULL_UNDEFINED)
    LONGLONG offset;  // bytes from the start of the data unit
};
ImageScaling image_scaling(fitsfile* file, const std::string& path);

// Closes the handle and reports a failed close (for a written file this is
// where the last block reaches its destination).
void close_fits(FitsHandle& handle, const std::string& path);

}  // namespace quor::imageio::detail
