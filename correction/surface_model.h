// Three-class surface reflectance prior (vegetation, soil, water) and the
// per-pixel MAP blend of a retrieved spectrum with its class mean.
#pragma once

#include <cstdint>
#include <vector>

struct SurfaceModel {
    int32_t n;                    // band count
    std::vector<float> mean;      // 3 * n, (class c, band b) at c * n + b
    std::vector<float> var;       // 3 * n, same layout
    std::vector<int32_t> usable;  // n; 1 when 0.4 <= wl <= 1.0 um
};

// Builds the model for n band wavelengths (um); null when memory runs out.
// The wavelengths are not kept.
SurfaceModel* surface_model_alloc(const float* wl, int n);

// Class (0 vegetation, 1 soil, 2 water) whose mean is closest to the first m
// values of the spectrum over the usable, finite bands; 1 when none counts.
int surface_model_classify(const SurfaceModel* model, const float* spectrum, int m);

// Per-band model discrepancy (reflectance units) at the n wavelengths.
void surface_model_discrepancy(const float* wl, int n, float* out);

// Maximum-a-posteriori estimate of every pixel of the band-major cube
// (band b, pixel p at b * npix + p), in place.  The prior of the pixel's
// class is a Gaussian with covariance (0.5 mu)(0.5 mu)^T + diag(var): the
// class's brightness varies by 50 %, its spectral shape by the class variance
// of each band.  The observation variance of each value comes from var (same
// layout as the cube) or, when var is null, from band_var[b]; a missing or
// zero variance marks an exact value, which stays as it is.  The estimate is
// blended with the observed spectrum by the probability that the pixel
// belongs to its class at all (against a surface uniform in [0, 1]), so a
// spectrum far from every class is left alone.  Without either variance
// nothing changes.  Bands from 2048 on and non-finite values are left
// unchanged.
void surface_model_regularize(const SurfaceModel* model, float* cube, const float* var, int nb,
                              int64_t npix, const float* band_var);

// Takes the instrument noise out of every pixel of the band-major cube as
// far as the scene allows, in place: band b loses w_b times its residual r
// against the straight line through its nearest bands on either side, the
// weight the part of r that is band b's own noise (variance band_var[b])
// has in r over the whole scene, w_b = band_var[b] / mean(r^2).  That is
// the least-squares estimate of the noise from r, so the expected error
// of every band only falls; a band without noise (0) is left exactly as it
// is, and a band whose residual is mostly the surface's own shape is
// hardly changed.  wl (um, ascending or not) places the bands; bands with
// wl <= 0 or without a variance, and non-finite values, are left alone.
// `left` (nb, may be null) receives the noise variance each band keeps.
// Parallel over the bands; independent of the thread count.
void surface_model_denoise(float* cube, const float* wl, const float* band_var, int nb,
                           int64_t npix, float* left);

// Frees a model; accepts null.
void surface_model_free(SurfaceModel* model);

// Bytes the surface prior holds at its peak: the reflectance cube, plus the
// uncertainty and variance cubes when with_uncertainty is nonzero.
uint64_t surface_model_cube_bytes(int nb, int64_t npix, int with_uncertainty);

// 1 when bytes_needed fits in bytes_available, or when the available memory
// is unknown (0); 0 otherwise.
int surface_model_memory_fits(uint64_t bytes_needed, uint64_t bytes_available);
