// End-to-end runs of korvex with the surface and spatial stages (adjacency,
// terrain, NBAR, surface prior, uncertainty, DASF, BRDF surfaces) on scenes
// made by korvex-demo, checked in the direction the physics gives.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/kit.h"

namespace {

using kit::Cube;

// 21 bands from 400 to 2400 nm (the float32 grid stops short of 2500) and a
// three-point AOD and H2O grid: enough for every stage, and each run stays
// short.
const std::string GRID = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_min=400 wl_max=2500 wl_step=100";
const std::string SIZE = " rows=24 cols=24";
const int B800 = 4;  // band index of 800 nm on that grid

// Clear bands (nm) that come back for every pixel.
const int CLEAR_NM[] = {500, 600, 700, 800, 1000, 1200, 1600, 2200};

class Stages : public kit::ProgramTest {
  protected:
    Stages() : ProgramTest("stages", GRID, SIZE) {}
    // A 24 x 24 2-D map whose value depends on the row only.
    template <typename F>
    std::string map2d(const char* name, F value_of_row)
    {
        std::string path = dir + "/" + name;
        std::vector<double> v(24 * 24);
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 24; ++c) v[r * 24 + c] = value_of_row(r);
        EXPECT_TRUE(kit::write_cube(path, 24, 24, 1, v));
        return path;
    }
};

// Every pixel of the clear bands has a value, on a grid from 400 nm in
// `step_nm` steps (the 2500 nm end falls off the float32 grid).
void expect_clear_bands_finite(const Cube& o, int step_nm = 100)
{
    ASSERT_GE(o.bands, 2100 / step_nm);
    ASSERT_LE(o.bands, 2100 / step_nm + 1);
    for (int nm : CLEAR_NM)
        for (int r = 0; r < o.rows; ++r)
            for (int c = 0; c < o.cols; ++c)
                ASSERT_TRUE(std::isfinite(o.at((nm - 400) / step_nm, r, c)))
                    << nm << " nm " << r << "," << c;
}

}  // namespace

TEST_F(Stages, AdjacencySharpensABrightPatchBesideDarkWater)
{
    // A soil square in rows/cols 8..15 surrounded by water; a 90 m PSF on
    // 30 m pixels is a 3-pixel box radius.
    const std::string rad = dir + "/rad.tif", plain = dir + "/plain.tif", adj = dir + "/adj.tif";
    auto r = demo(" layout=bright_patch output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + plain);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + adj + " adj_psf=0.09 pixel_size=30");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Adjacency correction: PSF=0.09 km"), std::string::npos) << r.out;
    Cube p = kit::read_cube(plain), a = kit::read_cube(adj);
    expect_clear_bands_finite(a);
    for (int b : {1, B800}) {  // 500 and 800 nm, where the diffuse light matters
        // Water next to the patch darker, the patch edge brighter.
        EXPECT_LT(a.at(b, 12, 7), p.at(b, 12, 7) - 1e-4) << b;
        EXPECT_LT(a.at(b, 7, 12), p.at(b, 7, 12) - 1e-4) << b;
        EXPECT_GT(a.at(b, 12, 8), p.at(b, 12, 8) + 1e-4) << b;
        EXPECT_GT(a.at(b, 15, 12), p.at(b, 15, 12) + 1e-4) << b;
        // Beyond the radius the surroundings are uniform: no change.
        EXPECT_NEAR(a.at(b, 12, 12), p.at(b, 12, 12), 1e-6) << b;
        EXPECT_NEAR(a.at(b, 12, 0), p.at(b, 12, 0), 1e-6) << b;
        EXPECT_NEAR(a.at(b, 0, 0), p.at(b, 0, 0), 1e-6) << b;
    }
}

