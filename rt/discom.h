// The radiative transfer at the 20 discrete wavelengths for one AOD value:
// aerosol phase matrix per wavelength, path reflectance (scalar or
// polarised), transmittances and spherical albedo for molecules, aerosol and
// their mixture.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/ospol_internal.h"
#include "rt/rt_state.h"

// Discrete wavelengths (um); index 7 (0.55) is the AOD reference.
extern const float wldisc[N_DISC];

// Per-component tables in the order dust-like, water-soluble, oceanic, soot:
// scattering coefficients and the three phase-matrix elements.
extern const float* const comp_sca_d[4];
extern const float (*const comp_pha_d[4])[N_QUAD];
extern const float (*const comp_qha_d[4])[N_QUAD];
extern const float (*const comp_uha_d[4])[N_QUAD];

// pha, qha, uha of the state for aerosol model `aerosol_model` at discrete
// wavelength index j: zero for 0, desert tables for 5, mie_phase for 9,
// otherwise the scattering-weighted mean of the mixture's components.
void set_aerosol_phase_matrix(RtState* state, int32_t aerosol_model, int32_t j);

// The arguments of sixs_discom, also for its wavelengths run one at a time.
struct DiscomArgs {
    int32_t alt_code;
    int32_t aerosol_model;
    float mu_s, mu_v;
    float aod550, aod550_below;
    float z_s, raa_rad;
    int32_t nt, mu, np;
    float ftray;
    int32_t polarised, skip_aerosol_only, rayleigh_only;
    const DiscreteRtResult* rayleigh_from;
};

// Fills state->disc.  alt_code 0 ground, 2 aircraft, 4 satellite; z_s in km
// (1000 for a satellite); ftray the fraction of the Rayleigh depth below the
// sensor; aod550_below the aerosol depth below the sensor.  Solver failures
// set rt_error (the remaining wavelengths are still processed).  Returns 0,
// or -1 when a working array cannot be allocated (nothing is computed and
// rt_error is not touched).
int32_t sixs_discom(RtState* state, const DiscomArgs& args);

// sixs_discom for the discrete wavelengths j_first .. j_first + j_count - 1
// alone: each wavelength reads only the prepared state and writes its own
// index of state->disc (and the state's phase matrix, which the next
// wavelength sets anew), so the wavelengths of one AOD value may run on
// copies of the prepared state.  Returns as sixs_discom.
// `work` (may be null) is working storage that one thread keeps across its
// calls; the results do not depend on what earlier calls left in it.
struct DiscomWork {
    std::vector<float> rm, gb, rp, xl, xq, xu;
    OspolWork ospol;
};
int32_t discom_wavelengths(RtState* state, const DiscomArgs* args, int32_t j_first, int32_t j_count,
                           DiscomWork* work);

// Everything one AOD value of a LUT request needs besides the AOD itself.
struct DiscomPointSetup {
    int32_t atmosphere;      // 1..6
    float surface_pressure;  // hPa, <= 0 keeps the standard profile
    int32_t alt_code;        // 0 ground, 2 aircraft, 4 satellite
    float altitude_km;       // 1000 for a satellite
    int32_t aerosol;         // model code
    double mie_r_mode;       // custom Mie (aerosol 9) only
    double mie_sigma_g;
    double mie_n_r;
    double mie_n_i;
    float mu_s;
    float mu_v;
    float raa_rad;
    int32_t polarised;
    // Expert overrides for validation runs; never set by the main program.
    int32_t fixed_tau_ray;  // nonzero: use tau_ray at every wavelength
    float tau_ray;
    int32_t fixed_depol;  // nonzero: molecular depolarisation `depol`
    float depol;
    // Table runs: the LUT reads neither the aerosol-only path reflectance and
    // transmittances nor, beyond the first AOD value, a fresh molecular-only
    // path.
    int32_t skip_aerosol_only;              // nonzero: leave the aerosol-only path at 0 and its
                                            // transmittances and albedo at their defaults
    int32_t rayleigh_only;                  // nonzero: solve the molecular-only path alone
    const DiscreteRtResult* rayleigh_from;  // non-null: take the molecular-only path from here
};

// The radiative-transfer chain of one AOD value on a zero-filled state:
// standard atmosphere, surface pressure, below-sensor profile, default gas
// columns (*uw_def g/cm2, *uo3_def DU), custom Mie optics, aerosol optics and
// sixs_discom.  Returns 0; -1 state allocation/working-array failure, -2
// pressure adjustment failed, -3 below-sensor profile failed, -4 rt_error set
// by the solvers.
int32_t discom_run_point(RtState* state, const DiscomPointSetup* setup, float aod, float* uw_def,
                         float* uo3_def);

// discom_run_point up to the wavelengths: the prepared state and the
// arguments of its wavelength runs.  Returns 0, -1, -2 or -3 as
// discom_run_point.
int32_t discom_point_prepare(RtState* state, const DiscomPointSetup* setup, float aod,
                             float* uw_def, float* uo3_def, DiscomArgs* args);
