// Expansion of the current aerosol phase matrix into the coefficient series
// used by the scattering kernels.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Fills beta_coef from pha (and, when polarised != 0, alpha/gamma/zeta_coef
// from qha and uha, all normalised by beta_coef[0]); *coeff is always 0
// (no truncation).
void sixs_trunca(RtState* state, int32_t polarised, float* coeff);
