// Surface prior: model tables, classifier, discrepancy, MAP blend, memory guard.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "correction/surface_model.h"

namespace {
// Checks the surface prior against hand-worked numbers. Most tests allocate a model for their own
// list of wavelengths in micrometres, then read its tables or pass it to the classifier or the
// blend. Model tables are indexed class * n + band, with class 0 vegetation, 1 soil and 2 water;
// cubes are indexed band * npix + pixel. The blend overwrites its cube, so a test that needs the
// input again works on a copy.
const float NaN = std::numeric_limits<float>::quiet_NaN();
// Lets the smart pointer release the model on any exit from a test, including the early return of
// a failed ASSERT. unique_ptr skips its deleter for null, so freeing null needs its own direct
// call.
struct ModelFree {
    void operator()(SurfaceModel* m) const { surface_model_free(m); }
};
using ModelPtr = std::unique_ptr<SurfaceModel, ModelFree>;
}  // namespace

TEST(SurfaceModel, TablesInterpolatedAndClampedAtTheEnds)
{
    // Deliberately unsorted and partly outside the tables: every band is looked up by its own
    // wavelength, and results stay in input order.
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
    // The standard deviation here is 15% of the mean: 0.15 * 0.45 = 0.0675, squared about 0.00456.
    EXPECT_NEAR(var(0, 1), 0.15f * 0.45f * 0.15f * 0.45f, 1e-9f);
    EXPECT_FLOAT_EQ(var(2, 3), 1e-6f);  // water at 2.0 um: floor of 0.001 squared
    const int usable[] = {0, 1, 1, 0, 0, 0};
    for (int b = 0; b < n; ++b) EXPECT_EQ(m->usable[b], usable[b]) << b;
    surface_model_free(nullptr);

    // wl serves as both nodes and values; with a count of 1 only 0.3 is seen, so 5.0 also returns
    // 0.3.
    EXPECT_FLOAT_EQ(interp1(wl, wl, 1, 5.0f), 0.3f);  // a one-point table is constant
}

TEST(SurfaceModel, ClassifierPicksTheNearestMean)
{
    const float wl[] = {0.55f, 0.65f, 0.85f, 1.6f};
    ModelPtr m(surface_model_alloc(wl, 4));
    ASSERT_TRUE(m);
    // The 1.6 um band is not usable for classification, so its odd values (0.9 here) must not sway
    // the choice.
    const float veg[] = {0.07f, 0.05f, 0.40f, 0.9f};
    const float soil[] = {0.11f, 0.15f, 0.25f, 0.0f};
    const float water[] = {0.05f, 0.03f, 0.02f, 0.3f};
    const float no_usable[] = {NaN, NaN, NaN, 0.3f};
    EXPECT_EQ(surface_model_classify(m.get(), veg, 4), 0);
    EXPECT_EQ(surface_model_classify(m.get(), soil, 4), 1);
    EXPECT_EQ(surface_model_classify(m.get(), water, 4), 2);
    // With no finite usable band left, the class falls back to 1, soil.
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

TEST(SurfaceModel, MapBlendWithAndWithoutVariance)
{
    const float wl[] = {0.55f, 0.65f, 0.85f};
    ModelPtr m(surface_model_alloc(wl, 3));
    ASSERT_TRUE(m);
    // Pixel 0 vegetation, pixel 1 has a missing band.
    const int nb = 3, npix = 2;
    const std::vector<float> cube0 = {0.08f, 0.07f, 0.04f, 0.05f, 0.50f, NaN};
    std::vector<float> cube = cube0;
    // Without a variance cube, 0.1 is the weight of the data and 0.9 that of the prior mean.
    surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, 0.1f);
    EXPECT_NEAR(cube[2 * npix + 0], 0.1f * 0.50f + 0.9f * 0.45f, 1e-6f);  // 0.455
    EXPECT_NEAR(cube[0], 0.1f * 0.08f + 0.9f * 0.08f, 1e-6f);
    // A missing value stays missing; the prior does not fill it.
    EXPECT_TRUE(std::isnan(cube[2 * npix + 1]));

    // With a variance cube: a NaN variance keeps the value, a variance equal
    // to the prior's gives the midpoint.
    cube = cube0;
    const float vp = m->var[0 * 3 + 2];  // vegetation at 0.85 um
    const std::vector<float> var = {NaN, 1e-30f, NaN, NaN, vp, NaN};
    surface_model_regularize(m.get(), cube.data(), var.data(), nb, npix, 0.1f);
    EXPECT_FLOAT_EQ(cube[0], 0.08f);
    EXPECT_FLOAT_EQ(cube[1], 0.07f);  // a variance below 1e-20 also trusts the data
    // Equal variances give 0.475; the fixed weight of 0.1 would have given 0.455, so this shows
    // that the variance cube replaces it.
    EXPECT_NEAR(cube[2 * npix + 0], 0.5f * (0.50f + 0.45f), 1e-6f);
}

