// Adjacency-effect correction of one surface reflectance band.
#pragma once

// Sharpens the band (rows x cols, changed in place) against its environment
// reflectance, a box average of radius trunc(0.5 + 1000 psf_km / pixel_m)
// pixels (at least 1).  T = T_down * T_up and s_alb are the band's LUT terms;
// aod550, pressure (hPa) and the two zenith angles (degrees) give the direct
// part of T.  Pixels that are not finite keep their value.
void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float T, float s_alb, float wl_um, float aod550,
                            float pressure_hpa, float sza_deg, float vza_deg);

// Environment reflectance: the NaN-aware box average of the band.
void adjacency_r_env(const float* band, float* env, int rows, int cols, int radius);

// Two-way direct (unscattered) transmittance from Rayleigh and aerosol depth.
float adjacency_T_dir(float wl_um, float aod550, float pressure_hpa, float sza_deg,
                      float vza_deg);
