// Spatial filters and the adjacency correction.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "correction/adjacency.h"
#include "correction/spatial.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Box filter straight from its definition: clamped window, NaN skipped,
// double sums, a pixel with nothing valid keeps the pass input.
std::vector<float> box_reference(const std::vector<float>& src, int rows, int cols, int r)
{
    auto pass = [&](const std::vector<float>& in, bool horizontal) {
        std::vector<float> out(in.size());
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                double sum = 0.0;
                int count = 0;
                for (int d = -r; d <= r; ++d) {
                    int yy = horizontal ? y : std::clamp(y + d, 0, rows - 1);
                    int xx = horizontal ? std::clamp(x + d, 0, cols - 1) : x;
                    float v = in[yy * cols + xx];
                    if (std::isnan(v)) continue;
                    sum += v;
                    ++count;
                }
                out[y * cols + x] = count ? static_cast<float>(sum / count) : in[y * cols + x];
            }
        return out;
    };
    return pass(pass(src, true), false);
}

bool same_or_both_nan(float a, float b, float tol)
{
    if (a == b) return true;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= tol * std::fmax(1.0f, std::fabs(b));
}

}  // namespace

TEST(SpatialBox, RunningSumsMatchTheDirectDefinition)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> val(0.0f, 1.5f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    struct Case { int rows, cols, r; float nan_fraction; };
    const Case cases[] = {{17, 23, 1, 0.0f}, {17, 23, 3, 0.2f}, {9, 40, 12, 0.5f},
                          {5, 4, 30, 0.3f},  {1, 31, 5, 0.1f},  {31, 1, 7, 0.9f}};
    for (const Case& c : cases) {
        std::vector<float> src(static_cast<size_t>(c.rows) * c.cols);
        for (float& v : src) v = u(gen) < c.nan_fraction ? NaN : val(gen);
        std::vector<float> dst(src.size(), -7.0f);
        spatial_box_filter(src.data(), dst.data(), c.rows, c.cols, c.r);
        const std::vector<float> ref = box_reference(src, c.rows, c.cols, c.r);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_TRUE(same_or_both_nan(dst[i], ref[i], 2e-6f))
                << c.rows << "x" << c.cols << " r=" << c.r << " i=" << i << ": " << dst[i]
                << " vs " << ref[i];
    }
}

TEST(SpatialBox, WindowWiderThanTheRowRepeatsTheEdges)
{
    const float src[3] = {1.0f, 2.0f, 3.0f};
    float dst[3];
    spatial_box_filter(src, dst, 1, 3, 2);
    EXPECT_FLOAT_EQ(dst[0], (1 + 1 + 1 + 2 + 3) / 5.0f);
    EXPECT_FLOAT_EQ(dst[1], (1 + 1 + 2 + 3 + 3) / 5.0f);
    EXPECT_FLOAT_EQ(dst[2], (1 + 2 + 3 + 3 + 3) / 5.0f);
}

TEST(SpatialBox, InfiniteValueOnlyReachesItsWindow)
{
    // A prefix difference across an infinity would turn the far pixels NaN.
    std::vector<float> src = {1, 2, std::numeric_limits<float>::infinity(), 4, 5, 6, 7, 8};
    std::vector<float> dst(src.size());
    spatial_box_filter(src.data(), dst.data(), 1, 8, 1);
    const std::vector<float> ref = box_reference(src, 1, 8, 1);
    for (size_t i = 0; i < src.size(); ++i) EXPECT_TRUE(same_or_both_nan(dst[i], ref[i], 1e-6f)) << i;
    EXPECT_TRUE(std::isinf(dst[1]) && std::isinf(dst[3]));
    EXPECT_FLOAT_EQ(dst[6], 7.0f);
}

