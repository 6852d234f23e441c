// Joint aerosol/water-vapour estimation on forward-modelled pixels: truths
// off the grid nodes, band-integrated radiances, compared with the
// dark-target and band-depth retrievals run separately.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "correction/oe_invert.h"
#include "correction/scene_retrieval.h"
#include "forward_scene.h"

namespace {

RetrievalContext context(const fwd::Truth& t, float aod, float h2o)
{
    RetrievalContext ctx{};
    ctx.base = fwd::base_config(t);
    ctx.aod = aod;
    ctx.h2o = h2o;
    ctx.doy = fwd::DOY;
    return ctx;
}

struct Case {
    float aod, h2o;
};

// Radiances of the OE bands, one pixel per (case, surface), band-major.
std::vector<std::vector<float>> pixels(const std::vector<Case>& cases,
                                       const std::vector<SensorBand>& bands,
                                       const std::vector<fwd::Surface>& surfaces)
{
    std::vector<std::vector<float>> L(bands.size());
    for (const Case& c : cases) {
        const auto px = fwd::band_radiances(fwd::Truth{c.aod, c.h2o}, bands, surfaces);
        for (const auto& s : px)
            for (size_t b = 0; b < bands.size(); b++) L[b].push_back(s[b]);
    }
    return L;
}

const OeSettings DEFAULTS{0.1f, 2.0f, 0.5f, 1.0f, 0.003f};

// Each case is one scene of the four surfaces under one atmosphere: the
// vegetation pixel gives the aerosol and every pixel its water vapour.  The
// separate retrievals run as a run chains them: the band-depth water vapour
// at the default AOD, the dark-target AOD at the default water vapour.
TEST(OeRetrieval, RecoversTheStateBetterThanTheSeparateRetrievals)
{
    const std::vector<Case> cases = {
        {0.04f, 0.7f}, {0.17f, 1.45f}, {0.3f, 3.5f}, {0.52f, 2.7f}, {0.85f, 4.6f}};
    // Relative water-vapour bound per surface; the dark one (2 % at 1 um)
    // carries the path radiance of the scene's AOD error.
    const std::vector<fwd::Surface> surfaces = {fwd::vegetation(), fwd::soil(), fwd::grey(),
                                                fwd::dark()};
    const float h2o_bound[] = {0.05f, 0.05f, 0.05f, 0.10f};
    const size_t ns = surfaces.size();
    for (float fwhm : {0.005f, 0.010f}) {
        // The joint bands, then the 720 nm triplet that -w uses besides.
        const std::vector<SensorBand> bands = {{0.47f, fwhm}, {0.66f, fwhm},  {0.865f, fwhm},
                                               {0.94f, fwhm}, {1.04f, fwhm},  {2.13f, 0.02f},
                                               {1.10f, fwhm}, {1.135f, fwhm}, {1.175f, fwhm},
                                               {0.70f, fwhm}, {0.72f, fwhm},  {0.74f, fwhm}};
        const fwd::Truth t0{0.1f, 2.0f};
        const RetrievalContext ctx = context(t0, 0.1f, 2.0f);
        OeModel model;
        ASSERT_EQ(build_oe_model(ctx, bands.data(), model), 0);
        // Pixel (case c, surface s) is c * ns + s.
        const auto L = pixels(cases, bands, surfaces);
        const int n = static_cast<int>(L[0].size());
        const float* lp[OE_NB];
        for (int b = 0; b < OE_NB; b++) lp[b] = L[static_cast<size_t>(b)].data();
        std::vector<float> a(n), w(n), sa(n), sw(n);
        for (size_t c = 0; c < cases.size(); c++) {
            const float* scene[OE_NB];
            for (int b = 0; b < OE_NB; b++) scene[b] = lp[b] + c * ns;
            const size_t o = c * ns;
            EXPECT_EQ(oe_retrieve_aod_h2o(model, scene, static_cast<int>(ns), DEFAULTS, &a[o],
                                          &w[o], &sa[o], &sw[o]),
                      1);
        }

        std::vector<float> a_dt(n), w_bd(n), f0(n), f1(n), f2(n);
        ASSERT_EQ(retrieve_aod_dark_target(
                      ctx, std::vector<SensorBand>{bands[0], bands[1], bands[2], bands[5]}.data(),
                      lp[0], lp[1], lp[2], lp[5], n, a_dt.data())
                      .rc,
                  0);
        const AbsorptionFeature feat[3] = {{bands[9], bands[10], bands[11]},
                                           {bands[2], bands[3], bands[4]},
                                           {bands[6], bands[7], bands[8]}};
        const float* lw[9] = {L[9].data(), L[10].data(), L[11].data(), lp[2], lp[3],
                              lp[4],       lp[6],        lp[7],        lp[8]};
        float* fw[3] = {f0.data(), f1.data(), f2.data()};
        ASSERT_EQ(retrieve_h2o_band_ratio(ctx, feat, 3, lw, n, fw, w_bd.data()), 0);

        double aerr_oe = 0.0, aerr_sep = 0.0;
        for (size_t s = 0; s < ns; s++) {
            double werr_oe = 0.0, werr_sep = 0.0;
            for (size_t c = 0; c < cases.size(); c++) {
                const Case& k = cases[c];
                const size_t i = c * ns + s;
                std::printf(
                    "  oe %-11s truth AOD %.2f H2O %.2f fwhm %2.0f nm -> AOD %.3f +- %.3f "
                    "H2O %.3f +- %.3f (separate: AOD %.3f H2O %.3f)\n",
                    surfaces[s].name.c_str(), k.aod, k.h2o, fwhm * 1000, a[i], sa[i], w[i], sw[i],
                    a_dt[i], w_bd[i]);
                EXPECT_NEAR(a[i], k.aod, 0.05 + 0.1 * k.aod);
                EXPECT_NEAR(w[i], k.h2o, h2o_bound[s] * k.h2o) << surfaces[s].name;
                EXPECT_GT(sa[i], 0.0f);
                EXPECT_LT(sa[i], 0.5f);
                werr_oe += std::fabs(w[i] - k.h2o) / k.h2o;
                werr_sep += std::fabs(w_bd[i] - k.h2o) / k.h2o;
                if (s == 0) {
                    aerr_oe += std::fabs(a[i] - k.aod);
                    aerr_sep += std::fabs(a_dt[i] - k.aod);
                }
            }
            const double nc = static_cast<double>(cases.size());
            std::printf("  %-11s fwhm %2.0f nm mean |H2O error|: joint %.2f %%, separate %.2f %%\n",
                        surfaces[s].name.c_str(), fwhm * 1000, 100 * werr_oe / nc,
                        100 * werr_sep / nc);
            EXPECT_LT(werr_oe, werr_sep) << surfaces[s].name << " fwhm " << fwhm;
        }
        std::printf("  mean |AOD error|: joint %.4f, separate %.4f\n", aerr_oe / cases.size(),
                    aerr_sep / cases.size());
        EXPECT_LT(aerr_oe, aerr_sep);
    }
}

// Where the data say nothing the priors hold, and the result does not
// depend on the thread count.
TEST(OeRetrieval, PriorsWhereTheDataSayNothingAndSameBitsOnAnyThreads)
{
    const std::vector<SensorBand> bands = {{0.47f, 0.01f}, {0.66f, 0.01f},  {0.865f, 0.01f},
                                           {0.94f, 0.01f}, {1.04f, 0.01f},  {2.13f, 0.02f},
                                           {1.10f, 0.01f}, {1.135f, 0.01f}, {1.175f, 0.01f}};
    const fwd::Truth t0{0.1f, 2.0f};
    OeModel model;
    ASSERT_EQ(build_oe_model(context(t0, 0.1f, 2.0f), bands.data(), model), 0);
    auto L = pixels({{0.35f, 3.1f}}, bands, {fwd::soil(), fwd::vegetation()});
    for (auto& b : L) b.push_back(b[1]);
    L[3][2] = std::nanf("");
    // Replicate for the thread check.
    for (auto& b : L) {
        const std::vector<float> one = b;
        for (int r = 0; r < 300; r++) b.insert(b.end(), one.begin(), one.end());
    }
    const int n = static_cast<int>(L[0].size());
    const float* lp[OE_NB];
    for (int b = 0; b < OE_NB; b++) lp[b] = L[static_cast<size_t>(b)].data();
    auto run = [&](int threads, std::vector<float>& out) {
        omp_set_num_threads(threads);
        std::vector<float> a(n), w(n), sa(n), sw(n);
        oe_retrieve_aod_h2o(model, lp, n, DEFAULTS, a.data(), w.data(), sa.data(), sw.data());
        out = a;
        out.insert(out.end(), w.begin(), w.end());
        out.insert(out.end(), sa.begin(), sa.end());
        out.insert(out.end(), sw.begin(), sw.end());
    };
    const int saved = omp_get_max_threads();
    std::vector<float> one, two;
    run(1, one);
    run(2, two);
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(float)));

    const float* a = one.data();
    const float* w = one.data() + n;
    const float* sa = one.data() + 2 * n;
    // Vegetation gives the aerosol; soil takes the dark pixels' mean as its
    // prior, keeps it with the prior's uncertainty and retrieves its water
    // vapour; a pixel with a missing band keeps the priors.
    EXPECT_NEAR(a[1], 0.35f, 0.05f + 0.035f);
    EXPECT_NEAR(a[0], a[1], 0.02f);
    EXPECT_NEAR(sa[0], 0.5f * (a[1] + 0.01f), 0.01f);
    EXPECT_NEAR(w[0], 3.1f, 0.05f * 3.1f);
    EXPECT_NEAR(a[2], a[1], 1e-6f);
    EXPECT_EQ(w[2], 2.0f);
}

}  // namespace
