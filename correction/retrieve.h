// Scene-state retrievals from the input radiance: column water vapour from
// three absorption-band triplets, the scene ozone column from the Chappuis
// band, surface pressure from the O2-A band or from an elevation, aerosol
// optical depth from dark dense vegetation with patch-median regularisation,
// and a cloud/shadow/water/snow bitmask.
//
// Radiance inputs are float32 arrays of n pixels, one per band, all of the
// same layout (W m-2 sr-1 um-1 where the unit matters); a pixel takes part
// only where every band value it needs is > 0 (NaN fails that test).
// Angles are degrees.  Nothing here fails or prints: unusable pixels take
// documented defaults.  The per-pixel loops are parallel and their results
// do not depend on the thread count.
#pragma once

#include <cstdint>

// Water vapour where no estimate exists, g/cm2.
constexpr float WVC_DEF = 2.0f;
// Pressure of a pixel without an O2-A estimate, hPa.
constexpr float P_DEF = 1013.25f;
// Scene ozone when no pixel qualifies, DU.
constexpr float O3_FALLBACK = 300.0f;
// Dark-vegetation aerosol: largest optical depth, and the scene value when
// no pixel qualifies.
constexpr float AOD_MAX = 3.0f;
constexpr float AOD_FALLBACK = 0.15f;

// Water vapour from one left/absorption/right band triplet.  wl_* in um;
// k the absorption coefficient; fwhm_ref the reference band width and
// fwhm_band the actual width of the absorption band (um, 0 = none);
// depth_min..depth_max the accepted band depth.  Fills wvc[n] (g/cm2) and,
// when given, valid[n] (1 = estimate, 0 = default).  Returns n.
int retrieve_h2o_triplet(const float* L_left, const float* L_abs, const float* L_right,
                         float wl_left, float wl_abs, float wl_right,
                         float k, float fwhm_ref, float fwhm_band,
                         float depth_min, float depth_max,
                         int n, float sza, float vza,
                         float* wvc, uint8_t* valid);

// Per-pixel consensus of the first min(n_triplets, 3) triplet estimates:
// none valid -> WVC_DEF, one -> it, two -> their mean, three -> median.
// Returns the number of pixels with two or more valid estimates.
int retrieve_h2o_consensus(int n_triplets, const float* const* wvc,
                           const uint8_t* const* valid, int n, float* out);

// Scene ozone column (DU) from the 540, 600 and 680 nm radiances: mean of
// the accepted per-pixel estimates, O3_FALLBACK when none is accepted.
float retrieve_o3_chappuis(const float* L540, const float* L600, const float* L680,
                           int n, float sza, float vza);

// Per-pixel surface pressure (hPa) from the 740, 760 and 780 nm radiances;
// P_DEF where no estimate exists.  Returns n.
int retrieve_pressure_o2a(const float* L740, const float* L760, const float* L780,
                          int n, float sza, float vza, float* pressure);

// Surface pressure (hPa) of the International Standard Atmosphere at an
// elevation in metres (limited to 0..11000 m).
float retrieve_pressure_isa(float elevation_m);

// Per-pixel AOD at 550 nm from dark dense vegetation (470, 660, 860 and
// 2130 nm radiances).  Every element of aod[n] receives a value (pixels
// that are not dark vegetation get the scene value); returns the scene mean,
// or AOD_FALLBACK when no pixel qualifies.
float retrieve_aod_ddv(const float* L470, const float* L660, const float* L860,
                       const float* L2130, int n, int doy, float sza, float* aod);

// Patch-median regularisation of an AOD map (rows * cols, row-major, in
// place): each patch of patch_size x patch_size pixels (sizes <= 1 become 2)
// takes the upper median of its finite values >= 0; patches without any take
// the inverse-squared-distance mean of the valid patches (0.1 when there is
// none).  Leaves the map unchanged when memory runs out.
void retrieve_aod_maiac(float* aod, int rows, int cols, int patch_size);

// Ascending order of two floats: +1 when a > b, -1 when a < b, 0 otherwise.
int _float_cmp(float a, float b);

// Quality bits.
constexpr uint8_t QUALITY_CLOUD = 1;
constexpr uint8_t QUALITY_SHADOW = 2;
constexpr uint8_t QUALITY_WATER = 4;
constexpr uint8_t QUALITY_SNOW = 8;

// Category labels of the quality raster, indexed by the bitmask value.
extern const char* const quality_labels[16];

// Scene geometry of the quality bitmask: angles in degrees, surface
// pressure in hPa (<= 0: 1013.25).
struct QualityGeometry {
    float sza, vza, raa, pressure_hpa;
};

// Molecular path reflectance at wl (um) for the geometry: single scattering
// of the whole molecular layer, attenuated along both paths.
float quality_rayleigh_path(float wl_um, float sza, float vza, float raa, float pressure_hpa);

// Cloud/shadow/water/snow bitmask of the blue, red and NIR radiances and,
// when swir is not null, the 1.6 um band.  The tests run on a surface-level
// reflectance: top-of-atmosphere reflectance with the molecular path of the
// geometry removed.  Snow: NDSI > 0.4 and NIR > 0.1.  Water: NIR < 0.05,
// NDVI < -0.1 (and SWIR < 0.03).  Cloud: blue > 0.4, NDVI < 0.25 (and, with
// SWIR, SWIR > 0.2 and not snow).  Shadow: not water, NIR below half the
// scene median and below 0.08, and with SWIR below half the scene median and
// below 0.03 (without SWIR, NIR below 0.055).  Returns n.
int retrieve_quality_mask(const float* blue, const float* red, const float* nir,
                          const float* swir, int n, int doy, const QualityGeometry& geometry,
                          uint8_t* mask);
