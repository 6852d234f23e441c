// Molecular (Rayleigh) optical depth of the 34-level profile of a state.
#pragma once

#include "rt/rt_state.h"

// Rayleigh optical depth of the whole column at `wavelength` (um), from the
// profile z/p/t and the depolarisation factor held by `state`.
void sixs_odrayl(const RtState* state, float wavelength, float* tau);
