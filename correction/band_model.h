// Band-integrated atmospheric terms for the scene retrievals.
//
// The retrievals run before the run's own LUT exists and need terms of the
// sensor's bands, not of single wavelengths, so they compute a small LUT of
// their own with korvex_compute_lut on a fine wavelength grid around each
// band and weight it with the band's Gaussian response times the solar
// irradiance.  A band without a known width is sampled at its centre.
//
// Absorber axes that the LUT grid does not carry (surface pressure for the
// O2-A band, the ozone column) are added by scaling the fine-grid terms with
// the ratio of gas transmittances, see gas_transmittance_curve().
//
// The gas absorption and the solar spectrum follow the run's choice, as in
// the correction: with line-by-line absorption the band-model O2 and CO of
// every fine interval are replaced by the mean of exp(-tau m) over the
// interval on the line grid, for the sun and view paths together; the solar
// weights and each band's irradiance come from the chosen spectrum.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "lut/band.h"

// Gas absorption and solar spectrum of the retrievals (KORVEX_ABSORPTION_*,
// KORVEX_SOLAR_*).  The default is the 6S band model and spectrum.
// The added absorption (continuum, collision-induced absorption) and the
// trace gases follow the correction's too; the zero choice is the band model
// alone.
struct RetrievalSpectra {
    int32_t absorption = KORVEX_ABSORPTION_BANDS;
    int32_t solar = KORVEX_SOLAR_6S;
    GasChoice gases{};
};

// One sensor band: centre and full width at half maximum, um.
struct SensorBand {
    float wl;
    float fwhm;  // <= 0: sampled at the centre
};

// Band-integrated terms at one node of an axis.  T is the two-way
// transmittance T_down * T_up; the top-of-atmosphere reflectance of a
// Lambertian surface rho is R + T rho / (1 - s rho).
struct BandTerms {
    float R;
    float T;
    float s;
};

// A LUT on the fine grids of a few bands.
struct FineLut {
    std::vector<float> wl;       // fine wavelengths of all bands, band after band
    std::vector<int> first;      // per band: first fine index
    std::vector<int> count;      // per band: number of fine wavelengths
    std::vector<double> weight;  // per fine wavelength: response * E0, normalised per band
    std::vector<float> e0;       // per band: response-weighted solar irradiance, W m-2 um-1
    std::vector<float> aod, h2o;
    std::vector<float> R, Td, Tu, s;  // ((i_aod * n_h2o) + i_h2o) * n_wl + i_wl
    std::vector<float> width;         // per fine wavelength: its interval, um (0: a centre sample)
    std::vector<float> gas;           // per fine wavelength: factor on R and T that puts the
                                      // line-by-line O2 and CO in place of the band model's
                                      // (empty: none)
    std::vector<float> added_T;       // per (H2O node, fine wavelength): factor on T of the
    std::vector<float> added_R;       // added absorption and trace gases, and on R (the
                                      // water at half its column; empty: none)
    RetrievalSpectra spectra;
    LutConfig config{};  // the request, pointing at the vectors above
};

// Fine grid spacing, um, and the half-width of a band's grid in FWHM units.
// The O2-A band needs the finer step for its band depth to converge.
constexpr float FINE_STEP_UM = 0.0001f;
constexpr float FINE_STEP_O2_UM = 0.00002f;
constexpr float FINE_HALF_FWHM = 1.5f;

// How a band's fine grid meets the gas model's spectral intervals.  The
// band-model gas transmittance is constant over 5 cm-1 intervals (about
// 0.45 nm at 940 nm), so a regular grid whose points stand for cells that
// straddle an interval edge integrates the steps with an error: about 1 %
// in the band transmittance of a 5 nm band in the 940 nm water band.
// FINE_GRID_INTERVALS cuts every cell at the interval edges and weights each
// piece by its width, which integrates the steps exactly.
enum FineGrid { FINE_GRID_REGULAR = 0, FINE_GRID_INTERVALS = 1 };

// Computes `lut` for the bands over the AOD and water-vapour values, with
// geometry, atmosphere, aerosol, pressure and ozone taken from `base` (its
// grids are ignored) and the absorption and solar spectrum of `spectra`.
// Returns the korvex_compute_lut code (0 success), or -5 when the line-by-line
// transmittance cannot be computed for the atmosphere.
int build_fine_lut(const LutConfig& base, const std::vector<SensorBand>& bands,
                   const std::vector<float>& aod, const std::vector<float>& h2o, FineLut& lut,
                   float step_um = FINE_STEP_UM, const RetrievalSpectra& spectra = {},
                   FineGrid grid = FINE_GRID_REGULAR);

// Band-integrated terms of band b at grid node (i_aod, i_h2o).  When
// `scale` is given it holds one factor per fine wavelength of the whole LUT,
// applied to R and T (a gas-transmittance ratio), as is lut.gas.
BandTerms band_terms(const FineLut& lut, int b, int i_aod, int i_h2o, const float* scale = nullptr);

// Two-path gas transmittance of the run's atmosphere at wl_um for a surface
// pressure (hPa, <= 0 keeps the profile) and the water (g/cm2) and ozone
// (DU) columns (<= 0: the atmosphere's default), with the pressure scaling
// of the LUT computation.  This is the gas model behind the pressure and
// ozone axes of the retrievals; `gases` adds the continuum, the
// collision-induced absorption and the trace gases as the band terms have
// them.  With line-by-line absorption, a point with
// an interval (width[i] > 0, um) takes O2 and CO as the mean two-way
// transmittance of the lines over [wl - width/2, wl + width/2]; a centre
// sample (width 0, or no widths) keeps the band model.  Fills out[n] for
// wl[n]; returns 0, or -1 when the profile cannot be scaled to the pressure
// or the lines cannot be computed for it.
int gas_transmittance_curve(const LutConfig& base, int32_t absorption, float pressure_hpa, float uw,
                            float uo3, const float* wl, const float* width, int n, float* out,
                            const GasChoice& gases = GasChoice{});

// Linear interpolation of band terms between two nodes (f in [0, 1]).
inline BandTerms lerp_terms(const BandTerms& a, const BandTerms& b, float f)
{
    return {a.R + f * (b.R - a.R), a.T + f * (b.T - a.T), a.s + f * (b.s - a.s)};
}

// Lambertian surface reflectance from a band's top-of-atmosphere
// reflectance, and the reverse.
inline float surface_from_toa(float rho_toa, const BandTerms& t)
{
    const float y = (rho_toa - t.R) / t.T;
    return y / (1.0f + t.s * y);
}
inline float toa_from_surface(float rho, const BandTerms& t)
{
    return t.R + t.T * rho / (1.0f - t.s * rho);
}

// Top-of-atmosphere reflectance factor pi d2 / (E0 cos(sza)) of a radiance.
float toa_factor(float e0, int doy, float sza);
