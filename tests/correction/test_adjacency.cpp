// Adjacency correction on shore scenes forward-modelled with the point-spread
// function applied to the surface-leaving radiance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "correction/adjacency.h"
#include "lut/lut.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Box average of radius r with edge pixels repeated, straight from loops.
std::vector<double> box(const std::vector<double>& v, int rows, int cols, int r)
{
    std::vector<double> out(v.size());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            double sum = 0.0;
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx)
                    sum +=
                        v[std::clamp(y + dy, 0, rows - 1) * cols + std::clamp(x + dx, 0, cols - 1)];
            out[y * cols + x] = sum / ((2 * r + 1) * (2 * r + 1));
        }
    return out;
}

// One band of a scene: atmosphere terms (upward direct and diffuse
// transmittance, downward transmittance, spherical albedo, path reflectance)
// and the land and water reflectances on either side of the shore.
struct ShoreCase {
    const char* name;
    double t_dir, t_dif, T_down, S, R;
    double land, water;
};

// Land in columns 0..19, water from 20 on.  The surface-leaving signal
// T_down rho / (1 - S <rho>) of every pixel reaches the sensor directly
// (t_dir) and, blurred by the box PSF of radius r, through scattering (t_dif).
// Returns the top-of-atmosphere reflectance and fills the truth.
std::vector<double> shore_scene(const ShoreCase& c, int rows, int cols, int r,
                                std::vector<double>& truth)
{
    truth.assign(rows * cols, 0.0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) truth[y * cols + x] = x < 20 ? c.land : c.water;
    const std::vector<double> env = box(truth, rows, cols, r);
    std::vector<double> leaving(truth.size());
    for (size_t i = 0; i < truth.size(); ++i)
        leaving[i] = c.T_down * truth[i] / (1.0 - c.S * env[i]);
    const std::vector<double> blurred = box(leaving, rows, cols, r);
    std::vector<double> toa(truth.size());
    for (size_t i = 0; i < truth.size(); ++i)
        toa[i] = c.R + c.t_dir * leaving[i] + c.t_dif * blurred[i];
    return toa;
}

}  // namespace

TEST(Adjacency, RemovesTheShoreBlurOfABoxPsf)
{
    // Terms of the mixed atmosphere at AOD 0.2 (continental, sun 35 deg, nadir
    // view) at 470, 550 and 860 nm, and a hazier blue; soil shore, clear water.
    const ShoreCase cases[] = {
        {"470 nm", 0.6576, 0.2107, 0.8384, 0.1713, 0.0842, 0.08, 0.04},
        {"550 nm", 0.7427, 0.1692, 0.8893, 0.1195, 0.0492, 0.15, 0.03},
        {"860 nm", 0.8727, 0.0904, 0.9519, 0.0490, 0.0127, 0.30, 0.0059},
        {"hazy 470 nm", 0.55, 0.27, 0.80, 0.20, 0.12, 0.10, 0.04},
    };
    const int rows = 15, cols = 40, r = 3;  // 90 m PSF on 30 m pixels
    for (const ShoreCase& c : cases) {
        std::vector<double> truth;
        const std::vector<double> toa = shore_scene(c, rows, cols, r, truth);
        std::vector<float> band(toa.size());
        for (size_t i = 0; i < toa.size(); ++i)
            band[i] =
                korvex_invert(static_cast<float>(toa[i]), c.R, c.T_down, c.t_dir + c.t_dif, c.S);
        const std::vector<float> first = band;
        adjacency_correct_band(band.data(), rows, cols, 0.09f, 30.0f, c.S,
                               static_cast<float>(c.t_dir / (c.t_dir + c.t_dif)));
        const int y = rows / 2;
        for (int x : {18, 19, 20, 21}) {  // one and two pixels either side of the shore
            const int i = y * cols + x;
            const double before = first[i] - truth[i];
            const double after = band[i] - truth[i];
            EXPECT_LE(std::fabs(after), 0.1 * std::fabs(before))
                << c.name << " col " << x << ": error " << before << " -> " << after;
        }
        // Far from the shore the scene is uniform and the correction changes nothing.
        EXPECT_NEAR(band[y * cols + 2], truth[y * cols + 2], 1e-5) << c.name;
        EXPECT_NEAR(band[y * cols + 37], truth[y * cols + 37], 1e-5) << c.name;
    }
}

