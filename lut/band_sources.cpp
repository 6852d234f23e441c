// Solar spectra and line-by-line transmittance for the band-effective terms.
#include "lut/band_sources.h"

#include "lut/band.h"
#include "rt/solar.h"

bool band_lines_available() { return false; }

bool band_tsis_available() { return false; }

float band_spectrum_E0(int32_t solar, float wl_um)
{
    (void)solar;
    return sixs_E0(wl_um);
}

int32_t band_line_transmittance(int32_t atmosphere, float surface_pressure_hpa,
                                float altitude_km, float mu_s, float mu_v,
                                const std::vector<LineInterval>& intervals,
                                std::vector<float>* sun, std::vector<float>* two)
{
    (void)atmosphere;
    (void)surface_pressure_hpa;
    (void)altitude_km;
    (void)mu_s;
    (void)mu_v;
    sun->assign(intervals.size(), 1.0f);
    two->assign(intervals.size(), 1.0f);
    return -1;
}
