// End-to-end runs of korvex with the scene retrievals (-z, -w, -a with
// maiac_patch, -p, -m with quality=, dem=, -e) on cubes forward-modelled by
// korvex-demo, and on a cube of band-integrated radiances from the tests'
// forward model with a known aerosol depth and water vapour.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../correction/forward_scene.h"
#include "rt/trace_gases.h"
#include "support/kit.h"

namespace {

using kit::Cube;

// The full 10 nm grid (211 bands, every retrieval finds its bands) on a
// small cube; the LUT grids of the generator and of korvex agree.
const std::string GRID =
    " aod=0.0,0.05,0.1,0.2,0.4,0.8 h2o=0.5,1.0,1.5,2.0,3.5,5.0 wl_min=400 wl_max=2500 wl_step=10";
const std::string SIZE = " rows=24 cols=24";

// The number printed right after `key` in `text`, NaN when absent.
double number_after(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// The number after `key` in the "atmosphere_used" record of a `mervane
// show` text (the values the correction ran with).
double used_value(const std::string& show, const std::string& key)
{
    size_t at = show.find("\"atmosphere_used\"");
    if (at == std::string::npos) return NAN;
    return number_after(show.substr(at), "\"" + key + "\": ");
}

class Retrieval : public kit::ProgramTest {
  protected:
    Retrieval() : ProgramTest("retrieval", GRID, SIZE) {}
    kit::RunResult demo(const std::string& args, const std::string& fwhm = " fwhm=10") const
    {
        return ProgramTest::demo(fwhm + args);
    }
};

// Sets every band of one pixel to NaN: a pixel null in the whole cube.
bool null_pixel(const std::string& path, int row, int col)
{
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

// A rows x cols cube of 10 nm bands from 400 nm forward-modelled under
// `truth` with 10 nm Gaussian responses, column c holding surface
// surface_of(c), and the metadata the correction reads.
template <typename F>
void write_forward_cube(const std::string& rad, const fwd::Truth& truth,
                        const std::vector<fwd::Surface>& surf, int rows, int cols, F surface_of)
{
    const int nb = 211;
    std::vector<SensorBand> bands;
    for (int b = 0; b < nb; b++) bands.push_back({0.4f + 0.01f * static_cast<float>(b), 0.01f});
    // The scene has the absorption korvex adds by default: the continuum,
    // the collision-induced absorption and the trace gases of its date.
    fwd::Truth with_gases = truth;
    with_gases.added = true;
    with_gases.traces = trace_gases_at(2017.5);
    const auto L = fwd::band_radiances(with_gases, bands, surf);
    std::vector<double> v(static_cast<size_t>(nb) * rows * cols);
    for (int b = 0; b < nb; b++)
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++)
                v[(static_cast<size_t>(b) * rows + r) * cols + c] =
                    L[static_cast<size_t>(surface_of(c))][static_cast<size_t>(b)];
    ASSERT_TRUE(kit::write_cube(rad, rows, cols, nb, v));
    const std::string meta = rad + ".meta.json";
    FILE* f = std::fopen(meta.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "{\"dataset_id\": \"forward\", \"wavelength_units\": \"nm\", "
                 "\"radiometric_quantity\": \"radiance\", "
                 "\"radiometric_units\": \"W m-2 sr-1 um-1\", \"bands\": {\"wavelength\": [");
    for (int b = 0; b < nb; b++) std::fprintf(f, "%s%.4f", b ? "," : "", 400.0 + 10.0 * b);
    std::fprintf(f, "], \"fwhm\": [");
    for (int b = 0; b < nb; b++) std::fprintf(f, "%s10", b ? "," : "");
    const LutConfig c = fwd::base_config(truth);
    std::fprintf(f,
                 "]}, \"extended_metadata\": {\"geometry\": {\"sun_zenith_deg\": %g, "
                 "\"view_zenith_deg\": %g, \"relative_azimuth_deg\": %g, "
                 "\"sun_azimuth_deg\": 150, \"sensor_altitude_m\": 1000000}, "
                 "\"acquisition\": {\"day_of_year\": %d, \"time\": \"2017-07-02\"}, "
                 "\"atmosphere\": {"
                 "\"atmosphere_model\": \"midsum\", \"aerosol_model\": \"continental\"}}}\n",
                 static_cast<double>(c.sza), static_cast<double>(c.vza), static_cast<double>(c.raa),
                 fwd::DOY);
    std::fclose(f);
    auto r = kit::run(kit::exe("mervane") + " map=" + rad + " operation=import file=" + meta);
    ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

TEST_F(Retrieval, BandDepthDdvQualityAndDemRetrievalsReport)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif", q = dir + "/q.tif";
    const std::string dem = dir + "/dem.tif";
    // No band width in the metadata: the retrievals sample the band centres
    // as the generator does.  The retrievals take the run's solar spectrum,
    // the reference one by default, as the generator does.
    auto r = demo(" output=" + rad, "");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(null_pixel(rad, 0, 0));
    ASSERT_TRUE(kit::write_cube(dem, 24, 24, 1, std::vector<double>(576, 1500.0)));
    r = korvex("input=" + rad + " output=" + out + " -z -w -a maiac_patch=8 -p -m quality=" + q +
               " dem=" + dem + " ozone=200");
    ASSERT_EQ(r.status, 0) << r.out;
    // The surface pressure first (the DEM's, then the O2-A one that takes
    // its place), then the retrievals that work at it.
    const std::string in_order[] = {
        "Surface pressure from DEM: 845.6 hPa (mean elev 1500 m)",
        "Retrieving surface pressure (O₂-A) from bands 740/760/780 nm...",
        "WARNING: The O₂-A surface pressure (",
        "Retrieving O3 from bands 540/600/680 nm...",
        // Vegetation, soil and water all curve over the Chappuis band.
        "WARNING: O3 not determined from the Chappuis band (0 usable pixels); keeping 200.0 DU",
        "Retrieving H2O from triplets 700/720/740, ",
        "H2O retrieved:  720nm=",
        "Retrieving AOD (DDV) from bands 470/660/",
        "AOD retrieved (DDV): ",
        "MAIAC patch regularization (patch_sz=8 px)...",
        "AOD after MAIAC patch: ",
        "Computing quality bitmask (cloud/shadow/water/snow)...",
        "Quality mask: cloud=",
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
    // The O2-A scene mean, measured, takes the place of the DEM's standard
    // atmosphere pressure in the LUT and in the output's record, which says
    // where it came from; the per-pixel O2-A pressure goes to the correction.
    auto show = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_NEAR(number_after(show.out, "\"surface_pressure_hpa\": "),
                number_after(r.out, "O₂-A surface pressure: "), 0.06)
        << show.out;
    EXPECT_NE(show.out.find("\"surface_pressure\": \"retrieved\""), std::string::npos) << show.out;
    EXPECT_NEAR(used_value(show.out, "ozone_du"), 200.0, 1e-3) << show.out;
    EXPECT_EQ(r.out.find("O3 retrieved"), std::string::npos) << r.out;
    // The generator's us62 profile stands at 1013 hPa; over the water
    // patch the O2-A band gives no estimate.
    EXPECT_NEAR(number_after(r.out, "O₂-A surface pressure: "), 1013.0, 10.0) << r.out;

    Cube o = kit::read_cube(out);
    ASSERT_EQ(o.bands, 211);
    for (int nm : {500, 650, 860, 1650, 2200})
        for (int p = 1; p < 576; ++p)
            ASSERT_TRUE(std::isfinite(o.v[static_cast<size_t>((nm - 400) / 10) * 576 + p]))
                << nm << " " << p;

    // The quality raster: 16 labels, a null where the cube is null, water
    // flagged on the water patch and not on the vegetation.
    r = kit::run("gdalinfo " + q);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* label :
         {"No class detected (clear)", "Cloud + Shadow", "Cloud + Water", "Shadow + Water",
          "Cloud + Shadow + Water", "Snow / ice", "Cloud + Snow / ice", "Shadow + Snow / ice",
          "Cloud + Shadow + Snow / ice", "Water + Snow / ice", "Cloud + Water + Snow / ice",
          "Shadow + Water + Snow / ice", "All classes"})
        EXPECT_NE(r.out.find(label), std::string::npos) << label << "\n" << r.out;
    Cube m = kit::read_cube(q);
    ASSERT_EQ(m.bands, 1);
    EXPECT_TRUE(std::isnan(m.at(0, 0, 0)));
    for (int p = 1; p < 576; ++p) ASSERT_TRUE(std::isfinite(m.v[p])) << p;
    EXPECT_EQ(static_cast<int>(m.at(0, 5, 22)) & 4, 4);
    EXPECT_EQ(static_cast<int>(m.at(0, 5, 2)) & 4, 0);
}

TEST_F(Retrieval, JointEstimationReportsRetrievedSources)
{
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
    r = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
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

TEST_F(Retrieval, PerPixelWaterVapourReachesTheCorrection)
{
    // Water vapour rising from 1.0 (top row) to 3.5 g/cm² (bottom row).  A
    // scene-wide value leaves a row-to-row error at 940 nm; the per-pixel
    // -w estimate, even with its bias, follows the field and shrinks it.
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", h2o = dir + "/h2o.tif";
    const std::string scene = dir + "/scene.tif", px = dir + "/px.tif";
    // Band centres only, as the generator samples them.
    auto r =
        demo(" output=" + rad + " truth=" + truth + " h2o_map=" + h2o + " h2o_range=1,3.5", "");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + scene);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + px + " -w");
    ASSERT_EQ(r.status, 0) << r.out;
    std::printf("[ measured ] field 1.0-3.5 g/cm2 (mean 2.25): consensus %.2f\n",
                number_after(r.out, "consensus="));
    Cube t = kit::read_cube(truth), s = kit::read_cube(scene), p = kit::read_cube(px);
    const int b940 = (940 - 400) / 10;
    for (int c : {2, 12}) {  // vegetation, soil
        ASSERT_NEAR(t.at(b940, 0, c), t.at(b940, 23, c), 1e-6);
        double spread_scene = std::fabs(s.at(b940, 0, c) - s.at(b940, 23, c));
        double spread_px = std::fabs(p.at(b940, 0, c) - p.at(b940, 23, c));
        std::printf(
            "[ measured ] col %d at 940 nm: top-bottom spread %.4f scene-wide, %.4f per pixel\n", c,
            spread_scene, spread_px);
        EXPECT_LT(spread_px, 0.8 * spread_scene) << c;
    }
}

namespace {

// The value of `key` in the "state_sources" object of a `mervane show` text.
std::string state_source(const std::string& show, const std::string& key)
{
    size_t src = show.find("\"state_sources\"");
    if (src == std::string::npos) return "";
    size_t k = show.find("\"" + key + "\"", src);
    if (k == std::string::npos) return "";
    size_t q1 = show.find('"', show.find(':', k) + 1);
    size_t q2 = show.find('"', q1 + 1);
    return show.substr(q1 + 1, q2 - q1 - 1);
}

}  // namespace

TEST_F(Retrieval, DarkTargetWithoutDarkVegetationKeepsTheAodAsItsPrior)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    // Soil in water: no dark vegetation anywhere.
    auto r = demo(" output=" + rad + " layout=bright_patch");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out + " -a aod_val=0.4");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: Too few dark-vegetation pixels for the AOD (0, at least 10 "
                         "needed); keeping AOD 0.400"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("AOD retrieved"), std::string::npos) << r.out;
    auto show = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_NEAR(used_value(show.out, "aod_550"), 0.4, 1e-6) << show.out;
    EXPECT_EQ(state_source(show.out, "aod"), "prior") << show.out;
}

