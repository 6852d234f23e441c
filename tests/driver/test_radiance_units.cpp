#include <string>

#include <gtest/gtest.h>

#include "driver/radiance_units.h"

TEST(RadianceUnits, FactorToWattsPerSquareMetreSteradianMicrometre)
{
    const struct {
        const char* text;
        double factor;
    } ok[] = {
        {"uW cm-2 sr-1 nm-1", 10.0},
        {"uW/cm^2/SR/nm", 10.0},
        {"mW cm-2 sr-1 um-1", 10.0},
        {"W m-2 sr-1 nm-1", 1000.0},
        {"W/m2/sr/um", 1.0},
        {"W m-2 sr-1 um-1", 1.0},
        {"uW/(cm^2 * sr * nm)", 10.0},
        {"uW nm-1 cm-2 sr-1", 10.0},
        {"W.m-2.sr-1.nm-1", 1000.0},
        {"W*m^-2*sr^-1*um^-1", 1.0},
        {"\xc2\xb5W cm\xe2\x81\xbb\xc2\xb2 sr\xe2\x81\xbb\xc2\xb9 nm\xe2\x81\xbb\xc2\xb9", 10.0},
        {"\xce\xbcW/cm2/sr/nm", 10.0},
        {"W m-2 sr-1 \xc2\xb5m-1", 1.0},
        {"microwatts/cm^2/sr/nanometer", 10.0},
        {"W/(m2 sr micron)", 1.0},
        {"W M-2 SR-1 MICROMETRE-1", 1.0},
        {"MW CM-2 SR-1 UM-1", 10.0},  // all upper case: M is milli
        {"nW cm-2 sr-1 nm-1", 0.01},
        {"pW/(mm2 sr nm)", 1e-3},
        {"kW m-2 sr-1 um-1", 1000.0},
        {"W/m^2/sr/cm", 1e-4},
        {"1/(m2 sr um) W", 1.0},
    };
    for (const auto& c : ok) {
        double f = 0.0;
        std::string why;
        ASSERT_TRUE(parse_radiance_unit(c.text, &f, &why)) << c.text << ": " << why;
        EXPECT_NEAR(f, c.factor, c.factor * 1e-12) << c.text;
    }

    const struct {
        const char* text;
        const char* why;
    } refused[] = {
        {"", "no unit given"},
        {"nm", "the lengths are not one area and one wavelength"},
        {"m-2 sr-1 nm-1", "not a spectral radiance: needs a power in watts"},
        {"W m-2 um-1", "not a spectral radiance: needs per steradian (sr-1)"},
        {"W m-2 sr-1", "not a spectral radiance: needs per wavelength (nm-1 or um-1)"},
        {"W sr-1 nm-1", "not a spectral radiance: needs per area (m-2 or cm-2)"},
        {"W cm-2 sr-1 cm-1 nm-1", "the lengths are not one area and one wavelength"},
        {"W W m-2 sr-1 um-1", "not a spectral radiance: needs a power in watts"},
        {"MW cm-2 sr-1 um-1", "unknown unit 'MW'"},  // mega next to lower case letters
        {"uW cm-2 sr-1 nm-1 foo", "unknown unit 'foo'"},
        {"uW cm-2 sr-1 (nm", "unbalanced '('"},
        {"uW cm-2 sr-1 nm)", "unbalanced ')'"},
        {"uW cm^ sr-1 nm-1", "an exponent has no digits"},
        {"uW cm-2 sr-1 nm-1 %", "unexpected '%'"},
        {"counts", "unknown unit 'counts'"},
        {"uW cm-2 sr-1 nm-1/", "a unit is missing at the end"},
    };
    for (const auto& c : refused) {
        double f = -1.0;
        std::string why;
        EXPECT_FALSE(parse_radiance_unit(c.text, &f, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
        EXPECT_EQ(f, -1.0) << c.text;
    }
    // Groups nested without end are refused, not followed down the stack.
    const std::string deep =
        "W/(" + std::string(100000, '(') + "m2 sr um" + std::string(100001, ')');
    std::string why;
    double f = -1.0;
    EXPECT_FALSE(parse_radiance_unit(deep, &f, &why));
    EXPECT_EQ(why, "parentheses nested too deep");
    EXPECT_TRUE(parse_radiance_unit("W/(((m2 sr) um))", &f, &why)) << why;
}

// Scenes as the check measures them (ratios to the molecular path radiance
// below 500 nm, visible median), each seen through its true unit and ten
// times off both ways: the verdict and the unit suggested to get back.
TEST(RadianceUnits, TenfoldScaleErrorsAreCaughtBothWaysWithTheUnitBack)
{
    const struct {
        const char* scene;
        SceneBrightness s;
    } scenes[] = {
        {"water", {1.25, 1.15, 0.06, 0.05, 0.1}},
        {"dark vegetation", {1.5, 1.3, 0.07, 0.1, 0.11}},
        {"hazy vegetation, AOD 1", {3.2, 2.9, 0.16, 0.2, 0.25}},
        {"bright sand", {4.2, 3.6, 0.35, 0.4, 0.3}},
        {"high ground, black surface", {0.72, 0.7, 0.03, 0.03, 0.05}},
        {"water from an aircraft", {3.0, 3.0, 0.04, 0.03, 0.075}},
    };
    for (const auto& c : scenes) {
        SCOPED_TRACE(c.scene);
        std::string why;
        EXPECT_EQ(judge_radiance_scale(c.s, 1.0, &why), ScaleVerdict::plausible) << why;
        EXPECT_EQ(why, "");
        EXPECT_EQ(judge_radiance_scale(c.s, 0.1, nullptr), ScaleVerdict::too_dark);
        EXPECT_EQ(judge_radiance_scale(c.s, 10.0, nullptr), ScaleVerdict::too_bright);
        // uW cm-2 sr-1 nm-1 read as W m-2 sr-1 um-1 (an ENVI cube without a
        // unit): ten times too dark, and the unit back is the one it has.
        SceneBrightness dark = c.s;
        for (double* x :
             {&dark.blue_median, &dark.blue_dark, &dark.visible, &dark.clear, &dark.blue_dark_abs})
            *x /= 10.0;
        double k = 0.0;
        EXPECT_EQ(suggest_radiance_unit(dark, 1.0, &k), "uW cm-2 sr-1 nm-1");
        EXPECT_DOUBLE_EQ(k, 10.0);
        // Declared ten times too large: per micrometre data labelled
        // mW cm-2 sr-1 um-1 (factor 10).
        SceneBrightness bright = c.s;
        for (double* x : {&bright.blue_median, &bright.blue_dark, &bright.visible, &bright.clear,
                          &bright.blue_dark_abs})
            *x *= 10.0;
        EXPECT_EQ(suggest_radiance_unit(bright, 10.0, &k), "W m-2 sr-1 um-1");
        EXPECT_DOUBLE_EQ(k, 0.1);
        // Per nanometre data read per micrometre.
        SceneBrightness milli = c.s;
        for (double* x : {&milli.blue_median, &milli.blue_dark, &milli.visible, &milli.clear,
                          &milli.blue_dark_abs})
            *x /= 1000.0;
        EXPECT_EQ(suggest_radiance_unit(milli, 1.0, nullptr), "W m-2 sr-1 nm-1");
    }
    // The reasons name the figures and the bound crossed.
    std::string why;
    judge_radiance_scale(scenes[0].s, 0.1, &why);
    EXPECT_EQ(why,
              "below 500 nm its median is 0.12 times the molecular path radiance of the scene's "
              "geometry at AOD 0, which no scene can lie below (at least 0.6)");
    judge_radiance_scale(scenes[0].s, 10.0, &why);
    EXPECT_EQ(why,
              "below 500 nm even its darkest pixels are 11.5 times the molecular path radiance "
              "of the scene's geometry at AOD 0 (at most 6 under thick haze), an apparent "
              "reflectance of 1.00");
    // Seen from an aircraft a bright surface lies far above the small path
    // below the sensor: not too bright as long as it is not bright itself.
    const SceneBrightness aircraft_sand{10.0, 10.0, 0.35, 0.4, 0.25};
    EXPECT_EQ(judge_radiance_scale(aircraft_sand, 1.0, nullptr), ScaleVerdict::plausible);
    EXPECT_EQ(judge_radiance_scale(aircraft_sand, 10.0, nullptr), ScaleVerdict::too_bright);
    judge_radiance_scale(scenes[3].s, 10.0, &why);
    EXPECT_EQ(why,
              "its median visible apparent reflectance is 3.50, where a whole scene is rarely "
              "above 1.2");
    // With the red band and both molecular paths: bright sand from 3 km,
    // ten times too dark, keeps the path below 500 nm and loses the surface
    // there; snow and cloud, as bright as a white surface, pass with the
    // right unit and are stopped both ways.  Figures as the demo's scenes
    // give them (path 0.12 in the blue from orbit, 0.035 from 3 km).
    // A white scene from a low aircraft at a tenth is a plausible grey one
    // (wet soil, asphalt): only its bright side is checked.
    const struct {
        const char* scene;
        SceneBrightness s;
        bool tenth_caught;
    } lit[] = {
        {"bright sand from 3 km",
         {10.8, 10.8, 0.45, 0.45, 0.378, 0.378, 0.035, 0.561, 0.008},
         true},
        {"vegetation from 3 km, AOD 1.2",
         {2.3, 2.2, 0.06, 0.1, 0.077, 0.08, 0.035, 0.06, 0.008},
         true},
        {"snow from orbit", {7.9, 7.5, 0.9, 0.7, 0.9, 0.95, 0.12, 0.88, 0.03}, true},
        {"cloud from 3 km", {27.7, 26.0, 0.92, 0.75, 0.91, 0.97, 0.035, 0.93, 0.008}, false},
    };
    for (const auto& c : lit) {
        SCOPED_TRACE(c.scene);
        EXPECT_EQ(judge_radiance_scale(c.s, 1.0, &why), ScaleVerdict::plausible) << why;
        EXPECT_EQ(judge_radiance_scale(c.s, 0.1, &why),
                  c.tenth_caught ? ScaleVerdict::too_dark : ScaleVerdict::plausible)
            << why;
        EXPECT_EQ(judge_radiance_scale(c.s, 10.0, &why), ScaleVerdict::too_bright) << why;
    }
    judge_radiance_scale(lit[0].s, 0.1, &why);
    EXPECT_EQ(why,
              "below 500 nm the surface's light above the molecular path is 0.003, 0.06 of its "
              "light at 650 nm (0.048), where every natural surface has at least 0.1");
    // Without bands below 500 nm (or without path radiance) the clear bands'
    // window alone decides.
    const SceneBrightness swir{NAN, NAN, NAN, 0.2};
    EXPECT_EQ(judge_radiance_scale(swir, 1.0, nullptr), ScaleVerdict::plausible);
    EXPECT_EQ(judge_radiance_scale(swir, 1e-3, nullptr), ScaleVerdict::too_dark);
    EXPECT_EQ(suggest_radiance_unit({NAN, NAN, NAN, 2e-4}, 1.0, nullptr), "W m-2 sr-1 nm-1");
    EXPECT_EQ(suggest_radiance_unit({NAN, NAN, NAN, 1e-12}, 1.0, nullptr), "");
    EXPECT_EQ(suggest_radiance_unit({}, 1.0, nullptr), "");
    // pi L d2 / (E0 cos sza): L = 100, E0 = 1850, sza = 60 deg.
    EXPECT_NEAR(apparent_reflectance(100.0, 1850.0, 1.0, 0.5), 0.339632, 1e-6);
}
