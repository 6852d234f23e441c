// Joint aerosol / water-vapour optimal estimation over band-integrated LUT
// terms, Levenberg-Marquardt per pixel.
#include "correction/oe_invert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr float AOD_OFFSET = 0.01f;  // the prior holds ln(AOD + 0.01)
// Uncertainty of a water feature's continuum, relative to it.  A smooth
// surface departs from the straight line between two shoulders by its
// curvature times (wl - wl_lo)(wl_hi - wl) / 2, so the interpolation
// uncertainty scales with that product: CONT_CURV per um2 of it, which gives
// 2 % for 940 nm between 865 and 1040 nm and 0.37 % for 1135 nm between
// 1100 and 1175 nm.  CONT_FLOOR is the share that does not depend on the
// span (radiometric precision of the three bands), added in quadrature.
constexpr float CONT_CURV = 0.02f / (0.075f * 0.100f);
constexpr float CONT_FLOOR = 0.005f;
constexpr int MAX_ITER = 12;
// Surface reflectance of a water-vapour feature's shoulders below which the
// feature is not fitted.
constexpr float DARK_SHOULDER = 0.01f;

struct Interp {
    int k, j;
    float fa, fw;
};

// Cell and weights of a state: linear in AOD, on the even sqrt(W) steps of
// the dense table along water vapour.
Interp locate(const OeModel& m, float tau, float w)
{
    Interp r{};
    const int n = static_cast<int>(m.aod.size());
    int lo = 0;
    while (lo < n - 2 && tau > m.aod[static_cast<size_t>(lo + 1)]) lo++;
    r.k = lo;
    r.fa = (tau - m.aod[static_cast<size_t>(lo)]) /
           (m.aod[static_cast<size_t>(lo + 1)] - m.aod[static_cast<size_t>(lo)]);
    r.fa = std::min(std::max(r.fa, 0.0f), 1.0f);
    const float x = (std::sqrt(std::max(w, 0.0f)) - m.sqrt_w0) / m.sqrt_w_step;
    r.j = std::min(std::max(static_cast<int>(x), 0), OE_DENSE_W - 1);
    r.fw = std::min(std::max(x - static_cast<float>(r.j), 0.0f), 1.0f);
    return r;
}

BandTerms terms(const OeModel& m, const Interp& p, int b)
{
    auto at = [&](int k, int j) -> const BandTerms& {
        return m
            .dense[(static_cast<size_t>(k) * (OE_DENSE_W + 1) + static_cast<size_t>(j)) * OE_NB +
                   static_cast<size_t>(b)];
    };
    const BandTerms a = lerp_terms(at(p.k, p.j), at(p.k, p.j + 1), p.fw);
    const BandTerms c = lerp_terms(at(p.k + 1, p.j), at(p.k + 1, p.j + 1), p.fw);
    return lerp_terms(a, c, p.fa);
}

// Residual vector (already divided by its uncertainty) at a state.
struct Residuals {
    float r[6];
    int n;
};

struct PixelObs {
    float rho[OE_NB];
    bool dark;  // dark-vegetation ratios apply
    bool wet;   // the 940 nm continuum applies
    bool wet2;  // the 1135 nm continuum applies
};

Residuals residuals(const OeModel& m, const PixelObs& o, const OeSettings& s, float tau, float w,
                    float ln_prior_a)
{
    const Interp p = locate(m, tau, w);
    float srf[OE_NB];
    for (int b = 0; b < OE_NB; b++) srf[b] = surface_from_toa(o.rho[b], terms(m, p, b));
    Residuals r{};
    if (o.dark) {
        // The blue and red departures from the empirical ratios, taken
        // together as the dark-target retrieval does: the ratios of real
        // canopies scatter in opposite directions often enough that the
        // sum is the better constrained quantity.
        r.r[r.n++] = ((srf[OE_470] - 0.25f * srf[OE_2130]) + (srf[OE_660] - 0.5f * srf[OE_2130])) /
                     s.sigma_surface;
    }
    if (o.wet) {
        const float f = (m.wl[OE_940] - m.wl[OE_865]) / (m.wl[OE_1040] - m.wl[OE_865]);
        const float c = srf[OE_865] + f * (srf[OE_1040] - srf[OE_865]);
        r.r[r.n++] = (srf[OE_940] - c) / (m.cont_rel[0] * std::max(c, 0.005f));
    }
    if (o.wet2) {
        const float f = (m.wl[OE_1135] - m.wl[OE_1100]) / (m.wl[OE_1175] - m.wl[OE_1100]);
        const float c = srf[OE_1100] + f * (srf[OE_1175] - srf[OE_1100]);
        r.r[r.n++] = (srf[OE_1135] - c) / (m.cont_rel[1] * std::max(c, 0.005f));
    }
    r.r[r.n++] = (std::log(tau + AOD_OFFSET) - ln_prior_a) / s.sigma_aod;
    r.r[r.n++] = (w - s.h2o_prior) / s.sigma_h2o;
    return r;
}

