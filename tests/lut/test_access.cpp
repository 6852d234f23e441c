// LUT access: bracket search, trilinear lookup, slice and inversions.
#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "lut/lut.h"

namespace {

// A 3 (AOD) x 2 (H2O) x 3 (wl) table whose values are linear in every
// coordinate, so any interpolation inside the grid is exact.
struct SmallLut {
    std::vector<float> wl{0.4f, 0.5f, 0.7f};
    std::vector<float> aod{0.0f, 0.2f, 1.0f};
    std::vector<float> h2o{1.0f, 3.0f};
    std::vector<float> r, td, tu, s, tdir;
    LutConfig cfg{};
    LutArrays arr{};
    SmallLut(bool with_dir = false)
    {
        const size_t n = aod.size() * h2o.size() * wl.size();
        r.resize(n);
        td.resize(n);
        tu.resize(n);
        s.resize(n);
        tdir.resize(n);
        for (size_t i = 0; i < aod.size(); ++i)
            for (size_t j = 0; j < h2o.size(); ++j)
                for (size_t k = 0; k < wl.size(); ++k) {
                    size_t idx = (i * h2o.size() + j) * wl.size() + k;
                    r[idx] = 0.01f + 0.1f * aod[i] + 0.001f * h2o[j] + 0.02f * wl[k];
                    td[idx] = 0.9f - 0.2f * aod[i] - 0.01f * h2o[j] + 0.05f * wl[k];
                    tu[idx] = 0.95f - 0.1f * aod[i] - 0.02f * h2o[j] + 0.03f * wl[k];
                    s[idx] = 0.1f + 0.05f * aod[i] - 0.05f * wl[k];
                    tdir[idx] = 0.5f * td[idx];
                }
        cfg.wl = wl.data();
        cfg.n_wl = static_cast<int32_t>(wl.size());
        cfg.aod = aod.data();
        cfg.n_aod = static_cast<int32_t>(aod.size());
        cfg.h2o = h2o.data();
        cfg.n_h2o = static_cast<int32_t>(h2o.size());
        arr.R_atm = r.data();
        arr.T_down = td.data();
        arr.T_up = tu.data();
        arr.s_alb = s.data();
        arr.T_down_dir = with_dir ? tdir.data() : nullptr;
    }
    float r_exact(float a, float h, float w) const
    {
        return 0.01f + 0.1f * a + 0.001f * h + 0.02f * w;
    }
    size_t at(int i, int j, int k) const { return (i * h2o.size() + j) * wl.size() + k; }
};

}  // namespace

TEST(LutAccess, FindBracket)
{
    const float v[] = {1.0f, 2.0f, 4.0f, 8.0f};
    struct {
        float x;
        int lo;
    } cases[] = {
        {0.0f, 0}, {1.0f, 0}, {1.5f, 0}, {2.0f, 1},   {3.9f, 1},
        {4.0f, 2}, {7.0f, 2}, {8.0f, 2}, {100.0f, 2},
    };
    for (auto& c : cases) EXPECT_EQ(find_bracket(v, 4, c.x), c.lo) << "x=" << c.x;
    const float two[] = {0.0f, 1.0f};
    EXPECT_EQ(find_bracket(two, 2, 0.5f), 0);
}

TEST(LutAccess, InterpPixelNodesInteriorAndClamps)
{
    SmallLut t;
    float r, td, tu, s;
    // Every grid node returns the stored values unchanged.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 3; ++k) {
                korvex_lut_interp_pixel(&t.cfg, &t.arr, t.aod[i], t.h2o[j], t.wl[k], &r, &td, &tu,
                                        &s);
                size_t idx = t.at(i, j, k);
                EXPECT_EQ(r, t.r[idx]);
                EXPECT_EQ(td, t.td[idx]);
                EXPECT_EQ(tu, t.tu[idx]);
                EXPECT_EQ(s, t.s[idx]);
            }
    // Interior point of a linear table is exact along AOD and wavelength
    // (water vapour follows the gas absorption, see below).
    korvex_lut_interp_pixel(&t.cfg, &t.arr, 0.6f, 3.0f, 0.62f, &r, &td, &tu, &s);
    EXPECT_NEAR(r, t.r_exact(0.6f, 3.0f, 0.62f), 1e-6);
    // AOD above the grid: no extrapolation, equals the last node.
    float r_last, td_last, tu_last, s_last;
    korvex_lut_interp_pixel(&t.cfg, &t.arr, 1.0f, 2.0f, 0.45f, &r_last, &td_last, &tu_last,
                            &s_last);
    korvex_lut_interp_pixel(&t.cfg, &t.arr, 5.0f, 2.0f, 0.45f, &r, &td, &tu, &s);
    EXPECT_EQ(r, r_last);
    EXPECT_EQ(td, td_last);
    // Wavelength below the first band centre takes the first band's values.
    korvex_lut_interp_pixel(&t.cfg, &t.arr, 0.0f, 1.0f, 0.3f, &r, &td, &tu, &s);
    EXPECT_EQ(r, t.r[t.at(0, 0, 0)]);
    EXPECT_EQ(s, t.s[t.at(0, 0, 0)]);
}