TEST_F(Stages, TerrainCorrectionBrightensASlopeFacingAwayFromTheSun)
{
    // Rows 0-7 flat, 8-15 sloping 60 degrees towards the sun, 16-23 as much
    // away from it (sun zenith 35: that slope sees only skylight).
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif";
    const std::string slope = dir + "/slope.tif", aspect = dir + "/aspect.tif";
    const std::string flat = dir + "/flat.tif", terr = dir + "/terrain.tif";
    auto r = demo(" slope_val=60 sun_azimuth=150 output=" + rad + " truth=" + truth +
                  " slope_map=" + slope + " aspect_map=" + aspect);
    ASSERT_EQ(r.status, 0) << r.out;
    Cube L = kit::read_cube(rad);
    for (int c : {1, 12, 22})  // vegetation, soil, water
        for (int b : {1, B800, 12}) {
            EXPECT_LT(L.at(b, 20, c), L.at(b, 3, c)) << "away vs flat, band " << b << " col " << c;
            EXPECT_GT(L.at(b, 11, c), L.at(b, 3, c))
                << "towards vs flat, band " << b << " col " << c;
        }

    r = korvex("input=" + rad + " output=" + flat);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + terr + " slope=" + slope + " aspect=" + aspect +
               " sun_azimuth=150");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Terrain illumination correction: ENABLED (sun_azimuth=150.0°)"),
              std::string::npos)
        << r.out;
    Cube f = kit::read_cube(flat), t = kit::read_cube(terr), truth_c = kit::read_cube(truth);
    expect_clear_bands_finite(t);
    for (int c : {1, 12})
        for (int b : {1, B800, 12}) {
            // Ignoring the slope leaves the shaded side too dark; the terrain
            // correction brightens it back to the truth.
            EXPECT_LT(f.at(b, 20, c), truth_c.at(b, 20, c) - 0.005) << b << " col " << c;
            EXPECT_GT(t.at(b, 20, c), f.at(b, 20, c) + 0.005) << b << " col " << c;
        }
    // The flat rows are untouched and every clear value matches the truth.
    double worst = 0.0;
    for (int nm : CLEAR_NM)
        for (int row = 0; row < 24; ++row)
            for (int c = 0; c < 24; ++c) {
                int b = (nm - 400) / 100;
                worst = std::max(worst, std::fabs(t.at(b, row, c) - truth_c.at(b, row, c)));
                if (row < 8) {
                    EXPECT_NEAR(t.at(b, row, c), f.at(b, row, c), 1e-6);
                }
            }
    EXPECT_LT(worst, 2e-3);
}

TEST_F(Stages, NbarLeavesANadirViewUnchanged)
{
    // Scene at nadir; the view-zenith map keeps the top half at nadir and
    // tilts the bottom half to 20 degrees, where the kernels must act.
    const std::string rad = dir + "/rad.tif", plain = dir + "/plain.tif", nbar = dir + "/nbar.tif";
    auto r = demo(" vza=0 output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string fiso = map2d("fiso.tif", [](int) { return 0.3; });
    std::string fvol = map2d("fvol.tif", [](int) { return 0.15; });
    std::string fgeo = map2d("fgeo.tif", [](int) { return 0.05; });
    std::string vz = map2d("vz.tif", [](int row) { return row < 12 ? 0.0 : 20.0; });
    r = korvex("input=" + rad + " output=" + plain);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + nbar + " brdf_fiso=" + fiso + " brdf_fvol=" + fvol +
               " brdf_fgeo=" + fgeo + " view_zenith=" + vz);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("NBAR normalization: ENABLED (Ross-Li MCD43 kernels)"), std::string::npos)
        << r.out;
    Cube p = kit::read_cube(plain), n = kit::read_cube(nbar);
    expect_clear_bands_finite(n);
    for (int nm : CLEAR_NM) {
        int b = (nm - 400) / 100;
        for (int c : {1, 12, 22}) {
            EXPECT_NEAR(n.at(b, 5, c), p.at(b, 5, c), 1e-6) << nm << " col " << c;
            EXPECT_GT(std::fabs(n.at(b, 18, c) - p.at(b, 18, c)), 1e-3 * std::fabs(p.at(b, 18, c)))
                << nm << " col " << c;
        }
    }
}

