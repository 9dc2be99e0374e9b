#include "imageio/fits_handle.h"

#include "imageio/image_io.h"

namespace quor::imageio::detail {

void check_fits(int status, const std::string& path, std::string_view doing) {
    if (status == 0) return;
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    std::string reason(doing);
    reason += ": ";
    reason += text;
    reason += " (cfitsio status " + std::to_string(status) + ")";
    // cfitsio keeps a stack of detail messages that outlives the call; drain
    // it completely so that none of it leaks into the next failure's text.
    char message[FLEN_ERRMSG] = {};
    bool first = true;
    while (fits_read_errmsg(message) != 0) {
        reason += first ? "; " : " / ";
        reason += message;
        first = false;
    }
    throw ImageIoError(path, reason);
}

void close_fits(FitsHandle& handle, const std::string& path) {
    int status = 0;
    fits_close_file(handle.release(), &status);
    check_fits(status, path, "cannot finish the FITS file");
}

}  // namespace quor::imageio::detail
