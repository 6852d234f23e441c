// Discrete-wavelength radiative transfer: the polarised solver against the
// scalar one, polarisation symmetries, the driver's edge cases, the aerosol
// phase matrix and the spectral interpolation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rt/aerosol.h"
#include "rt/aerosol_tables.h"
#include "rt/atmosphere.h"
#include "rt/discom.h"
#include "rt/gauss.h"
#include "rt/interp.h"
#include "rt/kernel.h"
#include "rt/kernelpol.h"
#include "rt/ospol.h"
#include "rt/rayleigh.h"
#include "rt/trunca.h"

namespace {

struct PointArgs {
    int32_t atmosphere = ATM_US62;
    int32_t aerosol = AER_CONTINENTAL;
    float aod = 0.2f;
    float sza = 30.0f;
    float vza = 0.0f;
    float raa = 0.0f;
    int32_t polarised = 0;
    int32_t alt_code = 4;
    float altitude = 1000.0f;
};

std::unique_ptr<RtState> run_point(const PointArgs& a, DiscomPointSetup* extra = nullptr)
{
    DiscomPointSetup s{};
    if (extra) s = *extra;
    s.atmosphere = a.atmosphere;
    s.aerosol = a.aerosol;
    s.alt_code = a.alt_code;
    s.altitude_km = a.altitude;
    s.mu_s = std::cos(a.sza * 3.1415927f / 180.0f);
    s.mu_v = std::cos(a.vza * 3.1415927f / 180.0f);
    s.raa_rad = a.raa * 3.1415927f / 180.0f;
    s.polarised = a.polarised;
    auto st = std::make_unique<RtState>();
    float uw = 0.0f, uo3 = 0.0f;
    EXPECT_EQ(discom_run_point(st.get(), &s, a.aod, &uw, &uo3), 0);
    return st;
}

// The vector solver's I stays within 10 % of the scalar I for a molecular
// atmosphere, over the whole spectrum and several geometries.
TEST(DiscomVector, RayleighIntensityCloseToScalar)
{
    const float geoms[][3] = {{30, 0, 0}, {60, 40, 90}, {45, 30, 180}};
    for (const auto& g : geoms) {
        PointArgs a;
        a.aerosol = AER_NONE;
        a.aod = 0.0f;
        a.sza = g[0];
        a.vza = g[1];
        a.raa = g[2];
        auto sc = run_point(a);
        a.polarised = 1;
        auto ve = run_point(a);
        for (int j = 0; j < N_DISC; ++j) {
            const float is = sc->disc.rho_i[0][j];
            const float iv = ve->disc.rho_i[0][j];
            ASSERT_GT(is, 0.0f);
            EXPECT_NEAR(iv / is, 1.0f, 0.10f) << "sza " << g[0] << " wl " << j;
            // Rayleigh light is polarised: Q carries a real signal in the blue.
            if (j < 4) {
                EXPECT_GT(std::fabs(ve->disc.rho_q[0][j]), 1e-3f * iv);
            }
        }
        // Scalar runs leave Q and U at zero.
        for (int j = 0; j < N_DISC; ++j) {
            EXPECT_EQ(sc->disc.rho_q[1][j], 0.0f);
            EXPECT_EQ(sc->disc.rho_u[1][j], 0.0f);
        }
    }
}

// Sun at zenith and nadir view: the scene is symmetric about the vertical,
// so Q and U of the path reflectance vanish (U exactly: only term 0 runs).
TEST(DiscomVector, SunAtZenithNadirViewHasNoPolarisation)
{
    for (int32_t aer : {AER_NONE, AER_MARITIME}) {
        PointArgs a;
        a.aerosol = aer;
        a.sza = 0.0f;
        a.vza = 0.0f;
        a.polarised = 1;
        auto st = run_point(a);
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < N_DISC; ++j) {
                EXPECT_EQ(st->disc.rho_u[r][j], 0.0f);
                EXPECT_LT(std::fabs(st->disc.rho_q[r][j]), 1e-6f * (1e-3f + st->disc.rho_i[1][j]));
            }
        EXPECT_GT(st->disc.rho_i[1][0], 0.0f);
    }
}

