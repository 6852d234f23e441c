// End-to-end runs of korvex with the scene retrievals (-z, -w, -a with
// maiac_patch, -p, -m with quality=, dem=, -e) on cubes forward-modelled by
// korvex-demo with a known aerosol depth and water vapour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using fixture::Cube;

// The full 10 nm grid (211 bands, every retrieval finds its bands) on a
// small cube; the LUT grids of the generator and of korvex agree.
const std::string GRID =
    " aod=0.0,0.05,0.1,0.2,0.4,0.8 h2o=0.5,1.0,1.5,2.0,3.5,5.0 wl_min=400 wl_max=2500 wl_step=10";
const std::string SIZE = " rows=24 cols=24";

std::string exe(const char* name) { return fixture::bin_dir() + "/" + name; }

// The number printed right after `key` in `text`, NaN when absent.
double number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

struct Retrieved {
    double h2o_720, h2o_940, h2o_1135, h2o;  // -w triplet and consensus means
    double aod_ddv;                          // -a scene mean
    double oe_aod, oe_h2o;                   // -e scene means
};

class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"korvex", "mervane", "korvex-demo"})
            if (!fixture::exists(exe(t))) GTEST_SKIP() << t << " not built";
        dir = fixture::scratch_dir("retrieval");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    fixture::Run demo(const std::string& args) {
        return fixture::run(exe("korvex-demo") + " operation=create" + GRID + SIZE + " fwhm=10" + args);
    }
    fixture::Run korvex(const std::string& args) {
        return fixture::run(exe("korvex") + GRID + " " + args);
    }

    // Runs -w -a (one run) and -e (another) on a scene of the given state.
    Retrieved retrieve(double aod, double h2o) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "a%.2f_w%.2f", aod, h2o);
        const std::string rad = dir + "/rad_" + tag + ".tif";
        char state[96];
        std::snprintf(state, sizeof state, " aod_val=%g h2o_val=%g", aod, h2o);
        Retrieved x{};
        auto r = demo(state + std::string(" output=") + rad);
        EXPECT_EQ(r.status, 0) << r.out;
        // The scene state in the metadata is overridden by neutral values, so
        // only the radiance tells the retrievals about it.
        const std::string neutral = " aod_val=0.1 h2o_val=2.0";
        r = korvex("input=" + rad + " output=" + dir + "/wa_" + tag + ".tif -w -a" + neutral);
        EXPECT_EQ(r.status, 0) << r.out;
        x.h2o_720 = number_after(r.out, "720nm=");
        x.h2o_940 = number_after(r.out, "940nm=");
        x.h2o_1135 = number_after(r.out, "1135nm=");
        x.h2o = number_after(r.out, "consensus=");
        x.aod_ddv = number_after(r.out, "AOD retrieved (DDV): ");
        r = korvex("input=" + rad + " output=" + dir + "/oe_" + tag + ".tif -e" + neutral);
        EXPECT_EQ(r.status, 0) << r.out;
        x.oe_aod = number_after(r.out, "OE retrieval complete: AOD=");
        x.oe_h2o = number_after(r.out, "H₂O=");
        std::printf("[ measured ] truth AOD %.2f H2O %.2f: H2O 720nm %.2f 940nm %.2f 1135nm %.2f "
                    "consensus %.2f; DDV AOD %.3f; OE AOD %.3f H2O %.2f\n",
                    aod, h2o, x.h2o_720, x.h2o_940, x.h2o_1135, x.h2o, x.aod_ddv, x.oe_aod, x.oe_h2o);
        return x;
    }

    std::string dir;
};

// Sets every band of one pixel to NaN: a pixel null in the whole cube.
bool null_pixel(const std::string& path, int row, int col) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    if (!ds) return false;
    bool ok = true;
    double nan = NAN;
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b)
        ok = ok && GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, col, row, 1, 1, &nan, 1, 1,
                                GDT_Float64, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

}  // namespace

