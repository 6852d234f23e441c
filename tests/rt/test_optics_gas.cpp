// Gas transmittances (band model, continuum, ozone bands), solar irradiance
// and Earth-Sun distance.
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "rt/atmosphere.h"
#include "rt/gas_abs.h"
#include "rt/gas_tables.h"
#include "rt/solar.h"
#include "rt/solar_table.h"

namespace {

std::unique_ptr<RtState> new_state(int model)
{
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    sixs_init_atmosphere(st.get(), model);
    return st;
}

struct Band {
    int iv, block, band;
};

Band band_of(float wl)
{
    const float nu = 10000.0f / wl;
    const int iv = 5 * static_cast<int>(nu / 5.0f);
    const int block = (iv - 2500) / 2560 + 1;
    const int start[6] = {2500, 5060, 7620, 10180, 12740, 15300};
    return {iv, block, (block >= 1 && block <= 6) ? (iv - start[block - 1]) / 10 + 1 : 0};
}

// Band-model product over the listed gases on the sun path, with the water
// amounts scaled by sw.
double band_product(const RtState* st, float wl, float mu, const int* gases, int n, double sw)
{
    const Band b = band_of(wl);
    double t = 1.0;
    for (int i = 0; i < n; ++i) {
        const float* c = get_gas_coef(gases[i], b.block, b.band);
        if (!c || c[0] == 0.0f) continue;
        double u, up;
        compute_column(&st->atm, gases[i], c, mu, &u, &up);
        const double s = gases[i] == 1 ? sw : 1.0;
        t *= compute_gas_trans(gases[i], c, u * s, up * s);
    }
    return t;
}

}  // namespace

TEST(OpticsGas, SpectralGating)
{
    auto st = new_state(1);
    // 0.55 um lies beyond the six blocks: only the Chappuis band absorbs,
    // so the result does not see water vapour and -ln T ~ ozone / mu.
    const float t1 = sixs_gas_transmittance(st.get(), 0.55f, 1.0f, 2.0f, 300.0f);
    EXPECT_EQ(sixs_gas_transmittance(st.get(), 0.55f, 1.0f, 0.5f, 300.0f), t1);
    EXPECT_GT(t1, 0.95f);
    EXPECT_LT(t1, 0.99f);
    EXPECT_NEAR(std::log(sixs_gas_transmittance(st.get(), 0.55f, 0.5f, 2.0f, 150.0f)), std::log(t1),
                1e-6);
    EXPECT_NEAR(std::log(sixs_gas_transmittance(st.get(), 0.55f, 1.0f, 2.0f, 600.0f)),
                2.0 * std::log(t1), 1e-6);
    // Independent interpolation of the ozone table between 18000 and 18200 cm-1.
    const double nu = 10000.0f / 0.55f;
    const double k =
        gas_co3_ozon[25] + (gas_co3_ozon[26] - gas_co3_ozon[25]) * (nu - 18000.0) / 200.0;
    // The us62 reference column is 344 DU while the profile holds 343.7 DU.
    double w_p = 0, o_p = 0;
    profile_columns(&st->atm, &w_p, &o_p);
    EXPECT_NEAR(t1, std::exp(-k * 300.0 / 344.0 * o_p / 1000.0), 1e-6);

    // Admitted gases per spectral position; the excluded gases do have
    // coefficients there, so the gating is what keeps them out.
    const struct {
        float wl;
        int admitted[7];
        int n;
        int excluded;
    } cases[] = {
        {0.94f, {1, 3, 5, 6, 7}, 5, 0},
        {1.031f, {1, 3, 5, 6, 7}, 5, 0},  // CO2 block 3 above 9620 cm-1
        {1.38f, {1, 2, 3, 5, 6, 7}, 6, 0},
        {2.05f, {1, 2, 5, 6, 7}, 5, 0},
        {3.284f, {1, 2, 5, 6, 7}, 5, 4},  // ozone band model only up to 3020 cm-1
        {3.36f, {1, 2, 4, 5, 6, 7}, 6, 0},
        {0.626f, {1, 5, 6, 7}, 4, 0},  // O2 only up to 15920 cm-1
        {0.76f, {1, 3, 5, 6, 7}, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wl);
        if (c.excluded) {
            const Band b = band_of(c.wl);
            const float* coef = get_gas_coef(c.excluded, b.block, b.band);
            ASSERT_NE(coef, nullptr);
            EXPECT_NE(coef[0], 0.0f);
        }
        const double expect = band_product(st.get(), c.wl, 0.8f, c.admitted, c.n, 1.0);
        const float got = sixs_gas_transmittance(st.get(), c.wl, 0.8f, 1.424f, 344.0f);
        // No Chappuis or continuum factor at these wavelengths except 3.36 um
        // (continuum) and 0.626/0.76 um (Chappuis).
        double extra = 1.0;
        const double nuw = 10000.0f / c.wl;
        if (nuw <= 3000.0) {
            // Continuum between 2950 (0.28) and 3000 cm-1 (0.33).
            ASSERT_GT(nuw, 2950.0);
            const double kc = 0.28 + (0.33 - 0.28) * (nuw - 2950.0) / 50.0;
            double w = 0, o = 0;
            profile_columns(&st->atm, &w, &o);
            extra = std::exp(-kc * w / (10.0 * 0.8));
        } else if (c.wl < 0.8f) {
            extra =
                static_cast<double>(sixs_gas_transmittance(st.get(), c.wl, 0.8f, 1.424f, 344.0f)) /
                expect;
            EXPECT_LT(extra, 1.0);
            EXPECT_GT(extra, 0.9);
        }
        EXPECT_NEAR(got, expect * extra, 2e-4 * expect + 1e-7);
    }
    // Strong water band at 0.94 um: more water, less light.
    const float w1 = sixs_gas_transmittance(st.get(), 0.94f, 1.0f, 1.0f, 300.0f);
    const float w3 = sixs_gas_transmittance(st.get(), 0.94f, 1.0f, 3.0f, 300.0f);
    EXPECT_LT(w3, w1);
    EXPECT_LT(w1, 0.9f);
}

