// The per-grid-point radiative-transfer state and the records it holds.
// One RtState lives for one AOD value of the LUT computation; everything the
// core computes for that value is kept here, so the routines are re-entrant.
#pragma once

#include <cstdint>

constexpr int ATM_LEVELS = 34;  // levels 0..32 physical, 33 the top sentinel
constexpr int N_DISC = 20;      // discrete wavelengths of the radiative transfer
constexpr int N_QUAD = 83;      // phase-function angle grid
constexpr int N_COEF = 84;      // expansion coefficient arrays (0..80 used)

// Vertical profile: altitude (km), pressure (hPa), temperature (K),
// water-vapour and ozone density (g/m3).
struct AtmosphereProfile {
    float z[ATM_LEVELS];
    float p[ATM_LEVELS];
    float t[ATM_LEVELS];
    float wh[ATM_LEVELS];
    float wo[ATM_LEVELS];
};

// Aerosol optics at the discrete wavelengths; ext[7] (550 nm) is 1.
struct AerosolOptics {
    float ext[N_DISC];
    float ssa[N_DISC];
    float mie_phase[N_DISC][N_QUAD];  // custom Mie aerosol only
};

// Phase matrix of the current discrete wavelength and its expansions.
struct PhaseMatrix {
    float pha[N_QUAD];
    float qha[N_QUAD];
    float uha[N_QUAD];
    float alpha_coef[N_COEF];
    float beta_coef[N_COEF];
    float gamma_coef[N_COEF];
    float zeta_coef[N_COEF];
};

// Results at the discrete wavelengths.  Rows of the [3][20] arrays:
// 0 molecules alone, 1 molecules and aerosol (mixture), 2 aerosol alone.
struct DiscreteRtResult {
    float rho_i[3][N_DISC];
    float rho_q[3][N_DISC];
    float rho_u[3][N_DISC];
    float t_down_dir[3][N_DISC];
    float t_down_dif[3][N_DISC];
    float t_up_dir[3][N_DISC];
    float t_up_dif[3][N_DISC];
    float s_alb[3][N_DISC];
    float wavelength[N_DISC];
    float tau_ray[N_DISC];
    float tau_ray_below[N_DISC];
};

struct RtState {
    AtmosphereProfile atm;        // current profile (after pressure scaling)
    AtmosphereProfile atm_below;  // profile below an airborne sensor
    float ftray;                  // fraction of the Rayleigh depth below the sensor
    float uw_below;               // water-vapour column below the sensor, g/cm2
    float uo3_below;              // ozone column below the sensor, DU
    uint8_t below_valid;          // set by sixs_presplane
    uint8_t is_us62;              // model code 1 loaded
    float depol;                  // molecular depolarisation factor (0.0279)
    AerosolOptics aer;
    PhaseMatrix phase;
    DiscreteRtResult disc;
    int32_t n_quad;     // 83
    int32_t max_order;  // 20
    uint8_t rt_error;   // set by the solvers on failure
    // Expert override of the discrete-wavelength driver (validation runs of
    // the point calculator only): when tau_ray_fixed is set, sixs_discom uses
    // tau_ray_value as the Rayleigh depth at every wavelength.
    uint8_t tau_ray_fixed;
    float tau_ray_value;
};
