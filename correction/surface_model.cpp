// Three-class surface reflectance prior and the per-pixel MAP blend.
#include "correction/surface_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/records.h"

namespace {

// Builds a per-band mean and variance for three surface classes from 29-point reference spectra,
// and pulls the pixels of a reflectance cube towards them. surface_model_alloc comes first;
// surface_model_regularize then classifies each pixel and hands it to map_blend, only reading the
// model, so the threads share it without locks, and surface_model_free ends its life.
// surface_model_denoise stands apart: it needs no model and corrects a band from its spectral
// neighbours. Cubes hold one band after another, so a pixel's spectrum is strided by npix.
constexpr int N_REF = 29;
// Bounds the two per-thread stack arrays in surface_model_regularize: 2048 floats and 2048 doubles
// take 24 KiB.
constexpr int MAX_BANDS = 2048;

const float REF_WL[N_REF] = {0.40f, 0.45f, 0.50f, 0.55f, 0.60f, 0.65f, 0.68f, 0.70f, 0.72f, 0.75f,
                             0.80f, 0.85f, 0.90f, 1.0f,  1.1f,  1.2f,  1.3f,  1.4f,  1.5f,  1.6f,
                             1.7f,  1.8f,  1.9f,  2.0f,  2.1f,  2.2f,  2.3f,  2.4f,  2.5f};
const float VEG_REFL[N_REF] = {0.03f, 0.04f, 0.05f, 0.08f, 0.05f, 0.04f, 0.03f, 0.08f, 0.20f, 0.40f,
                               0.43f, 0.45f, 0.44f, 0.42f, 0.40f, 0.38f, 0.35f, 0.10f, 0.30f, 0.28f,
                               0.25f, 0.10f, 0.05f, 0.20f, 0.22f, 0.18f, 0.12f, 0.08f, 0.05f};
const float SOIL_REFL[N_REF] = {0.04f, 0.05f, 0.07f, 0.10f, 0.13f, 0.16f, 0.18f, 0.19f,
                                0.20f, 0.21f, 0.22f, 0.24f, 0.25f, 0.27f, 0.28f, 0.30f,
                                0.31f, 0.15f, 0.30f, 0.32f, 0.33f, 0.15f, 0.10f, 0.30f,
                                0.31f, 0.28f, 0.22f, 0.18f, 0.15f};
const float WATER_REFL[N_REF] = {0.05f,  0.06f,  0.06f,  0.05f,  0.04f,  0.03f,  0.03f,  0.02f,
                                 0.02f,  0.02f,  0.01f,  0.01f,  0.01f,  0.01f,  0.005f, 0.005f,
                                 0.003f, 0.002f, 0.002f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f,
                                 0.001f, 0.001f, 0.001f, 0.001f, 0.001f};
// The position here is the class number that surface_model_classify returns, and VAR_SCALE must
// follow the same order.
const float* const REFL_TABLE[3] = {VEG_REFL, SOIL_REFL, WATER_REFL};
const float VAR_SCALE[3] = {0.15f, 0.2f, 0.03f};
const float DISCREPANCY_CENTRES[6] = {0.72f, 0.76f, 0.94f, 1.135f, 1.38f, 1.85f};

}  // namespace

SurfaceModel* surface_model_alloc(const float* wl, int n)
{
    if (n < 0) return nullptr;
    SurfaceModel* model = new (std::nothrow) SurfaceModel;
    if (!model) return nullptr;
    try {
        model->n = n;
        model->mean.resize(3 * static_cast<size_t>(n));
        model->var.resize(3 * static_cast<size_t>(n));
        model->usable.resize(n);
    } catch (const std::bad_alloc&) {
        delete model;
        return nullptr;
    }
    for (int c = 0; c < 3; ++c) {
        for (int b = 0; b < n; ++b) {
            const float mean = interp_clamped(REF_WL, REFL_TABLE[c], N_REF, wl[b]);
            float sd = VAR_SCALE[c] * mean;
            // The floor keeps the class variance near 1e-6 or above, so map_blend can divide by it
            // even when the noise is 0; the negated test also catches a NaN. A mean of 0.45 with
            // scale 0.15 gives sd 0.0675, while a water mean of 0.001 lands on the floor.
            if (!(sd > 0.001f)) sd = 0.001f;
            model->mean[static_cast<size_t>(c) * n + b] = mean;
            model->var[static_cast<size_t>(c) * n + b] = sd * sd;
        }
    }
    for (int b = 0; b < n; ++b) model->usable[b] = (wl[b] >= 0.4f && wl[b] <= 1.0f) ? 1 : 0;
    return model;
}

