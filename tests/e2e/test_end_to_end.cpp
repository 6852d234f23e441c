// End-to-end runs of the built korvex, mervane and korvex-demo executables on
// small demo cubes whose reflectance is known.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/kit.h"

namespace {

using kit::Cube;

// Scene and LUT settings shared by the generator and the correction: a
// short wavelength grid (22 bands, absorption bands included) and a
// three-point AOD grid keep every run to a few seconds.
const std::string GRID = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_min=400 wl_max=2500 wl_step=100";
const std::string SIZE = " rows=12 cols=12";

// Bands (nm) clear of strong gas absorption: they must come back everywhere.
const int CLEAR_NM[] = {500, 600, 700, 800, 1000, 1200, 1600, 2200};

class EndToEnd : public kit::ProgramTest {
  protected:
    EndToEnd() : ProgramTest("e2e", GRID, SIZE) {}

    // Every finite output value is within `tol` of the truth, and the clear
    // bands are finite everywhere.
    void expect_truth(const std::string& out, const std::string& truth, double tol = 0.001)
    {
        Cube o = kit::read_cube(out), t = kit::read_cube(truth);
        ASSERT_EQ(o.bands, t.bands);
        ASSERT_EQ(o.rows, t.rows);
        ASSERT_EQ(o.cols, t.cols);
        double worst = 0.0;
        for (size_t i = 0; i < o.v.size(); ++i)
            if (std::isfinite(o.v[i])) worst = std::max(worst, std::fabs(o.v[i] - t.v[i]));
        EXPECT_LT(worst, tol);
        for (int nm : CLEAR_NM) {
            int b = (nm - 400) / 100;
            for (int r = 0; r < o.rows; ++r)
                for (int c = 0; c < o.cols; ++c)
                    ASSERT_TRUE(std::isfinite(o.at(b, r, c))) << nm << " nm, " << r << "," << c;
        }
    }
};

}  // namespace

