// Normalised generalised Legendre functions of one Fourier term and the
// aerosol scattering kernel built from the Legendre coefficients.
#include "rt/kernel.h"

#include <algorithm>
#include <cmath>

namespace {
inline double cut30(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }
}  // namespace

void sixs_kernel(const RtState* state, int32_t s, int32_t mu, const float* rm,
                 double* X, double* P, double* B)
{
    if (!state || !rm || !X || !P || !B || mu < 1) return;
    const int32_t nd = 2 * mu + 1;
    const int32_t nq = state->n_quad;
    const int32_t big_l = nq - 3;
    // Pointer to element j = 0 of row l (l = -1 .. nq-2).
    auto row = [&](int32_t l) { return P + int64_t(l + 1) * nd + mu; };
    const float* r0 = rm + mu;

    if (s == 0) {
        double* p0 = row(0);
        double* p1 = row(1);
        double* p2 = row(2);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            p0[j] = 1.0;
            p0[-j] = 1.0;
            p1[j] = m;
            p1[-j] = -m;
            const double v = cut30((3.0 * m * m - 1.0) / 2.0);
            p2[j] = v;
            p2[-j] = v;
        }
        p1[0] = r0[0];
    } else if (s == 1) {
        double* p0 = row(0);
        double* p1 = row(1);
        double* p2 = row(2);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            p0[j] = 0.0;
            p0[-j] = 0.0;
            const double v = std::sqrt((1.0 - m * m) / 2.0);
            p1[j] = v;
            p1[-j] = v;
            p2[j] = v * m * 1.7320508075688772;
            p2[-j] = -p2[j];
        }
        p2[0] = p1[0] * double(r0[0]) * 1.7320508075688772;
    } else if (s <= nq - 2) {
        double c = 1.0;
        for (int32_t i = 1; i <= s; ++i) c = c * (0.5 * std::sqrt(double(s + i) / double(i)));
        double* pm = row(s - 1);
        double* ps = row(s);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            pm[j] = 0.0;
            const double v = cut30(c * std::pow(1.0 - m * m, s / 2.0));
            ps[j] = v;
            ps[-j] = v;
        }
    }

    // Upward recurrence in l.
    const int32_t l0 = std::max<int32_t>(2, s);
    double sigma = (s == 1) ? 1.0 : -1.0;
    for (int32_t l = l0; l <= big_l - 1; ++l) {
        const double ld = l;
        const double a = (2.0 * ld + 1.0) / std::sqrt((ld + s + 1.0) * (ld - s + 1.0));
        const double k = std::sqrt((ld + s) * (ld - s)) / (2.0 * ld + 1.0);
        const double* pl = row(l);
        const double* plm = row(l - 1);
        double* pn = row(l + 1);
        for (int32_t j = 0; j <= mu; ++j) {
            const double v = cut30(a * (double(r0[j]) * pl[j] - k * plm[j]));
            pn[j] = v;
        }
        for (int32_t j = 1; j <= mu; ++j) pn[-j] = sigma * pn[j];
        sigma = -sigma;
    }

    const double* p2 = row(2);
    for (int32_t j = -mu; j <= mu; ++j) X[j + mu] = p2[j];

    // Aerosol kernel, summed over l in ascending order for every element.
    const int64_t nb = int64_t(mu + 1) * nd;
    std::fill(B, B + nb, 0.0);
    if (s > big_l) return;
    const float* beta = state->phase.beta_coef;
    for (int32_t l = s; l <= big_l; ++l) {
        const double bl = beta[l];
        if (bl == 0.0) continue;  // adds exact zeros only
        const double* pr = row(l) - mu;  // k = -mu at index 0
        for (int32_t j = 0; j <= mu; ++j) {
            const double f = bl * pr[mu + j];
            double* bj = B + int64_t(j) * nd;
            for (int32_t k = 0; k < nd; ++k) bj[k] += f * pr[k];
        }
    }
    for (int64_t i = 0; i < nb; ++i) B[i] = cut30(B[i]);
}