// A lawn under clear air, as a sun photometer measures it (AOD 0.06): its
// red is a third of its 2.13 um reflectance, where the old fixed ratios
// assumed a half and returned 0.  Then a canopy darker in the blue than any
// the relations predict, under AOD 0.03: every pixel lands on the grid's
// lowest AOD, and the run says the value is a bound, in its messages and in
// the output's record.
TEST_F(Retrieval, DarkTargetOverALawnAndAtTheGridsLowerBound)
{
    const std::string rad = dir + "/lawn.tif", out = dir + "/lawn_refl.tif";
    write_forward_cube(rad, fwd::Truth{0.06f, 1.6f}, {fwd::lawn()}, 8, 8, [](int) { return 0; });
    // The scene's radiance is made with the 6S solar spectrum.
    auto r = korvex("input=" + rad + " output=" + out + " -a aod_val=0.2 solar=6s");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Short-wave vegetation index of the dark-target relations from bands "
                         "1240/2130 nm"),
              std::string::npos)
        << r.out;
    EXPECT_NEAR(number_after(r.out, "AOD retrieved (DDV): "), 0.06, 0.01) << r.out;
    EXPECT_EQ(r.out.find("lowest AOD"), std::string::npos) << r.out;
    auto show = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_EQ(state_source(show.out, "aod"), "retrieved") << show.out;

    fwd::Surface dark_blue = fwd::lawn();
    dark_blue.name = "blue-dark canopy";
    for (auto& [wl, rho] : dark_blue.nodes)
        if (wl < 0.52f) rho *= 0.4f;
    const std::string rad2 = dir + "/dark.tif", out2 = dir + "/dark_refl.tif";
    write_forward_cube(rad2, fwd::Truth{0.03f, 1.6f}, {dark_blue}, 8, 8, [](int) { return 0; });
    r = korvex("input=" + rad2 + " output=" + out2 + " -a aod_val=0.2 solar=6s");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NEAR(number_after(r.out, "AOD retrieved (DDV): "), 0.0, 1e-6) << r.out;
    EXPECT_NE(r.out.find("WARNING: Every dark-vegetation pixel (64) gives the lowest AOD of the "
                         "retrieval grid (0.000)"),
              std::string::npos)
        << r.out;
    show = kit::run(kit::exe("mervane") + " map=" + out2 + " operation=show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_EQ(state_source(show.out, "aod"), "lower_bound") << show.out;
}