TEST_F(EndToEnd, ForwardModelledCubeComesBackWithMetadata)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", out = dir + "/refl.tif";
    auto r = demo(" output=" + rad + " truth=" + truth);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Surface reflectance written to <" + out + ">"), std::string::npos)
        << r.out;
    expect_truth(out, truth);

    // The georeferencing of the input is kept.
    GDALDatasetH in = GDALOpen(rad.c_str(), GA_ReadOnly), o = GDALOpen(out.c_str(), GA_ReadOnly);
    ASSERT_TRUE(in && o);
    double gi[6], go[6];
    ASSERT_EQ(GDALGetGeoTransform(in, gi), CE_None);
    ASSERT_EQ(GDALGetGeoTransform(o, go), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gi[i], go[i]);
    EXPECT_NE(std::string(GDALGetProjectionRef(o)).find("32633"), std::string::npos);
    GDALClose(in);
    GDALClose(o);

    // Wavelengths visible to GDAL tools; provenance in the metadata document.
    r = kit::run("gdalinfo " + out);
    EXPECT_NE(r.out.find("wavelength=1600"), std::string::npos) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& key :
         {"\"source_radiance_map\": \"" + rad + "\"", std::string("\"surface_reflectance\""),
          std::string("\"geometry_used\""), std::string("\"state_sources\""),
          std::string("\"command\"")})
        EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;

    // The demo's own report agrees.
    r = kit::run(kit::exe("korvex-demo") + " operation=report input=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("vegetation"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, EnviOutputAndPerNanometreRadiance)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", out = dir + "/refl.img";
    auto r = demo(" units=nm type=float32 output=" + rad + " truth=" + truth);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Radiance unit <W m-2 sr-1 nm-1>: multiplied by 1000 to W m-2 sr-1 um-1"),
              std::string::npos)
        << r.out;
    expect_truth(out, truth);
    r = kit::run("gdalinfo " + out);
    EXPECT_NE(r.out.find("ENVI"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1600"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("avelength"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, PerPixelAerosolAndWaterVapourMaps)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", out = dir + "/refl.tif";
    const std::string aod = dir + "/aod.tif", h2o = dir + "/h2o.tif";
    auto r = demo(" output=" + rad + " truth=" + truth + " aod_map=" + aod + " h2o_map=" + h2o);
    ASSERT_EQ(r.status, 0) << r.out;
    // Ignoring the maps leaves a visible error; using them recovers the truth.
    r = korvex("input=" + rad + " output=" + dir + "/scene.tif");
    ASSERT_EQ(r.status, 0) << r.out;
    Cube scene = kit::read_cube(dir + "/scene.tif"), t = kit::read_cube(truth);
    EXPECT_GT(std::fabs(scene.at(1, 0, 11) - t.at(1, 0, 11)), 0.002);
    r = korvex("input=" + rad + " output=" + out + " aod_map=" + aod + " h2o_map=" + h2o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Loading per-pixel AOD map <" + aod + ">..."), std::string::npos) << r.out;
    expect_truth(out, truth);
}

// Without a wavelength for every band the bands cannot be placed on the
// LUT: fatal before the LUT, naming how to attach them, and nothing written.
TEST_F(EndToEnd, CubeWithoutWavelengthsForEveryBandIsRefused)
{
    const std::string rad = dir + "/rad.tif", rad2 = dir + "/rad2.tif", out = dir + "/refl.tif";
    const std::string lut = dir + "/t.lut";
    // Geometry and units in the metadata, but no band wavelengths.
    auto r = demo(" metadata=nowl output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out + " lut=" + lut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: <" + rad +
                         "> has no band wavelengths (0 of 21); korvex needs "
                         "the centre of every band. Attach them with 'mervane map=" +
                         rad + " operation=set key=bands.wavelength"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("wavelength = {...}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("band descriptions such as \"452.3 nm\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("At 0."), std::string::npos) << r.out;  // no LUT computed
    EXPECT_FALSE(kit::exists(out));
    EXPECT_FALSE(kit::exists(lut));

    // Fewer wavelengths than bands.
    r = demo(" output=" + rad2);
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + rad2 +
                 " operation=set key=bands.wavelength value=400,500,600");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad2 + " output=" + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: <" + rad2 + "> has fewer band wavelengths than bands (3 of 21)"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(kit::exists(out));
}

TEST_F(EndToEnd, NullAndNonPositiveRadianceGiveNullPixels)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    // 4 x 4 x 3 bands: band 0 all zero, band 1 with a negative and a NaN cell.
    std::vector<double> v(48, 60.0);
    for (int i = 0; i < 16; ++i) v[i] = 0.0;
    v[16 + 5] = -3.0;
    v[16 + 6] = NAN;
    ASSERT_TRUE(kit::write_cube(rad, 4, 4, 3, v));
    auto r = kit::run(kit::exe("mervane") + " map=" + rad +
                      " operation=set key=wavelength_units value=nm");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + rad +
                 " operation=set key=bands.wavelength value=500,600,700");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + " input=" + rad + " output=" + out +
                 " sza=30 vza=0 raa=0 doy=100 aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0"
                 " wl_min=500 wl_max=710 wl_step=100");
    ASSERT_EQ(r.status, 0) << r.out;
    Cube o = kit::read_cube(out);
    ASSERT_EQ(o.bands, 3);
    for (int p = 0; p < 16; ++p) EXPECT_TRUE(std::isnan(o.v[p]));
    EXPECT_TRUE(std::isnan(o.at(1, 1, 1)));
    EXPECT_TRUE(std::isnan(o.at(1, 1, 2)));
    EXPECT_TRUE(std::isfinite(o.at(1, 0, 0)));
    EXPECT_TRUE(std::isfinite(o.at(2, 1, 1))) << r.out;
}

