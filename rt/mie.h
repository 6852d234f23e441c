// Custom aerosol: homogeneous spheres with one log-normal size distribution
// and one complex refractive index, by Lorenz-Mie theory.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// The discrete wavelengths (um) at which the Mie optics are computed.
extern const float wldisc_mie[N_DISC];

// Integrates the Mie optics over the size distribution (modal radius r_m in
// um, geometric standard deviation sigma_g, refractive index n_r + i n_i) and
// stores ext (normalised at 550 nm), ssa and mie_phase in st->aer.  Leaves the
// record unchanged when its working arrays cannot be allocated or when
// r_m <= 0, sigma_g <= 1 or an input is not finite.
void sixs_mie_init(RtState* st, double r_m, double sigma_g, double n_r, double n_i);

// Mie solution for one sphere of size parameter x: extinction and scattering
// efficiencies and the phase-matrix element p11 at the m cosines mu.
// On allocation failure returns Q_ext = Q_sca = 2 and p11 = 1.
void exscphase(double x, double n_r, double n_i, double* q_ext, double* q_sca, double* p11,
               int32_t m, const float* mu);
