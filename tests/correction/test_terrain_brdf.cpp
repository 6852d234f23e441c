// Terrain illumination and the surface BRDF models.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "correction/terrain.h"
#include "lut/lut.h"
#include "rt/brdf.h"

TEST(Terrain, FlatSlopeKeepsTheSceneTransmittances)
{
    for (float sza : {0.0f, 25.0f, 60.0f}) {
        const float mu_s = std::cos(sza * 0.017453292f);
        const float ci = cos_incidence(sza, 135.0f, 0.0f, 270.0f);
        EXPECT_FLOAT_EQ(ci, mu_s);
        EXPECT_FLOAT_EQ(skyview_factor(0.0f), 1.0f);
        EXPECT_NEAR(korvex_terrain_T_down(0.8f, 0.6f, mu_s, ci, 1.0f), 0.8f, 1e-6f) << sza;
    }
}

TEST(Terrain, SlopeFacingTheSunAndAway)
{
    // Sun from the south (azimuth 180) at 50 deg; a 30 deg slope.
    const float sza = 50.0f, mu_s = std::cos(sza * 0.017453292f);
    const float toward = cos_incidence(sza, 180.0f, 30.0f, 180.0f);
    EXPECT_NEAR(toward, std::cos(20.0f * 0.017453292f), 1e-6f);
    const float away_slope = 60.0f;
    const float away = cos_incidence(sza, 180.0f, away_slope, 0.0f);
    ASSERT_LT(away, 0.0f);
    const float V = skyview_factor(away_slope);
    EXPECT_FLOAT_EQ(V, 0.75f);
    // Only the diffuse part remains, scaled by the sky-view factor.
    EXPECT_FLOAT_EQ(korvex_terrain_T_down(0.8f, 0.6f, mu_s, away, V), (0.8f - 0.6f) * 0.75f);
    // Facing the sun: more direct light than on the flat.
    EXPECT_GT(korvex_terrain_T_down(0.8f, 0.6f, mu_s, toward, skyview_factor(30.0f)), 0.8f);
    // A direct part above T_down leaves no diffuse light.
    EXPECT_FLOAT_EQ(korvex_terrain_T_down(0.5f, 0.6f, mu_s, away, V), 0.0f);
}

