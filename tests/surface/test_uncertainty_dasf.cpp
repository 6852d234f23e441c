// Reflectance uncertainty and canopy DASF.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "correction/dasf.h"
#include "correction/uncertainty.h"
#include "core/records.h"

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();

double population_sd(const std::vector<float>& v)
{
    double s = 0, s2 = 0;
    for (float x : v) {
        s += x;
        s2 += double(x) * x;
    }
    const double m = s / v.size();
    return std::sqrt(s2 / v.size() - m * m);
}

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

TEST(Nedl, DarkestFivePercent)
{
    // Nine valid values (plus junk that never counts): the default.
    std::vector<float> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9, NaN, -1.0f, 0.0f,
                               std::numeric_limits<float>::infinity()};
    EXPECT_EQ(uncertainty_estimate_nedl(nine.data(), nine.size()), 0.01f);
    // Ten: the five smallest.
    std::vector<float> ten = {10, 3, 9, 1, 8, 5, 7, 2, 6, 4};
    EXPECT_NEAR(uncertainty_estimate_nedl(ten.data(), ten.size()), population_sd({1, 2, 3, 4, 5}), 1e-6);
    // A thousand: the fifty smallest.
    std::vector<float> many(1000);
    for (int i = 0; i < 1000; ++i) many[i] = 1.0f + float((i * 617) % 1000);
    std::vector<float> darkest;
    for (int i = 1; i <= 50; ++i) darkest.push_back(float(i));
    EXPECT_NEAR(uncertainty_estimate_nedl(many.data(), many.size()), population_sd(darkest), 1e-5);
    // Identical darkest values: no spread, the default.
    std::vector<float> flat(200, 3.0f);
    flat[0] = 50.0f;
    EXPECT_EQ(uncertainty_estimate_nedl(flat.data(), flat.size()), 0.01f);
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
    uncertainty_compute_band(nullptr, refl.data(), 3, E0, d2, mu_s, Td, Tu, s, R, N, 0.04f,
                             &lut.config, &lut.arrays, 0.55f, 0.03f, 2.0f, out.data());
    const float aer = 0.5f * (0.07f - 0.001f);
    EXPECT_NEAR(out[0], std::sqrt(sigma_noise * sigma_noise + aer * aer), 1e-6f);
    EXPECT_NEAR(out[1], out[0], 1e-6f);  // s = 0: the aerosol term does not depend on rho
    EXPECT_TRUE(std::isnan(out[2]));

    // aod 0.3: symmetric perturbation of 0.04.
    uncertainty_compute_band(nullptr, refl.data(), 3, E0, d2, mu_s, Td, Tu, s, R, N, 0.04f,
                             &lut.config, &lut.arrays, 0.55f, 0.3f, 2.0f, out.data());
    EXPECT_NEAR(out[0], std::sqrt(sigma_noise * sigma_noise + 0.04f * 0.04f), 1e-6f);

    // Noise estimated from the radiance band when none is given.
    std::vector<float> rad(40), refl40(40, 0.1f);
    for (int i = 0; i < 40; ++i) rad[i] = 10.0f + i;
    const float nedl = uncertainty_estimate_nedl(rad.data(), 40);
    std::vector<float> a(40), b(40);
    uncertainty_compute_band(rad.data(), refl40.data(), 40, E0, d2, mu_s, Td, Tu, s, R, 0.0f, 0.04f,
                             &lut.config, &lut.arrays, 0.55f, 0.3f, 2.0f, a.data());
    uncertainty_compute_band(nullptr, refl40.data(), 40, E0, d2, mu_s, Td, Tu, s, R, nedl, 0.04f,
                             &lut.config, &lut.arrays, 0.55f, 0.3f, 2.0f, b.data());
    EXPECT_EQ(a[0], b[0]);
    EXPECT_GT(a[0], out[0]);

    // An opaque band: T_down T_up below 1e-6 is floored for the noise term.
    uncertainty_compute_band(nullptr, refl.data(), 3, E0, d2, mu_s, 1e-4f, 1e-4f, s, R, N, 0.04f,
                             &lut.config, &lut.arrays, 0.55f, 0.3f, 2.0f, out.data());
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

TEST(Dasf, SlopeClampAndNdviMask)
{
    // Pixels: 0.5 w, 1.2 w, 0.001 w, missing red, NDVI exactly 0.2, NDVI 0.1, no plateau data.
    const int npix = 7;
    const float scale[npix] = {0.5f, 1.2f, 0.001f, 0.5f, 0.5f, 0.5f, NaN};
    std::vector<float> srw(npix, 0.0f), sw2(npix, 0.0f);
    int plateau = 0;
    for (float wl : {0.70f, 0.715f, 0.74f, 0.765f, 0.79f, 0.80f, 0.87f}) {
        const float w = leaf_albedo_nir(wl);
        std::vector<float> band(npix);
        for (int p = 0; p < npix; ++p) band[p] = scale[p] * (w > 0 ? w : 0.3f);
        plateau += dasf_accumulate_band(band.data(), npix, wl, srw.data(), sw2.data());
    }
    EXPECT_EQ(plateau, 4);  // 0.715, 0.74, 0.765, 0.79
    const std::vector<float> red = {0.05f, 0.05f, 0.05f, NaN, 0.5f, 0.45f, 0.05f};
    const std::vector<float> nir = {0.45f, 0.45f, 0.45f, 0.45f, 0.75f, 0.55f, 0.45f};
    std::vector<float> dasf(npix);
    EXPECT_EQ(dasf_finish(srw.data(), sw2.data(), red.data(), nir.data(), npix, dasf.data()), 2);
    EXPECT_NEAR(dasf[0], 0.5f, 1e-6f);
    EXPECT_EQ(dasf[1], 1.0f);
    EXPECT_EQ(dasf[2], 0.01f);
    EXPECT_TRUE(std::isnan(dasf[3]));  // NDVI -1
    EXPECT_NEAR(dasf[4], 0.5f, 1e-6f);  // NDVI 0.2 is kept
    EXPECT_TRUE(std::isnan(dasf[5]));  // NDVI 0.1
    EXPECT_TRUE(std::isnan(dasf[6]));  // no finite plateau reflectance

    // A sensor without plateau bands: the whole map is NaN.
    std::vector<float> z(npix, 0.0f);
    dasf_finish(z.data(), z.data(), red.data(), nir.data(), npix, dasf.data());
    for (float v : dasf) EXPECT_TRUE(std::isnan(v));
}
