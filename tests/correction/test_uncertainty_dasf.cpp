// Reflectance uncertainty and canopy DASF.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "core/records.h"
#include "correction/dasf.h"
#include "correction/uncertainty.h"

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A 2 x 2 x 2 LUT with R_atm = AOD, no attenuation and no spherical albedo,
// so that the aerosol term of the uncertainty is 0.5 (tau_hi - tau_lo).
struct TinyLut {
    float wl[2] = {0.4f, 2.5f};
    float aod[2] = {0.0f, 1.0f};
    float h2o[2] = {0.5f, 5.0f};
    std::vector<float> R, Td, Tu, s;
    LutConfig config{};
    LutArrays arrays{};
    TinyLut()
    {
        for (int a = 0; a < 2; ++a)
            for (int h = 0; h < 2; ++h)
                for (int w = 0; w < 2; ++w) {
                    R.push_back(aod[a]);
                    Td.push_back(1.0f);
                    Tu.push_back(1.0f);
                    s.push_back(0.0f);
                }
        config.wl = wl;
        config.n_wl = 2;
        config.aod = aod;
        config.n_aod = 2;
        config.h2o = h2o;
        config.n_h2o = 2;
        arrays.R_atm = R.data();
        arrays.T_down = Td.data();
        arrays.T_up = Tu.data();
        arrays.s_alb = s.data();
    }
};
}  // namespace

// A radiance band of fields (8 x 8 pixel blocks of different brightness) on
// a gradient, with Gaussian noise of standard deviation `sigma`.
std::vector<float> field_scene(int rows, int cols, float sigma, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> level(20.0f, 120.0f);
    std::vector<float> field(static_cast<size_t>((rows / 8 + 1) * (cols / 8 + 1)));
    for (float& f : field) f = level(gen);
    std::vector<float> v(static_cast<size_t>(rows * cols));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            v[y * cols + x] =
                field[(y / 8) * (cols / 8 + 1) + x / 8] + 0.05f * x + sigma * noise(gen);
    return v;
}

namespace {

// The estimate written out with sorted copies: the same medians, found
// another way.
float nedl_by_sorting(const std::vector<float>& rad)
{
    std::vector<float> d;
    for (size_t i = 0; i + 1 < rad.size(); ++i)
        if (std::isfinite(rad[i]) && std::isfinite(rad[i + 1]) && rad[i] > 0 && rad[i + 1] > 0)
            d.push_back(rad[i + 1] - rad[i]);
    auto median = [](std::vector<float> v) {
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        return v.size() % 2 ? double(v[h]) : 0.5 * (double(v[h]) + double(v[h - 1]));
    };
    const double centre = median(d);
    for (float& x : d) x = float(std::fabs(double(x) - centre));
    double sd = 1.4826 * median(d);
    for (int it = 0; it < 5 && sd > 0.0; ++it) {
        std::vector<float> inner;
        for (float x : d)
            if (x <= 3.5 * sd) inner.push_back(x);
        if (inner.size() < 10) break;
        const double next = 1.4826 * median(inner);
        const bool settled = std::fabs(next - sd) <= 1e-3 * sd;
        sd = next;
        if (settled) break;
    }
    return float(sd / std::sqrt(2.0));
}

}  // namespace

TEST(Nedl, SameEstimateForAnyThreadCount)
{
    // Scenes large enough for the counted selection, with an odd and an even
    // number of usable pairs, broken pairs, a quantised band full of ties
    // and one whose differences cluster in a single narrow range.
    std::vector<std::vector<float>> scenes;
    scenes.push_back(field_scene(131, 97, 0.7f, 3));
    scenes.push_back(field_scene(128, 96, 0.2f, 5));
    std::vector<float> broken = field_scene(100, 100, 0.5f, 7);
    for (size_t i = 0; i < broken.size(); i += 37) broken[i] = i % 2 ? NaN : -1.0f;
    scenes.push_back(broken);
    std::vector<float> ties(20001);
    for (size_t i = 0; i < ties.size(); ++i) ties[i] = 50.0f + float((i * 7919) % 5);
    scenes.push_back(ties);
    std::vector<float> narrow(30000);
    for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = 1000.0f + 1e-3f * float(i % 3);
    scenes.push_back(narrow);
    const int threads = omp_get_max_threads();
    for (size_t k = 0; k < scenes.size(); ++k) {
        const std::vector<float>& v = scenes[k];
        const float want = nedl_by_sorting(v);
        for (int t : {1, 2, 3, 4}) {
            omp_set_num_threads(t);
            EXPECT_EQ(uncertainty_estimate_nedl(v.data(), int64_t(v.size())), want)
                << "scene " << k << ", " << t << " threads";
        }
    }
    omp_set_num_threads(threads);
}

