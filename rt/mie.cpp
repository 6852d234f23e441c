// Custom aerosol by Lorenz-Mie theory: one log-normal size distribution of
// homogeneous spheres with one complex refractive index.
#include "rt/mie.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "rt/gauss.h"

const float wldisc_mie[N_DISC] = {0.35f, 0.4f,   0.412f, 0.443f, 0.47f,  0.488f, 0.515f,
                                  0.55f, 0.59f,  0.633f, 0.67f,  0.694f, 0.76f,  0.86f,
                                  1.24f, 1.536f, 1.65f,  1.95f,  2.25f,  3.75f};

namespace {

using cplx = std::complex<double>;

// Number of terms for the recurrences of a sphere with |m| x = y.
int32_t series_order(double y)
{
    int32_t n1 = static_cast<int32_t>(0.5 * (std::sqrt(4.0 * y * y + 1.0) - 1.0)) + 1;
    if (n1 <= 1) n1 = 2;
    const int32_t n2 = static_cast<int32_t>(std::sqrt(10.5 * y) + y - 0.5);
    auto estimate = [](double t) {
        return 30.0 * ((2.0 - t * t) * 0.35 * t / 2.0 / (1.0 - t + 1e-30) + 0.1);
    };
    const double m1d = estimate(2.0 * y / (2.0 * n1 + 1.0)) + n1;
    const int32_t m1 = (m1d > 50000.0) ? 50000 : static_cast<int32_t>(m1d);
    int32_t m2 = m1;
    if (n1 < n2) {
        const double m2d = estimate(2.0 * y / (2.0 * n2 + 1.0)) + n2;
        m2 = (m2d > 50000.0) ? 50000 : static_cast<int32_t>(m2d);
    }
    int32_t n = (m1 < m2) ? m1 : m2;
    if (n <= 1) n = 2;
    if (n > 50000) n = 50000;
    return n;
}

void mie_failure(double* q_ext, double* q_sca, double* p11, int32_t m)
{
    *q_ext = 2.0;
    *q_sca = 2.0;
    for (int32_t k = 0; k < m; ++k) p11[k] = 1.0;
}

}  // namespace

void exscphase(double x, double n_r, double n_i, double* q_ext, double* q_sca, double* p11,
               int32_t m, const float* mu)
{
    const double y = std::sqrt(n_r * n_r + n_i * n_i) * x;
    const int32_t nmax = series_order(y);
    const cplx mref(n_r, n_i);
    const cplx mx = mref * x;

    std::vector<cplx> dm;    // logarithmic derivative of psi_n(m x)
    std::vector<double> dx;  // logarithmic derivative of psi_n(x)
    std::vector<cplx> an, bn;
    try {
        dm.assign(static_cast<size_t>(nmax) + 2, cplx(0.0, 0.0));
        dx.assign(static_cast<size_t>(nmax) + 2, 0.0);
        an.assign(static_cast<size_t>(nmax) + 2, cplx(0.0, 0.0));
        bn.assign(static_cast<size_t>(nmax) + 2, cplx(0.0, 0.0));
    } catch (const std::bad_alloc&) {
        mie_failure(q_ext, q_sca, p11, m);
        return;
    }

    // Downward recurrences of the logarithmic derivatives, starting at 0.
    for (int32_t n = nmax; n >= 1; --n) {
        const double nd = n;
        const cplx t = dm[n] + nd / mx;
        dm[n - 1] = nd / mx - 1.0 / t;
        double tr = dx[n] + nd / x;
        if (tr == 0.0) tr = 1e-300;
        dx[n - 1] = nd / x - 1.0 / tr;
    }

    // psi_n(x) from the ratios psi_n / psi_(n-1) = 1 / (D_n(x) + n / x)
    // (accurate also where psi_n is small), chi_n(x) by upward recurrence.
    double psi_prev2 = std::cos(x);   // psi_(-1)
    double psi_prev = std::sin(x);    // psi_0
    double chi_prev2 = -std::sin(x);  // chi_(-1)
    double chi_prev = std::cos(x);    // chi_0
    const double x2 = x * x;
    double sext = 0.0;  // Q_ext, term by term
    double ssca = 0.0;  // Q_sca
    int32_t nkeep = 0;
    for (int32_t n = 1; n <= nmax; ++n) {
        const double nd = n;
        double den = dx[n] + nd / x;
        double psi;
        if (den != 0.0 && std::isfinite(psi_prev / den))
            psi = psi_prev / den;
        else
            psi = (2.0 * nd - 1.0) / x * psi_prev - psi_prev2;
        const double chi = (2.0 * nd - 1.0) / x * chi_prev - chi_prev2;
        const cplx xi(psi, -chi);
        const cplx xi_prev(psi_prev, -chi_prev);

        const cplx da = dm[n] / mref;
        const cplx db = mref * dm[n];
        const cplx a = psi * (da - dx[n]) / ((da + nd / x) * xi - xi_prev);
        const cplx b = psi * (db - dx[n]) / ((db + nd / x) * xi - xi_prev);
        an[n] = a;
        bn[n] = b;
        nkeep = n;
        const double mag = std::norm(a) + std::norm(b);
        // The first order always counts: a sphere so small that even its
        // first coefficients fall below the threshold still scatters (and
        // its phase function, built from the same orders, must have the
        // matching efficiency).
        if (n > 1 && mag / nd < 1e-14) break;
        sext += 2.0 / x2 * (2.0 * nd + 1.0) * (a.real() + b.real());
        ssca += 2.0 / x2 * (2.0 * nd + 1.0) * mag;

        psi_prev2 = psi_prev;
        psi_prev = psi;
        chi_prev2 = chi_prev;
        chi_prev = chi;
    }
    *q_ext = sext;
    *q_sca = ssca;

    // Amplitude functions at each scattering-angle cosine.
    for (int32_t k = 0; k < m; ++k) {
        const double c = mu[k];
        double pi_prev = 0.0;  // pi_0
        double pi_n = 1.0;     // pi_1
        cplx s1(0.0, 0.0), s2(0.0, 0.0);
        for (int32_t n = 1; n <= nkeep; ++n) {
            const double nd = n;
            const double tau = nd * c * pi_n - (nd + 1.0) * pi_prev;
            const double f = (2.0 * nd + 1.0) / (nd * (nd + 1.0));
            s1 += f * (an[n] * pi_n + bn[n] * tau);
            s2 += f * (an[n] * tau + bn[n] * pi_n);
            const double pi_next = ((2.0 * nd + 1.0) / nd) * c * pi_n - ((nd + 1.0) / nd) * pi_prev;
            pi_prev = pi_n;
            pi_n = pi_next;
        }
        p11[k] = (std::norm(s1) + std::norm(s2)) / (2.0 * x2);
    }
}

