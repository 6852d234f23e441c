// Scalar successive orders of scattering: intrinsic path radiance over a
// black surface, Fourier term by Fourier term.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/rt_state.h"

// The column of a successive-orders run: its optical depths and albedo.
struct OsColumn {
    float tamoy;   // aerosol optical depth
    float trmoy;   // Rayleigh optical depth
    float pizmoy;  // aerosol single-scattering albedo
    float tamoyp;  // aerosol depth below the sensor
    float trmoyp;  // Rayleigh depth below the sensor
    float palt;    // sensor altitude (km; > 900 satellite)
};

// The directions of a successive-orders run: relative azimuth phirad (rad),
// the Gauss direction grid rm/gb of 2*mu+1 entries (setup_rm_gb) and np
// azimuths rp.
struct OsDirections {
    float phirad;
    int32_t mu;
    int32_t np;
    const float* rm;
    const float* gb;
    const float* rp;
};

// Path radiance for aerosol depth tamoy, Rayleigh depth trmoy, aerosol
// single-scattering albedo pizmoy, depths below the sensor tamoyp/trmoyp,
// sensor altitude palt (km; > 900 satellite), relative azimuth phirad (rad),
// nt layers, direction grid rm/gb of 2*mu+1 entries (setup_rm_gb), np
// azimuths rp.  xl has (2*mu+1)*np entries, element (m, a) at (m + mu)*np + a,
// cleared by the caller; xl(-mu, 0) is the radiance at the sensor in the view
// direction (divide by mu_s for a reflectance).  Failures set rt_error.
void sixs_os(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
             float* xl);

// Layering variants shared by the successive-orders solvers.
enum SixsLayering : int32_t {
    SIXS_LAYERS_SCALAR = 0,  // path radiance (aerosol cut below -18, snap 5e-4)
    SIXS_LAYERS_VECTOR = 1,  // polarised path radiance (cut at or below -20)
    SIXS_LAYERS_ISO = 2      // transmittance solver (snap 0.005, no beam array)
};

// The vertical grid of the successive-orders solvers for levels 0..nt: h
// (optical depth from the top), ch (half the direct sun beam; may be null for
// SIXS_LAYERS_ISO), ydel (molecular share) and xdel (aerosol share times
// pizmoy), each of nt + 1 doubles.  mu_s is the solar cosine.  On return
// *nt_used is nt or nt - 1 (sensor snapped to an existing level) and *iplane
// the sensor level (0 without a sensor level).  Returns 0, or -1 when the
// level placement failed (rt_error set).
//
// The level arrays written by the layering, nt + 1 doubles each.
struct OsLevels {
    double* h;
    double* ch;
    double* ydel;
    double* xdel;
};
int sixs_os_layers(RtState* state, int32_t variant, const OsColumn& column, int32_t nt, double mu_s,
                   const OsLevels& levels, int32_t* nt_used, int32_t* iplane);

// The working arrays of one scalar successive-orders run over a layered
// column, shared by the path-radiance solver and the transmittance solver.
// Level arrays hold nt + 1 doubles, fields and sources (nt + 1) * (2*mu+1),
// direction arrays 2*mu+1; everything starts at zero.
struct OsWorkspace {
    std::vector<double> block;
    std::vector<int32_t> kidx;  // level -> combined kernel of its composition
    double* h;                  // optical depth from the top
    double* ch;                 // half the direct sun beam (scalar variant)
    double* ydel;               // molecular share
    double* xdel;               // aerosol share times pizmoy
    double* I1;                 // field of the current order
    double* S;                  // its source
    double* T;                  // accumulated radiance at the boundaries
    double* N;
    double* N1;
    double* N2;
    double* F;
    double* fac;  // layer-integration factors
    double* X;    // kernel arrays (sixs_kernel)
    double* P;
    double* B;
    double* kern;     // combined kernels, 2*mu*mu per kernel
    double* scratch;  // 2*mu doubles for the source
    int32_t nt;       // layers after the sensor level is placed
    int32_t iplane;   // sensor level
};

// Allocates the workspace for nt layers and mu directions, layers the column
// (`variant` SIXS_LAYERS_SCALAR or SIXS_LAYERS_ISO, solar cosine -rm[mu]),
// computes the layer-integration factors and groups consecutive levels of
// one composition under one kernel.  Returns false when memory runs out or
// the layering failed (rt_error set).
bool sixs_os_workspace(OsWorkspace& w, RtState* state, int32_t variant, const OsColumn& column,
                       int32_t nt, int32_t mu, const float* rm);

// Building blocks shared by the successive-orders solvers.  Fields and
// sources are stored level-major: element (k, j) at k * (2*mu+1) + j + mu.

// Factors of the layer integration, which depend only on the layering:
// fac holds 6 * nt * mu doubles (exp(-f/mu), 1 - exp(-f/mu) and
// h(i) - h(i+1) * exp(-f/mu) for the upward directions, then the same three
// for the downward ones).
void sixs_os_li_factors(const double* h, int32_t nt, int32_t mu, const float* rm, double* fac);

// Radiance field of one order (levels 0..nt, every direction but 0) from
// the source S, for a source linear in optical depth across each layer;
// zero upward radiance at the ground and zero downward radiance at the top.
// With cut != 0 values below 1e-20 in magnitude become 0.
void sixs_os_li(const double* h, int32_t nt, int32_t mu, const float* rm, const double* fac,
                const double* S, double* I1, int32_t cut);

// Combined molecule + aerosol kernel of one level for Fourier term s:
// K holds 2 * mu * mu doubles, first the same-hemisphere kernel P(j, k),
// then the opposite-hemisphere kernel M(j, k), j, k = 1..mu at
// (j - 1) * mu + (k - 1).  B and X as from sixs_kernel; x = aerosol share
// times single-scattering albedo, y = molecular share.
void sixs_os_level_kernel(int32_t s, int32_t mu, const double* B, const double* X, double beta0,
                          double beta2, double x, double y, double* K);

// Source of the next order at levels 0..nt and directions +-1..+-mu from the
// field I1; level k uses the kernel kern + kidx[k] * 2 * mu * mu.  scratch
// holds 2 * mu doubles.  With cut != 0 sums below 1e-30 become 0.
// With `scale` (nt + 1 values) every level uses the one kernel at kern, each
// of its values times scale[k] as it is read: the same sums as with the
// level kernels of x = scale[k], y = 0, without storing them.
void sixs_os_source(int32_t nt, int32_t mu, const float* gb, const double* kern,
                    const int32_t* kidx, const double* I1, double* S, double* scratch, int32_t cut,
                    const double* scale = nullptr);
