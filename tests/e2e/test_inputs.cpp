// Real radiance in, right reflectance out: cubes in the units sensors
// deliver, the LUT range that follows the cube, and the inputs that must
// stop a run before the LUT instead of giving a wrong answer.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/kit.h"

namespace {

using kit::Cube;

const std::string GRID = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0 wl_step=100";
const std::string RANGE = " wl_min=400 wl_max=2500";
const std::string SIZE = " rows=8 cols=8";

class Inputs : public kit::ProgramTest {
  protected:
    Inputs() : ProgramTest("inputs", GRID, SIZE) {}
    // Largest difference to the truth over the finite output values, and
    // the count of null values.
    void compare(const std::string& out, const std::string& truth, double* worst, int* nulls)
    {
        Cube o = kit::read_cube(out), t = kit::read_cube(truth);
        ASSERT_EQ(o.v.size(), t.v.size());
        *worst = 0.0;
        *nulls = 0;
        for (size_t i = 0; i < o.v.size(); ++i) {
            if (std::isfinite(o.v[i]))
                *worst = std::max(*worst, std::fabs(o.v[i] - t.v[i]));
            else
                ++*nulls;
        }
    }
    bool nothing_but(const std::vector<std::string>& kept)
    {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            ++n;
        }
        size_t want = 0;
        for (const auto& k : kept) want += kit::exists(k);
        return n == want;
    }
};

}  // namespace

