// Path reflectance and the two transmittances along each pixel's own sun and
// view directions: the scene state computed at a few sun zeniths, view
// zeniths and relative azimuths beside the LUT and interpolated per pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

struct BandLut;

// Span of one angle over the pixels (degrees) and the number of nodes to
// spread over it; the LUT's own angle is always inside the span.
struct ViewSpan {
    float lo, hi;
    int nodes;
};

// The scene state (one AOD, one water vapour) at every node of the three
// axes, ascending: element (sun zenith s, view zenith v, azimuth r, row w)
// at ((s * n_vza + v) * n_raa + r) * n_rows + w.  The rows are the band
// LUT's rows (band-effective terms of the sensor's bands) when the table
// was made for them, else the LUT's wavelengths.
struct ViewTable {
    std::vector<float> sza, vza, raa;  // degrees
    int32_t n_rows = 0;
    int32_t band_rows = 0;  // nonzero: rows of the band LUT
    std::vector<float> R_atm, T_down, T_up;
};

// Computes the table over the spans (at least 2 nodes where the span is not
// empty, one node at the LUT's own angle where it is), with the LUT's other
// settings, for the bands of `band` when not null.  Returns 0, or the
// radiative transfer's error code.
int view_table_build(const LutConfig* config, const BandLut* band, float aod, float h2o,
                     ViewSpan sza, ViewSpan vza, ViewSpan raa, ViewTable* table);

// The table's nodes of one band: its three terms at every node, and their
// values at the LUT's own geometry.
struct ViewBand {
    const float *sza = nullptr, *vza = nullptr, *raa = nullptr;
    int32_t n_sza = 0, n_vza = 0, n_raa = 0;
    std::vector<float> R_atm, T_down, T_up;
    float R_ref = 0.0f, T_down_ref = 1.0f, T_up_ref = 1.0f;
};

// Takes row `row` of a band-row table, or the LUT wavelength wl_um of a
// wavelength table (linear between the LUT's wavelengths `lut_wl`, n_wl).
void view_band_take(const ViewTable& table, int row, const float* lut_wl, int n_wl, float wl_um,
                    float lut_sza, float lut_vza, float lut_raa, ViewBand* out);

// Adjusts a pixel's terms from the LUT's geometry to its own (sun zenith,
// view zenith, relative azimuth; degrees): R_atm gains R(pixel) - R(LUT),
// T_down and T_up are scaled by T(pixel) / T(LUT), each term multilinear
// between the nodes and held beyond them.  A non-finite angle keeps the
// LUT's.
void view_adjust(const ViewBand& band, float sza, float vza, float raa, float* R_atm, float* T_down,
                 float* T_up);

// Relative azimuth (degrees, 0-180) of a sun azimuth and a view azimuth.
float view_relative_azimuth(float sun_azimuth, float view_azimuth);