// Reciprocity of the polarised intensity for a molecular atmosphere: swapping
// the sun and view zenith angles in the principal plane leaves I unchanged.
TEST(DiscomVector, RayleighIntensityIsReciprocal)
{
    for (float raa : {0.0f, 180.0f}) {
        PointArgs a;
        a.aerosol = AER_NONE;
        a.aod = 0.0f;
        a.polarised = 1;
        a.raa = raa;
        a.sza = 25.0f;
        a.vza = 50.0f;
        auto p = run_point(a);
        a.sza = 50.0f;
        a.vza = 25.0f;
        auto q = run_point(a);
        for (int j = 0; j < 8; ++j) {
            // rho = pi L / (mu_s E): reciprocal quantity is rho itself.
            EXPECT_NEAR(p->disc.rho_i[0][j] / q->disc.rho_i[0][j], 1.0f, 0.005f)
                << "raa " << raa << " wl " << j;
        }
    }
}

// Outside the principal plane U is nonzero and changes sign with the azimuth.
TEST(DiscomVector, StokesUOddInRelativeAzimuth)
{
    PointArgs a;
    a.aerosol = AER_NONE;
    a.aod = 0.0f;
    a.polarised = 1;
    a.sza = 40.0f;
    a.vza = 30.0f;
    a.raa = 60.0f;
    auto p = run_point(a);
    a.raa = 300.0f;
    auto m = run_point(a);
    for (int j = 0; j < 4; ++j) {
        EXPECT_GT(std::fabs(p->disc.rho_u[0][j]), 1e-4f);
        EXPECT_NEAR(p->disc.rho_u[0][j], -m->disc.rho_u[0][j], 1e-5f);
        EXPECT_NEAR(p->disc.rho_q[0][j], m->disc.rho_q[0][j], 1e-5f);
        EXPECT_NEAR(p->disc.rho_i[0][j], m->disc.rho_i[0][j], 1e-5f);
    }
}

// Path reflectance grows and transmittances fall with AOD for a weakly
// absorbing aerosol, in both solvers.
TEST(DiscomVector, PathReflectanceGrowsWithAod)
{
    for (int32_t pol : {0, 1}) {
        PointArgs a;
        a.aerosol = AER_MARITIME;
        a.polarised = pol;
        a.aod = 0.1f;
        auto lo = run_point(a);
        a.aod = 0.5f;
        auto hi = run_point(a);
        for (int j = 0; j < N_DISC; ++j) {
            EXPECT_GT(hi->disc.rho_i[1][j], lo->disc.rho_i[1][j]) << pol << " " << j;
            EXPECT_GT(hi->disc.rho_i[2][j], lo->disc.rho_i[2][j]);
            EXPECT_LT(hi->disc.t_down_dir[1][j] + hi->disc.t_down_dif[1][j],
                      lo->disc.t_down_dir[1][j] + lo->disc.t_down_dif[1][j]);
            EXPECT_LT(hi->disc.t_up_dir[1][j] + hi->disc.t_up_dif[1][j],
                      lo->disc.t_up_dir[1][j] + lo->disc.t_up_dif[1][j]);
        }
    }
}

// Edge cases of the driver: ground-level sensor, no aerosol, negligible
// aerosol depth.
TEST(Discom, GroundSensorHasNoPathReflectance)
{
    PointArgs a;
    a.alt_code = 0;
    a.altitude = 0.0f;
    for (int32_t pol : {0, 1}) {
        a.polarised = pol;
        auto st = run_point(a);
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < N_DISC; ++j) {
                EXPECT_EQ(st->disc.rho_i[r][j], 0.0f);
                EXPECT_EQ(st->disc.rho_q[r][j], 0.0f);
                EXPECT_EQ(st->disc.rho_u[r][j], 0.0f);
                EXPECT_EQ(st->disc.t_up_dir[r][j], 1.0f);
                EXPECT_EQ(st->disc.t_up_dif[r][j], 0.0f);
            }
        for (int j = 0; j < N_DISC; ++j) {
            EXPECT_EQ(st->disc.tau_ray_below[j], 0.0f);
            EXPECT_LT(st->disc.t_down_dir[1][j], 1.0f);
            EXPECT_GT(st->disc.s_alb[1][j], 0.0f);
        }
    }
}

