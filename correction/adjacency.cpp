// Adjacency-effect correction: each pixel is moved away from its environment
// reflectance in proportion to the diffuse part of the two-way transmittance.
#include "correction/adjacency.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/codes.h"
#include "correction/spatial.h"

namespace {
// Largest radius used; wider windows only repeat the edge pixels further and
// the float-to-int conversion must stay defined.
constexpr float RADIUS_MAX = 1073741824.0f;
}  // namespace

float adjacency_T_dir(float wl_um, float aod550, float pressure_hpa, float sza_deg,
                      float vza_deg)
{
    const float l2 = wl_um * wl_um;
    const float tau_r = pressure_hpa / 1013.25f * (0.008569f / (l2 * l2)) * (1.0f + 0.0113f / l2);
    const float tau_a = aod550 * std::pow(wl_um / 0.55f, -1.3f);
    const float tau = tau_r + tau_a;
    return std::exp(-tau / std::cos(sza_deg * DEG2RAD_F)) *
           std::exp(-tau / std::cos(vza_deg * DEG2RAD_F));
}

void adjacency_r_env(const float* band, float* env, int rows, int cols, int radius)
{
    spatial_box_filter(band, env, rows, cols, radius);
}

void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float T, float s_alb, float wl_um, float aod550,
                            float pressure_hpa, float sza_deg, float vza_deg)
{
    if (rows <= 0 || cols <= 0) return;
    const float rf = 0.5f + 1000.0f * psf_km / pixel_m;
    int r = 1;
    if (rf >= RADIUS_MAX) r = static_cast<int>(RADIUS_MAX);
    else if (rf >= 1.0f) r = static_cast<int>(rf);

    const int64_t npix = static_cast<int64_t>(rows) * cols;
    std::vector<float> env;
    try {
        env.resize(npix);
    } catch (const std::bad_alloc&) {
        return;
    }
    adjacency_r_env(band, env.data(), rows, cols, r);

    float T_diff = T - adjacency_T_dir(wl_um, aod550, pressure_hpa, sza_deg, vza_deg);
    if (T_diff < 0.0f) T_diff = 0.0f;
    const float s = s_alb;
    const float* e = env.data();

#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < npix; ++i) {
        const float rho = band[i];
        const float rho_e = e[i];
        if (!std::isfinite(rho) || !std::isfinite(rho_e)) continue;
        const float denom = 1.0f - s * rho_e;
        if (std::fabs(denom) < 1e-10f) continue;
        band[i] = rho + T_diff * s * (rho - rho_e) / denom;
    }
}
