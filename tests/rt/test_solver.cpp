// Quadrature, Rayleigh depth, phase expansion and the scalar solvers:
// closed-form values and physical checks that catch wrong solvers.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rt/csalbr.h"
#include "rt/discre.h"
#include "rt/gauss.h"
#include "rt/rayleigh.h"
#include "rt/rt.h"
#include "rt/rt_state.h"
#include "rt/scatra.h"
#include "rt/trunca.h"

namespace {

constexpr int MU = 25;
constexpr int NT = 30;
constexpr int ND = 2 * MU + 1;

// US 1962 standard atmosphere: altitude (km), pressure (hPa), temperature (K).
const float us62_z[ATM_LEVELS] = {0.0f,  1.0f,  2.0f,  3.0f,  4.0f,  5.0f,   6.0f,    7.0f,  8.0f,
                                  9.0f,  10.0f, 11.0f, 12.0f, 13.0f, 14.0f,  15.0f,   16.0f, 17.0f,
                                  18.0f, 19.0f, 20.0f, 21.0f, 22.0f, 23.0f,  24.0f,   25.0f, 30.0f,
                                  35.0f, 40.0f, 45.0f, 50.0f, 70.0f, 100.0f, 99999.0f};
const float us62_p[ATM_LEVELS] = {1013.0f, 898.6f, 795.0f,  701.2f,  616.6f,     540.5f, 472.2f,
                                  411.1f,  356.5f, 308.0f,  265.0f,  227.0f,     194.0f, 165.8f,
                                  141.7f,  121.1f, 103.5f,  88.5f,   75.65f,     64.67f, 55.29f,
                                  47.29f,  40.47f, 34.67f,  29.72f,  25.49f,     11.97f, 5.746f,
                                  2.871f,  1.491f, 0.7978f, 0.0552f, 0.0003008f, 0.0f};
const float us62_t[ATM_LEVELS] = {
    288.1f, 281.6f, 275.1f, 268.7f, 262.2f, 255.7f, 249.2f, 242.7f, 236.2f, 229.7f, 223.2f, 216.8f,
    216.6f, 216.6f, 216.6f, 216.6f, 216.6f, 216.6f, 216.6f, 216.6f, 216.6f, 217.6f, 218.6f, 219.6f,
    220.6f, 221.6f, 226.5f, 236.5f, 253.4f, 264.2f, 270.6f, 219.7f, 210.0f, 210.0f};

std::unique_ptr<RtState> make_state()
{
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    std::memcpy(st->atm.z, us62_z, sizeof(us62_z));
    std::memcpy(st->atm.p, us62_p, sizeof(us62_p));
    std::memcpy(st->atm.t, us62_t, sizeof(us62_t));
    st->depol = 0.0279f;
    st->n_quad = N_QUAD;
    st->max_order = 20;
    return st;
}

// Henyey-Greenstein phase function (integral over mu equal to 2) on the
// 83-cosine grid, expanded into beta_coef.
void set_hg_phase(RtState& st, double g)
{
    float x[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, x, w);
    for (int j = 0; j < N_QUAD; ++j) {
        st.phase.pha[j] = float((1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * x[j], 1.5));
        st.phase.qha[j] = 0.0f;
        st.phase.uha[j] = 0.0f;
    }
    float coeff = -1.0f;
    sixs_trunca(&st, 0, &coeff);
}

struct Geometry {
    float sza, vza, raa;  // degrees
};

// Path reflectance at the sensor (radiance / mu_s) from the scalar solver.
float path_reflectance(RtState& st, const Geometry& g, float ta, float tr, float ssa,
                       float palt = 1000.0f, float ta_below = -1.0f, float tr_below = -1.0f)
{
    const float mus = std::cos(g.sza * 0.017453292f);
    const float muv = std::cos(g.vza * 0.017453292f);
    const float phi = g.raa * 0.017453292f;
    float rm[ND], gb[ND];
    setup_rm_gb(mus, muv, MU, rm, gb);
    std::vector<float> xl(ND, 0.0f);
    sixs_os(&st, {ta, tr, ssa, ta_below < 0 ? ta : ta_below, tr_below < 0 ? tr : tr_below, palt},
            NT, {phi, MU, 1, rm, gb, &phi}, xl.data());
    return xl[0] / mus;
}

struct Trans {
    float v[15];  // mixed set, molecular set, aerosol set (5 each)
};

Trans transmittances(RtState& st, float mus, float muv, float ta, float tr, float ssa,
                     float palt = 1000.0f, float ta_below = -1.0f, float tr_below = -1.0f)
{
    float rm[ND], gb[ND];
    setup_rm_gb(mus, muv, MU, rm, gb);
    const ScatteringSets s =
        sixs_scatra(&st, ta, ta_below < 0 ? ta : ta_below, tr, tr_below < 0 ? tr : tr_below, ssa,
                    palt, NT, MU, rm, gb, mus, muv);
    Trans t{};
    const ScatteringTerms* sets[3] = {&s.mixed, &s.molecular, &s.aerosol};
    for (int k = 0; k < 3; ++k) {
        t.v[5 * k + 0] = sets[k]->down_dir;
        t.v[5 * k + 1] = sets[k]->down_dif;
        t.v[5 * k + 2] = sets[k]->up_dir;
        t.v[5 * k + 3] = sets[k]->up_dif;
        t.v[5 * k + 4] = sets[k]->sph_alb;
    }
    return t;
}

}  // namespace