int surface_model_classify(const SurfaceModel* model, const float* spectrum, int m)
{
    const int nb = m < model->n ? m : model->n;
    int best = -1;
    float best_sum = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float* mean = model->mean.data() + static_cast<size_t>(c) * model->n;
        float sum = 0.0f;
        int used = 0;
        for (int b = 0; b < nb; ++b) {
            if (!model->usable[b] || !std::isfinite(spectrum[b])) continue;
            const float d = spectrum[b] - mean[b];
            sum += d * d;
            ++used;
        }
        if (used == 0) continue;
        // Sums need no division by the band count, as the same bands enter for each class; the
        // strict comparison gives a tie to the lower class number.
        if (best < 0 || sum < best_sum) {
            best = c;
            best_sum = sum;
        }
    }
    return best < 0 ? 1 : best;
}

void surface_model_discrepancy(const float* wl, int n, float* out)
{
    for (int b = 0; b < n; ++b) {
        const float l = wl[b];
        float d = 0.005f;
        for (float c : DISCREPANCY_CENTRES) {
            const float z = (l - c) / 0.03f;
            // Bumps add up where centres lie close: at 0.74 um those at 0.72 and 0.76 give about
            // 0.016 each, so d is near 0.037.
            d += 0.02f * std::exp(-0.5f * (z * z));
        }
        if (l > 1.5f) d += 0.01f;
        out[b] = d;
    }
}

namespace {

// Relative standard deviation of a surface's overall brightness about its
// class mean: the dominant way members of one class differ.
constexpr double BRIGHTNESS_SD = 0.5;
// An unclassified surface: any reflectance in [0, 1] equally likely.
constexpr double OTHER_LOG_DENSITY = 0.0;
constexpr double LOG_2PI = 1.8378770664093453;

// Posterior mean of one spectrum under its class prior, blended with the
// spectrum itself by the probability that it belongs to the class at all.
// mean, vcls: the class mean and independent variance of each band; noise:
// the observation variance of each band (0 = exact); rho: the spectrum,
// changed in place where finite.
void map_blend(const float* mean, const float* vcls, const double* noise, float* rho, int m)
{
    const double b2 = BRIGHTNESS_SD * BRIGHTNESS_SD;
    // Prior covariance C = b2 mu mu^T + diag(v); with N the noise, (C + N)^-1
    // follows from the Sherman-Morrison formula on D = diag(v + n).
    double a = 0.0, c = 0.0, quad = 0.0, logdet = 0.0;
    int used = 0;
    // With D the diagonal of class plus noise variance, this pass gathers a = mu^T D^-1 r, c =
    // mu^T D^-1 mu, r^T D^-1 r and log det D, so no matrix is formed. Skipped bands drop out of
    // the likelihood as well as the estimate.
    for (int b = 0; b < m; ++b) {
        if (!std::isfinite(rho[b])) continue;
        const double d = static_cast<double>(vcls[b]) + noise[b];
        const double r = static_cast<double>(rho[b]) - mean[b];
        a += mean[b] * r / d;
        c += static_cast<double>(mean[b]) * mean[b] / d;
        quad += r * r / d;
        logdet += std::log(d);
        ++used;
    }
    if (used == 0) return;
    const double k = b2 / (1.0 + b2 * c);
    // Log likelihood of the spectrum under the class (Mahalanobis distance
    // and normalisation of N(mu, C + N)) against an unclassified surface.
    const double mahal = quad - k * a * a;
    const double log_class = -0.5 * (mahal + logdet + std::log1p(b2 * c) + used * LOG_2PI);
    const double log_other = used * OTHER_LOG_DENSITY;
    const double diff = log_other - log_class;
    // exp overflows a double a little above 709, and the probability is 0 to working precision
    // long before that.
    const double p_class = diff > 700.0 ? 0.0 : 1.0 / (1.0 + std::exp(diff));
    const double s = k * a;  // mu^T (C + N)^-1 r times b2
    for (int b = 0; b < m; ++b) {
        if (!std::isfinite(rho[b])) continue;
        const double d = static_cast<double>(vcls[b]) + noise[b];
        const double r = static_cast<double>(rho[b]) - mean[b];
        const double z = r / d - mean[b] / d * s;
        // Adds C z to the mean, where z is (C + N)^-1 r and a - c s is mu^T z. One band with mean
        // 0.2, class variance 0.01, noise 0.01 and rho 0.3 gives a = 1, c = 2, s = 1/6, z = 3.33
        // and post = 0.267, two thirds of the way to the observation.
        const double post = mean[b] + b2 * mean[b] * (a - c * s) + vcls[b] * z;
        rho[b] = static_cast<float>(p_class * post + (1.0 - p_class) * rho[b]);
    }
}

}  // namespace