TEST(SurfaceModel, BandsBeyond2048AreLeftAlone)
{
    const int nb = 3000, npix = 3;
    std::vector<float> wl(nb);
    for (int b = 0; b < nb; ++b) wl[b] = 0.4f + 2.1f * b / (nb - 1);
    ModelPtr m(surface_model_alloc(wl.data(), nb));
    ASSERT_TRUE(m);
    std::vector<float> cube(static_cast<size_t>(nb) * npix, 0.3f);
    surface_model_regularize(m.get(), cube.data(), nullptr, nb, npix, 0.1f);
    for (int b = 0; b < nb; ++b)
        for (int p = 0; p < npix; ++p) {
            const float v = cube[static_cast<size_t>(b) * npix + p];
            if (b >= 2048) {
                ASSERT_EQ(v, 0.3f) << b;
            } else if (b == 100) {
                // One band is enough to show that blending ran; checking every band would fail
                // wherever the prior mean happens to be 0.3 itself.
                ASSERT_NE(v, 0.3f) << b;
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
    // 97 does not divide 1000, so the gaps fall on different pixels from band to band.
    for (size_t i = 0; i < cube.size(); ++i) cube[i] = (i % 97 == 0) ? NaN : 0.01f * (i % 61);
    std::vector<float> var(cube.size());
    for (size_t i = 0; i < var.size(); ++i) var[i] = 1e-4f * (1 + i % 13);
    const int saved = omp_get_max_threads();
    std::vector<float> ref;
    for (int threads : {1, 2, 5}) {
        omp_set_num_threads(threads);
        // The casts give both list entries one type, which the braced list needs.
        for (const float* v : {static_cast<const float*>(nullptr), static_cast<const float*>(var.data())}) {
            std::vector<float> c = cube;
            surface_model_regularize(m.get(), c.data(), v, nb, npix, 0.1f);
            // The single-thread pass must come first: it stores the run without variance, then the
            // run with it, back to back in ref.
            if (threads == 1) {
                ref.insert(ref.end(), c.begin(), c.end());
                continue;
            }
            // Runs with variance compare against the second half of ref, from element 40000.
            const size_t off = v ? cube.size() : 0;
            // Equality is exact, with no tolerance; NaN never equals itself, so it is matched
            // separately.
            for (size_t i = 0; i < c.size(); ++i)
                ASSERT_TRUE(std::isnan(c[i]) ? std::isnan(ref[off + i]) : c[i] == ref[off + i]) << i;
        }
    }
    omp_set_num_threads(saved);
}

TEST(SurfaceModel, MemoryGuard)
{
    EXPECT_EQ(surface_model_cube_bytes(10, 1000, 0), 40000u);
    // The flag triples the need: 10 * 1000 * 4 bytes = 40000, times 3 = 120000.
    EXPECT_EQ(surface_model_cube_bytes(10, 1000, 1), 120000u);
    EXPECT_EQ(surface_model_cube_bytes(0, 1000, 1), 0u);
    // 400 bands of a 100000 x 100000 scene overflow 32 bits but not 64.
    EXPECT_EQ(surface_model_cube_bytes(400, 10000000000LL, 0), 16000000000000ull);

    EXPECT_EQ(surface_model_memory_fits(1024, 4096), 1);
    // The limit is inclusive: a cube exactly as large as the available memory still fits.
    EXPECT_EQ(surface_model_memory_fits(4096, 4096), 1);
    EXPECT_EQ(surface_model_memory_fits(4097, 4096), 0);
    // Unknown available memory never refuses the run.
    EXPECT_EQ(surface_model_memory_fits(uint64_t{1} << 60, 0), 1);
}