TEST(SolverGauss, TwoPointAndGeneralRules)
{
    float x[2], w[2];
    sixs_gauss(-1.0f, 1.0f, x, w, 2);
    EXPECT_NEAR(x[0], -0.57735027f, 1e-7);
    EXPECT_NEAR(x[1], 0.57735027f, 1e-7);
    EXPECT_NEAR(w[0], 1.0f, 1e-6);
    EXPECT_NEAR(w[1], 1.0f, 1e-6);

    // Odd count on a shifted interval: middle node at the centre, weights sum
    // to the interval length, and the rule integrates x^4 exactly.
    float x5[5], w5[5];
    sixs_gauss(0.0f, 2.0f, x5, w5, 5);
    double sw = 0.0, s4 = 0.0;
    for (int i = 0; i < 5; ++i) {
        sw += w5[i];
        s4 += w5[i] * std::pow(double(x5[i]), 4);
        if (i > 0) {
            EXPECT_LT(x5[i - 1], x5[i]);
        }
    }
    EXPECT_EQ(x5[2], 1.0f);
    EXPECT_NEAR(sw, 2.0, 1e-6);
    EXPECT_NEAR(s4, 32.0 / 5.0, 1e-5);
}

TEST(SolverGauss, PhaseFunctionGrid)
{
    float x[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, x, w);
    EXPECT_EQ(x[0], -1.0f);
    EXPECT_EQ(x[41], 0.0f);
    EXPECT_EQ(x[82], 1.0f);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[41], 0.0f);
    EXPECT_EQ(w[82], 0.0f);
    double sw = 0.0, s2 = 0.0;
    for (int j = 0; j < N_QUAD; ++j) {
        sw += w[j];
        s2 += w[j] * double(x[j]) * x[j];
        EXPECT_FLOAT_EQ(x[j], -x[N_QUAD - 1 - j]);
        EXPECT_FLOAT_EQ(w[j], w[N_QUAD - 1 - j]);
        if (j > 0) {
            EXPECT_LT(x[j - 1], x[j]);
        }
    }
    EXPECT_NEAR(sw, 2.0, 1e-5);
    EXPECT_NEAR(s2, 2.0 / 3.0, 1e-5);
}

