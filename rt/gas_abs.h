// Gaseous absorption: random band model on 10 cm-1 bands for seven gases,
// water-vapour continuum and the ozone Chappuis/ultraviolet bands.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Default and reference columns of the us62 atmosphere.
constexpr float us62_h2o_column = 1.424f;  // g/cm2
constexpr float us62_ozone_du = 344.0f;    // DU

// Water (g/cm2) and ozone (DU) columns integrated over st->atm.
// Null pointers are ignored.
void sixs_gas_profile_columns(const RtState* st, float* uw, float* uo3);

// Gas transmittance of the sun path at wavelength wl_um for the water
// column uw (g/cm2; <= 0 takes the default) and ozone column uo3 (DU;
// <= 0 takes the default).
float sixs_gas_transmittance(const RtState* st, float wl_um, float mu_s, float uw, float uo3);

// Gas transmittance of the sun and view paths together.  alt_code 0 ground
// (no view path), 2 aircraft (view path below the sensor), 4 satellite.
// Here only negative columns take the default: uw = 0 means no water vapour.
float sixs_gas_transmittance_total(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                   float mu_v, float uw, float uo3);

// Gas selection of the band model: bit g-1 for gas g (1 H2O with its
// continuum, 2 CO2, 3 O2, 4 O3 with its visible/ultraviolet bands, 5 N2O,
// 6 CH4, 7 CO).
constexpr uint32_t SIXS_GAS_ALL = 0x7fu;
// Path selection: 1 sun, 2 view, 3 both (the two-way term).
constexpr int32_t SIXS_PATH_SUN = 1;
constexpr int32_t SIXS_PATH_VIEW = 2;
constexpr int32_t SIXS_PATH_BOTH = 3;

// sixs_gas_transmittance_total restricted to the gases in `gases` and to
// the paths in `paths`; with SIXS_GAS_ALL and SIXS_PATH_BOTH it is the same
// function.  A view path exists for alt_code 2 and 4 only: on the ground
// the view transmittance is 1.
float sixs_gas_transmittance_masked(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                    float mu_v, float uw, float uo3, uint32_t gases, int32_t paths);

// Amounts of the well-mixed trace gases, ppm by volume; <= 0 keeps the
// band model's own (330 ppm CO2, 1.72 ppm CH4, 0.31 ppm N2O, the values of
// its tables).  The band model scales the gas amount along the path.
struct TraceGases {
    float co2_ppm = 0.0f;
    float ch4_ppm = 0.0f;
    float n2o_ppm = 0.0f;
};
constexpr float SIXS_CO2_PPM = 330.0f;
constexpr float SIXS_CH4_PPM = 1.72f;
constexpr float SIXS_N2O_PPM = 0.31f;

// Amount factor of gas g (1..7) for `traces`: 1 for the gases it does not
// name and for the amounts it leaves at the band model's.
double trace_gas_scale(int32_t gas, const TraceGases& traces);

// sixs_gas_transmittance_masked with the trace gases at `traces`.
float sixs_gas_transmittance_traces(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                    float mu_v, float uw, float uo3, uint32_t gases, int32_t paths,
                                    const TraceGases& traces);

// --- building blocks, exposed for the tests -------------------------------

// Coefficients a0..a7 of gas g (1..7), block b (1..6), band n (1..256);
// null when out of range.
const float* get_gas_coef(int32_t gas, int32_t block, int32_t band);

// Path amounts of gas g (1..7) with coefficients `coef` along the profile
// `atm` at cosine mu: absorber amount *u and pressure-weighted amount *up.
void compute_column(const AtmosphereProfile* atm, int32_t gas, const float* coef, float mu,
                    double* u, double* up);

// Band-model transmittance of gas g for the amounts u and up.
float compute_gas_trans(int32_t gas, const float* coef, double u, double up);

// Profile columns of `atm`: water (g/cm2) and ozone (DU), double precision.
void profile_columns(const AtmosphereProfile* atm, double* water, double* ozone);

// Profile columns, replaced by 1.424 g/cm2 and 344 DU for us62.
void default_columns(const RtState* st, double* water, double* ozone);

// amount / reference, or 0 when the reference is <= 1e-12.
double column_scale(double amount, double reference);

// --- spectral integration over sensor bands -------------------------------

// What the transmittances above use at one wavelength: the band-model entry
// (5 cm-1 index, block, band), which gases take part there, and the smooth
// coefficients of the water-vapour continuum and the ozone bands.
struct GasSpectralInfo {
    int32_t iv;  // 5 cm-1 index (wavenumber rounded down to 5)
    int32_t block;
    int32_t band;
    int32_t in_tables;    // nonzero when block and band address the tables
    uint8_t admitted[7];  // gas g (1..7) takes part when admitted[g - 1]
    float continuum;      // per g/cm2, 0 outside the continuum
    float ozone;          // per cm-atm, 0 outside the ozone bands
};
void sixs_gas_spectral_info(float wl_um, GasSpectralInfo* out);

// Water and ozone scale factors (*sw, *so) and effective columns (*weff in
// g/cm2, *oeff in cm-atm) of a request, as the transmittances above resolve
// them; zero_is_default selects the sun-path rule (a column <= 0 takes the
// default) over the two-path rule (only a negative column does).
void sixs_gas_request_columns(const RtState* st, float uw, float uo3, int32_t zero_is_default,
                              double* sw, double* so, double* weff, double* oeff);