void surface_model_regularize(const SurfaceModel* model, float* cube, const float* var, int nb,
                              int64_t npix, const float* band_var)
{
    if (!model || !cube || nb <= 0 || npix <= 0) return;
    if (!var && !band_var) return;  // no measurement uncertainty: nothing to weigh
    int m = nb < MAX_BANDS ? nb : MAX_BANDS;
    if (m > model->n) m = model->n;  // bands the model was not built for stay as they are

#pragma omp parallel
    {
        float spectrum[MAX_BANDS];
        double noise[MAX_BANDS];
#pragma omp for schedule(dynamic, 64)
        for (int64_t p = 0; p < npix; ++p) {
            for (int b = 0; b < m; ++b) {
                spectrum[b] = cube[static_cast<int64_t>(b) * npix + p];
                const float v = var ? var[static_cast<int64_t>(b) * npix + p] : band_var[b];
                // A missing or negligible variance marks an exact value.
                noise[b] = (std::isfinite(v) && v > 1e-20f) ? v : 0.0;
            }
            // The class comes from the observed values, so it must be chosen before map_blend
            // overwrites the buffer.
            const int c = surface_model_classify(model, spectrum, m);
            map_blend(model->mean.data() + static_cast<size_t>(c) * model->n,
                      model->var.data() + static_cast<size_t>(c) * model->n, noise, spectrum, m);
            for (int b = 0; b < m; ++b) cube[static_cast<int64_t>(b) * npix + p] = spectrum[b];
        }
    }
}