TEST(Nedl, InstrumentNoiseOfTheScene)
{
    // Fields with mean radiance 70 at SNR 100 and 300, and a smooth
    // gradient: within 10 % of the true noise, which the darkest pixels
    // (a truncated tail plus the darkest field's texture) do not give.
    struct Case {
        const char* name;
        float sigma;
    };
    for (const Case& c :
         {Case{"SNR 100", 0.70f}, Case{"SNR 300", 0.2333f}, Case{"low noise", 0.05f}}) {
        const std::vector<float> v = field_scene(96, 96, c.sigma, 11);
        const float est = uncertainty_estimate_nedl(v.data(), static_cast<int64_t>(v.size()));
        EXPECT_NEAR(est, c.sigma, 0.1f * c.sigma) << c.name;
    }
    // A noise-free ramp has no noise; neither has a constant band.
    std::vector<float> ramp(4096);
    for (int i = 0; i < 4096; ++i) ramp[i] = 10.0f + 0.01f * static_cast<float>(i);
    EXPECT_LT(uncertainty_estimate_nedl(ramp.data(), 4096), 1e-5f);
    std::vector<float> flat(200, 3.0f);
    EXPECT_EQ(uncertainty_estimate_nedl(flat.data(), 200), 0.0f);
    // Fewer than ten usable neighbour pairs: the default.  Missing, zero and
    // negative values break pairs.
    std::vector<float> few = {1,
                              2,
                              3,
                              4,
                              5,
                              6,
                              7,
                              8,
                              9,
                              10,
                              NaN,
                              5,
                              -1.0f,
                              7,
                              0.0f,
                              9,
                              std::numeric_limits<float>::infinity()};
    EXPECT_EQ(uncertainty_estimate_nedl(few.data(), few.size()), 0.01f);
    EXPECT_EQ(cmp_float_asc(2.0f, 1.0f), 1);
    EXPECT_EQ(cmp_float_asc(1.0f, 2.0f), -1);
    EXPECT_EQ(cmp_float_asc(1.0f, 1.0f), 0);
}

