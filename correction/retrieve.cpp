// Standard-atmosphere pressure, patch regularisation of an aerosol map and
// the quality bitmask.
//
// Per-pixel loops run in parallel and write only their own elements; every
// scene sum is then taken in pixel order on one thread, so the results are
// the same whatever the thread count.
#include "correction/retrieve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/codes.h"
#include "rt/solar.h"

namespace {

constexpr float COS_FLOOR = 0.05f;

// Value of a patch without any usable pixel when no patch is usable.
constexpr float MAIAC_EMPTY = 0.1f;

float floored_cos(float deg) {
    return std::max(std::cos(deg * DEG2RAD_F), COS_FLOOR);
}

}  // namespace

float retrieve_pressure_isa(float elevation_m) {
    // NaN elevations take sea level like negative ones.
    float h = elevation_m > 0.0f ? elevation_m : 0.0f;
    h = std::min(h, 11000.0f);
    return 1013.25f * std::pow(1.0f - 2.2558e-5f * h, 5.2559f);
}

int retrieve_float_compare(float a, float b) {
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

void retrieve_aod_maiac(float* aod, int rows, int cols, int patch_size) {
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
            const int r1 = static_cast<int>(std::min<long long>(static_cast<long long>(r0) + size, rows));
            for (int pj = 0; pj < PC; pj++) {
                const int c0 = pj * size;
                const int c1 = static_cast<int>(std::min<long long>(static_cast<long long>(c0) + size, cols));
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
                    std::nth_element(buf.begin(), mid, buf.begin() + static_cast<long>(m),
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

int retrieve_quality_mask(const float* blue, const float* red, const float* nir,
                          const float* swir, int n, int doy, float sza, uint8_t* mask) {
    const float e_blue = sixs_E0(0.47f);
    const float e_red = sixs_E0(0.66f);
    const float e_nir = sixs_E0(0.86f);
    const float e_swir = sixs_E0(1.6f);
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float f = PI_F * d2 / floored_cos(sza);

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        uint8_t bits = 0;
        const float lb = blue[i], lr = red[i], ln = nir[i];
        if (lb > 0.0f && lr > 0.0f && ln > 0.0f) {
            const float rb = f * lb / e_blue;
            const float rr = f * lr / e_red;
            const float rn = f * ln / e_nir;
            const float ndvi = (rn - rr) / (rn + rr + 1e-10f);
            float ndsi = -2.0f;
            if (swir && swir[i] > 0.0f) {
                const float rs = f * swir[i] / e_swir;
                ndsi = (rb - rs) / (rb + rs + 1e-10f);
            }
            if ((rb > 0.25f && ndvi < 0.2f) || rn > 0.6f) bits |= QUALITY_CLOUD;
            if (rb < 0.04f && rr < 0.04f && rn < 0.04f) bits |= QUALITY_SHADOW;
            if (rn < 0.05f && ndvi < 0.0f) bits |= QUALITY_WATER;
            if (ndsi > 0.4f && rn > 0.1f) bits |= QUALITY_SNOW;
        }
        mask[i] = bits;
    }
    return n;
}
