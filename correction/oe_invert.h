// Joint per-pixel aerosol optical depth / water-vapour retrieval by
// maximum-a-posteriori search over the LUT grid, refined by parabolas
// through the neighbouring grid points.
#pragma once

#include <cstdint>

#include "core/records.h"

// For each pixel p: rho_toa[p * nv + b] are its top-of-atmosphere
// reflectances at band_wl[b] (um; only the first 64 bands are used);
// L865/L940/L1040 (npix each, or all null) the radiances that give the
// observed 940 nm band depth.  Priors aod_prior, h2o_prior with
// uncertainties sigma_aod (of ln AOD) and sigma_h2o (g/cm2); sigma_spec the
// spectral-smoothness residual scale; fwhm940 the 940 nm band width (um,
// 0 = unknown).  Fills aod_out[npix] and h2o_out[npix]; unusable pixels
// take the priors.
void oe_invert_aod_h2o(const LutConfig* config, const LutArrays* arrays,
                       const float* rho_toa, int npix, int nv, const float* band_wl,
                       const float* L865, const float* L940, const float* L1040,
                       float sza, float vza, float aod_prior, float h2o_prior,
                       float sigma_aod, float sigma_h2o, float sigma_spec,
                       float fwhm940, float* aod_out, float* h2o_out);

// Observed 940 nm band depth, max(1 - L940 / K, 0) with the continuum K
// between 865 and 1040 nm; -1 when a radiance is not > 0 or K <= 0.
float _h2o_depth(float L865, float L940, float L1040);

// Least-squares line y = a + b x (double-precision sums); a = mean of y and
// b = 0 when the determinant is exactly 0.
void _linfit(const float* x, const float* y, int n, float* a, float* b);
