// Band-depth retrievals (water vapour, ozone, O2-A pressure), the standard
// atmosphere pressure, dark-dense-vegetation aerosol with patch
// regularisation, and the quality bitmask.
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

// Ozone, Chappuis band.
constexpr float SIGMA_O3 = 1e-4f;
constexpr float FRAC_O3 = 0.4285715f;
constexpr float O3_MIN = 50.0f;
constexpr float O3_MAX = 800.0f;

// O2-A band; FRAC_O2 is the continuum weight of the 780 nm band.
constexpr float FRAC_O2 = 0.5f;
constexpr float P0 = 1013.25f;
constexpr float K_O2 = 0.25f;
constexpr float P_MIN = 200.0f;
constexpr float P_MAX = 1100.0f;

// Dark dense vegetation.
constexpr float G = 0.65f;
constexpr float OMEGA0 = 0.89f;
constexpr float LN_660_470 = 0.339507163f;
constexpr float RATIO_550_470 = 1.17021275f;

// Value of a patch without any usable pixel when no patch is usable.
constexpr float MAIAC_EMPTY = 0.1f;

float floored_cos(float deg) {
    return std::max(std::cos(deg * DEG2RAD_F), COS_FLOOR);
}

// Two-way air mass.
float air_mass(float sza, float vza) {
    return 1.0f / floored_cos(sza) + 1.0f / floored_cos(vza);
}

}  // namespace

int retrieve_h2o_triplet(const float* L_left, const float* L_abs, const float* L_right,
                         float wl_left, float wl_abs, float wl_right,
                         float k, float fwhm_ref, float fwhm_band,
                         float depth_min, float depth_max,
                         int n, float sza, float vza,
                         float* wvc, uint8_t* valid) {
    const float r = (wl_abs - wl_left) / (wl_right - wl_left);
    float k_eff = k;
    if (fwhm_band > 0.0f && fwhm_band < fwhm_ref) {
        k_eff = k * std::pow(fwhm_ref / fwhm_band, 0.9f);
    }
    const float F = air_mass(sza, vza) * k_eff;

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float w = WVC_DEF;
        uint8_t ok = 0;
        const float ll = L_left[i], la = L_abs[i], lr = L_right[i];
        if (ll > 0.0f && la > 0.0f && lr > 0.0f) {
            const float K = r * lr + (1.0f - r) * ll;
            if (K > 0.0f) {
                const float D = std::max(1.0f - la / K, 0.0f);
                if (D >= depth_min && D <= depth_max) {
                    w = D / F;
                    w = std::max(w, 0.1f);
                    w = std::min(w, 8.0f);
                    ok = 1;
                }
            }
        }
        wvc[i] = w;
        if (valid) valid[i] = ok;
    }
    return n;
}

int retrieve_h2o_consensus(int n_triplets, const float* const* wvc,
                           const uint8_t* const* valid, int n, float* out) {
    const int t = std::min(n_triplets, 3);
    int count = 0;
#pragma omp parallel for schedule(static) reduction(+ : count)
    for (int i = 0; i < n; i++) {
        float v[3];
        int m = 0;
        for (int s = 0; s < t; s++) {
            if (valid[s][i]) v[m++] = wvc[s][i];
        }
        float res = WVC_DEF;
        if (m == 1) {
            res = v[0];
        } else if (m == 2) {
            res = 0.5f * (v[0] + v[1]);
        } else if (m == 3) {
            float a = v[0], b = v[1], c = v[2];
            if (a > b) std::swap(a, b);
            if (b > c) std::swap(b, c);
            if (a > b) std::swap(a, b);
            res = b;
        }
        out[i] = res;
        if (m >= 2) count++;
    }
    return count;
}

