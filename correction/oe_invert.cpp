// Joint aerosol optical depth / water-vapour retrieval: a per-pixel
// maximum-a-posteriori search over the LUT grid with a spectral-smoothness
// term, a 940 nm band-depth term and priors, then parabolic refinement in
// AOD and in water vapour.
#include "correction/oe_invert.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/codes.h"
#include "lut/lut.h"

namespace {

constexpr float NO_COST = 3.4028235e38f;
// Continuum weight of the 1040 nm band for the 940 nm depth.
constexpr float FRAC = 0.42857146f;
constexpr int MAX_BANDS = 64;

// LUT terms of every (AOD node, H2O node, band): the search and the AOD
// refinement only look at grid nodes and the band wavelengths are the same
// for all pixels, so each lookup is made once per call.
struct NodeTerms {
    int n_h2o;
    int nv;
    std::vector<float> R, Td, Tu, s;  // index (k * n_h2o + j) * nv + b
};

struct Costs {
    float sig_a2, sig_w2, sig_s2;
    float km;
    float h2o_prior;
    float ln_aod_prior;
};

// Spectral-smoothness cost of one grid node, or NO_COST when some band's
// reflectance is non-finite or out of range.
float spectral_cost(const NodeTerms& t, int k, int j, const float* rho, const float* wl,
                    float* buf, float sig_s2) {
    const int nv = t.nv;
    const size_t base = (static_cast<size_t>(k) * t.n_h2o + j) * nv;
    for (int b = 0; b < nv; b++) {
        const float y = (rho[b] - t.R[base + b]) / (1e-10f + t.Td[base + b] * t.Tu[base + b]);
        const float r = y / (t.s[base + b] * y + 1.0f + 1e-10f);
        if (!std::isfinite(r) || r < -0.05f || r > 1.5f) return NO_COST;
        buf[b] = r;
    }
    float a, slope;
    _linfit(wl, buf, nv, &a, &slope);
    float sum = 0.0f;
    for (int b = 0; b < nv; b++) {
        const float e = buf[b] - (a + slope * wl[b]);
        sum += e * e;
    }
    return sum / sig_s2;
}

float water_cost(const Costs& c, float d, float W) {
    if (d < 0.0f) return 0.0f;
    const float e = d - std::min(c.km * W, 0.95f);
    return e * e / 0.0025f;
}

float prior_cost(const Costs& c, float ln_tau, float W) {
    const float ew = W - c.h2o_prior;
    const float ea = ln_tau - c.ln_aod_prior;
    return ew * ew / c.sig_w2 + ea * ea / c.sig_a2;
}

// Vertex of the parabola through (-1, cm), (0, c0), (1, cp); moves x0
// towards xm or xp when the vertex lies strictly inside (-1, 1).
bool parabola_step(float cm, float c0, float cp, float xm, float x0, float xp, float* out) {
    if (!(cm < NO_COST && cp < NO_COST)) return false;
    const float A = 0.5f * (cm - 2.0f * c0 + cp);
    const float B = 0.5f * (cp - cm);
    if (!(A > 1e-10f)) return false;
    const float x = -B / (2.0f * A);
    if (!(x > -1.0f && x < 1.0f)) return false;
    *out = x < 0.0f ? xm + (1.0f + x) * (x0 - xm) : x0 + x * (xp - x0);
    return true;
}

}  // namespace

float _h2o_depth(float L865, float L940, float L1040) {
    if (!(L865 > 0.0f && L940 > 0.0f && L1040 > 0.0f)) return -1.0f;
    const float K = FRAC * L1040 + (1.0f - FRAC) * L865;
    if (!(K > 0.0f)) return -1.0f;
    return std::max(1.0f - L940 / K, 0.0f);
}

void _linfit(const float* x, const float* y, int n, float* a, float* b) {
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < n; i++) {
        const double xi = x[i], yi = y[i];
        sx += xi;
        sy += yi;
        sxx += xi * xi;
        sxy += xi * yi;
    }
    const double dn = n;
    const double det = dn * sxx - sx * sx;
    if (det == 0.0) {
        *a = n > 0 ? static_cast<float>(sy / dn) : 0.0f;
        *b = 0.0f;
        return;
    }
    const double slope = (dn * sxy - sx * sy) / det;
    *b = static_cast<float>(slope);
    *a = static_cast<float>((sy - slope * sx) / dn);
}

