// NBAR normalisation and the spectral disaggregation of MCD43 weights.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "correction/spectral_brdf.h"

TEST(Nbar, NadirViewWithTheNadirSunIsUnchanged)
{
    // At nadir view the kernels do not depend on the azimuth, so the observed
    // and the nadir model values are the same number: the factor is exactly 1
    // and rho * M_nad / M_obs is rho up to the rounding of the product.
    for (float sza : {0.0f, 23.0f, 47.5f, 70.0f})
        for (float raa : {0.0f, 90.0f, -135.0f}) {
            EXPECT_EQ(brdf_rossthick_std(sza, 0.0f, raa), brdf_rossthick_std(sza, 0.0f, 0.0f));
            EXPECT_EQ(brdf_lisparse_std(sza, 0.0f, raa), brdf_lisparse_std(sza, 0.0f, 0.0f));
        }
    const float weights[][3] = {{0.3f, 0.1f, 0.05f}, {0.05f, 0.02f, 0.01f}, {0.45f, 0.3f, 0.02f}};
    for (const auto& w : weights)
        for (float sza : {0.0f, 23.0f, 47.5f, 70.0f})
            for (float raa : {0.0f, 90.0f, -135.0f})
                for (float rho : {0.0123f, 0.333f, 0.9876f}) {
                    const float out =
                        korvex_brdf_normalize(rho, w[0], w[1], w[2], sza, 0.0f, raa, sza);
                    EXPECT_GE(out, std::nextafter(rho, 0.0f)) << sza << " " << raa;
                    EXPECT_LE(out, std::nextafter(rho, 2.0f)) << sza << " " << raa;
                }
}

TEST(Nbar, IsotropicOrVanishingModelReturnsRho)
{
    EXPECT_EQ(korvex_brdf_normalize(0.27f, 0.4f, 0.0f, 0.0f, 30.0f, 40.0f, 60.0f, 30.0f), 0.27f);
    // f_iso + f_vol K_vol = 0 at the observed geometry.
    const float kv = brdf_rossthick_std(30.0f, 40.0f, 60.0f);
    EXPECT_EQ(korvex_brdf_normalize(0.27f, -0.2f * kv, 0.2f, 0.0f, 30.0f, 40.0f, 60.0f, 30.0f),
              0.27f);
}

TEST(Nbar, KernelsInTheModisForm)
{
    const double pi = 3.141592653589793, c = pi / 180;
    // Both kernels vanish at nadir view with a zenith sun.
    EXPECT_NEAR(brdf_rossthick_std(0, 0, 0), 0.0f, 1e-6f);
    EXPECT_NEAR(brdf_lisparse_std(0, 0, 0), 0.0f, 1e-6f);
    // Ross-Thick from its closed form at a few geometries.
    const float geo[][3] = {{30, 0, 0}, {45, 30, 0}, {45, 30, 180}, {60, 50, 90}};
    for (const auto& g : geo) {
        const double ts = g[0] * c, tv = g[1] * c, ph = g[2] * c;
        const double cx = std::cos(ts) * std::cos(tv) + std::sin(ts) * std::sin(tv) * std::cos(ph);
        const double xi = std::acos(cx);
        const double kv =
            ((pi / 2 - xi) * cx + std::sin(xi)) / (std::cos(ts) + std::cos(tv)) - pi / 4;
        EXPECT_NEAR(brdf_rossthick_std(g[0], g[1], g[2]), kv, 2e-6)
            << g[0] << " " << g[1] << " " << g[2];
    }
    // Li-Sparse at the hot spot (view along the sun): no shadow overlap
    // term, 1/cos^2 - 1/cos; forward scatter is strongly negative.
    const double c40 = std::cos(40 * c);
    EXPECT_NEAR(brdf_lisparse_std(40, 40, 0), 1 / (c40 * c40) - 1 / c40, 2e-6);
    EXPECT_LT(brdf_lisparse_std(40, 40, 180), -0.5f);
    // Li-Sparse with the sun at zenith and the view at 30 deg, closed form.
    {
        const double tv = 30 * c, sec = 1 + 1 / std::cos(tv), tn = std::tan(tv);
        double ct = std::min(1.0, 2 * tn / sec);
        const double t = std::acos(ct);
        const double O = (t - std::sin(t) * ct) * sec / pi;
        const double kg = O - sec + 0.5 * (1 + std::cos(tv)) / std::cos(tv);
        EXPECT_NEAR(brdf_lisparse_std(0, 30, 0), kg, 2e-6);
    }
    // A large view zenith brightens backscatter relative to nadir for a
    // volume scatterer: the normalisation lowers such a reflectance.
    EXPECT_LT(korvex_brdf_normalize(0.3f, 0.3f, 0.2f, 0.0f, 40.0f, 40.0f, 0.0f, 40.0f), 0.3f);
}