void surface_model_denoise(float* cube, const float* wl, const float* band_var, int nb,
                           int64_t npix, float* left)
{
    // Filled before the early returns, so a call that changes nothing still reports the input
    // noise.
    if (left)
        for (int b = 0; b < nb; ++b) left[b] = band_var ? band_var[b] : 0.0f;
    if (!cube || !wl || !band_var || nb < 3 || npix <= 0) return;
    std::vector<int> valid;
    for (int b = 0; b < nb; ++b)
        if (wl[b] > 0.0f) valid.push_back(b);
    const int nv = static_cast<int>(valid.size());
    if (nv < 3) return;
    const size_t unpix = static_cast<size_t>(npix);
    // The weights first, from the unchanged cube; then every band at once.
    std::vector<double> weight(static_cast<size_t>(nb), 0.0), ka(static_cast<size_t>(nb), 0.0);
    std::vector<int> lo(static_cast<size_t>(nb), -1), hi(static_cast<size_t>(nb), -1);
    for (int k = 0; k < nv; ++k) {
        const int b = valid[static_cast<size_t>(k)];
        // An end band takes both neighbours from its inner side and is extrapolated. For
        // wavelengths 0.5, 0.6 and 0.7 the first band gets ka = -1, so its line value is twice the
        // 0.6 band minus the 0.7 band.
        const int a = k == 0 ? valid[2] : valid[static_cast<size_t>(k - 1)];
        const int c =
            k == nv - 1 ? valid[static_cast<size_t>(nv - 3)] : valid[static_cast<size_t>(k + 1)];
        // Equal neighbour wavelengths define no line; lo stays -1 and the band passes through
        // unchanged.
        if (wl[c] == wl[a]) continue;
        lo[static_cast<size_t>(b)] = a;
        hi[static_cast<size_t>(b)] = c;
        ka[static_cast<size_t>(b)] =
            1.0 - (static_cast<double>(wl[b]) - wl[a]) / (static_cast<double>(wl[c]) - wl[a]);
    }
    // Requires lo[b] >= 0, which a nonzero weight implies; a non-finite value in one of the three
    // bands makes the result non-finite.
    auto residual = [&](int b, size_t p) {
        const size_t B = static_cast<size_t>(b);
        const double k = ka[B];
        const float v = cube[B * unpix + p], x = cube[static_cast<size_t>(lo[B]) * unpix + p],
                    y = cube[static_cast<size_t>(hi[B]) * unpix + p];
        return static_cast<double>(v) - (k * x + (1.0 - k) * y);
    };
#pragma omp parallel for schedule(dynamic, 1)
    for (int b = 0; b < nb; ++b) {
        const size_t B = static_cast<size_t>(b);
        const double var = band_var[b];
        if (lo[B] < 0 || !(var > 0.0) || !std::isfinite(var)) continue;
        double sum = 0.0;
        int64_t count = 0;
        for (size_t p = 0; p < unpix; ++p) {
            const double r = residual(b, p);
            if (!std::isfinite(r)) continue;
            sum += r * r;
            ++count;
        }
        if (count < 10 || !(sum > 0.0)) continue;
        // A noise variance of 4e-6 against a mean square residual of 1.6e-5 gives 0.25. The cap at
        // 1 stops the correction at the line itself when the stated noise exceeds the residual.
        weight[B] = std::min(1.0, var / (sum / static_cast<double>(count)));
    }
    // v - w r = (1 - w) v + w (ka x + kb y): the noise each band keeps.
    for (int b = 0; left && b < nb; ++b) {
        const size_t B = static_cast<size_t>(b);
        if (weight[B] == 0.0) continue;
        const double w = weight[B], k = ka[B];
        const double va = band_var[lo[B]] > 0.0f ? band_var[lo[B]] : 0.0f,
                     vc = band_var[hi[B]] > 0.0f ? band_var[hi[B]] : 0.0f;
        // Treats the noise of the three bands as independent, so variances add with squared
        // factors: w = 0.25, k = 0.5 and unit variances leave 0.5625 + 0.0625 * 0.5 = 0.594.
        left[b] = static_cast<float>((1.0 - w) * (1.0 - w) * band_var[b] +
                                     w * w * (k * k * va + (1.0 - k) * (1.0 - k) * vc));
    }
    // A separate output is needed because each residual reads neighbouring bands; writing into the
    // cube would feed corrected values into the next band.
    std::vector<float> out(static_cast<size_t>(nb) * unpix);
#pragma omp parallel for schedule(static)
    for (int64_t p = 0; p < npix; ++p) {
        const size_t P = static_cast<size_t>(p);
        for (int b = 0; b < nb; ++b) {
            const size_t B = static_cast<size_t>(b);
            const float v = cube[B * unpix + P];
            out[B * unpix + P] = v;
            if (weight[B] == 0.0) continue;
            const double r = residual(b, P);
            if (std::isfinite(r)) out[B * unpix + P] = static_cast<float>(v - weight[B] * r);
        }
    }
    std::copy(out.begin(), out.end(), cube);
}

void surface_model_free(SurfaceModel* model)
{
    delete model;
}

uint64_t surface_model_cube_bytes(int nb, int64_t npix, int with_uncertainty)
{
    if (nb <= 0 || npix <= 0) return 0;
    // Widened before multiplying: 200 bands of a million pixels already take 800 MB, and three
    // cubes 2.4 GB, past a 32-bit int.
    const uint64_t cube = static_cast<uint64_t>(nb) * static_cast<uint64_t>(npix) * sizeof(float);
    return with_uncertainty ? 3 * cube : cube;
}

int surface_model_memory_fits(uint64_t bytes_needed, uint64_t bytes_available)
{
    if (bytes_available == 0) return 1;
    return bytes_needed <= bytes_available ? 1 : 0;
}
