// Scene retrievals inverted through korvex's own radiative transfer: column
// water vapour from band-depth ratios, aerosol optical depth over dark
// vegetation, surface pressure from the O2-A band and the ozone column from
// the Chappuis band.
//
// Each retrieval builds a small band-integrated LUT (band_model.h) for the
// run's geometry, atmosphere, aerosol model, pressure and ozone, with the
// scene AOD and water vapour known so far, and inverts the observed
// top-of-atmosphere reflectance of every pixel against it.  So the values
// they return are the ones under which the correction reproduces the
// observed radiance.
//
// Radiances are float32[n] per band, W m-2 sr-1 um-1; a pixel takes part
// only where every radiance it needs is > 0.  Per-pixel outputs hold NaN
// where no estimate exists.  Results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "correction/band_model.h"

// What the retrievals take from the run.  `base` carries the geometry,
// atmosphere, aerosol model, sensor altitude, surface pressure and ozone
// (its grids are ignored); aod and h2o are the scene values the user gave
// or the defaults.
struct RetrievalContext {
    LutConfig base;
    float aod;
    float h2o;
    int32_t doy;
    RetrievalSpectra spectra;  // the run's gas absorption and solar spectrum
};

// Water-vapour nodes of the band-depth model, g/cm2.
extern const std::vector<float> H2O_AXIS;
// AOD nodes of the dark-target model.
extern const std::vector<float> AOD_AXIS;

// One absorption feature: continuum shoulder, absorption band, shoulder.
struct AbsorptionFeature {
    SensorBand left;
    SensorBand abs;
    SensorBand right;
};

// Water vapour from nf features.  L[3 f + 0..2] are the left, absorption
// and right radiances of feature f.  Fills, for each feature f,
// feature_wvc[f][n] (g/cm2, NaN where the shoulders are unusable) and
// combined[n], the features' estimates weighted by their sensitivity
// (NaN where no feature gives one).  Returns 0, or the LUT error code.
// A feature whose estimate sits at an end of H2O_AXIS (its band depth
// beyond the axis' range) is left out of the pixel's combination, unless
// every feature's is; *at_end (nf counts, may be null) counts those pixels.
int retrieve_h2o_band_ratio(const RetrievalContext& ctx, const AbsorptionFeature* features, int nf,
                            const float* const* L, int n, float* const* feature_wvc,
                            float* combined, long long* at_end = nullptr);

// Dark-target aerosol optical depth at 550 nm.
struct DarkTargetResult {
    int rc;                      // 0, or the LUT error code
    long long n_dark;            // pixels that passed the dark-vegetation tests
    float scene_aod;             // mean over them (meaningful when n_dark > 0)
    long long n_at_lower_bound;  // dark pixels whose AOD is the axis' first node
};
// Fewest dark pixels for a scene value.
constexpr long long MIN_DARK_PIXELS = 10;
// The short-wave vegetation index assumed when the cube has no band for it.
constexpr float DARK_TARGET_DEFAULT_NDVI_SWIR = 0.5f;
// bands: 470, 660, 860 and 2130 nm, and with L_swir a fifth band near
// 1.24 um (or 1.6 um) for the short-wave vegetation index of the canopy.  A
// pixel is dark vegetation when its radiance NDVI (660/860 nm) is above 0.1
// and its 2.13 um surface reflectance within [0.01, 0.25].  Its AOD is the
// one at which its 470 nm surface reflectance meets the dark-target land
// relations: red = a(NDVI_SWIR, scattering angle) * rho_2.13 + b(scattering
// angle), blue = 0.49 red + 0.005.  aod[n] receives the per-pixel AOD of the
// dark pixels and NaN elsewhere.
DarkTargetResult retrieve_aod_dark_target(const RetrievalContext& ctx, const SensorBand* bands,
                                          const float* L470, const float* L660, const float* L860,
                                          const float* L2130, int n, float* aod,
                                          const float* L_swir = nullptr);
// Scattering angle (degrees) of a sun and view geometry (degrees; relative
// azimuth 0 is the backscatter side).
float scattering_angle_deg(float sza, float vza, float raa);

// Surface pressure from the O2-A band.  `bands` are nb >= 3 bands over the
// band and its shoulders, ascending (the sensor's bands between 740 and
// 800 nm, or at least 740, 760 and 780 nm); L[b][n] their radiances.  The
// pressure is the one at which the surface reflectances of all the bands,
// each inverted with its band-integrated terms at that pressure, lie closest
// to a smooth curve in wavelength: a straight line with fewer than five
// bands, otherwise a parabola, which follows the red edge of vegetation.
// Fills pressure[n] (hPa, NaN where unusable); estimates beyond the
// physically possible range are set to its end and counted in *n_clamped.
constexpr float O2A_P_MIN = 250.0f;
constexpr float O2A_P_MAX = 1100.0f;
// The window of the O2-A bands, um.
constexpr float O2A_WL_MIN = 0.735f;
constexpr float O2A_WL_MAX = 0.800f;
int retrieve_pressure_o2a_band(const RetrievalContext& ctx, const SensorBand* bands, int nb,
                               const float* const* L, int n, float* pressure, long long* n_clamped);

// Scene ozone column from the Chappuis band (bands near 540, 600, 680 nm):
// the column at which the surface reflectance of the three bands lies on a
// straight line in wavelength, median over the pixels whose spectrum can
// show it (not green-peaked, bright enough).
struct OzoneResult {
    int rc;
    bool determined;  // false: no pixel constrains the column
    float du;         // the column when determined
    long long n_used;
};
OzoneResult retrieve_o3_band_curvature(const RetrievalContext& ctx, const SensorBand* bands,
                                       const float* L540, const float* L600, const float* L680,
                                       int n);

// Mean of the finite values of v[n], and the count of them.  When there is
// at least one, the NaN elements are set to the mean.
struct FillResult {
    double mean;
    long long count;
};
FillResult fill_missing_with_mean(float* v, int n);
