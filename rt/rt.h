// Scalar successive orders of scattering: intrinsic path radiance over a
// black surface, Fourier term by Fourier term.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Path radiance for aerosol depth tamoy, Rayleigh depth trmoy, aerosol
// single-scattering albedo pizmoy, depths below the sensor tamoyp/trmoyp,
// sensor altitude palt (km; > 900 satellite), relative azimuth phirad (rad),
// nt layers, direction grid rm/gb of 2*mu+1 entries (setup_rm_gb), np
// azimuths rp.  xl has (2*mu+1)*np entries, element (m, a) at (m + mu)*np + a,
// cleared by the caller; xl(-mu, 0) is the radiance at the sensor in the view
// direction (divide by mu_s for a reflectance).  Failures set rt_error.
void sixs_os(RtState* state, float tamoy, float trmoy, float pizmoy,
             float tamoyp, float trmoyp, float palt, float phirad,
             int32_t nt, int32_t mu, int32_t np, const float* rm,
             const float* gb, const float* rp, float* xl);

// Layering variants shared by the successive-orders solvers.
enum SixsLayering : int32_t {
    SIXS_LAYERS_SCALAR = 0,  // path radiance (aerosol cut below -18, snap 5e-4)
    SIXS_LAYERS_VECTOR = 1,  // polarised path radiance (cut at or below -20)
    SIXS_LAYERS_ISO = 2      // transmittance solver (snap 0.005, no beam array)
};

// The vertical grid of the successive-orders solvers for levels 0..nt: h
// (optical depth from the top), ch (half the direct sun beam; may be null for
// SIXS_LAYERS_ISO), ydel (molecular share) and xdel (aerosol share times
// pizmoy), each of nt + 1 doubles.  mu_s is the solar cosine.  On return
// *nt_used is nt or nt - 1 (sensor snapped to an existing level) and *iplane
// the sensor level (0 without a sensor level).  Returns 0, or -1 when the
// level placement failed (rt_error set).
int sixs_os_layers(RtState* state, int32_t variant, float tamoy, float trmoy,
                   float pizmoy, float tamoyp, float trmoyp, float palt,
                   int32_t nt, double mu_s, double* h, double* ch,
                   double* ydel, double* xdel, int32_t* nt_used,
                   int32_t* iplane);