TEST_F(Retrieval, BandDepthDdvQualityAndDemRetrievalsReport) {
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif", q = dir + "/q.tif";
    const std::string dem = dir + "/dem.tif";
    auto r = demo(" output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(null_pixel(rad, 0, 0));
    ASSERT_TRUE(fixture::write_cube(dem, 24, 24, 1, std::vector<double>(576, 1500.0)));
    r = korvex("input=" + rad + " output=" + out + " -z -w -a maiac_patch=8 -p -m quality=" + q +
               " dem=" + dem);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string in_order[] = {
        "Retrieving O3 from bands 540/600/680 nm...",
        "O3 retrieved: ",
        "Retrieving H2O from triplets 700/720/740, ",
        "H2O retrieved:  720nm=",
        "Retrieving AOD (DDV) from bands 470/660/",
        "AOD retrieved (DDV): ",
        "MAIAC patch regularization (patch_sz=8 px)...",
        "AOD after MAIAC patch: ",
        "Retrieving surface pressure (O₂-A) from bands 740/760/780 nm...",
        "Computing quality bitmask (cloud/shadow/water/snow)...",
        "Quality mask: cloud=",
        "Surface pressure from DEM: 845.6 hPa (mean elev 1500 m)",
        "Per-pixel O₂-A pressure correction: ENABLED",
        "Pre-correction quality bitmask: ENABLED",
        "Writing quality bitmask to <" + q + ">...",
        "Quality bitmask written to <" + q + "> (bit 0=cloud, 1=shadow, 2=water, 3=snow)",
    };
    size_t pos = 0;
    for (const auto& m : in_order) {
        size_t at = r.out.find(m, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << r.out;
        pos = at;
    }
    // The DEM pressure replaces the O2-A scene mean in the LUT and in the
    // output's record, while the per-pixel O2-A pressure goes to the correction.
    auto show = fixture::run(exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_NEAR(number_after(show.out, "\"surface_pressure_hpa\": "), 845.55, 0.05) << show.out;
    std::printf("[ measured ] O2-A scene pressure %.1f hPa (truth 1013.25)\n",
                number_after(r.out, "O₂-A surface pressure: "));
    double o3 = number_after(r.out, "O3 retrieved: ");
    EXPECT_TRUE(o3 >= 50.0 && o3 <= 800.0) << o3;
    std::printf("[ measured ] O3 %.1f DU (truth 300)\n", o3);

    Cube o = fixture::read_cube(out);
    ASSERT_EQ(o.bands, 211);
    for (int nm : {500, 650, 860, 1650, 2200})
        for (int p = 1; p < 576; ++p)
            ASSERT_TRUE(std::isfinite(o.v[static_cast<size_t>((nm - 400) / 10) * 576 + p])) << nm << " " << p;

    // The quality raster: 16 labels, a null where the cube is null, water
    // flagged on the water patch and not on the vegetation.
    r = fixture::run("gdalinfo " + q);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* label :
         {"No class detected (clear)", "Cloud + Shadow", "Cloud + Water", "Shadow + Water",
          "Cloud + Shadow + Water", "Snow / ice", "Cloud + Snow / ice", "Shadow + Snow / ice",
          "Cloud + Shadow + Snow / ice", "Water + Snow / ice", "Cloud + Water + Snow / ice",
          "Shadow + Water + Snow / ice", "All classes"})
        EXPECT_NE(r.out.find(label), std::string::npos) << label << "\n" << r.out;
    Cube m = fixture::read_cube(q);
    ASSERT_EQ(m.bands, 1);
    EXPECT_TRUE(std::isnan(m.at(0, 0, 0)));
    for (int p = 1; p < 576; ++p) ASSERT_TRUE(std::isfinite(m.v[p])) << p;
    EXPECT_EQ(static_cast<int>(m.at(0, 5, 22)) & 4, 4);
    EXPECT_EQ(static_cast<int>(m.at(0, 5, 2)) & 4, 0);
}

TEST_F(Retrieval, JointEstimationReportsRetrievedSources) {
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    auto r = demo(" output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out + " -e -a -w");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t a = r.out.find("AOD retrieved (DDV): ");
    size_t w = r.out.find("H2O retrieved:  720nm=");
    size_t e = r.out.find("OE retrieval: VIS bands 470/550/660/870 nm; H2O bands ");
    size_t done = r.out.find("OE retrieval complete: AOD=");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(w, std::string::npos) << r.out;
    ASSERT_NE(e, std::string::npos) << r.out;
    ASSERT_NE(done, std::string::npos) << r.out;
    EXPECT_TRUE(w < a && a < e && e < done) << r.out;
    r = fixture::run(exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t src = r.out.find("\"state_sources\"");
    ASSERT_NE(src, std::string::npos) << r.out;
    std::string sources = r.out.substr(src, r.out.find('}', src) - src);
    for (const char* key : {"\"aod\"", "\"h2o\""}) {
        size_t k = sources.find(key);
        ASSERT_NE(k, std::string::npos) << sources;
        EXPECT_EQ(sources.find("\"retrieved\"", k), sources.find('"', k + std::strlen(key) + 1))
            << key << " in " << sources;
    }
}

TEST_F(Retrieval, RetrievalsFollowTheSceneState) {
    // The band-depth and dark-vegetation estimates are first-order models
    // with their own biases; what they must get right is the direction: a
    // wetter scene gives more water vapour, a hazier one more aerosol.  The
    // joint estimation takes its aerosol from the straightness of four
    // visible/near-infrared reflectances, which a haze that changes smoothly
    // with wavelength hardly alters, so only its water vapour (set by the
    // 940 nm depth) has a direction to check.
    const Retrieved base = retrieve(0.1, 1.0);
    const Retrieved wet = retrieve(0.1, 3.5);
    const Retrieved hazy = retrieve(0.4, 1.0);
    EXPECT_GT(wet.h2o, base.h2o);
    EXPECT_GT(wet.h2o_940, base.h2o_940);
    EXPECT_GT(hazy.aod_ddv, base.aod_ddv);
    EXPECT_GT(wet.oe_h2o, base.oe_h2o);
}

TEST_F(Retrieval, PerPixelWaterVapourReachesTheCorrection) {
    // Water vapour rising from 1.0 (top row) to 3.5 g/cm² (bottom row).  A
    // scene-wide value leaves a row-to-row error at 940 nm; the per-pixel
    // -w estimate, even with its bias, follows the field and shrinks it.
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", h2o = dir + "/h2o.tif";
    const std::string scene = dir + "/scene.tif", px = dir + "/px.tif";
    auto r = demo(" output=" + rad + " truth=" + truth + " h2o_map=" + h2o + " h2o_range=1,3.5");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + scene);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + px + " -w");
    ASSERT_EQ(r.status, 0) << r.out;
    std::printf("[ measured ] field 1.0-3.5 g/cm2 (mean 2.25): consensus %.2f\n",
                number_after(r.out, "consensus="));
    Cube t = fixture::read_cube(truth), s = fixture::read_cube(scene), p = fixture::read_cube(px);
    const int b940 = (940 - 400) / 10;
    for (int c : {2, 12}) {  // vegetation, soil
        ASSERT_NEAR(t.at(b940, 0, c), t.at(b940, 23, c), 1e-6);
        double spread_scene = std::fabs(s.at(b940, 0, c) - s.at(b940, 23, c));
        double spread_px = std::fabs(p.at(b940, 0, c) - p.at(b940, 23, c));
        std::printf("[ measured ] col %d at 940 nm: top-bottom spread %.4f scene-wide, %.4f per pixel\n",
                    c, spread_scene, spread_px);
        EXPECT_LT(spread_px, 0.8 * spread_scene) << c;
    }
}
