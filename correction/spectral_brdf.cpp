// NBAR normalisation with Ross-Thick / Li-Sparse kernel weights, and the
// spectral disaggregation of the seven MODIS land-band weights onto the LUT
// wavelengths.  Single precision throughout.
#include "correction/spectral_brdf.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "core/codes.h"

// Rescales a reflectance to nadir view and, on a separate path, carries seven-band kernel weights
// to other wavelengths. korvex_brdf_normalize evaluates both kernels at two geometries and
// multiplies by the ratio of the model values; mcd43_disaggregate interpolates each weight list on
// this axis, then smooths it in place. No state survives a call. The axis must stay ascending,
// because the interval search depends on it.
const float MODIS_WL_UM[7] = {0.469f, 0.555f, 0.645f, 0.858f, 1.24f, 1.64f, 2.13f};

namespace {

// Diagonal weights of the second-difference penalty D^T D.
constexpr float d2_main_edge0 = 1.0f;
// Each row of D is (1, -2, 1), so a column's diagonal weight is the sum of its squared
// coefficients: 1 at the ends, 4 + 1 = 5 beside them and 1 + 4 + 1 = 6 further in.
constexpr float d2_main_edge1 = 5.0f;
constexpr float d2_main_inner = 6.0f;

inline float clamp1(float x, float lo, float hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// Kernel model value f_iso + f_vol K_vol + f_geo K_geo at one geometry.
inline float kernel_model(float f_iso, float f_vol, float f_geo, float sza, float vza, float raa)
{
    return f_iso + f_vol * brdf_rossthick_std(sza, vza, raa) +
           f_geo * brdf_lisparse_std(sza, vza, raa);
}

}  // namespace

float brdf_rossthick_std(float sza_deg, float vza_deg, float raa_deg)
{
    const float ts = sza_deg * DEG2RAD_F;
    const float tv = vza_deg * DEG2RAD_F;
    const float ph = raa_deg * DEG2RAD_F;
    const float cs = std::cos(ts);
    const float cv = std::cos(tv);
    // Rounding can push the cosine just past 1 when sun and view directions coincide; without the
    // clamp acos would return NaN.
    const float cos_xi = clamp1(cs * cv + std::sin(ts) * std::sin(tv) * std::cos(ph), -1.0f, 1.0f);
    const float xi = std::acos(cos_xi);
    const float X = (PI_F / 2.0f - xi) * cos_xi + std::sin(xi);
    // The form the MCD43 kernel weights are defined for: 0 at nadir view
    // with a zenith sun.
    return X / (cs + cv + 1e-10f) - PI_F / 4.0f;
}

float brdf_lisparse_std(float sza_deg, float vza_deg, float raa_deg)
{
    const float ts = sza_deg * DEG2RAD_F;
    const float tv = vza_deg * DEG2RAD_F;
    const float ph = raa_deg * DEG2RAD_F;
    const float cs = std::cos(ts);
    const float cv = std::cos(tv);
    const float ss = std::sin(ts);
    const float sv = std::sin(tv);
    const float cphi = std::cos(ph);
    const float sphi = std::sin(ph);
    const float cos_xi = clamp1(cs * cv + ss * sv * cphi, -1.0f, 1.0f);
    const float tan_s = ss / std::fmax(cs, 1e-6f);
    const float tan_v = sv / std::fmax(cv, 1e-6f);
    const float sec = (cs <= 1e-6f ? 1e6f : 1.0f / cs) + (cv <= 1e-6f ? 1e6f : 1.0f / cv);
    const float Q = clamp1(tan_s * tan_s + tan_v * tan_v - 2.0f * tan_s * tan_v * cphi +
                               (tan_s * tan_s) * (tan_v * tan_v) * (sphi * sphi),
                           0.0f, 1e10f);
    // The clamp to 1 stands for shadows that do not overlap: t and sin_t become 0 and the overlap
    // term vanishes. With sun and view both at zenith cos_t is 0, the overlap term is 1, and the
    // kernel is 1 + 1 - 2 = 0.
    const float cos_t = clamp1(2.0f * std::sqrt(Q) / (1e-10f + sec), -1.0f, 1.0f);
    const float t = std::acos(cos_t);
    const float sin_t = std::sqrt(clamp1(1.0f - cos_t * cos_t, 0.0f, 1.0f));
    return 0.5f * (1.0f + cos_xi) / (1e-10f + cs * cv) + (t - sin_t * cos_t) * sec / PI_F - sec;
}

float korvex_brdf_normalize(float rho, float f_iso, float f_vol, float f_geo, float sza_deg,
                            float vza_deg, float raa_deg, float sza_nadir_deg)
{
    if (f_vol == 0.0f && f_geo == 0.0f) return rho;
    const float m_obs = kernel_model(f_iso, f_vol, f_geo, sza_deg, vza_deg, raa_deg);
    if (std::fabs(m_obs) < 1e-6f) return rho;
    const float m_nad = kernel_model(f_iso, f_vol, f_geo, sza_nadir_deg, 0.0f, 0.0f);
    // A common scale of the three weights cancels in the ratio: model values of 0.25 observed and
    // 0.20 at nadir turn a rho of 0.30 into 0.24.
    return rho * m_nad / m_obs;
}

void spectral_interp_linear(const float* x, const float* y, int m, const float* t, int n,
                            float* out)
{
    for (int k = 0; k < n; ++k) {
        if (m <= 0) {
            out[k] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        const float tk = t[k];
        if (m == 1 || tk <= x[0]) {
            out[k] = y[0];
            continue;
        }
        if (tk >= x[m - 1]) {
            out[k] = y[m - 1];
            continue;
        }
        int lo = 0;
        int hi = m - 2;
        // Halves the range down to the interval with x[lo] <= tk < x[lo + 1]. For tk = 0.7 on the
        // seven-band axis, mid = 2 fails against 0.858, mid = 1 passes 0.645, and lo = 2 remains,
        // giving a = 0.055 / 0.213, about 0.26.
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (tk >= x[mid + 1])
                lo = mid + 1;
            else
                hi = mid;
        }
        const float dx = x[lo + 1] - x[lo];
        const float a = dx <= 1e-12f ? 0.0f : (tk - x[lo]) / dx;
        out[k] = y[lo + 1] * a + y[lo] * (1.0f - a);
    }
}

void spectral_smooth_tikhonov(float* v, int n, float alpha)
{
    if (n < 3 || !(alpha > 0.0f)) return;
    std::vector<float> d, e, f;
    try {
        d.resize(n);
        e.resize(n - 1);
        f.resize(n - 2);
    } catch (const std::bad_alloc&) {
        return;
    }
    const float a2 = alpha * alpha;
    for (int j = 0; j < n; ++j) {
        float w = d2_main_inner;
        // A three-value list takes the second-row weight 5 for its middle
        // value (not the 4 of the exact D^T D), so such a list is pulled
        // slightly even when it is constant.
        if (j == 0 || j == n - 1)
            w = d2_main_edge0;
        else if (j == 1 || j == n - 2)
            w = d2_main_edge1;
        d[j] = 1.0f + a2 * w;
    }
    // From four values on, each row of the penalty sums to zero, for example -2 + 5 - 4 + 1, so a
    // constant list keeps its value apart from rounding.
    for (int j = 0; j <= n - 2; ++j) e[j] = a2 * ((j == 0 || j == n - 2) ? -2.0f : -4.0f);
    for (int j = 0; j <= n - 3; ++j) f[j] = a2;

    // Banded Cholesky factorisation in place.
    for (int j = 0; j < n; ++j) {
        if (j >= 1) d[j] -= e[j - 1] * e[j - 1];
        if (j >= 2) d[j] -= f[j - 2] * f[j - 2];
        if (d[j] <= 0.0f) d[j] = 1e-12f;
        d[j] = std::sqrt(d[j]);
        if (j + 1 < n) {
            float ej = e[j];
            if (j >= 1) ej -= e[j - 1] * f[j - 1];
            e[j] = ej / d[j];
        }
        if (j + 2 < n) f[j] = f[j] / d[j];
    }
    // Forward substitution with L, then back substitution with L^T.
    for (int k = 0; k < n; ++k) {
        if (k >= 1) v[k] -= v[k - 1] * e[k - 1];
        if (k >= 2) v[k] -= v[k - 2] * f[k - 2];
        v[k] /= d[k];
    }
    // Runs downwards because each value needs the two solved ones after it. A single NaN in v
    // reaches the whole list through the two sweeps.
    for (int k = n - 1; k >= 0; --k) {
        if (k + 1 < n) v[k] -= v[k + 1] * e[k];
        if (k + 2 < n) v[k] -= v[k + 2] * f[k];
        v[k] /= d[k];
    }
}

void mcd43_disaggregate(const float* fiso7, const float* fvol7, const float* fgeo7, const float* wl,
                        int n_wl, float alpha, float* fiso_out, float* fvol_out, float* fgeo_out)
{
    spectral_interp_linear(MODIS_WL_UM, fiso7, 7, wl, n_wl, fiso_out);
    spectral_interp_linear(MODIS_WL_UM, fvol7, 7, wl, n_wl, fvol_out);
    spectral_interp_linear(MODIS_WL_UM, fgeo7, 7, wl, n_wl, fgeo_out);
    // The penalty compares neighbouring list positions and ignores their spacing in wavelength, so
    // the same alpha smooths a finer grid over a narrower spectral range.
    if (alpha > 0.0f) {
        spectral_smooth_tikhonov(fiso_out, n_wl, alpha);
        spectral_smooth_tikhonov(fvol_out, n_wl, alpha);
        spectral_smooth_tikhonov(fgeo_out, n_wl, alpha);
    }
}