TEST(Discom, NoAerosolAndNegligibleDepth)
{
    PointArgs a;
    a.aerosol = AER_NONE;
    auto st = run_point(a);
    EXPECT_EQ(st->phase.beta_coef[0], 1.0f);
    EXPECT_EQ(st->phase.beta_coef[1], 0.0f);
    EXPECT_EQ(st->phase.beta_coef[2], 0.1f);
    for (int l = 3; l <= 80; ++l) EXPECT_EQ(st->phase.beta_coef[l], 0.0f);
    for (int j = 0; j < N_DISC; ++j) {
        EXPECT_EQ(st->disc.rho_i[1][j], st->disc.rho_i[0][j]);
        EXPECT_EQ(st->disc.rho_i[2][j], 0.0f);
        EXPECT_EQ(st->disc.wavelength[j], wldisc[j]);
    }
    // A continental aerosol with AOD 5e-7: depth at most 1e-6 everywhere in
    // the visible, so rows 1 and 0 agree there and row 2 stays 0.
    a.aerosol = AER_CONTINENTAL;
    a.aod = 5e-7f;
    a.polarised = 1;
    auto t = run_point(a);
    for (int j = 0; j < N_DISC; ++j) {
        if (t->aer.ext[j] * a.aod > 1e-6f) continue;
        EXPECT_EQ(t->disc.rho_i[1][j], t->disc.rho_i[0][j]);
        EXPECT_EQ(t->disc.rho_q[1][j], t->disc.rho_q[0][j]);
        EXPECT_EQ(t->disc.rho_i[2][j], 0.0f);
    }
}

// Aircraft: Rayleigh depth below the sensor is a fraction of the column,
// and the sensor sees less path radiance than a satellite.
TEST(Discom, AircraftSeesPartOfTheColumn)
{
    PointArgs a;
    a.alt_code = 2;
    a.altitude = 3.0f;
    for (int32_t pol : {0, 1}) {
        a.polarised = pol;
        auto air = run_point(a);
        PointArgs s = a;
        s.alt_code = 4;
        s.altitude = 1000.0f;
        auto sat = run_point(s);
        for (int j = 0; j < N_DISC; ++j) {
            EXPECT_NEAR(air->disc.tau_ray_below[j], air->disc.tau_ray[j] * air->ftray, 1e-6f);
            EXPECT_LT(air->disc.tau_ray_below[j], air->disc.tau_ray[j]);
            EXPECT_TRUE(std::isfinite(air->disc.rho_i[1][j]));
            if (j < 14) {
                EXPECT_LT(air->disc.rho_i[1][j], sat->disc.rho_i[1][j]);
            }
        }
    }
}

// Expert overrides: a fixed Rayleigh depth at every wavelength and a changed
// depolarisation factor; without them the state keeps the computed values.
TEST(Discom, ExpertOverrides)
{
    PointArgs a;
    a.aerosol = AER_NONE;
    DiscomPointSetup ov{};
    ov.fixed_tau_ray = 1;
    ov.tau_ray = 0.25f;
    auto fixed = run_point(a, &ov);
    for (int j = 0; j < N_DISC; ++j) EXPECT_EQ(fixed->disc.tau_ray[j], 0.25f);
    EXPECT_NEAR(fixed->disc.rho_i[0][0], fixed->disc.rho_i[0][19], 1e-7f);

    auto plain = run_point(a);
    EXPECT_EQ(plain->tau_ray_fixed, 0);
    EXPECT_NEAR(plain->depol, 0.0279f, 1e-9f);
    float tau550 = 0.0f;
    sixs_odrayl(plain.get(), 0.55f, &tau550);
    EXPECT_EQ(plain->disc.tau_ray[7], tau550);

    DiscomPointSetup dp{};
    dp.fixed_depol = 1;
    dp.depol = 0.0f;
    auto nodepol = run_point(a, &dp);
    EXPECT_EQ(nodepol->depol, 0.0f);
    // Less depolarisation: a smaller King factor, hence a smaller depth.
    EXPECT_LT(nodepol->disc.tau_ray[7], plain->disc.tau_ray[7]);
}

