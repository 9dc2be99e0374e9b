#pragma once

// Opening a FITS file for reading, the first of the reader's stages: the
// file's signature, and cfitsio's handle on the file on disk or on the plain
// FITS file a gzip-compressed one unpacked to. Private to the library.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fits_handle.h"
#include "internal.h"
#include "unpacked.h"

namespace quor::imageio::detail::fits {

// A FITS file begins with the SIMPLE card, or, compressed whole, with gzip's
// signature. Any other compression is refused before cfitsio sees the file:
// cfitsio would unpack compress, zip or bzip2 data in memory, whatever its
// size, before any of our checks could run. Returns whether it is gzip.
bool check_signature(const std::uint8_t* head, std::size_t n, const std::string& path);

// cfitsio's handle on the file opened by ReadableFile. The name of its
// descriptor reopens that very file, whatever has happened to its own name
// since; where /proc is missing, the file is opened by its name taken
// literally and must turn out to be the same file.
FitsHandle open_on_disk(const ReadableFile& file, const std::string& path);

// What a gzip-compressed file must unpack to.
void require_fits_in_memory(const MemoryFile& memory, const std::string& path);

// cfitsio's handle on a FITS file held in memory. The name is only a label
// (cfitsio gives it no meaning here).
FitsHandle open_in_memory(MemoryFile& memory, const std::string& path);

}  // namespace quor::imageio::detail::fits
