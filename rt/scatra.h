// Scattering transmittances (direct and diffuse, sun and view paths) and the
// spherical albedo for molecules, aerosol and their mixture.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Scattering transmittances of one set of scatterers: down (sun path) and
// up (view path), direct and diffuse, and the spherical albedo.  A set with
// nothing to scatter transmits everything directly.
struct ScatteringTerms {
    float down_dir = 1.0f;
    float down_dif = 0.0f;
    float up_dir = 1.0f;
    float up_dif = 0.0f;
    float sph_alb = 0.0f;
};

// The terms of the mixed atmosphere, of the molecules alone and of the
// aerosol alone.
struct ScatteringSets {
    ScatteringTerms mixed;
    ScatteringTerms molecular;
    ScatteringTerms aerosol;
};

// The three sets for the layered column.  rm/gb as from setup_rm_gb (read
// only).  palt in km (> 900 satellite, 0 < palt <= 900 aircraft, <= 0
// ground).  Without a state or grid every set keeps its defaults; without
// `aerosol_alone` the aerosol set keeps them too and its two runs are saved.
ScatteringSets sixs_scatra(RtState* state, float tamoy, float tamoyp, float trmoy, float trmoyp,
                           float pizmoy, float palt, int32_t nt, int32_t mu, const float* rm,
                           const float* gb, float xmus, float xmuv, bool aerosol_alone = true);

// Azimuth-independent successive orders for a unit upward radiance leaving
// the ground: *x_m1 total transmittance ground -> sensor in direction rm(mu),
// *x_0 the flux the atmosphere sends back to the ground, *x_1 total
// transmittance of the whole column in direction rm(mu).  All 0 on failure.
void compute_iso(RtState* state, float tamoy, float trmoy, float pizmoy, float tamoyp, float trmoyp,
                 float palt, int32_t nt, int32_t mu, const float* rm, const float* gb, float* x_m1,
                 float* x_0, float* x_1);
