// Working storage of the polarised solver.  A caller that runs the solver
// many times with the same grid sizes (the discrete-wavelength driver) keeps
// one of these between the runs; sixs_ospol itself uses a fresh one.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/ospol.h"
#include "rt/rt_state.h"

// Layer-integration factors of every layer and direction (they depend on
// the layering only): for the upward directions q = 0..mu-1 (j = q + 1)
// and the downward ones (j = q - mu), with their cosines m_up and m_dn.
struct OspolLiFactors {
    std::vector<double> c_up, d_up, x_up, c_dn, d_dn, x_dn, m_up, m_dn;
};

// Sizes of the aerosol source products: nin input directions per component
// (those with a nonzero weight), ncol output columns (3 mu rounded up to a
// multiple of 8) and nlev_pad levels (rounded up to a multiple of 4).
struct OspolDims {
    int32_t nin, ncol, nlev_pad;
};

// The aerosol kernels of every Fourier term for one phase matrix and
// direction grid.  They depend on neither the optical depths nor the
// layering, so the solver runs of the AOD values of one wavelength share
// them: a run whose phase matrix, grid and term match takes the stored
// kernels, bit for bit those it would compute.
struct OspolKernelCache {
    bool enabled = false;  // set by a caller whose runs share phase matrices
    bool keyed = false;
    float alpha[N_COEF], beta[N_COEF], gamma[N_COEF], zeta[N_COEF];
    int32_t mu = 0, nq = 0;
    std::vector<float> rm;
    std::vector<uint8_t> have;   // per term s
    std::vector<double> values;  // per term: X, Xr, Xt (2 mu + 1 each), then the six kernels
    // The aerosol source matrices made from those kernels, per term (empty
    // until made): ksum then kdif, for `mats_nin` input directions.
    int32_t mats_nin = -1;
    std::vector<std::vector<double>> mats;
};

struct OspolWork {
    // Sizes the storage was made for (0 before the first run).
    int32_t nt = 0, mu = 0, nq = 0, nin = 0;
    OspolDims dm{};
    std::vector<double> h, ch, ydel, xdel;
    std::vector<double> I1[3], S[3];
    std::vector<double> T[3], N[3], N1[3], N2[3], F[3];
    std::vector<double> X, Xr, Xt, P, R, Tf;
    std::vector<double> ker[6];
    std::vector<double> ksum;  // aerosol source matrices, (3 nin) x ncol each:
    std::vector<double> kdif;  //   same-plus-opposite and same-minus-opposite
    std::vector<double> usum;  // field sums and differences, nlev_pad x (3 nin)
    std::vector<double> udif;
    std::vector<double> ssum;  // their products, nlev_pad x ncol
    std::vector<double> sdif;
    std::vector<double> vin;      // weighted field of one level, 6 mu
    std::vector<double> smol;     // molecular source of one level, 6 mu
    std::vector<double> sdn;      // downward source of one level and component, mu
    std::vector<double> mol_in;   // input weights of the molecular part, mu x 36 terms
    std::vector<double> mol_out;  // per term: output factors, 36 x mu
    OspolLiFactors fac;
    std::vector<double> kscratch;  // working storage of the kernel sums
    OspolKernelCache kernels;
};

// sixs_ospol on the storage `w`, which is (re)sized as needed.  Returns
// silently, outputs untouched, when the storage cannot be allocated.
void ospol_run(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
               const OspolStokes& out, OspolWork& w);
