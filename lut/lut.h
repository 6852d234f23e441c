// The look-up table: computation over the AOD x H2O x wavelength grid,
// per-pixel and per-band access, and the two inversion formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "rt/discom.h"

// Fills every array of `arrays` for the request `config`.  Returns 0 on
// success; -1 bad request/arrays, -2 some AOD value failed, -3 invalid custom
// Mie parameters, -4 custom Mie with polarisation, -5 bad atmosphere or
// surface pressure.  Prints nothing.
int korvex_compute_lut(const LutConfig* config, LutArrays* arrays);

// The radiative-transfer set-up every AOD value of `config` shares: models,
// custom Mie parameters, cosines and relative azimuth in single precision,
// and the sensor placement.  The point calculator uses the same set-up.
DiscomPointSetup lut_point_setup(const LutConfig& config);

// Interval [v[lo], v[lo+1]] of an ascending grid that holds x (n >= 2).
int32_t find_bracket(const float* v, int n, float x);

// Trilinear lookup of R_atm, T_down, T_up and s_alb at one point.
void korvex_lut_interp_pixel(const LutConfig* config, const LutArrays* arrays, float aod, float h2o,
                             float wl_um, float* R_atm, float* T_down, float* T_up, float* s_alb);

// Per-pixel lookups of many pixels at one wavelength, split so that each
// part is done once: the AOD and water-vapour bracket of every pixel once
// per run, the wavelength step once per band, and per pixel only the blend
// of four plane values.  The result has the bits of korvex_lut_interp_pixel
// at the pixel's state.
//
// The bracket of each pixel: index of the lower grid value and weight of
// the upper one.  Without a map (null) every pixel has the scene value,
// held once.
struct LutPixelStates {
    std::vector<uint16_t> aod_lo, h2o_lo;
    std::vector<float> aod_w, h2o_w;
    int32_t n_aod, n_h2o;
};
void korvex_lut_pixel_states(const LutConfig* config, const float* aod, float scene_aod,
                             const float* h2o, float scene_h2o, int64_t npix, LutPixelStates* out);

// The four terms at one wavelength over the AOD x H2O grid, AOD slowest.
struct LutPlane {
    std::vector<float> R_atm, T_down, T_up, s_alb;
};
void korvex_lut_plane(const LutConfig* config, const LutArrays* arrays, float wl_um, LutPlane* out);

// The terms of pixel i from the band's plane and the pixels' brackets.
inline void korvex_lut_plane_pixel(const LutPlane& plane, const LutPixelStates& s, int64_t i,
                                   float* R_atm, float* T_down, float* T_up, float* s_alb)
{
    const size_t ia = s.aod_lo.size() > 1 ? static_cast<size_t>(i) : 0;
    const size_t ih = s.h2o_lo.size() > 1 ? static_cast<size_t>(i) : 0;
    const size_t i0 = s.aod_lo[ia], i1 = s.n_aod < 2 ? i0 : i0 + 1;
    const size_t j0 = s.h2o_lo[ih], j1 = s.n_h2o < 2 ? j0 : j0 + 1;
    const float a = s.aod_w[ia], b = s.h2o_w[ih];
    const size_t nh = static_cast<size_t>(s.n_h2o);
    const size_t p00 = i0 * nh + j0, p01 = i0 * nh + j1, p10 = i1 * nh + j0, p11 = i1 * nh + j1;
    // The blend of the trilinear lookup with the wavelength step done.
    auto blend = [&](const std::vector<float>& q) {
        return (1.0f - a) * ((1.0f - b) * q[p00] + b * q[p01]) +
               a * ((1.0f - b) * q[p10] + b * q[p11]);
    };
    *R_atm = blend(plane.R_atm);
    *T_down = blend(plane.T_down);
    *T_up = blend(plane.T_up);
    *s_alb = blend(plane.s_alb);
}

// All LUT wavelengths at one (aod, h2o) point; T_dir (optional, may be null)
// receives the direct downward transmittance, or T_down when the LUT has none.
void korvex_lut_slice(const LutConfig* config, const LutArrays* arrays, float aod, float h2o,
                      float* R_atm, float* T_down, float* T_up, float* s_alb, float* T_dir);

// Lambertian inversion of top-of-atmosphere reflectance.
float korvex_invert(float rho_toa, float R_atm, float T_down, float T_up, float s_alb);

// Inversion with the coupling term taken from the surface albedo rho_bar.
float korvex_invert_brdf(float rho_toa, float R_atm, float T_down, float T_up, float s_alb,
                         float rho_bar);
