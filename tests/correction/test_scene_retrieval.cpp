// Recovery of the atmosphere from forward-modelled scenes: each table row is
// a truth, a surface and a band width; the retrieval must land within the
// row's bound.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "correction/scene_retrieval.h"
#include "forward_scene.h"
#include "lut/band.h"

namespace {

RetrievalContext context(const fwd::Truth& t, float aod, float h2o)
{
    RetrievalContext ctx{};
    ctx.base = fwd::base_config(t);
    ctx.base.surface_pressure = 0.0f;
    ctx.base.ozone_du = 0.0f;
    ctx.aod = aod;
    ctx.h2o = h2o;
    ctx.doy = fwd::DOY;
    return ctx;
}

std::vector<fwd::Surface> all_surfaces()
{
    return {fwd::vegetation(), fwd::soil(), fwd::grey(), fwd::dark()};
}

// One pixel per surface, band after band.
std::vector<std::vector<float>> by_band(const std::vector<std::vector<float>>& per_surface)
{
    std::vector<std::vector<float>> out(per_surface[0].size(),
                                        std::vector<float>(per_surface.size()));
    for (size_t s = 0; s < per_surface.size(); s++)
        for (size_t b = 0; b < per_surface[s].size(); b++) out[b][s] = per_surface[s][b];
    return out;
}

TEST(WaterVapourRetrieval, RecoversTruthOverSurfacesAndBandWidths)
{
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
                std::printf(
                    "  h2o truth %.2f %-12s fwhm %2.0f nm -> %.3f (720 %.2f 940 %.2f 1135 %.2f) "
                    "err %+.1f%%\n",
                    truth, surfaces[s].name.c_str(), fwhm * 1000, comb[s], fw[0][s], fw[1][s],
                    fw[2][s], 100 * e);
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

// A scene with the water-vapour continuum, the collision-induced absorption
// and the trace gases (integrated in height by the forward model): the
// retrieval with the same absorption finds the truth, the band model alone
// does not.  A feature whose band is deeper than its axis reaches leaves the
// consensus, which the other features then give.
TEST(WaterVapourRetrieval, UsesTheAddedAbsorptionAndDropsAFeatureAtItsAxisEnd)
{
    const float fwhm = 0.0055f;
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
    GasChoice added{};
    added.continuum = KORVEX_CONTINUUM_MT_CKD;
    added.cia = 1;
    added.traces = {405.0f, 1.85f, 0.33f};
    const std::vector<fwd::Surface> surfaces = {fwd::vegetation(), fwd::soil()};
    const int n = static_cast<int>(surfaces.size());
    for (float truth : {1.37f, 2.45f, 3.55f}) {
        fwd::Truth t{0.17f, truth};
        t.added = true;
        t.traces = added.traces;
        auto L = by_band(fwd::band_radiances(t, bands, surfaces));
        std::vector<const float*> lp;
        for (const auto& v : L) lp.push_back(v.data());
        std::vector<std::vector<float>> fw(3, std::vector<float>(n));
        float* fp[3] = {fw[0].data(), fw[1].data(), fw[2].data()};
        std::vector<float> with(n), without(n);
        long long ends[3] = {0, 0, 0};
        RetrievalContext ctx = context(t, 0.1f, 2.0f);
        ASSERT_EQ(retrieve_h2o_band_ratio(ctx, feat, 3, lp.data(), n, fp, without.data()), 0);
        ctx.spectra.gases = added;
        ASSERT_EQ(retrieve_h2o_band_ratio(ctx, feat, 3, lp.data(), n, fp, with.data(), ends), 0);
        for (int s = 0; s < n; s++) {
            std::printf("  h2o truth %.2f %-10s -> %.3f with the added absorption, %.3f without\n",
                        truth, surfaces[s].name.c_str(), with[s], without[s]);
            EXPECT_NEAR(with[s], truth, 0.08 * truth) << surfaces[s].name;
            EXPECT_GT(std::fabs(without[s] - truth), std::fabs(with[s] - truth))
                << surfaces[s].name;
        }
        EXPECT_EQ(ends[0] + ends[1] + ends[2], 0);

        // The 1135 nm band far deeper than any column of the axis makes it.
        for (float& v : L[7]) v *= 0.05f;
        lp.clear();
        for (const auto& v : L) lp.push_back(v.data());
        std::vector<float> deep(n);
        ASSERT_EQ(retrieve_h2o_band_ratio(ctx, feat, 3, lp.data(), n, fp, deep.data(), ends), 0);
        EXPECT_EQ(ends[2], n);
        EXPECT_EQ(ends[0] + ends[1], 0);
        for (int s = 0; s < n; s++) {
            EXPECT_EQ(fw[2][s], H2O_AXIS.back()) << surfaces[s].name;
            EXPECT_NEAR(deep[s], truth, 0.1 * truth) << surfaces[s].name;
        }
    }
}

}  // namespace

namespace {

// The test vegetation over a wide range of AOD, two band widths and two sun
// zeniths.  Its blue stands at 0.35 of its 2.13 um reflectance, a little
// above the 0.31-0.33 the surface relations predict for it, which the AOD
// takes up as an offset (larger towards backscatter, where the relations
// expect a brighter canopy); the inversion itself must keep that offset
// the same from clear air to AOD 0.9.
TEST(DarkTargetAerosol, RecoversAodOverDarkVegetation)
{
    for (float fwhm : {0.005f, 0.010f}) {
        const std::vector<SensorBand> bands = {
            {0.47f, fwhm}, {0.66f, fwhm}, {0.86f, fwhm}, {2.13f, 0.02f}, {1.24f, fwhm}};
        for (float sza : {22.0f, 58.0f}) {
            // One pixel per truth, inverted in one call.
            const std::vector<float> truths = {0.0f, 0.07f, 0.27f, 0.55f, 0.93f};
            std::vector<std::vector<float>> L(5);
            fwd::Truth t{};
            for (float truth : truths) {
                t = fwd::Truth{truth, 1.8f};
                t.sza = sza;
                const auto px = fwd::band_radiances(t, bands, {fwd::vegetation()});
                for (size_t b = 0; b < 5; b++) L[b].push_back(px[0][b]);
            }
            const int n = static_cast<int>(truths.size());
            std::vector<float> aod(truths.size());
            const DarkTargetResult r = retrieve_aod_dark_target(
                context(t, 0.1f, 2.0f), bands.data(), L[0].data(), L[1].data(), L[2].data(),
                L[3].data(), n, aod.data(), L[4].data());
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.n_dark, n);
            float lo = 1e9f, hi = -1e9f;
            for (int i = 0; i < n; i++) {
                std::printf("  aod truth %.2f sza %.0f fwhm %2.0f nm -> %.3f\n", truths[i], sza,
                            fwhm * 1000, aod[i]);
                EXPECT_NEAR(aod[i], truths[i], 0.06 + 0.05 * truths[i]) << "sza " << sza;
                lo = std::min(lo, aod[i] - truths[i]);
                hi = std::max(hi, aod[i] - truths[i]);
            }
            EXPECT_LE(hi - lo, 0.03) << "sza " << sza << " fwhm " << fwhm;
        }
    }
}

// Canopies whose visible reflectance stands in different ratios to their
// 2.13 um reflectance, each at three AODs off the axis nodes and at three
// geometries (backscatter to side scatter): the relations must follow the
// canopy, with the 1.24 um band for the short-wave vegetation index.
TEST(DarkTargetAerosol, FollowsTheCanopy)
{
    const float fwhm = 0.010f;
    const std::vector<SensorBand> bands = {
        {0.47f, fwhm}, {0.66f, fwhm}, {0.86f, fwhm}, {2.13f, 0.02f}, {1.24f, fwhm}};
    const std::vector<fwd::Surface> surfaces = {fwd::lawn(), fwd::conifer(), fwd::crop(),
                                                fwd::vegetation()};
    // Bound of each surface: its blue against the relations' prediction
    // (lawn 0.29 of rho_2.13 against 0.30; conifer 0.36 against 0.33-0.35;
    // crop 0.33 against 0.31-0.33; the test vegetation 0.35 against 0.31-0.33).
    const float bound[4] = {0.01f, 0.04f, 0.04f, 0.05f};
    const std::vector<float> truths = {0.03f, 0.07f, 0.2f};
    struct Geometry {
        float sza, vza, raa;
    };
    for (const Geometry g : {Geometry{35.0f, 5.0f, 100.0f}, Geometry{22.0f, 20.0f, 30.0f},
                             Geometry{58.0f, 25.0f, 120.0f}}) {
        std::vector<std::vector<float>> L(5);
        fwd::Truth t{};
        for (float truth : truths) {
            t = fwd::Truth{truth, 1.8f};
            t.sza = g.sza;
            t.vza = g.vza;
            t.raa = g.raa;
            const auto px = fwd::band_radiances(t, bands, surfaces);
            for (const auto& p : px)
                for (size_t b = 0; b < 5; b++) L[b].push_back(p[b]);
        }
        const int n = static_cast<int>(L[0].size());
        std::vector<float> aod(static_cast<size_t>(n));
        const DarkTargetResult r =
            retrieve_aod_dark_target(context(t, 0.1f, 2.0f), bands.data(), L[0].data(), L[1].data(),
                                     L[2].data(), L[3].data(), n, aod.data(), L[4].data());
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.n_dark, n);
        for (int i = 0; i < n; i++) {
            const float truth = truths[static_cast<size_t>(i) / surfaces.size()];
            const std::string& name = surfaces[static_cast<size_t>(i) % surfaces.size()].name;
            std::printf(
                "  aod truth %.2f %-10s sza %.0f vza %.0f raa %.0f (scattering %.0f) -> "
                "%.3f err %+.3f\n",
                truth, name.c_str(), g.sza, g.vza, g.raa, scattering_angle_deg(g.sza, g.vza, g.raa),
                aod[i], aod[i] - truth);
            EXPECT_NEAR(aod[i], truth, bound[static_cast<size_t>(i) % surfaces.size()])
                << name << " sza " << g.sza;
        }
    }
}
}  // namespace

