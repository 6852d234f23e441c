// Normalised generalised Legendre functions of one Fourier term and the
// aerosol scattering kernel built from the Legendre coefficients.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "rt/vec4.h"

namespace {

inline double cut30(double v)
{
    return std::fabs(v) < 1e-30 ? 0.0 : v;
}

// B(j, k) = sum over t of f(j, t) * pc(t, k), each element summed over t in
// ascending order (two rows j and eight columns k per register block).
template <class V>
__attribute__((always_inline)) inline void kernel_sums_body(int32_t nl, int32_t nd, int32_t nj,
                                                            const double* __restrict pc,
                                                            const double* __restrict fj,
                                                            double* __restrict B)
{
    constexpr int32_t KB = 8;
    constexpr int32_t W = int32_t(sizeof(V) / sizeof(double));
    constexpr int32_t NV = KB / W;
    int32_t j = 0;
    for (; j + 1 < nj; j += 2) {
        const double* f0 = fj + int64_t(j) * nl;
        const double* f1 = f0 + nl;
        double* b0 = B + int64_t(j) * nd;
        double* b1 = b0 + nd;
        int32_t k0 = 0;
        for (; k0 + KB <= nd; k0 += KB) {
            V a[NV], c[NV];
#pragma GCC unroll 8
            for (int32_t v = 0; v < NV; ++v) {
                a[v] = V{};
                c[v] = V{};
            }
            for (int32_t t = 0; t < nl; ++t) {
                const double x0 = f0[t];
                const double x1 = f1[t];
                const double* pr = pc + int64_t(t) * nd + k0;
#pragma GCC unroll 8
                for (int32_t v = 0; v < NV; ++v) {
                    V pv;
                    vload(pv, pr + v * W);
                    a[v] += x0 * pv;
                    c[v] += x1 * pv;
                }
            }
#pragma GCC unroll 8
            for (int32_t v = 0; v < NV; ++v) {
                vstore(b0 + k0 + v * W, a[v]);
                vstore(b1 + k0 + v * W, c[v]);
            }
        }
        for (; k0 < nd; ++k0) {
            double a0 = 0.0, a1 = 0.0;
            for (int32_t t = 0; t < nl; ++t) {
                a0 += f0[t] * pc[int64_t(t) * nd + k0];
                a1 += f1[t] * pc[int64_t(t) * nd + k0];
            }
            b0[k0] = a0;
            b1[k0] = a1;
        }
    }
    for (; j < nj; ++j) {
        const double* f0 = fj + int64_t(j) * nl;
        double* b0 = B + int64_t(j) * nd;
        for (int32_t k = 0; k < nd; ++k) {
            double a0 = 0.0;
            for (int32_t t = 0; t < nl; ++t) a0 += f0[t] * pc[int64_t(t) * nd + k];
            b0[k] = a0;
        }
    }
}

}  // namespace