TEST(LutAccess, InterpPixelSingleValueAxis)
{
    SmallLut t;
    // Keep only the first H2O value: the axis has one grid point.
    LutConfig c = t.cfg;
    c.n_h2o = 1;
    std::vector<float> r1;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r1.push_back(t.r[t.at(i, 0, k)]);
    LutArrays a = t.arr;
    a.R_atm = r1.data();
    a.T_down = r1.data();
    a.T_up = r1.data();
    a.s_alb = r1.data();
    float r, td, tu, s;
    korvex_lut_interp_pixel(&c, &a, 0.2f, 7.0f, 0.5f, &r, &td, &tu, &s);
    EXPECT_EQ(r, t.r[t.at(1, 0, 1)]);
}

TEST(LutAccess, SliceMatchesPixelAndClampsWeights)
{
    SmallLut t(true);
    float r[3], td[3], tu[3], s[3], dir[3];
    korvex_lut_slice(&t.cfg, &t.arr, 0.6f, 1.0f, r, td, tu, s, dir);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r[k], t.r_exact(0.6f, 1.0f, t.wl[k]), 1e-6);
        EXPECT_NEAR(dir[k], 0.5f * td[k], 1e-6);
    }
    // Outside the AOD and H2O grids the end nodes are used.
    korvex_lut_slice(&t.cfg, &t.arr, 9.0f, -1.0f, r, td, tu, s, nullptr);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r[k], t.r[t.at(2, 0, k)]);
        EXPECT_EQ(tu[k], t.tu[t.at(2, 0, k)]);
    }
    // Without a direct-transmittance array the fifth output is T_down.
    SmallLut nodir(false);
    korvex_lut_slice(&nodir.cfg, &nodir.arr, 0.1f, 2.0f, r, td, tu, s, dir);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dir[k], td[k]);
}

// Between water-vapour nodes every lookup follows the gas absorption: a
// table whose terms hold a transmittance exp(-k sqrt(W)) (the strong-line
// law of a water band) is exact between nodes 2.0 and 3.5 for the slice,
// the pixel and the plane lookups, where a linear blend is off by percents.
TEST(LutAccess, WaterVapourBetweenNodesFollowsTheGasAbsorption)
{
    SmallLut t(true);
    t.h2o = {2.0f, 3.5f};
    auto gas = [](float a, float h, float w) {
        return (0.9f - 0.2f * a + 0.05f * w) * std::exp(-0.3f * std::sqrt(h));
    };
    for (size_t i = 0; i < t.aod.size(); ++i)
        for (size_t j = 0; j < t.h2o.size(); ++j)
            for (size_t k = 0; k < t.wl.size(); ++k) {
                const size_t e = t.at(int(i), int(j), int(k));
                t.r[e] = 0.5f * gas(t.aod[i], t.h2o[j], t.wl[k]);
                t.td[e] = gas(t.aod[i], t.h2o[j], t.wl[k]);
                t.tu[e] = gas(t.aod[i], t.h2o[j], t.wl[k]);
                t.tdir[e] = 0.5f * t.td[e];
            }
    const float a = 0.2f, h = 2.7f;
    float r[3], td[3], tu[3], s[3], dir[3];
    korvex_lut_slice(&t.cfg, &t.arr, a, h, r, td, tu, s, dir);
    LutPixelStates states;
    korvex_lut_pixel_states(&t.cfg, nullptr, a, nullptr, h, 1, &states);
    for (int k = 0; k < 3; ++k) {
        const float want = gas(a, h, t.wl[k]);
        EXPECT_NEAR(td[k], want, 2e-6f * want);
        EXPECT_NEAR(tu[k], want, 2e-6f * want);
        EXPECT_NEAR(r[k], 0.5f * want, 2e-6f * want);
        EXPECT_NEAR(dir[k], 0.5f * want, 2e-6f * want);
        float pr, ptd, ptu, ps;
        korvex_lut_interp_pixel(&t.cfg, &t.arr, a, h, t.wl[k], &pr, &ptd, &ptu, &ps);
        EXPECT_NEAR(ptd, want, 2e-6f * want);
        LutPlane plane;
        korvex_lut_plane(&t.cfg, &t.arr, t.wl[k], &plane);
        float qr, qtd, qtu, qs;
        korvex_lut_plane_pixel(plane, states, 0, &qr, &qtd, &qtu, &qs);
        EXPECT_EQ(qtd, ptd);
        EXPECT_EQ(qr, pr);
        // What a linear blend would give.
        const float f = (h - 2.0f) / 1.5f;
        const float linear = (1.0f - f) * gas(a, 2.0f, t.wl[k]) + f * gas(a, 3.5f, t.wl[k]);
        EXPECT_GT(std::fabs(linear - want), 100.0f * std::fabs(ptd - want));
    }
}

