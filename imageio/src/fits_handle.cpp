#include "fits_handle.h"

#include "imageio/image_io.h"

namespace quor::imageio::detail {
namespace {

// cfitsio's own texts name its internal routines and repeat the file's name;
// the user gets a sentence about the file instead. Anything not listed keeps
// its status number, so that a report can still be traced.
std::string explain(int status) {
    switch (status) {
        case END_OF_FILE:
            return "the file ends before its header or data does, so it is cut short or damaged; "
                   "use an undamaged copy";
        case NO_END:
            return "the header has no END card, so the file is cut short or damaged; use an undamaged copy";
        case READ_ERROR:
        case SEEK_ERROR: return "the disk reported an error while reading; check the disk and try again";
        case FILE_NOT_OPENED: return "the file cannot be opened; check that it exists and can be read";
        case MEMORY_ALLOCATION: return "there is not enough memory; close other programs and try again";
        case BAD_BITPIX:
            return "the header's BITPIX is not one of 8, 16, 32, 64, -32 or -64, so the file is damaged "
                   "or not a FITS image";
        case BAD_NAXIS:
        case BAD_NAXES:
        case NOT_POS_INT:
            return "the header gives an impossible number or length of axes (NAXIS), so the file is damaged";
        case BAD_SIMPLE:
        case NO_SIMPLE:
        case BAD_ORDER:
        case KEY_NO_EXIST:
        case VALUE_UNDEFINED:
        case NO_QUOTE:
        case BAD_INDEX_KEY:
        case BAD_KEYCHAR:
        case UNKNOWN_REC:
        case BAD_PCOUNT:
        case BAD_GCOUNT:
        case BAD_INTKEY:
        case BAD_LOGICALKEY:
        case BAD_FLOATKEY:
        case BAD_DOUBLEKEY:
        case BAD_C2I:
        case BAD_C2F:
        case BAD_C2D:
            return "the header is malformed, so the file is damaged or not a FITS image; use an undamaged copy";
        default:
            return "the file is damaged or uses a form of FITS that cannot be read (cfitsio status " +
                   std::to_string(status) + ")";
    }
}

}  // namespace

void check_fits(int status, const std::string& path, std::string_view doing) {
    if (status == 0) return;
    // cfitsio keeps a stack of detail messages that outlives the call; it is
    // emptied so that none of it is mistaken for the next failure's.
    fits_clear_errmsg();
    std::string reason(doing);
    reason += ": ";
    reason += explain(status);
    throw ImageIoError(path, reason);
}

HduAddress hdu_address(fitsfile* file, const std::string& path) {
    HduAddress address{};
    int status = 0;
    fits_get_hduaddrll(file, &address.header_start, &address.data_start, &address.data_end, &status);
    check_fits(status, path, "cannot locate the FITS data");
    return address;
}

ImageScaling image_scaling(fitsfile* file, const std::string& path) {
    // cfitsio keeps these in the column record through which it reads an
    // image (the second of two; the first holds group parameters), the
    // record fitsio.h declares. Taking them from there, rather than reading
    // the cards again, gives exactly the values cfitsio applies, whatever
    // the header's oddities.
    const FITSfile* shared = file->Fptr;
    if (shared == nullptr || shared->tableptr == nullptr || shared->tfield != 2)
        throw ImageIoError(path, "cannot read the FITS image header: the HDU holds no image");
    const tcolumn& image = shared->tableptr[1];
    return {image.tscale, image.tzero, image.tnull, image.tbcol};
}

void close_fits(FitsHandle& handle, const std::string& path) {
    int status = 0;
    fits_close_file(handle.release(), &status);
    check_fits(status, path, "cannot finish the FITS file");
}

}  // namespace quor::imageio::detail
