// Water-vapour continuum and collision-induced absorption: MT_CKD's own
// cross-section values, vertical depths against a height integration
// written here and the published depths, the water scaling, and the
// cleared visible defect of the HITRAN sets.  The trace gases' amounts by
// date.
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "rt/atmosphere.h"
#include "rt/continuum.h"
#include "rt/gas_abs.h"
#include "rt/trace_gases.h"

namespace {

std::unique_ptr<RtState> us62()
{
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    sixs_init_atmosphere(st.get(), 1);
    return st;
}

// Vertical depth of an absorption coefficient alpha(level) (cm-1) integrated
// in height, exponential between levels (a different quadrature from the
// code's trapezoid in pressure).
template <class F>
double height_integral(const AtmosphereProfile& a, F alpha)
{
    double tau = 0.0;
    for (int k = 1; k <= 32; ++k) {
        const double a0 = alpha(k - 1), a1 = alpha(k);
        const double dz = (double(a.z[k]) - double(a.z[k - 1])) * 1e5;  // km -> cm
        if (a0 > 0.0 && a1 > 0.0 && std::fabs(a0 - a1) > 1e-12 * a0)
            tau += dz * (a0 - a1) / std::log(a0 / a1);
        else
            tau += dz * 0.5 * (a0 + a1);
    }
    return tau;
}

struct LevelDensities {
    double n_air, n_h2o, q;
};

LevelDensities densities(const AtmosphereProfile& a, int k, double water_scale)
{
    LevelDensities d{};
    d.n_air = double(a.p[k]) * 100.0 / (1.380649e-23 * double(a.t[k])) * 1e-6;
    d.n_h2o = water_scale * double(a.wh[k]) / 18.01528 * 6.02214076e23 * 1e-6;
    d.q = d.n_h2o / d.n_air;
    return d;
}

}  // namespace

TEST(Continuum, CrossSectionsReproduceMtCkdValues)
{
    // p (hPa), T (K), q, nu (cm-1), k_self, k_foreign (cm2 per molecule):
    // values of MT_CKD_H2O 4.3 with its 4-point interpolation.
    const double rows[][6] = {{1013, 296, 0.01, 10000, 3.83800e-28, 1.00584e-27},
                              {1013, 296, 0.01, 10005, 3.96110e-28, 9.50361e-28},
                              {800, 270, 0.005, 5305, 3.14997e-24, 3.52176e-23},
                              {500, 250, 0.001, 8800, 2.28766e-26, 1.20220e-24}};
    for (const auto& r : rows) {
        double ks = 0.0, kf = 0.0;
        mt_ckd_h2o_cross_sections(r[0], r[1], r[2], r[3], &ks, &kf);
        EXPECT_NEAR(ks / r[4], 1.0, 1e-5) << r[3];
        EXPECT_NEAR(kf / r[5], 1.0, 1e-5) << r[3];
    }
}

TEST(Continuum, VerticalDepthsAgreeWithHeightIntegrationAndPublishedValues)
{
    auto st = us62();
    const AtmosphereProfile& a = st->atm;
    double wp = 0.0;
    profile_columns(&a, &wp, nullptr);
    const double s = 2.0 / wp;  // 2 g/cm2
    ContinuumDepths d;
    continuum_depths(&a, 4000.0, 26000.0, CONTINUUM_H2O | CONTINUUM_CIA, &d);

    // Water: the same cross-sections integrated in height.
    for (double nu : {12195.0, 10638.0, 8811.0, 7246.0, 4167.0}) {
        const double ref = height_integral(a, [&](int k) {
            const LevelDensities l = densities(a, k, s);
            double ks = 0.0, kf = 0.0;
            mt_ckd_h2o_cross_sections(a.p[k], a.t[k], l.q, nu, &ks, &kf);
            return (ks + kf) * l.n_h2o;
        });
        EXPECT_NEAR(continuum_h2o_tau(d, nu, s) / ref, 1.0, 0.02) << nu;
    }
    // Collision-induced absorption: the same coefficients integrated in height.
    for (double nu : {7899.0, 9383.0, 13101.0, 15865.0, 17311.0, 20962.0, 4625.0}) {
        const double ref = height_integral(a, [&](int k) {
            const LevelDensities l = densities(a, k, 1.0);
            const double n_dry = l.n_air - l.n_h2o;
            return cia_absorption(0.2095 * n_dry, 0.7808 * n_dry, l.n_h2o, a.t[k], nu);
        });
        EXPECT_NEAR(continuum_cia_tau(d, nu) / ref, 1.0, 0.02) << nu;
    }
    // Published vertical depths (us62, 2 g/cm2 for water): nu, tau,
    // relative tolerance.  The 1.27 um band is HITRAN O2-O2 plus MT_CKD's
    // O2-N2 (0.067 for HITRAN's own O2-N2, 0.070 for MT_CKD alone).
    const double water[][3] = {
        {12195, 0.0060, 0.08}, {10638, 0.0825, 0.05}, {8811, 0.133, 0.05}, {7246, 2.12, 0.05}};
    for (const auto& w : water) EXPECT_NEAR(continuum_h2o_tau(d, w[0], s), w[1], w[1] * w[2]);
    const double cia[][3] = {{7890, 0.067, 0.1},    {9383, 0.0180, 0.05},  {15865, 0.0094, 0.05},
                             {17311, 0.0148, 0.05}, {20962, 0.0087, 0.05}, {4625, 0.0035, 0.1},
                             {10838, 0.0009, 0.1}};
    for (const auto& c : cia) EXPECT_NEAR(continuum_cia_tau(d, c[0]), c[1], c[1] * c[2]) << c[0];
}