float cost(const Residuals& r)
{
    float c = 0.0f;
    for (int i = 0; i < r.n; i++) c += r.r[i] * r.r[i];
    return c;
}

}  // namespace

int build_oe_model(const RetrievalContext& ctx, const SensorBand* bands, OeModel& model)
{
    const std::vector<SensorBand> b(bands, bands + OE_NB);
    FineLut lut;
    const int rc = build_fine_lut(ctx.base, b, AOD_AXIS, H2O_AXIS, lut, FINE_STEP_UM, ctx.spectra,
                                  FINE_GRID_INTERVALS);
    if (rc != 0) return rc;
    model.aod = AOD_AXIS;
    model.h2o = H2O_AXIS;
    model.t.clear();
    for (size_t k = 0; k < AOD_AXIS.size(); k++)
        for (size_t j = 0; j < H2O_AXIS.size(); j++)
            for (int i = 0; i < OE_NB; i++)
                model.t.push_back(band_terms(lut, i, static_cast<int>(k), static_cast<int>(j)));
    // The dense table: even steps in sqrt(W) between the first and last
    // water-vapour nodes, each row interpolated from the computed nodes over
    // sqrt(W), the transmittance as its logarithm.
    const size_t nh = H2O_AXIS.size();
    model.sqrt_w0 = std::sqrt(H2O_AXIS.front());
    model.sqrt_w_step = (std::sqrt(H2O_AXIS.back()) - model.sqrt_w0) / OE_DENSE_W;
    model.dense.clear();
    for (size_t k = 0; k < AOD_AXIS.size(); k++) {
        size_t j = 0;
        for (int d = 0; d <= OE_DENSE_W; d++) {
            const double x = model.sqrt_w0 + d * static_cast<double>(model.sqrt_w_step);
            while (j < nh - 2 && x > std::sqrt(static_cast<double>(H2O_AXIS[j + 1]))) j++;
            const double x0 = std::sqrt(static_cast<double>(H2O_AXIS[j]));
            const double x1 = std::sqrt(static_cast<double>(H2O_AXIS[j + 1]));
            const double f = std::min(std::max((x - x0) / (x1 - x0), 0.0), 1.0);
            for (int i = 0; i < OE_NB; i++) {
                const BandTerms& a = model.t[(k * nh + j) * OE_NB + static_cast<size_t>(i)];
                const BandTerms& c = model.t[(k * nh + j + 1) * OE_NB + static_cast<size_t>(i)];
                const double la = std::log(std::max(static_cast<double>(a.T), 1e-30));
                const double lc = std::log(std::max(static_cast<double>(c.T), 1e-30));
                BandTerms t{};
                t.R = static_cast<float>(a.R + f * (c.R - a.R));
                t.T = static_cast<float>(std::exp(la + f * (lc - la)));
                t.s = static_cast<float>(a.s + f * (c.s - a.s));
                model.dense.push_back(t);
            }
        }
    }
    for (int i = 0; i < OE_NB; i++) {
        model.factor[i] = toa_factor(lut.e0[static_cast<size_t>(i)], ctx.doy, ctx.base.sza);
        model.wl[i] = bands[i].wl;
    }
    auto cont_rel = [&](int lo, int mid, int hi) {
        const float c =
            CONT_CURV * std::fabs((model.wl[mid] - model.wl[lo]) * (model.wl[hi] - model.wl[mid]));
        return std::sqrt(c * c + CONT_FLOOR * CONT_FLOOR);
    };
    model.cont_rel[0] = cont_rel(OE_865, OE_940, OE_1040);
    model.cont_rel[1] = cont_rel(OE_1100, OE_1135, OE_1175);
    // A sensor without bands past 1.1 um picks the same band three times.
    model.feature_1135 = model.wl[OE_1100] < model.wl[OE_1135] &&
                         model.wl[OE_1135] < model.wl[OE_1175] &&
                         std::fabs(model.wl[OE_1135] - 1.135f) < 0.02f;
    return 0;
}

