// Expansion of the aerosol phase matrix on generalised spherical functions.
// No truncation of the forward peak is applied: the returned fraction is 0.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/trunca.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rt/gauss.h"

namespace {

void expand(RtState* state, int32_t polarised)
{
    const int32_t nq = state->n_quad;
    const int32_t nl = nq - 2;  // coefficients l = 0 .. nq-3

    float x[N_QUAD];
    float w[N_QUAD];
    sixs_gauss_setup(nq, x, w);

    PhaseMatrix& ph = state->phase;
    for (int32_t l = 0; l < nl; ++l) {
        ph.alpha_coef[l] = 0.0f;
        ph.beta_coef[l] = 0.0f;
        ph.gamma_coef[l] = 0.0f;
        ph.zeta_coef[l] = 0.0f;
    }

    // Legendre expansion of the phase function (coefficient sums in float32).
    double pl[N_COEF + 1];
    for (int32_t j = 0; j < nq; ++j) {
        const double s = double(w[j]) * double(ph.pha[j]);
        const double xj = x[j];
        double pm1 = 0.0;
        double p = 1.0;
        for (int32_t l = 0; l < nl; ++l) {
            ph.beta_coef[l] = float(ph.beta_coef[l] + s * p);
            const double pn = ((2.0 * l + 1.0) * xj * p - l * pm1) / (l + 1.0);
            pm1 = p;
            p = pn;
        }
    }
    for (int32_t l = 0; l < nl; ++l) {
        ph.beta_coef[l] = float(ph.beta_coef[l] * (2.0 * l + 1.0) / 2.0);
        if (ph.beta_coef[l] < 0.0f) {
            for (int32_t m = l; m < nl; ++m) ph.beta_coef[m] = 0.0f;
            break;
        }
    }

    if (polarised) {
        // u collects the Legendre expansion of uha in double precision; the
        // (0, 2) expansion of qha accumulates in gamma_coef itself (float32,
        // like beta_coef).
        double u[N_COEF];
        for (int32_t l = 0; l < nl; ++l) u[l] = 0.0;
        for (int32_t j = 0; j < nq; ++j) {
            const double q = double(w[j]) * double(ph.qha[j]);
            const double v = double(w[j]) * double(ph.uha[j]);
            const double m = x[j];
            // Generalised functions of type (0, 2): R_0 = R_1 = 0.
            double r[N_COEF + 1];
            r[0] = 0.0;
            r[1] = 0.0;
            if (nl > 2) r[2] = 3.0 * (1.0 - m * m) / 4.898979485566356;
            for (int32_t l = 2; l < nl - 1; ++l) {
                const double ld = l;
                r[l + 1] =
                    (2.0 * ld + 1.0) / std::sqrt((ld + 3.0) * (ld - 1.0)) *
                    (m * r[l] - std::sqrt((ld + 2.0) * (ld - 2.0)) / (2.0 * ld + 1.0) * r[l - 1]);
            }
            for (int32_t l = 2; l < nl; ++l) ph.gamma_coef[l] = float(ph.gamma_coef[l] + q * r[l]);
            double pm1 = 0.0;
            double p = 1.0;
            for (int32_t l = 0; l < nl; ++l) {
                pl[l] = p;
                const double pn = ((2.0 * l + 1.0) * m * p - l * pm1) / (l + 1.0);
                pm1 = p;
                p = pn;
            }
            for (int32_t l = 0; l < nl; ++l) u[l] += v * pl[l];
        }
        for (int32_t l = 0; l < nl; ++l) {
            u[l] = u[l] * (2.0 * l + 1.0) / 2.0;
            ph.gamma_coef[l] = float(ph.gamma_coef[l] * (2.0 * l + 1.0) / 2.0);
        }
        for (int32_t l = 2; l < nl; ++l) {
            const double ld = l;
            const double al = ld * (ld - 1.0) / ((ld + 1.0) * (ld + 2.0));
            const double bl = 4.0 * (2.0 * ld + 1.0) / ((ld + 2.0) * ld * (ld - 1.0) * (ld + 1.0));
            double sbe = 0.0, sue = 0.0, sbo = 0.0, suo = 0.0;
            for (int32_t n = 1; n <= l / 2; ++n) {
                const double e = double((l - 1) * (l - 1) - 3 * (2 * n - 1) * (l - n));
                sbe += double(ph.beta_coef[l - 2 * n]) * e;
                sue += u[l - 2 * n] * e;
            }
            for (int32_t m = 0; m <= (l - 1) / 2; ++m) {
                const double c = double((l - 1) * (l - 1) - 3 * m * (2 * l - 2 * m - 1));
                sbo += double(ph.beta_coef[l - 2 * m - 1]) * c;
                suo += u[l - 2 * m - 1] * c;
            }
            ph.zeta_coef[l] = float(u[l] * al - (sue - sbo) * bl);
            ph.alpha_coef[l] = float(double(ph.beta_coef[l]) * al - (sbe - suo) * bl);
        }
        const float b0 = ph.beta_coef[0];
        if (std::fabs(double(b0)) > 1e-20) {
            for (int32_t l = 0; l < nl; ++l) {
                ph.alpha_coef[l] /= b0;
                ph.beta_coef[l] /= b0;
                ph.gamma_coef[l] /= b0;
                ph.zeta_coef[l] /= b0;
            }
        }
    }
}

// The last expansion made on this thread, with the phase matrix it was made
// from: a table asks for the same phase function at every AOD value.
struct Expansion {
    int32_t n_quad = 0;
    int32_t polarised = -1;
    float pha[N_QUAD], qha[N_QUAD], uha[N_QUAD];
    float alpha[N_COEF], beta[N_COEF], gamma[N_COEF], zeta[N_COEF];
};

}  // namespace

void sixs_trunca(RtState* state, int32_t polarised, float* coeff)
{
    if (coeff) *coeff = 0.0f;
    if (!state) return;
    const int32_t nq = state->n_quad;
    const int32_t nl = nq - 2;
    if (nq < 3 || nq > N_QUAD || nl > N_COEF) return;
    thread_local Expansion last;
    PhaseMatrix& ph = state->phase;
    const size_t nb = size_t(nq) * sizeof(float);
    // Compared bit for bit: the same phase matrix gives the same expansion.
    const bool same = last.n_quad == nq && last.polarised == polarised &&
                      std::memcmp(last.pha, ph.pha, nb) == 0 &&
                      (!polarised || (std::memcmp(last.qha, ph.qha, nb) == 0 &&
                                      std::memcmp(last.uha, ph.uha, nb) == 0));
    if (!same) {
        std::memcpy(last.pha, ph.pha, nb);
        std::memcpy(last.qha, ph.qha, nb);
        std::memcpy(last.uha, ph.uha, nb);
        expand(state, polarised);
        std::copy(ph.alpha_coef, ph.alpha_coef + nl, last.alpha);
        std::copy(ph.beta_coef, ph.beta_coef + nl, last.beta);
        std::copy(ph.gamma_coef, ph.gamma_coef + nl, last.gamma);
        std::copy(ph.zeta_coef, ph.zeta_coef + nl, last.zeta);
        last.n_quad = nq;
        last.polarised = polarised;
        return;
    }
    std::copy(last.alpha, last.alpha + nl, ph.alpha_coef);
    std::copy(last.beta, last.beta + nl, ph.beta_coef);
    std::copy(last.gamma, last.gamma + nl, ph.gamma_coef);
    std::copy(last.zeta, last.zeta + nl, ph.zeta_coef);
}
