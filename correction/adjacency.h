// Adjacency-effect correction of one surface reflectance band.
#pragma once

#include <vector>

#include "core/records.h"
#include "correction/spatial.h"

// Corrects the band (rows x cols, changed in place), a first-pass surface
// reflectance obtained under the uniform-surface assumption, for the light
// its surroundings scatter into the view direction.  The environment
// reflectance <rho> is the box average of radius trunc(0.5 + 1000 psf_km /
// pixel_m) pixels (at least 1) of the band.  With y = rho0 / (1 - s rho0) the
// uniform-surface signal of the first pass, the pixel reflectance is
//     rho = (y (1 - <rho> s) - <rho> f_dif) / f_dir,
// f_dir = t_dir_up / t_up the upward direct fraction (exp(-tau / mu_v) over
// the total upward transmittance) and f_dif = 1 - f_dir.  Pixels whose value
// or environment is not finite keep their value.
void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float s_alb, float up_direct_fraction);

// The same with work buffers that every band of a run shares.
struct AdjacencyWork {
    std::vector<float> env;
    SpatialBoxWork box;
};
void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float s_alb, float up_direct_fraction, AdjacencyWork* work);

// Environment reflectance: the NaN-aware box average of the band.
void adjacency_r_env(const float* band, float* env, int rows, int cols, int radius);

// Upward direct fraction t_dir_up / (t_dir_up + t_dif_up) of the aerosol and
// molecular atmosphere of `config` at AOD `aod`, for the n wavelengths wl
// (um), from one radiative-transfer run at the LUT's geometry.  Returns 0, or
// nonzero when that run fails (out is then filled with 1, which makes the
// correction a no-op).
int adjacency_up_direct_fraction(const LutConfig* config, float aod, const float* wl, int n,
                                 float* out);
