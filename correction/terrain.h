// Terrain illumination: per-pixel adjustment of the LUT transmittances on a
// sloped surface.  Angles in degrees.
#pragma once

#include <cstdint>

// Cosine of the local solar incidence angle on a slope (aspect and solar
// azimuth clockwise from north).
float cos_incidence(float sza_deg, float saa_deg, float slope_deg, float aspect_deg);

// Fraction of the sky hemisphere seen from a slope: 0.5 (1 + cos slope).
float skyview_factor(float slope_deg);

// Downward transmittance on the slope: the diffuse part max(T_down - T_dir, 0)
// scaled by the sky-view factor, plus the direct part scaled by cos_i / mu_s
// when the slope faces the sun.
float korvex_terrain_T_down(float T_down, float T_dir, float mu_s, float cos_i, float svf);

// Downward transmittance on a slope with the light its surroundings reflect
// onto it: T_down_slope plus the terrain configuration factor 1 - svf times
// the surroundings' exitance, in the same units as T_down (the reflected
// irradiance over mu_s E0; see terrain_exitance).
float korvex_terrain_T_down_reflected(float T_down_slope, float svf, float exitance);

// Mean exitance of the surroundings in units of mu_s E0, from the scene
// itself: the mean of (rho_toa - R_atm) / T_up, that is of
// T_down rho / (1 - s rho), over the pixels whose rho_toa is finite.  0 when
// there is none or T_up <= 0.
float terrain_exitance(const float* rho_toa, int64_t n, float R_atm, float T_up);

// Upward transmittance along the pixel's own view zenith: T_up^(mu_v / cos vza).
// T_up <= 0 or >= 1 is returned unchanged.
float korvex_terrain_T_up(float T_up, float mu_v, float vza_pixel_deg);
