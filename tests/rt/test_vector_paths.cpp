// The solvers' inner loops run in 8-, 4- or 2-wide vectors depending on the
// processor.  Every path must give the same bits: the LUT file may not depend
// on the machine that computed it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rt/aerosol.h"
#include "rt/atmosphere.h"
#include "rt/discom.h"
#include "rt/gauss.h"
#include "rt/kernel.h"
#include "rt/rt.h"
#include "rt/trunca.h"
#include "rt/vec4.h"

namespace {

// Caps the vector width for the lifetime of the object.
struct LaneCap {
    // The initialiser reads the global before the body overwrites it, so saved holds the earlier
    // cap and the destructor can put it back, even when the scope is left early.
    explicit LaneCap(int32_t lanes) : saved(vec_lane_cap) { vec_lane_cap = lanes; }
    ~LaneCap() { vec_lane_cap = saved; }
    int32_t saved;
};

// The widest comes first: entry 0 of each result list is the reference, and the same index finds
// the cap to print on a failure.
const int32_t kCaps[] = {8, 4, 2};

// Solves one geometry, angles in degrees, under whatever cap the caller has set. The result is
// returned by value because the state is freed on return.
DiscreteRtResult run_point(int32_t aerosol, int32_t polarised, int32_t alt_code, float sza,
                           float vza, float raa, float aod)
{
    DiscomPointSetup s{};
    s.atmosphere = ATM_US62;
    s.aerosol = aerosol;
    s.mie_r_mode = 0.3;
    s.mie_sigma_g = 1.8;
    s.mie_n_r = 1.5;
    s.mie_n_i = 0.01;
    s.alt_code = alt_code;
    // Only alt_code 2 gets the 3 km altitude; the other cases use 1000 km.
    s.altitude_km = alt_code == 2 ? 3.0f : 1000.0f;
    s.mu_s = std::cos(sza * 3.1415927f / 180.0f);
    s.mu_v = std::cos(vza * 3.1415927f / 180.0f);
    s.raa_rad = raa * 3.1415927f / 180.0f;
    s.polarised = polarised;
    // Each run gets a new state, so no width starts from arrays that another width filled.
    auto st = std::make_unique<RtState>();
    float uw = 0.0f, uo3 = 0.0f;
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. After
    // a failure the result is still returned and compared.
    EXPECT_EQ(discom_run_point(st.get(), &s, aod, &uw, &uo3), 0);
    return st->disc;
}

TEST(VectorPaths, SolversGiveTheSameBitsAtEveryWidth)
{
    struct Case {
        const char* name;
        int32_t aerosol, polarised, alt_code;
        float sza, vza, raa, aod;
    };
    const Case cases[] = {
        {"scalar continental", AER_CONTINENTAL, 0, 4, 30.0f, 0.0f, 0.0f, 0.2f},
        {"scalar custom, oblique", AER_CUSTOM, 0, 4, 55.0f, 35.0f, 120.0f, 0.8f},
        {"scalar aircraft", AER_MARITIME, 0, 2, 40.0f, 20.0f, 60.0f, 0.3f},
        {"polarised desert", AER_DESERT, 1, 4, 35.0f, 25.0f, 150.0f, 0.5f},
        {"polarised aircraft", AER_URBAN, 1, 2, 20.0f, 10.0f, 30.0f, 0.1f},
    };
    for (const Case& c : cases) {
        std::vector<DiscreteRtResult> out;
        for (int32_t cap : kCaps) {
            // The cap must be in place before run_point starts; it is restored at the end of each
            // pass.
            LaneCap lc(cap);
            out.push_back(
                run_point(c.aerosol, c.polarised, c.alt_code, c.sza, c.vza, c.raa, c.aod));
        }
        // memcmp covers every byte of the struct, so fields the solver leaves unwritten must match
        // too.
        for (size_t i = 1; i < out.size(); ++i)
            EXPECT_EQ(std::memcmp(&out[0], &out[i], sizeof(DiscreteRtResult)), 0)
                << c.name << ": " << kCaps[i] << " lanes";
        // Without this, results that were all zero at every width would pass the comparison.
        EXPECT_GT(out[0].rho_i[1][7], 0.0f) << c.name;
    }

    // The aerosol kernels (the solver runs above share them across widths).
    RtState st{};
    sixs_init_atmosphere(&st, ATM_US62);
    set_aerosol_phase_matrix(&st, AER_CONTINENTAL, 9);
    float coeff = 0.0f;
    sixs_trunca(&st, 0, &coeff);
    const int32_t mu = 25, nd = 2 * mu + 1;
    std::vector<float> rm(nd), gb(nd);
    setup_rm_gb(0.8f, 0.9f, mu, rm.data(), gb.data());
    // Read after the setup calls above, because the size depends on st.n_quad.
    const size_t np = size_t(sixs_kernel_p_size(st.n_quad, mu));
    const size_t nb = size_t(sixs_kernel_b_size(mu));
    for (int32_t s : {0, 1, 2, 7, 40}) {
        std::vector<double> X[3], P[3], B[3];
        for (int i = 0; i < 3; ++i) {
            LaneCap lc(kCaps[i]);
            // Zero filling gives cells the kernel does not write the same value at each width.
            X[i].assign(nd, 0.0);
            P[i].assign(np, 0.0);
            B[i].assign(nb, 0.0);
            sixs_kernel(&st, s, mu, rm.data(), X[i].data(), P[i].data(), B[i].data());
        }
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(std::memcmp(B[0].data(), B[i].data(), nb * sizeof(double)), 0) << s;
            EXPECT_EQ(std::memcmp(X[0].data(), X[i].data(), nd * sizeof(double)), 0) << s;
        }
    }
}

