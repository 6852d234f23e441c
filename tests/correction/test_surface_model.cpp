// Surface prior: model tables, classifier, discrepancy, MAP estimate, memory guard.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/records.h"
#include "correction/surface_model.h"
#include "correction/uncertainty.h"
#include "forward_scene.h"

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
struct ModelFree {
    void operator()(SurfaceModel* m) const { surface_model_free(m); }
};
using ModelPtr = std::unique_ptr<SurfaceModel, ModelFree>;
}  // namespace

TEST(SurfaceModel, TablesInterpolatedAndClampedAtTheEnds)
{
    const float wl[] = {0.3f, 0.85f, 0.875f, 2.0f, 2.6f, 1.05f};
    ModelPtr m(surface_model_alloc(wl, 6));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->n, 6);
    const int n = 6;
    auto mean = [&](int c, int b) { return m->mean[c * n + b]; };
    auto var = [&](int c, int b) { return m->var[c * n + b]; };
    EXPECT_FLOAT_EQ(mean(0, 0), 0.03f);  // 0.3 um takes the 0.40 um values
    EXPECT_FLOAT_EQ(mean(1, 0), 0.04f);
    EXPECT_FLOAT_EQ(mean(0, 4), 0.05f);  // 2.6 um takes the 2.5 um values
    EXPECT_FLOAT_EQ(mean(1, 4), 0.15f);
    EXPECT_FLOAT_EQ(mean(0, 1), 0.45f);
    EXPECT_NEAR(mean(0, 2), 0.445f, 1e-6f);
    EXPECT_NEAR(var(0, 1), 0.15f * 0.45f * 0.15f * 0.45f, 1e-9f);
    EXPECT_FLOAT_EQ(var(2, 3), 1e-6f);  // water at 2.0 um: floor of 0.001 squared
    const int usable[] = {0, 1, 1, 0, 0, 0};
    for (int b = 0; b < n; ++b) EXPECT_EQ(m->usable[b], usable[b]) << b;
    surface_model_free(nullptr);

    EXPECT_FLOAT_EQ(interp_clamped(wl, wl, 1, 5.0f), 0.3f);  // a one-point table is constant
}

TEST(SurfaceModel, ClassifierPicksTheNearestMean)
{
    const float wl[] = {0.55f, 0.65f, 0.85f, 1.6f};
    ModelPtr m(surface_model_alloc(wl, 4));
    ASSERT_TRUE(m);
    const float veg[] = {0.07f, 0.05f, 0.40f, 0.9f};
    const float soil[] = {0.11f, 0.15f, 0.25f, 0.0f};
    const float water[] = {0.05f, 0.03f, 0.02f, 0.3f};
    const float no_usable[] = {NaN, NaN, NaN, 0.3f};
    EXPECT_EQ(surface_model_classify(m.get(), veg, 4), 0);
    EXPECT_EQ(surface_model_classify(m.get(), soil, 4), 1);
    EXPECT_EQ(surface_model_classify(m.get(), water, 4), 2);
    EXPECT_EQ(surface_model_classify(m.get(), no_usable, 4), 1);
}

TEST(SurfaceModel, Discrepancy)
{
    const float wl[] = {0.94f, 2.0f, 0.5f, 1.6f};
    float d[4];
    surface_model_discrepancy(wl, 4, d);
    EXPECT_NEAR(d[0], 0.025f, 1e-6f);
    EXPECT_NEAR(d[1], 0.015f, 1e-6f);
    EXPECT_NEAR(d[2], 0.005f, 1e-6f);
    EXPECT_NEAR(d[3], 0.015f, 1e-6f);
}

// Spectra near a class: the class mean scaled in brightness with a smooth
// change of shape, on 0.40..2.48 um in 0.02 um steps.
struct NearClass {
    const char* name;
    int cls;
    double scale, wiggle;
};

std::vector<float> wl_grid()
{
    std::vector<float> wl;
    for (int i = 0; i <= 104; ++i) wl.push_back(0.40f + 0.02f * i);
    return wl;
}

// Observation noise of a reflectance at SNR 100 on the radiance: the signal
// carries path radiance and is seen through about 0.8 transmittance.
double noise_sd(double rho)
{
    return (0.9 * rho + 0.05) / 100.0 / 0.8;
}

