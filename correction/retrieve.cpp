// Standard-atmosphere pressure, patch regularisation of an aerosol map and
// the quality bitmask.
//
// Per-pixel loops run in parallel and write only their own elements; every
// scene sum is then taken in pixel order on one thread, so the results are
// the same whatever the thread count.
#include "correction/retrieve.h"

#include <algorithm>
#include <array>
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

// The NIR reflectance below which nine tenths of the pixels with a finite
// NIR and a blue under 0.4 (not cloud or snow) lie; 0 when there is none.
float upper_decile_nir(const float* blue, const float* nir, int n)
{
    std::vector<float> buf;
    for (int i = 0; i < n; i++)
        if (std::isfinite(nir[i]) && blue[i] < 0.4f) buf.push_back(nir[i]);
    if (buf.empty()) return 0.0f;
    const size_t k = std::min(buf.size() - 1, buf.size() * 9 / 10);
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end());
    return buf[k];
}

}  // namespace

QualityTerms quality_rayleigh_terms(const QualityGeometry& geo)
{
    QualityTerms t{};
    const float wl[4] = {0.47f, 0.66f, 0.86f, 1.6f};
    for (int b = 0; b < 4; ++b) {
        const RayleighBand rb = rayleigh_band(wl[b], geo.sza, geo.vza, geo.raa, geo.pressure_hpa);
        const float l2 = wl[b] * wl[b];
        const float p = geo.pressure_hpa > 0.0f ? geo.pressure_hpa : 1013.25f;
        const float tau =
            p / 1013.25f * 0.008569f / (l2 * l2) * (1.0f + 0.0113f / l2 + 0.00013f / (l2 * l2));
        // The two-way transmittance held whole in the upward one, so the
        // inversion is the path taken off and the transmittance divided out.
        t.R_atm[b] = rb.path;
        t.T_down[b] = 1.0f;
        t.T_up[b] = rb.trans;
        t.T_dir[b] = std::exp(-tau / floored_cos(geo.sza));
        t.s_alb[b] = 0.0f;
    }
    return t;
}

int retrieve_quality_mask(const float* blue, const float* red, const float* nir, const float* swir,
                          int n, int doy, const QualityGeometry& geo, uint8_t* mask)
{
    return retrieve_quality_mask_terms(blue, red, nir, swir, n, doy, geo,
                                       quality_rayleigh_terms(geo), mask);
}

namespace {

// Sunlit surfaces of the scene the shadow test compares with: at most this
// many, evenly spread over the pixels.
constexpr size_t SHADOW_LIBRARY = 512;

}  // namespace

