// Internal pieces of the polarised solver shared by its two source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rt/kernelpol.h"
#include "rt/rt_state.h"

// The polarised kernels for the solver: with_sums = 0 computes the functions
// only and leaves the six kernels zero (for an atmosphere without aerosol,
// where they are never weighted in).
// Size of the working storage of kernelpol_compute.
size_t kernelpol_scratch_size(int32_t mu, int32_t n_quad);

// `scratch` is working storage that the caller keeps across the terms of
// one call (zero-filled on first use, reused afterwards).
void kernelpol_compute(const RtState* state, int32_t s, int32_t mu, const float* rm,
                       const KernelPolArrays& out, int32_t with_sums, std::vector<double>& scratch);

// C = A * B for row-major A (m x kd, leading dimension lda), B (kd x n, ldb)
// and C (m x n, ldc), with m a multiple of 4 and n a multiple of 8.  Every
// element is accumulated from 0 in increasing r, with separate multiply and
// add, so the result does not depend on the blocking or the vector width
// (a wider path is taken where the processor has one).
void kp_gemm(const double* A, int64_t lda, const double* B, int64_t ldb, double* C, int64_t ldc,
             int32_t m, int32_t n, int32_t kd);
