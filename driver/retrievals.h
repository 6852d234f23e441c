// Scene retrievals run by the driver: the block before the LUT (ozone,
// water vapour, dark-vegetation aerosol, O2-A pressure, quality bitmask),
// the DEM pressure step, the joint aerosol/water-vapour estimation after
// the LUT, and the quality raster at the end of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "driver/input.h"
#include "driver/metadata.h"
#include "lut/band.h"
#include "raster/raster.h"

// Per-pixel products, rows * cols of the input cube each; an empty vector
// means the product is absent.
struct SceneProducts {
    std::vector<float> aod_pixels;
    std::vector<float> h2o_pixels;
    std::vector<float> pressure_pixels;  // hPa
    std::vector<uint8_t> quality;        // bit 0 cloud, 1 shadow, 2 water, 3 snow
    std::vector<uint8_t> nodata_mask;    // 1 where every band is null
    // -w: each water feature's own estimate (JSON object text: band -> scene
    // mean, share of pixels at the end of the axis, whether it entered the
    // consensus), "" without -w.
    std::string h2o_features;
};

// Which retrievals the command line asked for, and their parameters.
struct RetrievalRequest {
    int32_t ozone;        // -z
    int32_t h2o;          // -w
    int32_t aod;          // -a
    int32_t pressure;     // -p
    int32_t quality;      // -m
    int32_t joint;        // -e
    int32_t maiac_patch;  // maiac_patch= (integer)
    float oe_sigma_aod;
    float oe_sigma_h2o;
    // Gas absorption and solar spectrum of the retrievals' terms
    // (KORVEX_ABSORPTION_*, KORVEX_SOLAR_*): the correction's.
    int32_t absorption;
    int32_t solar;
    GasChoice gases;  // the correction's added absorption and trace gases
    // The run's grid, which the per-pixel products, the DEM and the quality
    // raster share with the cube.
    RasterGrid grid;
};

// The block before the LUT.  Returns `state` with what was retrieved
// (ozone, surface pressure, AOD, water vapour) and fills products.  The
// cube's band wavelengths are those the run read (`input`).
SceneState run_retrieval_block(const InputCube& input, const RetrievalRequest& request, int32_t doy,
                               float sza, float vza, const LutConfig& config,
                               const SceneState& state, SceneProducts& products);

// Surface pressure from a DEM (mean elevation, standard atmosphere).
// The DEM is read on `grid`.
SceneState run_dem_step(const char* dem, const RasterGrid& grid, const SceneState& state);

// Joint aerosol/water-vapour estimation against the computed LUT.  Replaces
// products.aod_pixels and products.h2o_pixels; returns the state with the
// scene means when any pixel was retrieved.
SceneState run_joint_estimation(const InputCube& input, const RetrievalRequest& request,
                                int32_t doy, float sza, float vza, const LutConfig& config,
                                const LutArrays& arrays, const SceneState& state,
                                SceneProducts& products);

// Writes the quality bitmask as a 2-D integer raster on `grid` with its 16
// labels.
void write_quality_raster(const char* quality, const RasterGrid& grid,
                          const SceneProducts& products);
