// Expansion of the aerosol phase matrix on generalised spherical functions.
// No truncation of the forward peak is applied: the returned fraction is 0.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/trunca.h"

#include <cmath>

#include "rt/gauss.h"

void sixs_trunca(RtState* state, int32_t polarised, float* coeff)
{
    if (coeff) *coeff = 0.0f;
    if (!state) return;
    const int32_t nq = state->n_quad;
    const int32_t nl = nq - 2;  // coefficients l = 0 .. nq-3
    if (nq < 3 || nq > N_QUAD || nl > N_COEF) return;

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
