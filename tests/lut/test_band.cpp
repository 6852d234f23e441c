// Band-effective LUT terms: the response integration itself, the limit of a
// narrow band, the two-way transmittance against the product of one-way
// means, smoothness in the band width, and the solar irradiance per band.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lut/band.h"
#include "lut/lut.h"

namespace {

struct Scene {
    std::vector<float> wl{0.40f, 2.45f};
    std::vector<float> aod{0.1f, 0.3f};
    std::vector<float> h2o{1.0f, 2.5f};
    LutConfig cfg{};

    Scene()
    {
        cfg.sza = 35.0f;
        cfg.vza = 5.0f;
        cfg.raa = 60.0f;
        cfg.altitude_km = 5.0f;
        cfg.atmosphere = 2;
        cfg.aerosol = 1;
        cfg.ozone_du = 300.0f;
        bind();
    }
    void bind()
    {
        cfg.wl = wl.data();
        cfg.n_wl = int32_t(wl.size());
        cfg.aod = aod.data();
        cfg.n_aod = int32_t(aod.size());
        cfg.h2o = h2o.data();
        cfg.n_h2o = int32_t(h2o.size());
    }
};

// The LUT on the given wavelengths, element (i_aod, i_h2o, k).
struct Grid {
    std::vector<float> r, td, tu, s;
    LutArrays arr{};
    int n_wl = 0, n_h2o = 0;
    Grid(const LutConfig& c)
    {
        const size_t n = size_t(c.n_aod) * size_t(c.n_h2o) * size_t(c.n_wl);
        r.assign(n, 0.0f);
        td.assign(n, 0.0f);
        tu.assign(n, 0.0f);
        s.assign(n, 0.0f);
        arr.R_atm = r.data();
        arr.T_down = td.data();
        arr.T_up = tu.data();
        arr.s_alb = s.data();
        n_wl = c.n_wl;
        n_h2o = c.n_h2o;
    }
    size_t at(int i, int j, int k) const { return (size_t(i) * n_h2o + j) * n_wl + k; }
};

BandOptions band_model(int32_t solar = KORVEX_SOLAR_6S)
{
    return BandOptions{KORVEX_ABSORPTION_BANDS, solar, 0};
}

double constant(double, void* c)
{
    return *static_cast<double*>(c);
}

}  // namespace

TEST(BandResponse, FlatSpectrumIntegratesToItsValue)
{
    // Any band, any width, either spectrum: a flat quantity keeps its value.
    double v = 0.8173;
    const int32_t solars[] = {KORVEX_SOLAR_6S, KORVEX_SOLAR_TSIS};
    const float cases[][2] = {{0.41f, 0.0f},   {0.41f, 0.0005f}, {0.76f, 0.001f},
                              {0.94f, 0.010f}, {2.2f, 0.030f},   {2.45f, 0.0002f}};
    for (int32_t solar : solars) {
        if (solar == KORVEX_SOLAR_TSIS && !band_tsis_available()) continue;
        for (const auto& c : cases)
            EXPECT_NEAR(band_mean(solar, c[0], c[1], constant, &v), v, 1e-13)
                << "centre " << c[0] << " fwhm " << c[1];
    }
}

TEST(BandResponse, NarrowBandEqualsCentreSamplingAndNoWidthIsTheCentre)
{
    Scene sc;
    // Centres away from the 10 cm-1 edges of the band model (1.6 um is one:
    // a band there, however narrow, straddles two model bands).
    sc.wl = {0.412f, 0.55f, 0.8655f, 0.94f, 1.1375f, 1.61f, 2.2f};
    sc.bind();
    Grid g(sc.cfg);
    ASSERT_EQ(korvex_compute_lut(&sc.cfg, &g.arr), 0);
    const size_t nb = sc.wl.size();
    // Each centre twice: without a width and with a very narrow one.
    std::vector<float> centre, fwhm;
    for (float w : sc.wl) {
        centre.push_back(w);
        fwhm.push_back(0.0f);
        centre.push_back(w);
        fwhm.push_back(0.00002f);
    }
    BandLut band;
    const BandOptions opt = band_model();
    Grid g2(sc.cfg);
    ASSERT_EQ(korvex_compute_lut_bands(&sc.cfg, &g2.arr, centre.data(), fwhm.data(),
                                       int32_t(centre.size()), &opt, &band),
              0);
    ASSERT_EQ(band.wl.size(), 2 * nb);
    EXPECT_EQ(g.r, g2.r);  // the LUT on the request's grid is unchanged
    EXPECT_EQ(g.td, g2.td);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (size_t k = 0; k < nb; ++k) {
                const size_t e = g.at(i, j, int(k));
                const int32_t r0 = band.row_of_band[2 * k], r1 = band.row_of_band[2 * k + 1];
                const size_t e0 = (size_t(i) * 2 + size_t(j)) * band.wl.size() + size_t(r0);
                const size_t e1 = (size_t(i) * 2 + size_t(j)) * band.wl.size() + size_t(r1);
                // No width: the centre element itself.
                EXPECT_EQ(band.R_atm[e0], g.r[e]);
                EXPECT_EQ(band.T_down[e0], g.td[e]);
                EXPECT_EQ(band.T_up[e0], g.tu[e]);
                EXPECT_EQ(band.s_alb[e0], g.s[e]);
                // A 0.02 nm band: the same to interpolation accuracy.
                EXPECT_NEAR(band.R_atm[e1], g.r[e], 2e-5f * (1.0f + g.r[e])) << sc.wl[k];
                EXPECT_NEAR(band.T_down[e1], g.td[e], 2e-5f) << sc.wl[k];
                EXPECT_NEAR(band.T_up[e1], g.tu[e], 2e-5f) << sc.wl[k];
                EXPECT_NEAR(band.s_alb[e1], g.s[e], 2e-5f) << sc.wl[k];
            }
}

