// Spatial filters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "correction/spatial.h"

namespace {

// Checks the box and Gaussian image filters against results known independently. The box filter is
// compared with a slow reference that follows the definition directly, over random images with
// holes, and with hand-worked windows. The remaining tests pin down how missing values,
// infinities, zero widths and the kernel's reach behave. Images are row-major float arrays with
// NaN marking a missing pixel, so comparisons must treat two NaNs as equal.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Box filter straight from its definition: clamped window, NaN skipped,
// double sums, a pixel with nothing valid keeps the pass input.
std::vector<float> box_reference(const std::vector<float>& src, int rows, int cols, int r)
{
    // Index clamping repeats the edge pixel, and each repeat counts again in both sum and count.
    // The divisor is thus the number of valid samples, not the window width.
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
    // The order matters once there are holes: the vertical pass averages row means without
    // weighting them by how many valid pixels each had, so the result can differ from a plain 2-D
    // mean.
    return pass(pass(src, true), false);
}

bool same_or_both_nan(float a, float b, float tol)
{
    // Equal infinities must be accepted here, because their difference below would be NaN and fail
    // the comparison.
    if (a == b) return true;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // The tolerance is absolute up to magnitude 1 and relative above it; a tolerance of 0 demands
    // exact equality.
    return std::fabs(a - b) <= tol * std::fmax(1.0f, std::fabs(b));
}

}  // namespace

TEST(SpatialBox, RunningSumsMatchTheDirectDefinition)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> val(0.0f, 1.5f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    struct Case {
        int rows, cols, r;
        float nan_fraction;
    };
    // The shapes include a radius beyond both dimensions (5x4 with r=30) and single-row and
    // single-column images, where one pass sees only repeats of the same pixel.
    const Case cases[] = {{17, 23, 1, 0.0f}, {17, 23, 3, 0.2f}, {9, 40, 12, 0.5f},
                          {5, 4, 30, 0.3f},  {1, 31, 5, 0.1f},  {31, 1, 7, 0.9f}};
    for (const Case& c : cases) {
        std::vector<float> src(static_cast<size_t>(c.rows) * c.cols);
        for (float& v : src) v = u(gen) < c.nan_fraction ? NaN : val(gen);
        // Inputs lie between 0 and 1.5, so a pixel the filter fails to write keeps -7 and cannot
        // match the reference.
        std::vector<float> dst(src.size(), -7.0f);
        spatial_box_filter(src.data(), dst.data(), c.rows, c.cols, c.r);
        const std::vector<float> ref = box_reference(src, c.rows, c.cols, c.r);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_TRUE(same_or_both_nan(dst[i], ref[i], 2e-6f))
                << c.rows << "x" << c.cols << " r=" << c.r << " i=" << i << ": " << dst[i] << " vs "
                << ref[i];
    }
}

TEST(SpatialBox, WindowWiderThanTheRowRepeatsTheEdges)
{
    const float src[3] = {1.0f, 2.0f, 3.0f};
    float dst[3];
    spatial_box_filter(src, dst, 1, 3, 2);
    // For x=0 and r=2 the indices -2..2 clamp to 0, 0, 0, 1, 2, giving 8/5 = 1.6.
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
    for (size_t i = 0; i < src.size(); ++i)
        EXPECT_TRUE(same_or_both_nan(dst[i], ref[i], 1e-6f)) << i;
    EXPECT_TRUE(std::isinf(dst[1]) && std::isinf(dst[3]));
    // The window of pixel 6 holds 6, 7 and 8, well past the infinity at index 2, so its mean must
    // be exactly finite again.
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
            // The mean is over valid samples only, so the lone 0.25 stays 0.25 instead of being
            // diluted to 0.25/9.
            if (inside)
                EXPECT_FLOAT_EQ(out[y * cols + x], 0.25f) << y << "," << x;
            else
                EXPECT_TRUE(std::isnan(out[y * cols + x])) << y << "," << x;
        }
    g = one;
    spatial_gaussian_filter(g.data(), rows, cols, 1.0f);  // radius 3
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // With 7 rows and radius 3 every row is within reach of row 3, so only columns 0 and 8
            // must remain NaN.
            const bool inside = std::abs(y - 3) <= 3 && std::abs(x - 4) <= 3;
            if (inside)
                EXPECT_FLOAT_EQ(g[y * cols + x], 0.25f) << y << "," << x;
            else
                EXPECT_TRUE(std::isnan(g[y * cols + x])) << y << "," << x;
        }

    // Radius 0 copies; sigma 0 leaves the image alone.
    std::vector<float> img(n);
    // The holes check that a zero width does not fill missing pixels either.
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
    // Neighbouring weights at sigma 1 are exp(0) and exp(-1/2), so their ratio is exp(0.5)
    // whatever the normalisation.
    EXPECT_NEAR(row[10] / row[11], std::exp(0.5f), 1e-5f);

    // A constant image with holes stays constant where it had values.
    std::vector<float> img(6 * 8, 0.3f);
    img[10] = NaN;
    img[27] = NaN;
    spatial_gaussian_filter(img.data(), 6, 8, 2.0f);
    // This also covers the two holes, since NaN fails the check: they must be filled with 0.3 from
    // their neighbours. Radius 6 on 6 rows also makes every window overrun the image.
    for (float v : img) EXPECT_NEAR(v, 0.3f, 1e-6f);
}
