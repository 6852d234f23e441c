// Surface bidirectional reflectance models, their dispatcher and the
// directional-hemispherical albedo.  Single precision throughout.
// Model codes: 0 lambertian, 1 rahman, 2 roujean, 3 hapke, 4 ocean,
// 5 walthall, 6 minnaert, 9 rosslimaignan; any other code gives 0.
#pragma once

// lo if x < lo, hi if x > hi, else x.
float clampf(float x, float lo, float hi);

// Model functions: p holds the five parameters of BrdfParams; mu_s and mu_v
// are the cosines of the solar and view zenith; phi is the relative azimuth
// in radians (0 puts the sensor on the sun's side).
float brdf_rahman(const float* p, float mu_s, float mu_v, float phi);
float brdf_roujean(const float* p, float mu_s, float mu_v, float phi);
float brdf_hapke(const float* p, float mu_s, float mu_v, float phi);
float brdf_ocean(const float* p, float mu_s, float mu_v, float phi);
float brdf_walthall(const float* p, float mu_s, float mu_v, float phi);
float brdf_minnaert(const float* p, float mu_s, float mu_v, float phi);
float brdf_rosslimaignan(const float* p, float mu_s, float mu_v, float phi);

// Bidirectional reflectance factor of model `model`, relative azimuth in degrees.
float sixs_brdf_eval(int model, const float* p, float mu_s, float mu_v, float phi_deg);

// Directional-hemispherical albedo for illumination at mu_s by midpoint sums
// over n_phi azimuth and n_mu zenith steps (<= 1 become 48 and 24).
float sixs_brdf_albe(int model, const float* p, float mu_s, int n_phi, int n_mu);
