// Per-pixel reflectance uncertainty: instrument noise propagated through the
// inversion combined with the reflectance change under an aerosol error.
#include "correction/uncertainty.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <omp.h>

#include "lut/lut.h"

namespace {

// Median of v (changed: partially ordered).
double median_of(std::vector<float>& v)
{
    const size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end(),
                     [](float x, float y) { return cmp_float_asc(x, y) < 0; });
    double m = v[h];
    if (v.size() % 2 == 0) {
        const float below =
            *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
        m = 0.5 * (m + static_cast<double>(below));
    }
    return m;
}

constexpr float PI = 3.1415927f;
constexpr float NEDL_DEFAULT = 0.01f;
}  // namespace

int cmp_float_asc(float a, float b)
{
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

namespace {

// Key of a float whose unsigned order is the order of the values (-0 just
// before +0); equal keys are equal bits, so an order statistic by key is
// one value whatever order its candidates come in.
inline uint32_t order_key(float f)
{
    const uint32_t u = std::bit_cast<uint32_t>(f);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

constexpr int BUCKET_BITS = 16;
constexpr size_t BUCKETS = size_t(1) << BUCKET_BITS;
// Below this many values a copy and a selection beat the bucket counts.
constexpr size_t SMALL = 4096;

// The values of an array counted by the leading bits of their keys: every
// order statistic is then found among the values of one bucket.
struct RankIndex {
    const float* v = nullptr;
    size_t n = 0;
    std::vector<size_t> below;  // values in the buckets before b, BUCKETS + 1 entries
};

RankIndex rank_index(const float* v, size_t n)
{
    RankIndex r;
    r.v = v;
    r.n = n;
    if (n < SMALL) return r;
    r.below.assign(BUCKETS + 1, 0);
    const int nt = omp_get_max_threads();
    std::vector<uint32_t> local(size_t(nt) * BUCKETS, 0);
    const int64_t m = static_cast<int64_t>(n);
#pragma omp parallel num_threads(nt)
    {
        uint32_t* h = local.data() + size_t(omp_get_thread_num()) * BUCKETS;
#pragma omp for schedule(static)
        for (int64_t i = 0; i < m; ++i) ++h[order_key(v[i]) >> (32 - BUCKET_BITS)];
    }
    for (size_t b = 0; b < BUCKETS; ++b) {
        size_t c = 0;
        for (int t = 0; t < nt; ++t) c += local[size_t(t) * BUCKETS + b];
        r.below[b + 1] = r.below[b] + c;
    }
    return r;
}

// The values of ranks k0 <= k1 (0-based, ascending) of the indexed array.
void rank_values(const RankIndex& r, size_t k0, size_t k1, float* v0, float* v1)
{
    auto by_key = [](float x, float y) { return order_key(x) < order_key(y); };
    std::vector<float> cand;
    size_t base = 0;
    if (r.below.empty()) {
        cand.assign(r.v, r.v + r.n);
    } else {
        // Buckets of the two ranks: the same one or neighbours among the
        // non-empty ones, so their values are all that is needed.
        auto bucket_of = [&](size_t k) {
            return size_t(std::upper_bound(r.below.begin(), r.below.end(), k) - r.below.begin()) -
                   1;
        };
        const uint32_t b0 = static_cast<uint32_t>(bucket_of(k0));
        const uint32_t b1 = static_cast<uint32_t>(bucket_of(k1));
        base = r.below[b0];
        cand.resize(r.below[b0 + 1] - r.below[b0] + (b1 != b0 ? r.below[b1 + 1] - r.below[b1] : 0));
        const int nt = omp_get_max_threads();
        std::vector<std::vector<float>> part(static_cast<size_t>(nt));
        const int64_t m = static_cast<int64_t>(r.n);
        const float* v = r.v;
#pragma omp parallel num_threads(nt)
        {
            std::vector<float>& mine = part[size_t(omp_get_thread_num())];
#pragma omp for schedule(static)
            for (int64_t i = 0; i < m; ++i) {
                const uint32_t b = order_key(v[i]) >> (32 - BUCKET_BITS);
                if (b == b0 || b == b1) mine.push_back(v[i]);
            }
        }
        size_t at = 0;
        for (const std::vector<float>& p : part) {
            std::copy(p.begin(), p.end(), cand.begin() + static_cast<std::ptrdiff_t>(at));
            at += p.size();
        }
    }
    const auto pos = [&](size_t k) { return cand.begin() + static_cast<std::ptrdiff_t>(k - base); };
    std::nth_element(cand.begin(), pos(k1), cand.end(), by_key);
    *v1 = *pos(k1);
    if (k0 == k1) {
        *v0 = *v1;
        return;
    }
    *v0 = *std::max_element(cand.begin(), pos(k1), by_key);
}

// Median of the m smallest values of the indexed array: the middle value,
// or the mean of the two middle ones.
double median_of_lowest(const RankIndex& r, size_t m)
{
    const size_t h = m / 2;
    float lo, hi;
    rank_values(r, m % 2 == 0 ? h - 1 : h, h, &lo, &hi);
    double med = hi;
    if (m % 2 == 0) med = 0.5 * (med + static_cast<double>(lo));
    return med;
}

}  // namespace

float uncertainty_estimate_nedl(const float* radiance, int64_t n)
{
    // Differences of neighbouring pixels: over a homogeneous area they hold
    // the noise of two pixels and nothing of the scene, and a smooth gradient
    // only shifts them by a constant.  Their median absolute deviation, scaled
    // to a standard deviation, is the noise; pairs across edges and texture
    // are a minority that the median ignores.
    //
    // Every median is an exact order statistic, found by counting the values
    // by the leading bits of their keys on all threads, so the estimate is
    // the same for any number of threads.
    std::vector<float> diff;
    const int64_t pairs = n > 1 ? n - 1 : 0;
    try {
        const int nt = omp_get_max_threads();
        std::vector<size_t> count(size_t(nt) + 1, 0);
        int team = 1;
        auto usable = [&](int64_t i) {
            const float a = radiance[i], b = radiance[i + 1];
            return std::isfinite(a) && std::isfinite(b) && a > 0.0f && b > 0.0f;
        };
        diff.resize(static_cast<size_t>(pairs));
        // Each thread keeps the usable pairs of its own span, in order, and
        // the spans are joined in order.
#pragma omp parallel num_threads(nt)
        {
            const int t = omp_get_thread_num(), used = omp_get_num_threads();
            const int64_t begin = pairs * t / used, end = pairs * (t + 1) / used;
            size_t c = 0;
            for (int64_t i = begin; i < end; ++i) c += usable(i) ? 1 : 0;
            count[size_t(t) + 1] = c;
#pragma omp barrier
#pragma omp single
            {
                team = used;
                for (int k = 0; k < used; ++k) count[size_t(k) + 1] += count[size_t(k)];
            }
            size_t at = count[size_t(t)];
            for (int64_t i = begin; i < end; ++i)
                if (usable(i)) diff[at++] = radiance[i + 1] - radiance[i];
        }
        diff.resize(count[size_t(team)]);
    } catch (const std::bad_alloc&) {
        return NEDL_DEFAULT;
    }
    if (diff.size() < 10) return NEDL_DEFAULT;
    const size_t nd = diff.size();
    const double centre = median_of_lowest(rank_index(diff.data(), nd), nd);
    const int64_t m = static_cast<int64_t>(nd);
    float* d = diff.data();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < m; ++i)
        d[i] = static_cast<float>(std::fabs(static_cast<double>(d[i]) - centre));
    // 1.4826 turns a median absolute deviation into a Gaussian standard
    // deviation.  Pairs across field edges still raise the median by the
    // share they take; they lie far out, so the spread is estimated again
    // from the pairs within 3.5 standard deviations until it settles.  The
    // pairs within a bound are the smallest ones, so each median is one of
    // the lowest values of the same array.
    const RankIndex spread = rank_index(d, nd);
    double sd = 1.4826 * median_of_lowest(spread, nd);
    for (int it = 0; it < 5 && sd > 0.0; ++it) {
        const double bound = 3.5 * sd;
        int64_t inner = 0;
#pragma omp parallel for schedule(static) reduction(+ : inner)
        for (int64_t i = 0; i < m; ++i) inner += d[i] <= bound ? 1 : 0;
        if (inner < 10) break;
        const double next = 1.4826 * median_of_lowest(spread, static_cast<size_t>(inner));
        const bool settled = std::fabs(next - sd) <= 1e-3 * sd;
        sd = next;
        if (settled) break;
    }
    // The difference of two pixels has sqrt(2) times the noise of one.
    return static_cast<float>(sd / std::sqrt(2.0));
}

float uncertainty_spectral_noise(const float* band, const float* band_a, const float* band_b,
                                 int64_t n, float wl, float wl_a, float wl_b)
{
    if (n <= 0 || !(wl_b != wl_a)) return -1.0f;
    // The line through (wl_a, a) and (wl_b, b) at wl: ka a + kb b.
    const double t = (static_cast<double>(wl) - wl_a) / (static_cast<double>(wl_b) - wl_a);
    const double ka = 1.0 - t, kb = t;
    std::vector<float> r(static_cast<size_t>(n));
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const float v = band[i], a = band_a[i], b = band_b[i];
        r[static_cast<size_t>(i)] =
            std::isfinite(v) && std::isfinite(a) && std::isfinite(b)
                ? static_cast<float>(static_cast<double>(v) - (ka * a + kb * b))
                : std::numeric_limits<float>::quiet_NaN();
    }
    r.erase(std::remove_if(r.begin(), r.end(), [](float x) { return !std::isfinite(x); }), r.end());
    if (r.size() < 10) return -1.0f;
    // Both medians are exact order statistics found on all threads, as in
    // the estimate from neighbouring pixels: the same values for any number
    // of threads.
    const size_t nr = r.size();
    const double centre = median_of_lowest(rank_index(r.data(), nr), nr);
    const auto m = static_cast<int64_t>(nr);
    float* d = r.data();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < m; ++i)
        d[i] = static_cast<float>(std::fabs(static_cast<double>(d[i]) - centre));
    const double sd = 1.4826 * median_of_lowest(rank_index(d, nr), nr);
    return static_cast<float>(sd / std::sqrt(1.0 + ka * ka + kb * kb));
}

