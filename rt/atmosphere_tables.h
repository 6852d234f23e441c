// The six built-in standard atmospheres, 34 levels each: altitude (km),
// pressure (hPa), temperature (K), water-vapour and ozone density (g/m3).
// Level 33 is the top sentinel.  The arrays are generated at build time by
// scripts/gen_tables.py from data/sixs.
#pragma once

#include "rt/rt_state.h"

#define KORVEX_ATMOSPHERE(s)              \
    extern const float z##s[ATM_LEVELS];  \
    extern const float p##s[ATM_LEVELS];  \
    extern const float t##s[ATM_LEVELS];  \
    extern const float wh##s[ATM_LEVELS]; \
    extern const float wo##s[ATM_LEVELS];

KORVEX_ATMOSPHERE(6)   // us62
KORVEX_ATMOSPHERE(ms)  // mid-latitude summer
KORVEX_ATMOSPHERE(mw)  // mid-latitude winter
KORVEX_ATMOSPHERE(tr)  // tropical
KORVEX_ATMOSPHERE(ss)  // sub-arctic summer
KORVEX_ATMOSPHERE(sw)  // sub-arctic winter

#undef KORVEX_ATMOSPHERE