TEST(Terrain, ShadedSlopeLitByTheTerrainAround)
{
    // Rolling terrain: half flat, a quarter sloping 60 deg towards the sun, a
    // quarter as much away (sun 35 deg); vegetation, soil and a bright soil.
    // Every pixel receives direct light by its incidence, skylight by its
    // sky-view factor and the light the other pixels reflect onto it, (1 - V)
    // times their mean exitance, iterated to convergence with the coupling
    // to the atmosphere.  Terms of 470, 860 and 1650 nm at AOD 0.2.
    struct Band {
        const char* name;
        double T_down, T_dir, T_up, S, R;
        double rho[3];
    };
    const Band bands[] = {
        {"470 nm", 0.838, 0.599, 0.868, 0.171, 0.084, {0.04, 0.08, 0.25}},
        {"860 nm", 0.952, 0.847, 0.963, 0.049, 0.013, {0.45, 0.30, 0.55}},
        {"1650 nm", 0.980, 0.934, 0.985, 0.016, 0.003, {0.28, 0.35, 0.60}},
    };
    const float sza = 35.0f, saa = 180.0f, mu_s = std::cos(sza * 0.017453292f);
    const int n = 48;
    auto slope_of = [](int i) { return i % 4 < 2 ? 0.0f : 60.0f; };
    auto aspect_of = [](int i) { return i % 4 == 3 ? 0.0f : 180.0f; };
    double worst_without = 0.0;
    for (const Band& b : bands) {
        std::vector<double> Td_geo(n), rho(n);
        for (int i = 0; i < n; ++i) {
            const float ci = cos_incidence(sza, saa, slope_of(i), aspect_of(i));
            const double V = 0.5 * (1.0 + std::cos(slope_of(i) * 0.017453292));
            Td_geo[i] = (b.T_down - b.T_dir) * V + (ci > 0 ? ci / mu_s * b.T_dir : 0.0);
            rho[i] = b.rho[(i / 4) % 3];
        }
        // Exitance E of each pixel; the light reaching pixel i from the
        // others is (1 - V_i) times their mean exitance.
        std::vector<double> E(n, 0.0);
        for (int it = 0; it < 100; ++it) {
            double total = 0.0;
            for (double e : E) total += e;
            std::vector<double> next(n);
            for (int i = 0; i < n; ++i) {
                const double V = 0.5 * (1.0 + std::cos(slope_of(i) * 0.017453292));
                const double others = (total - E[i]) / (n - 1);
                next[i] = (Td_geo[i] + (1.0 - V) * others) * rho[i] / (1.0 - b.S * rho[i]);
            }
            E = next;
        }
        std::vector<float> toa(n);
        for (int i = 0; i < n; ++i) toa[i] = static_cast<float>(b.R + b.T_up * E[i]);
        const float exitance = terrain_exitance(toa.data(), n, b.R, b.T_up);
        for (int i = 3; i < n; i += 4) {  // the shaded slopes
            const float svf = skyview_factor(slope_of(i));
            const float ci = cos_incidence(sza, saa, slope_of(i), aspect_of(i));
            ASSERT_LT(ci, 0.0f);
            const float Td = korvex_terrain_T_down(b.T_down, b.T_dir, mu_s, ci, svf);
            const float with = korvex_invert(
                toa[i], b.R, korvex_terrain_T_down_reflected(Td, svf, exitance), b.T_up, b.S);
            const float without = korvex_invert(toa[i], b.R, Td, b.T_up, b.S);
            EXPECT_NEAR(with, rho[i], 0.01)
                << b.name << " pixel " << i << " with " << with << " without " << without;
            EXPECT_GT(without - rho[i], 3.0 * std::fabs(with - rho[i])) << b.name << " pixel " << i;
            worst_without = std::max(worst_without, without - rho[i]);
        }
    }
    EXPECT_GT(worst_without, 0.1);  // what ignoring the reflected light costs
    // Flat ground and a missing exitance are left alone.
    EXPECT_EQ(korvex_terrain_T_down_reflected(0.7f, 1.0f, 0.3f), 0.7f);
    EXPECT_EQ(korvex_terrain_T_down_reflected(0.7f, 0.75f, 0.0f), 0.7f);
    const float nan_toa[2] = {std::nanf(""), std::nanf("")};
    EXPECT_EQ(terrain_exitance(nan_toa, 2, 0.05f, 0.9f), 0.0f);
}

TEST(Terrain, UpwardTransmittanceFollowsTheViewSecant)
{
    const float vza = 20.0f, mu_v = std::cos(vza * 0.017453292f);
    EXPECT_NEAR(korvex_terrain_T_up(0.9f, mu_v, vza), 0.9f, 1e-6f);
    EXPECT_NEAR(korvex_terrain_T_up(0.9f, 1.0f, 60.0f), 0.81f, 1e-5f);
    for (float t : {0.0f, 1.0f, 1.2f, -0.1f}) EXPECT_EQ(korvex_terrain_T_up(t, mu_v, 70.0f), t);
}

TEST(Brdf, LambertianAndItsAlbedo)
{
    const float p[5] = {0.37f, 0, 0, 0, 0};
    for (float mu_s : {0.1f, 0.5f, 1.0f})
        for (float mu_v : {0.2f, 0.9f}) EXPECT_EQ(sixs_brdf_eval(0, p, mu_s, mu_v, 77.0f), 0.37f);
    EXPECT_NEAR(sixs_brdf_albe(0, p, 0.6f, 48, 24), 0.37f, 1e-5f);
    // Step counts of 1 or less fall back to 48 x 24.
    EXPECT_EQ(sixs_brdf_albe(0, p, 0.6f, 0, 1), sixs_brdf_albe(0, p, 0.6f, 48, 24));
    // Minnaert with k = 1 is Lambertian with reflectance p1.
    const float m[5] = {1.0f, 0.23f, 0, 0, 0};
    EXPECT_FLOAT_EQ(sixs_brdf_eval(6, m, 0.3f, 0.8f, 10.0f), 0.23f);
    EXPECT_NEAR(sixs_brdf_albe(6, m, 0.3f, 48, 24), 0.23f, 1e-5f);
}

