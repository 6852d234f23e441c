// Built-in reference data: spot values, agreement with the CSV sources, and
// the standard atmospheres with their pressure scaling and below-sensor
// profile.
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/aerosol_tables.h"
#include "rt/atmosphere.h"
#include "rt/atmosphere_tables.h"
#include "rt/gas_abs.h"
#include "rt/gas_tables.h"
#include "rt/solar_table.h"

namespace {

// The trailing slash lets the tests append file names directly, as in kDataDir + "gas_wava.csv".
const std::string kDataDir = std::string(KORVEX_SOURCE_DIR) + "/data/sixs/";

// CSV rows as column-name -> text maps; empty when the file is absent.
std::vector<std::map<std::string, std::string>> read_csv(const std::string& path)
{
    // Cells stay as text, so each caller picks the conversion: std::stoi for indices and as_float
    // for values. Fields are split at every comma, with no support for quoted cells.
    std::vector<std::map<std::string, std::string>> rows;
    std::ifstream in(path);
    if (!in) return rows;
    std::string line;
    std::getline(in, line);
    std::vector<std::string> head;
    {
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) head.push_back(cell);
    }
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::map<std::string, std::string> row;
        // Cells past the last heading are dropped. A short row simply lacks its later columns, and
        // getline yields no cell after a trailing comma, so looking such a column up with at()
        // throws instead of reading a wrong value.
        for (size_t i = 0; std::getline(ss, cell, ','); ++i)
            if (i < head.size()) row[head[i]] = cell;
        rows.push_back(row);
    }
    return rows;
}

float as_float(const std::string& s)
{
    // strtof rounds the decimal text straight to float. Parsing to double first would round twice
    // and could miss the exact comparisons by one unit in the last place. Text without a number,
    // such as an empty cell, reads as 0.
    return std::strtof(s.c_str(), nullptr);
}

// The caller owns the returned state and must delete it. The bytes are zeroed before the
// atmosphere is loaded, so fields that sixs_init_atmosphere does not set have a known value.
RtState* new_state(int model)
{
    auto* st = new RtState;
    std::memset(st, 0, sizeof *st);
    sixs_init_atmosphere(st, model);
    return st;
}

}  // namespace