void uncertainty_smooth_across_bands(float* est, const float* scale, int nb, int half)
{
    if (nb <= 0 || half <= 0) return;
    std::vector<float> ratio(static_cast<size_t>(nb)), out(est, est + nb), window;
    for (int b = 0; b < nb; ++b) {
        const float s = scale[b];
        ratio[static_cast<size_t>(b)] = std::isfinite(est[b]) && est[b] >= 0.0f && s > 0.0f
                                            ? est[b] / s
                                            : std::numeric_limits<float>::quiet_NaN();
    }
    for (int b = 0; b < nb; ++b) {
        if (!(scale[b] > 0.0f)) continue;
        window.clear();
        for (int k = std::max(0, b - half); k <= std::min(nb - 1, b + half); ++k)
            if (std::isfinite(ratio[static_cast<size_t>(k)]))
                window.push_back(ratio[static_cast<size_t>(k)]);
        if (window.empty()) continue;
        out[static_cast<size_t>(b)] = static_cast<float>(median_of(window)) * scale[b];
    }
    std::copy(out.begin(), out.end(), est);
}

void uncertainty_cube_noise(const float* cube, int nb, int64_t npix, const float* wl,
                            const float* gain, int half, float* out)
{
    std::vector<int> valid;
    for (int b = 0; b < nb; ++b)
        if (wl[b] > 0.0f && gain[b] > 0.0f) valid.push_back(b);
    for (int b = 0; b < nb; ++b) out[b] = -1.0f;
    const int nv = static_cast<int>(valid.size());
    const size_t unpix = static_cast<size_t>(npix);
    if (nv >= 3) {
        // Each band's residual against the line through its neighbours,
        // about its scene mean (what every pixel shares).
        std::vector<float> res(static_cast<size_t>(nv) * unpix);
        std::vector<double> stencil(static_cast<size_t>(nv), 1.0);
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < nv; ++k) {
            const int a = k == 0 ? valid[2] : valid[static_cast<size_t>(k) - 1];
            const int c = k == nv - 1 ? valid[static_cast<size_t>(nv) - 3]
                                      : valid[static_cast<size_t>(k) + 1];
            const int b = valid[static_cast<size_t>(k)];
            const double t =
                (static_cast<double>(wl[b]) - wl[a]) / (static_cast<double>(wl[c]) - wl[a]);
            stencil[static_cast<size_t>(k)] = 1.0 + (1.0 - t) * (1.0 - t) + t * t;
            float* r = res.data() + static_cast<size_t>(k) * unpix;
            const float *v = cube + unpix * static_cast<size_t>(b),
                        *x = cube + unpix * static_cast<size_t>(a),
                        *y = cube + unpix * static_cast<size_t>(c);
            double sum = 0.0;
            int64_t count = 0;
            for (size_t p = 0; p < unpix; ++p) {
                const double d = static_cast<double>(v[p]) - ((1.0 - t) * x[p] + t * y[p]);
                r[p] = static_cast<float>(d);
                if (std::isfinite(d)) {
                    sum += d;
                    ++count;
                }
            }
            const float mean =
                count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
            for (size_t p = 0; p < unpix; ++p) r[p] -= mean;
        }
        // The residual holds the band's noise and the surfaces' own
        // curvature.  The curvature is smooth across bands and shows again
        // in the residual of a band three steps away, whose stencil shares
        // no band with this one and so none of its noise: the product of
        // the two takes the curvature out.
        auto moment = [&](int k, int j) {
            const float *r = res.data() + static_cast<size_t>(k) * unpix,
                        *q = res.data() + static_cast<size_t>(j) * unpix;
            double sum = 0.0;
            int64_t count = 0;
            for (size_t p = 0; p < unpix; ++p) {
                const double x = static_cast<double>(r[p]) * q[p];
                if (std::isfinite(x)) {
                    sum += x;
                    ++count;
                }
            }
            return count >= 10 ? sum / static_cast<double>(count)
                               : std::numeric_limits<double>::quiet_NaN();
        };
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < nv; ++k) {
            const double m2 = moment(k, k);
            double shared = 0.0;
            int sides = 0;
            for (int j : {k - 3, k + 3}) {
                if (j < 0 || j >= nv) continue;
                const double m = moment(k, j);
                if (!std::isfinite(m)) continue;
                shared += m;
                ++sides;
            }
            if (!std::isfinite(m2)) continue;
            const double noise = sides > 0 ? m2 - shared / sides : m2;
            double sd = std::sqrt(std::max(noise, 0.0) / stencil[static_cast<size_t>(k)]);
            // A curvature that is not smooth across bands (a kink of a few
            // distinct surfaces) is shared by neighbouring pixels, while the
            // noise is not: the robust spread of the residual's differences
            // between neighbouring pixels bounds the estimate too.
            const float* r = res.data() + static_cast<size_t>(k) * unpix;
            std::vector<float> diff;
            diff.reserve(unpix);
            for (size_t p = 0; p + 1 < unpix; ++p) {
                const float d = r[p + 1] - r[p];
                if (std::isfinite(d)) diff.push_back(d);
            }
            if (diff.size() >= 10) {
                const double centre = median_of(diff);
                for (float& d : diff) d = static_cast<float>(std::fabs(d - centre));
                const double spatial =
                    1.4826 * median_of(diff) / std::sqrt(2.0 * stencil[static_cast<size_t>(k)]);
                sd = std::min(sd, spatial);
            }
            out[valid[static_cast<size_t>(k)]] = static_cast<float>(sd);
        }
    }
    uncertainty_smooth_across_bands(out, gain, nb, half);
    for (int b = 0; b < nb; ++b)
        if (!(out[b] > 0.0f) || !std::isfinite(out[b])) out[b] = 0.0f;
}