TEST_F(Stages, WholeCubeOutputsAreFiniteAndDescribed)
{
    // Surface prior, uncertainty and DASF together on the default patches.
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    const std::string unc = dir + "/unc.tif", dasf = dir + "/dasf.tif";
    // 20 nm bands: three of them on the 710-790 nm plateau for the DASF.
    const std::string grid = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_min=400 wl_max=2500 wl_step=20";
    auto r =
        kit::run(kit::exe("korvex-demo") + " operation=create" + grid + SIZE + " output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + grid + " input=" + rad + " output=" + out +
                 " -r -u uncertainty=" + unc + " -D dasf=" + dasf);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* m :
         {"Surface prior MAP regularisation: ENABLED", "Reflectance uncertainty: ENABLED",
          "DASF retrieval: ENABLED", "DASF written to <"})
        EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    Cube o = kit::read_cube(out), u = kit::read_cube(unc), d = kit::read_cube(dasf);
    expect_clear_bands_finite(o, 20);
    ASSERT_EQ(u.bands, o.bands);
    ASSERT_EQ(u.rows, 24);
    for (int nm : CLEAR_NM)
        for (int p = 0; p < 24 * 24; ++p) {
            double s = u.v[static_cast<size_t>((nm - 400) / 20) * 576 + p];
            ASSERT_TRUE(std::isfinite(s) && s > 0.0 && s < 1.0)
                << nm << " nm pixel " << p << ": " << s;
        }
    // The uncertainty cube has a metadata document of its own.
    r = kit::run(kit::exe("mervane") + " map=" + unc + " operation=show");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("reflectance_uncertainty"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("boa_reflectance_standard_uncertainty"), std::string::npos) << r.out;
    // DASF: vegetation (left third) in (0.01, 1], soil and water masked.
    ASSERT_EQ(d.bands, 1);
    for (int row = 0; row < 24; ++row) {
        for (int c = 0; c < 8; ++c) {
            double v = d.at(0, row, c);
            EXPECT_TRUE(v > 0.01 && v <= 1.0) << row << "," << c << ": " << v;
        }
        for (int c = 8; c < 24; ++c) EXPECT_TRUE(std::isnan(d.at(0, row, c))) << row << "," << c;
    }
}

