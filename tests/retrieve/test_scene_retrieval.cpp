// Recovery of the atmosphere from forward-modelled scenes: each table row is
// a truth, a surface and a band width; the retrieval must land within the
// row's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "correction/scene_retrieval.h"
#include "forward_scene.h"

namespace {

// Builds scenes with a known water vapour column, retrieves that column from their radiances and
// bounds the error. The forward model gives radiances per surface, by_band turns them into one
// array per band, and the band-ratio retrieval returns one estimate per feature plus a combined
// one. This helper takes its base configuration from the truth, then zeroes surface pressure and
// ozone, and carries the caller's aerosol and water values, which differ from the truth.
RetrievalContext context(const fwd::Truth& t, float aod, float h2o) {
    RetrievalContext ctx{};
    ctx.base = fwd::base_config(t);
    ctx.base.surface_pressure = 0.0f;
    ctx.base.ozone_du = 0.0f;
    ctx.aod = aod;
    ctx.h2o = h2o;
    ctx.doy = fwd::DOY;
    return ctx;
}

std::vector<fwd::Surface> all_surfaces() {
    return {fwd::vegetation(), fwd::soil(), fwd::grey(), fwd::dark()};
}

// One pixel per surface, band after band.
std::vector<std::vector<float>> by_band(const std::vector<std::vector<float>>& per_surface) {
    // Transposes [surface][band] to [band][surface]. It needs at least one surface, and the same
    // number of bands for each.
    std::vector<std::vector<float>> out(per_surface[0].size(),
                                        std::vector<float>(per_surface.size()));
    for (size_t s = 0; s < per_surface.size(); s++)
        for (size_t b = 0; b < per_surface[s].size(); b++) out[b][s] = per_surface[s][b];
    return out;
}

TEST(WaterVapourRetrieval, RecoversTruthOverSurfacesAndBandWidths) {
    std::vector<double> rel;
    for (float fwhm : {0.005f, 0.010f}) {
        const AbsorptionFeature feat[3] = {
            {{0.70f, fwhm}, {0.72f, fwhm}, {0.74f, fwhm}},
            {{0.865f, fwhm}, {0.94f, fwhm}, {1.04f, fwhm}},
            {{1.10f, fwhm}, {1.135f, fwhm}, {1.175f, fwhm}},
        };
        // Flattened as left, absorbing, right for each feature, the same order as feat, because lp
        // passes the bands on by position.
        std::vector<SensorBand> bands;
        for (const auto& f : feat) {
            bands.push_back(f.left);
            bands.push_back(f.abs);
            bands.push_back(f.right);
        }
        for (float truth : {0.55f, 1.37f, 2.45f, 3.55f, 4.85f}) {
            const fwd::Truth t{0.17f, truth};
            const auto surfaces = all_surfaces();
            const auto L = by_band(fwd::band_radiances(t, bands, surfaces));
            const int n = static_cast<int>(surfaces.size());
            // These point into L, which must stay alive and unresized during the retrieval.
            std::vector<const float*> lp;
            for (const auto& v : L) lp.push_back(v.data());
            std::vector<std::vector<float>> fw(3, std::vector<float>(n));
            float* fp[3] = {fw[0].data(), fw[1].data(), fw[2].data()};
            std::vector<float> comb(n);
            // The scene AOD is not the truth: the default the run would use.
            ASSERT_EQ(retrieve_h2o_band_ratio(context(t, 0.1f, 2.0f), feat, 3, lp.data(), n, fp,
                                              comb.data()),
                      0);
            for (int s = 0; s < n; s++) {
                // Signed for the printout; the bounds use its magnitude, so a truth of 2.45 allows
                // about 0.245 either way.
                const double e = (comb[s] - truth) / truth;
                std::printf("  h2o truth %.2f %-12s fwhm %2.0f nm -> %.3f (720 %.2f 940 %.2f 1135 %.2f) err %+.1f%%\n",
                            truth, surfaces[s].name.c_str(), fwhm * 1000, comb[s], fw[0][s],
                            fw[1][s], fw[2][s], 100 * e);
                rel.push_back(std::fabs(e));
                EXPECT_LE(std::fabs(e), 0.10) << surfaces[s].name << " truth " << truth;
            }
        }
    }
    std::sort(rel.begin(), rel.end());
    // Two widths, five truths and four surfaces give 40 errors, and index 20 is their upper
    // median.
    EXPECT_LE(rel[rel.size() / 2], 0.05);
}

}  // namespace
