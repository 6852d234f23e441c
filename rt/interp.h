// Spectral interpolation of the discrete-wavelength results between the two
// neighbouring discrete wavelengths, and the gas-weighted LUT element.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Index g of the interval [wavelength[g], wavelength[g+1]] used for wl:
// the first g in 0..18 with wavelength[g] < wl <= wavelength[g+1], 0 when
// there is none, 18 above the last wavelength.
int32_t interp_interval(const float* wavelength, float wl);

// Power law through (wl1, a) and (wl1 * exp(L), b); linear in ln(wl) when a
// node is <= 1e-30.
float log_interp(float a, float b, float wl1, float L, float wl);

// Power law for quantities that may change sign; linear in wl when a node is
// below 0.001 in magnitude or the nodes differ in sign.
float signed_interp(float a, float b, float wl1, float wl2, float wl);

// Interpolated mixture path reflectance, Rayleigh path reflectance, total
// downward and upward transmittances, spherical albedo, Rayleigh and aerosol
// depths and direct downward transmittance at wl (um).  Optional outputs may
// be null.
void sixs_interp_components(const RtState* state, int32_t aerosol_model, float wl, float aod550,
                            float* rho_mix, float* rho_ray, float* t_down, float* t_up,
                            float* s_alb, float* tau_ray, float* tau_aer, float* t_down_dir);

// Interpolated Stokes Q and U of the mixture and Rayleigh path reflectance;
// each output may be null.
void sixs_interp_polar_components(const RtState* state, float wl, float* q_mix, float* u_mix,
                                  float* q_ray, float* u_ray);

// One gas-weighted LUT element at wavelength wl for the water column uw and
// ozone column uo3 (already resolved to the defaults when not given).
struct LutElement {
    float R_atm;
    float T_down;
    float T_up;
    float s_alb;
    float T_down_dir;  // 1 unless want_dir
    float R_atm_q;     // 0 unless polarised
    float R_atm_u;
    float tgas_sun;    // gas transmittance of the sun path
    float tgas_total;  // of the sun and view paths
};
void interp_lut_element(const RtState* state, int32_t alt_code, int32_t aerosol, float wl,
                        float aod, float mu_s, float mu_v, float uw, float uo3, int32_t want_dir,
                        int32_t polarised, LutElement* out);

// The same element in two parts.  The gas transmittances depend on the
// atmosphere, the geometry, the wavelength and the gas columns, not on the
// aerosol: a table computes them once for all its AOD values.
struct LutElementGas {
    float sun;    // sun path
    float total;  // sun and view paths
    float dry;    // both paths without water vapour
    float half;   // both paths with half the water column
};
void lut_element_gas(const RtState* state, int32_t alt_code, float wl, float mu_s, float mu_v,
                     float uw, float uo3, LutElementGas* out);
void lut_element_with_gas(const RtState* state, int32_t aerosol, float wl, float aod,
                          int32_t want_dir, int32_t polarised, const LutElementGas& gas,
                          LutElement* out);
