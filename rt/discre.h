// Placement of the level boundaries of a molecule + aerosol atmosphere.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Altitude *z (km) of level k of ntp for exponential aerosol (depth ta,
// scale height ha) and molecular (tr, hr) profiles, by bisection between
// z_bottom and z_top.  With ha >= 7 km it writes
// "korvex: check aerosol measurements or plane altitude" to stderr, sets
// state->rt_error = 1 and leaves *z untouched; the same, with its own
// message, when the level cannot be placed within 200 step halvings (an
// aerosol depth far beyond any real atmosphere).
void sixs_discre(RtState* state, double ta, double ha, double tr, double hr, int32_t k, int32_t ntp,
                 double h_prev, double ydel_prev, double z_top, double z_bottom, double* z);