TEST(SolverGauss, DirectionGrid)
{
    float rm[ND], gb[ND];
    setup_rm_gb(1.0f, 1.0f, MU, rm, gb);
    EXPECT_EQ(rm[MU], -1.0f);     // rm(0)
    EXPECT_EQ(rm[2 * MU], 1.0f);  // rm(mu)
    EXPECT_EQ(rm[0], -1.0f);      // rm(-mu)
    EXPECT_EQ(gb[MU], 0.0f);
    EXPECT_EQ(gb[2 * MU], 0.0f);
    EXPECT_EQ(gb[0], 0.0f);
    double sw = 0.0;
    for (int j = 1; j < MU; ++j) {
        sw += gb[MU + j] + gb[MU - j];
        EXPECT_EQ(rm[MU - j], -rm[MU + j]);
        EXPECT_EQ(gb[MU - j], gb[MU + j]);
        EXPECT_GT(rm[MU + j], 0.0f);
        if (j > 1) {
            EXPECT_LT(rm[MU + j], rm[MU + j - 1]);  // rm(1) closest to 1
        }
    }
    EXPECT_NEAR(sw, 2.0, 1e-5);
    setup_rm_gb(0.5f, 0.8f, MU, rm, gb);
    EXPECT_EQ(rm[MU], -0.5f);
    EXPECT_EQ(rm[2 * MU], 0.8f);
    EXPECT_EQ(rm[0], -0.8f);
}

TEST(SolverRayleigh, OpticalDepthUs62)
{
    auto st = make_state();
    const struct {
        float wl, tau;
    } cases[] = {{0.35f, 0.631f}, {0.55f, 0.0975f}, {0.86f, 0.0160f}};
    for (const auto& c : cases) {
        float tau = 0.0f;
        sixs_odrayl(st.get(), c.wl, &tau);
        EXPECT_NEAR(tau, c.tau, 0.005 * c.tau) << "wavelength " << c.wl;
    }
    // Halving every pressure halves the depth.
    float full = 0.0f, half = 0.0f;
    sixs_odrayl(st.get(), 0.55f, &full);
    for (float& p : st->atm.p) p *= 0.5f;
    sixs_odrayl(st.get(), 0.55f, &half);
    EXPECT_NEAR(half, 0.5f * full, 1e-6);
}

TEST(SolverCsalbr, ClosedFormValues)
{
    float a = 0.0f;
    sixs_csalbr(0.1f, &a);
    EXPECT_NEAR(a, 0.0840f, 1e-4);
    sixs_csalbr(0.0975f, &a);
    EXPECT_NEAR(a, 0.0822f, 1e-4);
    // E1(1) and E3(1) against their tabulated values.
    EXPECT_NEAR(fintexp1(1.0f), 0.219384f, 2e-6);
    EXPECT_NEAR(fintexp3(1.0f), 0.109692f, 2e-6);
    EXPECT_EQ(fintexp3(0.0f), 0.5f);
    sixs_csalbr(0.0f, &a);
    EXPECT_EQ(a, 0.0f);
}

TEST(SolverTrunca, LegendreExpansionOfHenyeyGreenstein)
{
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    for (int l = 0; l <= 6; ++l)
        EXPECT_NEAR(st->phase.beta_coef[l], (2 * l + 1) * std::pow(0.7, l), 2e-4 * (2 * l + 1))
            << "l = " << l;
}

TEST(SolverTrunca, NegativeCoefficientEndsTheSeries)
{
    float x[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, x, w);
    for (int polarised = 0; polarised <= 1; ++polarised) {
        auto st = make_state();
        // p = 1 + 0.6 P1 + 0.3 P2 - 0.2 P3 + 0.1 P4: the series stops at l = 3.
        for (int j = 0; j < N_QUAD; ++j) {
            const double m = x[j];
            const double p2 = 0.5 * (3 * m * m - 1), p3 = 0.5 * (5 * m * m * m - 3 * m);
            const double p4 = (35 * m * m * m * m - 30 * m * m + 3) / 8;
            st->phase.pha[j] = float(1 + 0.6 * m + 0.3 * p2 - 0.2 * p3 + 0.1 * p4);
        }
        float coeff = -1.0f;
        sixs_trunca(st.get(), polarised, &coeff);
        EXPECT_EQ(coeff, 0.0f);
        EXPECT_NEAR(st->phase.beta_coef[0], 1.0f, 1e-5);
        EXPECT_NEAR(st->phase.beta_coef[1], 0.6f, 1e-5);
        EXPECT_NEAR(st->phase.beta_coef[2], 0.3f, 1e-5);
        for (int l = 3; l <= 80; ++l) EXPECT_EQ(st->phase.beta_coef[l], 0.0f) << "l = " << l;
    }
}

