// Standard atmospheres: loading one of the six built-in profiles into the
// radiative-transfer state.  The surface-pressure adjustment and the
// below-sensor profile live in rt/pressure.h (included here).
#pragma once

#include <cstdint>

#include "core/codes.h"
#include "rt/pressure.h"
#include "rt/rt_state.h"

// Copies the 34 levels of model `model` (1 us62, 2 midsum, 3 midwin,
// 4 tropical, 5 subsum, 6 subwin; any other code loads us62) into st->atm,
// sets the us62 flag (code 1 only), depol = 0.0279, n_quad = 83,
// max_order = 20 and clears rt_error.  A null state is ignored.
void sixs_init_atmosphere(RtState* st, int32_t model);
