// Aerosol models (mixtures, desert, no aerosol) and the custom Mie aerosol.
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "rt/aerosol.h"
#include "rt/aerosol_tables.h"
#include "rt/atmosphere.h"
#include "rt/gauss.h"
#include "rt/mie.h"

namespace {

std::unique_ptr<RtState> new_state()
{
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    sixs_init_atmosphere(st.get(), 1);
    return st;
}

const float* const kExt[4] = {aerosol_dust_ext, aerosol_wate_ext, aerosol_ocea_ext,
                              aerosol_soot_ext};
const float* const kSca[4] = {aerosol_dust_sca, aerosol_wate_sca, aerosol_ocea_sca,
                              aerosol_soot_sca};

}  // namespace

// Extinction normalised at 550 nm and the single-scattering albedo of each
// mixture are the number-weighted sums of the component cross sections.
TEST(OpticsAerosol, MixturesAndDesertAt550)
{
    const struct {
        int code;
        int row;
        double ssa550;
    } cases[] = {
        {1, 0, 0.0}, {2, 1, 0.0}, {3, 2, 0.0}, {4, 0, 0.0}, {7, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto st = new_state();
        sixs_aerosol_init(st.get(), c.code, 0.2f);
        EXPECT_EQ(aerosol_mix_row(c.code), c.row);
        double n[4], total = 0;
        for (int k = 0; k < 4; ++k) {
            const double mix = aerosol_std_mix[c.row][k];
            n[k] = mix > 0 ? mix / aerosol_component_vi[k] : 0.0;
            total += n[k];
        }
        double f[4];
        aerosol_number_fractions(c.code, f);
        for (int j = 0; j < N_DISC; ++j) {
            double e = 0, s = 0, e7 = 0;
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(f[k], n[k] / total, 1e-15);
                e += n[k] / total * kExt[k][j];
                s += n[k] / total * kSca[k][j];
                e7 += n[k] / total * kExt[k][7];
            }
            EXPECT_NEAR(st->aer.ext[j], e / e7, 2e-6 * e / e7) << j;
            EXPECT_NEAR(st->aer.ssa[j], s / e, 2e-6) << j;
        }
        EXPECT_NEAR(st->aer.ext[7], 1.0f, 1e-7f);
        EXPECT_GT(st->aer.ssa[7], 0.5f);
        EXPECT_LE(st->aer.ssa[7], 1.0f);
    }
    // Maritime has no dust-like or soot part.
    double f[4];
    aerosol_number_fractions(2, f);
    EXPECT_EQ(f[0], 0.0);
    EXPECT_EQ(f[3], 0.0);
    // Telling values: continental ssa(550) ~0.89, maritime ~0.99.
    auto st = new_state();
    sixs_aerosol_init(st.get(), 1, 0.2f);
    EXPECT_NEAR(st->aer.ssa[7], 0.89, 0.01);
    sixs_aerosol_init(st.get(), 2, 0.2f);
    EXPECT_NEAR(st->aer.ssa[7], 0.99, 0.01);
    EXPECT_LT(st->aer.ext[19], st->aer.ext[0]);

    sixs_aerosol_init(st.get(), 5, 0.3f);
    EXPECT_EQ(st->aer.ext[7], 1.0f);
    EXPECT_EQ(st->aer.ssa[7], 0.07217911f / 0.07475012f);
    EXPECT_EQ(st->aer.ext[0], aerosol_bdm_ext[0] / aerosol_bdm_ext[7]);
}