TEST(SolverTrunca, MolecularMatrixGivesMolecularCoefficients)
{
    // Rayleigh matrix without depolarisation plus a first-order term in the
    // phase function (an exactly zero beta_coef[1] may round to a tiny
    // negative value, which ends the series), scaled by 2 so that the
    // polarised normalisation by beta_coef[0] shows.
    float x[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, x, w);
    auto st = make_state();
    for (int j = 0; j < N_QUAD; ++j) {
        const double m = x[j];
        st->phase.pha[j] = float(2 * (0.75 * (1 + m * m) + 0.3 * m));
        st->phase.qha[j] = float(-2 * 0.75 * (1 - m * m));
        st->phase.uha[j] = float(2 * 1.5 * m);
    }
    float coeff = -1.0f;
    sixs_trunca(st.get(), 1, &coeff);
    const PhaseMatrix& ph = st->phase;
    EXPECT_NEAR(ph.beta_coef[0], 1.0f, 1e-6);
    EXPECT_NEAR(ph.beta_coef[1], 0.3f, 1e-5);
    EXPECT_NEAR(ph.beta_coef[2], 0.5f, 1e-5);
    EXPECT_NEAR(ph.gamma_coef[2], -1.2247449f, 1e-5);
    EXPECT_NEAR(ph.alpha_coef[2], 3.0f, 1e-5);
    EXPECT_NEAR(ph.zeta_coef[2], 0.25f, 1e-5);  // 0.3 * B_2 = 0.3 * 5/6
    for (int l : {0, 1}) {
        EXPECT_EQ(ph.alpha_coef[l], 0.0f);
        EXPECT_EQ(ph.gamma_coef[l], 0.0f);
        EXPECT_EQ(ph.zeta_coef[l], 0.0f);
    }
    for (int l = 3; l <= 80; ++l) {
        EXPECT_NEAR(ph.beta_coef[l], 0.0f, 1e-5);
        EXPECT_NEAR(ph.gamma_coef[l], 0.0f, 1e-5);
    }

    // An empty matrix gives zeros and no normalisation.
    auto st0 = make_state();
    sixs_trunca(st0.get(), 1, &coeff);
    for (int l = 0; l <= 80; ++l) {
        EXPECT_EQ(st0->phase.beta_coef[l], 0.0f);
        EXPECT_EQ(st0->phase.alpha_coef[l], 0.0f);
    }
}

TEST(SolverDiscre, LargeAerosolScaleHeightFails)
{
    auto st = make_state();
    double z = -123.0;
    testing::internal::CaptureStderr();
    sixs_discre(st.get(), 0.2, 7.0, 0.1, 8.0, 3, 29, 0.01, 0.5, 300.0, 0.0, &z);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "korvex: check aerosol measurements or plane altitude\n");
    EXPECT_EQ(st->rt_error, 1);
    EXPECT_EQ(z, -123.0);

    // Through the solver: an aircraft with most aerosol above it.
    auto st2 = make_state();
    set_hg_phase(*st2, 0.7);
    std::vector<float> xl(ND, 7.0f);
    float rm[ND], gb[ND];
    setup_rm_gb(0.8f, 0.9f, MU, rm, gb);
    const float phi = 0.0f;
    testing::internal::CaptureStderr();
    sixs_os(st2.get(), {0.5f, 0.1f, 0.9f, 0.15f, 0.06f, 3.0f}, NT, {phi, MU, 1, rm, gb, &phi},
            xl.data());
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(st2->rt_error, 1);
    for (float v : xl) EXPECT_EQ(v, 7.0f);
}

