// Scene-state helpers that need no radiative transfer: surface pressure from
// an elevation, patch-median regularisation of an aerosol map, and a
// cloud/shadow/water/snow bitmask.  The retrievals inverted through the
// radiative transfer are in scene_retrieval.h.
//
// Radiance inputs are float32 arrays of n pixels, one per band, all of the
// same layout (W m-2 sr-1 um-1 where the unit matters); a pixel takes part
// only where every band value it needs is > 0 (NaN fails that test).
// Angles are degrees.  Nothing here fails or prints: unusable pixels take
// documented defaults.  The per-pixel loops are parallel and their results
// do not depend on the thread count.
#pragma once

#include <cstdint>

// Surface pressure (hPa) of the International Standard Atmosphere at an
// elevation in metres (limited to 0..11000 m).
float retrieve_pressure_isa(float elevation_m);

// Patch-median regularisation of an AOD map (rows * cols, row-major, in
// place): each patch of patch_size x patch_size pixels (sizes <= 1 become 2)
// takes the upper median of its finite values >= 0; patches without any take
// the inverse-squared-distance mean of the valid patches (0.1 when there is
// none).  Leaves the map unchanged when memory runs out.
void retrieve_aod_maiac(float* aod, int rows, int cols, int patch_size);

// Ascending order of two floats: +1 when a > b, -1 when a < b, 0 otherwise.
int retrieve_float_compare(float a, float b);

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

// The atmosphere's terms at the mask's four wavelengths (0.47, 0.66, 0.86,
// 1.6 um): path reflectance, downward (total and direct) and upward
// transmittance, spherical albedo.
struct QualityTerms {
    float R_atm[4], T_down[4], T_dir[4], T_up[4], s_alb[4];
};

// The molecular layer's terms of the geometry alone.
QualityTerms quality_rayleigh_terms(const QualityGeometry& geo);

// Cloud/shadow/water/snow bitmask of the blue, red and NIR radiances and,
// when swir is not null, the 1.6 um band.  The tests run on a surface-level
// reflectance: top-of-atmosphere reflectance with the molecular path of the
// geometry removed.  Snow: NDSI > 0.4 and NIR > 0.1.  Water: NIR < 0.05,
// NDVI < -0.1 (and SWIR < 0.03).  Cloud: blue > 0.4, NDVI < 0.25 (and, with
// SWIR, SWIR > 0.2 and not snow).  Shadow: see below; without the
// atmosphere's terms the molecular layer stands in for them.  Returns n.
//
// With the atmosphere's terms (retrieve_quality_mask_terms) the surface is
// the inverted reflectance, and shadow is told by the shape of sky light: a
// pixel dark against the scene's sunlit surfaces (below 0.6 of their
// median in the red, NIR and SWIR bands; sky light is blue, and in hazy air
// a shade on bright ground is not dark in the blue band) whose reflectance under sky light alone
// (what is left of the downward transmittance without its direct part) has the spectral shape of a
// sunlit surface of the scene, within 0.3 in the logarithm and a brightness factor between 0.5
// and 1.6 (surrounding light, slopes).  Water then excludes shadow.  Without the SWIR band shadow
// also needs NIR below 0.055 or an NDVI above 0.3.
int retrieve_quality_mask_terms(const float* blue, const float* red, const float* nir,
                                const float* swir, int n, int doy, const QualityGeometry& geo,
                                const QualityTerms& terms, uint8_t* mask);
int retrieve_quality_mask(const float* blue, const float* red, const float* nir, const float* swir,
                          int n, int doy, const QualityGeometry& geometry, uint8_t* mask);