double rms(const std::vector<float>& a, const std::vector<double>& b)
{
    double s = 0.0;
    for (size_t i = 0; i < b.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s / b.size());
}

TEST(SurfaceModel, MapLeavesExactDataAndImprovesNoisySpectraNearAClass)
{
    const std::vector<float> wl = wl_grid();
    const int nb = static_cast<int>(wl.size());
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    const NearClass cases[] = {
        {"vegetation", 0, 1.0, 0.0}, {"bright vegetation", 0, 1.2, 0.05},
        {"soil", 1, 0.9, 0.05},      {"dark soil", 1, 0.6, 0.03},
        {"water", 2, 1.0, 0.02},     {"turbid water", 2, 1.3, 0.03},
    };
    std::mt19937 gen(5);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (const NearClass& c : cases) {
        std::vector<double> truth(nb);
        std::vector<float> band_var(nb);
        for (int b = 0; b < nb; ++b) {
            truth[b] = c.scale * m->mean[c.cls * nb + b] * (1.0 + c.wiggle * std::sin(3.0 * wl[b]));
            band_var[b] = static_cast<float>(noise_sd(truth[b]) * noise_sd(truth[b]));
        }
        // Exact data: with no noise left in it (the band estimate is 0) or
        // with the SNR-100 variance given, the spectrum stays within 0.001.
        for (bool given : {false, true}) {
            std::vector<float> cube(truth.begin(), truth.end());
            const std::vector<float> zero(nb, 0.0f);
            surface_model_regularize(m.get(), cube.data(), nullptr, nb, 1,
                                     given ? band_var.data() : zero.data());
            EXPECT_LE(rms(cube, truth), 0.001) << c.name << (given ? " (variance given)" : "");
        }
        // SNR 100, 100 noise draws as 100 pixels: the prior lowers the error.
        const int npix = 100;
        std::vector<float> cube(static_cast<size_t>(nb) * npix);
        for (int b = 0; b < nb; ++b)
            for (int p = 0; p < npix; ++p)
                cube[b * npix + p] = static_cast<float>(truth[b] + noise_sd(truth[b]) * unit(gen));
        auto total_rms = [&] {
            double sum = 0.0;
            for (int p = 0; p < npix; ++p) {
                std::vector<float> px(nb);
                for (int b = 0; b < nb; ++b) px[b] = cube[b * npix + p];
                sum += rms(px, truth);
            }
            return sum;
        };
        const double before = total_rms();
        surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, band_var.data());
        const double after = total_rms();
        EXPECT_LT(after, before) << c.name << ": RMS " << before / 100 << " -> " << after / 100;
    }
}

TEST(SurfaceModel, MapLeavesSpectraFarFromEveryClassAlone)
{
    // A grey 0.3 surface and a bright grey 0.6 one belong to no class: at SNR
    // 100 they keep their value to within the noise.
    const std::vector<float> wl = wl_grid();
    const int nb = static_cast<int>(wl.size());
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    for (double grey : {0.3, 0.6}) {
        const std::vector<double> truth(nb, grey);
        std::vector<float> cube(truth.begin(), truth.end());
        const std::vector<float> band_var(nb, static_cast<float>(noise_sd(grey) * noise_sd(grey)));
        surface_model_regularize(m.get(), cube.data(), nullptr, nb, 1, band_var.data());
        EXPECT_LE(rms(cube, truth), 0.001) << grey;
    }
}

TEST(SurfaceModel, MissingVarianceMarksAnExactValue)
{
    const float wl[] = {0.55f, 0.65f, 0.85f};
    ModelPtr m(surface_model_alloc(wl, 3));
    ASSERT_TRUE(m);
    // Band-major: pixel 0 is noisy vegetation, pixel 1 misses its last band.
    const int nb = 3, npix = 2;
    const std::vector<float> cube0 = {0.09f, 0.07f, 0.03f, 0.05f, 0.47f, NaN};
    std::vector<float> cube = cube0;
    const std::vector<float> var = {NaN, 1e-30f, 1e-4f, 1e-4f, 1e-4f, 1e-4f};
    surface_model_regularize(m.get(), cube.data(), var.data(), nb, npix, nullptr);
    EXPECT_FLOAT_EQ(cube[0], 0.09f);  // NaN variance
    EXPECT_FLOAT_EQ(cube[1], 0.07f);  // variance below 1e-20
    EXPECT_NE(cube[4], 0.47f);        // a noisy value moves
    EXPECT_TRUE(std::isnan(cube[5]));
    // Without any variance nothing changes.
    cube = cube0;
    surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cube[i], cube0[i]);
}