TEST(SolverDiscre, EmptyColumnDoesNotHang)
{
    // Zero aerosol and molecular depth: the molecular share is undefined;
    // the level is placed instead of halving the step forever.
    auto st = make_state();
    double z = -1.0;
    sixs_discre(st.get(), 0.0, 2.0, 0.0, 8.0, 1, 30, 0.0, 0.5, 300.0, 0.0, &z);
    EXPECT_TRUE(std::isfinite(z));
    EXPECT_EQ(st->rt_error, 0);

    // The solvers give the empty-atmosphere answer instead of 0/0.
    EXPECT_EQ(path_reflectance(*st, {30.0f, 10.0f, 0.0f}, 0.0f, 0.0f, 1.0f), 0.0f);
    const Trans t = transmittances(*st, 0.8f, 0.9f, 0.0f, 0.0f, 1.0f);
    const float expect[15] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(t.v[i], expect[i], 1e-6) << i;
}

TEST(SolverDiscre, LevelsFollowTheColumnDepth)
{
    auto st = make_state();
    const double ta = 0.3, tr = 0.1;
    double z0 = -1.0, zn = -1.0, zm = -1.0;
    sixs_discre(st.get(), ta, 2.0, tr, 8.0, 0, 30, 0.0, 0.0, 300.0, 0.0, &z0);
    EXPECT_DOUBLE_EQ(z0, 150.0);
    sixs_discre(st.get(), ta, 2.0, tr, 8.0, 30, 30, 0.39, 0.3, 300.0, 0.0, &zn);
    EXPECT_LT(zn, 0.01);
    sixs_discre(st.get(), ta, 2.0, tr, 8.0, 10, 30, 0.05, 0.6, 300.0, 0.0, &zm);
    const double depth = ta * std::exp(-zm / 2.0) + tr * std::exp(-zm / 8.0);
    EXPECT_GT(depth, 0.05);
    EXPECT_LT(depth, 0.05 + 2.0 * (0.4 - 0.05) / 21.0 / 2.0 + 1e-5);
    EXPECT_EQ(st->rt_error, 0);
}

TEST(SolverOs, RayleighReciprocity)
{
    auto st = make_state();
    const float tr = 0.2f;
    for (float raa : {0.0f, 180.0f}) {
        for (auto pair : {std::pair{20.0f, 50.0f}, std::pair{10.0f, 65.0f}}) {
            const float a = path_reflectance(*st, {pair.first, pair.second, raa}, 0.0f, tr, 1.0f);
            const float b = path_reflectance(*st, {pair.second, pair.first, raa}, 0.0f, tr, 1.0f);
            EXPECT_GT(a, 0.01f);
            EXPECT_NEAR(a, b, 0.005 * a)
                << "raa " << raa << " angles " << pair.first << "/" << pair.second;
        }
    }
}

TEST(SolverOs, SingleScatteringLimit)
{
    // A thin layer reflects p(Theta) tau / (4 mu_s mu_v); relative azimuth 0
    // puts the sensor on the sun's side (backscattering).  The aerosol case
    // sums every Fourier term of a Henyey-Greenstein function.
    auto st = make_state();
    set_hg_phase(*st, 0.6);
    const float tau = 1e-3f;
    const double d = 0.0279, a = d / (2 - d), ron = (1 - a) / (1 + 2 * a);
    for (const Geometry& g : {Geometry{30.0f, 40.0f, 60.0f}, Geometry{50.0f, 30.0f, 150.0f},
                              Geometry{20.0f, 45.0f, 100.0f}}) {
        const double mus = std::cos(g.sza * 0.017453292), muv = std::cos(g.vza * 0.017453292);
        const double cs = -mus * muv - std::sqrt((1 - mus * mus) * (1 - muv * muv)) *
                                           std::cos(g.raa * 0.017453292);
        const double p_ray = 1.0 + ron * 0.5 * (3 * cs * cs - 1) * 0.5;  // beta0 + beta2 P2
        const double p_hg = (1 - 0.36) / std::pow(1 + 0.36 - 2 * 0.6 * cs, 1.5);
        const double ray = p_ray * tau / (4.0 * mus * muv);
        const double aer = p_hg * tau / (4.0 * mus * muv);
        EXPECT_NEAR(path_reflectance(*st, g, 0.0f, tau, 1.0f), ray, 0.01 * ray) << g.raa;
        EXPECT_NEAR(path_reflectance(*st, g, tau, 0.0f, 1.0f), aer, 0.01 * aer) << g.raa;
    }
}

