// Joint aerosol/water-vapour estimation against a small smooth synthetic LUT.
#include <gtest/gtest.h>
#include <omp.h>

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
                    const size_t e = (i * h2o.size() + j) * wl.size() + k;
                    const float x = std::pow(0.55f / wl[k], 1.3f);
                    const float ray = 0.008f * std::pow(0.55f / wl[k], 4.0f);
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
        return r + td * tu * rho / (1.0f - sa * rho);
    }
};

SynthLut default_lut() {
    return SynthLut({0.05f, 0.1f, 0.2f, 0.4f, 0.8f, 1.6f}, {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
}

struct OeRun {
    float aod_prior = 0.2f, h2o_prior = 2.0f;
    float sig_a = 0.5f, sig_w = 1.0f, sig_s = 0.01f;
    float fwhm940 = 0.0f;
    float sza = 0.0f, vza = 0.0f;
};

void run_oe(const SynthLut& lut, const std::vector<float>& rho, int nv,
            const std::vector<float>* L3, const OeRun& o, std::vector<float>& a,
            std::vector<float>& w) {
    const int npix = static_cast<int>(rho.size()) / nv;
    a.assign(npix, -9.0f);
    w.assign(npix, -9.0f);
    oe_invert_aod_h2o(&lut.config, &lut.arrays, rho.data(), npix, nv, VIS,
                      L3 ? L3[0].data() : nullptr, L3 ? L3[1].data() : nullptr,
                      L3 ? L3[2].data() : nullptr, o.sza, o.vza, o.aod_prior, o.h2o_prior,
                      o.sig_a, o.sig_w, o.sig_s, o.fwhm940, a.data(), w.data());
}

TEST(OeHelpers, DepthAndLineFit) {
    EXPECT_EQ(_h2o_depth(1.0f, 1.0f, 1.0f), 0.0f);
    EXPECT_EQ(_h2o_depth(1.0f, 1.5f, 1.0f), 0.0f);  // above the continuum
    EXPECT_NEAR(_h2o_depth(1.0f, 0.7f, 1.0f), 0.3f, 1e-6f);
    EXPECT_EQ(_h2o_depth(0.0f, 0.7f, 1.0f), -1.0f);
    EXPECT_EQ(_h2o_depth(1.0f, NaN, 1.0f), -1.0f);
    EXPECT_EQ(_h2o_depth(1.0f, 0.7f, -2.0f), -1.0f);

    const float x[] = {0.47f, 0.55f, 0.66f, 0.87f};
    float y[4], a, b;
    for (int i = 0; i < 4; i++) y[i] = 0.1f + 0.25f * x[i];
    _linfit(x, y, 4, &a, &b);
    EXPECT_NEAR(a, 0.1f, 1e-6f);
    EXPECT_NEAR(b, 0.25f, 1e-6f);
    // Determinant exactly 0: one point, or all x equal.
    _linfit(x, y, 1, &a, &b);
    EXPECT_EQ(a, y[0]);
    EXPECT_EQ(b, 0.0f);
    const float same[] = {0.5f, 0.5f, 0.5f};
    const float ys[] = {1.0f, 2.0f, 6.0f};
    _linfit(same, ys, 3, &a, &b);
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
    std::vector<float> L3[3] = {{1.0f}, {0.784f}, {1.0f}};
    const float d = _h2o_depth(1.0f, 0.784f, 1.0f);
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

TEST(OeInvert, SameBitsWithOneAndTwoThreads) {
    const SynthLut lut = default_lut();
    const int npix = 1001;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> rho(npix * 4);
    std::vector<float> L3[3];
    for (auto& l : L3) l.resize(npix);
    for (int p = 0; p < npix; p++) {
        const float tau = 0.05f + 1.2f * u(rng);
        const float s0 = 0.02f + 0.1f * u(rng), s1 = 0.3f * u(rng);
        for (int b = 0; b < 4; b++) rho[p * 4 + b] = lut.toa(tau, VIS[b], s0 + s1 * VIS[b]);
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
    EXPECT_EQ(0, std::memcmp(a1.data(), a2.data(), npix * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(w1.data(), w2.data(), npix * sizeof(float)));
}

}  // namespace
