// The polarised solver against a plain, term-by-term transcription of the
// vector successive-orders method: same kernels and layering, the six source
// sums written out with their combined per-level kernels, no reorganisation.
// Catches sign and index slips in the solver's faster formulation.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "rt/aerosol.h"
#include "rt/atmosphere.h"
#include "rt/discom.h"
#include "rt/gauss.h"
#include "rt/kernel.h"
#include "rt/kernelpol.h"
#include "rt/ospol.h"
#include "rt/rt.h"
#include "rt/trunca.h"

namespace {

// Solves the same scattering problem twice, once with sixs_ospol and once with a slow reference,
// and compares the Stokes values I, Q and U at the sensor. For each Fourier term the reference
// builds sources from the direct beam, integrates them over the layers, then feeds the resulting
// radiances back in as sources of the next order until the orders converge or run out. Field
// carries sources and radiances between these steps: one row per level, directions from -mu to mu,
// with the offset hidden in at(). Both solvers read the same RtState, so its phase coefficients
// and max_order must be set before either runs.
struct Field {
    int nlev, nd, mu;
    std::vector<double> v;
    Field(int nlev_, int mu_) : nlev(nlev_), nd(2 * mu_ + 1), mu(mu_), v(size_t(nlev_) * nd, 0.0) {}
    double& at(int k, int j) { return v[size_t(k) * nd + j + mu]; }
};

void layer_integrate(const std::vector<double>& h, int nt, int mu, const float* rm, Field& S,
                     Field& I, bool cut)
{
    for (int j = 1; j <= mu; ++j) {
        const double m = rm[mu + j];
        double val = 0.0;
        I.at(nt, j) = 0.0;
        for (int i = nt - 1; i >= 0; --i) {
            // Within a layer the source is the line b + a*h, so its attenuated integral has a
            // closed form. A constant source of 1 with f equal to m gives a = 0, b = 1 and d = 1 -
            // exp(-1) = 0.632, and the layer adds 0.316 after the halving.
            const double f = h[i + 1] - h[i];
            const double a = (S.at(i + 1, j) - S.at(i, j)) / f;
            const double b = S.at(i, j) - a * h[i];
            const double c = std::exp(-f / m);
            const double d = 1.0 - c;
            const double x = h[i] - h[i + 1] * c;
            val = c * val + ((b + a * m) * d + a * x) / 2.0;
            // The zeroed value is also what the next level starts from, so a cut radiance does not
            // linger further along the path.
            if (cut && std::fabs(val) < 1e-20) val = 0.0;
            I.at(i, j) = val;
        }
    }
    // Here rm is negative, so exp(f / m) still decays although the exponent has no minus sign. The
    // line is anchored at level i, the far end of the step.
    for (int j = -mu; j <= -1; ++j) {
        const double m = rm[mu + j];
        double val = 0.0;
        I.at(0, j) = 0.0;
        for (int i = 1; i <= nt; ++i) {
            const double f = h[i] - h[i - 1];
            const double c = std::exp(f / m);
            const double d = 1.0 - c;
            const double a = (S.at(i, j) - S.at(i - 1, j)) / f;
            const double b = S.at(i, j) - a * h[i];
            const double x = h[i] - h[i - 1] * c;
            val = c * val + ((b + a * m) * d + a * x) / 2.0;
            if (cut && std::fabs(val) < 1e-20) val = 0.0;
            I.at(i, j) = val;
        }
    }
}

// Stokes I, Q, U at the sensor in the view direction (xl(-mu, 0)).
void reference_ospol(RtState* st, float ta, float tr, float piz, float tap, float trp, float palt,
                     float phi, int nt, int mu, const float* rm, const float* gb, double out[3])
{
    const int nd = 2 * mu + 1;
    const int nq = st->n_quad;
    std::vector<double> h(nt + 1), ch(nt + 1), yd(nt + 1), xd(nt + 1);
    int ntu = nt, iplane = 0;
    // The centre slot of the direction grid holds the sun as a negative cosine, like the downward
    // directions. Index 0 therefore means the incoming beam wherever a kernel is asked for it.
    const double mu_s = -double(rm[mu]);
    // ASSERT_EQ returns from the enclosing function on failure, so this function has to be void
    // and hands its results back through out.
    ASSERT_EQ(sixs_os_layers(st, SIXS_LAYERS_VECTOR, {ta, tr, piz, tap, trp, palt}, nt, mu_s,
                             {h.data(), ch.data(), yd.data(), xd.data()}, &ntu, &iplane),
              0);
    // The layering may settle on a different level count than requested, so everything below,
    // including the Field sizes, must use the returned one.
    nt = ntu;
    // Molecular scattering is described by closed coefficients that depend on the depolarisation
    // factor alone. With 0.0279, am is 0.01415, ron 0.9587 and beta2 0.4794; with 0, ron is 1 and
    // beta2 is 0.5.
    const double dl = st->depol, am = dl / (2.0 - dl), ron = (1.0 - am) / (1.0 + 2.0 * am);
    double beta0 = 1.0;
    const double beta2 = 0.5 * ron, gamma2 = -1.224744871391589 * ron, alpha2 = 3.0 * ron;
    const size_t np_ = size_t(sixs_kernel_p_size(nq, mu)), nb = size_t(sixs_kernel_b_size(mu));
    std::vector<double> X(nd), Xr(nd), Xt(nd), P(np_), R(np_), T(np_);
    std::vector<double> K[6];
    for (auto& k : K) k.assign(nb, 0.0);
    std::vector<double> F[3];
    for (auto& f : F) f.assign(nd, 0.0);
    // The sensor radiances are accumulated over the Fourier terms in float32,
    // as the solver's outputs are.
    float acc[3] = {0.0f, 0.0f, 0.0f};
    out[0] = out[1] = out[2] = 0.0;
    // With the sun within 1e-6 of the zenith nothing depends on azimuth, so term 0 is the whole
    // series.
    const int iborm = std::fabs(mu_s - 1.0) < 1e-6 ? 0 : nq - 3;
    for (int s = 0; s <= iborm; ++s) {
        // The isotropic part of molecular scattering belongs to term 0 and must not leak into
        // later ones.
        if (s > 0) beta0 = 0.0;
        sixs_kernelpol(st, s, mu, rm,
                       {X.data(), Xr.data(), Xt.data(), P.data(), R.data(), T.data(), K[0].data(),
                        K[1].data(), K[2].data(), K[3].data(), K[4].data(), K[5].data()});
        // The first direction index has no offset, so it must lie in 0 to mu; the second may be
        // negative.
        auto kx = [&](int w, int a, int b) { return K[w][size_t(a) * nd + b + mu]; };
        auto Xv = [&](const std::vector<double>& v, int j) { return v[size_t(j + mu)]; };
        // Combined kernels of level i.
        auto Bp = [&](int i, int a, int b) {
            // The aerosol kernel is weighted by xd and the molecular one by yd at the same level.
            // Molecular scattering has no expansion beyond degree 2, so terms above 2 keep the
            // aerosol part alone.
            double v = kx(0, a, b) * xd[i];
            if (s <= 2) v += yd[i] * (beta0 + beta2 * Xv(X, a) * Xv(X, b));
            return v;
        };
        auto Gr = [&](int i, int a, int b) {
            double v = kx(1, a, b) * xd[i];
            if (s <= 2) v += yd[i] * gamma2 * Xv(X, a) * Xv(Xr, b);
            return v;
        };
        auto Gt = [&](int i, int a, int b) {
            double v = kx(2, a, b) * xd[i];
            if (s <= 2) v += yd[i] * gamma2 * Xv(X, a) * Xv(Xt, b);
            return v;
        };
        auto Arr = [&](int i, int a, int b) {
            double v = kx(3, a, b) * xd[i];
            if (s <= 2) v += yd[i] * alpha2 * Xv(Xr, a) * Xv(Xr, b);
            return v;
        };
        // Not symmetric: the first direction takes the T function and the second the R function.
        // Swapping the arguments gives a different coupling, as it does for Gr and Gt.
        auto Art = [&](int i, int a, int b) {
            double v = kx(4, a, b) * xd[i];
            if (s <= 2) v += yd[i] * alpha2 * Xv(Xt, a) * Xv(Xr, b);
            return v;
        };
        auto Att = [&](int i, int a, int b) {
            double v = kx(5, a, b) * xd[i];
            if (s <= 2) v += yd[i] * alpha2 * Xv(Xt, a) * Xv(Xt, b);
            return v;
        };
        Field SI(nt + 1, mu), SQ(nt + 1, mu), SU(nt + 1, mu);
        Field II(nt + 1, mu), IQ(nt + 1, mu), IU(nt + 1, mu);
        // First order: the direct beam, direction 0, scattered into every direction and scaled by
        // ch at each level. U carries a minus sign, matched by the negation of a5 and a6 in the
        // higher orders.
        for (int k = 0; k <= nt; ++k)
            for (int j = -mu; j <= mu; ++j) {
                SI.at(k, j) = ch[k] * Bp(k, 0, j);
                SQ.at(k, j) = ch[k] * Gr(k, 0, j);
                SU.at(k, j) = -ch[k] * Gt(k, 0, j);
            }
        Field* Sc[3] = {&SI, &SQ, &SU};
        Field* Ic[3] = {&II, &IQ, &IU};
        for (int c = 0; c < 3; ++c) layer_integrate(h, nt, mu, rm, *Sc[c], *Ic[c], false);
        std::vector<double> Tb[3], N[3], N1[3], N2[3];
        double Rs[3], R0[3] = {0, 0, 0}, R1[3] = {0, 0, 0}, R2[3];
        for (int c = 0; c < 3; ++c) {
            Tb[c].assign(nd, 0.0);
            N[c].assign(nd, 0.0);
            N1[c].assign(nd, 0.0);
            N2[c].assign(nd, 0.0);
            // Radiance is sampled where it leaves the atmosphere: level 0 for upward directions,
            // level nt for downward ones. Tb sums the orders, while N1 and N2 hold the two latest
            // ones for the ratio test. Rs, R1 and R2 do the same for the view direction at the
            // sensor level.
            for (int j = -mu; j <= mu; ++j) {
                if (j == 0) continue;
                const double v = j > 0 ? Ic[c]->at(0, j) : Ic[c]->at(nt, j);
                N1[c][j + mu] = N2[c][j + mu] = Tb[c][j + mu] = v;
            }
            Rs[c] = R2[c] = Ic[c]->at(iplane, mu);
        }
        auto cut = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
        int n = 1;
        // Each pass computes order n from the radiances of order n - 1. All sources must be
        // complete before layer_integrate runs, because it overwrites the radiances they are built
        // from.
        for (;;) {
            n = n + 1;
            for (int i = 0; i <= nt; ++i)
                for (int k = 1; k <= mu; ++k) {
                    double a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0;
                    // Directions j and -j are summed together, since kernels exist for
                    // non-negative first indices only. Reversing both directions leaves Bp, Gr,
                    // Arr and Att unchanged but flips the sign of Gt and Art, which contain one T
                    // factor. That is why Bp(-j, k) is written Bp(j, -k), and why the um and im
                    // terms change sign in some sums and not in others.
                    for (int j = 1; j <= mu; ++j) {
                        const double g = gb[mu + j];
                        const double ip = II.at(i, j), im = II.at(i, -j);
                        const double qp = IQ.at(i, j), qm = IQ.at(i, -j);
                        const double up = IU.at(i, j), um = IU.at(i, -j);
                        a1 += g * (ip * Bp(i, j, k) + im * Bp(i, j, -k) + qp * Gr(i, k, j) +
                                   qm * Gr(i, k, -j) - up * Gt(i, k, j) - um * Gt(i, k, -j));
                        a2 += g * (ip * Bp(i, j, -k) + im * Bp(i, j, k) + qp * Gr(i, k, -j) +
                                   qm * Gr(i, k, j) + up * Gt(i, k, -j) + um * Gt(i, k, j));
                        a3 += g * (ip * Gr(i, j, k) + im * Gr(i, j, -k) + qp * Arr(i, j, k) +
                                   qm * Arr(i, j, -k) - up * Art(i, j, k) + um * Art(i, j, -k));
                        a4 += g * (ip * Gr(i, j, -k) + im * Gr(i, j, k) + qp * Arr(i, j, -k) +
                                   qm * Arr(i, j, k) - up * Art(i, j, -k) + um * Art(i, j, k));
                        a5 += g * (ip * Gt(i, j, k) - im * Gt(i, j, -k) + qp * Art(i, k, j) +
                                   qm * Art(i, k, -j) - up * Att(i, j, k) - um * Att(i, j, -k));
                        a6 += g * (ip * Gt(i, j, -k) - im * Gt(i, j, k) - qp * Art(i, k, -j) -
                                   qm * Art(i, k, j) - up * Att(i, j, -k) - um * Att(i, j, k));
                    }
                    SI.at(i, k) = cut(a1);
                    SI.at(i, -k) = cut(a2);
                    SQ.at(i, k) = cut(a3);
                    SQ.at(i, -k) = cut(a4);
                    SU.at(i, k) = cut(-a5);
                    SU.at(i, -k) = cut(-a6);
                }
            for (int c = 0; c < 3; ++c) layer_integrate(h, nt, mu, rm, *Sc[c], *Ic[c], true);
            for (int c = 0; c < 3; ++c) {
                for (int j = -mu; j <= mu; ++j)
                    if (j != 0) N[c][j + mu] = j > 0 ? Ic[c]->at(0, j) : Ic[c]->at(nt, j);
                R0[c] = Ic[c]->at(iplane, mu);
            }
            // Three successive orders are needed to see whether their ratio has settled. At n = 3
            // these are the first order in N2, the second in N1 and the third in N.
            if (n >= 3) {
                double z = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const bool ok = c == 0
                                        ? (R2[c] >= 1e-20 && R1[c] >= 1e-20 && Rs[c] >= 1e-20)
                                        : (std::fabs(R2[c]) >= 1e-20 && std::fabs(R1[c]) >= 1e-20 &&
                                           std::fabs(Rs[c]) >= 1e-20);
                    if (ok) {
                        const double y = 1.0 - R0[c] / R1[c];
                        z = std::max(z, std::fabs((R0[c] / R1[c] - R1[c] / R2[c]) / (y * y) *
                                                  (R0[c] / Rs[c])));
                    }
                    for (int q = 0; q < nd; ++q) {
                        if (q == mu) continue;
                        if (std::fabs(N2[c][q]) >= 1e-20 && std::fabs(N1[c][q]) >= 1e-20 &&
                            std::fabs(Tb[c][q]) >= 1e-20) {
                            const double y = 1.0 - N[c][q] / N1[c][q];
                            z = std::max(z, std::fabs((N[c][q] / N1[c][q] - N1[c][q] / N2[c][q]) /
                                                      (y * y) * (N[c][q] / Tb[c][q])));
                        }
                    }
                }
                // Once the ratio is steady, the remaining orders are summed as a geometric series.
                // With N1 = 0.02 and N = 0.01 the ratio is 0.5 and 0.02 is added, which is 0.01 +
                // 0.005 + and so on. The current order is part of that sum, so the loop must end
                // here without adding it again.
                if (z < 0.01) {
                    for (int c = 0; c < 3; ++c) {
                        for (int q = 0; q < nd; ++q)
                            if (q != mu && std::fabs(N1[c][q]) > 1e-20 &&
                                std::fabs(N[c][q] - N1[c][q]) > 1e-20)
                                Tb[c][q] += N[c][q] / (1.0 - N[c][q] / N1[c][q]);
                        if (std::fabs(R1[c]) >= 1e-20 && std::fabs(R0[c] - R1[c]) >= 1e-20)
                            Rs[c] += R0[c] / (1.0 - R0[c] / R1[c]);
                    }
                    break;
                }
                // N2 and R2 have to take the previous order before N1 and R1 are overwritten
                // below.
                for (int c = 0; c < 3; ++c) {
                    N2[c] = N1[c];
                    R2[c] = R1[c];
                }
            }
            double z = 0.0;
            for (int c = 0; c < 3; ++c) {
                for (int q = 0; q < nd; ++q) {
                    if (q == mu) continue;
                    N1[c][q] = N[c][q];
                    Tb[c][q] += N[c][q];
                    if (std::fabs(Tb[c][q]) >= 1e-20)
                        z = std::max(z, std::fabs(N[c][q] / Tb[c][q]));
                }
                R1[c] = R0[c];
                Rs[c] += R0[c];
            }
            // Stops when the latest order changes no total by more than a 1e-8 share. The order
            // limit is tested after the work, so max_order = 6 still lets n = 7 run.
            if (z < 1e-8 || n > st->max_order) break;
        }
        const double w = s == 0 ? 1.0 : 2.0;
        for (int q = 0; q < nd; ++q) {
            F[0][q] += std::fabs(w * Tb[0][q]);
            F[1][q] += std::fabs(Tb[1][q]);
            F[2][q] += std::fabs(Tb[2][q]);
        }
        const double cv = std::cos(s * (phi + 3.141592653589793));
        const double sv = std::sin(s * (phi + 3.141592653589793));
        acc[0] = float(acc[0] + w * Rs[0] * cv);
        acc[1] = float(acc[1] + w * Rs[1] * cv);
        acc[2] = float(acc[2] + w * Rs[2] * sv);
        double z = 0.0;
        for (int q = 0; q < nd; ++q) {
            if (std::fabs(F[0][q]) >= 1e-20) z = std::max(z, std::fabs(w * Tb[0][q] / F[0][q]));
            if (std::fabs(F[1][q]) >= 1e-20) z = std::max(z, std::fabs(Tb[1][q] / F[1][q]));
            if (std::fabs(F[2][q]) >= 1e-20) z = std::max(z, std::fabs(Tb[2][q] / F[2][q]));
        }
        // In term 0 every ratio is 1 where F is not negligible, so the series can end there only
        // if iborm is 0 or all totals are tiny.
        if (z <= 5e-4) break;
    }
    for (int c = 0; c < 3; ++c) out[c] = acc[c];
}

