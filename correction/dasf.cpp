// Canopy DASF from the spectral invariant of the near-infrared plateau:
// rho / w against rho is a straight line whose slope is the recollision
// probability; masked by NDVI.
#include "correction/dasf.h"

#include <cmath>
#include <limits>

namespace {

// Leaf albedo spectrum at 705..795 nm in 5 nm steps.
const float LEAF_WL[19] = {705.0f, 710.0f, 715.0f, 720.0f, 725.0f, 730.0f, 735.0f,
                           740.0f, 745.0f, 750.0f, 755.0f, 760.0f, 765.0f, 770.0f,
                           775.0f, 780.0f, 785.0f, 790.0f, 795.0f};
const float LEAF_ALBEDO[19] = {0.74f, 0.77f,  0.808f, 0.84f,  0.865f, 0.881f, 0.892f,
                               0.9f,  0.906f, 0.91f,  0.912f, 0.912f, 0.911f, 0.911f,
                               0.91f, 0.909f, 0.908f, 0.907f, 0.906f};

// Largest recollision probability of a canopy taken from the fit.
constexpr double P_MAX = 0.9;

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

void dasf_sums_init(DasfSums* sums, int64_t npix)
{
    const size_t n = static_cast<size_t>(npix);
    for (std::vector<double>* v : {&sums->n, &sums->sx, &sums->sy, &sums->sxx, &sums->sxy})
        v->assign(n, 0.0);
}

int dasf_plateau_band(float wl_um)
{
    if (!(wl_um >= 0.71f && wl_um <= 0.79f)) return 0;
    if (wl_um >= 0.713f && wl_um <= 0.735f) return 0;  // water vapour
    if (wl_um >= 0.755f && wl_um <= 0.772f) return 0;  // oxygen A band
    return leaf_albedo_nir(wl_um) > 0.0f ? 1 : 0;
}

int dasf_accumulate_band(const float* refl, int64_t npix, float wl_um, DasfSums* sums)
{
    if (!dasf_plateau_band(wl_um)) return 0;
    const double w = leaf_albedo_nir(wl_um);
#pragma omp parallel for schedule(static)
    for (int64_t p = 0; p < npix; ++p) {
        const double x = refl[p];
        if (!std::isfinite(x)) continue;
        const double y = x / w;
        sums->n[p] += 1.0;
        sums->sx[p] += x;
        sums->sy[p] += y;
        sums->sxx[p] += x * x;
        sums->sxy[p] += x * y;
    }
    return 1;
}

int64_t dasf_finish(const DasfSums& sums, const float* red, const float* nir, int64_t npix,
                    float* out)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    int64_t masked = 0;
#pragma omp parallel for schedule(static) reduction(+ : masked)
    for (int64_t p = 0; p < npix; ++p) {
        float dasf = nan;
        const double n = sums.n[p];
        if (n >= 1.0) {
            const double mx = sums.sx[p] / n, my = sums.sy[p] / n;
            const double vxx = sums.sxx[p] / n - mx * mx;
            const double cxy = sums.sxy[p] / n - mx * my;
            // The recollision probability is the slope, held to its physical
            // range; one band, or reflectances that do not differ across the
            // plateau (to 1e-6 of their size), leave it at 0.
            double slope = 0.0;
            if (n >= 2.0 && vxx > 1e-12 * mx * mx && vxx > 0.0) slope = cxy / vxx;
            if (!(slope >= 0.0)) slope = 0.0;
            if (slope > P_MAX) slope = P_MAX;
            double v = (my - slope * mx) / (1.0 - slope);
            if (!(v >= 0.01)) v = 0.01;
            if (v > 1.0) v = 1.0;
            dasf = static_cast<float>(v);
        }
        const float r = red[p];
        const float ni = nir[p];
        float ndvi = -1.0f;
        if (std::isfinite(r) && std::isfinite(ni) && ni + r > 0.01f) ndvi = (ni - r) / (ni + r);
        if (ndvi < 0.2f) {
            dasf = nan;
            ++masked;
        }
        out[p] = dasf;
    }
    return masked;
}
