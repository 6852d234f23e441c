// Canopy directional area scattering factor (DASF) from the near-infrared
// plateau of the surface reflectance.
#pragma once

#include <cstdint>

// Leaf single-scattering albedo at wl (um), or -1 outside 705-795 nm.
float leaf_albedo_nir(float wl_um);

// Adds one reflectance band to the per-pixel sums: when 0.71 <= wl <= 0.79
// and the leaf albedo w > 0, sum_rw += rho * w and sum_w2 += w * w for every
// finite rho.  Returns 1 when the band is a plateau band, else 0.
int dasf_accumulate_band(const float* refl, int64_t npix, float wl_um,
                         float* sum_rw, float* sum_w2);

// Turns the sums and the red and NIR reflectance copies into the DASF map
// (out[npix]): sum_rw / sum_w2 limited to [0.01, 1] where sum_w2 > 1e-6,
// NaN elsewhere and where NDVI < 0.2 (NDVI -1 when red or NIR is missing or
// their sum is <= 0.01).  Returns the number of pixels masked by the NDVI test.
int64_t dasf_finish(const float* sum_rw, const float* sum_w2, const float* red,
                    const float* nir, int64_t npix, float* out);
