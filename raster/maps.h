// Cube bands and 2-D maps as float arrays, for the correction pipeline and
// the scene retrievals: reading cube bands and 2-D maps, writing float
// arrays as 2-D rasters or cube bands.
//
// Per-pixel arrays are float32, rows * cols, row-major; NaN marks a missing
// value.  Host failures other than a missing 2-D raster are fatal.
#pragma once

#include <cstdint>
#include <vector>

#include "raster/raster.h"

// A 2-D raster on `grid` as rows * cols floats (the grid, when valid, has
// that size) with null cells replaced by `fill`.  A raster that does not
// exist gives a warning and a map of `fill`.
std::vector<float> load_raster2d(const char* name, const RasterGrid& grid, int rows, int cols,
                                 float fill);

// Writes rows * cols floats as a new single-precision 2-D raster on `grid`;
// non-finite values become nulls.
void write_raster2d(const char* name, const RasterGrid& grid, const float* data, int rows,
                    int cols);

// Writes rows * cols floats as depth slice z of an open output cube;
// non-finite values become `null_value`.
void write_band_to_rast3d(HostRaster3d* map, const float* data, int rows, int cols, int z,
                          double null_value);

// Reads depth slice z of an open cube as floats into out[rows * cols]; null,
// zero and negative values become NaN.  `scratch` is not used (may be null).
void extract_z_slice(HostRaster3d* map, int z, int rows, int cols, double* scratch, float* out);

// Reads the bands list[0..nb-1] into out[0..nb-1] (rows * cols floats each),
// multiplied by `scale` when it is not 1.  A null map leaves every output NaN.
void load_bands_from_cube(HostRaster3d* map, const int* list, int nb, int rows, int cols,
                          float scale, float* const* out);
