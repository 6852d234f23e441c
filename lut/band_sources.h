// The spectra behind the band-effective terms: solar irradiance of either
// spectrum at one wavelength and the line-by-line transmittance averaged
// over the intervals of a wavenumber grid.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/lines.h"

// Solar irradiance (W m-2 um-1, 1 AU) of spectrum `solar` at wl_um.
float band_spectrum_E0(int32_t solar, float wl_um);

// One interval [nu - h/2, nu + h/2] (cm-1) of the fine grid.
struct LineInterval {
    double nu;
    double h;
};

// Mean line-by-line transmittance of O2 and CO over each interval for the
// sun path (*sun) and for the sun and view paths together (*two), for the
// vertical optical depths of `atmosphere` at the given surface pressure
// (hPa; <= 0 the standard profile) and sensor altitude (km; >= 100 above
// the atmosphere, <= 0 on the ground: no view path).  Intervals outside the
// lines get 1.  Returns 0, or -1 when the line data are not available.
int32_t band_line_transmittance(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                                float mu_s, float mu_v, const std::vector<LineInterval>& intervals,
                                std::vector<float>* sun, std::vector<float>* two);

// The same for the line set and options of `options` (molecules, mixing-ratio
// factors), for several water-vapour amounts at once: case k takes the H2O
// profile times water_scales[k] (the other molecules as they
// are; with no H2O lines every case is the same).  *sun and *two hold
// water_scales.size() blocks of intervals.size() values.  The water scales
// take the place of options.vmr_scale[1]: the H2O lines are computed, self
// broadening included, at the smallest and the largest of them and
// interpolated in between.
int32_t band_line_transmittance_cases(int32_t atmosphere, float surface_pressure_hpa,
                                      float altitude_km, float mu_s, float mu_v,
                                      const std::vector<LineInterval>& intervals,
                                      const LineOptions& options,
                                      const std::vector<double>& water_scales,
                                      std::vector<float>* sun, std::vector<float>* two);
