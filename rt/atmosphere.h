// Standard atmospheres: loading one of the six built-in profiles into the
// radiative-transfer state.  The surface-pressure adjustment and the
// below-sensor profile live in rt/pressure.h (included here).
#pragma once

#include <cstdint>

#include "rt/rt_state.h"
#include "rt/pressure.h"

// Model codes of LutConfig::atmosphere.
constexpr int32_t ATM_US62 = 1;
constexpr int32_t ATM_MIDSUM = 2;
constexpr int32_t ATM_MIDWIN = 3;
constexpr int32_t ATM_TROPICAL = 4;
constexpr int32_t ATM_SUBSUM = 5;
constexpr int32_t ATM_SUBWIN = 6;

// Copies the 34 levels of model `model` (1 us62, 2 midsum, 3 midwin,
// 4 tropical, 5 subsum, 6 subwin; any other code loads us62) into st->atm,
// sets the us62 flag (code 1 only), depol = 0.0279, n_quad = 83,
// max_order = 20 and clears rt_error.  A null state is ignored.
void sixs_init_atmosphere(RtState* st, int32_t model);
