// Surface bidirectional reflectance models and their hemispherical albedo.
// Single precision throughout; phi = 0 puts the sensor on the sun's side.
#include "rt/brdf.h"

#include <cmath>

#include "core/codes.h"

namespace {

// Square root of a difference that is non-negative in exact arithmetic but
// can round to a tiny negative value (equal tangents in the backscatter
// direction); such a value is taken as 0 instead of producing NaN.
inline float sqrt_nonneg(float x)
{
    // NaN fails the test as well, so it also comes out as 0.
    return std::sqrt(x > 0.0f ? x : 0.0f);
}

// Needs |mu| <= 1, otherwise the root is NaN; sixs_brdf_eval clamps both cosines to 1e-4..1 before
// it calls a model.
inline float sin_from_cos(float mu)
{
    return std::sqrt(1.0f - mu * mu);
}

}  // namespace

// Both comparisons are false for NaN, so NaN passes through unchanged.
float clampf(float x, float lo, float hi)
{
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Product of the base level p[0], an angular term M, a phase function F and a hot-spot term H.
// With p = {0.1, 0, 1} and sun and view both vertical, M = F = 1, G = 0 and H = 1.9, which gives
// 0.19.
float brdf_rahman(const float* p, float mu_s, float mu_v, float phi)
{
    const float rho0 = p[0];
    const float af = p[1];
    const float k = p[2];
    const float cphi = std::cos(phi);
    const float sin_s = sin_from_cos(mu_s);
    const float sin_v = sin_from_cos(mu_v);
    const float cos_g = cphi * sin_s * sin_v + mu_s * mu_v;
    const float ts = sin_s / (mu_s + 1e-10f);
    const float tv = sin_v / (mu_v + 1e-10f);
    const float G = sqrt_nonneg(ts * ts + tv * tv - 2.0f * ts * tv * cphi);
    // Equals (mu_s mu_v (mu_s + mu_v))^(k - 1): 1 for k = 1, growing towards grazing angles for k
    // < 1, where the 1e-4 floor set by sixs_brdf_eval keeps it finite.
    const float M =
        std::pow(mu_s, k - 1.0f) * std::pow(mu_v, k - 1.0f) / std::pow(mu_s + mu_v, 1.0f - k);
    // cos_g is 1 when sun and view coincide, so a negative af gives the backscatter peak and a
    // positive one the forward peak.
    const float F = (1.0f - af * af) / std::pow(1.0f + af * af + 2.0f * af * cos_g, 1.5f);
    const float H = 1.0f + (1.0f - rho0) / (1.0f + G);
    return rho0 * M * F * H;
}

// Linear in the weights p[0..2]. Both kernels are 0 for vertical sun and view (f2 = 1/3 - 1/3), so
// p[0] is the reflectance there.
float brdf_roujean(const float* p, float mu_s, float mu_v, float phi)
{
    const float ts = std::tan(std::acos(clampf(mu_s, 1e-6f, 1.0f)));
    const float tv = std::tan(std::acos(clampf(mu_v, 1e-6f, 1.0f)));
    const float cphi = std::cos(phi);
    const float cos_xi =
        clampf(cphi * sin_from_cos(mu_s) * sin_from_cos(mu_v) + mu_s * mu_v, -1.0f, 1.0f);
    const float xi = cos_xi >= 1.0f ? 0.0f : std::acos(cos_xi);
    // Folds the azimuth into 0..pi, because f1 uses phi1 itself and not just its cosine: 270
    // degrees is handled as 90.
    const float phi1 = std::acos(clampf(cphi, -1.0f, 1.0f));
    const float cphi1 = std::cos(phi1);
    const float f1 = (((PI_F - phi1) * cphi1 + std::sin(phi1)) * 0.5f * ts * tv - ts - tv -
                      sqrt_nonneg(ts * ts + tv * tv - 2.0f * ts * tv * cphi1)) /
                     PI_F;
    const float f2 =
        4.0f / (3.0f * PI_F * (mu_s + mu_v)) * ((PI_F / 2.0f - xi) * cos_xi + std::sin(xi)) -
        1.0f / 3.0f;
    return p[0] + p[1] * f1 + p[2] * f2;
}

float brdf_hapke(const float* p, float mu_s, float mu_v, float phi)
{
    const float om = p[0];
    const float af = p[1];
    const float s0 = p[2];
    const float h = p[3];
    const float cos_g =
        clampf(std::cos(phi) * sin_from_cos(mu_s) * sin_from_cos(mu_v) + mu_s * mu_v, -1.0f, 1.0f);
    // om above 1 counts as 1. At om = 0 gamma is 1, so H_s = H_v = 1 and the multiple-scattering
    // term H_s H_v - 1 vanishes.
    const float gamma = std::sqrt(clampf(1.0f - om, 0.0f, 1.0f));
    const float H_s = (1.0f + 2.0f * mu_s) / (1.0f + 2.0f * gamma * mu_s);
    const float H_v = (1.0f + 2.0f * mu_v) / (1.0f + 2.0f * gamma * mu_v);
    const float P_g = (1.0f - af * af) / std::pow(1.0f + af * af + 2.0f * af * cos_g, 1.5f);
    const float P_0 = (1.0f - af * af) / std::pow(1.0f + af * af + 2.0f * af, 1.5f);
    float B = 0.0f;
    // Guards the division when om or P_0 is 0; B then stays 0. At zero phase angle P_g = P_0, so B
    // P_g is s0 / om.
    if (om * P_0 > 0.0f) {
        const float g = std::acos(cos_g);
        B = (s0 / (om * P_0)) / (1.0f + std::tan(g / 2.0f) / (h + 1e-10f));
    }
    return (om / 4.0f) / (mu_s + mu_v + 1e-10f) * ((1.0f + B) * P_g + H_s * H_v - 1.0f);
}

// Adds foam reflectance L, sun glint on the foam-free share and water-leaving reflectance rho_w. W
// must be >= 0 for the foam power law to be defined.
float brdf_ocean(const float* p, float mu_s, float mu_v, float phi)
{
    const float W = p[0];
    const float chl = p[3];
    const float wl = p[4];

    const float sigma2 = 0.003f + 0.00512f * W;
    const float th_s = std::acos(clampf(mu_s, 0.0f, 1.0f));
    const float th_v = std::acos(clampf(mu_v, 0.0f, 1.0f));
    const float cs = std::cos(th_s);
    const float cv = std::cos(th_v);
    const float ss = std::sin(th_s);
    const float sv = std::sin(th_v);
    const float nz = cs + cv;
    // Length of the sum of the sun and view unit vectors. That sum is normal to the facet that
    // mirrors one into the other, so nz / nn is the cosine of the facet's tilt; with both vertical
    // it is 2 / 2 = 1.
    const float nn =
        std::sqrt(ss * ss + sv * sv + 2.0f * ss * sv * std::cos(phi + p[1] * DEG2RAD_F) + nz * nz);
    const float c = nn > 0.0f ? nz / nn : 1.0f;
    const float c2 = c * c;
    const float tan2b = c2 > 1e-6f ? (1.0f - c2) / c2 : 0.0f;
    const float P =
        sigma2 > 0.0f ? std::exp(-tan2b / (2.0f * sigma2)) / (PI_F * sigma2 * (c2 * c2)) : 0.0f;

    const float n = 1.34f;
    const float ci = clampf((cs + cv) / 2.0f, 0.0f, 1.0f);
    const float si = std::sqrt(clampf(1.0f - ci * ci, 0.0f, 1.0f));
    const float ct = std::sqrt(clampf(1.0f - (si / n) * (si / n), 0.0f, 1.0f));
    // Fresnel amplitudes for the two polarisations, averaged as powers in R. At normal incidence
    // they are -0.34 / 2.34 and 0.34 / 2.34, so R is about 0.021.
    const float r1 = (ci - n * ct) / (n * ct + ci + 1e-10f);
    const float r2 = (n * ci - ct) / (n * ci + ct + 1e-10f);
    const float R = 0.5f * (r1 * r1 + r2 * r2);
    const float glint = (mu_s > 0.0f && mu_v > 0.0f) ? R * PI_F * P / (4.0f * mu_s * mu_v) : 0.0f;

    // Foam cover rises steeply with W: W = 10 gives f_wc of about 0.0098 and L of about 0.0021.
    const float f_wc = 2.95e-6f * std::pow(W, 3.52f);
    const float L = 0.22f * f_wc;

    // a acts as absorption against chl1, in three wavelength steps. For chl = 1, chl1 is about
    // 0.06, so rho_w is about 0.157 below 0.5 but 0.010 from 0.7 up.
    float a = 1.0f;
    if (wl < 0.5f)
        a = 0.01f;
    else if (wl < 0.7f)
        a = 0.05f;
    const float chl1 = 0.06f * std::pow(chl + 1e-6f, 0.65f);
    const float rho_w = 0.33f * chl1 / (a + chl1 + 1e-10f) / 1.7956f;

    return (1.0f - L) * rho_w + (1.0f - f_wc) * glint + L;
}

// Polynomial in the zenith angles in radians, unchanged when sun and view are swapped; it reduces
// to p[3] when both are vertical.
float brdf_walthall(const float* p, float mu_s, float mu_v, float phi)
{
    const float ts = std::acos(clampf(mu_s, -1.0f, 1.0f));
    const float tv = std::acos(clampf(mu_v, -1.0f, 1.0f));
    return p[3] + p[0] * (ts * ts) * (tv * tv) + p[1] * (ts * ts + tv * tv) +
           p[2] * ts * tv * std::cos(phi);
}

// p[0] = 1 gives the constant p[1]. The clamp keeps the power finite at grazing angles when p[0] <
// 1.
float brdf_minnaert(const float* p, float mu_s, float mu_v, float /*phi*/)
{
    return p[1] * 0.5f * (1.0f + p[0]) * std::pow(clampf(mu_s * mu_v, 1e-10f, 1.0f), p[0] - 1.0f);
}

float brdf_rosslimaignan(const float* p, float mu_s, float mu_v, float phi)
{
    const float f_iso = p[0];
    const float f_vol = p[1];
    const float f_geo = p[2];
    // The kernels are held beyond 75 degrees solar and 65 degrees view zenith, where their secants
    // grow quickly; a sun at 80 degrees is evaluated as 75.
    const float th_s = std::acos(clampf(mu_s, std::cos(75.0f * DEG2RAD_F), 1.0f));
    const float th_v = std::acos(clampf(mu_v, std::cos(65.0f * DEG2RAD_F), 1.0f));
    const float ph = std::fabs(phi);
    const float cs = std::cos(th_s);
    const float cv = std::cos(th_v);
    const float ss = std::sin(th_s);
    const float sv = std::sin(th_v);
    const float cphi = std::cos(ph);
    const float sphi = std::sin(ph);

    const float cos_xi = clampf(ss * sv * cphi + cs * cv, -1.0f, 1.0f);
    const float xi = std::acos(cos_xi);
    const float xi0 = 1.5f * DEG2RAD_F;
    // The first factor is the hot spot: 2 at xi = 0, 1.5 at xi = xi0, and towards 1 far away.
    // Vertical sun and view give k_vol = 2/3 - 1/3 = 1/3.
    const float k_vol = (1.0f + 1.0f / (1.0f + xi / xi0)) *
                            (2.0f * std::sin(xi) + (PI_F - 2.0f * xi) * cos_xi) /
                            (cs + cv + 1e-10f) * (2.0f / (3.0f * PI_F)) -
                        1.0f / 3.0f;

    const float ts = std::tan(th_s);
    const float tv = std::tan(th_v);
    const float D2 = clampf(ts * ts + tv * tv - 2.0f * ts * tv * cphi, 0.0f, 1e10f);
    const float sec = 1.0f / (cv + 1e-10f) + 1.0f / (cs + 1e-10f);
    const float tts = ts * tv * sphi;
    // A value clamped to 1 means the shadows do not overlap: t = 0 and O = 0. Vertical sun and
    // view give cos_t = 0, O = 1 and k_geo = 1 - 2 + 1 = 0.
    const float cos_t = clampf(2.0f * std::sqrt(D2 + tts * tts) / (sec + 1e-10f), -1.0f, 1.0f);
    const float t = std::acos(cos_t);
    const float sin_t = std::sqrt(clampf(1.0f - cos_t * cos_t, 0.0f, 1.0f));
    const float O = (t - sin_t * cos_t) * sec / PI_F;
    const float k_geo = O - sec + 0.5f * (1.0f + cos_xi) / (cs * cv + 1e-10f);

    const float rho = f_iso + f_vol * k_vol + f_geo * k_geo;
    // The kernels can be negative, so a weighted sum below 0 is cut to 0.
    return rho < 0.0f ? 0.0f : rho;
}

float sixs_brdf_eval(int model, const float* p, float mu_s, float mu_v, float phi_deg)
{
    const float phi = DEG2RAD_F * phi_deg;
    // The floor keeps divisions by the cosines and negative powers of them finite at the horizon.
    mu_s = clampf(mu_s, 1e-4f, 1.0f);
    mu_v = clampf(mu_v, 1e-4f, 1.0f);
    switch (model) {
        case 0:
            return p[0];
        case 1:
            return brdf_rahman(p, mu_s, mu_v, phi);
        case 2:
            return brdf_roujean(p, mu_s, mu_v, phi);
        case 3:
            return brdf_hapke(p, mu_s, mu_v, phi);
        case 4:
            return brdf_ocean(p, mu_s, mu_v, phi);
        case 5:
            return brdf_walthall(p, mu_s, mu_v, phi);
        case 6:
            return brdf_minnaert(p, mu_s, mu_v, phi);
        case 9:
            return brdf_rosslimaignan(p, mu_s, mu_v, phi);
        default:
            return 0.0f;
    }
}

// Sums reflectance times mu over the view hemisphere and divides by pi. A constant 0.3 returns
// 0.3, since the midpoint sum of mu dmu is 1/2 and the azimuth adds 2 pi.
float sixs_brdf_albe(int model, const float* p, float mu_s, int n_phi, int n_mu)
{
    if (n_phi <= 1) n_phi = 48;
    if (n_mu <= 1) n_mu = 24;
    const float dmu = 1.0f / static_cast<float>(n_mu);
    const float dphi = 6.2831855f / static_cast<float>(n_phi);
    float S = 0.0f;
    for (int i = 0; i < n_mu; ++i) {
        // Midpoints avoid the horizon: with 24 steps mu runs from about 0.021 to 0.979.
        const float mu = (0.5f + static_cast<float>(i)) * dmu;
        for (int j = 0; j < n_phi; ++j) {
            const float phi_deg = (0.5f + static_cast<float>(j)) * dphi * 180.0f / PI_F;
            S += sixs_brdf_eval(model, p, mu_s, mu, phi_deg) * mu * dmu * dphi;
        }
    }
    return S / PI_F;
}