float retrieve_o3_chappuis(const float* L540, const float* L600, const float* L680,
                           int n, float sza, float vza) {
    const float f = SIGMA_O3 * air_mass(sza, vza);
    double sum = 0.0;
    long long count = 0;
    for (int i = 0; i < n; i++) {
        const float a = L540[i], b = L600[i], c = L680[i];
        if (!(a > 0.0f && b > 0.0f && c > 0.0f)) continue;
        const float K = FRAC_O3 * c + (1.0f - FRAC_O3) * a;
        if (K <= 0.0f || b >= K) continue;
        const float o3 = (1.0f - b / K) / f;
        // Estimates outside the plausible range are rejected, not clamped.
        if (o3 >= O3_MIN && o3 <= O3_MAX) {
            sum += o3;
            count++;
        }
    }
    if (count == 0) return O3_FALLBACK;
    const float mean = static_cast<float>(sum / static_cast<double>(count));
    return std::min(std::max(mean, O3_MIN), O3_MAX);
}

int retrieve_pressure_o2a(const float* L740, const float* L760, const float* L780,
                          int n, float sza, float vza, float* pressure) {
    const float km = K_O2 * air_mass(sza, vza);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float p = P_DEF;
        const float a = L740[i], b = L760[i], c = L780[i];
        if (a > 0.0f && b > 0.0f && c > 0.0f) {
            const float K = FRAC_O2 * c + (1.0f - FRAC_O2) * a;
            if (K > 0.0f && b < K) {
                float D = 1.0f - b / K;
                D = std::min(std::max(D, 0.0f), 0.95f);
                p = P0 * D / km;
                p = std::min(std::max(p, P_MIN), P_MAX);
            }
        }
        pressure[i] = p;
    }
    return n;
}

float retrieve_pressure_isa(float elevation_m) {
    // NaN elevations take sea level like negative ones.
    float h = elevation_m > 0.0f ? elevation_m : 0.0f;
    h = std::min(h, 11000.0f);
    return 1013.25f * std::pow(1.0f - 2.2558e-5f * h, 5.2559f);
}

float retrieve_aod_ddv(const float* L470, const float* L660, const float* L860,
                       const float* L2130, int n, int doy, float sza, float* aod) {
    const float e470 = sixs_E0(0.47f);
    const float e660 = sixs_E0(0.66f);
    const float e2130 = sixs_E0(2.13f);
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float mus = floored_cos(sza);

    // Henyey-Greenstein phase value for a nadir view (scattering-angle
    // cosine -mus), then single-scattering path reflectance -> optical depth.
    const float q = 1.0f + G * G + 2.0f * G * mus;
    const float P = std::max((1.0f - G * G) / (q * std::sqrt(q)), 1e-4f);
    const float A = PI_F * d2 / mus;
    const float w = 4.0f * mus / (OMEGA0 * P);

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float out = -1.0f;
        const float lb = L470[i], lr = L660[i], ln = L860[i], ls = L2130[i];
        if (lb > 0.0f && lr > 0.0f && ln > 0.0f && ls > 0.0f) {
            const float r2130 = A * ls / e2130;
            const float ndvi = (ln - lr) / (ln + lr + 1e-10f);
            if (r2130 >= 0.01f && r2130 <= 0.25f && ndvi > 0.1f) {
                const float r470 = A * lb / e470;
                const float r660 = A * lr / e660;
                const float pB = std::max(r470 - 0.25f * r2130, 1e-5f);
                const float pR = std::max(r660 - 0.5f * r2130, 1e-5f);
                const float tB = pB * w;
                const float tR = pR * w;
                float alpha = 0.0f;
                if (tB > 1e-4f && tR > 1e-4f) {
                    alpha = std::log(tB / tR) / LN_660_470;
                    alpha = std::min(std::max(alpha, -1.0f), 3.0f);
                }
                float t550 = tB * std::pow(RATIO_550_470, -alpha);
                out = std::min(std::max(t550, 0.0f), AOD_MAX);
            }
        }
        aod[i] = out;
    }

    double sum = 0.0;
    long long count = 0;
    for (int i = 0; i < n; i++) {
        if (aod[i] >= 0.0f) {
            sum += aod[i];
            count++;
        }
    }
    const float scene =
        count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : AOD_FALLBACK;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        if (aod[i] < 0.0f) aod[i] = scene;
    }
    return scene;
}

int _float_cmp(float a, float b) {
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
                                     [](float a, float b) { return _float_cmp(a, b) < 0; });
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