TEST(BandResponse, TwoWayTransmittanceIsNotTheProductOfOneWayMeans)
{
    // A 10 nm band in the 940 nm and 1140 nm water bands, and a window band.
    Scene sc;
    sc.aod = {0.1f};
    sc.h2o = {2.5f};
    sc.bind();
    const std::vector<float> centre{0.865f, 0.94f, 1.14f}, fwhm{0.010f, 0.010f, 0.010f};
    const BandOptions opt = band_model();
    FineBandTerms f;
    ASSERT_EQ(korvex_fine_band_terms(&sc.cfg, centre.data(), fwhm.data(), 3, &opt, &f), 0);
    BandLut band;
    ASSERT_EQ(
        korvex_compute_lut_bands(&sc.cfg, nullptr, centre.data(), fwhm.data(), 3, &opt, &band), 0);
    for (size_t b = 0; b < 3; ++b) {
        double W = 0, sd = 0, su = 0, sdu = 0;
        for (int64_t q = f.first[b]; q < f.first[b] + f.count[b]; ++q) {
            const double w = f.weight[size_t(q)] * f.E0[size_t(q)];
            W += w;
            sd += w * f.T_down[size_t(q)];
            su += w * f.T_up[size_t(q)];
            sdu += w * f.T_down[size_t(q)] * f.T_up[size_t(q)];
        }
        const double two_way = sdu / W, product = (sd / W) * (su / W);
        const size_t r = size_t(band.row_of_band[b]);
        EXPECT_NEAR(double(band.T_down[r]) * band.T_up[r], two_way, 1e-5 * two_way);
        EXPECT_NEAR(band.T_down[r], sd / W, 1e-6);
        if (b == 0)
            EXPECT_NEAR(two_way / product, 1.0, 2e-3) << "window";
        else
            EXPECT_GT(two_way / product, 1.03) << centre[b];  // correlated absorption
    }
}

TEST(BandResponse, TransmittanceIsSmoothInBandWidthAtTheOxygenBand)
{
    Scene sc;
    sc.aod = {0.1f};
    sc.h2o = {1.5f};
    sc.wl = {0.7f, 0.8f};
    sc.cfg.altitude_km = 1000.0f;
    sc.bind();
    std::vector<float> centre, fwhm;
    for (int k = 1; k <= 20; ++k) {
        centre.push_back(0.760f);
        fwhm.push_back(0.001f * float(k));
    }
    std::vector<int32_t> modes{KORVEX_ABSORPTION_BANDS};
    if (band_lines_available()) modes.push_back(KORVEX_ABSORPTION_LINES);
    for (int32_t mode : modes) {
        const BandOptions opt{mode, KORVEX_SOLAR_6S, 0};
        BandLut band;
        ASSERT_EQ(
            korvex_compute_lut_bands(&sc.cfg, nullptr, centre.data(), fwhm.data(), 20, &opt, &band),
            0);
        std::printf("absorption=%s: 760 nm band\n FWHM[nm]  T_down    two-way   R_atm\n",
                    band_absorption_name(mode));
        std::vector<double> t(20);
        for (size_t k = 0; k < 20; ++k) {
            const size_t r = size_t(band.row_of_band[k]);
            t[k] = double(band.T_down[r]) * band.T_up[r];
            std::printf(" %5.1f  %8.5f  %8.5f  %8.5f\n", 1000.0 * fwhm[k], band.T_down[r], t[k],
                        band.R_atm[r]);
        }
        // Smooth: the steps between neighbouring widths keep their sign and
        // change gradually (a sampling artefact shows as a step out of line).
        for (size_t k = 1; k + 1 < 20; ++k) {
            const double d_lo = t[k] - t[k - 1], d_hi = t[k + 1] - t[k];
            EXPECT_GT(d_lo * d_hi, 0.0) << "FWHM " << 1000.0 * fwhm[k] << " nm";
            EXPECT_LT(std::fabs(d_hi - d_lo), 0.5 * std::max(std::fabs(d_lo), std::fabs(d_hi)))
                << "FWHM " << 1000.0 * fwhm[k] << " nm";
        }
    }
}