TEST(Brdf, UnknownCodesGiveZero)
{
    const float p[5] = {0.3f, 0.1f, 0.1f, 0.1f, 0.5f};
    for (int code : {7, 8, 10, -1}) {
        EXPECT_EQ(sixs_brdf_eval(code, p, 0.7f, 0.9f, 30.0f), 0.0f) << code;
        EXPECT_EQ(sixs_brdf_albe(code, p, 0.7f, 48, 24), 0.0f) << code;
    }
}

TEST(Brdf, RossLiMaignanLimitsAndClamps)
{
    const float iso[5] = {0.21f, 0, 0, 0, 0};
    EXPECT_FLOAT_EQ(sixs_brdf_eval(9, iso, 0.3f, 0.8f, 120.0f), 0.21f);
    // Solar zenith limited to 75 deg, view zenith to 65 deg.
    const float p[5] = {0.2f, 0.1f, 0.03f, 0, 0};
    const float c = 0.017453292f;
    EXPECT_EQ(sixs_brdf_eval(9, p, std::cos(80 * c), 0.9f, 40.0f),
              sixs_brdf_eval(9, p, std::cos(75 * c), 0.9f, 40.0f));
    EXPECT_EQ(sixs_brdf_eval(9, p, 0.8f, std::cos(70 * c), 40.0f),
              sixs_brdf_eval(9, p, 0.8f, std::cos(65 * c), 40.0f));
    // The azimuth enters through its absolute value.
    EXPECT_EQ(sixs_brdf_eval(9, p, 0.8f, 0.9f, -40.0f), sixs_brdf_eval(9, p, 0.8f, 0.9f, 40.0f));
    // Nadir view, zenith sun: K_vol = 2 (pi/2 * 2) / 2 * 2/(3 pi) - 1/3 = 1/3, K_geo = 0.
    EXPECT_NEAR(sixs_brdf_eval(9, p, 1.0f, 1.0f, 0.0f), 0.2f + 0.1f / 3.0f, 1e-6f);
    // Kernels that sum negative with f_iso = 0 give 0.
    const float neg[5] = {0.0f, 0.0f, 1.0f, 0, 0};
    EXPECT_EQ(sixs_brdf_eval(9, neg, 0.5f, 0.5f, 90.0f), 0.0f);
    // Hot spot: backscatter is brighter than forward scatter.
    EXPECT_GT(sixs_brdf_eval(9, p, 0.8f, 0.8f, 0.0f), sixs_brdf_eval(9, p, 0.8f, 0.8f, 180.0f));
}

TEST(Brdf, OceanWithoutPigmentInTheInfrared)
{
    // Chl = 0 at 0.85 um: water body ~0, leaving glint and whitecaps.
    const float p[5] = {5.0f, 0.0f, 34.3f, 0.0f, 0.85f};
    const float f_wc = 2.95e-6f * std::pow(5.0f, 3.52f);
    const float chl1 = 0.06f * std::pow(1e-6f, 0.65f);
    EXPECT_LT(0.33f * chl1 / (1.0f + chl1) / 1.7956f, 2e-6f);
    // Far from the specular direction the glint vanishes: whitecaps alone.
    EXPECT_NEAR(sixs_brdf_eval(4, p, 0.2f, 0.99f, 0.0f), 0.22f * f_wc, 1e-5f);
    // In the specular direction (sensor opposite the sun) the glint dominates.
    EXPECT_GT(sixs_brdf_eval(4, p, 0.8f, 0.8f, 180.0f), 0.05f);
    // Pigment raises the blue water body.
    float q[5] = {5.0f, 0.0f, 34.3f, 1.0f, 0.45f};
    EXPECT_GT(sixs_brdf_eval(4, q, 0.5f, 0.99f, 0.0f),
              sixs_brdf_eval(4, p, 0.5f, 0.99f, 0.0f) + 0.05f);
}