TEST(SurfaceModel, BandsBeyond2048AreLeftAlone)
{
    const int nb = 3000, npix = 3;
    std::vector<float> wl(nb);
    for (int b = 0; b < nb; ++b) wl[b] = 0.4f + 2.1f * b / (nb - 1);
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    // A soil-like spectrum with a large band variance, so every band moves.
    std::vector<float> cube(static_cast<size_t>(nb) * npix);
    for (int b = 0; b < nb; ++b)
        for (int p = 0; p < npix; ++p)
            cube[static_cast<size_t>(b) * npix + p] = 1.1f * m->mean[nb + b];
    const std::vector<float> band_var(nb, 1e-2f);
    const std::vector<float> cube0 = cube;
    surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, band_var.data());
    for (int b = 0; b < nb; ++b)
        for (int p = 0; p < npix; ++p) {
            const float v = cube[static_cast<size_t>(b) * npix + p];
            const float v0 = cube0[static_cast<size_t>(b) * npix + p];
            if (b >= 2048) {
                ASSERT_EQ(v, v0) << b;
            } else if (b == 100) {
                ASSERT_NE(v, v0) << b;
            }
        }
}

TEST(SurfaceModel, RegularisationIndependentOfThreadCount)
{
    const int nb = 40, npix = 1000;
    std::vector<float> wl(nb);
    for (int b = 0; b < nb; ++b) wl[b] = 0.42f + 0.05f * b;
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    std::vector<float> cube(static_cast<size_t>(nb) * npix);
    for (size_t i = 0; i < cube.size(); ++i) cube[i] = (i % 97 == 0) ? NaN : 0.01f * (i % 61);
    std::vector<float> var(cube.size());
    for (size_t i = 0; i < var.size(); ++i) var[i] = 1e-4f * (1 + i % 13);
    const std::vector<float> band_var(nb, 4e-4f);
    const int saved = omp_get_max_threads();
    std::vector<float> ref;
    for (int threads : {1, 2, 5}) {
        omp_set_num_threads(threads);
        for (const float* v :
             {static_cast<const float*>(nullptr), static_cast<const float*>(var.data())}) {
            std::vector<float> c = cube;
            surface_model_regularize(m.get(), c.data(), v, nb, npix, band_var.data());
            if (threads == 1) {
                ref.insert(ref.end(), c.begin(), c.end());
                continue;
            }
            const size_t off = v ? cube.size() : 0;
            for (size_t i = 0; i < c.size(); ++i)
                ASSERT_TRUE(std::isnan(c[i]) ? std::isnan(ref[off + i]) : c[i] == ref[off + i])
                    << i;
        }
    }
    omp_set_num_threads(saved);
}

TEST(SurfaceModel, MemoryGuard)
{
    EXPECT_EQ(surface_model_cube_bytes(10, 1000, 0), 40000u);
    EXPECT_EQ(surface_model_cube_bytes(10, 1000, 1), 120000u);
    EXPECT_EQ(surface_model_cube_bytes(0, 1000, 1), 0u);
    // 400 bands of a 100000 x 100000 scene overflow 32 bits but not 64.
    EXPECT_EQ(surface_model_cube_bytes(400, 10000000000LL, 0), 16000000000000ull);

    EXPECT_EQ(surface_model_memory_fits(1024, 4096), 1);
    EXPECT_EQ(surface_model_memory_fits(4096, 4096), 1);
    EXPECT_EQ(surface_model_memory_fits(4097, 4096), 0);
    // Unknown available memory never refuses the run.
    EXPECT_EQ(surface_model_memory_fits(uint64_t{1} << 60, 0), 1);
}