float uncertainty_noise_reflectance(float nedl, float E0, float d2, float mu_s, float T_down,
                                    float T_up)
{
    const float e0 = E0 <= 0.0f ? 1.0f : E0;
    const float mu = mu_s <= 0.0f ? 0.01f : mu_s;
    const float sigma_toa = PI * nedl * d2 / (e0 * mu);
    return sigma_toa / std::fmax(T_down * T_up, 1e-6f);
}

void uncertainty_compute_band(const float* radiance, const float* refl, int64_t npix,
                              const UncertaintyTerms& t, float* out)
{
    const float E0 = t.E0, d2 = t.d2, mu_s = t.mu_s, T_down = t.T_down, T_up = t.T_up;
    const float s_alb = t.s_alb, R_atm = t.R_atm, nedl = t.nedl, delta_aod = t.delta_aod;
    const LutConfig* config = t.config;
    const LutArrays* arrays = t.arrays;
    const float wl_um = t.wl_um, aod = t.aod, h2o = t.h2o;
    if (npix <= 0) return;
    // A given noise is used as it is; an estimate may be 0 (a band without
    // noise); without either the default stands in.
    float N = nedl;
    if (!(N > 0.0f)) {
        N = radiance ? uncertainty_estimate_nedl(radiance, npix) : NEDL_DEFAULT;
        if (!(N >= 0.0f)) N = NEDL_DEFAULT;
    }

    const float sigma_noise = uncertainty_noise_reflectance(N, E0, d2, mu_s, T_down, T_up);
    const float Tt = T_down * T_up;

    const float tau_hi = aod + delta_aod;
    const float tau_lo = aod > delta_aod + 0.001f ? aod - delta_aod : 0.001f;
    float R_hi, Td_hi, Tu_hi, s_hi, R_lo, Td_lo, Tu_lo, s_lo;
    korvex_lut_interp_pixel(config, arrays, tau_hi, h2o, wl_um, &R_hi, &Td_hi, &Tu_hi, &s_hi);
    korvex_lut_interp_pixel(config, arrays, tau_lo, h2o, wl_um, &R_lo, &Td_lo, &Tu_lo, &s_lo);
    const float tt_hi = std::fmax(Td_hi * Tu_hi, 1e-6f);
    const float tt_lo = std::fmax(Td_lo * Tu_lo, 1e-6f);
    const float nan = std::numeric_limits<float>::quiet_NaN();

#pragma omp target teams distribute parallel for map(to                                   \
                                                     : refl [0:npix]) map(from            \
                                                                          : out [0:npix]) \
    firstprivate(sigma_noise, Tt, R_atm, s_alb, R_hi, tt_hi, s_hi, R_lo, tt_lo, s_lo, npix, nan)
    for (int64_t i = 0; i < npix; ++i) {
        const float rho = refl[i];
        if (!std::isfinite(rho)) {
            out[i] = nan;
            continue;
        }
        const float rho_toa = Tt * rho / (1.0f - s_alb * rho + 1e-10f) + R_atm;
        const float y_hi = (rho_toa - R_hi) / tt_hi;
        const float rho_hi = y_hi / (s_hi * y_hi + 1.0f + 1e-10f);
        const float y_lo = (rho_toa - R_lo) / tt_lo;
        const float rho_lo = y_lo / (s_lo * y_lo + 1.0f + 1e-10f);
        const float sigma_aer = 0.5f * std::fabs(rho_hi - rho_lo);
        out[i] = std::sqrt(sigma_noise * sigma_noise + sigma_aer * sigma_aer);
    }
}
