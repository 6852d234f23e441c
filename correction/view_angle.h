// Path reflectance and upward transmittance along each pixel's own view
// zenith: the scene state computed at a few view zeniths beside the LUT and
// interpolated per pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

// The scene state (one AOD, one water vapour) at n view zeniths, ascending,
// at the LUT wavelengths: element (node k, wavelength w) at k * n_wl + w.
struct ViewTable {
    std::vector<float> vza;  // degrees
    int32_t n_wl = 0;
    std::vector<float> R_atm, T_up;
};

// Computes the table at `nodes` view zeniths evenly spread over
// [min(vza_lo, LUT vza), max(vza_hi, LUT vza)] (at least 2 nodes; one node at
// the LUT's own zenith when the range is empty), with the LUT's other
// settings.  Returns 0, or the LUT computation's error code.
int view_table_build(const LutConfig* config, float aod, float h2o, float vza_lo, float vza_hi,
                     int nodes, ViewTable* table);

// Adjusts R_atm and T_up of a pixel seen at view zenith vza (degrees) from
// the LUT's zenith vza_lut: R_atm gains R(vza) - R(vza_lut) and T_up is
// scaled by T_up(vza) / T_up(vza_lut), with R and T_up linear between the
// nodes (n values each, R_nodes / Tu_nodes of one band) and held beyond them.
void view_adjust(const float* vza_nodes, const float* R_nodes, const float* Tu_nodes, int n,
                 float vza_lut, float vza, float* R_atm, float* T_up);