TEST(SolverOs, GroundFluxMatchesTransmittanceSolver)
{
    // Two independent paths to the same quantity: the diffuse flux that the
    // path-radiance solver leaves at the ground, 2 xl(0,0) / mu_s, is the
    // diffuse downward transmittance that compute_iso finds from a ground
    // source (reciprocity).  For a satellite the sensor-level radiance is
    // the radiance leaving the top in the view direction.
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    const float mus = 0.7f, muv = 0.9f, phi = 0.5f;
    float rm[ND], gb[ND];
    setup_rm_gb(mus, muv, MU, rm, gb);
    const struct {
        float ta, tr;
    } cases[] = {{0.0f, 0.05f}, {0.0f, 0.5f}, {0.4f, 0.1f}};
    for (const auto& c : cases) {
        std::vector<float> xl(ND, 0.0f);
        sixs_os(st.get(), {c.ta, c.tr, 1.0f, c.ta, c.tr, 1000.0f}, NT, {phi, MU, 1, rm, gb, &phi},
                xl.data());
        const Trans t = transmittances(*st, mus, muv, c.ta, c.tr, 1.0f);
        EXPECT_NEAR(2.0f * xl[MU] / mus, t.v[1], 2e-3 * t.v[1]) << c.ta << " " << c.tr;
        EXPECT_NEAR(xl[0], xl[2 * MU], 1e-3 * xl[0]);
    }
}

TEST(SolverOs, SunAtZenithIsAzimuthIndependent)
{
    auto st = make_state();
    set_hg_phase(*st, 0.65);
    const float a = path_reflectance(*st, {0.0f, 35.0f, 0.0f}, 0.3f, 0.1f, 0.9f);
    const float b = path_reflectance(*st, {0.0f, 35.0f, 125.0f}, 0.3f, 0.1f, 0.9f);
    EXPECT_GT(a, 0.0f);
    EXPECT_EQ(a, b);
    // Away from the zenith the azimuth matters.
    EXPECT_NE(path_reflectance(*st, {30.0f, 35.0f, 0.0f}, 0.3f, 0.1f, 0.9f),
              path_reflectance(*st, {30.0f, 35.0f, 125.0f}, 0.3f, 0.1f, 0.9f));
}

TEST(SolverOs, PathReflectanceGrowsWithAod)
{
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    const Geometry g{35.0f, 20.0f, 120.0f};
    const float tr = 0.0975f;
    float prev_mix = path_reflectance(*st, g, 0.0f, tr, 1.0f);
    float prev_aer = 0.0f;
    for (float ta : {0.05f, 0.2f, 0.6f}) {
        const float mix = path_reflectance(*st, g, ta, tr, 1.0f);
        const float aer = path_reflectance(*st, g, ta, 0.0f, 1.0f);
        EXPECT_GT(mix, prev_mix) << "aod " << ta;
        EXPECT_GT(aer, prev_aer) << "aod " << ta;
        EXPECT_GT(mix, aer);
        prev_mix = mix;
        prev_aer = aer;
    }
    EXPECT_EQ(st->rt_error, 0);
}

