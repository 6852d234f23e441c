// Band-effective LUT terms: the LUT quantities integrated over each sensor
// band's spectral response, weighted by the solar irradiance.
//
// The scattering terms are smooth and come from the discrete-wavelength
// radiative transfer, interpolated in wavenumber.  The gas transmittances
// vary on the 10 cm-1 scale of the band model (and much finer for the
// line-by-line gases), so every band is integrated on a fine wavenumber
// grid: 1 cm-1 (finer for bands narrower than 8 cm-1), with the
// line-by-line transmittance averaged inside each grid interval at its own
// resolution.  For each band, with the weight w = E0 R dlambda:
//   R_atm  = <w R_atm>,  T_down = <w T_down>,  two-way = <w T_down T_up>,
//   T_up   = two-way / T_down  (never the product of one-way means),
//   s_alb  = <w T_down T_up s_alb> / two-way,  T_down_dir = <w T_down_dir>,
// and the band's solar irradiance E0 = <R E0 dlambda> / <R dlambda>.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "rt/gas_abs.h"
#include "rt/lines.h"

// Gas absorption: the band model alone, or the band model with O2 and CO
// replaced by their line-by-line transmittance.
enum : int32_t { KORVEX_ABSORPTION_BANDS = 0, KORVEX_ABSORPTION_LINES = 1 };
// Solar spectrum: the built-in 2.5 nm spectrum or the 0.1 nm reference.
enum : int32_t { KORVEX_SOLAR_6S = 0, KORVEX_SOLAR_TSIS = 1 };

// Water-vapour continuum added to the band model or the lines.
enum : int32_t { KORVEX_CONTINUUM_NONE = 0, KORVEX_CONTINUUM_MT_CKD = 1 };

// Absorption beside the band model and the lines, and the trace gases'
// amounts.  The zero record is the band model (or lines) alone at the band
// model's own amounts: the terms of earlier releases, bit for bit.
struct GasChoice {
    int32_t continuum = KORVEX_CONTINUUM_NONE;  // KORVEX_CONTINUUM_*
    int32_t cia = 0;  // nonzero: collision-induced absorption of O2 and N2
    TraceGases traces;
};

struct BandOptions {
    int32_t absorption;  // KORVEX_ABSORPTION_*
    int32_t solar;       // KORVEX_SOLAR_*
    int32_t direct;      // nonzero: the direct downward transmittance too (it
                         // is always there when the request's arrays have it)
    GasChoice gases{};
};

// Names of the options' values ("lines", "bands", "tsis", "6s"); -1 when
// the name is unknown.
int32_t band_absorption_code(const char* name);
int32_t band_solar_code(const char* name);
const char* band_absorption_name(int32_t code);
// continuum= names: "mt_ckd", "none".
int32_t band_continuum_code(const char* name);
const char* band_continuum_name(int32_t code);
const char* band_solar_name(int32_t code);
// Whether the line-by-line absorption and the reference solar spectrum are
// built into this program.
bool band_lines_available();
bool band_tsis_available();

// The band LUT: the LUT arrays with the sensor bands as wavelength axis.
// Rows are the distinct (centre, FWHM) pairs in ascending centre order;
// `row_of_band` maps each band of the request to its row, or -1 when the
// band has no usable wavelength or lies outside the request's wavelength
// range (such a band is never extrapolated).  `config` and `arrays` point
// into this record: copy it only with band_lut_bind afterwards.
struct BandLut {
    std::vector<float> wl;    // um, ascending
    std::vector<float> fwhm;  // um; <= 0 the centre alone
    std::vector<float> E0;    // W m-2 um-1 at 1 AU, per row
    std::vector<int32_t> row_of_band;
    std::vector<float> R_atm, T_down, T_up, s_alb, T_down_dir, R_atm_q, R_atm_u;
    BandOptions options;
    LutConfig config;
    LutArrays arrays;
};

// Line options of the band terms of `config`: the line set in use, ozone's
// lines (if any) scaled to the request's column (uo3_def when it has none),
// CO2, N2O and CH4 by their mixing ratios in `traces` over the lines' own
// (those of the band model).  H2O's factor is left at 1: the band terms
// set it per water-vapour case.
LineOptions band_line_options(const LutConfig* config, float uo3_def, const TraceGases& traces);

// Points band.config and band.arrays at the record's own vectors.
void band_lut_bind(BandLut* band);

// Solar irradiance (W m-2 um-1, 1 AU) of one band: the spectrum integrated
// over a Gaussian response of the given FWHM (um), or the spectrum at the
// centre when fwhm_um <= 0.
float band_solar_E0(int32_t solar, float centre_um, float fwhm_um);

// The LUT of `config` (into `arrays`, exactly as korvex_compute_lut) and,
// from the same radiative-transfer runs, the band LUT of the n_bands sensor
// bands (centre_um, fwhm_um; fwhm_um may be null) into *band.  Returns the
// codes of korvex_compute_lut, or -6 when the options ask for absorption or
// solar data this program lacks.  Prints nothing.
int korvex_compute_lut_bands(const LutConfig* config, LutArrays* arrays, const float* centre_um,
                             const float* fwhm_um, int32_t n_bands, const BandOptions* options,
                             BandLut* band);

// Monochromatic terms at one (AOD, H2O) point on the fine grid of a band
// set, for forward models that apply the band responses themselves (the
// demo generator).  Point i of band b is weight[i] * (R dlambda, without
// E0) at wl[i]; band b covers the points first[b] .. first[b] + count[b] - 1
// (count 0 when the band has no usable wavelength).
struct FineBandTerms {
    std::vector<float> wl, E0, R_atm, T_down, T_up, s_alb;
    std::vector<double> weight;
    std::vector<int64_t> first;
    std::vector<int32_t> count;
};
// config->n_aod and config->n_h2o must be 1.  Returns as
// korvex_compute_lut_bands.
int korvex_fine_band_terms(const LutConfig* config, const float* centre_um, const float* fwhm_um,
                           int32_t n_bands, const BandOptions* options, FineBandTerms* out);

// Solar-weighted response mean <E0 R f> / <E0 R> of f(wl_um) over one band,
// on the grid and with the weights of the band terms (the centre value when
// fwhm_um <= 0).
double band_mean(int32_t solar, float centre_um, float fwhm_um,
                 double (*f)(double wl_um, void* context), void* context);
