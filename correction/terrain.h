// Terrain illumination: per-pixel adjustment of the LUT transmittances on a
// sloped surface.  Angles in degrees.
#pragma once

// Cosine of the local solar incidence angle on a slope (aspect and solar
// azimuth clockwise from north).
float cos_incidence(float sza_deg, float saa_deg, float slope_deg, float aspect_deg);

// Fraction of the sky hemisphere seen from a slope: 0.5 (1 + cos slope).
float skyview_factor(float slope_deg);

// Downward transmittance on the slope: the diffuse part max(T_down - T_dir, 0)
// scaled by the sky-view factor, plus the direct part scaled by cos_i / mu_s
// when the slope faces the sun.
float korvex_terrain_T_down(float T_down, float T_dir, float mu_s, float cos_i, float svf);

// Upward transmittance along the pixel's own view zenith: T_up^(mu_v / cos vza).
// T_up <= 0 or >= 1 is returned unchanged.
float korvex_terrain_T_up(float T_up, float mu_v, float vza_pixel_deg);