TEST(OpticsGas, ColumnsAndScaling)
{
    // us62 with uw = 1.424 uses the profile's own amounts.
    auto st = new_state(1);
    const int all[] = {1, 3, 5, 6, 7};
    EXPECT_NEAR(sixs_gas_transmittance(st.get(), 0.94f, 0.7f, 1.424f, 344.0f),
                band_product(st.get(), 0.94f, 0.7f, all, 5, 1.0), 1e-6);
    // uw <= 0 takes the default column on the sun path.
    EXPECT_EQ(sixs_gas_transmittance(st.get(), 0.94f, 0.7f, 0.0f, 344.0f),
              sixs_gas_transmittance(st.get(), 0.94f, 0.7f, 1.424f, 344.0f));
    EXPECT_EQ(sixs_gas_transmittance(st.get(), 0.6f, 0.7f, 1.0f, -1.0f),
              sixs_gas_transmittance(st.get(), 0.6f, 0.7f, 1.0f, 344.0f));
    // Other atmospheres scale by their own integrated columns.
    auto tr = new_state(4);
    double w = 0, o = 0;
    profile_columns(&tr->atm, &w, &o);
    EXPECT_NEAR(sixs_gas_transmittance(tr.get(), 0.94f, 0.7f, 2.0f, 300.0f),
                band_product(tr.get(), 0.94f, 0.7f, all, 5, 2.0 / w), 1e-6);

    EXPECT_EQ(column_scale(2.0, 4.0), 0.5);
    EXPECT_EQ(column_scale(2.0, 1e-13), 0.0);
    EXPECT_EQ(sixs_gas_transmittance(st.get(), 0.0f, 1.0f, 1.0f, 300.0f), 1.0f);
    EXPECT_EQ(sixs_gas_transmittance(st.get(), -0.5f, 1.0f, 1.0f, 300.0f), 1.0f);
    EXPECT_EQ(sixs_gas_transmittance_total(st.get(), 4, 0.0f, 1.0f, 1.0f, 1.0f, 300.0f), 1.0f);

    // Band-model edge cases.
    const float* c = get_gas_coef(1, 4, 46);
    ASSERT_NE(c, nullptr);
    ASSERT_GT(c[0], 0.0f);
    EXPECT_EQ(compute_gas_trans(1, c, 1e9, 1e9), 0.0f);
    EXPECT_EQ(compute_gas_trans(6, c, 1e9, 1e9), 0.0f);
    const float zero[8] = {};
    EXPECT_EQ(compute_gas_trans(1, zero, 1.0, 1.0), 1.0f);
    EXPECT_EQ(compute_gas_trans(1, c, 0.0, 0.0), compute_gas_trans(1, c, 1.0, 1.0));
    // Weak-line limit of both models: T ~ exp(-a0 U).
    const float weak[8] = {1e-3f, 1.0f};
    EXPECT_NEAR(compute_gas_trans(1, weak, 1e-3, 1.0), std::exp(-1e-6), 1e-7);
    EXPECT_NEAR(compute_gas_trans(2, weak, 1e-3, 1.0), std::exp(-1e-6), 1e-7);
}