TEST(SpatialFilters, MissingValuesAndTrivialWidths)
{
    const int rows = 7, cols = 9, n = rows * cols;
    std::vector<float> all_nan(n, NaN), out(n, 0.0f);

    spatial_box_filter(all_nan.data(), out.data(), rows, cols, 2);
    for (float v : out) EXPECT_TRUE(std::isnan(v));
    std::vector<float> g = all_nan;
    spatial_gaussian_filter(g.data(), rows, cols, 1.5f);
    for (float v : g) EXPECT_TRUE(std::isnan(v));

    // One valid pixel spreads over its window and nowhere else.
    std::vector<float> one(n, NaN);
    one[3 * cols + 4] = 0.25f;
    spatial_box_filter(one.data(), out.data(), rows, cols, 1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool inside = std::abs(y - 3) <= 1 && std::abs(x - 4) <= 1;
            if (inside) EXPECT_FLOAT_EQ(out[y * cols + x], 0.25f) << y << "," << x;
            else EXPECT_TRUE(std::isnan(out[y * cols + x])) << y << "," << x;
        }
    g = one;
    spatial_gaussian_filter(g.data(), rows, cols, 1.0f);  // radius 3
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool inside = std::abs(y - 3) <= 3 && std::abs(x - 4) <= 3;
            if (inside) EXPECT_FLOAT_EQ(g[y * cols + x], 0.25f) << y << "," << x;
            else EXPECT_TRUE(std::isnan(g[y * cols + x])) << y << "," << x;
        }

    // Radius 0 copies; sigma 0 leaves the image alone.
    std::vector<float> img(n);
    for (int i = 0; i < n; ++i) img[i] = (i % 5 == 0) ? NaN : 0.01f * i;
    spatial_box_filter(img.data(), out.data(), rows, cols, 0);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(same_or_both_nan(out[i], img[i], 0.0f));
    g = img;
    spatial_gaussian_filter(g.data(), rows, cols, 0.0f);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(same_or_both_nan(g[i], img[i], 0.0f));
}

TEST(SpatialGaussian, RadiusIsThreeSigmaAndWeightsAreNormalised)
{
    // An impulse on a long row: sigma 1 reaches 3 pixels (7 taps), not 4.
    const int cols = 21;
    std::vector<float> row(cols, 0.0f);
    row[10] = 1.0f;
    spatial_gaussian_filter(row.data(), 1, cols, 1.0f);
    EXPECT_GT(row[13], 0.0f);
    EXPECT_GT(row[7], 0.0f);
    EXPECT_EQ(row[14], 0.0f);
    EXPECT_EQ(row[6], 0.0f);
    float sum = 0.0f;
    for (float v : row) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_NEAR(row[10] / row[11], std::exp(0.5f), 1e-5f);

    // A constant image with holes stays constant where it had values.
    std::vector<float> img(6 * 8, 0.3f);
    img[10] = NaN;
    img[27] = NaN;
    spatial_gaussian_filter(img.data(), 6, 8, 2.0f);
    for (float v : img) EXPECT_NEAR(v, 0.3f, 1e-6f);
}

TEST(Adjacency, DirectTransmittance)
{
    // Rayleigh at 0.55 um and 1013.25 hPa plus AOD 0.2, sun at 60 deg, nadir view.
    const double l = 0.55;
    const double tau = 0.008569 / std::pow(l, 4) * (1 + 0.0113 / (l * l)) + 0.2;
    EXPECT_NEAR(adjacency_T_dir(0.55f, 0.2f, 1013.25f, 60.0f, 0.0f),
                std::exp(-tau / 0.5) * std::exp(-tau), 1e-5);
    // Lower pressure: less Rayleigh, more direct light.
    EXPECT_GT(adjacency_T_dir(0.45f, 0.1f, 700.0f, 30.0f, 10.0f),
              adjacency_T_dir(0.45f, 0.1f, 1013.25f, 30.0f, 10.0f));
}

