// The cube correction: radiance cube in, surface reflectance cube out.
//
// It runs in three parts.  correction_prepare() opens the cube and the
// outputs, loads the per-pixel maps and takes the LUT terms at the scene
// state; correction_band() corrects one band (inversion, DASF, adjacency,
// uncertainty) and writes it, or keeps it for the surface prior;
// correction_finish() applies the cube-wide stages, writes what was kept and
// closes every map.  correct_raster3d() runs the three in order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "correction/adjacency.h"
#include "correction/dasf.h"
#include "correction/kernels.h"
#include "correction/view_angle.h"
#include "driver/input.h"
#include "driver/metadata.h"
#include "raster/raster.h"

struct BandLut;
struct HostRaster3d;
struct SurfaceModel;

// Everything the run hands to the cube correction besides the LUT.  Each
// stage is switched by its boolean alone; arrays and texts are borrowed
// (null when absent).
struct CorrectionOptions {
    // Scene state and sun, in the units of the LUT request.
    float aod;  // AOD at 550 nm
    float h2o;  // g/cm2
    int32_t doy;
    float mu_s;            // cosine of the LUT's solar zenith
    float mu_v;            // cosine of the LUT's view zenith
    float sun_azimuth;     // degrees clockwise from north
    float radiance_scale;  // cube radiance -> W m-2 sr-1 um-1
    // Per-pixel state: a retrieved array wins over a named map.
    const char* aod_map;
    const char* h2o_map;
    const float* aod_pixels;  // rows * cols
    const float* h2o_pixels;
    const float* pressure_pixels;  // hPa
    float smooth;                  // Gaussian width of the named maps, pixels; <= 0 none
    // Viewing maps (degrees).
    const char* view_zenith;
    const char* view_azimuth;
    // Per-pixel sun angles (degrees) of a product that gives them.
    const char* sun_zenith;
    const char* sun_azimuth_map;
    // Terrain illumination.
    bool terrain;
    const char* slope;
    const char* aspect;
    // Nadir normalisation with kernel-weight maps.
    bool nbar;
    const char* brdf_fiso;
    const char* brdf_fvol;
    const char* brdf_fgeo;
    // FlexBRDF: kernel weights per LUT wavelength and at 858 nm.
    bool flexbrdf;
    const float* flex_fiso;  // n_wl each
    const float* flex_fvol;
    const float* flex_fgeo;
    float flex_fiso_858;
    float flex_fvol_858;
    float flex_fgeo_858;
    // Adjacency correction.
    bool adjacency;
    float adj_psf;     // km
    float pixel_size;  // metres; <= 0 derive from the region
    // Cube-wide stages and their outputs.
    bool surface_prior;
    bool uncertainty;
    const char* uncertainty_output;  // null: computed for the prior only
    // Instrument noise-equivalent radiance in the input's unit: n_nedl
    // values, one for every band (1) or one per band; 0 values: estimated.
    const float* nedl;
    int32_t n_nedl;
    const char* dasf;  // DASF output; null switches it off
    Progress progress;
    const OutputSpec* output;  // format and grid of the outputs; null: none (the input's grid)
    // Band-effective terms of the cube's bands (null: the LUT sampled at
    // the band centres).
    const BandLut* band_lut;
    int32_t solar;  // solar spectrum without band_lut: 0 6S, 1 TSIS-1
};

// The state of one correction between its parts.  Arrays are rows * cols
// floats unless noted; empty when the stage is off.
struct CorrectionJob {
    const char* input;
    const char* output;
    const LutConfig* config;
    const LutArrays* arrays;
    const CorrectionOptions* opt;
    // The run's output format on the grid of the input cube.
    OutputSpec target;

    HostRaster3d* in_map;
    HostRaster3d* out_map;
    HostRaster3d* unc_map;
    int rows, cols, nb;
    int64_t npix;

    // Stages as they run (a stage can lack what it needs in the cube).
    bool terrain, nbar, flexbrdf, adjacency, dasf, full_kernel;

    std::vector<float> band_wl;                   // nb, micrometres
    std::vector<float> band_fwhm;                 // band widths, um (0 unknown)
    std::vector<float> radiance, refl, unc_band;  // one band
    std::vector<float> aod_map, h2o_map;          // named maps, limited and smoothed
    std::vector<float> slope, aspect, view_zenith, view_azimuth, sun_zenith, sun_azimuth;
    std::vector<float> f_iso, f_vol, f_geo;
    DasfSums dasf_sums;
    std::vector<float> dasf_red, dasf_nir;
    int red_band, nir_band, plateau_bands;

    // LUT terms at the scene state, one per LUT wavelength.
    std::vector<float> sl_R, sl_Td, sl_Tu, sl_S, sl_Tdir;
    double d2;         // Earth-Sun distance squared, AU^2
    float pixel_size;  // metres
    float adjacency_aod;
    std::vector<float> adj_direct;  // upward direct fraction per LUT wavelength
    // Scene path and upward transmittance at a few view zeniths (view-zenith
    // map), and their values at the current band.
    ViewTable view_table;
    ViewBand view_band;    // the current band's nodes
    float scene_pressure;  // hPa
    float brdf_albedo;

    // Surface prior: the whole cube is kept until the end.
    std::vector<float> refl_cube, unc_cube;
    std::vector<float> band_noise_var;  // nb, instrument noise in reflectance, squared
    // Noise of the bands: reflectance per unit radiance of each band, the
    // two last corrected bands (their reflectance and index) for the
    // estimate from the cube, and the radiance noise of the bands so far.
    std::vector<float> refl_per_radiance;
    std::array<std::vector<float>, 2> last_refl;
    std::array<int, 2> last_band;
    std::vector<float> band_nedl;
    SurfaceModel* model;

    int64_t cache_before;  // raster cache bound to give back
    BandKernelInput kernel;
    const float* aod_px;           // the per-pixel AOD the kernels use, or null
    LutPixelStates pixel_states;   // each pixel's AOD and water-vapour bracket
    LutPlane plane;                // the band's LUT terms over AOD x water vapour
    AdjacencyWork adjacency_work;  // the adjacency stage's buffers, shared by the bands
};

// Opens and prepares everything the bands need; fatal on failure.  The
// band table is the one the run read (`input`).
void correction_prepare(CorrectionJob& job, const InputCube& input, const char* output,
                        const LutConfig& config, const LutArrays& arrays,
                        const CorrectionOptions& options);

// Corrects band b (0-based) and writes it or keeps it for the surface prior.
void correction_band(CorrectionJob& job, int b);

// Cube-wide stages, remaining writes and closing; releases the job.
void correction_finish(CorrectionJob& job);

// The three parts in order, with progress over the bands.
void correct_raster3d(const InputCube& input, const char* output, const LutConfig& config,
                      const LutArrays& arrays, const CorrectionOptions& options);
