// Joint aerosol/water-vapour estimation against a small smooth synthetic LUT.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "correction/oe_invert.h"
#include "lut/lut.h"

namespace {

const float NaN = std::nanf("");
const float VIS[4] = {0.47f, 0.55f, 0.66f, 0.87f};

// Aerosol-dependent visible terms without water-vapour absorption.
struct SynthLut {
    // These vectors own the tables, while config and arrays hold plain pointers into them.
    // Resizing a vector after construction, or copying the struct and dropping the source, would
    // leave those pointers dangling.
    std::vector<float> wl, aod, h2o;
    std::vector<float> R, Td, Tu, s;
    LutConfig config{};
    LutArrays arrays{};

    SynthLut(std::vector<float> aod_grid, std::vector<float> h2o_grid)
        : wl{0.40f, 0.50f, 0.60f, 0.70f, 0.80f, 0.90f, 1.00f},
          aod(std::move(aod_grid)),
          h2o(std::move(h2o_grid)) {
        const size_t n = aod.size() * h2o.size() * wl.size();
        R.resize(n);
        Td.resize(n);
        Tu.resize(n);
        s.resize(n);
        for (size_t i = 0; i < aod.size(); i++)
            for (size_t j = 0; j < h2o.size(); j++)
                for (size_t k = 0; k < wl.size(); k++) {
                    // Wavelength runs fastest, then water vapour, then aerosol. With 6 water nodes
                    // and 7 wavelengths, i = 1, j = 2, k = 3 is (1 * 6 + 2) * 7 + 3 = 59.
                    const size_t e = (i * h2o.size() + j) * wl.size() + k;
                    const float x = std::pow(0.55f / wl[k], 1.3f);
                    const float ray = 0.008f * std::pow(0.55f / wl[k], 4.0f);
                    // None of the four terms uses j, so water vapour has no influence on the
                    // visible bands. In these tests W is decided by its prior and the 940 nm depth
                    // alone.
                    R[e] = ray + 0.06f * aod[i] * x;
                    Td[e] = std::exp(-(0.5f * ray / 0.008f * 0.1f + 0.6f * aod[i] * x));
                    Tu[e] = std::exp(-(0.3f * ray / 0.008f * 0.1f + 0.4f * aod[i] * x));
                    s[e] = 0.05f + 0.08f * aod[i] * x;
                }
        config.wl = wl.data();
        config.n_wl = static_cast<int>(wl.size());
        config.aod = aod.data();
        config.n_aod = static_cast<int>(aod.size());
        config.h2o = h2o.data();
        config.n_h2o = static_cast<int>(h2o.size());
        arrays.R_atm = R.data();
        arrays.T_down = Td.data();
        arrays.T_up = Tu.data();
        arrays.s_alb = s.data();
    }