TEST(OpticsAerosol, NoAerosolAndCustomRecord)
{
    const struct {
        int code;
        float aod;
    } cases[] = {{0, 0.5f}, {0, 0.0f}, {1, 0.0f}, {5, -1.0f}, {9, 0.0f}, {3, NAN}};
    for (const auto& c : cases) {
        auto st = new_state();
        std::memset(&st->aer, 0x7f, sizeof st->aer);
        sixs_aerosol_init(st.get(), c.code, c.aod);
        for (int j = 0; j < N_DISC; ++j) {
            EXPECT_EQ(st->aer.ext[j], j == 7 ? 1.0f : 0.0f) << c.code << ' ' << j;
            EXPECT_EQ(st->aer.ssa[j], 0.0f);
            EXPECT_EQ(st->aer.mie_phase[j][41], 0.0f);
        }
    }
    // Code 9 with a positive AOD keeps what the Mie initialisation stored.
    auto st = new_state();
    std::memset(&st->aer, 0x3c, sizeof st->aer);
    const AerosolOptics before = st->aer;
    sixs_aerosol_init(st.get(), 9, 0.4f);
    EXPECT_EQ(std::memcmp(&before, &st->aer, sizeof before), 0);
    sixs_aerosol_init(nullptr, 1, 0.1f);  // ignored
}