TEST(OpticsTables, TellingEntries)
{
    struct Row {
        // The pointers lead to one model's pressure, temperature, water vapour and ozone arrays.
        // The floats are the values expected at level 0, except p100, which is the pressure at
        // level 32 (100 km).
        const float *p, *t, *wh, *wo;
        float p0, t0, wh0, wo0, p100;
    };
    const Row rows[] = {
        {p6, t6, wh6, wo6, 1013.0f, 288.1f, 5.9f, 5.4e-05f, 0.0003008f},
        {pms, tms, whms, woms, 1013.0f, 294.0f, 14.0f, 6.0e-05f, 0.0003f},
        {pmw, tmw, whmw, womw, 1018.0f, 272.2f, 3.5f, 6.0e-05f, 0.0003f},
        {ptr, ttr, whtr, wotr, 1013.0f, 300.0f, 19.0f, 5.6e-05f, 0.0003f},
        {pss, tss, whss, woss, 1010.0f, 287.0f, 9.1f, 4.9e-05f, 0.0003f},
        {psw, tsw, whsw, wosw, 1013.0f, 257.1f, 1.2f, 4.1e-05f, 0.0003f},
    };
    // The order must match rows, since both are indexed by m; the trace prints m + 1, the model
    // code that sixs_init_atmosphere takes.
    const float* zs[] = {z6, zms, zmw, ztr, zss, zsw};
    for (int m = 0; m < 6; ++m) {
        SCOPED_TRACE(m + 1);
        const Row& r = rows[m];
        EXPECT_EQ(r.p[0], r.p0);
        EXPECT_EQ(r.t[0], r.t0);
        EXPECT_EQ(r.wh[0], r.wh0);
        EXPECT_EQ(r.wo[0], r.wo0);
        EXPECT_EQ(r.p[32], r.p100);
        EXPECT_EQ(zs[m][25], 25.0f);
        EXPECT_EQ(zs[m][32], 100.0f);
        // Top sentinel.
        EXPECT_EQ(zs[m][33], 99999.0f);
        EXPECT_EQ(r.p[33], 0.0f);
        // The sentinel has zero pressure but a real temperature, so the p / t terms of the column
        // sums come out as 0 there instead of 0 / 0.
        EXPECT_EQ(r.t[33], 210.0f);
        EXPECT_EQ(r.wh[33], 0.0f);
        EXPECT_EQ(r.wo[33], 0.0f);
    }
    EXPECT_EQ(p6[10], 265.0f);
    EXPECT_EQ(t6[10], 223.2f);
    EXPECT_EQ(wh6[10], 0.018f);
    EXPECT_EQ(wo6[10], 9.0e-05f);
    EXPECT_EQ(p6[25], 25.49f);
    EXPECT_EQ(t6[25], 221.6f);
    EXPECT_EQ(wh6[25], 0.00066f);
    EXPECT_EQ(wo6[25], 0.00034f);
    EXPECT_EQ(p6[30], 0.7978f);
    EXPECT_EQ(t6[30], 270.6f);

    // Aerosol components at 550 nm, dust phase-function end points.
    EXPECT_EQ(aerosol_dust_ext[7], 8.519962f);
    EXPECT_EQ(aerosol_dust_sca[7], 6.215003f);
    EXPECT_EQ(aerosol_wate_ext[7], 0.01053951f);
    EXPECT_EQ(aerosol_wate_sca[7], 0.01014493f);
    EXPECT_EQ(aerosol_ocea_ext[7], 3.658747f);
    EXPECT_EQ(aerosol_ocea_sca[7], 3.658746f);
    EXPECT_EQ(aerosol_soot_ext[7], 0.0005541574f);
    EXPECT_EQ(aerosol_soot_sca[7], 0.0001156599f);
    EXPECT_EQ(aerosol_bdm_ext[7], 0.07475012f);
    // Scattering over extinction gives the albedo at this wavelength: 0.07217911 / 0.07475012 is
    // about 0.966, the ratio the aerosol test expects for code 5.
    EXPECT_EQ(aerosol_bdm_sca[7], 0.07217911f);
    EXPECT_EQ(aerosol_dust_pha[0][0], 0.3243f);
    // Index 0 is the backscatter end and index 82 the forward end. The forward peak makes this
    // entry about 17000 times the one at index 0.
    EXPECT_EQ(aerosol_dust_pha[0][82], 5621.0f);
    const float vi[4] = {18.28599f, 0.001827373f, 4.9980903f, 6.056304e-05f};
    // Columns run dust, wate, ocea, soot, in step with vi, and each row adds up to 1. Rows 0, 1
    // and 2 serve aerosol codes 1, 2 and 3. The zero in row 1 for dust and soot is what leaves
    // code 2 without those parts.
    const float mix[3][4] = {
        {0.70f, 0.29f, 0.0f, 0.01f}, {0.0f, 0.05f, 0.95f, 0.0f}, {0.17f, 0.61f, 0.0f, 0.22f}};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(aerosol_component_vi[c], vi[c]);
        for (int r = 0; r < 3; ++r) EXPECT_EQ(aerosol_std_mix[r][c], mix[r][c]);
    }
    // Polarised elements: zero Q at the ends, U = -P at backscatter.
    EXPECT_LT(std::fabs(aerosol_wate_qha[7][0]), 1e-10f);
    EXPECT_EQ(aerosol_ocea_uha[3][0], -aerosol_ocea_pha[3][0]);

    // Solar spectrum.
    const std::pair<int, float> sol[] = {{0, 69.3f},     {1, 77.65f},     {60, 1614.09f},
                                         {80, 2057.39f}, {120, 1871.09f}, {246, 955.0f},
                                         {540, 250.13f}, {780, 81.89f},   {1500, 8.81f}};
    // Entry i belongs to 0.25 + 0.0025 i um, so entry 120 is 0.55 um, entry 80 is 0.45 um and
    // entry 1500 is 4.0 um.
    for (auto [i, v] : sol) EXPECT_EQ(solar_si[i], v) << i;
    float peak = 0.0f;
    int ipeak = -1;
    // The strict comparison keeps the first index if the maximum occurs twice. Value and index are
    // updated together, so ipeak ends at the peak, 0.45 um.
    for (int i = 0; i < 1501; ++i)
        if (solar_si[i] > peak) peak = solar_si[i], ipeak = i;
    EXPECT_EQ(ipeak, 80);

    // Ozone and continuum coefficients (1-based entries in the comments).
    const float co3_head[5] = {0.0045f, 0.008f, 0.0107f, 0.011f, 0.0127f};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gas_co3_ozon[i], co3_head[i]);
    // Slots in this part of the table are 200 cm-1 apart: slot 25 is 18000 cm-1, so slot 18 lies 7
    // * 200 below it.
    EXPECT_EQ(gas_co3_ozon[18], 0.128f);  // entry 19, 16600 cm-1
    EXPECT_EQ(gas_co3_ozon[53], 0.0f);    // entries 54..56 are placeholders
    EXPECT_EQ(gas_co3_ozon[55], 0.0f);
    EXPECT_EQ(gas_co3_ozon[56], 0.000565f);  // entry 57
    EXPECT_EQ(gas_co3_ozon[80], 303.0f);     // entry 81, 39500 cm-1
    // Slots are 50 cm-1 apart, with 0.28 (slot 12) at 2950 cm-1 and 0.33 (slot 13) at 3000 cm-1.
    // The gas test interpolates between these two at 3.36 um.
    const float cch2o[15] = {0.00f, 0.19f, 0.15f, 0.12f, 0.10f, 0.09f, 0.10f, 0.12f,
                             0.15f, 0.17f, 0.20f, 0.24f, 0.28f, 0.33f, 0.00f};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(gas_cch2o[i], cch2o[i]) << i;

    // Band-model coefficients: first water band, empty blocks, band limits.
    EXPECT_EQ(gas_acr_wava[0][0][0], 5.2155e-05f);
    EXPECT_EQ(gas_acr_wava[0][0][1], 0.1088f);
    EXPECT_EQ(gas_acr_wava[0][0][6], 2500.0f);
    // Coefficient 6 holds the wavenumber at which the band starts. Block 4 starts at 10180 cm-1
    // and its bands are 10 cm-1 wide, so band index 45 gives 10180 + 450 = 10630.
    EXPECT_EQ(gas_acr_wava[3][45][6], 10630.0f);
    // A zero first coefficient marks a band in which the gas does not absorb; the gas tests skip
    // such bands when they build their products.
    EXPECT_EQ(gas_acr_dica[4][10][0], 0.0f);
    EXPECT_EQ(gas_acr_oxyg[0][10][0], 0.0f);
    EXPECT_EQ(gas_acr_ozon[1][10][0], 0.0f);
    // Gas, block and band count from 1 in the lookup but from 0 in the arrays. The comparison is
    // between addresses: the lookup hands out a pointer into the table itself. Gas 7, block 6,
    // band 256 is the last valid entry.
    EXPECT_EQ(get_gas_coef(1, 4, 46), gas_acr_wava[3][45]);
    EXPECT_EQ(get_gas_coef(7, 6, 256), gas_acr_moca[5][255]);
    // Gas 0, block 7 and band 257 each lie one step outside the valid range, and the lookup
    // answers with null.
    EXPECT_EQ(get_gas_coef(0, 1, 1), nullptr);
    EXPECT_EQ(get_gas_coef(1, 7, 1), nullptr);
    EXPECT_EQ(get_gas_coef(1, 1, 257), nullptr);
}