TEST(DiscomReference, SolverMatchesPlainTranscription)
{
    // The index j selects the wavelength of the phase matrix; mus and muv are the sun and view
    // cosines.
    struct Case {
        int32_t model;
        int j;
        float ta, tr, piz, mus, muv, phi_deg, palt;
    };
    // Mixture with a satellite, aerosol alone, molecules alone, an aircraft.
    const Case cases[] = {
        {AER_CONTINENTAL, 3, 0.3f, 0.24f, 0.9f, 0.7f, 0.85f, 70.0f, 1000.0f},
        {AER_MARITIME, 9, 0.2f, 0.0f, 0.99f, 0.5f, 0.95f, 130.0f, 1000.0f},
        {AER_NONE, 0, 0.0f, 0.6f, 0.0f, 0.6f, 0.75f, 40.0f, 1000.0f},
        {AER_URBAN, 1, 0.4f, 0.36f, 0.8f, 0.8f, 0.7f, 100.0f, 2.0f},
    };
    for (const Case& c : cases) {
        RtState st{};
        sixs_init_atmosphere(&st, ATM_US62);
        st.max_order = 6;  // enough orders to exercise every coupling, quickly
        const int mu = 9, nd = 2 * mu + 1;
        std::vector<float> rm(nd), gb(nd);
        setup_rm_gb(c.mus, c.muv, mu, rm.data(), gb.data());
        set_aerosol_phase_matrix(&st, c.model, c.j);
        float coeff = 0.0f;
        // Without aerosol the phase function is zero and there is nothing to expand. The returned
        // coeff is not applied to the depths, and both solvers receive the same ones.
        if (c.model != AER_NONE) sixs_trunca(&st, 1, &coeff);
        const float phi = c.phi_deg * 3.1415927f / 180.0f;
        // Only the aircraft case splits the column: ta = 0.4 gives tap = 0.24 and tr = 0.36 gives
        // trp = 0.252. Otherwise the partial depths equal the full ones.
        const bool plane = c.palt < 900.0f;
        const float tap = plane ? c.ta * 0.6f : c.ta;
        const float trp = plane ? c.tr * 0.7f : c.tr;
        std::vector<float> xi(nd, 0.0f), xq(nd, 0.0f), xu(nd, 0.0f);
        sixs_ospol(&st, {c.ta, c.tr, c.piz, tap, trp, c.palt}, 30,
                   {phi, mu, 1, rm.data(), gb.data(), &phi}, {xi.data(), xq.data(), xu.data()});
        double ref[3];
        reference_ospol(&st, c.ta, c.tr, c.piz, tap, trp, c.palt, phi, 30, mu, rm.data(), gb.data(),
                        ref);
        ASSERT_EQ(st.rt_error, 0);
        const float got[3] = {xi[0], xq[0], xu[0]};
        // The tolerance is relative to each component, so a small U is held as tightly as I.
        for (int k = 0; k < 3; ++k) {
            // Same arithmetic up to the order of double sums: a few float
            // ulps at most, component by component.
            EXPECT_NEAR(got[k], ref[k], 5e-7 * std::fabs(ref[k]))
                << "model " << c.model << " stokes " << k;
        }
        // Guards against an empty comparison: Q and U must be a real fraction of I, or the match
        // above would say little about the polarised couplings.
        EXPECT_GT(std::fabs(ref[1]), 1e-4 * ref[0]) << c.model;
        EXPECT_GT(std::fabs(ref[2]), 1e-5 * ref[0]) << c.model;
    }
}

}  // namespace