TEST(OpticsGas, SunAndViewPaths)
{
    auto st = new_state(1);
    ASSERT_EQ(sixs_presplane(st.get(), 3.0f), 0);
    const float wls[] = {0.55f, 0.76f, 0.94f, 1.38f, 2.05f, 3.36f};
    for (float wl : wls) {
        SCOPED_TRACE(wl);
        const float sun = sixs_gas_transmittance(st.get(), wl, 0.8f, 2.0f, 320.0f);
        const float g = sixs_gas_transmittance_total(st.get(), 0, wl, 0.8f, 0.9f, 2.0f, 320.0f);
        const float a = sixs_gas_transmittance_total(st.get(), 2, wl, 0.8f, 0.9f, 2.0f, 320.0f);
        const float s = sixs_gas_transmittance_total(st.get(), 4, wl, 0.8f, 0.9f, 2.0f, 320.0f);
        EXPECT_NEAR(g, sun, 2e-7f * sun + 1e-30f);
        EXPECT_LE(s, a);
        EXPECT_LE(a, g);
        // Combined amounts absorb less than two separate paths would.
        const float view = sixs_gas_transmittance(st.get(), wl, 0.9f, 2.0f, 320.0f);
        EXPECT_GE(s, sun * view * (1 - 1e-6f));
        // Without water vapour the water factor is exactly 1.
        const float dry = sixs_gas_transmittance_total(st.get(), 4, wl, 0.8f, 0.9f, 0.0f, 320.0f);
        EXPECT_GE(dry, s);
        // A negative column takes the default.
        EXPECT_EQ(sixs_gas_transmittance_total(st.get(), 4, wl, 0.8f, 0.9f, -1.0f, -1.0f),
                  sixs_gas_transmittance_total(st.get(), 4, wl, 0.8f, 0.9f, 1.424f, 344.0f));
    }
    // Dry path at 0.94 um: the product of the non-water gases of both paths.
    const int dry_gases[] = {3, 5, 6, 7};
    const Band b = band_of(0.94f);
    double expect = 1.0;
    for (int gas : dry_gases) {
        const float* c = get_gas_coef(gas, b.block, b.band);
        if (c[0] == 0.0f) continue;
        double us, ups, uv, upv;
        compute_column(&st->atm, gas, c, 0.8f, &us, &ups);
        compute_column(&st->atm, gas, c, 0.9f, &uv, &upv);
        expect *= compute_gas_trans(gas, c, us + uv, ups + upv);
    }
    EXPECT_NEAR(sixs_gas_transmittance_total(st.get(), 4, 0.94f, 0.8f, 0.9f, 0.0f, 344.0f), expect,
                1e-6);
    // No ozone: the Chappuis factor is 1 too.
    EXPECT_EQ(sixs_gas_transmittance_total(st.get(), 4, 0.55f, 0.8f, 0.9f, 0.0f, 0.0f), 1.0f);
}

TEST(OpticsSolar, IrradianceAndDistance)
{
    EXPECT_NEAR(sixs_E0(0.55f), 1871.09f, 0.01f);
    EXPECT_NEAR(sixs_E0(0.55125f), 0.5f * (solar_si[120] + solar_si[121]), 0.01f);
    EXPECT_NEAR(sixs_E0(0.45f), 2057.39f, 0.01f);
    EXPECT_EQ(sixs_E0(5.0f), 8.81f);
    EXPECT_EQ(sixs_E0(4.0f), 8.81f);
    EXPECT_EQ(sixs_E0(0.1f), 69.3f);
    EXPECT_EQ(sixs_E0(-1.0f), 69.3f);
    EXPECT_EQ(sixs_E0(1e30f), 8.81f);
    EXPECT_EQ(sixs_E0(-1e30f), 69.3f);
    // Between 0.2475 and 0.25 um: short extrapolation below the first entry.
    EXPECT_LT(sixs_E0(0.249f), 69.3f);
    EXPECT_GT(sixs_E0(0.249f), 60.0f);
    EXPECT_TRUE(std::isnan(sixs_E0(NAN)));

    EXPECT_NEAR(sixs_earth_sun_dist2(3), (1 - 0.01670963) * (1 - 0.01670963), 1e-15);
    EXPECT_NEAR(sixs_earth_sun_dist2(3), 0.96686, 1e-5);
    EXPECT_NEAR(sixs_earth_sun_dist2(186), 1.0337, 1e-4);
    EXPECT_NEAR(sixs_earth_sun_dist2(0), sixs_earth_sun_dist2(6), 1e-15);
    EXPECT_NEAR(sixs_earth_sun_dist2(400), sixs_earth_sun_dist2(35), 1e-12);
}
