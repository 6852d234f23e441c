// Polarised successive orders of scattering: Stokes I, Q and U of the
// intrinsic path radiance over a black surface.
#pragma once

#include <cstdint>

#include "rt/rt.h"
#include "rt/rt_state.h"

// The Stokes components written by the polarised solver.
struct OspolStokes {
    float* xl_i;
    float* xl_q;
    float* xl_u;
};

// Arguments as sixs_os (rt/rt.h).  xl_i, xl_q, xl_u have (2*mu+1)*np entries,
// element (m, a) at (m + mu)*np + a, cleared by the caller; xl_q and xl_u may
// be null (then neither cleared nor written).  xl_*(-mu, 0) is the radiance
// at the sensor in the view direction.  Failures of the level placement set
// rt_error and return with the outputs untouched; an allocation failure
// returns silently with the outputs untouched.
void sixs_ospol(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
                const OspolStokes& out);