TEST(Adjacency, LeavesUniformMissingAndUnscatteredBandsAlone)
{
    const int rows = 9, cols = 9, n = rows * cols;
    std::vector<float> uniform(n, 0.2f);
    adjacency_correct_band(uniform.data(), rows, cols, 0.03f, 30.0f, 0.15f, 0.7f);
    for (float v : uniform) EXPECT_NEAR(v, 0.2f, 1e-6f);

    // Bright patch beside dark water, with a hole in the water at the patch
    // edge: the hole stays, its neighbours are corrected.
    std::vector<float> band(n, 0.02f);
    for (int y = 3; y <= 5; ++y)
        for (int x = 0; x <= 4; ++x) band[y * cols + x] = 0.4f;
    band[4 * cols + 5] = NaN;
    const std::vector<float> before = band;
    adjacency_correct_band(band.data(), rows, cols, 0.03f, 30.0f, 0.15f, 0.7f);
    EXPECT_TRUE(std::isnan(band[4 * cols + 5]));
    EXPECT_GT(band[4 * cols + 4], before[4 * cols + 4]);  // bright edge brighter
    EXPECT_LT(band[3 * cols + 5], before[3 * cols + 5]);  // dark neighbour darker
    EXPECT_FLOAT_EQ(band[0], before[0]);                  // far from the patch

    // All light direct: nothing to remove.
    std::vector<float> clear = before;
    adjacency_correct_band(clear.data(), rows, cols, 0.03f, 30.0f, 0.15f, 1.0f);
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE((std::isnan(clear[i]) && std::isnan(before[i])) || clear[i] == before[i]) << i;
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
        adjacency_correct_band(b.data(), rows, cols, 0.1f, 20.0f, 0.2f, 0.6f);
        results.push_back(b);
    }
    omp_set_num_threads(saved);
    for (size_t k = 1; k < results.size(); ++k)
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE((std::isnan(results[k][i]) && std::isnan(results[0][i])) ||
                        results[k][i] == results[0][i])
                << i;
}

TEST(Adjacency, UpwardDirectFractionFromTheAtmosphere)
{
    // exp(-tau / mu_v) over the total upward transmittance: below 1, rising
    // towards the infrared, falling with more aerosol.
    LutConfig cfg{};
    cfg.sza = 35.0f;
    cfg.vza = 0.0f;
    cfg.altitude_km = 1000.0f;
    cfg.atmosphere = 1;
    cfg.aerosol = 1;
    const float wl[3] = {0.47f, 0.55f, 0.86f};
    float lo[3], hi[3];
    ASSERT_EQ(adjacency_up_direct_fraction(&cfg, 0.2f, wl, 3, lo), 0);
    ASSERT_EQ(adjacency_up_direct_fraction(&cfg, 0.6f, wl, 3, hi), 0);
    EXPECT_NEAR(lo[0], 0.6576 / (0.6576 + 0.2107), 0.01);
    EXPECT_NEAR(lo[2], 0.8727 / (0.8727 + 0.0904), 0.01);
    EXPECT_LT(lo[0], lo[1]);
    EXPECT_LT(lo[1], lo[2]);
    for (int k = 0; k < 3; ++k) EXPECT_LT(hi[k], lo[k]) << wl[k];
    // A failing request leaves the correction a no-op.
    float out[1] = {0.0f};
    EXPECT_NE(adjacency_up_direct_fraction(&cfg, NaN, wl, 1, out), 0);
    EXPECT_EQ(out[0], 1.0f);
}