namespace {
template <class V>
__attribute__((always_inline)) inline void kernel_body(const RtState* state, int32_t s, int32_t mu,
                                                       const float* rm, double* X, double* P,
                                                       double* B)
{
    if (!state || !rm || !X || !P || !B || mu < 1) return;
    if (state->n_quad < 4 || state->n_quad > N_QUAD) return;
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
#pragma omp simd
        for (int32_t j = 0; j <= mu; ++j) {
            const double v = a * (double(r0[j]) * pl[j] - k * plm[j]);
            pn[j] = std::fabs(v) < 1e-30 ? 0.0 : v;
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
    // Terms with a zero coefficient add exact zeros and are left out.
    int32_t ls[N_QUAD];
    int32_t nl = 0;
    for (int32_t l = s; l <= big_l && nl < N_QUAD; ++l)
        if (beta[l] != 0.0f) ls[nl++] = l;
    if (nl == 0) return;
    // Compact copies: rows P(l, -mu..mu) of the terms used, and
    // f(j, t) = beta_coef[l_t] * P(l_t, j).
    double pc[N_QUAD * 64];
    double fj[65 * N_QUAD];
    if (nd > 64) {
        // Grids beyond the program's size: plain sums.
        for (int32_t j = 0; j <= mu; ++j)
            for (int32_t k = 0; k < nd; ++k) {
                double acc = 0.0;
                for (int32_t t = 0; t < nl; ++t)
                    acc += double(beta[ls[t]]) * row(ls[t])[j] * (row(ls[t]) - mu)[k];
                B[int64_t(j) * nd + k] = acc;
            }
    } else {
        for (int32_t t = 0; t < nl; ++t) {
            const double* pr = row(ls[t]) - mu;
            for (int32_t k = 0; k < nd; ++k) pc[t * nd + k] = pr[k];
        }
        for (int32_t j = 0; j <= mu; ++j)
            for (int32_t t = 0; t < nl; ++t) fj[j * nl + t] = double(beta[ls[t]]) * row(ls[t])[j];
        kernel_sums_body<V>(nl, nd, mu + 1, pc, fj, B);
    }
    for (int64_t i = 0; i < nb; ++i) B[i] = cut30(B[i]);
}

__attribute__((target("avx512f"))) void kernel_avx512(const RtState* state, int32_t s, int32_t mu,
                                                      const float* rm, double* X, double* P,
                                                      double* B)
{
    kernel_body<v8d>(state, s, mu, rm, X, P, B);
}

__attribute__((target("avx2"))) void kernel_avx2(const RtState* state, int32_t s, int32_t mu,
                                                 const float* rm, double* X, double* P, double* B)
{
    kernel_body<v4d>(state, s, mu, rm, X, P, B);
}

void kernel_base(const RtState* state, int32_t s, int32_t mu, const float* rm, double* X, double* P,
                 double* B)
{
    kernel_body<v2d>(state, s, mu, rm, X, P, B);
}
}  // namespace

// Both paths perform the same IEEE operations in the same order (no fused
// multiply-add), so the results do not depend on the instruction set.
void sixs_kernel(const RtState* state, int32_t s, int32_t mu, const float* rm, double* X, double* P,
                 double* B)
{
    const int32_t lanes = vec_lanes();
    if (lanes >= 8)
        kernel_avx512(state, s, mu, rm, X, P, B);
    else if (lanes >= 4)
        kernel_avx2(state, s, mu, rm, X, P, B);
    else
        kernel_base(state, s, mu, rm, X, P, B);
}

namespace {

// The kernels of one phase function, per direction grid and Fourier term.
struct KernelMemo {
    int32_t n_quad = 0;
    int32_t mu = 0;
    std::vector<float> beta;  // beta_coef[0 .. n_quad-3] the entries belong to
    struct Grid {
        std::vector<float> rm;                  // the grid, 2*mu+1 cosines
        std::vector<std::vector<double>> X, B;  // per term s; empty until computed
    };
    std::vector<Grid> grids;
};

constexpr size_t MEMO_GRIDS = 4;

}  // namespace

void sixs_kernel_shared(const RtState* state, int32_t s, int32_t mu, const float* rm, double* X,
                        double* P, double* B)
{
    thread_local KernelMemo memo;
    if (!state || !rm || !X || !P || !B || mu < 1 || state->n_quad < 4 || state->n_quad > N_QUAD ||
        s < 0 || s >= state->n_quad) {
        sixs_kernel(state, s, mu, rm, X, P, B);
        return;
    }
    const int32_t nq = state->n_quad;
    const int32_t nd = 2 * mu + 1;
    const size_t n_beta = size_t(nq - 2);
    const float* beta = state->phase.beta_coef;
    // Compared bit for bit: the same bits give the same kernel.
    if (memo.n_quad != nq || memo.mu != mu || memo.beta.size() != n_beta ||
        std::memcmp(memo.beta.data(), beta, n_beta * sizeof(float)) != 0) {
        memo.n_quad = nq;
        memo.mu = mu;
        memo.beta.assign(beta, beta + n_beta);
        memo.grids.clear();
    }
    KernelMemo::Grid* grid = nullptr;
    for (KernelMemo::Grid& g : memo.grids)
        if (std::memcmp(g.rm.data(), rm, size_t(nd) * sizeof(float)) == 0) grid = &g;
    if (grid == nullptr) {
        if (memo.grids.size() >= MEMO_GRIDS) memo.grids.clear();
        memo.grids.emplace_back();
        grid = &memo.grids.back();
        grid->rm.assign(rm, rm + nd);
        grid->X.resize(size_t(nq));
        grid->B.resize(size_t(nq));
    }
    std::vector<double>& gx = grid->X[size_t(s)];
    std::vector<double>& gb = grid->B[size_t(s)];
    const size_t nb = size_t(sixs_kernel_b_size(mu));
    if (gb.size() == nb) {
        std::copy(gx.begin(), gx.end(), X);
        std::copy(gb.begin(), gb.end(), B);
        return;
    }
    sixs_kernel(state, s, mu, rm, X, P, B);
    gx.assign(X, X + nd);
    gb.assign(B, B + nb);
}
