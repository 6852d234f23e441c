// Per-pixel 1-sigma uncertainty of the retrieved surface reflectance of one
// band: instrument noise propagated through the inversion, combined with the
// reflectance change under an aerosol optical depth error.
#pragma once

#include <cstdint>

#include "core/records.h"

// +1 when a > b, -1 when a < b, 0 otherwise.
int cmp_float_asc(float a, float b);

// Instrument noise (noise-equivalent radiance) of a band, estimated from
// the differences of neighbouring pixels in memory order: 1.4826 times their
// median absolute deviation over sqrt 2.  Pairs with a value that is not
// finite and positive are skipped; 0.01 with fewer than 10 pairs; 0 for a
// band without noise (a constant or a linear ramp).
float uncertainty_estimate_nedl(const float* radiance, int64_t n);

// Noise of a reflectance band (standard deviation, reflectance units) that
// the scene's texture does not inflate: the noise of a sensor is white
// across bands, while surfaces and their mixtures are smooth across a few
// bands.  Each pixel's value at wavelength wl is compared with the straight
// line through its values in two other bands (wl_a, wl_b, at least one
// beside it); the robust spread over the pixels (1.4826 times the median
// absolute deviation about the median, which takes out what every pixel
// shares) is scaled by the stencil's noise gain sqrt(1 + ka^2 + kb^2).
// Non-finite values are skipped; -1 with fewer than 10 pixels.  Runs in
// parallel; the result does not depend on the thread count.
float uncertainty_spectral_noise(const float* band, const float* band_a, const float* band_b,
                                 int64_t n, float wl, float wl_a, float wl_b);

// Smooths per-band noise estimates across bands where a surface's own
// spectral curvature (a red edge mixed with soil, say) leaves a few bands
// too high: each band takes the median of the ratios est / scale over the
// `half` bands on either side, times its own scale.  scale[b] turns the
// sensor's noise (smooth across bands) into band b's units; a non-finite or
// negative estimate does not count.  In place.
void uncertainty_smooth_across_bands(float* est, const float* scale, int nb, int half);

// The noise (standard deviation, reflectance units) of every band of a
// band-major reflectance cube (band b, pixel p at b * npix + p): each band
// with a wavelength (wl > 0) and a gain (> 0) against the straight line
// through its nearest such bands on either side (the two inner ones at the
// ends), then smoothed across bands (`half` on either side) in radiance,
// where gain[b] is the band's reflectance per unit radiance.  Bands without
// an estimate get 0.  Parallel over the bands; independent of the thread
// count.
void uncertainty_cube_noise(const float* cube, int nb, int64_t npix, const float* wl,
                            const float* gain, int half, float* out);

// Standard deviation in surface reflectance of the noise-equivalent radiance
// nedl: pi nedl d2 / (E0 mu_s) over T_down T_up (floored at 1e-6); E0 <= 0
// counts as 1 and mu_s <= 0 as 0.01.
float uncertainty_noise_reflectance(float nedl, float E0, float d2, float mu_s, float T_down,
                                    float T_up);

// What the uncertainty of one band is computed from: the band's scene
// terms, its noise, and the LUT it is read from at aod +- delta_aod.
struct UncertaintyTerms {
    float E0, d2, mu_s, T_down, T_up, s_alb, R_atm;  // the band's scene terms
    float nedl;       // noise-equivalent radiance; <= 0: estimated from the radiance
    float delta_aod;  // the aerosol depth error
    const LutConfig* config;
    const LutArrays* arrays;
    float wl_um, aod, h2o;  // the band and the scene state in the LUT
};

// Fills out[npix] with the uncertainty of the reflectance band.  radiance
// (W m-2 sr-1 um-1, may be null) is only used to estimate the noise when
// t.nedl <= 0.
void uncertainty_compute_band(const float* radiance, const float* refl, int64_t npix,
                              const UncertaintyTerms& t, float* out);