TEST(Continuum, WaterScaleMatchesAProfileWithScaledWater)
{
    // s times the profile's water through the s^2 / s split equals the
    // depth of a profile whose water densities are s times as large (the
    // self continuum quadratic, the foreign continuum's (1 - q) included).
    auto st = us62();
    AtmosphereProfile wet = st->atm;
    const double s = 3.0;
    for (float& w : wet.wh) w = float(double(w) * s);
    ContinuumDepths d1, d3;
    continuum_depths(&st->atm, 5000.0, 12000.0, CONTINUUM_H2O, &d1);
    continuum_depths(&wet, 5000.0, 12000.0, CONTINUUM_H2O, &d3);
    for (double nu : {5300.0, 7250.0, 8810.0, 10640.0, 11560.0})
        EXPECT_NEAR(continuum_h2o_tau(d1, nu, s) / continuum_h2o_tau(d3, nu, 1.0), 1.0, 1e-5) << nu;
    // The self part grows faster than the column.
    const double nu = 7250.0;
    EXPECT_GT(continuum_h2o_tau(d1, nu, 2.0), 2.0 * continuum_h2o_tau(d1, nu, 1.0));
    EXPECT_EQ(continuum_h2o_tau(d1, nu, 0.0), 0.0);
}

TEST(Continuum, VisibleDefectIsClearedAndTemperaturesInterpolate)
{
    auto st = us62();
    ContinuumDepths d;
    continuum_depths(&st->atm, 16000.0, 27000.0, CONTINUUM_CIA, &d);
    // 389-433 nm and 490-510 nm: real O2-O2 absorption is below 2e-4.
    for (double nu = 19600.0; nu <= 20400.0; nu += 7.0)
        EXPECT_LT(continuum_cia_tau(d, nu), 2e-4) << nu;
    for (double nu = 23100.0; nu <= 25700.0; nu += 13.0)
        EXPECT_LT(continuum_cia_tau(d, nu), 2e-4) << nu;
    // At 1 O2 cm-3 the coefficient is the cross-section: inside 203-293 K
    // it lies between the sets around it, outside it holds the end set.
    const double nu = 17311.0;
    const double s203 = cia_absorption(1.0, 0.0, 0.0, 203.0, nu);
    const double s293 = cia_absorption(1.0, 0.0, 0.0, 293.0, nu);
    const double mid = cia_absorption(1.0, 0.0, 0.0, 280.0, nu);
    EXPECT_GT(s203, 1e-46);
    EXPECT_GE(mid, std::min(cia_absorption(1.0, 0.0, 0.0, 273.0, nu), s293));
    EXPECT_LE(mid, std::max(cia_absorption(1.0, 0.0, 0.0, 273.0, nu), s293));
    EXPECT_EQ(cia_absorption(1.0, 0.0, 0.0, 150.0, nu), s203);
    EXPECT_EQ(cia_absorption(1.0, 0.0, 0.0, 320.0, nu), s293);
}

TEST(TraceGases, AnnualMeansByDateWithTheTrendPastTheTable)
{
    // Mid-year is the annual mean itself; between mid-years a straight line;
    // before the first year the first value; past the last year the trend.
    const TraceGasSeries& co2 = trace_gas_series[0];
    EXPECT_FLOAT_EQ(float(trace_gas_mean(co2, 2017.5)), 405.22f);
    EXPECT_NEAR(trace_gas_mean(co2, 2018.0), 0.5 * (405.22 + 407.61), 1e-4);
    EXPECT_FLOAT_EQ(float(trace_gas_mean(co2, 1950.0)), co2.ppm[0]);
    const double last = co2.ppm[co2.n - 1];
    const double at_end = trace_gas_mean(co2, double(co2.first + co2.n - 1) + 0.5);
    EXPECT_NEAR(at_end, last, 1e-4);
    const double later = trace_gas_mean(co2, double(co2.first + co2.n - 1) + 3.5);
    EXPECT_GT(later - last, 3 * 2.0);  // CO2 rose by 2-3 ppm a year
    EXPECT_LT(later - last, 3 * 3.0);
    const TraceGases g = trace_gases_at(2017.5);
    EXPECT_NEAR(g.ch4_ppm, 1.8497, 1e-4);
    EXPECT_NEAR(g.n2o_ppm, 0.3294, 1e-4);

    // Dates: day of year over the year's length; invalid ones refused.
    double y = 0.0;
    ASSERT_TRUE(decimal_year_of("2017-07-02T10:30:00Z", &y));
    EXPECT_NEAR(y, 2017.0 + 182.5 / 365.0, 1e-9);
    ASSERT_TRUE(decimal_year_of("2020-12-31", &y));
    EXPECT_NEAR(y, 2020.0 + 365.5 / 366.0, 1e-9);
    for (const char* bad : {"2017-02-29", "2017-13-01", "17-07-02", "", "July 2017"})
        EXPECT_FALSE(decimal_year_of(bad, &y)) << bad;

    // The band model's amounts scale by the ratio to its own.
    TraceGases t{};
    EXPECT_EQ(trace_gas_scale(2, t), 1.0);
    t.co2_ppm = 660.0f;
    t.ch4_ppm = 1.72f;
    EXPECT_DOUBLE_EQ(trace_gas_scale(2, t), 2.0);
    EXPECT_DOUBLE_EQ(trace_gas_scale(6, t), 1.0);
    EXPECT_EQ(trace_gas_scale(1, t), 1.0);
}
