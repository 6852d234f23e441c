// NaN-aware, edge-clamped separable smoothing filters over one float32 image
// of rows x cols values, row-major.  NaN marks a missing pixel.
#pragma once

#include <cstdint>
#include <vector>

// Moving-average filter of radius r (window 2r+1 in each direction) from src
// into dst (same size, distinct).  Missing neighbours are left out of the
// mean; a pixel with no valid neighbour keeps the pass's own input value.
// r < 1 copies src into dst.
void spatial_box_filter(const float* src, float* dst, int rows, int cols, int r);

// Work buffers of the box filter: one record serves every call (every band)
// of a run, allocated at the first and reused, never cleared, after.
struct SpatialBoxWork {
    std::vector<float> tmp;
    std::vector<double> s;
    std::vector<int32_t> c;
    std::vector<uint8_t> has_inf;
};
void spatial_box_filter(const float* src, float* dst, int rows, int cols, int r,
                        SpatialBoxWork* work);

// In-place Gaussian smoothing of width sigma pixels (radius trunc(0.5 + 3 sigma),
// at least 1).  sigma <= 0 leaves the image unchanged.
void spatial_gaussian_filter(float* img, int rows, int cols, float sigma);
