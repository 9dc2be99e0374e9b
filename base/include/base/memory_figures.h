#pragma once

// The memory figures behind every refusal of a picture too large for the
// machine and behind quor-batch's --jobs budget, in one table: what the
// chain, each reader and each writer hold at their peak, per pixel and on
// top of that, each with the measurement it rests on. Constants only, in
// the ground library, so that the chain and the file library, neither of
// which sees the other, both read them from here; run_memory_bytes
// (finish/run_memory.h) adds them up for a whole run.
//
// The measurements are made with bench/quor_memory.cpp (`quor-memory W H`,
// built by ./bench.sh), which runs each operation in a fresh child process
// and prints the growth of its peak resident size (VmHWM) and of its
// virtual size. Run it again after changing anything measured here, and
// keep each figure above what it prints, with a margin for other machines
// and library builds. Each is an estimate, not a bound.

#include <cstdint>

namespace quor::memory_figures {

inline constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// An 8-bit BGR picture: the loaded picture, the chain's result.
inline constexpr std::uint64_t bgr_bytes_per_pixel = 3;

// ---- The chain (chain_memory_bytes) -----------------------------------------
//
// The growth of the peak resident and virtual sizes over one process_image
// with every stage active (Magic 70, Noise Reduction 3, blur 2 on,
// temperature 30, saturation 120, contrast 110) on a random picture whose
// caller keeps it, our own denoiser, OpenCV 4.6 with TBB on 2 cores:
//   1000 x 1000:  21.4 MiB resident, 141.6 MiB virtual
//   4000 x 3000:  81.2 MiB resident, 172.9 MiB virtual
// That is 5.7 bytes per pixel above a fixed part: two pictures, the Magic
// result and the denoised mask, which the blur, the blend and the later
// stages then overwrite (the blur and the HSV copy work a band of rows at a
// time, the denoiser in tiles). 10 bytes per pixel leaves a margin, and
// covers the peaks of whole runs, whose loads and saves add to the chain's
// pictures at smaller sizes ("A whole run" below).
inline constexpr std::uint64_t chain_bytes_per_pixel_own_denoiser = 10;
// OpenCV's denoiser, which the chain uses with other OpenCV releases, peaks
// at 12.9 bytes per pixel on its own (its Lab copy and padded working copies,
// its result included: bench/peak_memory.sh), beside the 3 of the Magic
// result, hence 16 there.
inline constexpr std::uint64_t chain_bytes_per_pixel_opencv_denoiser = 16;
// Mostly what the worker threads reserve (stacks, malloc arenas): barely
// touched, but counted by an address-space limit.
inline constexpr std::uint64_t chain_fixed_bytes = 128 * mebibyte;

// ---- Saving (save_memory_bytes), besides the picture saved ------------------
//
// The resident growth while saving a 4000 x 3000 picture: PNG 6.4 bytes per
// pixel, 8-bit TIFF 4.9, BMP 3.1, JPEG 2.2, all encoded whole in memory
// before the file is written.
inline constexpr std::uint64_t encode_bytes_per_pixel = 7;
// WebP 34.2 (lossless at OpenCV's default quality).
inline constexpr std::uint64_t webp_encode_bytes_per_pixel = 36;
// FITS and 16-bit TIFF go to the file a few rows at a time and grow by the
// same few megabytes at any size (3.6 MiB; the TIFF 1.4 MiB, up to 7 MiB
// with its strips compressed 2 MiB at a time on every thread): 16 MiB covers
// them, with room for the rows of very wide pictures.
inline constexpr std::uint64_t streaming_save_bytes = 16 * mebibyte;

// ---- Reading raster files (imread), the 8-bit BGR result included -----------
//
// The peak resident growth while loading 4000 x 3000 files: PNG, JPEG and
// BMP 4.1 bytes per pixel, WebP 11.1, TIFF 8.9 (8-bit RGB), 11.3 (16-bit
// RGB) and 6.5 (16-bit grey).
inline constexpr std::uint64_t decode_bytes_per_pixel = 4;
inline constexpr std::uint64_t webp_decode_bytes_per_pixel = 11;
// Decoders that first build the picture in its stored depth need that
// beside the result, hence 6 + the stored bytes per pixel for the deeper
// formats (TIFF, the PNM family, PFM, Radiance HDR, JPEG 2000).
constexpr std::uint64_t staged_decode_bytes_per_pixel(std::uint64_t stored_bytes_per_pixel) {
    return 6 + stored_bytes_per_pixel;
}
// The decoders' own buffers (rows, tiles, tables) on top, whatever the
// size: the loads at 1000 x 1000 and 4000 x 3000 (PNG 4.6 and 35.9 MiB,
// 8-bit TIFF 9.3 and 91.5, 16-bit TIFF 12.1 and 129.8), taken as a line,
// leave 1.4 to 1.8 MiB at no pixels at all; 16 MiB leaves room for the rows
// and tiles of very wide pictures.
inline constexpr std::uint64_t decode_fixed_bytes = 16 * mebibyte;
// The formats whose decoder reads bytes in memory (PNG, JPEG, TIFF, BMP,
// WebP, the PNM family) are read whole from the opened file first and
// decoded there, so that nothing done to the file meanwhile reaches the
// decoder: the file's size, once, comes on top of the figures above. (The
// 8-bit TIFF figures were measured while libtiff mapped the file, which
// counts it in part already; it is added all the same.)
inline constexpr std::uint64_t whole_file_copies = 1;

// quor-batch's --stretch reads a PNG or TIFF of 16-bit samples at 16 bits:
// the 16-bit BGR picture (6 bytes per pixel) beside the file read whole
// while it is decoded, then beside the 8-bit picture the curve makes of it
// (3). quor-memory measures, for 4000 x 3000 pictures of random samples,
// 138.4 MiB for a PNG (its file 68.8 MiB, 6.1 bytes per pixel besides) and
// 164.2 MiB for a TIFF (its file 93.9 MiB, 6.1 besides); 10 bytes per pixel,
// the file and decode_fixed_bytes leave a margin over both moments.
inline constexpr std::uint64_t deep_stretch_bytes_per_pixel = 10;

// ---- Reading FITS files, the 8-bit BGR result included ----------------------
//
// The BGR picture, which the second pass writes straight into, and the
// blocks of the two passes: 37.6 MiB for a 4000 x 3000 colour file (3.29
// bytes per pixel: the picture's 34.3 MiB and 3.3 MiB besides), 6.1 MiB at
// 1000 x 1000. bench/load_peak_memory.sh measures 1.03 times the picture at
// 6000 x 4000, float32 and int16 alike.
inline constexpr std::uint64_t fits_read_bytes_per_pixel = 3;
// The blocks (raw, single and double precision, bytes), cfitsio's buffers
// and the like. (--stretch adds its block of normalised samples and the
// median's tables, stretch::curve_pass_bytes: quor-memory measures 36.1 MiB
// for the 4000 x 3000 float32 file loaded with --stretch auto, 36.0 without.)
inline constexpr std::uint64_t fits_read_fixed_bytes = 4 * mebibyte;
// A gzip-compressed file is unpacked into memory first and read there: its
// unpacked size comes on top. quor-memory measures 104.5 MiB for a
// 4000 x 3000 int16 file of three planes: its unpacked 68.7 MiB, the
// picture's 34.3 MiB and 1.5 MiB besides (the estimate: 107.0 MiB).
//
// A tile-compressed image is unpacked by cfitsio into a plain image in
// memory, which is then read: the unpacked image comes on top, and what
// cfitsio holds while unpacking, a tile in the output type and in integers,
// the compressed tile, and its own buffers. quor-memory measures 104.9 MiB
// for a 4000 x 3000 int16 file of three planes, Rice-compressed in row
// tiles: its unpacked 68.7 MiB, the picture's 34.3 MiB and 1.9 MiB besides
// (the estimate: 111.1 MiB); bench/load_peak_memory.sh measures 1.01 times
// the unpacked data and the picture at 6000 x 4000. Three tiles of doubles
// and 4 MiB cover it.
inline constexpr std::uint64_t fits_unpacking_bytes_per_tile_sample = 3 * 8;
inline constexpr std::uint64_t fits_unpacking_fixed_bytes = 4 * mebibyte;

// ---- Reading TIFF files of floating-point or 32-bit integer samples --------
//
// The BGR picture (twice for a picture turned on its side), a band of
// strips or tiles of each plane as stored, the decoded unit where it is
// compressed or not read straight into the band, the passes' blocks, and a
// fixed part for libtiff's codecs and tables. quor-memory measures 35.7 MiB
// for a 4000 x 3000 RGB TIFF of float32 samples in libtiff's default strips
// of 8 KiB: the picture's 34.3 MiB and 1.4 MiB besides (the estimate:
// 39.3 MiB); bench/load_peak_memory.sh measures 1.01 times the picture at
// 6000 x 4000.
inline constexpr std::uint64_t tiff_read_fixed_bytes = 4 * mebibyte;

// ---- A whole run (run_memory_bytes) ------------------------------------------
//
// The chain's figure leaves out the picture it is given and counts the Magic
// result. A picture handed over is let go once Magic is made (at Magic 50 it
// is the Magic result itself), so the chain's figure holds it too: quor-batch
// peaks at 7.6 to 8.4 bytes per pixel at 3000 x 2000 with every stage
// active (the most with PNG output), against the 10 of the chain's figure,
// and at 6.2 to 6.4 at 4000 x 3000 (its maximum resident size above a
// 64 x 64 run's, the process's own 62 MiB;
// tests/batch/run_memory_test.cpp holds the sum against it).

}  // namespace quor::memory_figures
