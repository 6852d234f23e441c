// Generalised spherical functions (three families) and the six scattering
// kernels of one Fourier term for the polarised successive orders.
#include "rt/kernelpol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "rt/kernelpol_internal.h"
#include "rt/vec4.h"

namespace {

// Each call first evaluates three families of functions row by row in l, then turns them into six
// kernels of direction pairs. sixs_kernelpol checks the arguments and hands a fresh work vector to
// kernelpol_compute. That calls kernelpol_functions, which writes the lowest rows in closed form
// and lets kernelpol_recurrence climb from them, so the rows must be complete before any sum
// starts. The sums over l run as matrix products through kp_gemm, which picks one of three vector
// widths. Symmetry in the direction halves the work: products cover j, k = 0..mu and the negative
// k come from sums and differences of two parity parts.
void gemm_v2(const double* A, int64_t lda, const double* B, int64_t ldb, double* C, int64_t ldc,
             int32_t m, int32_t n, int32_t kd)
{
    // Four rows of A are taken at a time, so m has to be a multiple of 4; a remainder would read
    // and write rows past the end.
    for (int32_t i = 0; i < m; i += 4) {
        const double* a0 = A + int64_t(i) * lda;
        const double* a1 = a0 + lda;
        const double* a2 = a1 + lda;
        const double* a3 = a2 + lda;
        for (int32_t c = 0; c < n; c += 4) {
            // The sums start from zero and are stored over C, not added to it. With kd = 0 the
            // block therefore writes zeros, which kernelpol_compute needs when one parity has no l
            // at all.
            v2d acc[4][2] = {};
            const double* b = B + c;
            for (int32_t r = 0; r < kd; ++r, b += ldb) {
                v2d b0, b1;
                // Loading through memcpy puts no alignment demand on B and keeps the type change
                // from double to vector well defined.
                std::memcpy(&b0, b, sizeof b0);
                std::memcpy(&b1, b + 2, sizeof b1);
                const v2d x0 = {a0[r], a0[r]};
                const v2d x1 = {a1[r], a1[r]};
                const v2d x2 = {a2[r], a2[r]};
                const v2d x3 = {a3[r], a3[r]};
                acc[0][0] += x0 * b0;
                acc[0][1] += x0 * b1;
                acc[1][0] += x1 * b0;
                acc[1][1] += x1 * b1;
                acc[2][0] += x2 * b0;
                acc[2][1] += x2 * b1;
                acc[3][0] += x3 * b0;
                acc[3][1] += x3 * b1;
            }
            for (int32_t q = 0; q < 4; ++q) {
                double* cr = C + int64_t(i + q) * ldc + c;
                std::memcpy(cr, &acc[q][0], sizeof acc[q][0]);
                std::memcpy(cr + 2, &acc[q][1], sizeof acc[q][1]);
            }
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same with four doubles per vector (no fused multiply-add: the target
// does not enable it, so products and sums round exactly as above).
__attribute__((target("avx2"))) void gemm_v4(const double* A, int64_t lda, const double* B,
                                             int64_t ldb, double* C, int64_t ldc, int32_t m,
                                             int32_t n, int32_t kd)
{
    for (int32_t i = 0; i < m; i += 4) {
        const double* a0 = A + int64_t(i) * lda;
        const double* a1 = a0 + lda;
        const double* a2 = a1 + lda;
        const double* a3 = a2 + lda;
        // Two vectors of four make eight columns a step, which is why n has to be a multiple of 8
        // although the two-lane version would accept 4.
        for (int32_t c = 0; c < n; c += 8) {
            v4d acc[4][2] = {};
            const double* b = B + c;
            for (int32_t r = 0; r < kd; ++r, b += ldb) {
                v4d b0, b1;
                std::memcpy(&b0, b, sizeof b0);
                std::memcpy(&b1, b + 4, sizeof b1);
                const v4d x0 = {a0[r], a0[r], a0[r], a0[r]};
                const v4d x1 = {a1[r], a1[r], a1[r], a1[r]};
                const v4d x2 = {a2[r], a2[r], a2[r], a2[r]};
                const v4d x3 = {a3[r], a3[r], a3[r], a3[r]};
                acc[0][0] += x0 * b0;
                acc[0][1] += x0 * b1;
                acc[1][0] += x1 * b0;
                acc[1][1] += x1 * b1;
                acc[2][0] += x2 * b0;
                acc[2][1] += x2 * b1;
                acc[3][0] += x3 * b0;
                acc[3][1] += x3 * b1;
            }
            for (int32_t q = 0; q < 4; ++q) {
                double* cr = C + int64_t(i + q) * ldc + c;
                std::memcpy(cr, &acc[q][0], sizeof acc[q][0]);
                std::memcpy(cr + 4, &acc[q][1], sizeof acc[q][1]);
            }
        }
    }
}

// Eight doubles per vector, sixteen columns a block (eight in the last one
// when n is not a multiple of sixteen).
__attribute__((target("avx512f"))) void gemm_v8(const double* A, int64_t lda, const double* B,
                                                int64_t ldb, double* C, int64_t ldc, int32_t m,
                                                int32_t n, int32_t kd)
{
    for (int32_t i = 0; i < m; i += 4) {
        const double* a0 = A + int64_t(i) * lda;
        const double* a1 = a0 + lda;
        const double* a2 = a1 + lda;
        const double* a3 = a2 + lda;
        int32_t c = 0;
        for (; c + 16 <= n; c += 16) {
            v8d acc[4][2] = {};
            const double* b = B + c;
            for (int32_t r = 0; r < kd; ++r, b += ldb) {
                v8d b0, b1;
                vload(b0, b);
                vload(b1, b + 8);
                // The scalars are spread over all lanes by the scalar-times-vector product, so no
                // explicit broadcast vectors are built here.
                const double x0 = a0[r], x1 = a1[r], x2 = a2[r], x3 = a3[r];
                acc[0][0] += x0 * b0;
                acc[0][1] += x0 * b1;
                acc[1][0] += x1 * b0;
                acc[1][1] += x1 * b1;
                acc[2][0] += x2 * b0;
                acc[2][1] += x2 * b1;
                acc[3][0] += x3 * b0;
                acc[3][1] += x3 * b1;
            }
            for (int32_t q = 0; q < 4; ++q) {
                double* cr = C + int64_t(i + q) * ldc + c;
                vstore(cr, acc[q][0]);
                vstore(cr + 8, acc[q][1]);
            }
        }
        // Continues where the wide loop stopped: n = 24 gives one block of sixteen columns, then
        // one pass here from c = 16.
        for (; c < n; c += 8) {
            v8d acc[4] = {};
            const double* b = B + c;
            for (int32_t r = 0; r < kd; ++r, b += ldb) {
                v8d b0;
                vload(b0, b);
                acc[0] += a0[r] * b0;
                acc[1] += a1[r] * b0;
                acc[2] += a2[r] * b0;
                acc[3] += a3[r] * b0;
            }
            for (int32_t q = 0; q < 4; ++q) vstore(C + int64_t(i + q) * ldc + c, acc[q]);
        }
    }
}
#endif

// Flushes tiny magnitudes to an exact zero, so the recurrence goes on from 0 instead of from ever
// smaller values. A NaN fails the comparison and is passed on unchanged.
inline double cut30(double v)
{
    return std::fabs(v) < 1e-30 ? 0.0 : v;
}

constexpr double TWO_SQRT6 = 4.898979485566356;
constexpr double SQRT3 = 1.7320508075688772;

// Rows l = max(2, s) + 1 .. nq - 2 of P, R and T from the two rows below,
// by the upward recurrence in l.
void kernelpol_recurrence(int32_t s, int32_t mu, int32_t big_l, const float* rm, double* P,
                          double* R, double* T)
{
    const int32_t nd = 2 * mu + 1;
    // Row l = -1 is the first one stored, hence l + 1. Adding mu puts the pointer on direction 0,
    // so j from -mu to mu indexes it directly.
    auto row = [&](double* a, int32_t l) { return a + int64_t(l + 1) * nd + mu; };
    const float* r0 = rm + mu;
    // The first step needs rows l0 and l0 - 1 filled in by the caller. Starting no lower than 2
    // also keeps the factor l - 1 in the divisor of u above zero.
    const int32_t l0 = std::max<int32_t>(2, s);
    // Parity sign (-1)^(l + 1 - s) of the row about to be written. The first row is 3 for s = 1,
    // an even distance of 2, hence +1; for s = 0 it is 3 and for s >= 2 it is s + 1, both odd
    // distances, hence -1.
    double sigma = (s == 1) ? 1.0 : -1.0;
    const double sd = s;
    for (int32_t l = l0; l <= big_l - 1; ++l) {
        const double ld = l;
        const double a = (2.0 * ld + 1.0) / std::sqrt((sd + ld + 1.0) * (ld - sd + 1.0));
        // Zero at l = s, where P has no predecessor of its own; g below vanishes there too, and
        // also at l = 2.
        const double k = std::sqrt((sd + ld) * (ld - sd)) / (2.0 * ld + 1.0);
        const double u = (ld + 1.0) * (2.0 * ld + 1.0) /
                         std::sqrt((ld + 3.0) * (ld - 1.0) * (sd + ld + 1.0) * (ld - sd + 1.0));
        // Couples R and T to each other. It is zero for s = 0, so T stays zero in all rows of that
        // term.
        const double e = 2.0 * sd / ((ld + 1.0) * ld);
        const double g =
            std::sqrt((ld + 2.0) * (ld - 2.0) * (sd + ld) * (ld - sd)) / ((2.0 * ld + 1.0) * ld);
        const double* pl = row(P, l);
        const double* plm = row(P, l - 1);
        const double* ql = row(R, l);
        const double* qlm = row(R, l - 1);
        const double* tl = row(T, l);
        const double* tlm = row(T, l - 1);
        double* pn = row(P, l + 1);
        double* qn = row(R, l + 1);
        double* tn = row(T, l + 1);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            pn[j] = cut30(a * (m * pl[j] - k * plm[j]));
            qn[j] = cut30(u * (m * ql[j] - e * tl[j] - g * qlm[j]));
            tn[j] = cut30(u * (m * tl[j] - e * ql[j] - g * tlm[j]));
        }
        // Starts at 1 because direction 0 shares its element with its own mirror, and a negative
        // sigma would flip the value just computed. T takes the opposite sign to P and R.
        for (int32_t j = 1; j <= mu; ++j) {
            pn[-j] = sigma * pn[j];
            qn[-j] = sigma * qn[j];
            tn[-j] = -sigma * tn[j];
        }
        sigma = -sigma;
    }
}

// Functions P, R, T of term s (rows l = -1 .. nq-2, direction j at j + mu).
void kernelpol_functions(const RtState* state, int32_t s, int32_t mu, const float* rm, double* P,
                         double* R, double* T)
{
    const int32_t nd = 2 * mu + 1;
    const int32_t nq = state->n_quad;
    auto row = [&](double* a, int32_t l) { return a + int64_t(l + 1) * nd + mu; };
    const float* r0 = rm + mu;

    // For s = 0 the P rows are the Legendre polynomials 1, m and (3m^2 - 1)/2. At m = 0.5 row 2
    // holds P = -0.125 and R = 3 * 0.75 / 4.899 = 0.459.
    if (s == 0) {
        double* p0 = row(P, 0);
        double* p1 = row(P, 1);
        double* p2 = row(P, 2);
        double* q1 = row(R, 1);
        double* q2 = row(R, 2);
        double* t1 = row(T, 1);
        double* t2 = row(T, 2);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            p0[j] = 1.0;
            p0[-j] = 1.0;
            p1[j] = cut30(m);
            p1[-j] = cut30(-m);
            const double v = cut30((3.0 * m * m - 1.0) / 2.0);
            p2[j] = v;
            p2[-j] = v;
            q1[j] = 0.0;
            q1[-j] = 0.0;
            const double r = cut30(3.0 * (1.0 - m * m) / TWO_SQRT6);
            q2[j] = r;
            q2[-j] = r;
            t1[j] = 0.0;
            t1[-j] = 0.0;
            t2[j] = 0.0;
            t2[-j] = 0.0;
        }
        // In the pass j = 0 the mirrored write -m landed on the same element as m, so the direct
        // value is put back.
        p1[0] = cut30(r0[0]);
        q1[0] = 0.0;
    } else if (s == 1) {
        double* p0 = row(P, 0);
        double* p1 = row(P, 1);
        double* p2 = row(P, 2);
        double* q1 = row(R, 1);
        double* q2 = row(R, 2);
        double* t1 = row(T, 1);
        double* t2 = row(T, 2);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            // The square roots need |m| <= 1; a cosine beyond that would give NaN in the whole
            // column.
            const double sn = std::sqrt(1.0 - m * m);
            p0[j] = 0.0;
            p0[-j] = 0.0;
            const double v = cut30(std::sqrt((1.0 - m * m) / 2.0));
            p1[j] = v;
            p1[-j] = v;
            p2[j] = cut30(v * m * SQRT3);
            // Row 2 is an odd step from s = 1, so P and R change sign with the direction while T
            // keeps its sign.
            p2[-j] = -p2[j];
            q1[j] = 0.0;
            q1[-j] = 0.0;
            q2[j] = cut30(-0.5 * m * sn);
            q2[-j] = -q2[j];
            t1[j] = 0.0;
            t1[-j] = 0.0;
            const double t = cut30(-0.5 * sn);
            t2[j] = t;
            t2[-j] = t;
        }
        // Direction 0 (the sun) has no mirror: P keeps its own value, R the
        // value written last.
        const double m0 = r0[0];
        // With m0 = 0.6 the loop left p2[0] negated, and this restores the plus sign. For q2[0] it
        // left -(-0.5 * 0.6 * 0.8) = 0.24, the same value the next line writes.
        p2[0] = cut30(p1[0] * m0 * SQRT3);
        q2[0] = cut30(0.5 * m0 * std::sqrt(1.0 - m0 * m0));
        q1[0] = 0.0;
        t1[0] = 0.0;
    } else if (s <= nq - 2) {
        // Builds 2^-s * sqrt((2s)! / (s! s!)) as a running product, so no factorial can overflow.
        // For s = 2 the factors 0.866 and 0.707 give c = 0.612, and d is then 0.612 * 0.816 * 0.5
        // = 0.25.
        double c = 1.0;
        for (int32_t i = 1; i <= s; ++i) c = c * (0.5 * std::sqrt(double(s + i) / double(i)));
        const double d =
            c * std::sqrt(double(s) / double(s + 1)) * std::sqrt(double(s - 1) / double(s + 2));
        double* pm = row(P, s - 1);
        double* qm = row(R, s - 1);
        double* tm = row(T, s - 1);
        double* ps = row(P, s);
        double* qs = row(R, s);
        double* ts = row(T, s);
        for (int32_t j = 0; j <= mu; ++j) {
            const double m = r0[j];
            const double b = 1.0 - m * m;
            // The coefficients on row s - 1 are zero in the first recurrence step, but the row
            // must still hold finite numbers, since zero times a leftover NaN or infinity is NaN.
            pm[j] = 0.0;
            qm[j] = 0.0;
            tm[j] = 0.0;
            // Dividing by 2.0 keeps the half power for odd s, for example 1.5 for s = 3.
            const double v = cut30(c * std::pow(b, s / 2.0));
            ps[j] = v;
            ps[-j] = v;
            // For s = 2 the exponent is 0 and pow gives 1 even at b = 0, so at m = 1 R and T both
            // come out as 0.5 instead of vanishing.
            const double bb = std::pow(b, s / 2.0 - 1.0);
            const double r = cut30(d * (1.0 + m * m) * bb);
            qs[j] = r;
            qs[-j] = r;
            // For j = 0 the mirrored write lands on the same element.
            ts[j] = cut30(2.0 * d * m * bb);
            ts[-j] = -ts[j];
        }
    }

    // n_quad - 3 is the last l the kernels sum over. When s is at or above it the loop has no pass
    // and the seeded rows stand alone.
    kernelpol_recurrence(s, mu, nq - 3, rm, P, R, T);
}

}  // namespace

// Must agree with the split of scratch in kernelpol_compute: left operands, right operands,
// products, with both parities of each. For mu = 24 and n_quad = 83, npad is 32 and nlh is 41, so
// the parts are 23616 + 7872 + 18432 = 49920 doubles.
size_t kernelpol_scratch_size(int32_t mu, int32_t n_quad)
{
    const int64_t npad = (mu + 1 + 7) / 8 * 8;
    const int64_t nlh = (n_quad - 3 + 2) / 2;
    const int64_t lrows = 9 * npad;
    return size_t(2 * lrows * nlh + 6 * nlh * npad + 2 * lrows * npad);
}

void kp_gemm(const double* A, int64_t lda, const double* B, int64_t ldb, double* C, int64_t ldc,
             int32_t m, int32_t n, int32_t kd)
{
#if defined(__x86_64__) || defined(__i386__)
    // The wide versions are built for instruction sets the rest of the program may not assume, so
    // they must be reached only after this run-time check.
    const int32_t lanes = vec_lanes();
    if (lanes >= 8) {
        gemm_v8(A, lda, B, ldb, C, ldc, m, n, kd);
        return;
    }
    if (lanes >= 4) {
        gemm_v4(A, lda, B, ldb, C, ldc, m, n, kd);
        return;
    }
#endif
    gemm_v2(A, lda, B, ldb, C, ldc, m, n, kd);
}

void kernelpol_compute(const RtState* state, int32_t s, int32_t mu, const float* rm,
                       const KernelPolArrays& out, int32_t with_sums, std::vector<double>& scratch)
{
    double* const X = out.X;
    double* const Xr = out.Xr;
    double* const Xt = out.Xt;
    double* const P = out.P;
    double* const R = out.R;
    double* const T = out.T;
    const int32_t nd = 2 * mu + 1;
    const int32_t nq = state->n_quad;
    const int32_t big_l = nq - 3;
    // Has to come first: the copies and all the operands below read the rows it fills.
    kernelpol_functions(state, s, mu, rm, P, R, T);

    // Row l = 2 is the fourth stored row, because storage begins at l = -1.
    const double* p2 = P + int64_t(3) * nd;
    const double* q2 = R + int64_t(3) * nd;
    const double* t2 = T + int64_t(3) * nd;
    for (int32_t q = 0; q < nd; ++q) {
        X[q] = p2[q];
        Xr[q] = q2[q];
        Xt[q] = t2[q];
    }

    const int64_t nb = int64_t(mu + 1) * nd;
    // This order is relied on by rows[0] to rows[5] in the final loop.
    double* ker[6] = {out.bp, out.gr, out.gt, out.arr, out.art, out.att};
    // Past the last l the sums are empty, so zero is their proper value; the function rows are
    // still delivered.
    if (!with_sums || s > big_l) {
        for (double* k : ker) std::fill(k, k + nb, 0.0);
        return;
    }

    // Every function of term s has the parity (-1)^(l-s) in the direction
    // (T the opposite one), so each sum over l splits into an even part E and
    // an odd part O over the directions k = 0..mu: the sum is E + O at +k and
    // E - O (P, R) or O - E (T) at -k.  Each part is a matrix product of the
    // weighted functions of j (rows) with the functions of k (columns).
    const int32_t nk = mu + 1;
    // Rounded up to a multiple of 8 so that rows and columns both meet kp_gemm's size rules; mu =
    // 24 has 25 directions and pads to 32.
    const int32_t npad = (nk + 7) / 8 * 8;
    const float* alpha = state->phase.alpha_coef;
    const float* beta = state->phase.beta_coef;
    const float* gamma = state->phase.gamma_coef;
    const float* zeta = state->phase.zeta_coef;
    // Fixed strides for every term, so the padding stays zero once cleared.
    const int32_t nlh = (big_l + 2) / 2;
    // Left operands: rows (family, j), columns the l of one parity.
    // Right-R family: gamma P, alpha R, alpha T, zeta R; right-T family:
    // gamma P, zeta T, zeta R, alpha T; right-P family: beta P.
    const int64_t lrows = int64_t(9) * npad;
    const size_t n_left = size_t(2 * lrows * nlh);
    const size_t n_right = size_t(2 * 3 * int64_t(nlh) * npad);
    const size_t n_prod = size_t(2 * lrows * npad);
    // A vector that is already large enough is used as it stands, so later terms neither allocate
    // nor clear. Old contents do no harm, because element (j, k) of a product depends on row j and
    // column k alone, and both are rewritten up to mu.
    if (scratch.size() < n_left + n_right + n_prod) scratch.assign(n_left + n_right + n_prod, 0.0);
    double* left = scratch.data();
    double* right = left + n_left;
    double* prod_ = right + n_right;
    for (int32_t par = 0; par < 2; ++par) {
        double* L = left + par * lrows * nlh;
        double* G = right + int64_t(par) * 3 * nlh * npad;
        int32_t c = 0;
        // The l of one parity are packed into adjacent columns. With big_l = 6 and s = 1 the even
        // part takes l = 1, 3, 5, which fills three of the nlh = 4 columns.
        for (int32_t l = s + par; l <= big_l; l += 2, ++c) {
            const int64_t off = int64_t(l + 1) * nd + mu;
            const double* pl = P + off;
            const double* ql = R + off;
            const double* tl = T + off;
            const double b = beta[l], g = gamma[l], a = alpha[l], z = zeta[l];
            for (int32_t j = 0; j <= mu; ++j) {
                auto at = [&](int32_t blkn) -> double& {
                    return L[(int64_t(blkn) * npad + j) * nlh + c];
                };
                at(0) = g * pl[j];
                at(1) = a * ql[j];
                at(2) = a * tl[j];
                at(3) = z * ql[j];
                // Repeats block 0 so that the four blocks multiplied by T lie in consecutive rows
                // and go through one product.
                at(4) = g * pl[j];
                at(5) = z * tl[j];
                at(6) = z * ql[j];
                at(7) = a * tl[j];
                at(8) = b * pl[j];
            }
            for (int32_t k = 0; k <= mu; ++k) {
                // The right side carries no weights, as they are already in L. The order R, T, P
                // must match fam = 0, 1, 2 below.
                G[(int64_t(0) * nlh + c) * npad + k] = ql[k];
                G[(int64_t(1) * nlh + c) * npad + k] = tl[k];
                G[(int64_t(2) * nlh + c) * npad + k] = pl[k];
            }
        }
        // Passed as the inner size, so columns left over from a term with more l are not read. It
        // is 0 for the odd part when s equals big_l.
        const int32_t nc = c;
        // Hides the parameter of the same name; the kernel arrays are reached through ker from
        // here on.
        double* out = prod_ + par * lrows * npad;
        for (int32_t fam = 0; fam < 3; ++fam) {
            const int32_t r0 = fam * 4 * npad;
            // The last family has the single block beta P, so it multiplies npad rows where the
            // others multiply four times as many.
            const int32_t rows = (fam < 2 ? 4 : 1) * npad;
            kp_gemm(L + int64_t(r0) * nlh, nlh, G + int64_t(fam) * nlh * npad, npad,
                    out + int64_t(r0) * npad, npad, rows, npad, nc);
        }
    }
    // Product (block, j, k) of one parity.
    auto e = [&](int32_t b, int32_t j, int32_t k) {
        return prod_[size_t((int64_t(b) * npad + j) * npad + k)];
    };
    auto o = [&](int32_t b, int32_t j, int32_t k) {
        return prod_[size_t(lrows * npad + (int64_t(b) * npad + j) * npad + k)];
    };
    // Blocks: 0 gamma P x R, 1 alpha R x R, 2 alpha T x R, 3 zeta R x R,
    // 4 gamma P x T, 5 zeta T x T, 6 zeta R x T, 7 alpha T x T, 8 beta P x P.
    for (int32_t j = 0; j <= mu; ++j) {
        double* rows[6];
        // Points at k = 0 of row j, so the negative k below are valid offsets.
        for (int32_t w = 0; w < 6; ++w) rows[w] = ker[w] + int64_t(j) * nd + mu;
        for (int32_t k = 0; k <= mu; ++k) {
            rows[0][k] = cut30(e(8, j, k) + o(8, j, k));
            rows[1][k] = cut30(e(0, j, k) + o(0, j, k));
            rows[2][k] = cut30(e(4, j, k) + o(4, j, k));
            rows[3][k] = cut30((e(1, j, k) + o(1, j, k)) + (e(5, j, k) + o(5, j, k)));
            rows[4][k] = cut30((e(2, j, k) + o(2, j, k)) + (e(6, j, k) + o(6, j, k)));
            rows[5][k] = cut30((e(3, j, k) + o(3, j, k)) + (e(7, j, k) + o(7, j, k)));
            // k = 0 has no mirror; going on would replace E + O by the difference.
            if (k == 0) continue;
            rows[0][-k] = cut30(e(8, j, k) - o(8, j, k));
            rows[1][-k] = cut30(e(0, j, k) - o(0, j, k));
            // The even part of T changes sign and its odd part does not. With E = 0.5 and O = 0.2
            // the kernel is 0.7 at +k and -0.3 at -k, where a P or R column gives 0.7 and 0.3.
            rows[2][-k] = cut30(o(4, j, k) - e(4, j, k));
            rows[3][-k] = cut30((e(1, j, k) - o(1, j, k)) + (o(5, j, k) - e(5, j, k)));
            rows[4][-k] = cut30((e(2, j, k) - o(2, j, k)) + (o(6, j, k) - e(6, j, k)));
            rows[5][-k] = cut30((e(3, j, k) - o(3, j, k)) + (o(7, j, k) - e(7, j, k)));
        }
    }
}

void sixs_kernelpol(const RtState* state, int32_t s, int32_t mu, const float* rm,
                    const KernelPolArrays& out)
{
    // Returns with the outputs untouched. Four rows are the least that contain l = 2, which is
    // copied into X, Xr and Xt.
    if (!state || !rm || !out.X || !out.Xr || !out.Xt || !out.P || !out.R || !out.T || !out.bp ||
        !out.gr || !out.gt || !out.arr || !out.art || !out.att || mu < 1 || state->n_quad < 4)
        return;
    std::vector<double> scratch;
    try {
        // Work storage is requested after the functions are written. If that fails, P, R, T and
        // the order 2 rows are filled, the six kernels keep their earlier contents, and the caller
        // gets no signal.
        kernelpol_compute(state, s, mu, rm, out, 1, scratch);
    } catch (const std::bad_alloc&) {
    }
}
