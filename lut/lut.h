// The look-up table: computation over the AOD x H2O x wavelength grid,
// per-pixel and per-band access, and the two inversion formulas.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "rt/discom.h"

// Fills every array of `arrays` for the request `config`.  Returns 0 on
// success; -1 bad request/arrays, -2 some AOD value failed, -3 invalid custom
// Mie parameters, -4 custom Mie with polarisation, -5 bad atmosphere or
// surface pressure.  Prints nothing.
int korvex_compute_lut(const LutConfig* config, LutArrays* arrays);

// Progress of korvex_compute_lut: when set, `report(done, total)` is called
// with 0 first and after each finished AOD point, one call at a time, from
// whichever thread finished it.  Null (the default) reports nothing.
void korvex_lut_set_progress(void (*report)(int done, int total));

// The radiative-transfer set-up every AOD value of `config` shares: models,
// custom Mie parameters, cosines and relative azimuth in single precision,
// and the sensor placement.  The point calculator uses the same set-up.
DiscomPointSetup lut_point_setup(const LutConfig& config);

// Interval [v[lo], v[lo+1]] of an ascending grid that holds x (n >= 2).
int32_t find_bracket(const float* v, int n, float x);

// Trilinear lookup of R_atm, T_down, T_up and s_alb at one point.
void korvex_lut_interp_pixel(const LutConfig* config, const LutArrays* arrays,
                             float aod, float h2o, float wl_um,
                             float* R_atm, float* T_down, float* T_up, float* s_alb);

// All LUT wavelengths at one (aod, h2o) point; T_dir (optional, may be null)
// receives the direct downward transmittance, or T_down when the LUT has none.
void korvex_lut_slice(const LutConfig* config, const LutArrays* arrays,
                      float aod, float h2o,
                      float* R_atm, float* T_down, float* T_up, float* s_alb,
                      float* T_dir);

// Lambertian inversion of top-of-atmosphere reflectance.
float korvex_invert(float rho_toa, float R_atm, float T_down, float T_up, float s_alb);

// Inversion with the coupling term taken from the surface albedo rho_bar.
float korvex_invert_brdf(float rho_toa, float R_atm, float T_down, float T_up,
                         float s_alb, float rho_bar);
