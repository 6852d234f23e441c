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

float uncertainty_spectral_noise(const float* band, const float* band_a, const float* band_b,
                                 int64_t n, float wl, float wl_a, float wl_b)
{
    if (n <= 0 || !(wl_b != wl_a)) return -1.0f;
    // The line through (wl_a, a) and (wl_b, b) at wl: ka a + kb b.
    const double t = (static_cast<double>(wl) - wl_a) / (static_cast<double>(wl_b) - wl_a);
    const double ka = 1.0 - t, kb = t;
    std::vector<float> r(static_cast<size_t>(n));
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const float v = band[i], a = band_a[i], b = band_b[i];
        r[static_cast<size_t>(i)] =
            std::isfinite(v) && std::isfinite(a) && std::isfinite(b)
                ? static_cast<float>(static_cast<double>(v) - (ka * a + kb * b))
                : std::numeric_limits<float>::quiet_NaN();
    }
    r.erase(std::remove_if(r.begin(), r.end(), [](float x) { return !std::isfinite(x); }), r.end());
    if (r.size() < 10) return -1.0f;
    const double centre = median_of(r);
    for (float& d : r) d = static_cast<float>(std::fabs(static_cast<double>(d) - centre));
    const double sd = 1.4826 * median_of(r);
    return static_cast<float>(sd / std::sqrt(1.0 + ka * ka + kb * kb));
}

void uncertainty_smooth_across_bands(float* est, const float* scale, int nb, int half)
{
    if (nb <= 0 || half <= 0) return;
    std::vector<float> ratio(static_cast<size_t>(nb)), out(est, est + nb), window;
    for (int b = 0; b < nb; ++b) {
        const float s = scale[b];
        ratio[static_cast<size_t>(b)] = std::isfinite(est[b]) && est[b] >= 0.0f && s > 0.0f
                                            ? est[b] / s
                                            : std::numeric_limits<float>::quiet_NaN();
    }
    for (int b = 0; b < nb; ++b) {
        if (!(scale[b] > 0.0f)) continue;
        window.clear();
        for (int k = std::max(0, b - half); k <= std::min(nb - 1, b + half); ++k)
            if (std::isfinite(ratio[static_cast<size_t>(k)]))
                window.push_back(ratio[static_cast<size_t>(k)]);
        if (window.empty()) continue;
        out[static_cast<size_t>(b)] = static_cast<float>(median_of(window)) * scale[b];
    }
    std::copy(out.begin(), out.end(), est);
}

void uncertainty_cube_noise(const float* cube, int nb, int64_t npix, const float* wl,
                            const float* gain, int half, float* out)
{
    std::vector<int> valid;
    for (int b = 0; b < nb; ++b)
        if (wl[b] > 0.0f && gain[b] > 0.0f) valid.push_back(b);
    for (int b = 0; b < nb; ++b) out[b] = -1.0f;
    const int nv = static_cast<int>(valid.size());
    const size_t unpix = static_cast<size_t>(npix);
    if (nv >= 3) {
        // Each band's residual against the line through its neighbours,
        // about its scene mean (what every pixel shares).
        std::vector<float> res(static_cast<size_t>(nv) * unpix);
        std::vector<double> stencil(static_cast<size_t>(nv), 1.0);
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < nv; ++k) {
            const int a = k == 0 ? valid[2] : valid[static_cast<size_t>(k - 1)];
            const int c = k == nv - 1 ? valid[static_cast<size_t>(nv - 3)]
                                      : valid[static_cast<size_t>(k + 1)];
            const int b = valid[static_cast<size_t>(k)];
            const double t =
                (static_cast<double>(wl[b]) - wl[a]) / (static_cast<double>(wl[c]) - wl[a]);
            stencil[static_cast<size_t>(k)] = 1.0 + (1.0 - t) * (1.0 - t) + t * t;
            float* r = res.data() + static_cast<size_t>(k) * unpix;
            const float *v = cube + unpix * static_cast<size_t>(b),
                        *x = cube + unpix * static_cast<size_t>(a),
                        *y = cube + unpix * static_cast<size_t>(c);
            double sum = 0.0;
            int64_t count = 0;
            for (size_t p = 0; p < unpix; ++p) {
                const double d = static_cast<double>(v[p]) - ((1.0 - t) * x[p] + t * y[p]);
                r[p] = static_cast<float>(d);
                if (std::isfinite(d)) {
                    sum += d;
                    ++count;
                }
            }
            const float mean =
                count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
            for (size_t p = 0; p < unpix; ++p) r[p] -= mean;
        }
        // The residual holds the band's noise and the surfaces' own
        // curvature.  The curvature is smooth across bands and shows again
        // in the residual of a band three steps away, whose stencil shares
        // no band with this one and so none of its noise: the product of
        // the two takes the curvature out.
        auto moment = [&](int k, int j) {
            const float *r = res.data() + static_cast<size_t>(k) * unpix,
                        *q = res.data() + static_cast<size_t>(j) * unpix;
            double sum = 0.0;
            int64_t count = 0;
            for (size_t p = 0; p < unpix; ++p) {
                const double x = static_cast<double>(r[p]) * q[p];
                if (std::isfinite(x)) {
                    sum += x;
                    ++count;
                }
            }
            return count >= 10 ? sum / static_cast<double>(count)
                               : std::numeric_limits<double>::quiet_NaN();
        };
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < nv; ++k) {
            const double m2 = moment(k, k);
            double shared = 0.0;
            int sides = 0;
            for (int j : {k - 3, k + 3}) {
                if (j < 0 || j >= nv) continue;
                const double m = moment(k, j);
                if (!std::isfinite(m)) continue;
                shared += m;
                ++sides;
            }
            if (!std::isfinite(m2)) continue;
            const double noise = sides > 0 ? m2 - shared / sides : m2;
            double sd = std::sqrt(std::max(noise, 0.0) / stencil[static_cast<size_t>(k)]);
            // A curvature that is not smooth across bands (a kink of a few
            // distinct surfaces) is shared by neighbouring pixels, while the
            // noise is not: the robust spread of the residual's differences
            // between neighbouring pixels bounds the estimate too.
            const float* r = res.data() + static_cast<size_t>(k) * unpix;
            std::vector<float> diff;
            diff.reserve(unpix);
            for (size_t p = 0; p + 1 < unpix; ++p) {
                const float d = r[p + 1] - r[p];
                if (std::isfinite(d)) diff.push_back(d);
            }
            if (diff.size() >= 10) {
                const double centre = median_of(diff);
                for (float& d : diff) d = static_cast<float>(std::fabs(d - centre));
                const double spatial =
                    1.4826 * median_of(diff) / std::sqrt(2.0 * stencil[static_cast<size_t>(k)]);
                sd = std::min(sd, spatial);
            }
            out[valid[static_cast<size_t>(k)]] = static_cast<float>(sd);
        }
    }
    uncertainty_smooth_across_bands(out, gain, nb, half);
    for (int b = 0; b < nb; ++b)
        if (!(out[b] > 0.0f) || !std::isfinite(out[b])) out[b] = 0.0f;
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