// Mie efficiencies against closed forms and published values.
TEST(OpticsMie, SingleSphere)
{
    float mu[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, mu, w);
    double p11[N_QUAD];

    // Non-absorbing sphere m = 1.55, x = 2 pi 0.525 / 0.6328.
    const double x = 2.0 * 3.141592653589793 * 0.525 / 0.6328;
    double qe = 0, qs = 0;
    exscphase(x, 1.55, 0.0, &qe, &qs, p11, N_QUAD, mu);
    EXPECT_NEAR(qe, 3.10543, 2e-5);
    EXPECT_NEAR(qs, 3.10543, 2e-5);
    EXPECT_NEAR(4.0 * p11[0], 2.92534, 2e-5);  // backscattering efficiency

    // Phase function integrates to Q_sca / 2 over mu; extinction tends to 2.
    const struct {
        double x, nr, ni, qext_min, qext_max;
    } cases[] = {
        {0.5, 1.33, 0.0, 0.0, 0.1}, {3.0, 1.5, 0.01, 1.0, 4.5},    {8.0, 1.45, 0.1, 1.5, 3.5},
        {15.0, 1.6, 0.0, 1.5, 3.5}, {300.0, 1.33, 0.0, 1.95, 2.1}, {450.0, 1.5, 0.5, 1.95, 2.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        exscphase(c.x, c.nr, c.ni, &qe, &qs, p11, N_QUAD, mu);
        EXPECT_GT(qe, c.qext_min);
        EXPECT_LT(qe, c.qext_max);
        EXPECT_LE(qs, qe * (1 + 1e-12));
        if (c.ni == 0.0) {
            EXPECT_NEAR(qs / qe, 1.0, 1e-9);
        }
        if (c.x <= 15.0) {
            double integral = 0;
            for (int k = 0; k < N_QUAD; ++k) integral += w[k] * p11[k];
            EXPECT_NEAR(integral, qs / 2.0, 2e-3 * qs);
        }
        for (int k = 0; k < N_QUAD; ++k) ASSERT_GT(p11[k], 0.0) << k;
    }

    // Small-particle limit: Rayleigh scattering and absorption.
    const double xs = 0.01;
    const std::complex<double> m(1.5, 0.02);
    const std::complex<double> pol = (m * m - 1.0) / (m * m + 2.0);
    exscphase(xs, m.real(), m.imag(), &qe, &qs, p11, N_QUAD, mu);
    const double qs_ray = 8.0 / 3.0 * std::pow(xs, 4) * std::norm(pol);
    const double qa_ray = 4.0 * xs * pol.imag();
    EXPECT_NEAR(qs, qs_ray, 1e-3 * qs_ray);
    EXPECT_NEAR(qe - qs, qa_ray, 1e-3 * qa_ray);
    for (int k = 0; k < N_QUAD; ++k)
        EXPECT_NEAR(4.0 * p11[k] / qs, 0.75 * (1.0 + mu[k] * mu[k]), 1e-3) << k;
}

TEST(OpticsMie, SizeDistribution)
{
    float mu[N_QUAD], w[N_QUAD];
    sixs_gauss_setup(N_QUAD, mu, w);

    // Tiny narrow distribution: Rayleigh phase function, no absorption.
    auto st = new_state();
    sixs_mie_init(st.get(), 0.001, 1.01, 1.5, 0.0);
    EXPECT_EQ(st->aer.ext[7], 1.0f);
    for (int j = 0; j < N_DISC; ++j) {
        EXPECT_NEAR(st->aer.ssa[j], 1.0f, 1e-5f) << j;
        for (int k = 0; k < N_QUAD; ++k)
            EXPECT_NEAR(st->aer.mie_phase[j][k], 0.75f * (1.0f + mu[k] * mu[k]), 2e-3f)
                << j << ' ' << k;
    }
    // lambda^-4 extinction.
    EXPECT_NEAR(st->aer.ext[0], std::pow(0.55 / 0.35, 4), 0.01 * std::pow(0.55 / 0.35, 4));

    // Accumulation-mode aerosol: normalised, absorbing, phase mean 1 where
    // the forward peak is resolved; independent of everything but the inputs.
    auto a = new_state();
    auto b = new_state();
    sixs_aerosol_init(b.get(), 0, 0.0f);
    sixs_mie_init(a.get(), 0.1, 2.0, 1.45, 0.01);
    sixs_mie_init(b.get(), 0.1, 2.0, 1.45, 0.01);
    EXPECT_EQ(std::memcmp(&a->aer, &b->aer, sizeof a->aer), 0);
    EXPECT_EQ(a->aer.ext[7], 1.0f);
    for (int j = 0; j < N_DISC; ++j) {
        EXPECT_GT(a->aer.ssa[j], 0.7f) << j;
        EXPECT_LT(a->aer.ssa[j], 1.0f) << j;
        if (j > 0) {
            EXPECT_LT(a->aer.ext[j], a->aer.ext[j - 1]) << j;
        }
    }
    for (int j : {7, 13, 19}) {
        double mean = 0;
        for (int k = 0; k < N_QUAD; ++k) mean += 0.5 * w[k] * a->aer.mie_phase[j][k];
        EXPECT_NEAR(mean, 1.0, 0.02) << j;
        EXPECT_GT(a->aer.mie_phase[j][82], a->aer.mie_phase[j][0]);
    }
    // Inputs outside the distribution's domain leave the record alone.
    const AerosolOptics kept = a->aer;
    const double bad[][4] = {{0.0, 2.0, 1.5, 0.0}, {-0.1, 2.0, 1.5, 0.0}, {0.1, 1.0, 1.5, 0.0},
                             {0.1, 0.5, 1.5, 0.0}, {NAN, 2.0, 1.5, 0.0},  {0.1, 2.0, NAN, 0.0}};
    for (const auto& in : bad) {
        sixs_mie_init(a.get(), in[0], in[1], in[2], in[3]);
        EXPECT_EQ(std::memcmp(&kept, &a->aer, sizeof kept), 0) << in[0] << ' ' << in[1];
    }
    // Non-absorbing coarse particles reaching beyond 25 um.
    sixs_mie_init(a.get(), 10.0, 2.5, 1.33, 0.0);
    EXPECT_EQ(a->aer.ext[7], 1.0f);
    for (int j = 0; j < N_DISC; ++j) EXPECT_NEAR(a->aer.ssa[j], 1.0f, 1e-5f) << j;
}

// The optics of repeated inputs are kept for the next run: inputs that
// differ in any one of the four get their own optics, and going back to
// earlier inputs gives their optics again.
TEST(OpticsMie, EachInputGetsItsOwnOptics)
{
    const double base[4] = {0.2, 1.8, 1.5, 0.01};
    auto first = new_state();
    sixs_mie_init(first.get(), base[0], base[1], base[2], base[3]);
    for (int i = 0; i < 4; ++i) {
        double in[4] = {base[0], base[1], base[2], base[3]};
        in[i] *= 1.1;
        auto other = new_state();
        sixs_mie_init(other.get(), in[0], in[1], in[2], in[3]);
        EXPECT_NE(std::memcmp(&first->aer, &other->aer, sizeof first->aer), 0) << i;
        auto again = new_state();
        sixs_mie_init(again.get(), base[0], base[1], base[2], base[3]);
        EXPECT_EQ(std::memcmp(&first->aer, &again->aer, sizeof first->aer), 0) << i;
    }
}