// Every compiled value equals the float32 reading of its CSV text.
TEST(OpticsTables, MatchSourceCsv)
{
    const auto atm = read_csv(kDataDir + "atmospheres.csv");
    ASSERT_FALSE(atm.empty()) << "reference CSV tables not found at " << kDataDir;
    const std::map<std::string, int> code = {{"us62", 1},     {"midsum", 2}, {"midwin", 3},
                                             {"tropical", 4}, {"subsum", 5}, {"subwin", 6}};
    // Six models with 34 levels each, the sentinel level included.
    ASSERT_EQ(atm.size(), 204u);
    for (const auto& r : atm) {
        // The values are read from an initialised state instead of the arrays, so this also covers
        // the choice of model and the copying done by sixs_init_atmosphere. An unknown model name
        // makes at() throw.
        RtState* st = new_state(code.at(r.at("model")));
        const int k = std::stoi(r.at("level"));
        EXPECT_EQ(st->atm.z[k], as_float(r.at("z_km")));
        EXPECT_EQ(st->atm.p[k], as_float(r.at("p_hpa")));
        EXPECT_EQ(st->atm.t[k], as_float(r.at("t_k")));
        EXPECT_EQ(st->atm.wh[k], as_float(r.at("wh_g_m3")));
        EXPECT_EQ(st->atm.wo[k], as_float(r.at("wo_g_m3")));
        delete st;
    }

    struct Comp {
        const char* name;
        // The phase tables are held as pointers to rows of N_QUAD floats, which keeps
        // [wavelength][angle] indexing working.
        const float *ext, *sca, *asy, (*pha)[N_QUAD], (*qha)[N_QUAD], (*uha)[N_QUAD];
    };
    const Comp comps[] = {
        {"dust", aerosol_dust_ext, aerosol_dust_sca, aerosol_dust_asy, aerosol_dust_pha,
         aerosol_dust_qha, aerosol_dust_uha},
        {"wate", aerosol_wate_ext, aerosol_wate_sca, aerosol_wate_asy, aerosol_wate_pha,
         aerosol_wate_qha, aerosol_wate_uha},
        {"ocea", aerosol_ocea_ext, aerosol_ocea_sca, aerosol_ocea_asy, aerosol_ocea_pha,
         aerosol_ocea_qha, aerosol_ocea_uha},
        {"soot", aerosol_soot_ext, aerosol_soot_sca, aerosol_soot_asy, aerosol_soot_pha,
         aerosol_soot_qha, aerosol_soot_uha},
        {"bdm", aerosol_bdm_ext, aerosol_bdm_sca, aerosol_bdm_asy, aerosol_bdm_pha, aerosol_bdm_qha,
         aerosol_bdm_uha},
    };
    const auto ac = read_csv(kDataDir + "aerosol_components.csv");
    // Five components at 20 wavelengths each.
    ASSERT_EQ(ac.size(), 100u);
    for (const Comp& c : comps) {
        for (const auto& r : ac) {
            // The cell is a std::string, so this compares text and not pointers.
            if (r.at("component") != c.name) continue;
            const int j = std::stoi(r.at("wl_index"));
            EXPECT_EQ(c.ext[j], as_float(r.at("ext")));
            EXPECT_EQ(c.sca[j], as_float(r.at("sca")));
            EXPECT_EQ(c.asy[j], as_float(r.at("asy")));
        }
        const std::pair<const char*, const float(*)[N_QUAD]> kinds[] = {
            {"pha", c.pha}, {"qha", c.qha}, {"uha", c.uha}};
        for (auto [kind, tab] : kinds) {
            const auto rows = read_csv(kDataDir + "aerosol_phase/" + c.name + "_" + kind + ".csv");
            ASSERT_EQ(rows.size(), 20u) << c.name << kind;
            for (const auto& r : rows) {
                const int j = std::stoi(r.at("wl_index"));
                // The columns are named c0, c1 and so on, one per quadrature angle. The comparison
                // inside is an ASSERT, so the first mismatch ends the whole test instead of
                // reporting up to 24900 values.
                for (int k = 0; k < N_QUAD; ++k)
                    ASSERT_EQ(tab[j][k], as_float(r.at("c" + std::to_string(k))))
                        << c.name << kind << j << ' ' << k;
            }
        }
    }

    const std::pair<const char*, const float(*)[256][8]> gases[] = {
        {"wava", gas_acr_wava}, {"dica", gas_acr_dica}, {"oxyg", gas_acr_oxyg},
        {"ozon", gas_acr_ozon}, {"niox", gas_acr_niox}, {"meth", gas_acr_meth},
        {"moca", gas_acr_moca}};
    for (auto [name, tab] : gases) {
        const auto rows = read_csv(kDataDir + "gas_" + name + ".csv");
        // Six blocks of 256 bands. The loops below rely on the CSV numbering both from 1, hence
        // the subtractions.
        ASSERT_EQ(rows.size(), 1536u) << name;
        for (const auto& r : rows) {
            const int b = std::stoi(r.at("block")) - 1;
            const int n = std::stoi(r.at("band")) - 1;
            for (int a = 0; a < 8; ++a)
                ASSERT_EQ(tab[b][n][a], as_float(r.at("a" + std::to_string(a))))
                    << name << b << ' ' << n;
        }
    }
    // The ozone and continuum files count from 1, while the solar file further down counts from 0
    // and needs no shift.
    for (const auto& r : read_csv(kDataDir + "ozone_co3.csv"))
        EXPECT_EQ(gas_co3_ozon[std::stoi(r.at("index")) - 1], as_float(r.at("value")));
    for (const auto& r : read_csv(kDataDir + "h2o_continuum_cch2o.csv"))
        EXPECT_EQ(gas_cch2o[std::stoi(r.at("index")) - 1], as_float(r.at("value")));
    const auto sol = read_csv(kDataDir + "solar_irradiance.csv");
    ASSERT_EQ(sol.size(), 1501u);
    for (const auto& r : sol)
        EXPECT_EQ(solar_si[std::stoi(r.at("index"))], as_float(r.at("irradiance_w_m2_um")));
}