namespace {

// The sensor's bands over the O2-A window: 5 nm bands every 5 nm and
// 10 nm bands every 10 nm, at two placements off round numbers, radiance
// made line by line with the reference solar spectrum.  The retrieval runs
// with the line-by-line band terms, the default scene AOD and a water
// vapour off by 5 % (what -w leaves), and must follow the red edge of
// vegetation as well as the flat surfaces.
TEST(OxygenPressure, RecoversSurfacePressureOverEverySurface)
{
    const auto surfaces = all_surfaces();
    const int ns = static_cast<int>(surfaces.size());
    for (const auto& [fwhm, offset] : {std::pair{0.005f, 0.0007f}, std::pair{0.005f, 0.0032f},
                                       std::pair{0.010f, 0.0007f}, std::pair{0.010f, 0.0032f}}) {
        std::vector<SensorBand> bands;
        for (float c = O2A_WL_MIN + offset; c <= O2A_WL_MAX; c += fwhm) bands.push_back({c, fwhm});
        const int nb = static_cast<int>(bands.size());
        const std::vector<float> truths = {703.0f, 790.0f, 868.0f, 946.0f, 1047.0f};
        std::vector<std::vector<float>> L(static_cast<size_t>(nb));
        fwd::Truth t{};
        for (float p : truths) {
            t = fwd::Truth{0.15f, 2.2f, p};
            const auto px = fwd::band_radiances_lines(t, bands, surfaces);
            for (int s = 0; s < ns; s++)
                for (int b = 0; b < nb; b++)
                    L[static_cast<size_t>(b)].push_back(
                        px[static_cast<size_t>(s)][static_cast<size_t>(b)]);
        }
        const int n = static_cast<int>(L[0].size());
        std::vector<const float*> lp;
        for (const auto& v : L) lp.push_back(v.data());
        std::vector<float> p(static_cast<size_t>(n));
        long long clamped = -1;
        RetrievalContext ctx = context(t, 0.1f, 2.1f);
        ctx.spectra = {KORVEX_ABSORPTION_LINES, KORVEX_SOLAR_TSIS};
        ASSERT_EQ(
            retrieve_pressure_o2a_band(ctx, bands.data(), nb, lp.data(), n, p.data(), &clamped), 0);
        EXPECT_EQ(clamped, 0);
        for (int i = 0; i < n; i++) {
            const float truth = truths[static_cast<size_t>(i / ns)];
            const std::string& name = surfaces[static_cast<size_t>(i % ns)].name;
            std::printf(
                "  pressure truth %.0f %-12s fwhm %2.0f nm (%d bands from %.1f nm) -> %.1f  err "
                "%+.1f\n",
                truth, name.c_str(), fwhm * 1000, nb, bands[0].wl * 1000, p[i], p[i] - truth);
            EXPECT_NEAR(p[i], truth, 10.0) << name;
        }
    }
}

// A flat bright surface gives the column; vegetation, soil and dark
// surfaces curve over the band as much as the ozone does and may only be
// "not determined".
TEST(ChappuisOzone, RecoversColumnOrSaysNotDetermined)
{
    for (float fwhm : {0.005f, 0.010f}) {
        const std::vector<SensorBand> bands = {{0.54f, fwhm}, {0.60f, fwhm}, {0.68f, fwhm}};
        for (float truth : {215.0f, 330.0f, 440.0f}) {
            fwd::Truth t{0.12f, 2.0f, 0.0f, truth};
            for (const fwd::Surface& s : all_surfaces()) {
                const auto px = fwd::band_radiances(t, bands, {s});
                std::vector<std::vector<float>> L(3, std::vector<float>(12));
                for (size_t b = 0; b < 3; b++) std::fill(L[b].begin(), L[b].end(), px[0][b]);
                const OzoneResult r =
                    retrieve_o3_band_curvature(context(t, 0.1f, 2.0f), bands.data(), L[0].data(),
                                               L[1].data(), L[2].data(), 12);
                ASSERT_EQ(r.rc, 0);
                std::printf("  ozone truth %.0f %-12s fwhm %2.0f nm -> %s %.1f\n", truth,
                            s.name.c_str(), fwhm * 1000,
                            r.determined ? "determined" : "not determined", r.du);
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

// The retrievals' band terms follow the run's absorption and solar spectrum
// and agree with the correction's band LUT, which integrates the same
// physics on its own wavenumber grid: the O2-A band with the lines, the
// water band with the band model, a window band, for both choices.
TEST(RetrievalBandTerms, AgreeWithTheCorrectionsBandTermsForEitherSpectrum)
{
    const std::vector<SensorBand> bands = {{0.5513f, 0.005f}, {0.7612f, 0.010f}, {0.9406f, 0.010f}};
    const std::vector<float> centre = {bands[0].wl, bands[1].wl, bands[2].wl};
    const std::vector<float> width = {bands[0].fwhm, bands[1].fwhm, bands[2].fwhm};
    const fwd::Truth t{0.2f, 2.3f, 930.0f};
    std::vector<float> wl = {0.40f, 1.0f}, aod = {0.2f}, h2o = {2.3f};
    for (const auto& [absorption, solar] : {std::pair{KORVEX_ABSORPTION_LINES, KORVEX_SOLAR_TSIS},
                                            std::pair{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S}}) {
        LutConfig c = fwd::base_config(t);
        c.wl = wl.data();
        c.n_wl = 2;
        c.aod = aod.data();
        c.n_aod = 1;
        c.h2o = h2o.data();
        c.n_h2o = 1;
        std::vector<float> r(2), td(2), tu(2), sa(2);
        LutArrays arr{};
        arr.R_atm = r.data();
        arr.T_down = td.data();
        arr.T_up = tu.data();
        arr.s_alb = sa.data();
        const BandOptions opt{absorption, solar, 0};
        BandLut band;
        ASSERT_EQ(korvex_compute_lut_bands(&c, &arr, centre.data(), width.data(), 3, &opt, &band),
                  0);
        FineLut lut;
        ASSERT_EQ(build_fine_lut(c, bands, aod, h2o, lut, FINE_STEP_UM,
                                 RetrievalSpectra{absorption, solar}),
                  0);
        for (int b = 0; b < 3; b++) {
            const int row = band.row_of_band[static_cast<size_t>(b)];
            const BandTerms bt = band_terms(lut, b, 0, 0);
            const double T = static_cast<double>(band.T_down[static_cast<size_t>(row)]) *
                             band.T_up[static_cast<size_t>(row)];
            std::printf("  %s/%s %.1f nm: E0 %.2f / %.2f  R %.5f / %.5f  T %.5f / %.5f\n",
                        band_absorption_name(absorption), band_solar_name(solar),
                        bands[static_cast<size_t>(b)].wl * 1000, lut.e0[static_cast<size_t>(b)],
                        band.E0[static_cast<size_t>(row)], bt.R,
                        band.R_atm[static_cast<size_t>(row)], bt.T, T);
            EXPECT_NEAR(lut.e0[static_cast<size_t>(b)] / band.E0[static_cast<size_t>(row)], 1.0,
                        1e-3);
            // The water band's 10 cm-1 band-model bins are sampled by
            // different grids here and there: within 1 %.
            EXPECT_NEAR(bt.T / T, 1.0, b == 2 ? 1e-2 : 2e-3) << b;
            EXPECT_NEAR(bt.R, band.R_atm[static_cast<size_t>(row)],
                        2e-3 * band.R_atm[static_cast<size_t>(row)] + 2e-5)
                << b;
        }
    }
}

// The band-model gas transmittance steps every 5 cm-1, about 0.45 nm in the
// water bands.  The interval grid integrates the steps exactly at the
// retrievals' step, as a regular grid only does once it is 20 times finer;
// the regular grid at the retrievals' step misses narrow water bands.
TEST(RetrievalBandTerms, IntervalGridIntegratesTheGasStepsExactly)
{
    const fwd::Truth t{0.3f, 3.2f};
    const std::vector<float> aod = {t.aod}, h2o = {t.h2o};
    const std::vector<SensorBand> bands = {{0.94f, 0.005f}, {1.135f, 0.005f}, {0.94f, 0.01f}};
    const LutConfig c = fwd::base_config(t);
    FineLut fine, regular, intervals;
    ASSERT_EQ(build_fine_lut(c, bands, aod, h2o, fine, FINE_STEP_UM / 20), 0);
    ASSERT_EQ(build_fine_lut(c, bands, aod, h2o, regular, FINE_STEP_UM), 0);
    ASSERT_EQ(build_fine_lut(c, bands, aod, h2o, intervals, FINE_STEP_UM, {}, FINE_GRID_INTERVALS),
              0);
    double worst_regular = 0.0;
    for (int b = 0; b < static_cast<int>(bands.size()); b++) {
        const BandTerms f = band_terms(fine, b, 0, 0);
        const BandTerms r = band_terms(regular, b, 0, 0);
        const BandTerms i = band_terms(intervals, b, 0, 0);
        std::printf("  %.0f nm / %.0f nm: T fine %.5f regular %.5f intervals %.5f\n",
                    bands[static_cast<size_t>(b)].wl * 1000,
                    bands[static_cast<size_t>(b)].fwhm * 1000, f.T, r.T, i.T);
        EXPECT_NEAR(i.T / f.T, 1.0, 1e-3) << b;
        EXPECT_NEAR(i.R / f.R, 1.0, 1e-3) << b;
        EXPECT_NEAR(intervals.e0[static_cast<size_t>(b)] / fine.e0[static_cast<size_t>(b)], 1.0,
                    1e-4);
        worst_regular = std::max(worst_regular, std::fabs(r.T / f.T - 1.0));
    }
    EXPECT_GT(worst_regular, 5e-3);
}

// Per-pixel results and scene values are the same with one and two threads.
TEST(SceneRetrievals, SameBitsWithOneAndTwoThreads)
{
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
            for (int i = 0; i < 997; i++)
                b.push_back(i % 7 == 3 ? std::nanf("") : four[i % 4] * (1.0f + 0.001f * (i % 11)));
        }
    const int n = 997;
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<float> w(n), f(n), p(n);
        const AbsorptionFeature feat = {wb[0], wb[1], wb[2]};
        const float* l3[3] = {lw[0].data(), lw[1].data(), lw[2].data()};
        float* fo[1] = {f.data()};
        EXPECT_EQ(retrieve_h2o_band_ratio(context(t, 0.1f, 2.0f), &feat, 1, l3, n, fo, w.data()),
                  0);
        long long clamped = 0;
        const float* p3[3] = {lp[0].data(), lp[1].data(), lp[2].data()};
        EXPECT_EQ(retrieve_pressure_o2a_band(context(t, 0.1f, 2.0f), pb.data(), 3, p3, n, p.data(),
                                             &clamped),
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