TEST(BandResponse, BandsOutsideTheRequestAreNotComputedAndE0IsTheSpectrumMean)
{
    Scene sc;
    sc.wl = {0.40f, 1.0f};
    sc.aod = {0.1f};
    sc.h2o = {1.0f};
    sc.bind();
    const std::vector<float> centre{0.39f, 0.55f, 0.55f, 1.2f, -1.0f, std::nanf("")};
    const std::vector<float> fwhm{0.005f, 0.005f, 0.005f, 0.005f, 0.005f, 0.005f};
    const BandOptions opt = band_model();
    BandLut band;
    ASSERT_EQ(
        korvex_compute_lut_bands(&sc.cfg, nullptr, centre.data(), fwhm.data(), 6, &opt, &band), 0);
    EXPECT_EQ(band.wl.size(), 1u);
    EXPECT_EQ(band.row_of_band, (std::vector<int32_t>{-1, 0, 0, -1, -1, -1}));
    // The 6S spectrum's 2.5 nm table over a 5 nm band, and its centre alone.
    EXPECT_NEAR(band.E0[0], band_solar_E0(KORVEX_SOLAR_6S, 0.55f, 0.005f), 1e-3f);
    EXPECT_NEAR(band.E0[0] / band_solar_E0(KORVEX_SOLAR_6S, 0.55f, 0.0f), 1.0, 0.02);
}

// The band-effective LUT between its water-vapour nodes (2.0 and 3.5
// g/cm2) against the band terms computed at the truth, 2.7 g/cm2, off every
// node: in the 940 and 1135 nm water bands the slice follows the truth to a
// small part of what a linear blend of the nodes misses.
TEST(BandResponse, SliceBetweenWaterVapourNodesFollowsTheTruth)
{
    const std::vector<float> centre{0.905f, 0.94f, 1.135f}, fwhm{0.010f, 0.010f, 0.010f};
    const BandOptions opt = band_model();
    // The scenes hold the grids the band LUTs' requests point at.
    Scene scenes[2];
    auto band_lut = [&](std::vector<float> h2o, BandLut& band) {
        Scene& sc = scenes[h2o.size() - 1];
        sc.aod = {0.1f, 0.3f};
        sc.h2o = std::move(h2o);
        sc.bind();
        ASSERT_EQ(
            korvex_compute_lut_bands(&sc.cfg, nullptr, centre.data(), fwhm.data(), 3, &opt, &band),
            0);
        band_lut_bind(&band);
    };
    BandLut nodes, truth;
    band_lut(std::vector<float>{2.0f, 3.5f}, nodes);
    band_lut(std::vector<float>{2.7f}, truth);
    const size_t n = nodes.wl.size();
    std::vector<float> r(n), td(n), tu(n), s(n), tr(n), ttd(n), ttu(n), ts(n);
    korvex_lut_slice(&nodes.config, &nodes.arrays, 0.2f, 2.7f, r.data(), td.data(), tu.data(),
                     s.data(), nullptr);
    korvex_lut_slice(&truth.config, &truth.arrays, 0.2f, 2.7f, tr.data(), ttd.data(), ttu.data(),
                     ts.data(), nullptr);
    const float f = 0.7f / 1.5f;
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(nodes.wl[k]);
        auto two_way = [&](const BandLut& b, size_t j) {
            const size_t e0 = (0 * b.config.n_h2o + j) * n + k,
                         e1 = (1 * b.config.n_h2o + j) * n + k;
            return 0.5 * (double(b.T_down[e0]) * b.T_up[e0] + double(b.T_down[e1]) * b.T_up[e1]);
        };
        const double want = double(ttd[k]) * ttu[k];
        const double linear = (1.0 - f) * two_way(nodes, 0) + f * two_way(nodes, 1);
        const double got = double(td[k]) * tu[k];
        EXPECT_LT(std::fabs(got - want), 0.25 * std::fabs(linear - want) + 1e-5)
            << "got " << got << " linear " << linear << " truth " << want;
    }
}

