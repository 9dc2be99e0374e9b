#pragma once

// The FITS files the benchmarks load: a sky of three colour planes (a
// gradient, noise and a few thousand stars) from one fixed seed, written with
// cfitsio as float32 or int16 samples (the latter whole numbers around 0).

#include <fitsio.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace quor::bench {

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
        rng.fill(plane, cv::RNG::NORMAL, 0.0, 40.0);
        for (int y = 0; y < plane.rows; ++y) {
            float* row = plane.ptr<float>(y);
            for (int x = 0; x < plane.cols; ++x) row[x] += 300.0f * static_cast<float>(y) / plane.rows + 100.0f * p;
        }
        for (int i = 0; i < 3000; ++i) {
            const cv::Point centre(rng.uniform(0, plane.cols), rng.uniform(0, plane.rows));
            cv::circle(plane, centre, rng.uniform(1, 4), cv::Scalar(rng.uniform(500.0, 20000.0)), cv::FILLED);
        }
        fits_write_img(file, TFLOAT, static_cast<LONGLONG>(p) * static_cast<LONGLONG>(plane.total()) + 1,
                       static_cast<LONGLONG>(plane.total()), plane.ptr<float>(), &status);
        ok(status, "samples");
    }
    fits_close_file(file, &status);
    ok(status, "close");
}

}  // namespace quor::bench