TEST(OpticsAtmosphere, InitSetsStateAndFallsBackToUs62)
{
    // Codes 1 to 6 name the six models; 0, 7 and -1 stand for codes outside that range.
    for (int code : {1, 2, 3, 4, 5, 6, 0, 7, -1}) {
        RtState* st = new_state(code);
        // new_state already leaves the flag at 0, so it is raised here and the second
        // initialisation has to clear it.
        st->rt_error = 1;
        sixs_init_atmosphere(st, code);
        const bool us62 = code < 1 || code > 6 || code == 1;
        // The flag follows the requested code, not the loaded data: 0, 7 and -1 get the us62
        // profile but leave is_us62 at 0.
        EXPECT_EQ(st->is_us62, code == 1 ? 1 : 0) << code;
        EXPECT_EQ(st->atm.t[0], us62 ? 288.1f : st->atm.t[0]) << code;
        EXPECT_EQ(st->depol, 0.0279f);
        EXPECT_EQ(st->n_quad, 83);
        EXPECT_EQ(st->max_order, 20);
        EXPECT_EQ(st->rt_error, 0);
        delete st;
    }
    RtState* st = new_state(4);
    EXPECT_EQ(st->atm.t[0], 300.0f);
    EXPECT_EQ(std::memcmp(st->atm.wh, whtr, sizeof st->atm.wh), 0);
    delete st;
}

