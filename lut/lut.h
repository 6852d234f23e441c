// The look-up table: computation over the AOD x H2O x wavelength grid,
// per-pixel and per-band access, and the two inversion formulas.
#pragma once

#include <cmath>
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

// Factor from a water-vapour column above the ground to the amount the gas
// model takes for `config`'s atmosphere cut at its surface pressure: the
// standard profile's amounts count against its sea-level column, so at a
// lower surface a cut profile keeps only its share of them.  Exactly 1 when
// the request does not ask for the column above the ground, at no surface
// pressure, and for profiles whose amounts count against their own column.
float lut_h2o_model_factor(const LutConfig& config);

// The gas model's amount of a request's water-vapour value (g/cm2): `h2o`
// times the factor when positive, else the atmosphere's default `uw_def`.
inline float lut_h2o_model_amount(float h2o, float factor, float uw_def)
{
    if (!(h2o > 0.0f)) return uw_def;
    return factor == 1.0f ? h2o : h2o * factor;
}

// Interval [v[lo], v[lo+1]] of an ascending grid that holds x (n >= 2).
int32_t find_bracket(const float* v, int n, float x);

// Trilinear lookup of R_atm, T_down, T_up and s_alb at one point.
void korvex_lut_interp_pixel(const LutConfig* config, const LutArrays* arrays, float aod, float h2o,
                             float wl_um, float* R_atm, float* T_down, float* T_up, float* s_alb);

// Along water vapour the LUT is interpolated as the gas absorption behaves:
// the weight of the upper node is taken in sqrt(W), and the path reflectance
// and the two transmittances, which hold the gas transmittance as a factor,
// are blended as their logarithm (the value at the lower water-vapour node
// times the AOD-blended ratio of the two nodes to the power of the weight).
// The spherical albedo, which holds no gas, is linear.  A state on a node
// gives the plain linear blend, bit for bit the value of the nodes.
//
// Weight of the upper of two water-vapour nodes (h0 < h1) at h, in [0, 1].
float lut_h2o_weight(float h0, float h1, float h);

// ln(q1 / q0) of two node values, or NaN when either is not positive (the
// blend is then linear).
inline float lut_log_ratio(float q0, float q1)
{
    return q0 > 0.0f && q1 > 0.0f ? std::log(q1 / q0) : std::nanf("");
}

// The blend of four node values (AOD i, water vapour j) with AOD weight a,
// water-vapour weight b and the log ratios l0 = ln(q01/q00), l1 = ln(q11/q10).
inline float lut_blend_gas(float q00, float q01, float q10, float q11, float a, float b, float l0,
                           float l1)
{
    if (b == 0.0f || b == 1.0f || !std::isfinite(l0) || !std::isfinite(l1))
        return (1.0f - a) * ((1.0f - b) * q00 + b * q01) + a * ((1.0f - b) * q10 + b * q11);
    const float v0 = (1.0f - a) * q00 + a * q10;
    return v0 * std::exp(b * ((1.0f - a) * l0 + a * l1));
}
inline float lut_blend_linear(float q00, float q01, float q10, float q11, float a, float b)
{
    return (1.0f - a) * ((1.0f - b) * q00 + b * q01) + a * ((1.0f - b) * q10 + b * q11);
}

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

// The four terms at one wavelength over the AOD x H2O grid, AOD slowest,
// and the log ratios of each water-vapour node to the next one (at (ia, ih)
// the ratio of node ih + 1 to node ih) of the three gas-holding terms.
struct LutPlane {
    std::vector<float> R_atm, T_down, T_up, s_alb;
    std::vector<float> lr_R_atm, lr_T_down, lr_T_up;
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
    auto gas = [&](const std::vector<float>& q, const std::vector<float>& lr) {
        return lut_blend_gas(q[p00], q[p01], q[p10], q[p11], a, b, lr[p00], lr[p10]);
    };
    *R_atm = gas(plane.R_atm, plane.lr_R_atm);
    *T_down = gas(plane.T_down, plane.lr_T_down);
    *T_up = gas(plane.T_up, plane.lr_T_up);
    *s_alb = lut_blend_linear(plane.s_alb[p00], plane.s_alb[p01], plane.s_alb[p10],
                              plane.s_alb[p11], a, b);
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
