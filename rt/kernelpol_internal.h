// Internal pieces of the polarised solver shared by its two source files.
#pragma once

#include <cstdint>
#include <cstring>

#include "rt/rt_state.h"

// The polarised kernels for the solver: with_sums = 0 computes the functions
// only and leaves the six kernels zero (for an atmosphere without aerosol,
// where they are never weighted in).
void kernelpol_compute(const RtState* state, int32_t s, int32_t mu, const float* rm,
                       double* X, double* Xr, double* Xt, double* P, double* R,
                       double* T, double* bp, double* gr, double* gt, double* arr,
                       double* art, double* att, int32_t with_sums);

// C = A * B for row-major A (m x kd, leading dimension lda), B (kd x n, ldb)
// and C (m x n, ldc), with m a multiple of 4 and n a multiple of 4.  Every
// element is accumulated from 0 in increasing r, with separate multiply and
// add, so the result does not depend on the blocking.
inline void kp_gemm(const double* A, int64_t lda, const double* B, int64_t ldb, double* C,
                    int64_t ldc, int32_t m, int32_t n, int32_t kd)
{
    typedef double v2d __attribute__((vector_size(16)));
    for (int32_t i = 0; i < m; i += 4) {
        const double* a0 = A + int64_t(i) * lda;
        const double* a1 = a0 + lda;
        const double* a2 = a1 + lda;
        const double* a3 = a2 + lda;
        for (int32_t c = 0; c < n; c += 4) {
            v2d acc[4][2] = {};
            const double* b = B + c;
            for (int32_t r = 0; r < kd; ++r, b += ldb) {
                v2d b0, b1;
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