    // TOA reflectance of a surface with reflectance rho under AOD tau.
    float toa(float tau, float wl_um, float rho) const {
        float r, td, tu, sa;
        korvex_lut_interp_pixel(&config, &arrays, tau, 1.0f, wl_um, &r, &td, &tu, &sa);
        // The forward model that the search inverts: with y = (toa - r) / (td * tu), the surface
        // reflectance is y / (1 + sa * y). The water value of 1.0 passed to the lookup does not
        // matter with this table.
        return r + td * tu * rho / (1.0f - sa * rho);
    }
};

SynthLut default_lut() {
    return SynthLut({0.05f, 0.1f, 0.2f, 0.4f, 0.8f, 1.6f}, {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
}

struct OeRun {
    float aod_prior = 0.2f, h2o_prior = 2.0f;
    float sig_a = 0.5f, sig_w = 1.0f, sig_s = 0.01f;
    // Zero stands for an unknown band width, for which the absorption coefficient is used
    // unscaled.
    float fwhm940 = 0.0f;
    float sza = 0.0f, vza = 0.0f;
};

void run_oe(const SynthLut& lut, const std::vector<float>& rho, int nv,
            const std::vector<float>* L3, const OeRun& o, std::vector<float>& a,
            std::vector<float>& w) {
    const int npix = static_cast<int>(rho.size()) / nv;
    // The outputs start at -9, which is neither a prior nor a grid value, so a pixel the routine
    // skipped would stand out.
    a.assign(npix, -9.0f);
    w.assign(npix, -9.0f);
    oe_invert_aod_h2o(&lut.config, &lut.arrays, rho.data(), npix, nv, VIS,
                      L3 ? L3[0].data() : nullptr, L3 ? L3[1].data() : nullptr,
                      L3 ? L3[2].data() : nullptr, o.sza, o.vza, o.aod_prior, o.h2o_prior,
                      o.sig_a, o.sig_w, o.sig_s, o.fwhm940, a.data(), w.data());
}

// Straightforward one-pixel search with a LUT lookup at every trial state,
// for comparison with the optimised loop.
void oe_reference(const SynthLut& lut, const float* rho, int nv, float d, const OeRun& o,
                  float* aod_out, float* h2o_out) {
    const LutConfig& c = lut.config;
    // The largest float marks a rejected trial state and is compared by equality further down, so
    // js must return exactly this value.
    const float BIG = 3.4028235e38f;
    float k = 0.036f;
    // A narrower band sees deeper absorption, so k grows below 0.05: a width of 0.025 gives 0.036
    // * 2^0.9, about 0.067.
    if (o.fwhm940 > 0.0f && o.fwhm940 < 0.05f) k = 0.036f * std::pow(0.05f / o.fwhm940, 0.9f);
    // The light crosses the vapour on the way down and up, so both slant paths add up. The floor
    // of 0.05 on the cosine limits each to 20 near the horizon.
    const float km = k * (1.0f / std::max(std::cos(o.vza * 0.0174532924f), 0.05f) +
                          1.0f / std::max(std::cos(o.sza * 0.0174532924f), 0.05f));
    *aod_out = o.aod_prior;
    *h2o_out = o.h2o_prior;
    // The outputs already hold the priors, so returning here leaves them as the result. One
    // unusable band is enough to give up the pixel.
    for (int b = 0; b < nv; b++)
        if (!std::isfinite(rho[b]) || !(rho[b] > 0.0f)) return;
    auto js = [&](float tau, float W) {
        // A single band says nothing about spectral shape, so the term is 0 and the other terms
        // decide.
        if (nv <= 1) return 0.0f;
        float r[64];
        for (int b = 0; b < nv; b++) {
            float R, Td, Tu, S;
            korvex_lut_interp_pixel(&c, &lut.arrays, tau, W, VIS[b], &R, &Td, &Tu, &S);
            const float y = (rho[b] - R) / (1e-10f + Td * Tu);
            r[b] = y / (S * y + 1.0f + 1e-10f);
            if (!std::isfinite(r[b]) || r[b] < -0.05f || r[b] > 1.5f) return BIG;
        }
        float a, sl;
        oe_linear_fit(VIS, r, nv, &a, &sl);
        float sum = 0.0f;
        // The cost is the squared distance from a straight line over wavelength: a wrong aerosol
        // amount bends the retrieved spectrum, the right one leaves it smooth.
        for (int b = 0; b < nv; b++) sum += (r[b] - (a + sl * VIS[b])) * (r[b] - (a + sl * VIS[b]));
        return sum / (o.sig_s * o.sig_s);
    };
    auto jw = [&](float W) {
        // A negative depth marks an unusable 940 nm measurement and removes the term. The modelled
        // depth is capped at 0.95.
        return d >= 0.0f ? (d - std::min(km * W, 0.95f)) * (d - std::min(km * W, 0.95f)) / 0.0025f
                         : 0.0f;
    };
    auto jp = [&](float tau, float W) {
        // The aerosol prior works on logarithms, so it penalises ratios and not differences. The
        // small offset keeps the logarithm finite at zero.
        const float ea = std::log(tau + 1e-4f) - std::log(o.aod_prior + 1e-4f);
        return (W - o.h2o_prior) * (W - o.h2o_prior) / (o.sig_w * o.sig_w) +
               ea * ea / (o.sig_a * o.sig_a);
    };
    float best = BIG;
    int bk = 0, bj = 0;
    for (int i = 0; i < c.n_aod; i++)
        for (int j = 0; j < c.n_h2o; j++) {
            const float s = js(c.aod[i], c.h2o[j]);
            if (s == BIG) continue;
            const float J = s + jw(c.h2o[j]) + jp(c.aod[i], c.h2o[j]);
            // The strict comparison keeps the first of several equal nodes, and the exact
            // comparison with the optimised loop relies on that order.
            if (J < best) {
                best = J;
                bk = i;
                bj = j;
            }
        }
    if (best == BIG) return;
    // Fits a parabola through three costs at positions -1, 0 and 1 and maps its lowest point onto
    // the uneven grid. Costs 3, 1, 2 give A = 1.5, B = -0.5 and x = 1/6, so nodes 0.2, 0.4, 0.8
    // yield 0.4 + 0.4 / 6 = 0.467.
    auto vertex = [](float cm, float c0, float cp, float xm, float x0, float xp, float& v) {
        if (!(cm < 3.4028235e38f && cp < 3.4028235e38f)) return;
        const float A = 0.5f * (cm - 2.0f * c0 + cp), B = 0.5f * (cp - cm);
        // A flat or downward curve has no minimum to move to, so v keeps the grid node.
        if (!(A > 1e-10f)) return;
        const float x = -B / (2.0f * A);
        if (x > -1.0f && x < 1.0f) v = x < 0.0f ? xm + (1.0f + x) * (x0 - xm) : x0 + x * (xp - x0);
    };
    float tau = c.aod[bk], W = c.h2o[bj];
    if (bk > 0 && bk < c.n_aod - 1) {
        float cc[3];
        for (int q = 0; q < 3; q++) {
            const float t = c.aod[bk - 1 + q], s = js(t, W);
            // The water term is the same for the three aerosol nodes and is left out. A rejected
            // neighbour stays at BIG, so vertex makes no change.
            cc[q] = s == BIG ? BIG : s + jp(t, W);
        }
        vertex(cc[0], cc[1], cc[2], c.aod[bk - 1], c.aod[bk], c.aod[bk + 1], tau);
        tau = std::min(std::max(tau, c.aod[0]), c.aod[c.n_aod - 1]);
    }
    if (bj > 0 && bj < c.n_h2o - 1) {
        float cc[3];
        // Aerosol is refined first and its new value enters here. It shifts the three costs
        // equally but affects their rounding, which matters for a bit-exact comparison.
        for (int q = 0; q < 3; q++) cc[q] = jw(c.h2o[bj - 1 + q]) + jp(tau, c.h2o[bj - 1 + q]);
        vertex(cc[0], cc[1], cc[2], c.h2o[bj - 1], c.h2o[bj], c.h2o[bj + 1], W);
        W = std::min(std::max(W, c.h2o[0]), c.h2o[c.n_h2o - 1]);
    }
    *aod_out = tau;
    *h2o_out = W;
}

TEST(OeHelpers, DepthAndLineFit) {
    EXPECT_EQ(oe_h2o_band_depth(1.0f, 1.0f, 1.0f), 0.0f);
    EXPECT_EQ(oe_h2o_band_depth(1.0f, 1.5f, 1.0f), 0.0f);  // above the continuum
    EXPECT_NEAR(oe_h2o_band_depth(1.0f, 0.7f, 1.0f), 0.3f, 1e-6f);
    // -1 reports an unusable input, here a zero, NaN or negative radiance, and stays distinct from
    // a true depth of 0.
    EXPECT_EQ(oe_h2o_band_depth(0.0f, 0.7f, 1.0f), -1.0f);
    EXPECT_EQ(oe_h2o_band_depth(1.0f, NaN, 1.0f), -1.0f);
    EXPECT_EQ(oe_h2o_band_depth(1.0f, 0.7f, -2.0f), -1.0f);

    const float x[] = {0.47f, 0.55f, 0.66f, 0.87f};
    float y[4], a, b;
    for (int i = 0; i < 4; i++) y[i] = 0.1f + 0.25f * x[i];
    oe_linear_fit(x, y, 4, &a, &b);
    EXPECT_NEAR(a, 0.1f, 1e-6f);
    EXPECT_NEAR(b, 0.25f, 1e-6f);
    // Determinant exactly 0: one point, or all x equal.
    oe_linear_fit(x, y, 1, &a, &b);
    EXPECT_EQ(a, y[0]);
    EXPECT_EQ(b, 0.0f);
    const float same[] = {0.5f, 0.5f, 0.5f};
    const float ys[] = {1.0f, 2.0f, 6.0f};
    oe_linear_fit(same, ys, 3, &a, &b);
    // Without a spread in x the fit falls back to the mean, (1 + 2 + 6) / 3 = 3, with slope 0.
    EXPECT_EQ(a, 3.0f);
    EXPECT_EQ(b, 0.0f);
}

TEST(OeInvert, UnusablePixelsTakeThePriors) {
    const SynthLut lut = default_lut();
    std::vector<float> rho = {0.1f, 0.1f, NaN, 0.1f,   //
                              0.1f, 0.0f, 0.1f, 0.1f,  //
                              0.1f, 0.1f, 0.1f, -0.2f, //
                              INFINITY, 0.1f, 0.1f, 0.1f};
    OeRun o;
    o.aod_prior = 0.33f;
    o.h2o_prior = 2.7f;
    std::vector<float> a, w;
    run_oe(lut, rho, 4, nullptr, o, a, w);
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(a[p], 0.33f);
        EXPECT_EQ(w[p], 2.7f);
    }
}

TEST(OeInvert, RecoversAerosolOfASmoothSurface) {
    // Evenly spaced AOD nodes and a weak aerosol prior, so that the
    // spectral-smoothness term decides.
    const SynthLut lut({0.05f, 0.25f, 0.45f, 0.65f, 0.85f, 1.05f},
                       {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    for (float tau : {0.25f, 0.45f, 0.65f, 0.35f, 0.55f}) {
        std::vector<float> rho(4);
        // The surface is exactly linear in wavelength, so the spectral cost vanishes at the true
        // aerosol amount. The last two amounts lie midway between nodes and need the refinement.
        for (int b = 0; b < 4; b++) rho[b] = lut.toa(tau, VIS[b], 0.05f + 0.2f * VIS[b]);
        OeRun o;
        o.aod_prior = 0.3f;
        o.sig_a = 5.0f;
        std::vector<float> a, w;
        run_oe(lut, rho, 4, nullptr, o, a, w);
        EXPECT_NEAR(a[0], tau, 0.1f) << tau;
        // No water term and a LUT without water absorption: W is the prior's.
        EXPECT_NEAR(w[0], 2.0f, 1e-5f);
    }
}

TEST(OeInvert, WaterVapourFromBandDepthAndBandWidth) {
    // Observed depth d with a weak prior: W is where k * M * W = d.
    const SynthLut lut = default_lut();
    const std::vector<float> rho = {0.1f};
    // The depth is 1 - 0.784 = 0.216 and both angles are zero, so M = 2. With k = 0.036 this gives
    // W = 0.216 / 0.072 = 3, and about 1.61 for the narrow band.
    std::vector<float> L3[3] = {{1.0f}, {0.784f}, {1.0f}};
    const float d = oe_h2o_band_depth(1.0f, 0.784f, 1.0f);
    struct Case {
        float fwhm, k;
    };
    const Case cases[] = {{0.06f, 0.036f},
                          {0.0f, 0.036f},
                          {0.025f, 0.036f * std::pow(2.0f, 0.9f)}};
    for (const Case& c : cases) {
        OeRun o;
        o.sig_w = 1000.0f;
        o.fwhm940 = c.fwhm;
        std::vector<float> a, w;
        run_oe(lut, rho, 1, L3, o, a, w);
        EXPECT_NEAR(w[0], d / (2.0f * c.k), 2e-3f) << c.fwhm;
    }

    // 940 nm at or above the continuum: depth 0 pulls W to the lowest values.
    std::vector<float> flat[3] = {{1.0f}, {1.0f}, {1.0f}};
    OeRun o;
    o.h2o_prior = 3.0f;
    std::vector<float> a, w, a0, w0;
    run_oe(lut, rho, 1, flat, o, a, w);
    run_oe(lut, rho, 1, nullptr, o, a0, w0);
    EXPECT_NEAR(w0[0], 3.0f, 1e-5f);
    // The costs at 0.5, 1 and 2 are about 6.77, 6.07 and 9.29, so the best node is 1 and the
    // parabola moves W down to about 0.84.
    EXPECT_LT(w[0], 1.0f);
}

TEST(OeInvert, RefinementOnlyInsideTheGrid) {
    const SynthLut lut = default_lut();
    const std::vector<float> rho = {0.1f};  // nv = 1: no spectral term
    struct Case {
        float aod_prior, h2o_prior;
        float aod, h2o;
    };
    const Case cases[] = {
        {5.0f, 9.0f, 1.6f, 5.0f},      // best at the last nodes: kept as they are
        {0.01f, 0.1f, 0.05f, 0.5f},    // best at the first nodes
        {0.3f, 2.5f, 0.3f, 2.5f},      // interior: parabolas land on the priors
    };
    for (const Case& c : cases) {
        OeRun o;
        o.aod_prior = c.aod_prior;
        o.h2o_prior = c.h2o_prior;
        std::vector<float> a, w;
        run_oe(lut, rho, 1, nullptr, o, a, w);
        if (c.aod == lut.aod.front() || c.aod == lut.aod.back())
            EXPECT_EQ(a[0], c.aod);
        else
            EXPECT_NEAR(a[0], c.aod, 0.03f);
        if (c.h2o == lut.h2o.front() || c.h2o == lut.h2o.back())
            EXPECT_EQ(w[0], c.h2o);
        else
            EXPECT_NEAR(w[0], c.h2o, 1e-4f);
    }
}

TEST(OeInvert, EqualCostsKeepTheFirstNode) {
    // Two water-vapour nodes at equal distance from the prior and no other
    // water term: the lower one wins and cannot be refined.
    const SynthLut lut({0.05f, 0.1f, 0.2f}, {1.0f, 2.0f});
    const std::vector<float> rho = {0.1f};
    OeRun o;
    o.aod_prior = 0.1f;
    o.h2o_prior = 1.5f;
    std::vector<float> a, w;
    run_oe(lut, rho, 1, nullptr, o, a, w);
    EXPECT_EQ(w[0], 1.0f);
}

TEST(OeInvert, SameBitsAsDirectSearchAndWithOneAndTwoThreads) {
    const SynthLut lut = default_lut();
    const int npix = 1001;
    // The fixed seed repeats the same pixels on each run, so a reported pixel number can be looked
    // up again.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> rho(npix * 4);
    std::vector<float> L3[3];
    for (auto& l : L3) l.resize(npix);
    for (int p = 0; p < npix; p++) {
        const float tau = 0.05f + 1.2f * u(rng);
        const float s0 = 0.02f + 0.1f * u(rng), s1 = 0.3f * u(rng);
        for (int b = 0; b < 4; b++) rho[p * 4 + b] = lut.toa(tau, VIS[b], s0 + s1 * VIS[b]);
        // About one pixel in twenty gets a NaN band, so the return to the priors is compared as
        // well.
        if (u(rng) < 0.05f) rho[p * 4 + 2] = NaN;
        L3[0][p] = 50.0f;
        L3[1][p] = 50.0f * (1.0f - 0.5f * u(rng));
        L3[2][p] = 45.0f;
    }
    OeRun o;
    o.sza = 35.0f;
    o.vza = 8.0f;
    const int saved = omp_get_max_threads();
    std::vector<float> a1, w1, a2, w2;
    omp_set_num_threads(1);
    run_oe(lut, rho, 4, L3, o, a1, w1);
    omp_set_num_threads(2);
    run_oe(lut, rho, 4, L3, o, a2, w2);
    omp_set_num_threads(saved);
    // The bytes are compared, which is stricter than equality of floats: splitting the pixels over
    // threads must not change a single bit.
    EXPECT_EQ(0, std::memcmp(a1.data(), a2.data(), npix * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(w1.data(), w2.data(), npix * sizeof(float)));

    int refined = 0;
    for (int p = 0; p < npix; p++) {
        float a, w;
        oe_reference(lut, &rho[p * 4], 4, oe_h2o_band_depth(L3[0][p], L3[1][p], L3[2][p]), o, &a, &w);
        ASSERT_EQ(a, a1[p]) << "pixel " << p;
        ASSERT_EQ(w, w1[p]) << "pixel " << p;
        bool on_node = false;
        // A pixel with a NaN band returns the prior 0.2, which is itself a node, so it does not
        // count as refined.
        for (float g : lut.aod) on_node = on_node || a == g;
        refined += !on_node;
    }
    EXPECT_GT(refined, npix / 4);  // the comparison covers the refinement
}

}  // namespace