// The aerosol phase matrix per model.
TEST(Discom, AerosolPhaseMatrix)
{
    RtState st{};
    sixs_init_atmosphere(&st, ATM_US62);
    float x[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, x, w);

    set_aerosol_phase_matrix(&st, AER_DESERT, 4);
    EXPECT_EQ(std::memcmp(st.phase.pha, aerosol_bdm_pha[4], sizeof st.phase.pha), 0);
    EXPECT_EQ(std::memcmp(st.phase.uha, aerosol_bdm_uha[4], sizeof st.phase.uha), 0);

    for (int k = 0; k < N_QUAD; ++k) st.aer.mie_phase[3][k] = 0.5f + k;
    set_aerosol_phase_matrix(&st, AER_CUSTOM, 3);
    for (int k = 0; k < N_QUAD; ++k) {
        EXPECT_EQ(st.phase.pha[k], 0.5f + k);
        EXPECT_EQ(st.phase.qha[k], 0.0f);
        EXPECT_EQ(st.phase.uha[k], 0.0f);
    }
    set_aerosol_phase_matrix(&st, AER_NONE, 3);
    for (int k = 0; k < N_QUAD; ++k) EXPECT_EQ(st.phase.pha[k], 0.0f);

    // A mixture's matrix is a weighted mean with weights summing to 1: at
    // every angle its phase function lies within the range of the components
    // present in it, and so does its integral.
    const float(*const comp[4])[N_QUAD] = {aerosol_dust_pha, aerosol_wate_pha, aerosol_ocea_pha,
                                           aerosol_soot_pha};
    for (int32_t model : {AER_CONTINENTAL, AER_MARITIME, AER_URBAN}) {
        const int r = aerosol_mix_row(model);
        for (int j : {0, 7, 19}) {
            set_aerosol_phase_matrix(&st, model, j);
            double integral = 0.0, imin = 1e30, imax = -1e30;
            for (int c = 0; c < 4; ++c) {
                if (!(aerosol_std_mix[r][c] > 0.0f)) continue;
                double ic = 0.0;
                for (int k = 0; k < N_QUAD; ++k) ic += double(w[k]) * comp[c][j][k];
                imin = std::min(imin, ic);
                imax = std::max(imax, ic);
            }
            for (int k = 0; k < N_QUAD; ++k) {
                integral += double(w[k]) * st.phase.pha[k];
                float lo = 1e30f, hi = -1e30f;
                for (int c = 0; c < 4; ++c) {
                    if (!(aerosol_std_mix[r][c] > 0.0f)) continue;
                    lo = std::min(lo, comp[c][j][k]);
                    hi = std::max(hi, comp[c][j][k]);
                }
                EXPECT_GE(st.phase.pha[k], lo * (1.0f - 1e-5f)) << model << " " << j << " " << k;
                EXPECT_LE(st.phase.pha[k], hi * (1.0f + 1e-5f)) << model << " " << j << " " << k;
            }
            EXPECT_GE(integral, imin * (1.0 - 1e-5));
            EXPECT_LE(integral, imax * (1.0 + 1e-5));
        }
    }
    // Maritime mixes water-soluble and oceanic only: at backscatter the
    // value lies between those two components.
    set_aerosol_phase_matrix(&st, AER_MARITIME, 7);
    const float lo = std::min(aerosol_wate_pha[7][0], aerosol_ocea_pha[7][0]);
    const float hi = std::max(aerosol_wate_pha[7][0], aerosol_ocea_pha[7][0]);
    EXPECT_GE(st.phase.pha[0], lo);
    EXPECT_LE(st.phase.pha[0], hi);
}

