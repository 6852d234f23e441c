// Angular scattering kernels of one Fourier term for the scalar solvers.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Storage of the kernel arrays (nd = 2*mu+1 directions, j stored at j + mu):
//   X[j + mu]                         j = -mu..mu
//   P[(l + 1) * nd + (j + mu)]        l = -1..n_quad-2 (n_quad rows)
//   B[j * nd + (k + mu)]              j = 0..mu, k = -mu..mu
// rm is the direction grid of setup_rm_gb (offset storage).
inline int64_t sixs_kernel_p_size(int32_t n_quad, int32_t mu)
{
    return int64_t(n_quad) * (2 * mu + 1);
}
inline int64_t sixs_kernel_b_size(int32_t mu)
{
    return int64_t(mu + 1) * (2 * mu + 1);
}

// Generalised Legendre functions P(l, j) of Fourier term s at the cosines rm,
// X(j) = P(2, j) and the aerosol kernel B(j, k) = sum_l beta_coef[l] P(l,j) P(l,k).
// Every element of P, X and B that the term defines is written.
void sixs_kernel(const RtState* state, int32_t s, int32_t mu, const float* rm, double* X, double* P,
                 double* B);

// As sixs_kernel, for solvers that only read X and B: the results of the
// last phase function are kept per thread for each (grid, term) already
// computed, so the runs of one wavelength at other AOD values, and the
// transmittance runs on the same grid, take them instead of recomputing.
// The values are those sixs_kernel computes; P is scratch and may be left
// as it was.
void sixs_kernel_shared(const RtState* state, int32_t s, int32_t mu, const float* rm, double* X,
                        double* P, double* B);
