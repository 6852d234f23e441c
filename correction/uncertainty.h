// Per-pixel 1-sigma uncertainty of the retrieved surface reflectance of one
// band: instrument noise propagated through the inversion, combined with the
// reflectance change under an aerosol optical depth error.
#pragma once

#include <cstdint>

#include "core/records.h"

// +1 when a > b, -1 when a < b, 0 otherwise.
int cmp_float_asc(float a, float b);

// Noise-equivalent radiance from the darkest finite, positive values: the
// standard deviation of the smallest 5 % (at least 5).  0.01 with fewer
// than 10 such values or a zero spread.
float uncertainty_estimate_nedl(const float* radiance, int64_t n);

// Fills out[npix] with the uncertainty of the reflectance band.  radiance
// (W m-2 sr-1 um-1, may be null) is only used to estimate the noise when
// nedl <= 0.  E0, d2, mu_s, T_down, T_up, s_alb and R_atm are the band's scene
// terms; delta_aod the aerosol depth error; the LUT is read at aod +- delta_aod.
void uncertainty_compute_band(const float* radiance, const float* refl, int64_t npix,
                              float E0, float d2, float mu_s,
                              float T_down, float T_up, float s_alb, float R_atm,
                              float nedl, float delta_aod,
                              const LutConfig* config, const LutArrays* arrays,
                              float wl_um, float aod, float h2o, float* out);
