// Built-in aerosol data: the four basic components (dust-like, water-soluble,
// oceanic, soot) and the background desert model at the 20 discrete
// wavelengths; phase-matrix elements at the 83 phase-function cosines.
// The arrays are generated at build time by scripts/gen_tables.py from data/sixs.
#pragma once

#include "rt/rt_state.h"

#define KORVEX_AEROSOL_COMPONENT(name)                       \
    extern const float aerosol_##name##_ext[N_DISC];         \
    extern const float aerosol_##name##_sca[N_DISC];         \
    extern const float aerosol_##name##_asy[N_DISC];         \
    extern const float aerosol_##name##_pha[N_DISC][N_QUAD]; \
    extern const float aerosol_##name##_qha[N_DISC][N_QUAD]; \
    extern const float aerosol_##name##_uha[N_DISC][N_QUAD];

KORVEX_AEROSOL_COMPONENT(dust)
KORVEX_AEROSOL_COMPONENT(wate)
KORVEX_AEROSOL_COMPONENT(ocea)
KORVEX_AEROSOL_COMPONENT(soot)
KORVEX_AEROSOL_COMPONENT(bdm)

#undef KORVEX_AEROSOL_COMPONENT

// Volume per particle of the four components.
extern const float aerosol_component_vi[4];
// Volume fractions of the components: rows continental, maritime, urban.
extern const float aerosol_std_mix[3][4];
