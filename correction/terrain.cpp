// Terrain illumination: transmittances of one pixel on a sloped surface.
#include "correction/terrain.h"

#include <cmath>

#include "core/codes.h"

namespace {
}

// Adjusts flat-surface transmittances to a slope: cos_incidence and skyview_factor compute the
// cos_i and svf terms that korvex_terrain_T_down takes, while korvex_terrain_T_up treats the view
// path on its own.
float cos_incidence(float sza_deg, float saa_deg, float slope_deg, float aspect_deg)
{
    const float ts = sza_deg * DEG2RAD_F;
    const float b = slope_deg * DEG2RAD_F;
    return std::cos(ts) * std::cos(b) +
           std::sin(ts) * std::sin(b) * std::cos(saa_deg * DEG2RAD_F - aspect_deg * DEG2RAD_F);
}

float skyview_factor(float slope_deg)
{
    return 0.5f * (1.0f + std::cos(slope_deg * DEG2RAD_F));
}

float korvex_terrain_T_down(float T_down, float T_dir, float mu_s, float cos_i, float svf)
{
    float diffuse = T_down - T_dir;
    if (diffuse < 0.0f) diffuse = 0.0f;
    diffuse *= svf;
    if (cos_i <= 0.0f) return diffuse;
    return diffuse + cos_i / std::fmax(mu_s, 1e-6f) * T_dir;
}

float korvex_terrain_T_up(float T_up, float mu_v, float vza_pixel_deg)
{
    if (T_up <= 0.0f || T_up >= 1.0f) return T_up;
    const float cv = std::cos(vza_pixel_deg * DEG2RAD_F);
    // With T = exp(-tau / mu), changing the path angle raises T to the ratio of cosines: 0.81 at
    // mu_v = 1 becomes 0.81^2 = 0.656 at 60 degrees.
    return std::pow(T_up, std::fmax(mu_v, 1e-4f) / std::fmax(cv, 1e-4f));
}