void oe_invert_aod_h2o(const LutConfig* config, const LutArrays* arrays,
                       const float* rho_toa, int npix, int nv, const float* band_wl,
                       const float* L865, const float* L940, const float* L1040,
                       float sza, float vza, float aod_prior, float h2o_prior,
                       float sigma_aod, float sigma_h2o, float sigma_spec,
                       float fwhm940, float* aod_out, float* h2o_out) {
    if (npix <= 0) return;
    const int nvu = std::min(std::max(nv, 0), MAX_BANDS);
    const int n_aod = config->n_aod;
    const int n_h2o = config->n_h2o;
    const float* aod = config->aod;
    const float* h2o = config->h2o;

    float k = 0.036f;
    if (fwhm940 > 0.0f && fwhm940 < 0.05f) k = 0.036f * std::pow(0.05f / fwhm940, 0.9f);
    const float M = 1.0f / std::max(std::cos(vza * DEG2RAD_F), 0.05f) +
                    1.0f / std::max(std::cos(sza * DEG2RAD_F), 0.05f);
    Costs c{};
    c.km = k * M;
    c.sig_a2 = sigma_aod * sigma_aod;
    c.sig_w2 = sigma_h2o * sigma_h2o;
    c.sig_s2 = sigma_spec * sigma_spec;
    c.h2o_prior = h2o_prior;
    c.ln_aod_prior = std::log(aod_prior + 1e-4f);

    std::vector<float> ln_tau(std::max(n_aod, 0));
    for (int i = 0; i < n_aod; i++) ln_tau[i] = std::log(aod[i] + 1e-4f);

    const bool spectral = nvu > 1;
    NodeTerms t{};
    t.n_h2o = n_h2o;
    t.nv = nvu;
    if (spectral && n_aod > 0 && n_h2o > 0) {
        const size_t nt = static_cast<size_t>(n_aod) * n_h2o * nvu;
        t.R.resize(nt);
        t.Td.resize(nt);
        t.Tu.resize(nt);
        t.s.resize(nt);
        for (int ka = 0; ka < n_aod; ka++) {
            for (int j = 0; j < n_h2o; j++) {
                for (int b = 0; b < nvu; b++) {
                    const size_t e = (static_cast<size_t>(ka) * n_h2o + j) * nvu + b;
                    korvex_lut_interp_pixel(config, arrays, aod[ka], h2o[j], band_wl[b],
                                            &t.R[e], &t.Td[e], &t.Tu[e], &t.s[e]);
                }
            }
        }
    }
    const bool have_depth = L865 && L940 && L1040;

#pragma omp parallel
    {
        // Static contiguous blocks: the first npix mod T threads take one
        // pixel more.
        const int T = omp_get_num_threads();
        const int id = omp_get_thread_num();
        const int base = npix / T, rem = npix % T;
        const int p0 = id * base + std::min(id, rem);
        const int p1 = p0 + base + (id < rem ? 1 : 0);
        float rho[MAX_BANDS];
        float buf[MAX_BANDS];
        std::vector<float> js(static_cast<size_t>(std::max(n_aod, 0)) * std::max(n_h2o, 0));

        for (int p = p0; p < p1; p++) {
            bool usable = true;
            const float* row = rho_toa + static_cast<size_t>(p) * nv;
            for (int b = 0; b < nvu; b++) {
                rho[b] = row[b];
                if (!std::isfinite(rho[b]) || !(rho[b] > 0.0f)) usable = false;
            }
            float best_aod = aod_prior, best_h2o = h2o_prior;
            if (!usable || n_aod <= 0 || n_h2o <= 0) {
                aod_out[p] = best_aod;
                h2o_out[p] = best_h2o;
                continue;
            }
            const float d = have_depth ? _h2o_depth(L865[p], L940[p], L1040[p]) : -1.0f;

            // Grid search; equal costs keep the first node found.
            float best = NO_COST;
            int bk = 0, bj = 0;
            for (int ka = 0; ka < n_aod; ka++) {
                for (int j = 0; j < n_h2o; j++) {
                    const float s = spectral
                                        ? spectral_cost(t, ka, j, rho, band_wl, buf, c.sig_s2)
                                        : 0.0f;
                    js[static_cast<size_t>(ka) * n_h2o + j] = s;
                    if (s == NO_COST) continue;
                    const float J = s + water_cost(c, d, h2o[j]) + prior_cost(c, ln_tau[ka], h2o[j]);
                    if (J < best) {
                        best = J;
                        bk = ka;
                        bj = j;
                        best_aod = aod[ka];
                        best_h2o = h2o[j];
                    }
                }
            }
            if (best == NO_COST) {
                // No grid node had a cost: the priors stay.
                aod_out[p] = aod_prior;
                h2o_out[p] = h2o_prior;
                continue;
            }

            // AOD refinement at the best water-vapour node, without the
            // water-vapour depth term.
            float tau = best_aod;
            if (bk > 0 && bk < n_aod - 1) {
                float cc[3];
                for (int q = 0; q < 3; q++) {
                    const int ka = bk - 1 + q;
                    const float s = js[static_cast<size_t>(ka) * n_h2o + bj];
                    cc[q] = s == NO_COST ? NO_COST : s + prior_cost(c, ln_tau[ka], best_h2o);
                }
                float moved;
                if (parabola_step(cc[0], cc[1], cc[2], aod[bk - 1], aod[bk], aod[bk + 1], &moved)) {
                    tau = std::min(std::max(moved, aod[0]), aod[n_aod - 1]);
                }
            }

            // Water-vapour refinement at the refined AOD, without the
            // spectral term.
            float W = best_h2o;
            if (bj > 0 && bj < n_h2o - 1) {
                const float lt = std::log(tau + 1e-4f);
                float cc[3];
                for (int q = 0; q < 3; q++) {
                    const float Wq = h2o[bj - 1 + q];
                    cc[q] = water_cost(c, d, Wq) + prior_cost(c, lt, Wq);
                }
                float moved;
                if (parabola_step(cc[0], cc[1], cc[2], h2o[bj - 1], h2o[bj], h2o[bj + 1], &moved)) {
                    W = std::min(std::max(moved, h2o[0]), h2o[n_h2o - 1]);
                }
            }
            aod_out[p] = tau;
            h2o_out[p] = W;
        }
    }
}
