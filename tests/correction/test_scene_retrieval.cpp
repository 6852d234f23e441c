// Recovery of the atmosphere from forward-modelled scenes: each table row is
// a truth, a surface and a band width; the retrieval must land within the
// row's bound.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "correction/scene_retrieval.h"
#include "forward_scene.h"

namespace {

RetrievalContext context(const fwd::Truth& t, float aod, float h2o) {
    RetrievalContext ctx{};
    ctx.base = fwd::base_config(t);
    ctx.base.surface_pressure = 0.0f;
    ctx.base.ozone_du = 0.0f;
    ctx.aod = aod;
    ctx.h2o = h2o;
    ctx.doy = fwd::DOY;
    return ctx;
}

std::vector<fwd::Surface> all_surfaces() {
    return {fwd::vegetation(), fwd::soil(), fwd::grey(), fwd::dark()};
}

// One pixel per surface, band after band.
std::vector<std::vector<float>> by_band(const std::vector<std::vector<float>>& per_surface) {
    std::vector<std::vector<float>> out(per_surface[0].size(),
                                        std::vector<float>(per_surface.size()));
    for (size_t s = 0; s < per_surface.size(); s++)
        for (size_t b = 0; b < per_surface[s].size(); b++) out[b][s] = per_surface[s][b];
    return out;
}

TEST(WaterVapourRetrieval, RecoversTruthOverSurfacesAndBandWidths) {
    std::vector<double> rel;
    for (float fwhm : {0.005f, 0.010f}) {
        const AbsorptionFeature feat[3] = {
            {{0.70f, fwhm}, {0.72f, fwhm}, {0.74f, fwhm}},
            {{0.865f, fwhm}, {0.94f, fwhm}, {1.04f, fwhm}},
            {{1.10f, fwhm}, {1.135f, fwhm}, {1.175f, fwhm}},
        };
        std::vector<SensorBand> bands;
        for (const auto& f : feat) {
            bands.push_back(f.left);
            bands.push_back(f.abs);
            bands.push_back(f.right);
        }
        for (float truth : {0.55f, 1.37f, 2.45f, 3.55f, 4.85f}) {
            const fwd::Truth t{0.17f, truth};
            const auto surfaces = all_surfaces();
            const auto L = by_band(fwd::band_radiances(t, bands, surfaces));
            const int n = static_cast<int>(surfaces.size());
            std::vector<const float*> lp;
            for (const auto& v : L) lp.push_back(v.data());
            std::vector<std::vector<float>> fw(3, std::vector<float>(n));
            float* fp[3] = {fw[0].data(), fw[1].data(), fw[2].data()};
            std::vector<float> comb(n);
            // The scene AOD is not the truth: the default the run would use.
            ASSERT_EQ(retrieve_h2o_band_ratio(context(t, 0.1f, 2.0f), feat, 3, lp.data(), n, fp,
                                              comb.data()),
                      0);
            for (int s = 0; s < n; s++) {
                const double e = (comb[s] - truth) / truth;
                std::printf("  h2o truth %.2f %-12s fwhm %2.0f nm -> %.3f (720 %.2f 940 %.2f 1135 %.2f) err %+.1f%%\n",
                            truth, surfaces[s].name.c_str(), fwhm * 1000, comb[s], fw[0][s],
                            fw[1][s], fw[2][s], 100 * e);
                rel.push_back(std::fabs(e));
                EXPECT_LE(std::fabs(e), 0.10) << surfaces[s].name << " truth " << truth;
            }
        }
    }
    std::sort(rel.begin(), rel.end());
    EXPECT_LE(rel[rel.size() / 2], 0.05);
}

}  // namespace

namespace {

// Dark vegetation whose 470/660 nm reflectances follow the empirical
// 2.13 um ratios only approximately, as real canopies do.
TEST(DarkTargetAerosol, RecoversAodOverDarkVegetation) {
    for (float fwhm : {0.005f, 0.010f}) {
        const std::vector<SensorBand> bands = {
            {0.47f, fwhm}, {0.66f, fwhm}, {0.86f, fwhm}, {2.13f, 0.02f}};
        for (float sza : {22.0f, 58.0f}) {
            // One pixel per truth, inverted in one call.
            const std::vector<float> truths = {0.0f, 0.07f, 0.27f, 0.55f, 0.93f};
            std::vector<std::vector<float>> L(4);
            fwd::Truth t{};
            for (float truth : truths) {
                t = fwd::Truth{truth, 1.8f};
                t.sza = sza;
                const auto px = fwd::band_radiances(t, bands, {fwd::vegetation()});
                for (size_t b = 0; b < 4; b++) L[b].push_back(px[0][b]);
            }
            const int n = static_cast<int>(truths.size());
            std::vector<float> aod(truths.size());
            const DarkTargetResult r = retrieve_aod_dark_target(
                context(t, 0.1f, 2.0f), bands.data(), L[0].data(), L[1].data(), L[2].data(),
                L[3].data(), n, aod.data());
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.n_dark, n);
            for (int i = 0; i < n; i++) {
                std::printf("  aod truth %.2f sza %.0f fwhm %2.0f nm -> %.3f\n", truths[i], sza,
                            fwhm * 1000, aod[i]);
                EXPECT_NEAR(aod[i], truths[i], 0.03 + 0.1 * truths[i]) << "sza " << sza;
            }
        }
    }
}

}  // namespace

