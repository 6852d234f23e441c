// The shared model codes: name tables both ways, the sensor placement of an
// altitude, and the provenance words of a value's source.
#include <cstring>

#include <gtest/gtest.h>

#include "core/codes.h"
#include "core/records.h"

// Atmosphere codes start at 1, so array index i pairs with code i + 1, and each pair must survive
// the trip both ways. A name that is not found gives -1, while a code without a name gives an
// empty string rather than null.
TEST(Codes, NameTablesBothWays)
{
    const char* atm[] = {"us62", "midsum", "midwin", "tropical", "subsum", "subwin"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(atmosphere_code_of(atm[i]), i + 1);
        EXPECT_STREQ(atmosphere_name_of(i + 1), atm[i]);
    }
    EXPECT_EQ(atmosphere_code_of("us76"), -1);
    // Matching is case-sensitive: "us62" is code 1 but "US62" is rejected.
    EXPECT_EQ(atmosphere_code_of("US62"), -1);
    EXPECT_EQ(atmosphere_code_of(nullptr), -1);
    EXPECT_STREQ(atmosphere_name_of(7), "");
    const struct {
        const char* name;
        int code;
    } aer[] = {{"none", 0},   {"continental", 1}, {"maritime", 2}, {"urban", 3},
               {"desert", 5}, {"custom", 9},      {"smoke", -1},   {"", -1}};
    for (const auto& a : aer) {
        EXPECT_EQ(aerosol_code_of(a.name), a.code) << a.name;
        // Rows expecting -1 have no name to map back to, so they test only the forward lookup.
        if (a.code >= 0) {
            EXPECT_STREQ(aerosol_name_of(a.code), a.name);
        }
    }
    // Code 4 is a gap between urban (3) and desert (5).
    EXPECT_STREQ(aerosol_name_of(4), "");
    EXPECT_EQ(brdf_code_of("rosslimaignan"), 9);
    EXPECT_EQ(brdf_code_of("minnaert"), 6);
    // Unlike the two lookups above, an unknown or null BRDF name yields 0, so a test for a
    // negative code would miss it.
    EXPECT_EQ(brdf_code_of("phong"), 0);
    EXPECT_EQ(brdf_code_of(nullptr), 0);
}

TEST(Codes, AltitudePlacementAndSourceWords)
{
    // Both limits are pinned: 0 km still counts as ground, and 100 km is already satellite, where
    // the altitude is replaced by 1000 km.
    const struct {
        float km;
        AltitudeKind kind;
        float placed;
    } cases[] = {{-0.1f, ALT_GROUND, -0.1f},       {0.0f, ALT_GROUND, 0.0f},
                 {0.5f, ALT_AIRCRAFT, 0.5f},       {99.9f, ALT_AIRCRAFT, 99.9f},
                 {100.0f, ALT_SATELLITE, 1000.0f}, {705.0f, ALT_SATELLITE, 1000.0f}};
    for (const auto& c : cases) {
        const AltitudePlacement p = altitude_placement(c.km);
        EXPECT_EQ(p.kind, c.kind) << c.km;
        EXPECT_EQ(p.km, c.placed) << c.km;
    }
    EXPECT_STREQ(state_source_name(SOURCE_SCENE), "scene");
    EXPECT_STREQ(state_source_name(SOURCE_MAP), "map");
    EXPECT_STREQ(state_source_name(SOURCE_RETRIEVED), "retrieved");
}