int retrieve_quality_mask_terms(const float* blue, const float* red, const float* nir,
                                const float* swir, int n, int doy, const QualityGeometry& geo,
                                const QualityTerms& t, uint8_t* mask)
{
    const float e0[4] = {sixs_E0(0.47f), sixs_E0(0.66f), sixs_E0(0.86f), sixs_E0(1.6f)};
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float f = PI_F * d2 / floored_cos(geo.sza);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float* L[4] = {blue, red, nir, swir};
    const int nb = swir ? 4 : 3;

    // Surface reflectance under the sun (lit) and under sky light alone
    // (sky); NaN where the pixel has no usable blue, red or NIR radiance, or
    // (SWIR) no positive SWIR radiance.
    std::vector<float> lit[4], sky[4];
    for (int b = 0; b < 4; ++b) {
        lit[b].assign(static_cast<size_t>(n), nan);
        sky[b].assign(static_cast<size_t>(n), nan);
    }
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        const bool ok = blue[i] > 0.0f && red[i] > 0.0f && nir[i] > 0.0f;
        if (!ok) continue;
        for (int b = 0; b < nb; ++b) {
            const float Lb = L[b][i];
            if (!(Lb > 0.0f)) continue;
            const float toa = f * Lb / e0[b];
            const float y = (toa - t.R_atm[b]) / std::max(t.T_up[b], 1e-6f);
            const float down = std::max(t.T_down[b], 1e-6f);
            lit[b][static_cast<size_t>(i)] = y / down / (1.0f + t.s_alb[b] * y / down);
            const float diffuse = t.T_down[b] - t.T_dir[b];
            sky[b][static_cast<size_t>(i)] = diffuse > 1e-6f ? y / diffuse : nan;
        }
    }
    // Sunlit surfaces: not dark against the scene, not cloud or snow.  The
    // scale is the NIR level the brightest tenth of the other pixels reaches:
    // shade is several times darker than the same ground in the sun, so a
    // share of that level keeps it out even where it covers most of the
    // scene (the scene median would fall among the shaded pixels).
    const float nir_scale = upper_decile_nir(lit[0].data(), lit[2].data(), n);
    std::vector<std::array<float, 4>> library;
    {
        std::vector<int> candidates;
        for (int i = 0; i < n; ++i) {
            const size_t I = static_cast<size_t>(i);
            bool usable = lit[2][I] >= 0.3f * nir_scale && lit[0][I] < 0.4f;
            for (int b = 0; b < nb && usable; ++b) usable = lit[b][I] > 0.0f;
            if (usable) candidates.push_back(i);
        }
        const size_t step = std::max<size_t>(1, candidates.size() / SHADOW_LIBRARY);
        for (size_t k = 0; k < candidates.size(); k += step) {
            const size_t I = static_cast<size_t>(candidates[k]);
            library.push_back({lit[0][I], lit[1][I], lit[2][I], nb > 3 ? lit[3][I] : 1.0f});
        }
    }

    // Median of each band over the sunlit surfaces.
    float sunlit[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < nb && !library.empty(); ++k) {
        std::vector<float> v;
        v.reserve(library.size());
        for (const auto& s : library) v.push_back(s[static_cast<size_t>(k)]);
        sunlit[k] = finite_median(v.data(), static_cast<int>(v.size()));
    }

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        const size_t I = static_cast<size_t>(i);
        uint8_t bits = 0;
        const float b = lit[0][I], r = lit[1][I], ni = lit[2][I], sw = nb > 3 ? lit[3][I] : nan;
        if (std::isfinite(b) && std::isfinite(r) && std::isfinite(ni)) {
            const bool have_swir = std::isfinite(sw);
            const float ndvi = (ni - r) / (ni + r + 1e-10f);
            const float ndsi = have_swir ? (b - sw) / (b + sw + 1e-10f) : -2.0f;
            const bool snow = ndsi > 0.4f && ni > 0.1f;
            // Bright, white, and (with a SWIR band) bright there too and not snow.
            const bool cloud = b > 0.4f && ndvi < 0.25f && (!have_swir || (sw > 0.2f && !snow));
            // Lit by sky light alone: dark in every band against the scene,
            // and under sky light alone the shape of a sunlit surface.
            bool shadow = !cloud && !snow;
            const int used = have_swir ? 4 : 3;
            // Dark against the sunlit surfaces in the red and beyond (sky
            // light is blue: in hazy air a shade on bright ground is not
            // dark in the blue band).
            shadow = shadow && !library.empty() && sky[0][I] > 0.0f;
            for (int k = 1; k < used && shadow; ++k)
                shadow = lit[k][I] < 0.6f * sunlit[k] && sky[k][I] > 0.0f;
            if (shadow) {
                float best = 1e30f;
                for (const auto& s : library) {
                    double e[4], mean = 0.0;
                    for (int k = 0; k < used; ++k) {
                        e[k] = std::log(static_cast<double>(sky[k][I]) / s[static_cast<size_t>(k)]);
                        mean += e[k];
                    }
                    mean /= used;
                    if (mean < std::log(0.5) || mean > std::log(1.6)) continue;
                    double spread = 0.0;
                    for (int k = 0; k < used; ++k) spread += (e[k] - mean) * (e[k] - mean);
                    best = std::min(best, static_cast<float>(std::sqrt(spread / used)));
                }
                shadow = best < 0.3f;
                // Without the SWIR band a dark grey surface can pass for
                // shaded soil: only vegetation's own shape or a NIR as dark
                // as shade on open ground tells them apart there.
                if (!have_swir) shadow = shadow && (ni < 0.055f || ndvi > 0.3f);
            }
            const bool water = !shadow && ni < 0.05f && ndvi < -0.1f && (!have_swir || sw < 0.03f);
            if (cloud) bits |= QUALITY_CLOUD;
            if (shadow) bits |= QUALITY_SHADOW;
            if (water) bits |= QUALITY_WATER;
            if (snow) bits |= QUALITY_SNOW;
        }
        mask[i] = bits;
    }
    return n;
}