namespace {

TEST(OxygenPressure, RecoversSurfacePressure) {
    const auto surfaces = all_surfaces();
    const int ns = static_cast<int>(surfaces.size());
    for (float fwhm : {0.005f, 0.010f}) {
        const std::vector<SensorBand> bands = {{0.74f, fwhm}, {0.76f, fwhm}, {0.78f, fwhm}};
        const std::vector<float> truths = {715.0f, 830.0f, 905.0f, 985.0f, 1042.0f};
        std::vector<std::vector<float>> L(3);
        fwd::Truth t{};
        for (float p : truths) {
            t = fwd::Truth{0.15f, 2.2f, p};
            const auto px = fwd::band_radiances(t, bands, surfaces, 0.00001f);
            for (int s = 0; s < ns; s++)
                for (size_t b = 0; b < 3; b++) L[b].push_back(px[static_cast<size_t>(s)][b]);
        }
        const int n = static_cast<int>(L[0].size());
        std::vector<float> p(static_cast<size_t>(n));
        long long clamped = -1;
        ASSERT_EQ(retrieve_pressure_o2a_band(context(t, 0.1f, 2.0f), bands.data(), L[0].data(),
                                             L[1].data(), L[2].data(), n, p.data(), &clamped),
                  0);
        EXPECT_EQ(clamped, 0);
        for (int i = 0; i < n; i++) {
            const float truth = truths[static_cast<size_t>(i / ns)];
            std::printf("  pressure truth %.0f %-12s fwhm %2.0f nm -> %.1f\n", truth,
                        surfaces[static_cast<size_t>(i % ns)].name.c_str(), fwhm * 1000, p[i]);
            // The red edge of vegetation lies under the 740 nm shoulder: no
            // estimate there rather than a wrong one.  Over dark surfaces
            // the path radiance dominates and the bound is wider.
            if (surfaces[static_cast<size_t>(i % ns)].name == "vegetation")
                EXPECT_TRUE(std::isnan(p[i]));
            else
                EXPECT_NEAR(p[i], truth, surfaces[static_cast<size_t>(i % ns)].name == "dark" ? 20.0 : 10.0)
                    << surfaces[static_cast<size_t>(i % ns)].name;
        }
    }
}

// A flat bright surface gives the column; vegetation, soil and dark
// surfaces curve over the band as much as the ozone does and may only be
// "not determined".
TEST(ChappuisOzone, RecoversColumnOrSaysNotDetermined) {
    for (float fwhm : {0.005f, 0.010f}) {
        const std::vector<SensorBand> bands = {{0.54f, fwhm}, {0.60f, fwhm}, {0.68f, fwhm}};
        for (float truth : {215.0f, 330.0f, 440.0f}) {
            fwd::Truth t{0.12f, 2.0f, 0.0f, truth};
            for (const fwd::Surface& s : all_surfaces()) {
                const auto px = fwd::band_radiances(t, bands, {s});
                std::vector<std::vector<float>> L(3, std::vector<float>(12));
                for (size_t b = 0; b < 3; b++) std::fill(L[b].begin(), L[b].end(), px[0][b]);
                const OzoneResult r = retrieve_o3_band_curvature(
                    context(t, 0.1f, 2.0f), bands.data(), L[0].data(), L[1].data(), L[2].data(), 12);
                ASSERT_EQ(r.rc, 0);
                std::printf("  ozone truth %.0f %-12s fwhm %2.0f nm -> %s %.1f\n", truth,
                            s.name.c_str(), fwhm * 1000, r.determined ? "determined" : "not determined", r.du);
                if (r.determined) {
                    EXPECT_NEAR(r.du, truth, 30.0) << s.name;
                }
                if (s.name == "bright grey") {
                    EXPECT_TRUE(r.determined) << s.name;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Per-pixel results and scene values are the same with one and two threads.
TEST(SceneRetrievals, SameBitsWithOneAndTwoThreads) {
    const std::vector<SensorBand> wb = {{0.865f, 0.01f}, {0.94f, 0.01f}, {1.04f, 0.01f}};
    const std::vector<SensorBand> pb = {{0.74f, 0.01f}, {0.76f, 0.01f}, {0.78f, 0.01f}};
    const fwd::Truth t{0.2f, 2.7f, 870.0f};
    const auto surfaces = all_surfaces();
    auto lw = by_band(fwd::band_radiances(t, wb, surfaces));
    auto lp = by_band(fwd::band_radiances(t, pb, surfaces));
    // 997 pixels: the four surfaces over and over, every 7th value missing.
    for (auto* set : {&lw, &lp})
        for (auto& b : *set) {
            const std::vector<float> four = b;
            b.clear();
            for (int i = 0; i < 997; i++) b.push_back(i % 7 == 3 ? std::nanf("") : four[i % 4] * (1.0f + 0.001f * (i % 11)));
        }
    const int n = 997;
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<float> w(n), f(n), p(n);
        const AbsorptionFeature feat = {wb[0], wb[1], wb[2]};
        const float* l3[3] = {lw[0].data(), lw[1].data(), lw[2].data()};
        float* fo[1] = {f.data()};
        EXPECT_EQ(retrieve_h2o_band_ratio(context(t, 0.1f, 2.0f), &feat, 1, l3, n, fo, w.data()), 0);
        long long clamped = 0;
        EXPECT_EQ(retrieve_pressure_o2a_band(context(t, 0.1f, 2.0f), pb.data(), lp[0].data(),
                                             lp[1].data(), lp[2].data(), n, p.data(), &clamped),
                  0);
        std::vector<float> all = w;
        all.insert(all.end(), f.begin(), f.end());
        all.insert(all.end(), p.begin(), p.end());
        const FillResult fill = fill_missing_with_mean(p.data(), n);
        all.push_back(static_cast<float>(fill.mean));
        return all;
    };
    const int saved = omp_get_max_threads();
    const std::vector<float> one = run(1), two = run(2);
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(float)));
}

}  // namespace
