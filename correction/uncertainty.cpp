// Per-pixel reflectance uncertainty: instrument noise propagated through the
// inversion combined with the reflectance change under an aerosol error.
#include "correction/uncertainty.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

namespace {

// Median of v (changed: partially ordered).
double median_of(std::vector<float>& v)
{
    const size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end(),
                     [](float x, float y) { return cmp_float_asc(x, y) < 0; });
    double m = v[h];
    if (v.size() % 2 == 0) {
        const float below =
            *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
        m = 0.5 * (m + static_cast<double>(below));
    }
    return m;
}

}  // namespace

float uncertainty_estimate_nedl(const float* radiance, int64_t n)
{
    // Differences of neighbouring pixels: over a homogeneous area they hold
    // the noise of two pixels and nothing of the scene, and a smooth gradient
    // only shifts them by a constant.  Their median absolute deviation, scaled
    // to a standard deviation, is the noise; pairs across edges and texture
    // are a minority that the median ignores.
    std::vector<float> diff;
    try {
        diff.reserve(n > 1 ? static_cast<size_t>(n - 1) : 0);
        for (int64_t i = 0; i + 1 < n; ++i) {
            const float a = radiance[i], b = radiance[i + 1];
            if (std::isfinite(a) && std::isfinite(b) && a > 0.0f && b > 0.0f) diff.push_back(b - a);
        }
    } catch (const std::bad_alloc&) {
        return NEDL_DEFAULT;
    }
    if (diff.size() < 10) return NEDL_DEFAULT;
    const double centre = median_of(diff);
    for (float& d : diff) d = static_cast<float>(std::fabs(static_cast<double>(d) - centre));
    // 1.4826 turns a median absolute deviation into a Gaussian standard
    // deviation.  Pairs across field edges still raise the median by the
    // share they take; they lie far out, so the spread is estimated again
    // from the pairs within 3.5 standard deviations until it settles.
    double sd = 1.4826 * median_of(diff);
    std::vector<float> inner;
    inner.reserve(diff.size());
    for (int it = 0; it < 5 && sd > 0.0; ++it) {
        inner.clear();
        for (float d : diff)
            if (d <= 3.5 * sd) inner.push_back(d);
        if (inner.size() < 10) break;
        const double next = 1.4826 * median_of(inner);
        const bool settled = std::fabs(next - sd) <= 1e-3 * sd;
        sd = next;
        if (settled) break;
    }
    // The difference of two pixels has sqrt(2) times the noise of one.
    return static_cast<float>(sd / std::sqrt(2.0));
}

float uncertainty_noise_reflectance(float nedl, float E0, float d2, float mu_s, float T_down,
                                    float T_up)
{
    const float e0 = E0 <= 0.0f ? 1.0f : E0;
    const float mu = mu_s <= 0.0f ? 0.01f : mu_s;
    const float sigma_toa = PI * nedl * d2 / (e0 * mu);
    return sigma_toa / std::fmax(T_down * T_up, 1e-6f);
}

void uncertainty_compute_band(const float* radiance, const float* refl, int64_t npix, float E0,
                              float d2, float mu_s, float T_down, float T_up, float s_alb,
                              float R_atm, float nedl, float delta_aod, const LutConfig* config,
                              const LutArrays* arrays, float wl_um, float aod, float h2o,
                              float* out)
{
    if (npix <= 0) return;
    // A given noise is used as it is; an estimate may be 0 (a band without
    // noise); without either the default stands in.
    float N = nedl;
    if (!(N > 0.0f)) {
        N = radiance ? uncertainty_estimate_nedl(radiance, npix) : NEDL_DEFAULT;
        if (!(N >= 0.0f)) N = NEDL_DEFAULT;
    }

    const float sigma_noise = uncertainty_noise_reflectance(N, E0, d2, mu_s, T_down, T_up);
    const float Tt = T_down * T_up;

    const float tau_hi = aod + delta_aod;
    const float tau_lo = aod > delta_aod + 0.001f ? aod - delta_aod : 0.001f;
    float R_hi, Td_hi, Tu_hi, s_hi, R_lo, Td_lo, Tu_lo, s_lo;
    korvex_lut_interp_pixel(config, arrays, tau_hi, h2o, wl_um, &R_hi, &Td_hi, &Tu_hi, &s_hi);
    korvex_lut_interp_pixel(config, arrays, tau_lo, h2o, wl_um, &R_lo, &Td_lo, &Tu_lo, &s_lo);
    const float tt_hi = std::fmax(Td_hi * Tu_hi, 1e-6f);
    const float tt_lo = std::fmax(Td_lo * Tu_lo, 1e-6f);
    const float nan = std::numeric_limits<float>::quiet_NaN();

#pragma omp target teams distribute parallel for map(to                                   \
                                                     : refl [0:npix]) map(from            \
                                                                          : out [0:npix]) \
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
