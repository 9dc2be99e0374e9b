#pragma once

// The FITS and TIFF files the benchmarks load: a sky of three colour planes
// (a gradient, noise and a few thousand stars) from one fixed seed, written
// with cfitsio as float32 or int16 samples (the latter whole numbers around
// 0), the int16 one also tile-compressed as fpack does by default (Rice,
// tiles of one row) and with HCOMPRESS, its stars as a mask compressed with
// PLIO, and with libtiff as an RGB TIFF of float32 samples in
// [0, 1] in libtiff's default strips, as stacking programs export.

#include <fitsio.h>
#include <tiffio.h>

#include <vector>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace quor::bench {

// Plane p (0, 1, 2) of the sky, the generator carried from plane to plane.
inline void sky_plane(cv::RNG& rng, cv::Mat& plane, int p) {
    rng.fill(plane, cv::RNG::NORMAL, 0.0, 40.0);
    for (int y = 0; y < plane.rows; ++y) {
        float* row = plane.ptr<float>(y);
        for (int x = 0; x < plane.cols; ++x) row[x] += 300.0f * static_cast<float>(y) / plane.rows + 100.0f * p;
    }
    for (int i = 0; i < 3000; ++i) {
        const cv::Point centre(rng.uniform(0, plane.cols), rng.uniform(0, plane.rows));
        cv::circle(plane, centre, rng.uniform(1, 4), cv::Scalar(rng.uniform(500.0, 20000.0)), cv::FILLED);
    }
}

inline void write_sky_fits(const std::string& path, int bitpix, int width, int height) {
    const auto ok = [&](int status, const char* what) {
        if (status != 0) throw std::runtime_error("cannot write " + path + ": " + what);
    };
    cv::Mat plane(height, width, CV_32F);
    cv::RNG rng(20260202);
    int status = 0;
    fitsfile* file = nullptr;
    std::remove(path.c_str());
    fits_create_diskfile(&file, path.c_str(), &status);
    ok(status, "create");
    long axes[3] = {width, height, 3};
    fits_create_img(file, bitpix, 3, axes, &status);
    ok(status, "header");
    for (int p = 0; p < 3; ++p) {
        sky_plane(rng, plane, p);
        fits_write_img(file, TFLOAT, static_cast<LONGLONG>(p) * static_cast<LONGLONG>(plane.total()) + 1,
                       static_cast<LONGLONG>(plane.total()), plane.ptr<float>(), &status);
        ok(status, "samples");
    }
    fits_close_file(file, &status);
    ok(status, "close");
}

// The FITS file at `plain` tile-compressed into `packed` by cfitsio, in
// the tiles it chooses for `algorithm`: by default as fpack compresses,
// Rice in tiles of one row; HCOMPRESS in tiles of 16 rows.
inline void write_packed_fits(const std::string& plain, const std::string& packed, int algorithm = RICE_1) {
    int status = 0;
    fitsfile* in = nullptr;
    fitsfile* out = nullptr;
    std::remove(packed.c_str());
    fits_open_diskfile(&in, plain.c_str(), READONLY, &status);
    fits_create_diskfile(&out, packed.c_str(), &status);
    fits_set_compression_type(out, algorithm, &status);
    fits_img_compress(in, out, &status);
    fits_close_file(out, &status);
    fits_close_file(in, &status);
    if (status != 0) throw std::runtime_error("cannot write " + packed);
}

// The stars of the sky in the int16 FITS file `sky`, as a mask (1 where a
// sample is 500 or more, else 0) of the same shape: what PLIO compresses.
inline void write_star_mask_fits(const std::string& sky, const std::string& mask) {
    int status = 0;
    fitsfile* in = nullptr;
    fitsfile* out = nullptr;
    std::remove(mask.c_str());
    fits_open_diskfile(&in, sky.c_str(), READONLY, &status);
    int bitpix = 0;
    int naxis = 0;
    long axes[3] = {};
    fits_get_img_param(in, 3, &bitpix, &naxis, axes, &status);
    fits_create_diskfile(&out, mask.c_str(), &status);
    fits_create_img(out, SHORT_IMG, naxis, axes, &status);
    std::vector<short> row(static_cast<std::size_t>(axes[0]));
    const LONGLONG rows = static_cast<LONGLONG>(axes[1]) * axes[2];
    for (LONGLONG r = 0; r < rows && status == 0; ++r) {
        const LONGLONG first = r * axes[0] + 1;
        fits_read_img(in, TSHORT, first, axes[0], nullptr, row.data(), nullptr, &status);
        for (short& v : row) v = v >= 500 ? 1 : 0;
        fits_write_img(out, TSHORT, first, axes[0], row.data(), &status);
    }
    fits_close_file(out, &status);
    fits_close_file(in, &status);
    if (status != 0) throw std::runtime_error("cannot write " + mask);
}

// The sky as an RGB TIFF of float32 samples in [0, 1], in the strips
// libtiff chooses (about 8 KiB each).
inline void write_sky_tiff(const std::string& path, int width, int height) {
    std::vector<cv::Mat> planes(3, cv::Mat(height, width, CV_32F));
    cv::RNG rng(20260202);
    for (int p = 0; p < 3; ++p) {
        planes[static_cast<std::size_t>(p)] = cv::Mat(height, width, CV_32F);
        sky_plane(rng, planes[static_cast<std::size_t>(p)], p);
        planes[static_cast<std::size_t>(p)] = cv::min(cv::max(planes[static_cast<std::size_t>(p)] / 20000.0f, 0.0f), 1.0f);
    }
    cv::Mat rgb;
    cv::merge(planes, rgb);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) throw std::runtime_error("cannot write " + path);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) ok = TIFFWriteScanline(t, rgb.ptr(y), static_cast<std::uint32_t>(y), 0) == 1;
    TIFFClose(t);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace quor::bench
