// Per-pixel correction kernels of one band and the reflectance clamp.
// Each runs as a parallel loop with a static split of contiguous blocks;
// element i of the output is written by one thread only.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "correction/view_angle.h"
#include "lut/lut.h"

// Inputs of one band, prepared by the correction driver.  Arrays are
// borrowed, npix floats each, null when absent.
struct BandKernelInput {
    const float* radiance;  // cube units, NaN = missing
    int64_t npix;
    float radiance_scale;  // factor to W m-2 sr-1 um-1
    float wl;              // um
    float E0;              // W m-2 um-1
    double d2;             // AU^2
    float mu_s;
    float mu_v;                        // cosine of the LUT's view zenith
    float R_atm, T_down, T_up, s_alb;  // scene terms at wl
    float T_dir;                       // direct downward transmittance (terrain only)
    float terrain_exitance;            // surroundings' exitance over mu_s E0 (terrain only)
    int32_t brdf_surface;
    float brdf_albedo;
    float scene_pressure;
    // Per-pixel LUT terms: the band's plane and each pixel's AOD and
    // water-vapour bracket (per_pixel_lut).
    const LutPlane* plane;
    const LutPixelStates* states;
    const float* pressure;  // per-pixel maps

    const float* slope;
    const float* aspect;
    const float* view_zenith;
    const float* view_azimuth;
    // Per-pixel sun angles (degrees) of a product that gives them.
    const float* sun_zenith;
    const float* sun_azimuth_map;
    // The band's terms at the nodes of the pixels' sun and view angles; null
    // without angle maps.
    const ViewBand* view;
    const float* f_iso;
    const float* f_vol;
    const float* f_geo;
    int32_t have_pressure_map;
    int32_t per_pixel_lut, terrain, kernel_maps, flexbrdf;
    float k_iso, k_vol, k_geo;
    float flex_fiso_858, flex_fvol_858, flex_fgeo_858;
    float sun_azimuth;
    const LutConfig* config;  // the LUT's geometry
};

// Top-of-atmosphere reflectance of one radiance value in W m-2 sr-1 um-1.
float kernel_rho_toa(float L, double d2, float E0, float mu_s);

// Full kernel: per-pixel LUT terms, terrain illumination, per-pixel
// pressure, inversion, nadir normalisation and the clamp.  out[npix].
void kernel_full(const BandKernelInput* in, float* out);

// Plain kernel: apparent reflectance, the inversion with the scene terms and
// the clamp, in one vectorised pass.  out[npix].
void kernel_plain(const BandKernelInput* in, float* out);

// Limits finite values to [-0.01, 1.5]; non-finite values stay.
void kernel_clamp(float* data, int64_t n);