TEST(LutAccess, Inversions)
{
    EXPECT_EQ(korvex_invert(0.05f, 0.05f, 0.8f, 0.9f, 0.1f), 0.0f);
    // s_alb = 0: plain ratio.
    EXPECT_NEAR(korvex_invert(0.25f, 0.05f, 0.8f, 0.5f, 0.0f), 0.5f, 1e-6);
    // Inverse of the Lambertian forward model.
    const float R = 0.04f, Td = 0.8f, Tu = 0.85f, S = 0.12f, rho = 0.3f;
    float toa = R + Td * Tu * rho / (1.0f - S * rho);
    EXPECT_NEAR(korvex_invert(toa, R, Td, Tu, S), rho, 1e-6);
    // BRDF inversion: rho_bar = 0 gives y itself; otherwise (1 - rho_bar s) y.
    float y = (toa - R) / (1e-10f + Td * Tu);
    EXPECT_FLOAT_EQ(korvex_invert_brdf(toa, R, Td, Tu, S, 0.0f), y);
    EXPECT_FLOAT_EQ(korvex_invert_brdf(toa, R, Td, Tu, S, 0.2f), (1.0f - 0.2f * S) * y);
}

// The lookup split into per-run brackets, a per-band plane and a per-pixel
// blend gives the bits of the one-call lookup, for states on and between
// nodes, outside the grid and missing, and for a single-value axis.
TEST(LutAccess, PlaneLookupHasTheBitsOfThePixelLookup)
{
    struct Grid {
        std::vector<float> aod, h2o;
    };
    const std::vector<float> wl{0.41f, 0.47f, 0.55f, 0.86f, 1.6f};
    const float nan = std::nanf("");
    const std::vector<float> aod_px{0.0f, 0.013f, 0.1f, 0.37f, 0.99f, 1.7f, -0.2f, nan};
    const std::vector<float> h2o_px{0.5f, 0.77f, 1.5f, 2.9f, 4.99f, 7.0f, 0.1f, 2.0f};
    for (const Grid& g : {Grid{{0.0f, 0.05f, 0.2f, 0.8f, 1.5f}, {0.5f, 1.0f, 2.0f, 5.0f}},
                          Grid{{0.0f, 0.3f}, {1.4f}}}) {
        const size_t n = g.aod.size() * g.h2o.size() * wl.size();
        std::vector<float> q[4];
        for (int a = 0; a < 4; ++a) {
            q[a].resize(n);
            for (size_t i = 0; i < n; ++i)
                q[a][i] = 0.3f + 0.2f * std::sin(1.7f * static_cast<float>(i) + 0.9f * a);
        }
        LutConfig cfg{};
        cfg.wl = wl.data();
        cfg.n_wl = static_cast<int32_t>(wl.size());
        cfg.aod = g.aod.data();
        cfg.n_aod = static_cast<int32_t>(g.aod.size());
        cfg.h2o = g.h2o.data();
        cfg.n_h2o = static_cast<int32_t>(g.h2o.size());
        LutArrays arr{};
        arr.R_atm = q[0].data();
        arr.T_down = q[1].data();
        arr.T_up = q[2].data();
        arr.s_alb = q[3].data();
        const int64_t npix = static_cast<int64_t>(aod_px.size());
        LutPixelStates maps, scene;
        korvex_lut_pixel_states(&cfg, aod_px.data(), 0.1f, h2o_px.data(), 2.0f, npix, &maps);
        korvex_lut_pixel_states(&cfg, nullptr, 0.123f, nullptr, 1.77f, npix, &scene);
        for (float w : {0.3f, 0.41f, 0.5f, 0.97f, 2.4f}) {
            LutPlane plane;
            korvex_lut_plane(&cfg, &arr, w, &plane);
            for (int64_t i = 0; i < npix; ++i) {
                float want[4], got[4];
                for (const auto& [states, a, h] :
                     {std::tuple{&maps, aod_px[size_t(i)], h2o_px[size_t(i)]},
                      std::tuple{&scene, 0.123f, 1.77f}}) {
                    korvex_lut_interp_pixel(&cfg, &arr, a, h, w, &want[0], &want[1], &want[2],
                                            &want[3]);
                    korvex_lut_plane_pixel(plane, *states, i, &got[0], &got[1], &got[2], &got[3]);
                    for (int t = 0; t < 4; ++t)
                        EXPECT_EQ(std::bit_cast<uint32_t>(got[t]), std::bit_cast<uint32_t>(want[t]))
                            << "aod " << a << " h2o " << h << " wl " << w << " term " << t;
                }
            }
        }
    }
}