// The source sums against their plain form, for grid sizes that fill the
// vector blocks exactly, leave tails of every length, or fit no block at
// all; with per-level kernels (two levels sharing one) and with one kernel
// scaled per level.
TEST(VectorPaths, SourceSumsMatchThePlainSums)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    const int32_t nt = 4;
    // Five levels, 0 to nt: levels 0 and 1 share kernel 0, levels 3 and 4 share kernel 2.
    const int32_t kidx[nt + 1] = {0, 0, 1, 2, 2};
    const double scale[nt + 1] = {0.0, 0.3, 0.71, 1.0, 2.5};
    for (int32_t mu : {2, 3, 7, 8, 9, 16, 17, 24, 25, 31, 33}) {
        const int32_t nd = 2 * mu + 1;
        // One kernel is two mu x mu blocks, the p terms and then the m terms; mu 3 gives 18
        // doubles.
        const int64_t ksz = 2 * int64_t(mu) * mu;
        std::vector<float> gb(nd);
        for (float& g : gb) g = float(0.5 + 0.5 * val(gen));
        gb[size_t(mu + 1)] = 0.0f;  // a direction without weight is left out
        std::vector<double> kern(3 * ksz), I1(size_t(nt + 1) * nd);
        for (double& k : kern) k = val(gen);
        for (double& v : I1) v = val(gen);
        I1[size_t(2 * nd + mu + 1)] = 1e-31;  // small sums are cut
        for (bool scaled : {false, true}) {
            // The plain sums.
            std::vector<double> ref(I1.size(), -7.0);
            for (int32_t i = 0; i <= nt; ++i) {
                const double* kp = kern.data() + (scaled ? 0 : kidx[i] * ksz);
                const double* km = kp + int64_t(mu) * mu;
                // Points at the middle of the row, so irow[j] and irow[-j] are the two opposite
                // directions.
                const double* irow = I1.data() + int64_t(i) * nd + mu;
                for (int32_t k = 1; k <= mu; ++k) {
                    double u = 0.0, d = 0.0;
                    for (int32_t j = 1; j <= mu; ++j) {
                        const double g = gb[size_t(mu + j)];
                        if (g == 0.0) continue;
                        double p = kp[(j - 1) * mu + k - 1];
                        double m = km[(j - 1) * mu + k - 1];
                        if (scaled) {
                            // The kernel is scaled before it meets the intensities. Another order
                            // of products could round differently and break the bit comparison.
                            p = p * scale[i];
                            m = m * scale[i];
                        }
                        u += g * (irow[j] * p + irow[-j] * m);
                        // The downward sum swaps p and m.
                        d += g * (irow[j] * m + irow[-j] * p);
                    }
                    // With mu 2, level 1 has its centre at index 7, so k = 1 fills 8 and 6.
                    ref[size_t(i * nd + mu + k)] = std::fabs(u) < 1e-30 ? 0.0 : u;
                    ref[size_t(i * nd + mu - k)] = std::fabs(d) < 1e-30 ? 0.0 : d;
                }
            }
            for (int32_t cap : kCaps) {
                LaneCap lc(cap);
                // Same filler as ref. The centre cell of each row is never written by the plain
                // sums, so a stray write there shows up.
                std::vector<double> S(I1.size(), -7.0), scratch(2 * size_t(mu));
                sixs_os_source(nt, mu, gb.data(), kern.data(), kidx, I1.data(), S.data(),
                               scratch.data(), 1, scaled ? scale : nullptr);
                // Stricter than ==: a zero of the wrong sign also fails.
                EXPECT_EQ(std::memcmp(S.data(), ref.data(), S.size() * sizeof(double)), 0)
                    << "mu " << mu << (scaled ? " scaled" : "") << ", " << cap << " lanes";
            }
        }
    }
}

}  // namespace