// Cubes in the units airborne and spaceborne imaging spectrometers deliver
// come back within 0.001 of the truth; the factor used is in the provenance.
TEST_F(Inputs, SensorRadianceUnitsComeBackRight)
{
    const struct {
        const char* units;
        const char* factor;
    } cases[] = {{"uW cm-2 sr-1 nm-1", "10"}, {"mW cm-2 sr-1 um-1", "10"}, {"uW/cm^2/SR/nm", "10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        const std::string tag = std::to_string(&c - cases);
        const std::string rad = dir + "/rad" + tag + ".tif", truth = dir + "/truth" + tag + ".tif";
        const std::string out = dir + "/refl" + tag + ".tif";
        auto r =
            demo(RANGE + " units='" + c.units + "' type=float32 output=" + rad + " truth=" + truth);
        ASSERT_EQ(r.status, 0) << r.out;
        r = korvex(RANGE + " input=" + rad + " output=" + out);
        ASSERT_EQ(r.status, 0) << r.out;
        double worst = 1.0;
        int nulls = -1;
        compare(out, truth, &worst, &nulls);
        EXPECT_LT(worst, 0.001);
        r = kit::run(kit::exe("mervane") + " map=" + out + " operation=resolved format=kv");
        EXPECT_NE(r.out.find("extended_metadata.processing.korvex.input_radiance_to_w_m2_sr_um=" +
                             std::string(c.factor) + "\n"),
                  std::string::npos)
            << r.out;
    }
}

// W m-2 sr-1 nm-1 labelled as per micrometre is 1000 times too dark: the
// apparent reflectance check stops the run and names the right unit.  A
// cube without any unit is checked the same way.
TEST_F(Inputs, ImplausibleRadianceScaleIsStopped)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    auto r = demo(RANGE + " units=nm output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* label : {"W m-2 sr-1 um-1", ""}) {
        SCOPED_TRACE(label);
        r = kit::run(kit::exe("mervane") + " map=" + rad +
                     " operation=set key=radiometric_units value='" + label + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        r = korvex(RANGE + " input=" + rad + " output=" + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("is implausible with the unit <" +
                             std::string(*label ? label : "none; W m-2 sr-1 um-1 assumed") +
                             ">: below 500 nm its median is "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find("; it looks like \"W m-2 sr-1 nm-1\" (1000 times the radiance). Set "
                       "the unit with 'mervane map=" +
                       rad + " operation=set key=radiometric_units value=\"W m-2 sr-1 nm-1\"'"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("At 0."), std::string::npos) << r.out;  // stopped before the LUT
        EXPECT_FALSE(kit::exists(out));
    }
    r = kit::run(kit::exe("mervane") + " map=" + rad +
                 " operation=set key=radiometric_units value='counts'");
    r = korvex(RANGE + " input=" + rad + " output=" + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("ERROR: Unsupported radiometric units <counts>: unknown unit 'counts'; give "
                   "a spectral radiance unit such as \"uW cm-2 sr-1 nm-1\""),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(kit::exists(out));
    // A unit too long to keep is named as such, not cut and then taken for
    // another unit or for none.
    const std::string padded = std::string(70, ' ') + "W m-2 sr-1 um-1";
    r = kit::run(kit::exe("mervane") + " map=" + rad +
                 " operation=set key=radiometric_units value='" + padded + "'");
    r = korvex(RANGE + " input=" + rad + " output=" + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("...>: longer than 63 characters"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
    EXPECT_FALSE(kit::exists(out));
}

// Radiance ten times off either way stops the run on dark, bright and water
// scenes (forward-modelled band by band with a 10 nm response, AOD off the
// LUT nodes), with the unit that is right; the right unit passes.  "Too
// dark" is the usual ENVI cube in uW cm-2 sr-1 nm-1 without a unit line, or
// with a per-micrometre label; "too bright" per-micrometre data labelled in
// uW cm-2 sr-1 nm-1.
TEST_F(Inputs, TenfoldRadianceUnitErrorsAreStoppedOnEveryScene)
{
    const std::string bands = " wl_min=400 wl_max=680 wl_step=20 fwhm=10 aod_val=0.13";
    const std::string out = dir + "/refl.tif";
    const struct {
        const char* label;  // unit the cube claims
        const char* right;  // unit the message must name, or null: the run passes
    } per_um[] = {{"W m-2 sr-1 um-1", nullptr}, {"uW cm-2 sr-1 nm-1", "W m-2 sr-1 um-1"}},
      per_nm[] = {{"uW cm-2 sr-1 nm-1", nullptr},
                  {"", "uW cm-2 sr-1 nm-1"},
                  {"W m-2 sr-1 um-1", "uW cm-2 sr-1 nm-1"}};
    // From orbit, and bright sand and water from an aircraft 3 km up, where
    // the molecular path below the sensor is small.
    for (auto [scene, altitude] : {std::pair{"vegetation", "1000"},
                                   {"sand", "1000"},
                                   {"water", "1000"},
                                   {"sand", "3"},
                                   {"water", "3"}}) {
        const std::string rad = dir + "/" + scene + altitude + ".tif";
        for (const char* data : {"um", "uW cm-2 sr-1 nm-1"}) {
            auto r = demo(bands + " layout=" + scene + " altitude=" + altitude + " units='" + data +
                          "' output=" + rad);
            ASSERT_EQ(r.status, 0) << r.out;
            for (const auto& c : std::string(data) == "um" ? std::vector(per_um, per_um + 2)
                                                           : std::vector(per_nm, per_nm + 3)) {
                SCOPED_TRACE(std::string(scene) + " at " + altitude + " km, " + data +
                             " labelled <" + c.label + ">");
                r = kit::run(kit::exe("mervane") + " map=" + rad +
                             " operation=set key=radiometric_units value='" + c.label + "'");
                ASSERT_EQ(r.status, 0) << r.out;
                std::filesystem::remove(out);
                r = korvex("input=" + rad + " output=" + out);
                if (!c.right) {
                    EXPECT_EQ(r.status, 0) << r.out;
                    continue;
                }
                EXPECT_EQ(r.status, 1) << r.out;
                const std::string right = c.right;
                EXPECT_NE(r.out.find("; it looks like \"" + right + "\" ("), std::string::npos)
                    << r.out;
                EXPECT_NE(
                    r.out.find("Set the unit with 'mervane map=" + rad +
                               " operation=set key=radiometric_units value=\"" + right + "\"'"),
                    std::string::npos)
                    << r.out;
                EXPECT_FALSE(kit::exists(out));
            }
        }
    }
}

// Without wl_min=/wl_max= the LUT covers every band with half a FWHM of
// margin, so bands beyond 400-2500 nm are corrected, not extrapolated; with
// an explicit range the bands outside it are named and written as null.
TEST_F(Inputs, LutRangeFollowsTheBands)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif";
    const std::string out = dir + "/refl.tif", out2 = dir + "/refl2.tif", lut = dir + "/t.lut";
    auto r = demo(" wl_min=380 wl_max=2580 output=" + rad + " truth=" + truth);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out + " lut=" + lut + " --verbose");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("LUT wavelengths 380.0-2480.0 nm cover every band"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("outside"), std::string::npos) << r.out;
    double worst = 1.0;
    int nulls = -1;
    compare(out, truth, &worst, &nulls);
    EXPECT_LT(worst, 0.001);
    Cube o = kit::read_cube(out);
    for (int b : {0, o.bands - 1}) EXPECT_TRUE(std::isfinite(o.at(b, 4, 4))) << b;

    r = korvex("wl_min=400 wl_max=2400 input=" + rad + " output=" + out2);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: Bands outside the LUT wavelengths 400.0-2400.0 nm are written "
                         "as null: 1 (380.0 nm), 22 (2480.0 nm)"),
              std::string::npos)
        << r.out;
    Cube o2 = kit::read_cube(out2);
    EXPECT_TRUE(std::isnan(o2.at(0, 4, 4)));
    EXPECT_TRUE(std::isnan(o2.at(o2.bands - 1, 4, 4)));
    EXPECT_TRUE(std::isfinite(o2.at(1, 4, 4)));
}

// Scene values that used to change the answer silently.
TEST_F(Inputs, SceneValuesAreNamedNotSilentlyChanged)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif";
    auto r = demo(RANGE + " output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;

    // An AOD beyond the grid is clamped: both values named, the used one recorded.
    r = korvex(RANGE + " input=" + rad + " output=" + out + " aod_val=0.5");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("WARNING: Scene AOD 0.5 lies outside the LUT grid [0.05, 0.2]; 0.2 is used"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Scene state used: AOD=0.200 (scene)"), std::string::npos) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + out + " operation=resolved format=kv");
    EXPECT_NE(r.out.find("atmosphere_used.aod_550=0.200000003\n"), std::string::npos) << r.out;

    // No aerosol model, no aerosol depth.
    r = korvex(RANGE + " input=" + rad + " output=" + dir + "/none.tif aerosol=none aod_val=0.1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: aerosol=none: the given AOD is ignored; the aerosol depth is 0 "
                         "everywhere"),
              std::string::npos)
        << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + dir + "/none.tif operation=resolved format=kv");
    EXPECT_NE(r.out.find("atmosphere_used.aod_550=0\n"), std::string::npos) << r.out;

    // Defaults that change the answer are named in one line.
    r = kit::run(kit::exe("mervane") + " map=" + rad +
                 " operation=set key=extended_metadata.acquisition.day_of_year value=x");
    std::remove(out.c_str());
    std::remove((out + ".mervane.json").c_str());
    r = korvex(RANGE + " input=" + rad + " output=" + out + " altitude=1000");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: Neither the command line nor the metadata gives these; defaults "
                         "used: day of year 180 (doy=)\n"),
              std::string::npos)
        << r.out;
}

// A 2-D map that cannot be read, or a spectra pixel off the cube, stops
// the run before the LUT; nothing is left on disk.
TEST_F(Inputs, BadSideInputIsFatalBeforeTheLut)
{
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.tif", lut = dir + "/t.lut";
    auto r = demo(RANGE + " output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string nope = dir + "/nope.tif";
    const struct {
        const char* name;
        std::string extra, error;
    } cases[] = {
        {"aod_map", " aod_map=" + nope, "aod_map= <" + nope + "> cannot be read"},
        {"h2o_map", " h2o_map=" + nope, "h2o_map= <" + nope + "> cannot be read"},
        {"slope", " slope=" + nope + " aspect=" + nope, "slope= <" + nope + "> cannot be read"},
        {"pixels", " spectra=" + dir + "/s.png 'pixels=2,2;8,0'",
         "pixels=: 8,0 lies outside the 8 x 8 cube"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = korvex(RANGE + " input=" + rad + " output=" + out + " lut=" + lut + c.extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("ERROR: " + c.error), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("At 0."), std::string::npos) << r.out;
        EXPECT_FALSE(kit::exists(out));
        EXPECT_FALSE(kit::exists(lut));
        EXPECT_FALSE(kit::exists(dir + "/s.png"));
    }
}
