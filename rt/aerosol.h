// Built-in aerosol models: the four basic components, their three standard
// mixtures and the background desert model.
#pragma once

#include <cstdint>

#include "core/codes.h"
#include "rt/rt_state.h"

// Row of aerosol_std_mix used by a mixture code: 1 maritime, 2 urban,
// 0 for every other code.
int32_t aerosol_mix_row(int32_t model);

// Number fractions f_c = n_c / N of the four components (dust-like,
// water-soluble, oceanic, soot) of a mixture code, with n_c = mix_c / vi_c
// for mix_c > 0 and N replaced by 1 when it is 0.
void aerosol_number_fractions(int32_t model, double f[4]);

// Fills st->aer (ext normalised to 1 at 550 nm, ssa) for model `model`.
// Code 0 or aod <= 0: everything zero except ext[7] = 1.  Code 9 leaves the
// record as sixs_mie_init filled it.  Code 5 uses the desert tables; 2 and 3
// the maritime and urban mixtures; any other code the continental mixture.
void sixs_aerosol_init(RtState* st, int32_t model, float aod);