TEST_F(Stages, BrdfSurfacesRunToTheEnd)
{
    const std::string rad = dir + "/rad.tif", lam = dir + "/lam.tif";
    auto r = demo(" output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + lam);
    ASSERT_EQ(r.status, 0) << r.out;
    Cube l = kit::read_cube(lam);
    struct Case {
        const char* model;
        const char* params;
    };
    const Case cases[] = {
        {"rahman", "0.1,-0.1,0.8"},        {"roujean", "0.1,0.02,0.05"},
        {"hapke", "0.5,-0.1,0.5,0.1"},     {"ocean", "5,0,34.3,0.3"},
        {"walthall", "0.01,0.01,0,0.1"},   {"minnaert", "1.0,0.2"},
        {"rosslimaignan", "0.2,0.1,0.02"},
    };
    for (const auto& k : cases) {
        const std::string out = dir + "/" + k.model + ".tif";
        r = korvex("input=" + rad + " output=" + out + " brdf=" + k.model +
                   " brdf_params=" + k.params);
        ASSERT_EQ(r.status, 0) << k.model << "\n" << r.out;
        Cube o = kit::read_cube(out);
        expect_clear_bands_finite(o);
        // Only the coupling term changes: the retrieved reflectance stays
        // near the Lambertian one.
        for (int nm : CLEAR_NM)
            EXPECT_NEAR(o.at((nm - 400) / 100, 5, 12), l.at((nm - 400) / 100, 5, 12), 0.05)
                << k.model << " " << nm;
    }
}

TEST_F(Stages, FullRunIsIndependentOfTheThreadCount)
{
    // One run with retrievals, adjacency, terrain, surface prior, uncertainty
    // and DASF on one and on two threads: every output cell has the same bits.
    const std::string grid = " wl_min=400 wl_max=2500 wl_step=10";
    const std::string rad = dir + "/rad.tif", slope = dir + "/slope.tif",
                      aspect = dir + "/aspect.tif";
    auto r = kit::run(kit::exe("korvex-demo") + " operation=create" + grid + SIZE +
                      " fwhm=10 output=" + rad + " slope_map=" + slope + " aspect_map=" + aspect);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<Cube> outs[2];
    for (int t = 0; t < 2; ++t) {
        const std::string tag = std::to_string(t + 1);
        const std::string out = dir + "/refl" + tag + ".tif", unc = dir + "/unc" + tag + ".tif";
        const std::string q = dir + "/q" + tag + ".tif", d = dir + "/dasf" + tag + ".tif";
        r = kit::run("OMP_NUM_THREADS=" + tag + " " + kit::exe("korvex") + grid + " input=" + rad +
                     " output=" + out + " -e -a -w -m quality=" + q + " -r -u uncertainty=" + unc +
                     " -D dasf=" + d + " adj_psf=0.09 pixel_size=30 slope=" + slope +
                     " aspect=" + aspect);
        ASSERT_EQ(r.status, 0) << r.out;
        for (const auto& f : {out, unc, q, d}) outs[t].push_back(kit::read_cube(f));
    }
    for (size_t i = 0; i < outs[0].size(); ++i) {
        const Cube &a = outs[0][i], &b = outs[1][i];
        ASSERT_FALSE(a.v.empty()) << i;
        ASSERT_EQ(a.v.size(), b.v.size()) << i;
        size_t differ = 0;
        for (size_t k = 0; k < a.v.size(); ++k)
            differ += std::memcmp(&a.v[k], &b.v[k], sizeof(double)) != 0;
        EXPECT_EQ(differ, 0u) << "output " << i;
    }
}

TEST_F(Stages, EveryStageOnLeavesWhatNeedsNoCorrection)
{
    // A noise-free scene of broad patches on flat ground seen at the scene's
    // own view zenith: away from the patch edges no stage has anything to
    // correct, so with all of them on every clear value is as close to the
    // truth as the plain correction's.
    const std::string grid = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_min=400 wl_max=2500 wl_step=20";
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif",
                      plain = dir + "/plain.tif";
    const std::string all = dir + "/all.tif", unc = dir + "/unc.tif", q = dir + "/q.tif",
                      d = dir + "/dasf.tif";
    auto r = kit::run(kit::exe("korvex-demo") + " operation=create" + grid + SIZE +
                      " vza=10 output=" + rad + " truth=" + truth);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string flat = map2d("flat.tif", [](int) { return 0.0; });
    const std::string vz = map2d("vz.tif", [](int) { return 10.0; });
    r = kit::run(kit::exe("korvex") + grid + " input=" + rad + " output=" + plain);
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + grid + " input=" + rad + " output=" + all +
                 " adj_psf=0.09 pixel_size=30 slope=" + flat + " aspect=" + flat + " view_zenith=" +
                 vz + " -r -u uncertainty=" + unc + " -D dasf=" + d + " -m quality=" + q);
    ASSERT_EQ(r.status, 0) << r.out;
    Cube t = kit::read_cube(truth), p = kit::read_cube(plain), a = kit::read_cube(all);
    ASSERT_EQ(a.bands, p.bands);
    int compared = 0;
    for (int b = 0; b < a.bands; ++b)
        for (int row : {4, 12, 19})
            for (int c : {3, 12, 20}) {  // patch centres, more than the PSF radius from any edge
                const double tv = t.at(b, row, c), pv = p.at(b, row, c), av = a.at(b, row, c);
                if (!std::isfinite(pv)) continue;
                ASSERT_TRUE(std::isfinite(av)) << b << " " << row << "," << c;
                EXPECT_LE(std::fabs(av - tv), std::fabs(pv - tv) + 1e-3)
                    << "band " << b << " pixel " << row << "," << c << ": plain " << pv << " all "
                    << av << " truth " << tv;
                ++compared;
            }
    EXPECT_GT(compared, 9 * 80);
}