// A vegetation scene (with a soil strip) of AOD 0.3 and 3.5 g/cm2 of water
// vapour, forward-modelled with 10 nm Gaussian band responses, corrected
// with the defaults (0.1, 2.0) and with -a -w: the retrieved state must
// bring the vegetation reflectance closer to the truth in the visible and in
// the water-vapour bands.
TEST_F(Retrieval, AerosolAndWaterVapourImproveTheCorrection)
{
    const int rows = 12, cols = 12, nb = 211;
    fwd::Truth truth{0.3f, 3.5f};
    const std::string rad = dir + "/rad.tif";
    // Columns 0..9 vegetation, 10..11 soil.
    write_forward_cube(rad, truth, {fwd::vegetation(), fwd::soil()}, rows, cols,
                       [](int c) { return c < 10 ? 0 : 1; });
    const std::string def = dir + "/def.tif", ret = dir + "/ret.tif";
    auto r = korvex("input=" + rad + " output=" + def + " aod_val=0.1 h2o_val=2.0");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + ret + " aod_val=0.1 h2o_val=2.0 -a -w");
    ASSERT_EQ(r.status, 0) << r.out;
    const double aod = number_after(r.out, "AOD retrieved (DDV): ");
    const double h2o = number_after(r.out, "consensus=");
    EXPECT_NEAR(aod, 0.3, 0.03 + 0.03);
    EXPECT_NEAR(h2o, 3.5, 0.05 * 3.5);
    const std::string joint = dir + "/joint.tif";
    r = korvex("input=" + rad + " output=" + joint + " aod_val=0.1 h2o_val=2.0 -e");
    ASSERT_EQ(r.status, 0) << r.out;
    const double aod_e = number_after(r.out, "OE retrieval complete: AOD=");
    const double h2o_e = number_after(r.out, "H₂O=");
    EXPECT_NEAR(aod_e, 0.3, 0.05 + 0.03);
    EXPECT_NEAR(h2o_e, 3.5, 0.05 * 3.5);
    const Cube d = kit::read_cube(def), x = kit::read_cube(ret), e = kit::read_cube(joint);
    ASSERT_EQ(d.bands, nb);
    ASSERT_EQ(x.bands, nb);
    ASSERT_EQ(e.bands, nb);
    // The correction samples the LUT at the band centres, so in the core of
    // the water bands it may give no value; those bands (no value in either
    // run) are left out of both sums.
    auto rms = [&](const Cube& o, int nm0, int nm1) {
        double sum = 0.0;
        long n = 0;
        for (int nm = nm0; nm <= nm1; nm += 10) {
            const int b = (nm - 400) / 10;
            if (!std::isfinite(d.at(b, 0, 0)) || !std::isfinite(x.at(b, 0, 0)) ||
                !std::isfinite(e.at(b, 0, 0)))
                continue;
            const double t = fwd::vegetation().at(0.001f * static_cast<float>(nm));
            for (int rr = 0; rr < rows; rr++)
                for (int c = 0; c < 10; c++) {
                    const double e = o.at(b, rr, c) - t;
                    sum += e * e;
                    n++;
                }
        }
        return std::sqrt(sum / static_cast<double>(n));
    };
    struct Range {
        const char* name;
        int nm0, nm1;
    };
    for (const Range& g : {Range{"visible", 450, 700}, Range{"940 nm water", 900, 980},
                           Range{"1135 nm water", 1110, 1160}}) {
        const double e_def = rms(d, g.nm0, g.nm1), e_ret = rms(x, g.nm0, g.nm1);
        const double e_oe = rms(e, g.nm0, g.nm1);
        std::printf(
            "[ measured ] %s: RMS %.4f with the defaults, %.4f with -a -w (AOD %.3f, H2O "
            "%.2f), %.4f with -e (AOD %.3f, H2O %.2f)\n",
            g.name, e_def, e_ret, aod, h2o, e_oe, aod_e, h2o_e);
        EXPECT_LT(e_ret, e_def) << g.name;
        EXPECT_LT(e_oe, e_def) << g.name;
    }
}