// Kernels: at term 0 the T family vanishes; U gets no source there.  With
// null Q and U arrays the intensity is produced bit for bit as with them.
TEST(Discom, PolarisedKernelsAndOptionalOutputs)
{
    RtState st{};
    sixs_init_atmosphere(&st, ATM_US62);
    const int mu = 25, nd = 2 * mu + 1;
    std::vector<float> rm(nd), gb(nd);
    setup_rm_gb(0.8f, 0.9f, mu, rm.data(), gb.data());
    set_aerosol_phase_matrix(&st, AER_CONTINENTAL, 7);
    float coeff = 1.0f;
    sixs_trunca(&st, 1, &coeff);
    const size_t np = size_t(sixs_kernel_p_size(st.n_quad, mu));
    const size_t nb = size_t(sixs_kernel_b_size(mu));
    std::vector<double> X(nd), Xr(nd), Xt(nd), P(np), R(np), T(np);
    std::vector<double> k6[6];
    for (auto& k : k6) k.assign(nb, 0.0);
    const KernelPolArrays arrays{X.data(),     Xr.data(),    Xt.data(),    P.data(),
                                 R.data(),     T.data(),     k6[0].data(), k6[1].data(),
                                 k6[2].data(), k6[3].data(), k6[4].data(), k6[5].data()};
    sixs_kernelpol(&st, 0, mu, rm.data(), arrays);
    for (double v : T) EXPECT_EQ(v, 0.0);
    for (double v : k6[2]) EXPECT_EQ(v, 0.0);  // gt
    for (int j = 1; j < mu; ++j) {
        EXPECT_NEAR(Xr[mu + j],
                    3.0 * (1.0 - double(rm[mu + j]) * rm[mu + j]) / (2.0 * std::sqrt(6.0)), 1e-15);
        EXPECT_EQ(X[mu + j], X[mu - j]);
    }
    // Term 1: the same sums directly over l agree with the kernel arrays.
    sixs_kernelpol(&st, 1, mu, rm.data(), arrays);
    for (int j : {0, 3, mu}) {
        for (int k : {-mu, -7, 0, 5, mu}) {
            double bp = 0.0, gt = 0.0, art = 0.0;
            for (int l = 1; l <= st.n_quad - 3; ++l) {
                const size_t row = size_t(l + 1) * nd;
                bp += st.phase.beta_coef[l] * P[row + mu + j] * P[row + mu + k];
                gt += st.phase.gamma_coef[l] * P[row + mu + j] * T[row + mu + k];
                art += st.phase.alpha_coef[l] * T[row + mu + j] * R[row + mu + k] +
                       st.phase.zeta_coef[l] * R[row + mu + j] * T[row + mu + k];
            }
            const size_t e = size_t(j) * nd + mu + k;
            EXPECT_NEAR(k6[0][e], bp, 1e-12 * (1.0 + std::fabs(bp)));
            EXPECT_NEAR(k6[2][e], gt, 1e-12 * (1.0 + std::fabs(gt)));
            EXPECT_NEAR(k6[4][e], art, 1e-12 * (1.0 + std::fabs(art)));
        }
    }

    std::vector<float> i1(nd, 0.0f), q1(nd, 0.0f), u1(nd, 0.0f), i2(nd, 0.0f);
    const float rp = 1.0f;
    const OsColumn column{0.3f, 0.1f, 0.95f, 0.3f, 0.1f, 1000.0f};
    const OsDirections dirs{rp, mu, 1, rm.data(), gb.data(), &rp};
    sixs_ospol(&st, column, 30, dirs, {i1.data(), q1.data(), u1.data()});
    sixs_ospol(&st, column, 30, dirs, {i2.data(), nullptr, nullptr});
    EXPECT_EQ(std::memcmp(i1.data(), i2.data(), nd * sizeof(float)), 0);
    EXPECT_GT(i1[0], 0.0f);
    EXPECT_NE(u1[0], 0.0f);
}