TEST(SolverOs, AircraftSeesLessPathReflectance)
{
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    const Geometry g{30.0f, 10.0f, 90.0f};
    const float ta = 0.3f, tr = 0.0975f;
    const float sat = path_reflectance(*st, g, ta, tr, 0.95f);
    // 3 km: aerosol below from a 2 km scale height, molecules from 8 km.
    const float ta_b = ta * (1.0f - std::exp(-3.0f / 2.0f));
    const float tr_b = tr * (1.0f - std::exp(-3.0f / 8.0f));
    const float air = path_reflectance(*st, g, ta, tr, 0.95f, 3.0f, ta_b, tr_b);
    const float low = path_reflectance(*st, g, ta, tr, 0.95f, 0.5f, ta * (1.0f - std::exp(-0.25f)),
                                       tr * (1.0f - std::exp(-0.5f / 8.0f)));
    EXPECT_EQ(st->rt_error, 0);
    EXPECT_GT(air, 0.0f);
    EXPECT_LT(air, sat);
    EXPECT_LT(low, air);
}

TEST(SolverOs, SensorLevelSnapOrInsert)
{
    // Molecules only, 29 uniform levels 0.01 apart: a depth above the sensor
    // of 0.0500 snaps to level 5, 0.0506 inserts a sensor level.  Both
    // placements give nearly the same sensor-level reflectance (slightly less
    // with less depth below), below the top-of-atmosphere value.
    auto st = make_state();
    const Geometry g{40.0f, 20.0f, 30.0f};
    const float tr = 0.29f;
    const float top = path_reflectance(*st, g, 0.0f, tr, 1.0f);
    const float snap = path_reflectance(*st, g, 0.0f, tr, 1.0f, 2.0f, 0.0f, tr - 0.05f);
    const float ins = path_reflectance(*st, g, 0.0f, tr, 1.0f, 2.0f, 0.0f, tr - 0.0506f);
    EXPECT_EQ(st->rt_error, 0);
    EXPECT_GT(snap, 0.0f);
    EXPECT_NEAR(ins, snap, 0.01 * snap);
    EXPECT_LT(ins, snap);
    EXPECT_GT(top, 1.1f * snap);
}

TEST(SolverScatra, RayleighSphericalAlbedoMatchesClosedForm)
{
    auto st = make_state();
    const struct {
        float tau, tol;
    } cases[] = {{0.0975f, 0.01f}, {0.3f, 0.015f}, {0.631f, 0.02f}};
    for (const auto& c : cases) {
        const Trans t = transmittances(*st, 0.8f, 0.9f, 0.0f, c.tau, 1.0f);
        // Mixed set from the successive-orders solver, molecular set closed form.
        EXPECT_NEAR(t.v[4], t.v[9], c.tol * t.v[9]) << "tau " << c.tau;
        EXPECT_NEAR(t.v[1], t.v[6], 0.02 * t.v[6]) << "tau " << c.tau;
        EXPECT_NEAR(t.v[3], t.v[8], 0.02 * t.v[8]) << "tau " << c.tau;
        EXPECT_EQ(t.v[0], t.v[5]);  // down direct exp(-tr/mu_s) in both sets
        // Aerosol set keeps its neutral values.
        const float neutral[5] = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(t.v[10 + i], neutral[i]);
    }
}

TEST(SolverScatra, ConservativeLayerConservesFlux)
{
    // Without absorption the flux transmitted by isotropic illumination,
    // 2 * integral of mu t(mu), plus the spherical albedo is 1.
    for (bool aerosol : {false, true}) {
        auto st = make_state();
        set_hg_phase(*st, 0.7);
        const float ta = aerosol ? 0.4f : 0.0f, tr = 0.3f;
        float x[24], w[24];
        sixs_gauss(0.0f, 1.0f, x, w, 24);
        double flux = 0.0;
        float sph = 0.0f;
        for (int i = 0; i < 24; ++i) {
            float rm[ND], gb[ND];
            setup_rm_gb(x[i], x[i], MU, rm, gb);
            rm[MU] = x[i];
            float xm1 = 0.0f, x0 = 0.0f, x1 = 0.0f;
            compute_iso(st.get(), ta, tr, 1.0f, ta, tr, 999.0f, NT, MU, rm, gb, &xm1, &x0, &x1);
            flux += 2.0 * w[i] * x[i] * x1;
            sph = 2.0f * x0;
        }
        EXPECT_NEAR(flux + sph, 1.0, 2e-3) << (aerosol ? "aerosol" : "molecules");
    }
}