TEST(Brdf, ClosedFormsAndFiniteEverywhere)
{
    // Walthall at nadir/zenith is p3; Roujean with zero kernel weights is k0.
    const float w[5] = {0.1f, 0.2f, 0.3f, 0.25f, 0};
    EXPECT_FLOAT_EQ(sixs_brdf_eval(5, w, 1.0f, 1.0f, 0.0f), 0.25f);
    const float th = std::acos(0.6f);
    EXPECT_NEAR(sixs_brdf_eval(5, w, 0.6f, 0.6f, 0.0f),
                0.25f + 0.1f * th * th * th * th + 0.2f * 2 * th * th + 0.3f * th * th, 1e-5f);
    const float r[5] = {0.3f, 0.0f, 0.0f, 0, 0};
    EXPECT_FLOAT_EQ(sixs_brdf_eval(2, r, 0.4f, 0.7f, 60.0f), 0.3f);
    // Rahman with k = 1, no asymmetry: rho0 * (1 + (1 - rho0) / (1 + G)); G = 0 at the hot spot.
    const float ra[5] = {0.2f, 0.0f, 1.0f, 0, 0};
    EXPECT_NEAR(sixs_brdf_eval(1, ra, 0.7f, 0.7f, 0.0f), 0.2f * (1.0f + 0.8f), 1e-6f);
    // Hapke with no opposition surge and isotropic phase.
    const float h[5] = {0.5f, 0.0f, 0.0f, 0.1f, 0};
    const float g = std::sqrt(0.5f);
    const float H = 3.0f / (1.0f + 2.0f * g);
    EXPECT_NEAR(sixs_brdf_eval(3, h, 1.0f, 1.0f, 0.0f), 0.125f / 2.0f * (1.0f + H * H - 1.0f),
                1e-6f);

    // Every model stays finite over the hemisphere, hot spot included.
    const float params[][5] = {{0.2f, -0.1f, 0.7f, 0, 0},     {0.2f, 0.05f, 0.1f, 0, 0},
                               {0.6f, 0.2f, 0.5f, 0.06f, 0},  {7.0f, 30.0f, 34.3f, 0.3f, 0.55f},
                               {0.1f, 0.01f, 0.02f, 0.2f, 0}, {0.7f, 0.3f, 0, 0, 0},
                               {0.2f, 0.1f, 0.05f, 0, 0}};
    const int codes[] = {1, 2, 3, 4, 5, 6, 9};
    for (int k = 0; k < 7; ++k) {
        for (float mu_s : {0.05f, 0.5f, 0.8660254f, 1.0f})
            for (float mu_v : {0.05f, 0.5f, 0.8660254f, 1.0f})
                for (float phi : {0.0f, 45.0f, 180.0f, 359.0f})
                    EXPECT_TRUE(std::isfinite(sixs_brdf_eval(codes[k], params[k], mu_s, mu_v, phi)))
                        << codes[k] << " " << mu_s << " " << mu_v << " " << phi;
        EXPECT_TRUE(std::isfinite(sixs_brdf_albe(codes[k], params[k], 0.7f, 48, 24))) << codes[k];
    }
}

TEST(Brdf, Clampf)
{
    EXPECT_EQ(clampf(-2.0f, -1.0f, 1.0f), -1.0f);
    EXPECT_EQ(clampf(2.0f, -1.0f, 1.0f), 1.0f);
    EXPECT_EQ(clampf(0.25f, -1.0f, 1.0f), 0.25f);
}