// Spectral interpolation.
TEST(DiscomInterp, IntervalsAndRules)
{
    EXPECT_EQ(interp_interval(wldisc, 0.30f), 0);
    EXPECT_EQ(interp_interval(wldisc, 0.35f), 0);
    EXPECT_EQ(interp_interval(wldisc, 0.55f), 6);
    EXPECT_EQ(interp_interval(wldisc, 0.5500001f), 7);
    EXPECT_EQ(interp_interval(wldisc, 3.75f), 18);
    EXPECT_EQ(interp_interval(wldisc, 4.0f), 18);

    const float l1 = 0.5f, l2 = 0.6f, L = std::log(l2 / l1);
    // Power law through both nodes.
    EXPECT_NEAR(log_interp(2.0f, 1.0f, l1, L, 0.6f), 1.0f, 1e-6f);
    const float mid = std::sqrt(l1 * l2);
    EXPECT_NEAR(log_interp(2.0f, 1.0f, l1, L, mid), std::sqrt(2.0f), 1e-5f);
    // A zero node: linear in ln(wl).
    EXPECT_NEAR(log_interp(0.0f, 1.0f, l1, L, mid), 0.5f, 1e-6f);
    // Opposite signs: linear in wl.
    EXPECT_NEAR(signed_interp(-0.01f, 0.03f, l1, l2, 0.55f), 0.01f, 1e-7f);
    // Small magnitude: linear in wl.
    EXPECT_NEAR(signed_interp(0.0005f, 0.01f, l1, l2, 0.55f), 0.00525f, 1e-7f);
    // Same sign, large enough: power law.
    EXPECT_NEAR(signed_interp(-0.02f, -0.01f, l1, l2, mid), -0.02f / std::sqrt(2.0f), 1e-6f);
}

TEST(DiscomInterp, DiscreteNodesAndExtrapolation)
{
    PointArgs a;
    a.polarised = 1;
    auto st = run_point(a);
    const auto& d = st->disc;
    float rho, ray, td, tu, s, tr, ta, tdir;
    sixs_interp_components(st.get(), a.aerosol, 0.55f, a.aod, &rho, &ray, &td, &tu, &s, &tr, &ta,
                           &tdir);
    EXPECT_NEAR(rho, d.rho_i[1][7], 1e-6f * d.rho_i[1][7]);
    EXPECT_NEAR(ray, d.rho_i[0][7], 1e-6f * d.rho_i[0][7]);
    EXPECT_NEAR(td, d.t_down_dir[1][7] + d.t_down_dif[1][7], 2e-6f);
    EXPECT_NEAR(tu, d.t_up_dir[1][7] + d.t_up_dif[1][7], 2e-6f);
    EXPECT_NEAR(s, d.s_alb[1][7], 1e-6f);
    EXPECT_NEAR(tr, d.tau_ray[7], 1e-7f);
    EXPECT_NEAR(ta, a.aod, 1e-6f);
    EXPECT_NEAR(tdir, d.t_down_dir[1][7], 1e-6f);
    float q, u, qr, ur;
    sixs_interp_polar_components(st.get(), 0.55f, &q, &u, &qr, &ur);
    EXPECT_NEAR(q, d.rho_q[1][7], 1e-6f * std::fabs(d.rho_q[1][7]) + 1e-9f);
    EXPECT_NEAR(qr, d.rho_q[0][7], 1e-6f * std::fabs(d.rho_q[0][7]) + 1e-9f);

    // Below 0.35 um: the 0.35-0.40 power law continued.
    sixs_interp_components(st.get(), a.aerosol, 0.30f, a.aod, &rho, &ray, &td, &tu, &s, nullptr,
                           nullptr, nullptr);
    const float p = std::log(d.rho_i[0][1] / d.rho_i[0][0]) / std::log(0.40f / 0.35f);
    EXPECT_NEAR(ray, d.rho_i[0][0] * std::pow(0.30f / 0.35f, p), 1e-5f * ray);
    EXPECT_GT(ray, d.rho_i[0][0]);
    // Above 3.75 um: the last interval continued.
    sixs_interp_components(st.get(), a.aerosol, 4.0f, a.aod, &rho, &ray, &td, &tu, &s, nullptr,
                           nullptr, nullptr);
    EXPECT_LT(ray, d.rho_i[0][19]);
    EXPECT_TRUE(std::isfinite(rho) && std::isfinite(td) && std::isfinite(tu));

    // Missing optional outputs are allowed; defaults when nothing is known.
    sixs_interp_components(st.get(), a.aerosol, 0.7f, a.aod, &rho, nullptr, &td, &tu, &s, nullptr,
                           nullptr, nullptr);
    sixs_interp_polar_components(st.get(), 0.7f, nullptr, nullptr, nullptr, nullptr);
}