TEST(Adjacency, SharpensContrastAndLeavesUniformAndMissingAlone)
{
    const int rows = 9, cols = 9, n = rows * cols;
    const float T = 0.7f, s = 0.15f, wl = 0.45f, aod = 0.3f, P = 1013.25f, sza = 40.0f, vza = 5.0f;
    ASSERT_GT(T - adjacency_T_dir(wl, aod, P, sza, vza), 0.05f);

    std::vector<float> uniform(n, 0.2f);
    adjacency_correct_band(uniform.data(), rows, cols, 0.03f, 30.0f, T, s, wl, aod, P, sza, vza);
    for (float v : uniform) EXPECT_FLOAT_EQ(v, 0.2f);

    // Bright patch beside dark water (radius 1 pixel), with a hole in the
    // water right at the patch edge: both neighbours of the hole still get
    // a finite environment and are corrected.
    std::vector<float> band(n, 0.02f);
    for (int y = 3; y <= 5; ++y)
        for (int x = 0; x <= 4; ++x) band[y * cols + x] = 0.4f;
    band[4 * cols + 5] = NaN;
    std::vector<float> before = band;
    adjacency_correct_band(band.data(), rows, cols, 0.03f, 30.0f, T, s, wl, aod, P, sza, vza);
    EXPECT_TRUE(std::isnan(band[4 * cols + 5]));
    EXPECT_GT(band[4 * cols + 4], before[4 * cols + 4]);  // bright edge brighter
    EXPECT_LT(band[3 * cols + 5], before[3 * cols + 5]);  // dark neighbour darker
    EXPECT_FLOAT_EQ(band[0], before[0]);                  // far from the patch

    // Thin atmosphere: the direct part exceeds T, nothing changes.
    std::vector<float> thin = before;
    adjacency_correct_band(thin.data(), rows, cols, 0.03f, 30.0f, 0.1f, s, 2.2f, 0.01f, P, 10.0f, 0.0f);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(same_or_both_nan(thin[i], before[i], 0.0f)) << i;
}

TEST(Adjacency, RadiusFallsBackToOnePixel)
{
    // PSF 0 and a pixel larger than 2000 x the PSF both give radius 1: the
    // result equals the explicit formula with a 3 x 3 environment.
    const int rows = 5, cols = 5;
    std::vector<float> band(rows * cols, 0.1f);
    band[12] = 0.5f;
    const float T = 0.8f, s = 0.2f;
    const float Tdiff = T - adjacency_T_dir(0.5f, 0.2f, 1013.25f, 30.0f, 0.0f);
    const float env = (0.5f + 8 * 0.1f) / 9.0f;
    const float expect = 0.5f + Tdiff * s * (0.5f - env) / (1 - s * env);
    for (float psf_km : {0.0f, 0.001f}) {
        std::vector<float> b = band;
        adjacency_correct_band(b.data(), rows, cols, psf_km, 2500.0f, T, s, 0.5f, 0.2f, 1013.25f,
                               30.0f, 0.0f);
        EXPECT_NEAR(b[12], expect, 1e-6f) << psf_km;
        EXPECT_FLOAT_EQ(b[0], 0.1f);  // outside the 3 x 3 window of the bright pixel
    }
}

TEST(Adjacency, IndependentOfThreadCount)
{
    const int rows = 64, cols = 48, n = rows * cols;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> val(0.0f, 0.6f);
    std::vector<float> band(n);
    for (float& v : band) v = val(gen);
    band[100] = NaN;
    std::vector<std::vector<float>> results;
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        std::vector<float> b = band;
        adjacency_correct_band(b.data(), rows, cols, 0.1f, 20.0f, 0.6f, 0.2f, 0.45f, 0.3f,
                               1013.25f, 35.0f, 5.0f);
        results.push_back(b);
    }
    omp_set_num_threads(saved);
    for (size_t k = 1; k < results.size(); ++k)
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(same_or_both_nan(results[k][i], results[0][i], 0.0f)) << i;
}