// The surface prior with the noise the cube itself gives, on 64 x 64 pixel
// scenes of known truth on 0.40..1.00 um in 10 nm steps: a textured mixture
// of vegetation and soil (each pixel its own vegetation fraction and
// brightness, so neighbouring pixels differ far more than the noise), and
// water whose spectrum is not the prior's water.  The noise estimate is the
// band's true noise within a quarter and no more than a trace where there is
// none, so the prior leaves a noise-free scene as it is and lowers the error
// of a noisy one.
TEST(SurfaceModel, CubeNoiseEstimateAndPriorOnTexturedAndWaterScenes)
{
    std::vector<float> wl;
    for (int i = 0; i <= 60; ++i) wl.push_back(0.40f + 0.01f * i);
    const int nb = static_cast<int>(wl.size());
    const int64_t npix = 64 * 64;
    // Reflectance per unit radiance of each band: the solar spectrum's shape.
    std::vector<float> gain(nb);
    for (int b = 0; b < nb; ++b) gain[b] = 1.0f / (1.9f - 0.9f * (wl[b] - 0.40f));
    const fwd::Surface veg = fwd::vegetation(), soil = fwd::soil();
    auto water = [](float w) { return 0.003f + 0.025f * std::exp(-(w - 0.45f) / 0.08f); };
    struct Case {
        const char* name;
        bool mixture;
        bool noisy;
    };
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    for (const Case& c : {Case{"mixture", true, false}, Case{"mixture", true, true},
                          Case{"water", false, false}, Case{"water", false, true}}) {
        SCOPED_TRACE(testing::Message() << c.name << (c.noisy ? ", SNR 100" : ", noise-free"));
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::normal_distribution<double> unit(0.0, 1.0);
        std::vector<double> truth(static_cast<size_t>(nb) * npix);
        std::vector<float> cube(truth.size()), sd_true(nb, 0.0f);
        for (int64_t p = 0; p < npix; ++p) {
            const float f = u(gen), k = 0.7f + 0.6f * u(gen);
            for (int b = 0; b < nb; ++b)
                truth[size_t(b) * npix + p] =
                    c.mixture ? k * (f * veg.at(wl[b]) + (1.0f - f) * soil.at(wl[b]))
                              : water(wl[b]) * (0.9f + 0.2f * f);
        }
        for (int b = 0; b < nb; ++b) {
            // SNR 100 on a radiance that carries path radiance.
            sd_true[b] = c.noisy ? static_cast<float>(noise_sd(c.mixture ? 0.15 : 0.01)) : 0.0f;
            for (int64_t p = 0; p < npix; ++p)
                cube[size_t(b) * npix + p] =
                    static_cast<float>(truth[size_t(b) * npix + p] + sd_true[b] * unit(gen));
        }
        std::vector<float> sd(nb);
        uncertainty_cube_noise(cube.data(), nb, npix, wl.data(), gain.data(), 8, sd.data());
        // The spread of neighbouring pixels takes the texture for noise.
        if (c.mixture && !c.noisy) {
            EXPECT_GT(uncertainty_estimate_nedl(cube.data() + 46 * npix, npix), 0.01f);
        }
        for (int b : {15, 25, 46}) {  // 550, 650, 860 nm
            if (c.noisy)
                EXPECT_NEAR(sd[b], sd_true[b], 0.25f * sd_true[b]) << wl[b];
            else
                EXPECT_LT(sd[b], 2e-4f) << wl[b];
        }
        std::vector<float> var(nb);
        for (int b = 0; b < nb; ++b) var[b] = sd[b] * sd[b];
        auto cube_rms = [&](const std::vector<float>& x) {
            double s = 0.0;
            for (size_t i = 0; i < x.size(); ++i) s += (x[i] - truth[i]) * (x[i] - truth[i]);
            return std::sqrt(s / static_cast<double>(x.size()));
        };
        const double before = cube_rms(cube);
        // As -r runs: the noise taken out across bands, then the class
        // prior with the noise that is left.
        std::vector<float> left(nb);
        surface_model_denoise(cube.data(), wl.data(), var.data(), nb, npix, left.data());
        surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, left.data());
        const double after = cube_rms(cube);
        if (c.noisy)
            EXPECT_LT(after, before) << "RMS " << before << " -> " << after;
        else
            EXPECT_LE(after, before + 1e-5) << "RMS " << before << " -> " << after;
    }
}

