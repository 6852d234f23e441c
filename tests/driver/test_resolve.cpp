// Scene resolution: option > metadata > default, float32 grids, model codes,
// BRDF parameters, radiance units, and the shared list/band helpers.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "driver/cli.h"
#include "driver/resolve.h"
#include "driver/run.h"
#include "lut/band.h"

namespace {

// Builds an option record by hand: value initialisation zeroes the other fields, and a null answer
// stands for an option that was not given. The callers here pass string literals, which outlive
// the record.
HostOption option(const char* key, const char* answer)
{
    HostOption o{};
    o.key = key;
    o.answer = answer;
    return o;
}

TEST(SharedHelpers, ParseCsvFloats)
{
    // The third argument caps how many values are stored. The texts read with a cap of 64 hold at
    // most two values, so the eight elements are enough for them.
    float v[8] = {};
    // The empty field between the two commas is skipped, neither counted nor stored as 0, so 0.2
    // lands in v[1] and the count is 2.
    EXPECT_EQ(parse_csv_floats("0.1,,0.2", v, 64), 2);
    EXPECT_EQ(v[0], 0.1f);
    EXPECT_EQ(v[1], 0.2f);
    // One field that does not begin with a number makes the whole list fail with -1, although 0.1
    // before it is valid.
    EXPECT_EQ(parse_csv_floats("0.1,x", v, 64), -1);
    // With a cap of 7, the eight values give a count of 7 and no error, so the count alone does
    // not tell a caller that more was given.
    EXPECT_EQ(parse_csv_floats("1,2,3,4,5,6,7,8", v, 7), 7);
    EXPECT_EQ(v[6], 7.0f);
    EXPECT_EQ(parse_csv_floats("1,2,3,4,5,6,7,x", v, 7), 7);  // the eighth is not looked at
    EXPECT_EQ(parse_csv_floats("2.5nm,1e1", v, 8), 2);        // trailing text accepted
    // The text nm after 2.5 is passed over up to the comma, so the next field is read in full,
    // exponent included: 1e1 is 10.
    EXPECT_EQ(v[1], 10.0f);
    // An empty list is zero values, which a caller can tell from the -1 of a malformed one.
    EXPECT_EQ(parse_csv_floats("", v, 8), 0);
}

TEST(SharedHelpers, FindClosestBand)
{
    // The target 2.5 lies 0.5 from both 2 and 3, and the tie goes to the lower index. Targets
    // outside the list give its nearest end.
    const float wl[] = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(find_closest_band(wl, 3, 2.5f), 1);
    EXPECT_EQ(find_closest_band(wl, 3, 9.0f), 2);
    EXPECT_EQ(find_closest_band(wl, 3, -9.0f), 0);
    // A NaN inside the list does not win, since a comparison with NaN is false: 0.9 at distance
    // 0.1 beats -1 at distance 2.
    const float with_nan[] = {-1.0f, NAN, 0.9f};
    EXPECT_EQ(find_closest_band(with_nan, 3, 1.0f), 2);
    // A NaN in first place is kept for the same reason. No later distance compares as smaller than
    // NaN, so index 0 comes back although index 1 matches exactly.
    const float first_nan[] = {NAN, 1.0f};
    EXPECT_EQ(find_closest_band(first_nan, 2, 1.0f), 0);
}

TEST(Resolve, OptionWinsOverMetadataOverDefault)
{
    // After the option come the metadata value, the flag that it is present, the default, and the
    // flag that a value is required. The three calls below take 40 from the option, 35 from the
    // metadata and 7 from the default in turn.
    HostOption given = option("sza", "40"), absent = option("sza", nullptr);
    EXPECT_EQ(resolve_float_opt(&given, 35.0f, 1, 0.0f, 1), 40.0f);
    EXPECT_EQ(resolve_float_opt(&absent, 35.0f, 1, 0.0f, 1), 35.0f);
    EXPECT_EQ(resolve_float_opt(&absent, 35.0f, 0, 7.0f, 0), 7.0f);
    // The comparison is exact: the text 0.1 must become the same single-precision value as the
    // literal 0.1f.
    HostOption precise = option("aod_val", "0.1");
    EXPECT_EQ(resolve_float_opt(&precise, 0.0f, 0, 0.0f, 0), 0.1f);
    // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the
    // test program. The text is a regular expression searched for in the child's stderr.
    EXPECT_EXIT(resolve_float_opt(&absent, 0.0f, 0, 0.0f, 1), ::testing::ExitedWithCode(1),
                "ERROR: Required option <sza> not provided and not in metadata");
    // Without an option record there is no key to print, so the message shows a question mark,
    // escaped here because the pattern is a regular expression.
    EXPECT_EXIT(resolve_float_opt(nullptr, 0.0f, 0, 0.0f, 1), ::testing::ExitedWithCode(1),
                "Required option <\\?> not provided");

    HostOption name = option("aerosol", "urban"), no_name = option("aerosol", nullptr);
    EXPECT_STREQ(resolve_str_opt(&name, "maritime", 1, "continental"), "urban");
    EXPECT_STREQ(resolve_str_opt(&no_name, "maritime", 1, "continental"), "maritime");
    // An empty metadata string counts as missing even with its presence flag set, so the default
    // is used.
    EXPECT_STREQ(resolve_str_opt(&no_name, "", 1, "continental"), "continental");
    EXPECT_STREQ(resolve_str_opt(&no_name, "maritime", 0, "continental"), "continental");
}

TEST(Resolve, BrdfParameters)
{
    // No text at all gives a first parameter of 1 and zeros after it. Empty fields are skipped, so
    // in 0.3,,7 the 7 becomes the second parameter, not the third.
    const struct {
        const char* text;
        float p[5];
    } cases[] = {
        {nullptr, {1, 0, 0, 0, 0}},
        {"0.05", {0.05f, 0, 0, 0, 0}},
        {"1,2,3,4,5", {1, 2, 3, 4, 5}},
        {"0.3,,7", {0.3f, 7, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        BrdfParams b{};
        // A stale value in the fourth parameter shows that the parser clears what the text does
        // not set: for 0.05 it must end as 0, not 99.
        b.p[3] = 99.0f;
        parse_brdf_params(c.text, b);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(b.p[i], c.p[i]) << (c.text ? c.text : "(none)") << " p" << i;
    }
    // A value that is not a number or a sixth value used to be taken as 0
    // or dropped without a word.
    const struct {
        // The value number in a message counts the fields that hold text, so x in 0.3,,x,7 is
        // value 2. Commas alone are an error, unlike a null text, which gives the defaults.
        const char* text;
        const char* error;
    } refused[] = {
        {"0.3,,x,7", "Cannot parse brdf_params= values: <x> \\(value 2\\) is not a number"},
        {"1,2,3,4,5,6", "Cannot parse brdf_params= values: at most 5 are taken, 6 given"},
        {",,", "Cannot parse brdf_params= values: none given"},
    };
    for (const auto& c : refused) {
        BrdfParams b{};
        EXPECT_EXIT(parse_brdf_params(c.text, b), ::testing::ExitedWithCode(1), c.error) << c.text;
    }
}

TEST(Resolve, WavelengthGridInSinglePrecision)
{
    // Limits and steps are given in nm, the expected last point in micrometres. The size is the
    // number of whole steps plus one, computed in single precision: 400 to 2500 by 10 gives 211
    // points, but by 1 the quotient falls just short of 2100, so 2100 points end at 2.499. A step
    // wider than the range leaves one point.
    struct {
        const char *min, *max, *step;
        int64_t n;
        float last;
    } cases[] = {
        {"400", "2500", "10", 211, 2.5f}, {"400", "2500", "1", 2100, 2.499f},
        {"400", "1000", "10", 61, 1.0f},  {"400", "2500", "0.1", 21000, 0.0f},
        {"550", "551", "10", 1, 0.55f},
    };
    for (const auto& c : cases) {
        HostOption lo = option("wl_min", c.min), hi = option("wl_max", c.max),
                   st = option("wl_step", c.step);
        float min = wl_option_um(&lo), max = wl_option_um(&hi), step = wl_option_um(&st);
        int64_t n = wavelength_grid_size(min, max, step);
        EXPECT_EQ(n, c.n) << c.step;
        // The 21000-point case checks the size alone. Its grid is not built, so the 0 given as its
        // last value is not compared.
        if (n > 10000) continue;
        std::vector<float> grid(static_cast<size_t>(n));
        build_wavelength_grid(min, step, static_cast<int>(n), grid.data());
        // The first point must be the lower limit itself, bit for bit, while the last may carry a
        // rounding error of up to 1e-6 micrometres.
        EXPECT_EQ(grid[0], min);
        EXPECT_NEAR(grid.back(), c.last, 1e-6f);
        // Rounding must not make two neighbouring points equal, so the grid is checked to rise
        // strictly. The assertion stops at the first failure instead of reporting thousands.
        for (size_t i = 1; i < grid.size(); ++i) ASSERT_GT(grid[i], grid[i - 1]);
    }
    // About 2.1 divided by 1e-30 is far beyond 64 bits, and converting such a float to an integer
    // is undefined in C++. The size must therefore saturate at INT64_MAX.
    EXPECT_EQ(wavelength_grid_size(0.4f, 2.5f, 1e-30f), INT64_MAX);
}

TEST(Resolve, RadianceUnitFactor)
{
    // The factor converts to W m-2 sr-1 um-1. For microwatts per cm2 and nm it is 1e-6 times 1e4
    // times 1e3, which is 10. The last row leaves the quantity empty, which is accepted when the
    // unit itself is a radiance.
    const struct {
        const char* quantity;
        const char* units;
        float factor;
    } ok[] = {
        {"radiance", "W m-2 sr-1 nm-1", 1000.0f},
        {"radiance", "\xc2\xb5W cm-2 sr-1 nm-1", 10.0f},
        {"radiance", "W/(m2 sr nanometer)", 1000.0f},
        {"radiance", "W m-2 sr-1 um-1", 1.0f},
        {"radiance", "W m-2 sr-1 \xc2\xb5m-1", 1.0f},
        {"radiance", "W m-2 sr-1 \xce\xbcm-1", 1.0f},
        {"", "W M-2 SR-1 MICROMETRE-1", 1.0f},
    };
    for (const auto& c : ok) {
        HyperMetadata m{};
        std::strcpy(m.radiometric_quantity, c.quantity);
        std::strcpy(m.radiometric_units, c.units);
        EXPECT_EQ(radiance_um_factor(m), c.factor) << c.units;
    }

    // One record is reused below with a field or two changed per step, so the order of the steps
    // matters. Here the quantity alone refuses the input, although its unit is a valid radiance.
    HyperMetadata m{};
    std::strcpy(m.radiometric_quantity, "toa_reflectance");
    std::strcpy(m.radiometric_units, "W m-2 sr-1 nm-1");
    EXPECT_EXIT(radiance_um_factor(m), ::testing::ExitedWithCode(1),
                "ERROR: Input must contain radiance, not reflectance");
    // Now the quantity claims radiance, but a unit of Unitless still marks the data as reflectance
    // and gives the same message.
    std::strcpy(m.radiometric_quantity, "radiance");
    std::strcpy(m.radiometric_units, "Unitless");
    EXPECT_EXIT(radiance_um_factor(m), ::testing::ExitedWithCode(1),
                "ERROR: Input must contain radiance, not reflectance");
    // Micron is understood whatever its case. What fails is the missing steradian, and the message
    // repeats the unit as the metadata spells it.
    std::strcpy(m.radiometric_units, "W m-2 Micron-1");
    EXPECT_EXIT(radiance_um_factor(m), ::testing::ExitedWithCode(1),
                "ERROR: Unsupported radiometric units <W m-2 Micron-1>: not a spectral radiance: "
                "needs per steradian \\(sr-1\\); give a spectral radiance unit such as "
                "\"uW cm-2 sr-1 nm-1\"");

    // A missing unit is not fatal: the factor becomes 1 with a warning. Capturing has to start
    // before the call, and reading the captured text ends it.
    std::strcpy(m.radiometric_units, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(radiance_um_factor(m), 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Radiometric units are missing; assuming W m-2 sr-1 micrometre-1 (checked "
              "against the scene's molecular path radiance and apparent reflectance; set them "
              "with 'mervane map=<cube> operation=set key=radiometric_units value=...')\n");
}

TEST(Resolve, FlexBrdfValuesNear858)
{
    // The band closest to 0.858 is 0.86 at index 2, which is 0.002 away against 0.008 for 0.85.
    // The three lists are read at that one index.
    const float wl[] = {0.80f, 0.85f, 0.86f, 0.90f};
    const float fiso[] = {0.3f, 0.2f, 0.0f, 0.1f};
    const float fvol[] = {1, 2, 3, 4};
    const float fgeo[] = {5, 6, 7, 8};
    float i858, v858, g858;
    flexbrdf_858(wl, 4, fiso, fvol, fgeo, &i858, &v858, &g858);
    EXPECT_EQ(i858, 1.0f);  // 0 at the closest band is replaced
    EXPECT_EQ(v858, 3.0f);
    EXPECT_EQ(g858, 7.0f);
    // With a non-zero 0.25 at the same index the value passes through unchanged, so the
    // replacement by 1 above comes from the zero.
    const float fiso_ok[] = {0.3f, 0.2f, 0.25f, 0.1f};
    flexbrdf_858(wl, 4, fiso_ok, fvol, fgeo, &i858, &v858, &g858);
    EXPECT_EQ(i858, 0.25f);
}

// resolve_scene over the registered options with answers set by hand and a
// metadata record, as the run sequence uses it.
class ResolveScene : public ::testing::Test {
  protected:
    // The options are registered once, on first use, and then shared by the tests of this fixture.
    // An answer set in one test would last into the next, which is why SetUp puts the defaults
    // back.
    static CliOptions& cli()
    {
        static CliOptions c = [] {
            CliOptions d{};
            cli_define(d);
            return d;
        }();
        return c;
    }
    void SetUp() override
    {
        // Restore the default answers of every option.
        static std::vector<const char*> defaults;
        // The loops step from one HostOption pointer member to the next as if they were array
        // elements. This needs the members from input to dasf to stay adjacent in CliOptions with
        // no member of another type between them. The flags from u to D are walked the same way.
        HostOption** first = &cli().input;
        HostOption** last = &cli().dasf;
        // The defaults are recorded in the first SetUp, before a test has changed an answer.
        // Recording them later would store a test's values as defaults.
        if (defaults.empty())
            for (HostOption** o = first; o <= last; ++o) defaults.push_back((*o)->answer);
        size_t i = 0;
        for (HostOption** o = first; o <= last; ++o) (*o)->answer = defaults[i++];
        for (HostFlag** f = &cli().u; f <= &cli().D; ++f) (*f)->answer = 0;
    }
    // googletest builds a new fixture object for each test, so the metadata starts with its
    // presence flags at 0 and the run record starts empty.
    HyperMetadata meta_{};
    ::Run run_{};
};

TEST_F(ResolveScene, DefaultsWithoutMetadata)
{
    // The solar zenith is the one value set here, as it has no default. What is checked below it
    // comes from the registered answers and built-in fallbacks.
    cli().sza->answer = "30";
    resolve_scene(cli(), meta_, run_);
    EXPECT_EQ(run_.geometry.sza, 30.0f);
    EXPECT_EQ(run_.geometry.vza, 0.0f);
    EXPECT_EQ(run_.geometry.altitude_km, 1000.0f);
    EXPECT_EQ(run_.state.ozone_du, 300.0f);
    EXPECT_EQ(run_.state.aod, 0.1f);
    EXPECT_EQ(run_.state.h2o, 2.0f);
    EXPECT_EQ(run_.geometry.doy, 180);
    EXPECT_EQ(run_.geometry.sun_azimuth, 180.0f);
    EXPECT_STREQ(run_.lut.atmosphere_name, "us62");
    EXPECT_EQ(run_.lut.atmosphere, 1);
    EXPECT_EQ(run_.lut.aerosol, 1);
    EXPECT_EQ(run_.lut.brdf.model, 0);
    EXPECT_EQ(run_.lut.brdf.p[0], 1.0f);
    EXPECT_EQ(run_.lut.aod_grid, (std::vector<float>{0.0f, 0.05f, 0.1f, 0.2f, 0.4f, 0.8f}));
    EXPECT_EQ(run_.lut.h2o_grid, (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f, 3.5f, 5.0f}));
    // The default range is 400 to 2500 nm by 10 nm: 210 steps and 211 points, held in micrometres
    // from 0.4.
    EXPECT_EQ(run_.lut.wl_grid.size(), 211u);
    EXPECT_EQ(run_.lut.wl_grid[0], 0.4f);
    EXPECT_FALSE(run_.stages.terrain || run_.stages.nbar || run_.stages.flexbrdf);
}

TEST_F(ResolveScene, MetadataFillsWhatOptionsLeaveOpen)
{
    // A metadata value counts only when its presence flag is set, so each pair below sets both.
    meta_.has_sun_zenith_deg = 1;
    meta_.sun_zenith_deg = 35.0f;
    meta_.has_sensor_altitude_km = 1;
    meta_.sensor_altitude_km = 705.0f;
    meta_.has_day_of_year = 1;
    meta_.day_of_year = 200;
    meta_.has_aerosol_model = 1;
    std::strcpy(meta_.aerosol_model, "maritime");
    meta_.has_sun_azimuth_deg = 1;
    meta_.sun_azimuth_deg = 140.0f;
    // The AOD values are given in falling order on purpose, to show that the resolved grid is
    // sorted.
    cli().aod->answer = "0.4,0.1";
    resolve_scene(cli(), meta_, run_);
    EXPECT_EQ(run_.geometry.sza, 35.0f);
    EXPECT_EQ(run_.geometry.altitude_km, 705.0f);
    EXPECT_EQ(run_.geometry.doy, 200);
    EXPECT_EQ(run_.lut.aerosol, 2);
    std::strcpy(meta_.aerosol_model, "spoilt");  // the run outlives the metadata record
    EXPECT_STREQ(run_.lut.aerosol_name, "maritime");
    EXPECT_EQ(run_.geometry.sun_azimuth, 140.0f);
    EXPECT_EQ(run_.lut.aod_grid, (std::vector<float>{0.1f, 0.4f}));  // sorted ascending

    // Resolving again into the same run must replace the first result. The metadata still says 35,
    // so 40 shows the option winning, and the emptied aerosol name falls back to the default code
    // 1 although its flag is still set.
    cli().sza->answer = "40";
    std::strcpy(meta_.aerosol_model, "");
    resolve_scene(cli(), meta_, run_);
    EXPECT_EQ(run_.geometry.sza, 40.0f);
    EXPECT_EQ(run_.lut.aerosol, 1);
}

TEST_F(ResolveScene, MetadataNamesAndDayAreChecked)
{
    // A valid solar zenith keeps the required-option error from coming first and hiding the errors
    // under test.
    meta_.has_sun_zenith_deg = 1;
    meta_.sun_zenith_deg = 35.0f;
    meta_.has_atmosphere_model = 1;
    std::strcpy(meta_.atmosphere_model, "us76");
    EXPECT_EXIT(resolve_scene(cli(), meta_, run_), ::testing::ExitedWithCode(1),
                "ERROR: Unknown atmosphere model: us76");
    // The option hides the bad atmosphere name in the metadata, so the next call gets as far as
    // the aerosol. The failing calls ran in child processes and left this fixture's records as
    // they were.
    cli().atmosphere->answer = "us62";
    meta_.has_aerosol_model = 1;
    std::strcpy(meta_.aerosol_model, "smoke");
    EXPECT_EXIT(resolve_scene(cli(), meta_, run_), ::testing::ExitedWithCode(1),
                "ERROR: Unknown aerosol model: smoke");
    meta_.has_aerosol_model = 0;
    // A day of 0 with its flag set is out of range, not missing, so it is refused instead of
    // falling back to the default day.
    meta_.has_day_of_year = 1;
    meta_.day_of_year = 0;
    EXPECT_EXIT(resolve_scene(cli(), meta_, run_), ::testing::ExitedWithCode(1),
                "ERROR: doy must be in \\[1, 366\\]");
    meta_.has_day_of_year = 0;
    // With the bad day withdrawn the scene resolves, although the metadata still holds us76: a
    // name overridden by an option is not checked.
    resolve_scene(cli(), meta_, run_);
    EXPECT_EQ(run_.lut.atmosphere, 1);
}

TEST_F(ResolveScene, SwitchesMieAndFlexLists)
{
    // The file names only switch stages on: slope with aspect gives terrain, the three brdf_f
    // names give nbar, and the three seven-value mcd43 lists give flexbrdf. The test creates none
    // of these files.
    cli().sza->answer = "30";
    cli().slope->answer = "s.tif";
    cli().aspect->answer = "a.tif";
    cli().brdf_fiso->answer = "i.tif";
    cli().brdf_fvol->answer = "v.tif";
    cli().brdf_fgeo->answer = "g.tif";
    cli().aerosol->answer = "custom";
    cli().mie_r->answer = "0.2";
    cli().mcd43_fiso->answer = "1,2,3,4,5,6,7";
    cli().mcd43_fvol->answer = "1,2,3,4,5,6,7";
    // This list runs backwards, so its first element 7 shows that the order is kept and that the
    // list was not mixed up with the other two.
    cli().mcd43_fgeo->answer = "7,6,5,4,3,2,1";
    cli().brdf->answer = "rahman";
    cli().brdf_params->answer = "0.05";
    resolve_scene(cli(), meta_, run_);
    EXPECT_TRUE(run_.stages.terrain);
    EXPECT_TRUE(run_.stages.nbar);
    EXPECT_TRUE(run_.stages.flexbrdf);
    EXPECT_EQ(run_.flex.mcd43_fvol[6], 7.0f);
    EXPECT_EQ(run_.flex.mcd43_fgeo[0], 7.0f);
    // No alpha was given, so this is its default. The same holds for mie_sigma, mie_mr and mie_mi
    // below, where only mie_r was set.
    EXPECT_EQ(run_.flex.alpha, 0.1f);
    EXPECT_EQ(run_.lut.aerosol, 9);
    EXPECT_EQ(run_.lut.mie_r, 0.2f);
    EXPECT_EQ(run_.lut.mie_sigma, 1.5f);
    EXPECT_EQ(run_.lut.mie_mr, 1.45f);
    EXPECT_EQ(run_.lut.mie_mi, 0.005f);
    EXPECT_EQ(run_.lut.brdf.model, 1);
    EXPECT_EQ(run_.lut.brdf.p[0], 0.05f);
    EXPECT_EQ(run_.lut.brdf.p[1], 0.0f);
}

// The band options both programs check: a known name gives its code, an
// unknown one a negative code, and a known name whose data the build lacks
// says so (what the build has decides which).
TEST(Resolve, BandOptionChoices)
{
    using P = ChoiceProblem;
    // The expected result is asked of the build at run time, so the test passes with or without
    // the line and solar data.
    const P lines = band_lines_available() ? P::none : P::not_built;
    const P tsis = band_tsis_available() ? P::none : P::not_built;
    const struct {
        ChoiceProblem (*choice)(const char*, int32_t*);
        const char* name;
        P problem;
        int32_t code;
    } cases[] = {
        {absorption_choice, "lines", lines, KORVEX_ABSORPTION_LINES},
        {absorption_choice, "bands", P::none, KORVEX_ABSORPTION_BANDS},
        {absorption_choice, "line", P::unknown, -1},
        {solar_choice, "tsis", tsis, KORVEX_SOLAR_TSIS},
        {solar_choice, "6s", P::none, KORVEX_SOLAR_6S},
        {solar_choice, "", P::unknown, -1},
        {continuum_choice, "mt_ckd", P::none, KORVEX_CONTINUUM_MT_CKD},
        {continuum_choice, "none", P::none, KORVEX_CONTINUUM_NONE},
        {continuum_choice, "ckd", P::unknown, -1},
    };
    for (const auto& c : cases) {
        // The start value 99 is neither negative nor an expected code, so a function that leaves
        // the output untouched on an unknown name fails the check. A known name must give its code
        // even when its data are not built in.
        int32_t code = 99;
        EXPECT_EQ(c.choice(c.name, &code), c.problem) << c.name;
        if (c.code >= 0)
            EXPECT_EQ(code, c.code) << c.name;
        else
            EXPECT_LT(code, 0) << c.name;
    }
}

// Trace-gas amounts lie in (0, max] ppm; anything else, a text that is no
// number included, is named with the option as given.
TEST(Resolve, TraceGasAmounts)
{
    // The upper bound itself is allowed, in plain or exponent form: 10 and 1e1 both equal the
    // limit. An empty string means there is no problem.
    for (const char* ok : {"10", "0.001", "1e1"}) EXPECT_EQ(trace_gas_problem("n2o", ok, 10.0), "");
    // Zero is excluded and 10.0001 is just past the limit. The texts nan and inf can be read as
    // floating-point numbers, so they need refusing as much as abc does.
    for (const char* bad : {"0", "-1", "10.0001", "nan", "inf", "abc"})
        EXPECT_EQ(trace_gas_problem("n2o", bad, 10.0),
                  std::string("n2o=") + bad + ": must be a mole fraction in ppm above 0 up to 10")
            << bad;
}

}  // namespace