TEST(SolverScatra, TransmittancesFallWithAod)
{
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    const float tr = 0.0975f, mus = 0.75f, muv = 0.95f;
    Trans prev = transmittances(*st, mus, muv, 0.0f, tr, 1.0f);
    for (float ta : {0.1f, 0.3f, 0.8f}) {
        const Trans t = transmittances(*st, mus, muv, ta, tr, 1.0f);
        for (int set : {0, 2}) {
            const float* v = t.v + 5 * set;
            EXPECT_GT(v[1], 0.0f);
            EXPECT_GT(v[3], 0.0f);
            EXPECT_LT(v[0] + v[1], 1.0f);
            EXPECT_GT(v[4], 0.0f);
        }
        EXPECT_LT(t.v[0], prev.v[0]) << "aod " << ta;
        EXPECT_LT(t.v[0] + t.v[1], prev.v[0] + prev.v[1]) << "aod " << ta;
        EXPECT_LT(t.v[2] + t.v[3], prev.v[2] + prev.v[3]) << "aod " << ta;
        EXPECT_GT(t.v[4], prev.v[4]) << "aod " << ta;
        EXPECT_FLOAT_EQ(t.v[0], std::exp(-(ta + tr) / mus));
        prev = t;
    }
}

TEST(SolverScatra, SensorPlacement)
{
    auto st = make_state();
    set_hg_phase(*st, 0.7);
    const float ta = 0.2f, tr = 0.0975f, mus = 0.7f, muv = 0.9f;

    // Ground-level sensor: no upward path in any set; molecular set neutral.
    const Trans g = transmittances(*st, mus, muv, ta, tr, 0.9f, 0.0f, 0.0f, 0.0f);
    for (int set = 0; set < 3; ++set) {
        EXPECT_EQ(g.v[5 * set + 2], 1.0f);
        EXPECT_EQ(g.v[5 * set + 3], 0.0f);
    }
    EXPECT_EQ(g.v[5], 1.0f);
    EXPECT_EQ(g.v[6], 0.0f);
    EXPECT_EQ(g.v[9], 0.0f);
    EXPECT_GT(g.v[1], 0.0f);
    EXPECT_GT(g.v[4], 0.0f);
    EXPECT_GT(g.v[11], 0.0f);

    // Aircraft: the upward direct paths use the depths below the sensor.
    const float ta_b = 0.15f, tr_b = 0.03f;
    const Trans a = transmittances(*st, mus, muv, ta, tr, 0.9f, 3.0f, ta_b, tr_b);
    EXPECT_FLOAT_EQ(a.v[7], std::exp(-tr_b / muv));
    EXPECT_FLOAT_EQ(a.v[12], std::exp(-ta_b / muv));
    EXPECT_FLOAT_EQ(a.v[2], std::exp(-(ta_b + tr_b) / muv));
    for (int set = 0; set < 3; ++set) {
        EXPECT_GT(a.v[5 * set + 3], 0.0f) << "set " << set;
        EXPECT_LT(a.v[5 * set + 2] + a.v[5 * set + 3], 1.0f) << "set " << set;
    }
    EXPECT_EQ(st->rt_error, 0);
}

TEST(SolverDiscre, AbsurdAerosolDepthFailsInsteadOfHanging)
{
    // The second level of a column with an aerosol depth no atmosphere has
    // (AOD 1e23 at 550 nm seen at 3.75 um): the molecular share cannot be
    // kept within bounds at any step, so the halving is capped and the
    // point fails instead of looping for ever.
    auto st = make_state();
    double z = -5.0;
    testing::internal::CaptureStderr();
    sixs_discre(st.get(), 2.9341352392685617e+22, 2.0, 0.0015508041251450777, 8.0, 1, 30,
                1.1156691180271064e-11, 1.0, 300.0, 0.0, &z);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvex: aerosol and molecular layers cannot be placed; check the aerosol optical "
              "depth\n");
    EXPECT_EQ(st->rt_error, 1);
    EXPECT_EQ(z, -5.0);
}