namespace {

// One pixel; returns whether dark vegetation constrained its AOD.
bool solve_pixel(const OeModel& m, const float* const* L, int i, const OeSettings& s, float* aod,
                 float* h2o, float* aod_sd, float* h2o_sd)
{
    const float ln_prior_a = std::log(std::max(s.aod_prior, 0.0f) + AOD_OFFSET);
    const float tau_lo = m.aod.front(), tau_hi = m.aod.back();
    const float w_lo = m.h2o.front(), w_hi = m.h2o.back();
    bool dark = false;
    {
        PixelObs o{};
        bool usable = true, usable_1135 = m.feature_1135;
        for (int b = 0; b < OE_NB; b++) {
            const float l = L[b][i];
            if (!(l > 0.0f)) {
                if (b == OE_1100 || b == OE_1135 || b == OE_1175)
                    usable_1135 = false;
                else
                    usable = false;
            }
            o.rho[b] = l * m.factor[b];
        }
        float tau = std::min(std::max(s.aod_prior, tau_lo), tau_hi);
        float w = std::min(std::max(s.h2o_prior, w_lo), w_hi);
        float sd_a = NAN, sd_w = NAN;
        if (usable) {
            const float ndvi = (o.rho[OE_865] - o.rho[OE_660]) / (o.rho[OE_865] + o.rho[OE_660]);
            const Interp p0 = locate(m, tau, w);
            const float s2130 = surface_from_toa(o.rho[OE_2130], terms(m, p0, OE_2130));
            o.dark = ndvi > 0.1f && s2130 >= 0.01f && s2130 <= 0.25f;
            const float s865 = surface_from_toa(o.rho[OE_865], terms(m, p0, OE_865));
            const float s1040 = surface_from_toa(o.rho[OE_1040], terms(m, p0, OE_1040));
            // Shoulders darker than 0.01 (water, shade) hold too little
            // surface light for the band depth: there the path radiance,
            // which the aerosol prior sets, would decide the water vapour.
            o.wet = s865 > DARK_SHOULDER && s1040 > DARK_SHOULDER;
            if (usable_1135) {
                const float s1100 = surface_from_toa(o.rho[OE_1100], terms(m, p0, OE_1100));
                const float s1175 = surface_from_toa(o.rho[OE_1175], terms(m, p0, OE_1175));
                o.wet2 = s1100 > DARK_SHOULDER && s1175 > DARK_SHOULDER;
            }
            dark = o.dark;

            // Levenberg-Marquardt in (AOD, W) with forward-difference
            // Jacobians; a pixel that is not dark vegetation keeps its AOD
            // prior and fits W alone, since over other surfaces the water
            // bands' shoulders would otherwise trade path radiance for
            // aerosol.
            Residuals r = residuals(m, o, s, tau, w, ln_prior_a);
            float c = cost(r);
            float lambda = 1e-2f;
            for (int it = 0; it < MAX_ITER; it++) {
                const float ha = 1e-3f + 1e-3f * tau, hw = 1e-3f + 1e-3f * w;
                const float ta = tau + ha <= tau_hi ? ha : -ha;
                const float tw = w + hw <= w_hi ? hw : -hw;
                const Residuals ra = o.dark ? residuals(m, o, s, tau + ta, w, ln_prior_a) : r;
                const Residuals rw = residuals(m, o, s, tau, w + tw, ln_prior_a);
                double A00 = o.dark ? 0.0 : 1.0, A01 = 0, A11 = 0, g0 = 0, g1 = 0;
                for (int q = 0; q < r.n; q++) {
                    const float j0 = (ra.r[q] - r.r[q]) / ta;
                    const float j1 = (rw.r[q] - r.r[q]) / tw;
                    A00 += static_cast<double>(j0) * j0;
                    A01 += static_cast<double>(j0) * j1;
                    A11 += static_cast<double>(j1) * j1;
                    g0 += static_cast<double>(j0) * r.r[q];
                    g1 += static_cast<double>(j1) * r.r[q];
                }
                bool moved = false;
                for (int tries = 0; tries < 6 && !moved; tries++) {
                    const double a00 = A00 * (1.0 + lambda), a11 = A11 * (1.0 + lambda);
                    const double det = a00 * a11 - A01 * A01;
                    if (!(det > 0.0)) {
                        lambda *= 10.0f;
                        continue;
                    }
                    const float da = static_cast<float>(-(a11 * g0 - A01 * g1) / det);
                    const float dw = static_cast<float>(-(a00 * g1 - A01 * g0) / det);
                    const float nt = std::min(std::max(tau + da, tau_lo), tau_hi);
                    const float nw = std::min(std::max(w + dw, w_lo), w_hi);
                    const Residuals rn = residuals(m, o, s, nt, nw, ln_prior_a);
                    const float cn = cost(rn);
                    if (cn <= c) {
                        const bool small = std::fabs(nt - tau) < 1e-4f && std::fabs(nw - w) < 1e-4f;
                        tau = nt;
                        w = nw;
                        r = rn;
                        c = cn;
                        lambda = std::max(lambda * 0.1f, 1e-6f);
                        moved = true;
                        if (small) it = MAX_ITER;
                    } else {
                        lambda *= 10.0f;
                    }
                }
                if (!moved) break;
            }
            // Posterior covariance from the Gauss-Newton Hessian.
            {
                const float ha = 1e-3f + 1e-3f * tau, hw = 1e-3f + 1e-3f * w;
                const float ta = tau + ha <= tau_hi ? ha : -ha;
                const float tw = w + hw <= w_hi ? hw : -hw;
                const Residuals ra = residuals(m, o, s, tau + ta, w, ln_prior_a);
                const Residuals rw = residuals(m, o, s, tau, w + tw, ln_prior_a);
                double A00 = 0, A01 = 0, A11 = 0;
                for (int q = 0; q < r.n; q++) {
                    const double j0 = (ra.r[q] - r.r[q]) / ta, j1 = (rw.r[q] - r.r[q]) / tw;
                    A00 += j0 * j0;
                    A01 += j0 * j1;
                    A11 += j1 * j1;
                }
                const double det = A00 * A11 - A01 * A01;
                if (det > 0.0) {
                    sd_a = static_cast<float>(std::sqrt(A11 / det));
                    sd_w = static_cast<float>(std::sqrt(A00 / det));
                }
                // A kept prior keeps its uncertainty.
                if (!o.dark) sd_a = s.sigma_aod * (tau + AOD_OFFSET);
            }
        }
        aod[i] = tau;
        h2o[i] = w;
        if (aod_sd) aod_sd[i] = sd_a;
        if (h2o_sd) h2o_sd[i] = sd_w;
    }
    return dark;
}

}  // namespace