// Over water the joint estimation has nothing to go on: no dark vegetation
// for the aerosol, no bright shoulders for the water vapour.  Whatever prior
// it is given comes back, with a warning, and the output's record names the
// prior as the source of both values.
TEST_F(Retrieval, JointEstimationOverWaterSaysItKeptThePrior)
{
    const fwd::Surface water{"water",
                             {{0.40f, 0.05f},
                              {0.55f, 0.03f},
                              {0.70f, 0.01f},
                              {0.90f, 0.003f},
                              {1.20f, 0.001f},
                              {2.50f, 0.0005f}}};
    const std::string rad = dir + "/rad.tif";
    write_forward_cube(rad, fwd::Truth{0.12f, 1.7f}, {water}, 12, 12, [](int) { return 0; });
    struct Prior {
        const char* aod;
        const char* h2o;
    };
    for (const Prior& p : {Prior{"0.01", "0.6"}, Prior{"0.2", "2.5"}}) {
        const std::string out = dir + "/refl_" + p.aod + ".tif";
        auto r = korvex("input=" + rad + " output=" + out + " -e aod_val=" + p.aod +
                        " h2o_val=" + p.h2o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("WARNING: OE retrieval: no dark vegetation constrains the aerosol"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("WARNING: OE retrieval: the water-vapour bands tell nothing"),
                  std::string::npos)
            << r.out;
        EXPECT_NEAR(number_after(r.out, "OE retrieval complete: AOD="), std::atof(p.aod), 1e-3);
        auto show = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
        ASSERT_EQ(show.status, 0) << show.out;
        EXPECT_NE(show.out.find("\"aod\": \"prior\""), std::string::npos) << show.out;
        EXPECT_NE(show.out.find("\"h2o\": \"prior\""), std::string::npos) << show.out;
    }
}
