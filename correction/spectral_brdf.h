// Nadir BRDF-adjusted reflectance with Ross-Thick / Li-Sparse kernel weights,
// and spectral disaggregation of the seven MODIS land-band kernel weights.
#pragma once

// MODIS land band centres in micrometres, ascending (bands 3, 4, 1, 2, 5, 6, 7).
extern const float MODIS_WL_UM[7];

// Rescales rho from the observed geometry to a nadir view with the solar
// zenith sza_nadir_deg.  Returns rho unchanged for an isotropic model
// (f_vol = f_geo = 0) or a vanishing observed model value.
float korvex_brdf_normalize(float rho, float f_iso, float f_vol, float f_geo, float sza_deg,
                            float vza_deg, float raa_deg, float sza_nadir_deg);

// Ross-Thick volume kernel in the form the MODIS kernel weights are defined
// for: ((pi/2 - xi) cos xi + sin xi) / (cos sza + cos vza) - pi/4.
float brdf_rossthick_std(float sza_deg, float vza_deg, float raa_deg);

// Li-Sparse reciprocal geometric kernel (h/b = 2, b/r = 1).
float brdf_lisparse_std(float sza_deg, float vza_deg, float raa_deg);

// Interpolates the three seven-value weight lists (in MODIS_WL_UM order) onto
// the n_wl wavelengths wl (um) and, when alpha > 0, smooths each result.
void mcd43_disaggregate(const float* fiso7, const float* fvol7, const float* fgeo7, const float* wl,
                        int n_wl, float alpha, float* fiso_out, float* fvol_out, float* fgeo_out);

// Piecewise-linear interpolation of (x[m] ascending, y[m]) at t[n] into out[n],
// constant beyond the ends.
void spectral_interp_linear(const float* x, const float* y, int m, const float* t, int n,
                            float* out);

// Second-difference Tikhonov smoothing in place: solves
// (I + alpha^2 D^T D) v_new = v, the diagonal of D^T D taken as
// 1, 5, 6, ..., 6, 5, 1 (1, 5, 1 for three values).  n < 3 or alpha <= 0
// leaves v unchanged.
void spectral_smooth_tikhonov(float* v, int n, float alpha);
