// Modern extraterrestrial solar spectrum: the TSIS-1 Hybrid Solar Reference
// Spectrum (v2, 0.1 nm, 0.202-2.730 um) at 1 AU, and its band averages.
#pragma once

#include <cstdint>

// One line for provenance records.
constexpr const char* tsis_description =
    "TSIS-1 HSRS v2 (Coddington et al. 2023), 0.1 nm, 202-2730 nm, at 1 AU";

// Samples of the table: count, wavelengths (um, ascending, uniform) and
// irradiance (W m-2 um-1).
int32_t tsis_count();
const double* tsis_wl_um();
const float* tsis_irradiance();

// Irradiance (W m-2 um-1) at wl_um, linear between the samples; the end
// values outside the table, NaN for a NaN wavelength.
float tsis_E0(float wl_um);

// Irradiance averaged over a Gaussian band response of centre `centre_um`
// and full width at half maximum `fwhm_um` (both um).  fwhm <= 0 (or not a
// number) gives the interpolated centre value tsis_E0(centre).
float tsis_band_E0(float centre_um, float fwhm_um);

// --- building block, exposed for the tests --------------------------------

// Mean of `values` (n samples at x0 + i*dx, dx > 0) weighted by a Gaussian
// of centre `centre` and FWHM `fwhm` (same unit as x0), response cut at
// +-3 FWHM.  Samples are taken as they are when the grid resolves the band
// (dx <= fwhm / 8); otherwise the linear interpolant is sampled at fwhm / 16.
// The response is cut at the ends of the grid.  NaN when no weight falls on
// the grid or an argument is unusable.
double gaussian_band_mean(const float* values, int32_t n, double x0, double dx, double centre,
                          double fwhm);