// The gas-weighted element: the Rayleigh part sees every gas but water
// vapour, at 0.55 um only ozone absorbs.
TEST(DiscomInterp, LutElement)
{
    PointArgs a;
    auto st = run_point(a);
    const float mu_s = std::cos(30.0f * 3.1415927f / 180.0f);
    LutElement el{};
    interp_lut_element(st.get(), 4, a.aerosol, 0.55f, a.aod, mu_s, 1.0f, 2.0f, 300.0f, 1, 0, &el);
    EXPECT_LT(el.tgas_sun, 1.0f);
    EXPECT_LT(el.tgas_total, el.tgas_sun);
    float rho, ray, td, tu, s, tdir;
    sixs_interp_components(st.get(), a.aerosol, 0.55f, a.aod, &rho, &ray, &td, &tu, &s, nullptr,
                           nullptr, &tdir);
    EXPECT_NEAR(el.R_atm, rho * el.tgas_total, 1e-6f);
    EXPECT_NEAR(el.T_down, td * el.tgas_sun, 1e-6f);
    EXPECT_NEAR(el.T_up, tu * el.tgas_total / el.tgas_sun, 1e-6f);
    EXPECT_EQ(el.s_alb, s);
    EXPECT_NEAR(el.T_down_dir, tdir * el.tgas_sun, 1e-6f);
    EXPECT_EQ(el.R_atm_q, 0.0f);
    // In the 0.94 um water band the aerosol part sees half the column.
    LutElement w{};
    interp_lut_element(st.get(), 4, a.aerosol, 0.94f, a.aod, mu_s, 1.0f, 2.0f, 300.0f, 0, 0, &w);
    EXPECT_LT(w.tgas_total, 0.9f);
    EXPECT_EQ(w.T_down_dir, w.tgas_sun);
}

}  // namespace

// Kernels taken from the per-thread store equal freshly computed ones, bit
// for bit, whatever the order of phase functions, grids and terms asked for:
// a kernel from another wavelength or grid must never be handed back.
TEST(Discom, SharedKernelsEqualFreshOnes)
{
    RtState st{};
    sixs_init_atmosphere(&st, ATM_US62);
    const int mu = 25, nd = 2 * mu + 1;
    std::vector<float> view(nd), sun(nd), gb(nd);
    setup_rm_gb(0.8f, 0.9f, mu, view.data(), gb.data());
    setup_rm_gb(0.8f, 0.8f, mu, sun.data(), gb.data());
    const size_t np = size_t(sixs_kernel_p_size(st.n_quad, mu));
    const size_t nb = size_t(sixs_kernel_b_size(mu));
    struct Ask {
        int wavelength;
        const std::vector<float>* grid;
        int s;
    };
    // Repeats of one phase function and grid, a second grid, another phase
    // function, then back to the first one.
    const Ask asks[] = {{7, &view, 0}, {7, &view, 1}, {7, &view, 4},  {7, &view, 0},
                        {7, &sun, 0},  {7, &view, 4}, {12, &view, 0}, {12, &view, 4},
                        {7, &view, 1}, {7, &view, 0}, {7, &sun, 0},   {12, &sun, 0}};
    std::vector<double> X(nd), P(np), B(nb), Xf(nd), Pf(np), Bf(nb);
    for (const Ask& a : asks) {
        set_aerosol_phase_matrix(&st, AER_CONTINENTAL, a.wavelength);
        float coeff = 0.0f;
        sixs_trunca(&st, 0, &coeff);
        std::fill(X.begin(), X.end(), -1.0);
        std::fill(B.begin(), B.end(), -1.0);
        std::fill(Pf.begin(), Pf.end(), 0.0);
        sixs_kernel_shared(&st, a.s, mu, a.grid->data(), X.data(), P.data(), B.data());
        sixs_kernel(&st, a.s, mu, a.grid->data(), Xf.data(), Pf.data(), Bf.data());
        EXPECT_EQ(std::memcmp(B.data(), Bf.data(), nb * sizeof(double)), 0)
            << a.wavelength << " " << a.s;
        // The solvers read X up to term 2.
        if (a.s <= 2) {
            EXPECT_EQ(std::memcmp(X.data(), Xf.data(), nd * sizeof(double)), 0);
        }
    }
}
