// Extraterrestrial solar spectral irradiance (W m-2 um-1) at
// 0.25 + 0.0025 i um, i = 0..1500.  Generated at build time by
// scripts/gen_tables.py from data/sixs.
#pragma once

extern const float solar_si[1501];
