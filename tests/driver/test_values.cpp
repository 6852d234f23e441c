/*
 * Pins down how numeric options are accepted or refused, down to the exact wording of the message.
 * The single-value checks return an empty string and write the narrowed float on success, or a
 * message otherwise. The grid parser applies the same two tests to list entries, then sorts them,
 * and also refuses duplicates, empty lists and lists over the given limit.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/values.h"

TEST(Values, NumbersAreCheckedOnceNarrowed)
{
    // An empty `why` marks an accepted value. 1e39 exceeds the largest float (about 3.4e38), so it
    // must be reported as not finite before its range is considered. The inclusive ends 10, 20 and
    // 0 are accepted, while 0 for h2o_val is refused because that range is open below.
    const struct {
        const char* key;
        double value;
        ValueRange range;
        const char* why;
    } cases[] = {
        {"raa", 1e39, ANGLE_RANGE, "raa=1e+39 is not a finite single-precision number"},
        {"aod_val", 1e39, AOD_RANGE, "aod_val=1e+39 is not a finite single-precision number"},
        {"ozone", 1e39, OZONE_RANGE, "ozone=1e+39 is not a finite single-precision number"},
        {"aod_val", 100.0, AOD_RANGE, "aod_val=100 is outside the range [0, 10] (AOD at 550 nm)"},
        {"aod_val", -0.1, AOD_RANGE, "aod_val=-0.1 is outside the range [0, 10] (AOD at 550 nm)"},
        {"h2o_val", 0.0, H2O_RANGE, "h2o_val=0 is outside the range (0, 20] g/cm2"},
        {"pressure", 1e9, PRESSURE_RANGE, "pressure=1e+09 is outside the range [100, 1100] hPa"},
        {"wl_min", 1.0, WAVELENGTH_RANGE, "wl_min=1 is outside the range [250, 4000] nm"},
        {"h2o_val", std::nan(""), H2O_RANGE, "h2o_val=nan is not a finite single-precision number"},
        {"aod_val", 10.0, AOD_RANGE, ""},
        {"h2o_val", 20.0, H2O_RANGE, ""},
        {"ozone", 0.0, OZONE_RANGE, ""},
    };
    for (const auto& c : cases) {
        // -7 is a sentinel: a refused value must leave the output untouched.
        float out = -7.0f;
        EXPECT_EQ(value_problem(c.key, c.value, c.range, &out), c.why) << c.key << " " << c.value;
        EXPECT_EQ(out, c.why[0] ? -7.0f : static_cast<float>(c.value));
    }
    float out = 0.0f;
    EXPECT_EQ(finite_problem("altitude", 3.0e38, &out), "");
    EXPECT_EQ(out, 3.0e38f);
    EXPECT_EQ(finite_problem("altitude", -3.5e38 * 2, &out),
              "altitude=-7e+38 is not a finite single-precision number");
}

TEST(Values, GridsAreSortedAndRefusedWhenAmbiguous)
{
    std::vector<float> g;
    // Starts as true so that the first call must actively clear it.
    bool reordered = true;
    EXPECT_EQ(parse_grid("aod", "0.0,0.05,0.1", 64, AOD_RANGE, &g, &reordered), "");
    EXPECT_EQ(g, (std::vector<float>{0.0f, 0.05f, 0.1f}));
    EXPECT_FALSE(reordered);
    // Blanks around a number and an empty entry between commas are tolerated.
    EXPECT_EQ(parse_grid("aod", "0.8, 0.1,,0.4", 64, AOD_RANGE, &g, &reordered), "");
    EXPECT_EQ(g, (std::vector<float>{0.1f, 0.4f, 0.8f}));
    EXPECT_TRUE(reordered);

    // The values run from 0 to 6.9, distinct and in range, so the count alone can cause the
    // refusal.
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += std::to_string(i * 0.1) + ",";
    const struct {
        const char* key;
        std::string text;
        ValueRange range;
        const char* why;
    } refused[] = {
        {"aod", "0.1,0.2,0.1", AOD_RANGE, "aod= holds 0.100000001 more than once"},
        {"aod", "0.1,nan", AOD_RANGE, "aod=nan is not a finite single-precision number"},
        {"aod", "inf", AOD_RANGE, "aod=inf is not a finite single-precision number"},
        {"aod", "-0.1,0.2", AOD_RANGE, "aod=-0.1 is outside the range [0, 10] (AOD at 550 nm)"},
        {"aod", "1e24", AOD_RANGE, "aod=1e+24 is outside the range [0, 10] (AOD at 550 nm)"},
        {"aod", "0.1,0.2x", AOD_RANGE,
         "Cannot parse aod= values: <0.2x> (value 2) is not a number"},
        {"aod", seventy, AOD_RANGE, "aod= has 70 values; at most 64 are allowed"},
        {"aod", " , ", AOD_RANGE, "Cannot parse aod= values: none given"},
        {"h2o", "0,1,2", H2O_RANGE, "h2o=0 is outside the range (0, 20] g/cm2"},
        {"h2o", "1,nan", H2O_RANGE, "h2o=nan is not a finite single-precision number"},
    };
    // `g` still holds three values from the last accepted list, so the first refusal shows that
    // the parser empties it.
    for (const auto& c : refused) {
        EXPECT_EQ(parse_grid(c.key, c.text.c_str(), 64, c.range, &g, &reordered), c.why) << c.text;
        EXPECT_TRUE(g.empty());
    }
}
