// Standard-atmosphere pressure, patch medians and the quality bitmask on
// small synthetic inputs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "correction/retrieve.h"
#include "lut/lut.h"
#include "rt/solar.h"

namespace {

const float NaN = std::nanf("");

// --------------------------------------------------------------- pressure

TEST(PressureIsa, ClampsToTroposphere)
{
    EXPECT_EQ(retrieve_pressure_isa(-50.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(0.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(20000.0f), retrieve_pressure_isa(11000.0f));
    EXPECT_NEAR(retrieve_pressure_isa(1000.0f), 898.75f, 0.1f);
    EXPECT_NEAR(retrieve_pressure_isa(11000.0f), 226.3f, 0.2f);
}

// ------------------------------------------------------------------ helpers

// Radiance that gives TOA reflectance rho at wavelength wl for sza, doy.
float radiance(float rho, float wl, float sza, int doy)
{
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    const float mus = std::max(std::cos(sza * 0.0174532924f), 0.05f);
    return rho * sixs_E0(wl) * mus / (3.1415927f * d2);
}

// TOA reflectances; raw660/raw860 > 0 give those two radiances directly.
// ------------------------------------------------------- patch medians

// One-hole-at-a-time reference of the patch regularisation.
std::vector<float> maiac_reference(std::vector<float> map, int rows, int cols, int size)
{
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

TEST(AodMaiac, PatchMediansOnUnevenEdges)
{
    // 3 x 5 map, patches of 2: the bottom row and right column are 1 wide.
    std::vector<float> m = {
        0.1f, 0.4f, 0.5f,  0.5f, 0.9f,  //
        0.3f, 0.2f, 0.5f,  NaN,  0.7f,  //
        1.0f, 2.0f, -1.0f, NaN,  0.8f,  //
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

TEST(AodMaiac, FillMatchesDirectReference)
{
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

double class_rho(const MaskClass& c, double wl)
{
    const double x[4] = {0.47, 0.66, 0.86, 1.6};
    if (wl <= x[0]) return c.rho[0];
    for (int k = 1; k < 4; k++)
        if (wl <= x[k])
            return c.rho[k - 1] + (c.rho[k] - c.rho[k - 1]) * (wl - x[k - 1]) / (x[k] - x[k - 1]);
    return c.rho[3];
}

// Band radiances of the classes and the atmosphere's terms at the band
// centres, from the radiative transfer (mid-latitude summer, continental
// aerosol of depth `aod`, gases) at five wavelengths across a Gaussian band
// response of each band, weighted by the response.  A shadowed class gets
// no direct sun: sky light and the light its surroundings (reflectance
// `env`, 0 for none) send back down.
struct MaskScene {
    std::vector<float> L[4];
    QualityTerms terms{};
};

MaskScene mask_scene(const std::vector<MaskClass>& classes, float aod, float sza, float vza,
                     float raa, double env, int doy)
{
    struct Band {
        double centre, fwhm;
    };
    const Band bands[4] = {{0.47, 0.02}, {0.66, 0.02}, {0.86, 0.03}, {1.6, 0.06}};
    std::vector<float> wl;
    std::vector<double> weight;
    for (const Band& bd : bands)
        for (int k = -2; k <= 2; k++) {
            wl.push_back(static_cast<float>(bd.centre + 0.25 * k * bd.fwhm));
            const double z = 0.25 * k * bd.fwhm / (bd.fwhm / 2.3548);
            weight.push_back(std::exp(-0.5 * z * z));
        }
    const float h2o = 2.0f;
    LutConfig cfg{};
    cfg.wl = wl.data();
    cfg.n_wl = static_cast<int32_t>(wl.size());
    cfg.aod = &aod;
    cfg.n_aod = 1;
    cfg.h2o = &h2o;
    cfg.n_h2o = 1;
    cfg.sza = sza;
    cfg.vza = vza;
    cfg.raa = raa;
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
    MaskScene m;
    EXPECT_EQ(korvex_compute_lut(&cfg, &arr), 0);
    const double d2 = sixs_earth_sun_dist2(doy);
    const double mus = std::cos(sza * 0.017453292519943295);
    for (const MaskClass& c : classes)
        for (int bi = 0; bi < 4; bi++) {
            double num = 0.0, den = 0.0;
            for (int k = 0; k < 5; k++) {
                const size_t j = static_cast<size_t>(bi * 5 + k);
                const double rho = class_rho(c, wl[j]);
                const double down = c.shadowed ? Td[j] - Tdir[j] + Td[j] * S[j] * env : Td[j];
                const double toa = R[j] + down * Tu[j] * rho / (1.0 - S[j] * rho);
                num += weight[j] * toa * sixs_E0(wl[j]) * mus / (3.141592653589793 * d2);
                den += weight[j];
            }
            m.L[bi].push_back(static_cast<float>(num / den));
        }
    // The atmosphere's terms at the band centres, as the run gives them.
    for (int bi = 0; bi < 4; bi++) {
        const size_t j = static_cast<size_t>(bi * 5 + 2);
        m.terms.R_atm[bi] = R[j];
        m.terms.T_down[bi] = Td[j];
        m.terms.T_dir[bi] = Tdir[j];
        m.terms.T_up[bi] = Tu[j];
        m.terms.s_alb[bi] = S[j];
    }
    return m;
}

TEST(QualityMask, EightClassesAtFourGeometries)
{
    struct Geometry {
        float sza, vza, raa;
    };
    const Geometry geometries[] = {{20, 0, 0}, {40, 10, 90}, {55, 25, 150}, {68, 5, 30}};
    const int doy = 180;
    const std::vector<MaskClass> classes(std::begin(MASK_CLASSES), std::end(MASK_CLASSES));
    const int nc = static_cast<int>(classes.size());
    for (const Geometry& g : geometries) {
        const MaskScene m = mask_scene(classes, 0.15f, g.sza, g.vza, g.raa, 0.0, doy);
        const QualityGeometry geo{g.sza, g.vza, g.raa, 1013.0f};
        std::vector<uint8_t> q(nc, 99);
        ASSERT_EQ(retrieve_quality_mask_terms(m.L[0].data(), m.L[1].data(), m.L[2].data(),
                                              m.L[3].data(), nc, doy, geo, m.terms, q.data()),
                  nc);
        for (int i = 0; i < nc; i++)
            EXPECT_EQ(q[i], MASK_CLASSES[i].with_swir)
                << MASK_CLASSES[i].name << " at sza " << g.sza;
        retrieve_quality_mask_terms(m.L[0].data(), m.L[1].data(), m.L[2].data(), nullptr, nc, doy,
                                    geo, m.terms, q.data());
        for (int i = 0; i < nc; i++)
            EXPECT_EQ(q[i], MASK_CLASSES[i].without_swir)
                << MASK_CLASSES[i].name << " without SWIR at sza " << g.sza;
    }
}

// Cast shadows on soil and on vegetation, lit by the sky and by the light
// their sunlit surroundings (a soil and vegetation mix) send back, in clear
// (AOD 0.05) and hazy (AOD 0.3) air, beside the sunlit classes: every class
// gets its own bits.  Shaded soil is not water, shaded vegetation is not
// clear ground.  The second scene adds four more shaded soil, shaded
// vegetation and water pixels each, so that dark pixels are most of it: the
// sunlit surfaces the shade is told against must still be the sunlit ones.
TEST(QualityMask, CastShadowsOnSoilAndVegetationInClearAndHazyAir)
{
    std::vector<MaskClass> classes(std::begin(MASK_CLASSES), std::end(MASK_CLASSES));
    classes.push_back({"shaded vegetation", {0.04, 0.04, 0.45, 0.25}, true, 2, 2});
    classes.push_back({"shaded bright soil", {0.30, 0.38, 0.45, 0.55}, true, 2, 2});
    std::vector<MaskClass> mostly_dark = classes;
    for (int k = 0; k < 4; k++)
        for (int c : {1, 2, 8}) mostly_dark.push_back(classes[static_cast<size_t>(c)]);
    const int doy = 200;
    for (const auto& scene : {classes, mostly_dark})
        for (float aod : {0.05f, 0.3f})
            for (float sza : {30.0f, 50.0f}) {
                const int nc = static_cast<int>(scene.size());
                const MaskScene m = mask_scene(scene, aod, sza, 8.0f, 60.0f, 0.2, doy);
                const QualityGeometry geo{sza, 8.0f, 60.0f, 1013.0f};
                std::vector<uint8_t> q(nc, 99);
                retrieve_quality_mask_terms(m.L[0].data(), m.L[1].data(), m.L[2].data(),
                                            m.L[3].data(), nc, doy, geo, m.terms, q.data());
                for (int i = 0; i < nc; i++)
                    EXPECT_EQ(q[i], scene[size_t(i)].with_swir)
                        << scene[size_t(i)].name << " at AOD " << aod << ", sza " << sza << ", "
                        << nc << " pixels";
            }
}

TEST(QualityMask, MissingBandsAndRayleighPath)
{
    // A missing or non-positive blue, red or NIR radiance leaves the pixel clear.
    const float sza = 40.0f;
    const int doy = 200;
    const float bright = radiance(0.8f, 0.47f, sza, doy);
    const float b[3] = {bright, bright, 0.0f}, r[3] = {NaN, bright, bright},
                n[3] = {bright, -1.0f, bright};
    uint8_t q[3] = {9, 9, 9};
    retrieve_quality_mask(b, r, n, nullptr, 3, doy, QualityGeometry{sza, 0, 0, 1013.25f}, q);
    for (uint8_t v : q) EXPECT_EQ(v, 0);
    // The molecular path grows with the air mass, the shorter wavelength and
    // the pressure.
    EXPECT_GT(quality_rayleigh_path(0.47f, 60, 20, 0, 1013),
              quality_rayleigh_path(0.47f, 20, 0, 0, 1013));
    EXPECT_GT(quality_rayleigh_path(0.47f, 30, 0, 0, 1013),
              3.0f * quality_rayleigh_path(0.66f, 30, 0, 0, 1013));
    EXPECT_GT(quality_rayleigh_path(0.47f, 30, 0, 0, 1013),
              quality_rayleigh_path(0.47f, 30, 0, 0, 700));
    EXPECT_NEAR(quality_rayleigh_path(0.47f, 30, 0, 0, 0),
                quality_rayleigh_path(0.47f, 30, 0, 0, 1013.25f), 1e-7f);
}

TEST(QualityMask, LabelsNameTheirBits)
{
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

TEST(Retrievals, SameBitsWithOneAndTwoThreads)
{
    const int rows = 97, cols = 83, n = rows * cols;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<std::vector<float>> L(9, std::vector<float>(n));
    for (auto& band : L)
        for (auto& v : band) v = u(rng) < 0.03f ? NaN : 20.0f + 80.0f * u(rng);

    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<float> res;
        std::vector<float> a(n);
        std::vector<uint8_t> q(n);
        for (int i = 0; i < n; i++) a[i] = 0.05f + 0.001f * L[6][i];
        for (int i = 0; i < n; i += 5) a[i] = NaN;  // holes for the fill
        for (int i = 0; i < rows * 40; i++) a[i] = -1.0f;
        retrieve_aod_maiac(a.data(), rows, cols, 4);
        retrieve_quality_mask(L[6].data(), L[7].data(), L[8].data(), L[0].data(), n, 100,
                              QualityGeometry{20.0f, 5.0f, 30.0f, 1013.25f}, q.data());
        res.insert(res.end(), a.begin(), a.end());
        for (uint8_t x : q) res.push_back(x);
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