TEST_F(EndToEnd, BlockedMetadataDocumentFailsBeforeAnyWork)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    auto r = demo(" output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    // A directory where the output's metadata document belongs would make
    // the run fail at its very end: it is refused before the LUT.
    ASSERT_EQ(mkdir((out + ".mervane.json").c_str(), 0700), 0);
    const std::string unc = dir + "/unc.tif";
    r = korvex("input=" + rad + " output=" + out + " -u uncertainty=" + unc);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("its metadata document <" + out +
                         ".mervane.json> exists and is not a regular file"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Correcting"), std::string::npos) << r.out;
    EXPECT_FALSE(kit::exists(out));
    EXPECT_FALSE(kit::exists(unc));
}

TEST_F(EndToEnd, UnwritableOutputFailsBeforeAnyWork)
{
    const std::string rad = dir + "/rad.tif";
    auto r = demo(" output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ro = dir + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
    const std::string outputs[] = {
        dir + "/missing/refl.tif",
        rad,               // exists, no --overwrite
        ro + "/refl.tif",  // read-only directory (not for root)
    };
    for (const auto& output : outputs) {
        if (output.rfind(ro, 0) == 0 && geteuid() == 0) continue;
        r = korvex("input=" + rad + " output=" + output);
        EXPECT_NE(r.status, 0) << output << "\n" << r.out;
        EXPECT_EQ(r.out.find("Computing LUT"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Correcting"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(kit::exists(rad));
}

TEST_F(EndToEnd, MapOfTheWrongSizeIsFatalAndLeavesNoOutput)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif", aod = dir + "/aod.tif";
    ASSERT_TRUE(kit::write_cube(rad, 4, 4, 3, std::vector<double>(48, 60.0)));
    ASSERT_TRUE(kit::write_cube(aod, 3, 5, 1, std::vector<double>(15, 0.1)));
    auto r = kit::run(kit::exe("mervane") + " map=" + rad +
                      " operation=set key=wavelength_units value=nm");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + rad +
                 " operation=set key=bands.wavelength value=500,600,700");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + " input=" + rad + " output=" + out + " aod_map=" + aod +
                 " sza=30 vza=0 raa=0 doy=100 aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0"
                 " wl_min=500 wl_max=700 wl_step=100");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(aod), std::string::npos) << r.out;
    EXPECT_FALSE(kit::exists(out));
}

TEST_F(EndToEnd, WholeCubePathWithUncertaintyAndDasf)
{
    // Surface prior (the cube is held and written at the end), the
    // uncertainty cube and the DASF map from the 710-790 nm plateau.
    const std::string grid = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_min=600 wl_max=900 wl_step=20";
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    const std::string unc = dir + "/unc.tif", dasf = dir + "/dasf.tif";
    auto r =
        kit::run(kit::exe("korvex-demo") + " operation=create" + grid + SIZE + " output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + grid + " input=" + rad + " output=" + out +
                 " -r -u uncertainty=" + unc + " -D dasf=" + dasf);
    ASSERT_EQ(r.status, 0) << r.out;
    // 720 and 760 nm lie in the water and oxygen bands: 740 and 780 nm remain.
    size_t a = r.out.find("Computing DASF from 2 NIR plateau bands");
    size_t b = r.out.find("Applying surface prior MAP regularisation...");
    size_t c = r.out.find("Writing reflectance bands...");
    size_t d = r.out.find("Writing uncertainty bands...");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(d, std::string::npos) << r.out;
    EXPECT_TRUE(a < b && b < c && c < d) << r.out;
    Cube o = kit::read_cube(out), u = kit::read_cube(unc), m = kit::read_cube(dasf);
    ASSERT_GE(o.bands, 15);
    ASSERT_EQ(u.bands, o.bands);
    ASSERT_EQ(m.bands, 1);
    for (int band = 0; band < o.bands; ++band) {
        EXPECT_TRUE(std::isfinite(o.at(band, 6, 1))) << band;
        EXPECT_GE(u.at(band, 6, 1), 0.0) << band;
    }
    // Vegetation (left third) has a DASF; water (right third) is masked.
    EXPECT_TRUE(std::isfinite(m.at(0, 6, 1)));
    EXPECT_TRUE(std::isnan(m.at(0, 6, 11)));
}
