// Water-vapour continuum (MT_CKD 4.3, self and foreign) and the
// collision-induced absorption of O2 and N2, as vertical optical depths of
// an atmosphere's own levels.
//
// Both add to the band model and to the lines alike.  The continuum is
// absorption linear in the path (no band-model curve of growth), so a
// slant path's depth is the vertical depth over the path cosine, and a
// water column s times the profile's scales the self part by s^2 and the
// foreign part by s (with the (1 - q) of the foreign term taken to s^2).
//
// Collision-induced absorption, per band:
//   1.27 um   HITRAN O2-O2 plus the O2-N2 part of MT_CKD's o2_inf1
//             (0.3 x O2-O2 per N2 pair, MT_CKD's band shape);
//   1.06 um, 0.92 um, B band   HITRAN O2-O2;
//   A band    MT_CKD's O2-air value o2_inf3 (in place of HITRAN's O2-O2);
//   0.63 um and the visible double transitions   HITRAN O2-O2, interpolated
//             linearly in temperature between its sets (end sets held);
//   2.16 um   the N2 collision band of MT_CKD (N2-N2, N2-O2, N2-H2O).
#pragma once

#include <cstdint>
#include <vector>

#include "rt/rt_state.h"

// What continuum_depths computes.
constexpr uint32_t CONTINUUM_H2O = 1u;
constexpr uint32_t CONTINUUM_CIA = 2u;

// MT_CKD water-vapour continuum cross-sections per water molecule (cm2)
// at pressure p (hPa), temperature t (K), water volume mixing ratio q and
// wavenumber nu (cm-1), with MT_CKD's 4-point interpolation of the 10 cm-1
// table (temperature factor applied at the nodes) and radiation term.
// Zero outside the table.
void mt_ckd_h2o_cross_sections(double p_hpa, double t_k, double q, double nu, double* k_self,
                               double* k_foreign);

// Collision-induced absorption coefficient (cm-1) at one level: number
// densities of O2, N2 and H2O (cm-3), temperature (K), wavenumber (cm-1).
double cia_absorption(double n_o2, double n_n2, double n_h2o, double t_k, double nu);

// Vertical optical depths of one profile.  The water parts sit on the
// 10 cm-1 nodes of the MT_CKD table, the collision-induced depth on a
// 1 cm-1 grid over the range asked for.
struct ContinuumDepths {
    uint32_t what = 0;
    // Water: at the profile's own water; see continuum_h2o_tau.
    double h2o_nu0 = 0.0, h2o_step = 10.0;
    std::vector<double> self, foreign, foreign_q;
    // Collision-induced absorption.
    double cia_nu0 = 0.0, cia_step = 1.0;
    std::vector<double> cia;
};

// The depths of `what` along levels 0..32 of `atm` (the levels the band
// model integrates, in pressure with the trapezoid rule, so that the water
// continuum sees the band model's own water column) for nu_lo..nu_hi
// (cm-1).
void continuum_depths(const AtmosphereProfile* atm, double nu_lo, double nu_hi, uint32_t what,
                      ContinuumDepths* out);

// Vertical water-continuum depth at nu for s times the profile's water:
// a2 s^2 + a1 s (not clipped at 0), and the depth itself (clipped).
void continuum_h2o_terms(const ContinuumDepths& d, double nu, double* a2, double* a1);
double continuum_h2o_tau(const ContinuumDepths& d, double nu, double s);
// Vertical collision-induced depth at nu (0 outside the grid).
double continuum_cia_tau(const ContinuumDepths& d, double nu);
