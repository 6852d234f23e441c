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

TEST(RadianceUnits, SuggestionBringsTheSceneIntoThePlausibleRange)
{
    // A vegetated scene at 0.2 seen through the wrong factor by 1000.
    EXPECT_EQ(suggest_radiance_unit(0.2 / 1000.0, 1.0), "W m-2 sr-1 nm-1");
    // uW cm-2 sr-1 nm-1 read as W m-2 sr-1 um-1: 10 times too dark.
    EXPECT_EQ(suggest_radiance_unit(0.002, 1.0), "uW cm-2 sr-1 nm-1");
    // W m-2 sr-1 um-1 read as per nm: 1000 times too bright.
    EXPECT_EQ(suggest_radiance_unit(150.0, 1000.0), "W m-2 sr-1 um-1");
    EXPECT_EQ(suggest_radiance_unit(0.0, 1.0), "");
    EXPECT_EQ(suggest_radiance_unit(1e-12, 1.0), "");
    // pi L d2 / (E0 cos sza): L = 100, E0 = 1850, sza = 60 deg.
    EXPECT_NEAR(apparent_reflectance(100.0, 1850.0, 1.0, 0.5), 0.339632, 1e-6);
}
