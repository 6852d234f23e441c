// Band-depth retrievals, dark-vegetation aerosol, patch medians and the
// quality bitmask on small synthetic inputs.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "correction/retrieve.h"
#include "lut/lut.h"
#include "rt/solar.h"

namespace {

const float NaN = std::nanf("");

// ------------------------------------------------------------ water vapour

TEST(H2oTriplet, DepthValidityAndClamps) {
    // 940 nm triplet, nadir sun and view: air mass 2, F = 0.072 per g/cm2.
    struct Case {
        float ll, la, lr;
        float w;
        uint8_t ok;
    };
    const Case cases[] = {
        {1.0f, 0.64f, 1.0f, 0.36f / 0.072f, 1},  // depth 0.36 -> 5 g/cm2
        {1.0f, 0.136f, 1.0f, 8.0f, 1},           // depth 0.864 -> 12, reported as 8
        {1.0f, 0.05f, 1.0f, WVC_DEF, 0},         // depth 0.95 above 0.9
        {1.0f, 0.97f, 1.0f, WVC_DEF, 0},         // depth 0.03 below 0.05
        {1.0f, 1.2f, 1.0f, WVC_DEF, 0},          // absorption above continuum: depth 0
        {NaN, 0.64f, 1.0f, WVC_DEF, 0},
        {1.0f, 0.0f, 1.0f, WVC_DEF, 0},
        {1.0f, 0.64f, -1.0f, WVC_DEF, 0},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<float> L(n), A(n), R(n), w(n);
    std::vector<uint8_t> ok(n, 7);
    for (int i = 0; i < n; i++) {
        L[i] = cases[i].ll;
        A[i] = cases[i].la;
        R[i] = cases[i].lr;
    }
    EXPECT_EQ(retrieve_h2o_triplet(L.data(), A.data(), R.data(), 0.865f, 0.94f, 1.04f, 0.036f,
                                   0.05f, 0.0f, 0.05f, 0.9f, n, 0.0f, 0.0f, w.data(), ok.data()),
              n);
    for (int i = 0; i < n; i++) {
        EXPECT_NEAR(w[i], cases[i].w, 1e-4f) << "case " << i;
        EXPECT_EQ(ok[i], cases[i].ok) << "case " << i;
    }

    // Lower clamp at 0.1: a depth of 0.021 in the 720 nm triplet.
    const float l = 1.0f, a = 1.0f - 0.021f;
    float out;
    retrieve_h2o_triplet(&l, &a, &l, 0.70f, 0.72f, 0.74f, 0.0077f, 0.06f, 0.0f, 0.02f, 0.6f, 1,
                         0.0f, 0.0f, &out, nullptr);
    EXPECT_NEAR(out, 0.021f / (2.0f * 0.0077f), 1e-4f);
    // Absorption above the continuum in the 720 nm triplet: default.
    const float a2 = 1.1f;
    uint8_t v = 1;
    retrieve_h2o_triplet(&l, &a2, &l, 0.70f, 0.72f, 0.74f, 0.0077f, 0.06f, 0.0f, 0.02f, 0.6f, 1,
                         0.0f, 0.0f, &out, &v);
    EXPECT_EQ(out, WVC_DEF);
    EXPECT_EQ(v, 0);
}

TEST(H2oTriplet, BandWidthScalesCoefficient) {
    const float l = 1.0f, a = 0.9f;
    auto run = [&](float fwhm) {
        float w;
        retrieve_h2o_triplet(&l, &a, &l, 0.865f, 0.94f, 1.04f, 0.036f, 0.05f, fwhm, 0.05f, 0.9f, 1,
                             30.0f, 10.0f, &w, nullptr);
        return w;
    };
    const float w0 = run(0.0f);
    EXPECT_NEAR(run(0.01f), w0 / std::pow(5.0f, 0.9f), 1e-5f);
    EXPECT_EQ(run(0.08f), w0);
    EXPECT_EQ(run(0.05f), w0);
}

TEST(H2oConsensus, MedianMeanAndDefault) {
    // Pixels: three valid; first and second valid; none; only third valid.
    const float t0[] = {1.0f, 1.0f, 5.0f, 5.0f};
    const float t1[] = {3.0f, 3.0f, 5.0f, 5.0f};
    const float t2[] = {2.0f, 9.0f, 5.0f, 4.5f};
    const uint8_t v0[] = {1, 1, 0, 0}, v1[] = {1, 1, 0, 0}, v2[] = {1, 0, 0, 1};
    const float* w[] = {t0, t1, t2};
    const uint8_t* v[] = {v0, v1, v2};
    float out[4];
    EXPECT_EQ(retrieve_h2o_consensus(3, w, v, 4, out), 2);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], WVC_DEF);
    EXPECT_EQ(out[3], 4.5f);