// Texture of smooth spectra: every pixel its own mixture of three surfaces
// with curved spectra (a logistic red edge, a Gaussian green peak, an iron
// band, a leaf-water band, a dry-grass chlorophyll dip) and its own
// brightness, each band the Gaussian-weighted mean of the spectrum across
// its response, at 10 and 5 nm sampling.  The spectral shape changes from
// pixel to pixel, so no shared curvature explains it; the noise estimate
// must still stay a trace of the SNR 100 noise, -r must leave the noise-free
// scene within 1e-4 of its truth and take out a third of the noise of the
// noisy one.
TEST(SurfaceModel, PriorOnTextureOfSmoothSpectra)
{
    auto veg = [](double w) {
        return 0.03 + 0.05 * std::exp(-0.5 * std::pow((w - 0.55) / 0.025, 2)) +
               0.42 / (1 + std::exp(-(w - 0.718) / 0.011)) -
               0.03 * std::exp(-0.5 * std::pow((w - 0.97) / 0.02, 2));
    };
    auto soil = [](double w) {
        return 0.05 + 0.35 * (1 - std::exp(-(w - 0.38) / 0.25)) -
               0.04 * std::exp(-0.5 * std::pow((w - 0.88) / 0.06, 2));
    };
    auto dry = [](double w) {
        return 0.08 + 0.25 / (1 + std::exp(-(w - 0.60) / 0.05)) -
               0.02 * std::exp(-0.5 * std::pow((w - 0.68) / 0.015, 2));
    };
    const int64_t npix = 64 * 64;
    for (float step : {0.01f, 0.005f}) {
        std::vector<float> wl;
        for (int i = 0; 0.40f + step * i <= 1.0001f; ++i) wl.push_back(0.40f + step * i);
        const int nb = static_cast<int>(wl.size());
        std::vector<float> gain(nb);
        for (int b = 0; b < nb; ++b) gain[b] = 1.0f / (1.9f - 0.9f * (wl[b] - 0.40f));
        ModelPtr m(surface_model_alloc(wl.data(), nb));
        ASSERT_TRUE(m);
        for (bool noisy : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << step * 1000 << " nm bands, " << (noisy ? "SNR 100" : "noise-free"));
            std::mt19937 gen(5);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            std::normal_distribution<double> unit(0.0, 1.0);
            std::vector<double> truth(size_t(nb) * npix);
            std::vector<float> cube(truth.size());
            for (int64_t p = 0; p < npix; ++p) {
                double f[3] = {u(gen), u(gen), u(gen)};
                const double sum = f[0] + f[1] + f[2], k = 0.7 + 0.6 * u(gen);
                for (int b = 0; b < nb; ++b) {
                    double sw = 0.0, sv = 0.0;
                    for (int j = -10; j <= 10; ++j) {
                        const double w = wl[b] + 0.1 * j * step;
                        const double g = std::exp(-0.5 * std::pow(0.1 * j * 2.3548, 2));
                        sw += g;
                        sv += g * k * (f[0] * veg(w) + f[1] * soil(w) + f[2] * dry(w)) / sum;
                    }
                    truth[size_t(b) * npix + p] = sv / sw;
                }
            }
            const float sd_true = noisy ? static_cast<float>(noise_sd(0.15)) : 0.0f;
            for (size_t i = 0; i < truth.size(); ++i)
                cube[i] = static_cast<float>(truth[i] + sd_true * unit(gen));
            std::vector<float> sd(nb), var(nb), left(nb);
            uncertainty_cube_noise(cube.data(), nb, npix, wl.data(), gain.data(), 8, sd.data());
            float worst = 0.0f;
            for (int b = 0; b < nb; ++b) {
                var[b] = sd[b] * sd[b];
                worst = std::max(worst, std::fabs(sd[b] - sd_true));
            }
            EXPECT_LT(worst, 0.2f * static_cast<float>(noise_sd(0.15)));
            const double before = rms(cube, truth);
            surface_model_denoise(cube.data(), wl.data(), var.data(), nb, npix, left.data());
            surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, left.data());
            const double after = rms(cube, truth);
            std::printf(
                "  smooth texture, %2.0f nm bands, %-10s: noise estimate off by at "
                "most %.5f; RMS %.6f -> %.6f\n",
                step * 1000, noisy ? "SNR 100" : "noise-free", worst, before, after);
            if (noisy)
                EXPECT_LT(after, 0.67 * before);
            else
                EXPECT_LT(after, 1e-4);
        }
    }
}