TEST(Uncertainty, NoiseAndAerosolTerms)
{
    TinyLut lut;
    const float E0 = 1800.0f, d2 = 1.02f, mu_s = 0.8f, Td = 0.9f, Tu = 0.95f, s = 0.0f, R = 0.1f;
    const float N = 0.05f;
    const float sigma_noise = 3.1415927f * N * d2 / (E0 * mu_s) / (Td * Tu);
    const std::vector<float> refl = {0.0f, 0.2f, NaN};
    std::vector<float> out(3);

    // aod 0.03: the low perturbation stops at 0.001, the high one is 0.07.
    uncertainty_compute_band(nullptr, refl.data(), 3,
                             UncertaintyTerms{E0, d2, mu_s, Td, Tu, s, R, N, 0.04f, &lut.config,
                                              &lut.arrays, 0.55f, 0.03f, 2.0f},
                             out.data());
    const float aer = 0.5f * (0.07f - 0.001f);
    EXPECT_NEAR(out[0], std::sqrt(sigma_noise * sigma_noise + aer * aer), 1e-6f);
    EXPECT_NEAR(out[1], out[0], 1e-6f);  // s = 0: the aerosol term does not depend on rho
    EXPECT_TRUE(std::isnan(out[2]));

    // aod 0.3: symmetric perturbation of 0.04.
    uncertainty_compute_band(nullptr, refl.data(), 3,
                             UncertaintyTerms{E0, d2, mu_s, Td, Tu, s, R, N, 0.04f, &lut.config,
                                              &lut.arrays, 0.55f, 0.3f, 2.0f},
                             out.data());
    EXPECT_NEAR(out[0], std::sqrt(sigma_noise * sigma_noise + 0.04f * 0.04f), 1e-6f);

    // Noise estimated from the radiance band when none is given.
    std::vector<float> rad = field_scene(8, 5, 0.5f, 2), refl40(40, 0.1f);
    const float nedl = uncertainty_estimate_nedl(rad.data(), 40);
    ASSERT_GT(nedl, N);
    std::vector<float> a(40), b(40);
    uncertainty_compute_band(rad.data(), refl40.data(), 40,
                             UncertaintyTerms{E0, d2, mu_s, Td, Tu, s, R, 0.0f, 0.04f, &lut.config,
                                              &lut.arrays, 0.55f, 0.3f, 2.0f},
                             a.data());
    uncertainty_compute_band(nullptr, refl40.data(), 40,
                             UncertaintyTerms{E0, d2, mu_s, Td, Tu, s, R, nedl, 0.04f, &lut.config,
                                              &lut.arrays, 0.55f, 0.3f, 2.0f},
                             b.data());
    EXPECT_EQ(a[0], b[0]);
    EXPECT_GT(a[0], out[0]);

    // An opaque band: T_down T_up below 1e-6 is floored for the noise term.
    uncertainty_compute_band(nullptr, refl.data(), 3,
                             UncertaintyTerms{E0, d2, mu_s, 1e-4f, 1e-4f, s, R, N, 0.04f,
                                              &lut.config, &lut.arrays, 0.55f, 0.3f, 2.0f},
                             out.data());
    const float noise_floor = 3.1415927f * N * d2 / (E0 * mu_s) / 1e-6f;
    EXPECT_NEAR(out[0], std::sqrt(noise_floor * noise_floor + 0.04f * 0.04f), 1e-3f * noise_floor);
}

TEST(Dasf, LeafAlbedo)
{
    EXPECT_EQ(leaf_albedo_nir(0.7f), -1.0f);
    EXPECT_EQ(leaf_albedo_nir(0.8f), -1.0f);
    EXPECT_NEAR(leaf_albedo_nir(0.7125f), 0.789f, 1e-4f);
    EXPECT_NEAR(leaf_albedo_nir(0.795f), 0.906f, 1e-6f);
    EXPECT_NEAR(leaf_albedo_nir(0.705f), 0.74f, 1e-6f);
    EXPECT_NEAR(leaf_albedo_nir(0.75f), 0.91f, 1e-6f);
}

// Band reflectance of a canopy with the given DASF and recollision
// probability p, seen by a band of centre c (nm) with a Gaussian response of
// 10 nm FWHM.  The canopy follows DASF w (1 - p) / (1 - p w) at every
// nanometre, and the retrieved reflectance keeps 15 % of the 720 nm water
// band and 30 % of the oxygen A band as gas-correction residue.
double canopy_band(double dasf, double p, double c)
{
    double num = 0.0, den = 0.0;
    for (double nm = c - 20.0; nm <= c + 20.0; nm += 0.5) {
        const double w = leaf_albedo_nir(static_cast<float>(std::clamp(nm, 705.0, 795.0) / 1000.0));
        const double brf = dasf * w * (1.0 - p) / (1.0 - p * w);
        const double gas = 1.0 - 0.15 * std::exp(-0.5 * std::pow((nm - 722.0) / 6.0, 2)) -
                           0.30 * std::exp(-0.5 * std::pow((nm - 761.0) / 3.0, 2));
        const double srf = std::exp(-0.5 * std::pow((nm - c) / (10.0 / 2.3548), 2));
        num += srf * brf * gas;
        den += srf;
    }
    return num / den;
}

