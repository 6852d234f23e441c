// Angular scattering kernels of one Fourier term for the polarised
// (Stokes I, Q, U) successive-orders solver.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Storage (nd = 2*mu+1 directions, direction j stored at j + mu), the same
// layout as the scalar kernels of rt/kernel.h:
//   X, Xr, Xt[j + mu]                       j = -mu..mu
//   P, R, T[(l + 1) * nd + (j + mu)]        l = -1..n_quad-2 (n_quad rows)
//   bp, gr, gt, arr, art, att[j * nd + (k + mu)]   j = 0..mu, k = -mu..mu
// Sizes: sixs_kernel_p_size() and sixs_kernel_b_size() of rt/kernel.h.
//
// Generalised spherical functions of Fourier term s at the cosines rm (three
// families P, R, T), X = P(2, .), Xr = R(2, .), Xt = T(2, .), and the six
// kernels built from alpha/beta/gamma/zeta_coef of the state:
//   bp  = sum beta  P P,     gr = sum gamma P R,     gt = sum gamma P T,
//   arr = sum alpha R R + zeta T T,   art = sum alpha T R + zeta R T,
//   att = sum zeta  R R + alpha T T   (l = s..n_quad-3).
// Values below 1e-30 in magnitude are stored as 0.
//
// The output arrays of one Fourier term, every one owned by the caller.
struct KernelPolArrays {
    // The functions of order 2 at the directions (nd values each).
    double* X;
    double* Xr;
    double* Xt;
    // The three families of functions (n_quad rows of nd).
    double* P;
    double* R;
    double* T;
    // The six kernels ((mu + 1) rows of nd).
    double* bp;
    double* gr;
    double* gt;
    double* arr;
    double* art;
    double* att;
};

void sixs_kernelpol(const RtState* state, int32_t s, int32_t mu, const float* rm,
                    const KernelPolArrays& out);
