// Per-pixel reflectance uncertainty: instrument noise propagated through the
// inversion combined with the reflectance change under an aerosol error.
#include "correction/uncertainty.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "lut/lut.h"

namespace {
constexpr float PI = 3.1415927f;
constexpr float NEDL_DEFAULT = 0.01f;
}  // namespace

int cmp_float_asc(float a, float b)
{
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

float uncertainty_estimate_nedl(const float* radiance, int64_t n)
{
    std::vector<float> buf;
    try {
        for (int64_t i = 0; i < n; ++i) {
            const float v = radiance[i];
            if (std::isfinite(v) && v > 0.0f) buf.push_back(v);
        }
    } catch (const std::bad_alloc&) {
        return NEDL_DEFAULT;
    }
    const int64_t count = static_cast<int64_t>(buf.size());
    if (count < 10) return NEDL_DEFAULT;
    std::sort(buf.begin(), buf.end(), [](float a, float b) { return cmp_float_asc(a, b) < 0; });
    int64_t m = static_cast<int64_t>(std::floor(0.05f * static_cast<float>(count)));
    if (m <= 4) m = 5;
    double sum = 0.0;
    double sum2 = 0.0;
    for (int64_t i = 0; i < m; ++i) {
        const double v = buf[i];
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / static_cast<double>(m);
    const double variance = sum2 / static_cast<double>(m) - mean * mean;
    if (variance > 0.0) return static_cast<float>(std::sqrt(variance));
    return NEDL_DEFAULT;
}

void uncertainty_compute_band(const float* radiance, const float* refl, int64_t npix,
                              float E0, float d2, float mu_s,
                              float T_down, float T_up, float s_alb, float R_atm,
                              float nedl, float delta_aod,
                              const LutConfig* config, const LutArrays* arrays,
                              float wl_um, float aod, float h2o, float* out)
{
    if (npix <= 0) return;
    float N = nedl;
    if (N <= 0.0f && radiance) N = uncertainty_estimate_nedl(radiance, npix);
    if (!(N > 0.0f)) N = NEDL_DEFAULT;

    const float e0 = E0 <= 0.0f ? 1.0f : E0;
    const float mu = mu_s <= 0.0f ? 0.01f : mu_s;
    const float sigma_toa = PI * N * d2 / (e0 * mu);
    const float Tt = T_down * T_up;
    const float sigma_noise = sigma_toa / std::fmax(Tt, 1e-6f);

    const float tau_hi = aod + delta_aod;
    const float tau_lo = aod > delta_aod + 0.001f ? aod - delta_aod : 0.001f;
    float R_hi, Td_hi, Tu_hi, s_hi, R_lo, Td_lo, Tu_lo, s_lo;
    korvex_lut_interp_pixel(config, arrays, tau_hi, h2o, wl_um, &R_hi, &Td_hi, &Tu_hi, &s_hi);
    korvex_lut_interp_pixel(config, arrays, tau_lo, h2o, wl_um, &R_lo, &Td_lo, &Tu_lo, &s_lo);
    const float tt_hi = std::fmax(Td_hi * Tu_hi, 1e-6f);
    const float tt_lo = std::fmax(Td_lo * Tu_lo, 1e-6f);
    const float nan = std::numeric_limits<float>::quiet_NaN();

#pragma omp target teams distribute parallel for map(to: refl[0:npix]) map(from: out[0:npix]) \
    firstprivate(sigma_noise, Tt, R_atm, s_alb, R_hi, tt_hi, s_hi, R_lo, tt_lo, s_lo, npix, nan)
    for (int64_t i = 0; i < npix; ++i) {
        const float rho = refl[i];
        if (!std::isfinite(rho)) {
            out[i] = nan;
            continue;
        }
        const float rho_toa = Tt * rho / (1.0f - s_alb * rho + 1e-10f) + R_atm;
        const float y_hi = (rho_toa - R_hi) / tt_hi;
        const float rho_hi = y_hi / (s_hi * y_hi + 1.0f + 1e-10f);
        const float y_lo = (rho_toa - R_lo) / tt_lo;
        const float rho_lo = y_lo / (s_lo * y_lo + 1.0f + 1e-10f);
        const float sigma_aer = 0.5f * std::fabs(rho_hi - rho_lo);
        out[i] = std::sqrt(sigma_noise * sigma_noise + sigma_aer * sigma_aer);
    }
}
