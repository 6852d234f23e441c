// Standard-atmosphere pressure, patch regularisation of an aerosol map and
// the quality bitmask.
//
// Per-pixel loops run in parallel and write only their own elements; every
// scene sum is then taken in pixel order on one thread, so the results are
// the same whatever the thread count.
#include "correction/retrieve.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "core/codes.h"
#include "rt/solar.h"

namespace {

constexpr float COS_FLOOR = 0.05f;

// Value of a patch without any usable pixel when no patch is usable.
constexpr float MAIAC_EMPTY = 0.1f;

float floored_cos(float deg)
{
    return std::max(std::cos(deg * DEG2RAD_F), COS_FLOOR);
}

}  // namespace

float retrieve_pressure_isa(float elevation_m)
{
    // NaN elevations take sea level like negative ones.
    float h = elevation_m > 0.0f ? elevation_m : 0.0f;
    h = std::min(h, 11000.0f);
    return 1013.25f * std::pow(1.0f - 2.2558e-5f * h, 5.2559f);
}

int retrieve_float_compare(float a, float b)
{
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

void retrieve_aod_maiac(float* aod, int rows, int cols, int patch_size)
{
    if (rows <= 0 || cols <= 0) return;
    const int size = patch_size <= 1 ? 2 : patch_size;
    const int PR = static_cast<int>((static_cast<long long>(rows) + size - 1) / size);
    const int PC = static_cast<int>((static_cast<long long>(cols) + size - 1) / size);
    const long long np = static_cast<long long>(PR) * PC;

    std::vector<float> value, crow, ccol;
    std::vector<uint8_t> ok;
    try {
        value.resize(np);
        crow.resize(np);
        ccol.resize(np);
        ok.resize(np);
    } catch (const std::bad_alloc&) {
        return;
    }

    // Patch medians.  Each patch row is independent; every thread gathers
    // into its own buffer of size * size floats.
    bool alloc_failed = false;
#pragma omp parallel reduction(|| : alloc_failed)
    {
        std::vector<float> buf;
        try {
            // A patch never holds more than size x size pixels of the map.
            buf.resize(static_cast<size_t>(std::min(size, rows)) *
                       static_cast<size_t>(std::min(size, cols)));
        } catch (const std::bad_alloc&) {
            alloc_failed = true;
        }
#pragma omp for schedule(static)
        for (int pi = 0; pi < PR; pi++) {
            if (alloc_failed) continue;
            const int r0 = pi * size;
            const int r1 =
                static_cast<int>(std::min<long long>(static_cast<long long>(r0) + size, rows));
            for (int pj = 0; pj < PC; pj++) {
                const int c0 = pj * size;
                const int c1 =
                    static_cast<int>(std::min<long long>(static_cast<long long>(c0) + size, cols));
                const long long p = static_cast<long long>(pi) * PC + pj;
                crow[p] = 0.5f * static_cast<float>(r0 + r1);
                ccol[p] = 0.5f * static_cast<float>(c0 + c1);
                size_t m = 0;
                for (int r = r0; r < r1; r++) {
                    const float* row = aod + static_cast<long long>(r) * cols;
                    for (int c = c0; c < c1; c++) {
                        const float v = row[c];
                        if (std::isfinite(v) && v >= 0.0f) buf[m++] = v;
                    }
                }
                if (m > 0) {
                    // Element m/2 of the ascending order (the upper median).
                    auto mid = buf.begin() + static_cast<long>(m / 2);
                    std::nth_element(
                        buf.begin(), mid, buf.begin() + static_cast<long>(m),
                        [](float a, float b) { return retrieve_float_compare(a, b) < 0; });
                    value[p] = *mid;
                    ok[p] = 1;
                } else {
                    value[p] = -1.0f;
                    ok[p] = 0;
                }
            }
        }
    }
    if (alloc_failed) return;

    // Inverse-squared-distance fill of the patches without a median, from
    // the valid patches in row-major order.  Skipped when every patch is
    // valid (the usual case after the dark-vegetation retrieval).
    std::vector<long long> holes;
    std::vector<float> vr, vc, vv;
    try {
        for (long long p = 0; p < np; p++) {
            if (!ok[p]) holes.push_back(p);
        }
        if (!holes.empty()) {
            vr.reserve(np - holes.size());
            vc.reserve(np - holes.size());
            vv.reserve(np - holes.size());
            for (long long p = 0; p < np; p++) {
                if (ok[p]) {
                    vr.push_back(crow[p]);
                    vc.push_back(ccol[p]);
                    vv.push_back(value[p]);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return;
    }

    if (!holes.empty()) {
        const long long nh = static_cast<long long>(holes.size());
        const long long nv = static_cast<long long>(vv.size());
        if (nv == 0) {
            for (long long h = 0; h < nh; h++) value[holes[h]] = MAIAC_EMPTY;
        } else {
            // Holes are handled in groups: each hole keeps its own running
            // sums, taken over the valid patches in the same order as a
            // one-hole-at-a-time loop, so the result is identical while the
            // group vectorises across holes.
            constexpr int GROUP = 64;
            const long long ngroups = (nh + GROUP - 1) / GROUP;
#pragma omp parallel for schedule(dynamic, 1)
            for (long long g = 0; g < ngroups; g++) {
                const long long h0 = g * GROUP;
                const int m = static_cast<int>(std::min<long long>(GROUP, nh - h0));
                float hr[GROUP], hc[GROUP];
                double sw[GROUP], swv[GROUP];
                for (int t = 0; t < GROUP; t++) {
                    const long long p = holes[h0 + std::min(t, m - 1)];
                    hr[t] = crow[p];
                    hc[t] = ccol[p];
                    sw[t] = 0.0;
                    swv[t] = 0.0;
                }
                for (long long j = 0; j < nv; j++) {
                    const float rj = vr[j], cj = vc[j];
                    const double v = vv[j];
#pragma omp simd
                    for (int t = 0; t < GROUP; t++) {
                        const double dr = static_cast<double>(hr[t] - rj);
                        const double dc = static_cast<double>(hc[t] - cj);
                        const double d2 = dr * dr + dc * dc;
                        const double wj = 1.0 / (d2 > 1.0 ? d2 : 1.0);
                        sw[t] += wj;
                        swv[t] += wj * v;
                    }
                }
                for (int t = 0; t < m; t++) {
                    value[holes[h0 + t]] = static_cast<float>(swv[t] / sw[t]);
                }
            }
        }
    }

#pragma omp parallel for schedule(static)
    for (int r = 0; r < rows; r++) {
        const long long pi = r / size;
        float* row = aod + static_cast<long long>(r) * cols;
        for (int c = 0; c < cols; c++) row[c] = value[pi * PC + c / size];
    }
}

const char* const quality_labels[16] = {
    "No class detected (clear)",
    "Cloud",
    "Shadow",
    "Cloud + Shadow",
    "Water",
    "Cloud + Water",
    "Shadow + Water",
    "Cloud + Shadow + Water",
    "Snow / ice",
    "Cloud + Snow / ice",
    "Shadow + Snow / ice",
    "Cloud + Shadow + Snow / ice",
    "Water + Snow / ice",
    "Cloud + Water + Snow / ice",
    "Shadow + Water + Snow / ice",
    "All classes",
};

float quality_rayleigh_path(float wl_um, float sza, float vza, float raa, float pressure_hpa)
{
    const float l2 = wl_um * wl_um;
    const float p = pressure_hpa > 0.0f ? pressure_hpa : 1013.25f;
    const float tau =
        p / 1013.25f * 0.008569f / (l2 * l2) * (1.0f + 0.0113f / l2 + 0.00013f / (l2 * l2));
    const float mus = floored_cos(sza), muv = floored_cos(vza);
    const float sins = std::sqrt(std::max(0.0f, 1.0f - mus * mus));
    const float sinv = std::sqrt(std::max(0.0f, 1.0f - muv * muv));
    const float cos_scat = -mus * muv - sins * sinv * std::cos(raa * DEG2RAD);
    const float phase = 0.75f * (1.0f + cos_scat * cos_scat);
    const float m = 1.0f / mus + 1.0f / muv;
    // Single scattering of the whole layer, attenuated along both paths.
    return phase * (1.0f - std::exp(-tau * m)) / (4.0f * (mus + muv));
}

namespace {

// Surface-level reflectance of a top-of-atmosphere one: the molecular path
// taken off and the molecular two-way transmittance (half the scattered
// light counted as transmitted) divided out.
struct RayleighBand {
    float path, trans;
};

RayleighBand rayleigh_band(float wl_um, float sza, float vza, float raa, float pressure_hpa)
{
    const float l2 = wl_um * wl_um;
    const float p = pressure_hpa > 0.0f ? pressure_hpa : 1013.25f;
    const float tau =
        p / 1013.25f * 0.008569f / (l2 * l2) * (1.0f + 0.0113f / l2 + 0.00013f / (l2 * l2));
    return {quality_rayleigh_path(wl_um, sza, vza, raa, pressure_hpa),
            std::exp(-0.5f * tau * (1.0f / floored_cos(sza) + 1.0f / floored_cos(vza)))};
}

// Scene median of the finite values (0 when there is none).
float finite_median(const float* v, int n)
{
    std::vector<float> buf;
    buf.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        if (std::isfinite(v[i])) buf.push_back(v[i]);
    if (buf.empty()) return 0.0f;
    const size_t h = buf.size() / 2;
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(h), buf.end());
    return buf[h];
}

}  // namespace

int retrieve_quality_mask(const float* blue, const float* red, const float* nir, const float* swir,
                          int n, int doy, const QualityGeometry& geo, uint8_t* mask)
{
    const float e_blue = sixs_E0(0.47f);
    const float e_red = sixs_E0(0.66f);
    const float e_nir = sixs_E0(0.86f);
    const float e_swir = sixs_E0(1.6f);
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float f = PI_F * d2 / floored_cos(geo.sza);
    const RayleighBand rb = rayleigh_band(0.47f, geo.sza, geo.vza, geo.raa, geo.pressure_hpa);
    const RayleighBand rr = rayleigh_band(0.66f, geo.sza, geo.vza, geo.raa, geo.pressure_hpa);
    const RayleighBand rn = rayleigh_band(0.86f, geo.sza, geo.vza, geo.raa, geo.pressure_hpa);
    const RayleighBand rs = rayleigh_band(1.6f, geo.sza, geo.vza, geo.raa, geo.pressure_hpa);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // Surface-level reflectances; NaN where the pixel has no usable blue,
    // red or NIR radiance, or (SWIR) no positive SWIR radiance.
    std::vector<float> sb(static_cast<size_t>(n)), sr(static_cast<size_t>(n)),
        sn(static_cast<size_t>(n)), ss(static_cast<size_t>(n));
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        const float lb = blue[i], lr = red[i], ln = nir[i];
        const bool ok = lb > 0.0f && lr > 0.0f && ln > 0.0f;
        sb[i] = ok ? (f * lb / e_blue - rb.path) / rb.trans : nan;
        sr[i] = ok ? (f * lr / e_red - rr.path) / rr.trans : nan;
        sn[i] = ok ? (f * ln / e_nir - rn.path) / rn.trans : nan;
        ss[i] = ok && swir && swir[i] > 0.0f ? (f * swir[i] / e_swir - rs.path) / rs.trans : nan;
    }
    // Shadow is dark against the scene: half its median NIR and SWIR.
    const float nir_median = finite_median(sn.data(), n);
    const float swir_median = swir ? finite_median(ss.data(), n) : 0.0f;

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        uint8_t bits = 0;
        const float b = sb[i], r = sr[i], ni = sn[i], sw = ss[i];
        if (std::isfinite(b) && std::isfinite(r) && std::isfinite(ni)) {
            const bool have_swir = std::isfinite(sw);
            const float ndvi = (ni - r) / (ni + r + 1e-10f);
            const float ndsi = have_swir ? (b - sw) / (b + sw + 1e-10f) : -2.0f;
            const bool snow = ndsi > 0.4f && ni > 0.1f;
            const bool water = ni < 0.05f && ndvi < -0.1f && (!have_swir || sw < 0.03f);
            // Bright, white, and (with a SWIR band) bright there too and not snow.
            const bool cloud = b > 0.4f && ndvi < 0.25f && (!have_swir || (sw > 0.2f && !snow));
            // Lit by skylight alone: dark in the NIR and SWIR against the
            // scene, darker still in the SWIR than any dark ground.
            bool shadow = !water && ni < 0.5f * nir_median && ni < 0.08f;
            if (have_swir)
                shadow = shadow && sw < 0.5f * swir_median && sw < 0.03f;
            else
                shadow = shadow && ni < 0.055f;
            if (cloud) bits |= QUALITY_CLOUD;
            if (shadow) bits |= QUALITY_SHADOW;
            if (water) bits |= QUALITY_WATER;
            if (snow) bits |= QUALITY_SNOW;
        }
        mask[i] = bits;
    }
    return n;
}