// A scene seen at view zenith 30 deg and relative azimuth 20 deg (sun
// azimuth 150, view azimuth 130), corrected with a LUT made for 5 and 120
// deg and the two view maps: each pixel's path reflectance and
// transmittances follow both of its view angles, so the result is the
// correction at the scene's true geometry.  The view-zenith map alone
// leaves the azimuth's share of the path reflectance in the reflectance.
TEST_F(Stages, EachPixelsViewAzimuthReachesThePathReflectance)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif";
    auto r = demo(" vza=30 raa=20 sun_azimuth=150 output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string vz = map2d("vz.tif", [](int) { return 30.0; });
    const std::string va = map2d("va.tif", [](int) { return 130.0; });
    const std::string at_truth = dir + "/at_truth.tif", both = dir + "/both.tif",
                      zenith = dir + "/zenith.tif";
    r = korvex("input=" + rad + " output=" + at_truth + " vza=30 raa=20");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + both + " vza=5 raa=120 view_zenith=" + vz +
               " view_azimuth=" + va);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Per-pixel angles: path reflectance and transmittances at 1 sun zenith"),
              std::string::npos)
        << r.out;
    r = korvex("input=" + rad + " output=" + zenith + " vza=5 raa=120 view_zenith=" + vz);
    ASSERT_EQ(r.status, 0) << r.out;
    const Cube t = kit::read_cube(at_truth), b = kit::read_cube(both), z = kit::read_cube(zenith);
    for (int nm : {500, 600, 800}) {
        const int band = (nm - 400) / 100;
        double worst_both = 0.0, worst_zenith = 0.0;
        for (int row = 0; row < 24; ++row)
            for (int col = 0; col < 24; ++col) {
                worst_both =
                    std::max(worst_both, std::fabs(b.at(band, row, col) - t.at(band, row, col)));
                worst_zenith =
                    std::max(worst_zenith, std::fabs(z.at(band, row, col) - t.at(band, row, col)));
            }
        EXPECT_LT(worst_both, 2e-3) << nm;
        EXPECT_GT(worst_zenith, 5.0 * worst_both) << nm << ": " << worst_zenith;
    }

    // Nadir normalisation of the same pixels: with the view maps as with
    // the true scalar geometry (the kernels at relative azimuth 20 deg).
    const std::string fiso = map2d("fiso.tif", [](int) { return 0.3; });
    const std::string fvol = map2d("fvol.tif", [](int) { return 0.15; });
    const std::string fgeo = map2d("fgeo.tif", [](int) { return 0.05; });
    const std::string kernels = " brdf_fiso=" + fiso + " brdf_fvol=" + fvol + " brdf_fgeo=" + fgeo;
    const std::string nbar_truth = dir + "/nbar_truth.tif", nbar_maps = dir + "/nbar_maps.tif";
    r = korvex("input=" + rad + " output=" + nbar_truth + " vza=30 raa=20" + kernels);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + nbar_maps + " vza=5 raa=120 view_zenith=" + vz +
               " view_azimuth=" + va + kernels);
    ASSERT_EQ(r.status, 0) << r.out;
    const Cube nt = kit::read_cube(nbar_truth), nm = kit::read_cube(nbar_maps);
    for (int band : {1, 2, 4})
        for (int row : {3, 20})
            for (int col : {3, 20}) {
                EXPECT_NEAR(nm.at(band, row, col), nt.at(band, row, col), 2e-3)
                    << band << " " << row << "," << col;
                // The kernels act: NBAR differs from the directional value.
                EXPECT_GT(std::fabs(nt.at(band, row, col) - t.at(band, row, col)),
                          0.02 * std::fabs(t.at(band, row, col)))
                    << band << " " << row << "," << col;
            }
}