// Column integrals of the six profiles.  The mid-latitude summer profile
// integrates to 318.9 DU of ozone.
TEST(OpticsAtmosphere, ProfileColumns)
{
    const struct {
        int code;
        double water, ozone, wtol, otol;
    } cases[] = {
        {1, 1.4234, 343.7, 5e-4, 0.05}, {2, 2.930, 318.9, 5e-4, 0.05},
        {3, 0.857, 397.3, 5e-4, 0.05},  {4, 4.117, 247.5, 5e-4, 0.05},
        {5, 2.095, 345.1, 5e-4, 0.05},  {6, 0.419, 479.7, 5e-4, 0.05},
    };
    for (const auto& c : cases) {
        RtState* st = new_state(c.code);
        float uw = 0, uo3 = 0;
        sixs_gas_profile_columns(st, &uw, &uo3);
        EXPECT_NEAR(uw, c.water, c.wtol) << c.code;
        EXPECT_NEAR(uo3, c.ozone, c.otol) << c.code;
        double dw = 0, dozone = 0;
        default_columns(st, &dw, &dozone);
        // Only an explicit us62 uses the rounded reference columns 1.424 and 344. They differ from
        // its integrals 1.4234 and 343.7 by far more than the tolerances here, so the two sources
        // cannot be confused. The other models use their own integrals.
        EXPECT_NEAR(dw, c.code == 1 ? 1.424 : uw, 1e-6) << c.code;
        EXPECT_NEAR(dozone, c.code == 1 ? 344.0 : uo3, 1e-3) << c.code;
        delete st;
    }
}