namespace {

uint64_t fnv1a(uint64_t h, const std::vector<float>& v)
{
    for (float f : v) {
        uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        for (int i = 0; i < 4; ++i) {
            h ^= (u >> (8 * i)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// 43 bands of 5.5 nm across 0.40-2.45 um plus a centre-only band.
struct BandSet {
    std::vector<float> centre, fwhm;
    BandSet()
    {
        for (int k = 0; k < 42; ++k) {
            centre.push_back(0.40f + 0.05f * float(k));
            fwhm.push_back(0.0055f);
        }
        centre.push_back(0.76f);
        fwhm.push_back(0.0f);
    }
};

}  // namespace

TEST(BandResponse, WithoutTheAddedAbsorptionTheTermsAreThoseOfEarlierReleases)
{
    // Hashes of every band array of earlier releases (aircraft at 5 km,
    // ground, satellite): the zero GasChoice must keep them bit for bit.
    const struct {
        float altitude;
        int32_t atmosphere;
        uint64_t hash;
    } cases[] = {{5.0f, 2, 0xf63d3a5ca2a6bfdbull},
                 {0.0f, 2, 0x7de2ddfef9ea266full},
                 {800.0f, 1, 0xc1a4c03dacb96be5ull}};
    const BandSet bands;
    for (const auto& c : cases) {
        Scene sc;
        sc.cfg.altitude_km = c.altitude;
        sc.cfg.atmosphere = c.atmosphere;
        Grid g(sc.cfg);
        BandLut band;
        const BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S, 1};
        ASSERT_EQ(korvex_compute_lut_bands(&sc.cfg, &g.arr, bands.centre.data(), bands.fwhm.data(),
                                           int32_t(bands.centre.size()), &opt, &band),
                  0);
        uint64_t h = 1469598103934665603ull;
        for (auto* v :
             {&band.R_atm, &band.T_down, &band.T_up, &band.s_alb, &band.T_down_dir, &band.E0})
            h = fnv1a(h, *v);
        EXPECT_EQ(h, c.hash) << "altitude " << c.altitude;
    }
}

TEST(BandResponse, ContinuumAndCollisionAbsorptionFollowTheirPaths)
{
    // Two-way transmittance with an addition over the one without, against
    // exp(-tau (1/mu_s + 1/mu_v)) for the published vertical depths (us62,
    // satellite): the 1.27 um O2 collision band (0.062 vertical for a 5.5 nm
    // band at its peak) and the water continuum at 1135 nm (0.133 for
    // 2 g/cm2, 0.0825 at 940 nm); both smooth over a band, so the ratio of
    // band means is close to the band mean of the factor.  On the ground
    // only the sun path counts.
    Scene sc;
    sc.cfg.atmosphere = 1;
    sc.h2o = {2.0f};
    sc.aod = {0.1f};
    sc.bind();
    const std::vector<float> centre{0.9400f, 1.1350f, 1.2660f}, fwhm(3, 0.0055f);
    const double tau_cont[] = {0.0825, 0.133, 0.0006};
    const double tau_cia[] = {0.0001, 0.0, 0.062};
    for (float altitude : {800.0f, 0.0f}) {
        sc.cfg.altitude_km = altitude;
        const double mu_s = std::cos(35.0 * M_PI / 180.0), mu_v = std::cos(5.0 * M_PI / 180.0);
        const double m = 1.0 / mu_s + (altitude > 0.0f ? 1.0 / mu_v : 0.0);
        auto two_way = [&](const GasChoice& gc) {
            Grid g(sc.cfg);
            BandLut band;
            BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S, 0};
            opt.gases = gc;
            EXPECT_EQ(korvex_compute_lut_bands(&sc.cfg, &g.arr, centre.data(), fwhm.data(), 3, &opt,
                                               &band),
                      0);
            std::vector<double> t(3);
            for (int r = 0; r < 3; ++r) t[size_t(r)] = double(band.T_down[r]) * band.T_up[r];
            return t;
        };
        GasChoice cont{}, cia{};
        cont.continuum = KORVEX_CONTINUUM_MT_CKD;
        cia.cia = 1;
        const auto t0 = two_way(GasChoice{}), tc = two_way(cont), ta = two_way(cia);
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(tc[r] / t0[r], std::exp(-tau_cont[r] * m), 0.1 * tau_cont[r] * m + 1e-4)
                << centre[size_t(r)] << " altitude " << altitude;
            EXPECT_NEAR(ta[r] / t0[r], std::exp(-tau_cia[r] * m), 0.1 * tau_cia[r] * m + 1e-4)
                << centre[size_t(r)] << " altitude " << altitude;
        }
    }
}
