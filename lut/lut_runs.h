// The radiative-transfer runs of a LUT request, shared by the LUT on the
// request's wavelength grid and the band-effective terms.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "rt/discom.h"

// Called once per AOD value, inside the parallel loop, with the finished
// radiative-transfer state and the atmosphere's default columns.  A nonzero
// return fails the request.
struct LutRunHook {
    void* context;
    int32_t (*run)(void* context, int32_t i_aod, const RtState* state,
                   const DiscomPointSetup* setup, float uw_def, float uo3_def);
};

// korvex_compute_lut with a hook; `arrays` may be null (then the request's
// wavelength grid is not needed and nothing is filled but by the hook).
int lut_compute_runs(const LutConfig* config, LutArrays* arrays, const LutRunHook* hook);