    // Every ordering of three distinct values gives the middle one.
    const float perm[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
    for (const auto& p : perm) {
        const uint8_t one = 1;
        const float* ww[] = {&p[0], &p[1], &p[2]};
        const uint8_t* vv[] = {&one, &one, &one};
        float m;
        retrieve_h2o_consensus(3, ww, vv, 1, &m);
        EXPECT_EQ(m, 2.0f);
    }
    // Only the first min(t, 3) triplets count.
    float m;
    retrieve_h2o_consensus(1, w, v, 1, &m);
    EXPECT_EQ(m, 1.0f);
}

// ------------------------------------------------------------------ ozone

TEST(OzoneChappuis, MeanRejectionAndFallback) {
    // Nadir: f = 2e-4 per DU; L540 = L680 = 1 so the continuum is 1.
    auto l600 = [](float du) { return 1.0f - du * 2e-4f; };
    const std::vector<float> one(4, 1.0f);

    std::vector<float> mid = {l600(200.0f), l600(400.0f), l600(1000.0f), 1.5f};
    EXPECT_NEAR(retrieve_o3_chappuis(one.data(), mid.data(), one.data(), 4, 0.0f, 0.0f), 300.0f,
                0.05f);

    // Every estimate above 800 DU is rejected, not clamped.
    std::vector<float> high(4, l600(1000.0f));
    EXPECT_EQ(retrieve_o3_chappuis(one.data(), high.data(), one.data(), 4, 0.0f, 0.0f),
              O3_FALLBACK);
    // Below 50 DU likewise.
    std::vector<float> low(4, l600(20.0f));
    EXPECT_EQ(retrieve_o3_chappuis(one.data(), low.data(), one.data(), 4, 0.0f, 0.0f),
              O3_FALLBACK);
    // Missing radiance and 600 nm at or above the continuum.
    std::vector<float> bad = {NaN, 1.0f, 2.0f, 0.0f};
    EXPECT_EQ(retrieve_o3_chappuis(one.data(), bad.data(), one.data(), 4, 0.0f, 0.0f),
              O3_FALLBACK);
    EXPECT_EQ(retrieve_o3_chappuis(one.data(), mid.data(), one.data(), 0, 0.0f, 0.0f),
              O3_FALLBACK);
}

// --------------------------------------------------------------- pressure

TEST(PressureO2a, DepthLimitsAndClamps) {
    // sza = vza = 60 deg: air mass 4, K_O2 * M = 1, so P = 1013.25 * D.
    struct Case {
        float l760;
        float p;
    };
    const Case cases[] = {
        {0.5f, 1013.25f * 0.5f},
        {0.01f, 1013.25f * 0.95f},  // depth 0.99 used as 0.95
        {0.9f, 200.0f},             // depth 0.1 -> 101 hPa, clamped
        {1.0f, P_DEF},              // at the continuum
        {1.3f, P_DEF},              // above it
        {NaN, P_DEF},
        {0.0f, P_DEF},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<float> one(n, 1.0f), mid(n), p(n);
    for (int i = 0; i < n; i++) mid[i] = cases[i].l760;
    EXPECT_EQ(retrieve_pressure_o2a(one.data(), mid.data(), one.data(), n, 60.0f, 60.0f, p.data()),
              n);
    for (int i = 0; i < n; i++) EXPECT_NEAR(p[i], cases[i].p, 0.05f) << "case " << i;

    // Nadir: air mass 2, a depth of 0.9 gives 1824 hPa, clamped to 1100.
    const float a = 1.0f, b = 0.1f;
    float q;
    retrieve_pressure_o2a(&a, &b, &a, 1, 0.0f, 0.0f, &q);
    EXPECT_EQ(q, 1100.0f);
}

TEST(PressureIsa, ClampsToTroposphere) {
    EXPECT_EQ(retrieve_pressure_isa(-50.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(0.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(20000.0f), retrieve_pressure_isa(11000.0f));
    EXPECT_NEAR(retrieve_pressure_isa(1000.0f), 898.75f, 0.1f);
    EXPECT_NEAR(retrieve_pressure_isa(11000.0f), 226.3f, 0.2f);
}

// ------------------------------------------------- dark dense vegetation

// Radiance that gives TOA reflectance rho at wavelength wl for sza, doy.
float radiance(float rho, float wl, float sza, int doy) {
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float mus = std::max(std::cos(sza * 0.0174532924f), 0.05f);
    return rho * sixs_E0(wl) * mus / (3.1415927f * d2);
}

// TOA reflectances; raw660/raw860 > 0 give those two radiances directly.
struct DdvPixel {
    float r470, r660, r860, r2130;
    float raw660 = 0.0f, raw860 = 0.0f;
};

std::vector<float> run_ddv(const std::vector<DdvPixel>& px, float* scene) {
    const int n = static_cast<int>(px.size());
    const float sza = 30.0f;
    const int doy = 172;
    std::vector<float> b(n), r(n), nir(n), s(n), out(n);
    for (int i = 0; i < n; i++) {
        b[i] = radiance(px[i].r470, 0.47f, sza, doy);
        r[i] = radiance(px[i].r660, 0.66f, sza, doy);
        nir[i] = radiance(px[i].r860, 0.86f, sza, doy);
        if (px[i].raw660 > 0.0f) r[i] = px[i].raw660;
        if (px[i].raw860 > 0.0f) nir[i] = px[i].raw860;
        s[i] = radiance(px[i].r2130, 2.13f, sza, doy);
    }
    *scene = retrieve_aod_ddv(b.data(), r.data(), nir.data(), s.data(), n, doy, sza, out.data());
    return out;
}

TEST(AodDdv, AngstromClampsAndSceneFill) {
    // Equal path reflectance in blue and red (alpha 0), blue four times the
    // red (alpha limited to 3), a huge blue path (limited to AOD_MAX), and
    // pixels that fail one test each.
    const std::vector<DdvPixel> px = {
        {0.045f, 0.07f, 0.3f, 0.1f},    // pB = pR = 0.02
        {0.1f, 0.06f, 0.3f, 0.1f},      // pB = 0.075, pR = 0.01 -> alpha > 3
        {0.9f, 0.2f, 0.9f, 0.1f},       // tau far above 3
        {0.045f, 0.07f, 0.3f, 0.3f},    // rho2130 = 0.3
        {0.045f, 0.0f, 0.0f, 0.1f, 9.0f, 11.0f},  // radiance NDVI exactly 0.1
        {0.045f, 0.07f, 0.3f, 0.005f},  // rho2130 below 0.01
        {NaN, 0.07f, 0.3f, 0.1f},
    };
    float scene;
    const std::vector<float> out = run_ddv(px, &scene);

    // alpha 0: tau550 = tauB; alpha 3 for the second pixel, whose tauB is
    // 0.075 / 0.02 times the first one's.
    const float tau_b = out[0];
    EXPECT_GT(tau_b, 0.0f);
    EXPECT_NEAR(out[1], tau_b * (0.075f / 0.02f) * std::pow(1.17021275f, -3.0f), 1e-5f);
    EXPECT_EQ(out[2], AOD_MAX);
    EXPECT_NEAR(scene, (out[0] + out[1] + out[2]) / 3.0f, 1e-5f);
    for (int i = 3; i < 7; i++) EXPECT_EQ(out[i], scene) << "pixel " << i;

    // No dark vegetation at all: 0.15 everywhere.
    const std::vector<DdvPixel> none = {{0.045f, 0.07f, 0.3f, 0.3f}, {NaN, NaN, NaN, NaN}};
    const std::vector<float> out2 = run_ddv(none, &scene);
    EXPECT_EQ(scene, AOD_FALLBACK);
    EXPECT_EQ(out2[0], AOD_FALLBACK);
    EXPECT_EQ(out2[1], AOD_FALLBACK);
}

// ------------------------------------------------------- patch medians

// One-hole-at-a-time reference of the patch regularisation.
std::vector<float> maiac_reference(std::vector<float> map, int rows, int cols, int size) {
    if (size <= 1) size = 2;
    const int PR = (rows + size - 1) / size, PC = (cols + size - 1) / size;
    std::vector<float> val(PR * PC), cr(PR * PC), cc(PR * PC);
    std::vector<int> ok(PR * PC);
    for (int i = 0; i < PR; i++)
        for (int j = 0; j < PC; j++) {
            const int r0 = i * size, r1 = std::min(r0 + size, rows);
            const int c0 = j * size, c1 = std::min(c0 + size, cols);
            const int p = i * PC + j;
            cr[p] = 0.5f * (r0 + r1);
            cc[p] = 0.5f * (c0 + c1);
            std::vector<float> g;
            for (int r = r0; r < r1; r++)
                for (int c = c0; c < c1; c++) {
                    const float v = map[r * cols + c];
                    if (std::isfinite(v) && v >= 0.0f) g.push_back(v);
                }
            std::sort(g.begin(), g.end());
            ok[p] = !g.empty();
            val[p] = g.empty() ? -1.0f : g[g.size() / 2];
        }
    std::vector<float> filled = val;
    for (int p = 0; p < PR * PC; p++) {
        if (ok[p]) continue;
        double sw = 0.0, swv = 0.0;
        int nv = 0;
        for (int q = 0; q < PR * PC; q++) {
            if (!ok[q]) continue;
            const float dr = cr[p] - cr[q], dc = cc[p] - cc[q];
            const double d2 = static_cast<double>(dr) * dr + static_cast<double>(dc) * dc;
            const double w = 1.0 / std::max(d2, 1.0);
            sw += w;
            swv += w * val[q];
            nv++;
        }
        filled[p] = nv ? static_cast<float>(swv / sw) : 0.1f;
    }
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) map[r * cols + c] = filled[(r / size) * PC + c / size];
    return map;
}

TEST(AodMaiac, PatchMediansOnUnevenEdges) {
    // 3 x 5 map, patches of 2: the bottom row and right column are 1 wide.
    std::vector<float> m = {
        0.1f, 0.4f, 0.5f, 0.5f, 0.9f,  //
        0.3f, 0.2f, 0.5f, NaN,  0.7f,  //
        1.0f, 2.0f, -1.0f, NaN, 0.8f,  //
    };
    const std::vector<float> ref = maiac_reference(m, 3, 5, 2);
    retrieve_aod_maiac(m.data(), 3, 5, 2);
    const float expect[] = {
        0.3f, 0.3f, 0.5f, 0.5f, 0.9f,  // {0.1 0.2 0.3 0.4} -> 0.3; {0.5 0.5 0.5} -> 0.5
        0.3f, 0.3f, 0.5f, 0.5f, 0.9f,  // {0.9 0.7} -> upper median 0.9
        2.0f, 2.0f, 0.0f, 0.0f, 0.8f,  // {1 2} -> 2; bottom-middle patch filled below
    };
    for (int i = 0; i < 15; i++) {
        if (i == 12 || i == 13) continue;
        EXPECT_EQ(m[i], expect[i]) << "pixel " << i;
    }
    // The empty bottom-middle patch (centre 2.5, 3) is filled from the five
    // valid patches, centres (1,1) (1,3) (1,4.5) (2.5,1) (2.5,4.5).
    const double d2[] = {1.5 * 1.5 + 4, 1.5 * 1.5, 1.5 * 1.5 + 1.5 * 1.5, 4, 1.5 * 1.5};
    const double v[] = {0.3f, 0.5f, 0.9f, 2.0f, 0.8f};
    double sw = 0, swv = 0;
    for (int k = 0; k < 5; k++) {
        const double w = 1.0 / d2[k];
        sw += w;
        swv += w * v[k];
    }
    EXPECT_EQ(m[12], static_cast<float>(swv / sw));
    EXPECT_EQ(m[13], m[12]);
    EXPECT_EQ(0, std::memcmp(m.data(), ref.data(), m.size() * sizeof(float)));

    // One patch larger than the map: its upper median everywhere.
    for (int size : {6, 1 << 30, 2147483647}) {
        std::vector<float> one = {0.4f, NaN, 0.1f, 0.3f, -2.0f, 0.2f};
        retrieve_aod_maiac(one.data(), 2, 3, size);
        for (float v : one) EXPECT_EQ(v, 0.3f) << size;
    }
}

TEST(AodMaiac, FillMatchesDirectReference) {
    // Irregular sizes, many empty patches, and patch sizes 1 (raised to 2),
    // 3 and 7.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int size : {1, 3, 7}) {
        const int rows = 61, cols = 47;
        std::vector<float> m(rows * cols);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                const bool hole = ((r / 9) + (c / 11)) % 3 == 0 || u(rng) < 0.05f;
                m[r * cols + c] = hole ? (u(rng) < 0.5f ? NaN : -1.0f) : u(rng);
            }
        const std::vector<float> ref = maiac_reference(m, rows, cols, size);
        retrieve_aod_maiac(m.data(), rows, cols, size);
        EXPECT_EQ(0, std::memcmp(m.data(), ref.data(), m.size() * sizeof(float))) << size;
    }
    // No valid patch at all: 0.1 everywhere.
    std::vector<float> empty(12, NaN);
    retrieve_aod_maiac(empty.data(), 3, 4, 2);
    for (float v : empty) EXPECT_EQ(v, 0.1f);
}

// ---------------------------------------------------------- quality mask

// Surface reflectance of the eight test classes at 0.47, 0.66, 0.86 and
// 1.6 um (linear in wavelength between them, constant beyond), and the bits
// each must get.  Shadow is soil lit by skylight alone.
struct MaskClass {
    const char* name;
    double rho[4];
    bool shadowed;
    uint8_t with_swir, without_swir;
};
const MaskClass MASK_CLASSES[] = {
    {"cloud", {0.75, 0.75, 0.74, 0.45}, false, 1, 1},
    {"shadow", {0.10, 0.20, 0.28, 0.35}, true, 2, 2},
    {"water", {0.05, 0.025, 0.006, 0.001}, false, 4, 4},
    {"snow", {0.92, 0.88, 0.78, 0.08}, false, 8, 1},  // without SWIR snow looks like cloud
    {"vegetation", {0.04, 0.04, 0.45, 0.25}, false, 0, 0},
    {"soil", {0.10, 0.20, 0.28, 0.35}, false, 0, 0},
    {"bright soil", {0.30, 0.38, 0.45, 0.55}, false, 0, 0},
    {"dark surface", {0.05, 0.055, 0.06, 0.07}, false, 0, 0},
};

double class_rho(const MaskClass& c, double wl) {
    const double x[4] = {0.47, 0.66, 0.86, 1.6};
    if (wl <= x[0]) return c.rho[0];
    for (int k = 1; k < 4; k++)
        if (wl <= x[k]) return c.rho[k - 1] + (c.rho[k] - c.rho[k - 1]) * (wl - x[k - 1]) / (x[k] - x[k - 1]);
    return c.rho[3];
}

TEST(QualityMask, EightClassesAtFourGeometries) {
    // Radiances from the radiative transfer (mid-latitude summer, continental
    // aerosol of AOD 0.15, gases) at five wavelengths across a Gaussian band
    // response of each band, weighted by the response.
    struct Band { double centre, fwhm; };
    const Band bands[4] = {{0.47, 0.02}, {0.66, 0.02}, {0.86, 0.03}, {1.6, 0.06}};
    std::vector<float> wl;
    std::vector<double> weight;
    for (const Band& bd : bands)
        for (int k = -2; k <= 2; k++) {
            wl.push_back(static_cast<float>(bd.centre + 0.25 * k * bd.fwhm));
            const double z = 0.25 * k * bd.fwhm / (bd.fwhm / 2.3548);
            weight.push_back(std::exp(-0.5 * z * z));
        }
    struct Geometry { float sza, vza, raa; };
    const Geometry geometries[] = {{20, 0, 0}, {40, 10, 90}, {55, 25, 150}, {68, 5, 30}};
    const int doy = 180;
    const float aod = 0.15f, h2o = 2.0f;
    const int nc = sizeof(MASK_CLASSES) / sizeof(MASK_CLASSES[0]);
    for (const Geometry& g : geometries) {
        LutConfig cfg{};
        cfg.wl = wl.data();
        cfg.n_wl = static_cast<int32_t>(wl.size());
        cfg.aod = &aod;
        cfg.n_aod = 1;
        cfg.h2o = &h2o;
        cfg.n_h2o = 1;
        cfg.sza = g.sza;
        cfg.vza = g.vza;
        cfg.raa = g.raa;
        cfg.altitude_km = 1000.0f;
        cfg.atmosphere = 2;
        cfg.aerosol = 1;
        const size_t nw = wl.size();
        std::vector<float> R(nw), Td(nw), Tu(nw), S(nw), Tdir(nw);
        LutArrays arr{};
        arr.R_atm = R.data();
        arr.T_down = Td.data();
        arr.T_up = Tu.data();
        arr.s_alb = S.data();
        arr.T_down_dir = Tdir.data();
        ASSERT_EQ(korvex_compute_lut(&cfg, &arr), 0);
        const double d2 = sixs_earth_sun_dist2(doy);
        const double mus = std::cos(g.sza * 0.017453292519943295);
        std::vector<float> L[4];
        for (const MaskClass& c : MASK_CLASSES)
            for (int bi = 0; bi < 4; bi++) {
                double num = 0.0, den = 0.0;
                for (int k = 0; k < 5; k++) {
                    const size_t j = static_cast<size_t>(bi * 5 + k);
                    const double rho = class_rho(c, wl[j]);
                    const double down = c.shadowed ? Td[j] - Tdir[j] : Td[j];
                    const double toa = R[j] + down * Tu[j] * rho / (1.0 - S[j] * rho);
                    num += weight[j] * toa * sixs_E0(wl[j]) * mus / (3.141592653589793 * d2);
                    den += weight[j];
                }
                L[bi].push_back(static_cast<float>(num / den));
            }
        const QualityGeometry geo{g.sza, g.vza, g.raa, 1013.0f};
        std::vector<uint8_t> q(nc, 99);
        ASSERT_EQ(retrieve_quality_mask(L[0].data(), L[1].data(), L[2].data(), L[3].data(), nc, doy, geo,
                                        q.data()), nc);
        for (int i = 0; i < nc; i++)
            EXPECT_EQ(q[i], MASK_CLASSES[i].with_swir) << MASK_CLASSES[i].name << " at sza " << g.sza;
        retrieve_quality_mask(L[0].data(), L[1].data(), L[2].data(), nullptr, nc, doy, geo, q.data());
        for (int i = 0; i < nc; i++)
            EXPECT_EQ(q[i], MASK_CLASSES[i].without_swir)
                << MASK_CLASSES[i].name << " without SWIR at sza " << g.sza;
    }
}

TEST(QualityMask, MissingBandsAndRayleighPath) {
    // A missing or non-positive blue, red or NIR radiance leaves the pixel clear.
    const float sza = 40.0f;
    const int doy = 200;
    const float bright = radiance(0.8f, 0.47f, sza, doy);
    const float b[3] = {bright, bright, 0.0f}, r[3] = {NaN, bright, bright}, n[3] = {bright, -1.0f, bright};
    uint8_t q[3] = {9, 9, 9};
    retrieve_quality_mask(b, r, n, nullptr, 3, doy, QualityGeometry{sza, 0, 0, 1013.25f}, q);
    for (uint8_t v : q) EXPECT_EQ(v, 0);
    // The molecular path grows with the air mass, the shorter wavelength and
    // the pressure.
    EXPECT_GT(quality_rayleigh_path(0.47f, 60, 20, 0, 1013), quality_rayleigh_path(0.47f, 20, 0, 0, 1013));
    EXPECT_GT(quality_rayleigh_path(0.47f, 30, 0, 0, 1013), 3.0f * quality_rayleigh_path(0.66f, 30, 0, 0, 1013));
    EXPECT_GT(quality_rayleigh_path(0.47f, 30, 0, 0, 1013), quality_rayleigh_path(0.47f, 30, 0, 0, 700));
    EXPECT_NEAR(quality_rayleigh_path(0.47f, 30, 0, 0, 0), quality_rayleigh_path(0.47f, 30, 0, 0, 1013.25f), 1e-7f);
}

TEST(QualityMask, LabelsNameTheirBits) {
    const char* names[] = {"Cloud", "Shadow", "Water", "Snow / ice"};
    EXPECT_STREQ(quality_labels[0], "No class detected (clear)");
    EXPECT_STREQ(quality_labels[15], "All classes");
    for (int v = 1; v < 15; v++) {
        std::string expect;
        for (int bit = 0; bit < 4; bit++)
            if (v & (1 << bit)) expect += (expect.empty() ? "" : " + ") + std::string(names[bit]);
        EXPECT_EQ(std::string(quality_labels[v]), expect) << v;
    }
}

// ------------------------------------------------- thread-count independence

TEST(Retrievals, SameBitsWithOneAndTwoThreads) {
    const int rows = 97, cols = 83, n = rows * cols;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<std::vector<float>> L(9, std::vector<float>(n));
    for (auto& band : L)
        for (auto& v : band) v = u(rng) < 0.03f ? NaN : 20.0f + 80.0f * u(rng);

    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<float> res;
        std::vector<float> w(n), p(n), a(n), c(n);
        std::vector<uint8_t> v(n), q(n);
        retrieve_h2o_triplet(L[0].data(), L[1].data(), L[2].data(), 0.865f, 0.94f, 1.04f, 0.036f,
                             0.05f, 0.0f, 0.0f, 0.9f, n, 20.0f, 5.0f, w.data(), v.data());
        const float* ws[] = {w.data(), w.data(), w.data()};
        const uint8_t* vs[] = {v.data(), v.data(), v.data()};
        res.push_back(static_cast<float>(retrieve_h2o_consensus(3, ws, vs, n, c.data())));
        res.push_back(retrieve_o3_chappuis(L[3].data(), L[4].data(), L[5].data(), n, 20.0f, 5.0f));
        retrieve_pressure_o2a(L[3].data(), L[4].data(), L[5].data(), n, 20.0f, 5.0f, p.data());
        // Radiances scaled so that some pixels pass the dark-vegetation tests.
        std::vector<float> s(n);
        for (int i = 0; i < n; i++) s[i] = 0.05f * L[6][i];
        res.push_back(retrieve_aod_ddv(L[0].data(), L[1].data(), L[2].data(), s.data(), n, 100,
                                       20.0f, a.data()));
        for (int i = 0; i < n; i += 5) a[i] = NaN;  // holes for the fill
        for (int i = 0; i < rows * 40; i++) a[i] = -1.0f;
        retrieve_aod_maiac(a.data(), rows, cols, 4);
        retrieve_quality_mask(L[6].data(), L[7].data(), L[8].data(), L[0].data(), n, 100,
                              QualityGeometry{20.0f, 5.0f, 30.0f, 1013.25f}, q.data());
        for (auto* vec : {&w, &p, &a, &c}) res.insert(res.end(), vec->begin(), vec->end());
        for (uint8_t x : q) res.push_back(x);
        for (uint8_t x : v) res.push_back(x);
        return res;
    };
    const int saved = omp_get_max_threads();
    const std::vector<float> one = run(1);
    const std::vector<float> two = run(2);
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(float)));
}

}  // namespace
