// Joint per-pixel optimal estimation of aerosol optical depth at 550 nm and
// column water vapour.
//
// Forward model: band-integrated terms of korvex's radiative transfer
// (band_model.h, with the gas model's spectral intervals integrated exactly)
// over an AOD x water-vapour grid, interpolated bilinearly on the grid
// values.  For a state (AOD, W) every band's top-of-atmosphere
// reflectance is inverted to surface reflectance; the surface prior then
// scores that spectrum:
//   - dark vegetation (2.13 um surface reflectance 0.01..0.25, NDVI > 0.1):
//     the 470 and 660 nm surface reflectances are 0.25 and 0.5 times the
//     2.13 um one, their summed departure within sigma_surface;
//   - every pixel: the 940 nm surface reflectance lies on the straight line
//     between 865 and 1040 nm, and the 1135 nm one on that between 1100 and
//     1175 nm, each within 2 % of its continuum (so each absorption feature
//     counts by its sensitivity to the water vapour, and the leaf-water
//     curvature under the 940 nm feature weighs only as much as its share);
// and Gaussian priors hold ln(AOD + 0.01) and W.  The cost is minimised by
// Levenberg-Marquardt in (AOD, W); the posterior standard deviations come
// from the Gauss-Newton Hessian at the solution.  Pixels that are not dark
// vegetation take as AOD prior the mean of the dark-vegetation pixels (the
// given prior when there are none) and keep it with its uncertainty, fitting
// W alone; pixels without usable shoulders keep the water-vapour prior.
#pragma once

#include <vector>

#include "correction/band_model.h"
#include "correction/scene_retrieval.h"

// Band order of the joint estimation.
enum OeBand {
    OE_470 = 0,
    OE_660,
    OE_865,
    OE_940,
    OE_1040,
    OE_2130,
    OE_1100,
    OE_1135,
    OE_1175,
    OE_NB
};

// The forward model: terms of the OE_NB bands at every (AOD, W) node.
struct OeModel {
    std::vector<float> aod, h2o;
    std::vector<BandTerms> t;  // ((k * n_h2o) + j) * OE_NB + b
    float factor[OE_NB];       // radiance -> top-of-atmosphere reflectance
    float wl[OE_NB];
    bool feature_1135;  // the 1100/1135/1175 nm bands form a feature
};

// Builds the model for the run's atmosphere; bands in OeBand order.  Returns
// the LUT code (0 success).
int build_oe_model(const RetrievalContext& ctx, const SensorBand* bands, OeModel& model);

struct OeSettings {
    float aod_prior;
    float h2o_prior;
    float sigma_aod;      // of ln(AOD + 0.01)
    float sigma_h2o;      // g/cm2
    float sigma_surface;  // of the dark-vegetation surface ratios, reflectance
};

// L[b][n]: radiances of the OeBand bands.  Fills the AOD and water vapour
// and, when not null, their posterior standard deviations.  Pixels with a
// radiance that is not > 0 take the priors.  Returns the number of pixels
// whose AOD was constrained by dark vegetation.
long long oe_retrieve_aod_h2o(const OeModel& model, const float* const* L, int n,
                              const OeSettings& s, float* aod, float* h2o, float* aod_sd,
                              float* h2o_sd);