TEST(Dasf, RecollisionAwareEstimateOnBandIntegratedCanopies)
{
    // Sensors sampling every 5 and every 10 nm; DASF 0.3-0.8, p 0-0.7.
    for (double step : {5.0, 10.0}) {
        std::vector<double> centres;
        for (double c = 700.0; c <= 800.0; c += step) centres.push_back(c);
        const double dasfs[] = {0.3, 0.5, 0.8};
        const double ps[] = {0.0, 0.35, 0.5, 0.7};
        const int npix = 12;
        DasfSums sums;
        dasf_sums_init(&sums, npix);
        std::vector<float> band(npix), red(npix, 0.04f), nir(npix, 0.4f);
        for (double c : centres) {
            for (int k = 0; k < npix; ++k)
                band[k] = static_cast<float>(canopy_band(dasfs[k / 4], ps[k % 4], c));
            dasf_accumulate_band(band.data(), npix, static_cast<float>(c / 1000.0), &sums);
        }
        std::vector<float> out(npix);
        EXPECT_EQ(dasf_finish(sums, red.data(), nir.data(), npix, out.data()), 0);
        for (int k = 0; k < npix; ++k)
            EXPECT_NEAR(out[k], dasfs[k / 4], 0.05 * dasfs[k / 4])
                << step << " nm sampling, DASF " << dasfs[k / 4] << " p " << ps[k % 4];
    }
}

TEST(Dasf, PlateauBandsClampAndNdviMask)
{
    // The 720 nm water band and the oxygen A band are left out.
    EXPECT_EQ(dasf_plateau_band(0.71f), 1);
    EXPECT_EQ(dasf_plateau_band(0.72f), 0);
    EXPECT_EQ(dasf_plateau_band(0.74f), 1);
    EXPECT_EQ(dasf_plateau_band(0.76f), 0);
    EXPECT_EQ(dasf_plateau_band(0.78f), 1);
    EXPECT_EQ(dasf_plateau_band(0.80f), 0);
    // Pixels: 0.5 w, 1.2 w, 0.001 w, missing red, NDVI exactly 0.2, NDVI 0.1,
    // no plateau data.
    const int npix = 7;
    const float scale[npix] = {0.5f, 1.2f, 0.001f, 0.5f, 0.5f, 0.5f, NaN};
    DasfSums sums;
    dasf_sums_init(&sums, npix);
    int plateau = 0;
    for (float wl : {0.70f, 0.71f, 0.74f, 0.765f, 0.78f, 0.79f, 0.80f, 0.87f}) {
        const float w = leaf_albedo_nir(wl);
        std::vector<float> band(npix);
        for (int p = 0; p < npix; ++p) band[p] = scale[p] * (w > 0 ? w : 0.3f);
        plateau += dasf_accumulate_band(band.data(), npix, wl, &sums);
    }
    EXPECT_EQ(plateau, 4);  // 0.71, 0.74, 0.78, 0.79
    const std::vector<float> red = {0.05f, 0.05f, 0.05f, NaN, 0.5f, 0.45f, 0.05f};
    const std::vector<float> nir = {0.45f, 0.45f, 0.45f, 0.45f, 0.75f, 0.55f, 0.45f};
    std::vector<float> dasf(npix);
    EXPECT_EQ(dasf_finish(sums, red.data(), nir.data(), npix, dasf.data()), 2);
    EXPECT_NEAR(dasf[0], 0.5f, 1e-5f);
    EXPECT_EQ(dasf[1], 1.0f);
    EXPECT_EQ(dasf[2], 0.01f);
    EXPECT_TRUE(std::isnan(dasf[3]));   // NDVI -1
    EXPECT_NEAR(dasf[4], 0.5f, 1e-5f);  // NDVI 0.2 is kept
    EXPECT_TRUE(std::isnan(dasf[5]));   // NDVI 0.1
    EXPECT_TRUE(std::isnan(dasf[6]));   // no finite plateau reflectance

    // A sensor without plateau bands: the whole map is NaN.
    DasfSums none;
    dasf_sums_init(&none, npix);
    dasf_finish(none, red.data(), nir.data(), npix, dasf.data());
    for (float v : dasf) EXPECT_TRUE(std::isnan(v));
}