TEST(SpectralInterp, EndsBracketsAndDuplicates)
{
    const float x[] = {0.5f, 1.0f, 1.5f, 2.0f};
    const float y[] = {1.0f, 3.0f, 2.0f, 6.0f};
    const float t[] = {0.1f, 0.5f, 0.75f, 1.0f, 1.25f, 1.999f, 2.0f, 9.0f};
    const float expect[] = {1.0f, 1.0f, 2.0f, 3.0f, 2.5f, 5.992f, 6.0f, 6.0f};
    float out[8];
    spectral_interp_linear(x, y, 4, t, 8, out);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(out[k], expect[k], 1e-5f) << t[k];
    // A repeated grid point (zero spacing) takes the lower value, no division by 0.
    const float xd[] = {0.5f, 1.0f, 1.0f, 2.0f};
    const float td[] = {1.0f};
    spectral_interp_linear(xd, y, 4, td, 1, out);
    EXPECT_TRUE(std::isfinite(out[0]));
}

TEST(Tikhonov, SolvesThePenalisedSystem)
{
    // (I + a^2 D^T D) v_new must reproduce the input, D the second difference;
    // a three-value list carries the diagonal weight 5 instead of 4 in the
    // middle.
    for (int n : {3, 4, 5, 9}) {
        for (float alpha : {0.1f, 1.0f, 3.0f}) {
            std::vector<float> v(n);
            for (int i = 0; i < n; ++i) v[i] = std::sin(1.3f * i) + 0.1f * i * i;
            std::vector<float> s = v;
            spectral_smooth_tikhonov(s.data(), n, alpha);
            std::vector<double> back(n, 0.0);
            for (int i = 0; i + 2 < n; ++i) {
                const double d2 = double(s[i]) - 2.0 * s[i + 1] + s[i + 2];
                back[i] += d2;
                back[i + 1] -= 2 * d2;
                back[i + 2] += d2;
            }
            if (n == 3) back[1] += s[1];
            for (int i = 0; i < n; ++i)
                EXPECT_NEAR(s[i] + double(alpha) * alpha * back[i], v[i],
                            2e-4 * (1 + alpha * alpha))
                    << "n=" << n << " alpha=" << alpha << " i=" << i;
        }
    }
}

TEST(Tikhonov, ConstantsStayAndTrivialCasesAreUntouched)
{
    for (int n : {4, 7, 50}) {
        std::vector<float> v(n, 0.42f);
        spectral_smooth_tikhonov(v.data(), n, 2.0f);
        for (float x : v) EXPECT_NEAR(x, 0.42f, 1e-5f) << n;
    }
    // Three values: the middle weight 5 does not vanish on a constant; with
    // alpha = 1 the system [[2,-2,1],[-2,6,-2],[1,-2,2]] v = 0.42 gives
    // v = 0.42 * (0.8, 0.7, 0.8).
    {
        float c3[3] = {0.42f, 0.42f, 0.42f};
        spectral_smooth_tikhonov(c3, 3, 1.0f);
        EXPECT_NEAR(c3[0], 0.42f * 0.8f, 1e-5f);
        EXPECT_NEAR(c3[1], 0.42f * 0.7f, 1e-5f);
        EXPECT_NEAR(c3[2], 0.42f * 0.8f, 1e-5f);
    }
    float two[2] = {0.1f, 0.9f};
    spectral_smooth_tikhonov(two, 2, 5.0f);
    EXPECT_EQ(two[0], 0.1f);
    EXPECT_EQ(two[1], 0.9f);
    float three[3] = {0.1f, 0.9f, 0.2f};
    spectral_smooth_tikhonov(three, 3, 0.0f);
    EXPECT_EQ(three[1], 0.9f);
    // Smoothing pulls a spike toward its neighbours.
    spectral_smooth_tikhonov(three, 3, 1.0f);
    EXPECT_LT(three[1], 0.9f);
    EXPECT_GT(three[0], 0.1f);
}

TEST(Mcd43, DisaggregationOntoLutWavelengths)
{
    const float fiso[7] = {0.05f, 0.08f, 0.06f, 0.30f, 0.28f, 0.20f, 0.12f};
    const float fvol[7] = {0.02f, 0.04f, 0.03f, 0.15f, 0.14f, 0.10f, 0.06f};
    const float fgeo[7] = {0.01f, 0.01f, 0.01f, 0.02f, 0.02f, 0.02f, 0.02f};
    const float wl[] = {0.40f, 0.469f, 0.60f, 0.858f, 2.13f, 2.50f};
    float a[6], b[6], c[6];
    mcd43_disaggregate(fiso, fvol, fgeo, wl, 6, 0.0f, a, b, c);
    EXPECT_EQ(a[0], 0.05f);  // below the first centre
    EXPECT_EQ(a[1], 0.05f);
    EXPECT_NEAR(a[2], 0.08f + (0.06f - 0.08f) * (0.60f - 0.555f) / (0.645f - 0.555f), 1e-6f);
    EXPECT_EQ(a[3], 0.30f);
    EXPECT_EQ(b[4], 0.06f);
    EXPECT_EQ(b[5], 0.06f);  // above the last centre
    EXPECT_EQ(c[5], 0.02f);
    // With smoothing a constant kernel stays constant and the others change.
    float a2[6], b2[6], c2[6];
    mcd43_disaggregate(fiso, fvol, fgeo, wl, 6, 0.5f, a2, b2, c2);
    EXPECT_NE(a2[3], a[3]);
    const float flat[7] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    mcd43_disaggregate(flat, flat, flat, wl, 6, 0.5f, a2, b2, c2);
    for (float v : a2) EXPECT_NEAR(v, 0.1f, 1e-6f);
}
