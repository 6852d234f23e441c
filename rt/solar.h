// Extraterrestrial solar irradiance and Earth-Sun distance.
#pragma once

#include <cstdint>

// Solar irradiance (W m-2 um-1, at 1 AU) at wavelength wl_um, linear in the
// 0.0025 um table; the end values outside 0.25..4.0 um.
float sixs_E0(float wl_um);

// Squared Earth-Sun distance (AU^2) on day of year `doy` (any integer).
double sixs_earth_sun_dist2(int32_t doy);