namespace {

// Integrates the optics into `ao`; false (ao untouched) when the working
// arrays cannot be had.
bool mie_optics(double r_m, double sigma_g, double n_r, double n_i, AerosolOptics& ao)
{
    const double pi = 3.141592653589793;
    std::vector<float> cosines, weights;
    std::vector<double> e, s, p, p11;
    try {
        cosines.assign(N_QUAD, 0.0f);
        weights.assign(N_QUAD, 0.0f);
        e.assign(N_DISC, 0.0);
        s.assign(N_DISC, 0.0);
        p.assign(static_cast<size_t>(N_DISC) * N_QUAD, 0.0);
        p11.assign(N_QUAD, 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    sixs_gauss_setup(N_QUAD, cosines.data(), weights.data());

    const double lsig = std::log10(sigma_g);
    const double growth = std::pow(10.0, 0.011) - 1.0;
    double ntot = 0.0;
    double r = 0.001;
    double dr = growth * r;
    while (r < 25.0) {
        const double l = std::log10(r / r_m) / lsig;
        const double nr =
            std::exp(-0.5 * l * l) / (std::sqrt(2.0 * pi) * 2.302585092994046 * r * lsig);
        const double w = nr * dr * pi * r * r;
        ntot += nr * dr;
        for (int j = 0; j < N_DISC; ++j) {
            const double x = 2.0 * pi * r / wldisc_mie[j];
            double qe = 0.0, qs = 0.0;
            exscphase(x, n_r, n_i, &qe, &qs, p11.data(), N_QUAD, cosines.data());
            e[j] += qe * w;
            s[j] += qs * w;
            double* pj = &p[static_cast<size_t>(j) * N_QUAD];
            for (int k = 0; k < N_QUAD; ++k) pj[k] += 4.0 * p11[k] * w;
        }
        r += dr;
        dr = growth * r;
    }
    if (ntot > 0.0) {
        for (int j = 0; j < N_DISC; ++j) {
            e[j] /= ntot;
            s[j] /= ntot;
            for (int k = 0; k < N_QUAD; ++k) p[static_cast<size_t>(j) * N_QUAD + k] /= ntot;
        }
    }
    for (int j = 0; j < N_DISC; ++j) {
        ao.ext[j] = static_cast<float>((e[7] > 0.0) ? e[j] / e[7] : e[j]);
        ao.ssa[j] = static_cast<float>((e[j] > 0.0) ? s[j] / e[j] : 0.0);
        for (int k = 0; k < N_QUAD; ++k)
            ao.mie_phase[j][k] = static_cast<float>(
                (s[j] > 0.0) ? p[static_cast<size_t>(j) * N_QUAD + k] / s[j] : 0.0);
    }
    return true;
}

// The optics of the last inputs.  They depend on the four inputs alone, and
// the runs of a LUT's AOD values (and of the program's other tables) ask for
// the same ones: those after the first take them from here.  Held under the
// lock while computed, so the AOD values prepared side by side wait for the
// first instead of each integrating them again.
struct MieMemo {
    std::mutex lock;
    bool valid = false;
    uint64_t key[4] = {0, 0, 0, 0};
    AerosolOptics optics{};
};

MieMemo& mie_memo()
{
    static MieMemo memo;
    return memo;
}

}  // namespace

void sixs_mie_init(RtState* st, double r_m, double sigma_g, double n_r, double n_i)
{
    if (!st) return;
    // Outside its domain the size distribution is undefined (log of a
    // non-positive radius or width): leave the record as it is.
    if (!(r_m > 0.0) || !(sigma_g > 1.0) || !std::isfinite(r_m) || !std::isfinite(sigma_g) ||
        !std::isfinite(n_r) || !std::isfinite(n_i))
        return;
    // Compared bit for bit: the same bits give the same optics.
    const uint64_t key[4] = {std::bit_cast<uint64_t>(r_m), std::bit_cast<uint64_t>(sigma_g),
                             std::bit_cast<uint64_t>(n_r), std::bit_cast<uint64_t>(n_i)};
    MieMemo& memo = mie_memo();
    const std::lock_guard<std::mutex> hold(memo.lock);
    if (memo.valid && memo.key[0] == key[0] && memo.key[1] == key[1] && memo.key[2] == key[2] &&
        memo.key[3] == key[3]) {
        st->aer = memo.optics;
        return;
    }
    if (!mie_optics(r_m, sigma_g, n_r, n_i, st->aer)) return;
    memo.optics = st->aer;
    for (int i = 0; i < 4; ++i) memo.key[i] = key[i];
    memo.valid = true;
}