TEST(OpticsPressure, RegridBelowTableSurfacePressure)
{
    RtState* st = new_state(1);
    // This has to be a copy, since the pressure call rewrites st->atm in place. The reference a
    // below shows the result.
    const AtmosphereProfile old = st->atm;
    ASSERT_EQ(sixs_pressure_checked(st, 700.0f), 0);
    const AtmosphereProfile& a = st->atm;
    // Bracket: level 3 (701.2 hPa) and level 4 (616.6 hPa).
    const float H = (old.z[4] - old.z[3]) / std::log(old.p[4] / old.p[3]);
    // The result is compared exactly below, so the order of the float operations matters. Merging
    // the two logarithms into one of the ratio could change the last bit.
    const float zt = old.z[4] - std::log(old.p[4]) * H + std::log(700.0f) * H;
    EXPECT_EQ(a.z[0], zt);
    EXPECT_GT(a.z[0], 3.0f);
    EXPECT_LT(a.z[0], 3.02f);
    EXPECT_EQ(a.p[0], 700.0f);
    // Fraction of the way from level 3 to level 4, about 0.013. Temperature is linear in height,
    // unlike pressure.
    const float w = (zt - 3.0f) / 1.0f;
    EXPECT_NEAR(a.t[0], old.t[3] + w * (old.t[4] - old.t[3]), 1e-4);
    // The new surface replaces old levels 0 to 3, so the rest moves down by three: old level 4
    // becomes 1 and old level 32 becomes 29. That leaves 30 to 32 to be refilled.
    for (int j = 1; j <= 29; ++j) {
        EXPECT_EQ(a.z[j], old.z[j + 3]) << j;
        EXPECT_EQ(a.p[j], old.p[j + 3]) << j;
        EXPECT_EQ(a.wo[j], old.wo[j + 3]) << j;
    }
    // Refilled top: straight lines from the old 100 km level to the sentinel.
    for (int j = 30; j <= 32; ++j) {
        // The three levels sit at 1/4, 1/2 and 3/4 of the way to the sentinel. Level 30 is
        // therefore at 100 + 0.25 * 99899 = 25074.75 km with three quarters of the old 100 km
        // pressure.
        const float f = static_cast<float>(j - 29) / 4.0f;
        EXPECT_EQ(a.z[j], 100.0f + f * (99999.0f - 100.0f)) << j;
        EXPECT_EQ(a.t[j], 210.0f) << j;
        EXPECT_EQ(a.p[j], old.p[32] + f * (0.0f - old.p[32])) << j;
    }
    EXPECT_EQ(a.z[33], 99999.0f);
    EXPECT_EQ(a.p[33], 0.0f);
    delete st;
}

TEST(OpticsPressure, HighPressureAndLimits)
{
    RtState* st = new_state(1);
    const AtmosphereProfile old = st->atm;
    ASSERT_EQ(sixs_pressure_checked(st, 1050.0f), 0);
    for (int j = 0; j < ATM_LEVELS; ++j) {
        // The surplus is 1050 - 1013 = 37 hPa. It is added to levels 0 to 8 only: level 10 still
        // has 265 hPa, well above 37, and yet stays unchanged. Heights and temperatures are not
        // touched.
        EXPECT_EQ(st->atm.p[j], j <= 8 ? old.p[j] + 37.0f : old.p[j]) << j;
        EXPECT_EQ(st->atm.z[j], old.z[j]);
        EXPECT_EQ(st->atm.t[j], old.t[j]);
    }
    // The addition stops at the first level not above dP.
    sixs_init_atmosphere(st, 1);
    ASSERT_EQ(sixs_pressure_checked(st, 1013.0f + 500.0f), 0);
    for (int j = 0; j < ATM_LEVELS; ++j)
        EXPECT_EQ(st->atm.p[j], j <= 5 ? old.p[j] + 500.0f : old.p[j]) << j;

    // The table's own surface pressure leaves the profile as it was.
    sixs_init_atmosphere(st, 1);
    ASSERT_EQ(sixs_pressure_checked(st, 1013.0f), 0);
    for (int j = 0; j < ATM_LEVELS; ++j) {
        EXPECT_NEAR(st->atm.z[j], old.z[j], 1e-5f) << j;
        EXPECT_EQ(st->atm.p[j], old.p[j]) << j;
        EXPECT_NEAR(st->atm.t[j], old.t[j], 1e-3f) << j;
    }

    sixs_init_atmosphere(st, 1);
    // Zero asks for no change: the call succeeds and the profile stays identical byte for byte.
    EXPECT_EQ(sixs_pressure_checked(st, 0.0f), 0);
    EXPECT_EQ(std::memcmp(&st->atm, &old, sizeof old), 0);
    // 2026 is twice the table's 1013 hPa, so the surplus is as large as the surface pressure
    // itself and no level lies above it.
    EXPECT_EQ(sixs_pressure_checked(st, 2026.0f), -2);
    EXPECT_EQ(sixs_pressure_checked(st, 3000.0f), -2);
    EXPECT_EQ(sixs_pressure_checked(st, 1e-6f), -2);  // below every level
    // Unusable arguments (not finite, or a null state) return -1, while -2 reports a finite
    // pressure that the profile cannot be fitted to.
    EXPECT_EQ(sixs_pressure_checked(st, NAN), -1);
    EXPECT_EQ(sixs_pressure_checked(st, INFINITY), -1);
    EXPECT_EQ(sixs_pressure_checked(nullptr, 900.0f), -1);
    // Here the request is ordinary but the profile has no surface pressure, which counts as -2.
    // This comes last because it spoils the state.
    st->atm.p[0] = 0.0f;
    EXPECT_EQ(sixs_pressure_checked(st, 900.0f), -2);
    delete st;
}

