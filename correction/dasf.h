// Canopy directional area scattering factor (DASF) from the near-infrared
// plateau of the surface reflectance.
#pragma once

#include <cstdint>
#include <vector>

// Leaf single-scattering albedo at wl (um), or -1 outside 705-795 nm.
float leaf_albedo_nir(float wl_um);

// Per-pixel regression sums of y = rho / w on x = rho over the plateau bands.
struct DasfSums {
    std::vector<double> n, sx, sy, sxx, sxy;
};

// Sizes the sums for npix pixels, all zero.
void dasf_sums_init(DasfSums* sums, int64_t npix);

// 1 when a band at wl (um) enters the estimate: 0.71 <= wl <= 0.79, a
// positive leaf albedo, and outside the water band at 720 nm (0.713-0.735)
// and the oxygen A band (0.755-0.772), where the retrieved reflectance
// carries the residue of the gas correction.
int dasf_plateau_band(float wl_um);

// Adds one reflectance band to the per-pixel sums when it is a plateau band
// (every finite rho).  Returns 1 when it is, else 0.
int dasf_accumulate_band(const float* refl, int64_t npix, float wl_um, DasfSums* sums);

// Turns the sums and the red and NIR reflectance copies into the DASF map
// (out[npix]).  The canopy reflectance follows rho / w = p rho + DASF (1 - p)
// with p the recollision probability, so the straight line fitted to
// (rho, rho / w) has slope p and intercept DASF (1 - p).  The slope is held
// to [0, 0.9] (0 with a single plateau band or reflectances that do not
// differ), and DASF = (mean(rho / w) - p mean(rho)) / (1 - p), limited to
// [0.01, 1].  NaN elsewhere and where NDVI < 0.2 (NDVI -1 when
// red or NIR is missing or their sum is <= 0.01).  Returns the number of
// pixels masked by the NDVI test.
int64_t dasf_finish(const DasfSums& sums, const float* red, const float* nir, int64_t npix,
                    float* out);
