// Canopy DASF: regression through the origin of the near-infrared plateau
// reflectance on the leaf single-scattering albedo, masked by NDVI.
#include "correction/dasf.h"

#include <cmath>
#include <limits>

namespace {

// Leaf albedo spectrum at 705..795 nm in 5 nm steps.
const float LEAF_WL[19] = {705.0f, 710.0f, 715.0f, 720.0f, 725.0f, 730.0f, 735.0f,
                           740.0f, 745.0f, 750.0f, 755.0f, 760.0f, 765.0f, 770.0f,
                           775.0f, 780.0f, 785.0f, 790.0f, 795.0f};
const float LEAF_ALBEDO[19] = {0.74f,  0.77f,  0.808f, 0.84f,  0.865f, 0.881f, 0.892f,
                               0.9f,   0.906f, 0.91f,  0.912f, 0.912f, 0.911f, 0.911f,
                               0.91f,  0.909f, 0.908f, 0.907f, 0.906f};

}  // namespace

float leaf_albedo_nir(float wl_um)
{
    const float x = 1000.0f * wl_um;
    if (!(x >= 705.0f && x <= 795.0f)) return -1.0f;
    int i = 0;
    while (i <= 16 && x >= LEAF_WL[i + 1]) ++i;
    const float dx = LEAF_WL[i + 1] - LEAF_WL[i];
    const float t = dx > 0.0f ? (x - LEAF_WL[i]) / dx : 0.0f;
    return LEAF_ALBEDO[i] * (1.0f - t) + LEAF_ALBEDO[i + 1] * t;
}

int dasf_accumulate_band(const float* refl, int64_t npix, float wl_um,
                         float* sum_rw, float* sum_w2)
{
    if (!(wl_um >= 0.71f && wl_um <= 0.79f)) return 0;
    const float w = leaf_albedo_nir(wl_um);
    if (!(w > 0.0f)) return 0;
    const float w2 = w * w;
#pragma omp parallel for schedule(static)
    for (int64_t p = 0; p < npix; ++p) {
        const float rho = refl[p];
        if (!std::isfinite(rho)) continue;
        sum_rw[p] += rho * w;
        sum_w2[p] += w2;
    }
    return 1;
}

int64_t dasf_finish(const float* sum_rw, const float* sum_w2, const float* red,
                    const float* nir, int64_t npix, float* out)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    int64_t masked = 0;
#pragma omp parallel for schedule(static) reduction(+ : masked)
    for (int64_t p = 0; p < npix; ++p) {
        float dasf = nan;
        if (sum_w2[p] > 1e-6f) {
            dasf = sum_rw[p] / sum_w2[p];
            if (dasf < 0.01f) dasf = 0.01f;
            if (dasf > 1.0f) dasf = 1.0f;
        }
        const float r = red[p];
        const float n = nir[p];
        float ndvi = -1.0f;
        if (std::isfinite(r) && std::isfinite(n) && n + r > 0.01f) ndvi = (n - r) / (n + r);
        if (ndvi < 0.2f) {
            dasf = nan;
            ++masked;
        }
        out[p] = dasf;
    }
    return masked;
}
