// Scattering transmittances (direct and diffuse, sun and view paths) and the
// spherical albedo for molecules, aerosol and their mixture.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Five values per set (down direct, down diffuse, up direct, up diffuse,
// spherical albedo) for the mixed (t), molecular (r) and aerosol (a) sets.
// rm/gb as from setup_rm_gb (read only).  palt in km (> 900 satellite,
// 0 < palt <= 900 aircraft, <= 0 ground).
void sixs_scatra(RtState* state, float tamoy, float tamoyp, float trmoy,
                 float trmoyp, float pizmoy, float palt, int32_t nt,
                 int32_t mu, const float* rm, const float* gb, float xmus,
                 float xmuv,
                 float* ddirtt, float* ddiftt, float* udirtt, float* udiftt,
                 float* sphalbt,
                 float* ddirtr, float* ddiftr, float* udirtr, float* udiftr,
                 float* sphalbr,
                 float* ddirta, float* ddifta, float* udirta, float* udifta,
                 float* sphalba);

// Azimuth-independent successive orders for a unit upward radiance leaving
// the ground: *x_m1 total transmittance ground -> sensor in direction rm(mu),
// *x_0 the flux the atmosphere sends back to the ground, *x_1 total
// transmittance of the whole column in direction rm(mu).  All 0 on failure.
void compute_iso(RtState* state, float tamoy, float trmoy, float pizmoy,
                 float tamoyp, float trmoyp, float palt, int32_t nt,
                 int32_t mu, const float* rm, const float* gb,
                 float* x_m1, float* x_0, float* x_1);