long long oe_retrieve_aod_h2o(const OeModel& m, const float* const* L, int n, const OeSettings& s,
                              float* aod, float* h2o, float* aod_sd, float* h2o_sd)
{
    std::vector<uint8_t> dark(static_cast<size_t>(std::max(n, 0)));
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++)
        dark[static_cast<size_t>(i)] = solve_pixel(m, L, i, s, aod, h2o, aod_sd, h2o_sd) ? 1 : 0;

    // Pixels that are not dark vegetation learn the aerosol from those that
    // are: their AOD prior becomes the mean of the dark pixels (summed in
    // pixel order), as the dark-target retrieval fills its map.
    double sum = 0.0;
    long long n_dark = 0;
    for (int i = 0; i < n; i++) {
        if (dark[static_cast<size_t>(i)]) {
            sum += aod[i];
            n_dark++;
        }
    }
    if (n_dark > 0 && n_dark < n) {
        OeSettings scene = s;
        scene.aod_prior = static_cast<float>(sum / static_cast<double>(n_dark));
#pragma omp parallel for schedule(static)
        for (int i = 0; i < n; i++)
            if (!dark[static_cast<size_t>(i)])
                solve_pixel(m, L, i, scene, aod, h2o, aod_sd, h2o_sd);
    }
    return n_dark;
}