TEST(OpticsPressure, BelowPlaneProfile)
{
    RtState* st = new_state(1);
    ASSERT_EQ(sixs_presplane(st, 1.0f), 0);
    EXPECT_EQ(st->below_valid, 1);
    // Both are references into st, so the checks further down see the result of each later
    // sixs_presplane call without being bound again.
    const AtmosphereProfile& a = st->atm;
    const AtmosphereProfile& b = st->atm_below;
    // The plane (1 km) lies in layer [1, 2]: level 2 is the plane, repeated.
    EXPECT_EQ(b.z[0], 0.0f);
    EXPECT_EQ(b.z[1], 1.0f);
    EXPECT_EQ(b.z[2], 1.0f);
    EXPECT_NEAR(b.p[2], 898.6f, 1e-3f);
    for (int k = 3; k < ATM_LEVELS; ++k) {
        // Levels above the plane repeat it, so their layers have zero thickness and add nothing to
        // a column integral.
        EXPECT_EQ(b.z[k], b.z[2]);
        EXPECT_EQ(b.p[k], b.p[2]);
        EXPECT_EQ(b.t[k], b.t[2]);
    }
    double full = 0, below = 0;
    for (int k = 0; k <= 32; ++k) {
        // Trapezoid sum of p / T over height. The factor 1/2 is left out of both sums because it
        // cancels in the ratio. The last layer, up to the sentinel, is so tall that it adds about
        // 0.14 despite its tiny pressure, so leaving it out would exceed the tolerance.
        full += (a.z[k + 1] - a.z[k]) * (a.p[k + 1] / a.t[k + 1] + a.p[k] / a.t[k]);
        // With the plane at 1 km only the lowest layer lies below it.
        if (k == 0) below += (a.z[1] - a.z[0]) * (a.p[1] / a.t[1] + a.p[0] / a.t[0]);
    }
    EXPECT_NEAR(st->ftray, below / full, 1e-6);
    EXPECT_GT(st->ftray, 0.10f);
    EXPECT_LT(st->ftray, 0.13f);
    // Most of the water vapour, little of the ozone, lies below 1 km.
    EXPECT_GT(st->uw_below, 0.4f);
    EXPECT_LT(st->uw_below, 0.8f);
    EXPECT_GT(st->uo3_below, 0.5f);
    EXPECT_LT(st->uo3_below, 10.0f);

    // Inside a layer: plane at 2.5 km between levels 2 and 3.
    ASSERT_EQ(sixs_presplane(st, 2.5f), 0);
    // The plane takes the index of the first level above it, here 3, and that level's own values
    // are replaced by values interpolated at 2.5 km.
    EXPECT_EQ(b.z[3], 2.5f);
    EXPECT_GT(b.p[3], a.p[3]);
    EXPECT_LT(b.p[3], a.p[2]);
    EXPECT_NEAR(b.t[3], 0.5f * (a.t[2] + a.t[3]), 1e-3f);

    // Higher plane, more of the column below it.
    const float f25 = st->ftray;
    ASSERT_EQ(sixs_presplane(st, 10.0f), 0);
    EXPECT_GT(st->ftray, f25);

    // On a raised target the plane is counted from the new bottom.
    sixs_init_atmosphere(st, 1);
    ASSERT_EQ(sixs_pressure_checked(st, 800.0f), 0);
    ASSERT_EQ(sixs_presplane(st, 1.0f), 0);
    // The plane height is relative to the target. 800 hPa puts the bottom near 1.9 km, so a plane
    // 1 km up is stored at about 2.9 km.
    EXPECT_NEAR(st->atm_below.z[2], st->atm.z[0] + 1.0f, 1e-6f);

    EXPECT_EQ(sixs_presplane(st, 0.0f), -1);
    EXPECT_EQ(sixs_presplane(st, -1.0f), -1);
    EXPECT_EQ(sixs_presplane(nullptr, 1.0f), -1);
    // Above the 100 km level the bracket reaches the zero-pressure sentinel.
    sixs_init_atmosphere(st, 1);
    EXPECT_EQ(sixs_presplane(st, 150.0f), -2);
    EXPECT_EQ(sixs_presplane(st, 1e6f), -2);
    delete st;
}
