// Per-pixel sun and view angles: the scene state at a few sun zeniths, view
// zeniths and relative azimuths, interpolated per pixel, against pixels whose
// radiance comes from the radiative transfer at their own geometry.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "correction/view_angle.h"
#include "lut/band.h"
#include "lut/lut.h"
#include "rt/solar.h"

namespace {

const float AOD = 0.2f, H2O = 2.0f;

LutConfig scene_config(const std::vector<float>& wl)
{
    LutConfig c{};
    c.wl = wl.data();
    c.n_wl = static_cast<int32_t>(wl.size());
    c.aod = &AOD;
    c.n_aod = 1;
    c.h2o = &H2O;
    c.n_h2o = 1;
    c.sza = 40.0f;
    c.vza = 5.0f;
    c.raa = 120.0f;
    c.altitude_km = 1000.0f;
    c.atmosphere = 2;
    c.aerosol = 1;
    c.h2o_above_ground = 1;
    return c;
}

// Soil: reflectance rising linearly through the visible and near infrared.
double soil(double wl)
{
    return 0.06 + 0.25 * (wl - 0.40);
}

// Top-of-atmosphere reflectance of one band at a pixel's own geometry: the
// radiative transfer on a 0.5 nm grid at that geometry, coupled with the
// surface at every point and weighted with the band's Gaussian response and
// the solar spectrum in radiance.
double band_toa(float sza, float vza, float raa, float centre, float fwhm)
{
    std::vector<float> wl;
    for (float w = centre - 2.0f * fwhm; w <= centre + 2.0f * fwhm; w += 0.0005f) wl.push_back(w);
    LutConfig c = scene_config(wl);
    c.sza = sza;
    c.vza = vza;
    c.raa = raa;
    const size_t n = wl.size();
    std::vector<float> R(n), Td(n), Tu(n), S(n);
    LutArrays a{};
    a.R_atm = R.data();
    a.T_down = Td.data();
    a.T_up = Tu.data();
    a.s_alb = S.data();
    EXPECT_EQ(korvex_compute_lut(&c, &a), 0);
    const double sigma = fwhm / 2.3548200450309493;
    double sum = 0.0, norm = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = wl[i] - centre;
        const double w = std::exp(-0.5 * d * d / (sigma * sigma)) * sixs_E0(wl[i]);
        const double rho = soil(wl[i]);
        sum += w * (R[i] + double(Td[i]) * Tu[i] * rho / (1.0 - S[i] * rho));
        norm += w;
    }
    return sum / norm;
}

}  // namespace

// Pixels off the scene's sun zenith, view zenith and relative azimuth, off
// every node of the table; band-effective terms of 10 nm bands at 470, 660
// and 940 nm.  The scene terms adjusted to each pixel's angles invert its
// band radiance back to the soil; the scene terms alone miss by up to
// several hundredths (the path reflectance changes with the azimuth, the
// water band's transmittance with the view zenith).  The first pixel, at
// the LUT's own geometry, gives what the band terms and this forward model
// differ by there, which the others are measured from.
TEST(ViewAngle, PixelsAtTheirOwnSunAndViewAnglesInvertToTheTruth)
{
    std::vector<float> grid;
    for (float w = 0.40f; w <= 1.0001f; w += 0.01f) grid.push_back(w);
    const LutConfig cfg = scene_config(grid);
    const std::vector<float> centre{0.47f, 0.66f, 0.94f}, fwhm{0.01f, 0.01f, 0.01f};
    const BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S, 0};
    BandLut band;
    ASSERT_EQ(korvex_compute_lut_bands(&cfg, nullptr, centre.data(), fwhm.data(), 3, &opt, &band),
              0);
    band_lut_bind(&band);
    ViewTable table;
    ASSERT_EQ(view_table_build(&cfg, &band, AOD, H2O, {30.0f, 55.0f, 4}, {0.0f, 40.0f, 5},
                               {0.0f, 180.0f, 7}, &table),
              0);
    EXPECT_EQ(table.sza.size(), 4u);
    EXPECT_EQ(table.raa.size(), 7u);
    struct Pixel {
        float sza, vza, raa;
    };
    double worst_scene = 0.0, worst_own = 0.0;
    double at_lut[3] = {0.0, 0.0, 0.0};
    for (const Pixel& p :
         {Pixel{40.0f, 5.0f, 120.0f}, Pixel{40.0f, 30.0f, 17.0f}, Pixel{40.0f, 38.0f, 151.0f},
          Pixel{51.3f, 12.0f, 120.0f}, Pixel{33.7f, 23.0f, 64.0f}}) {
        for (int b = 0; b < 3; ++b) {
            SCOPED_TRACE(testing::Message() << "sza " << p.sza << " vza " << p.vza << " raa "
                                            << p.raa << " band " << centre[size_t(b)]);
            const int row = band.row_of_band[size_t(b)];
            const double toa = band_toa(p.sza, p.vza, p.raa, centre[size_t(b)], fwhm[size_t(b)]);
            // The correction's reflectance of the band radiance at the
            // pixel's own sun zenith.
            const double mus_scene = std::cos(cfg.sza * 0.017453292519943295);
            const double mus = std::cos(p.sza * 0.017453292519943295);
            const float rho_toa = static_cast<float>(toa);
            const float rho_toa_scene = static_cast<float>(toa * mus / mus_scene);
            float R = band.R_atm[size_t(row)], Td = band.T_down[size_t(row)],
                  Tu = band.T_up[size_t(row)];
            const float S = band.s_alb[size_t(row)];
            const double scene = korvex_invert(rho_toa_scene, R, Td, Tu, S);
            ViewBand vb;
            view_band_take(table, row, nullptr, 0, 0.0f, cfg.sza, cfg.vza, cfg.raa, &vb);
            view_adjust(vb, p.sza, p.vza, p.raa, &R, &Td, &Tu);
            const double own = korvex_invert(rho_toa, R, Td, Tu, S);
            // The truth, less what the band terms and this forward model
            // differ by at the LUT's own geometry (the band-integrated gas
            // absorption, not the angles).
            if (p.vza == cfg.vza && p.raa == cfg.raa && p.sza == cfg.sza)
                at_lut[size_t(b)] = own - soil(centre[size_t(b)]);
            const double truth = soil(centre[size_t(b)]) + at_lut[size_t(b)];
            EXPECT_NEAR(own, truth, 2.5e-3);
            worst_scene = std::max(worst_scene, std::fabs(scene - truth));
            worst_own = std::max(worst_own, std::fabs(own - truth));
        }
    }
    EXPECT_GT(worst_scene, 8.0 * worst_own) << worst_scene << " vs " << worst_own;

    // At the LUT's own geometry, and at non-finite angles, nothing changes.
    ViewBand vb;
    view_band_take(table, 1, nullptr, 0, 0.0f, cfg.sza, cfg.vza, cfg.raa, &vb);
    float R = 0.1f, Td = 0.8f, Tu = 0.9f;
    view_adjust(vb, cfg.sza, cfg.vza, cfg.raa, &R, &Td, &Tu);
    EXPECT_EQ(R, 0.1f);
    EXPECT_EQ(Td, 0.8f);
    EXPECT_EQ(Tu, 0.9f);
    view_adjust(vb, cfg.sza, std::nanf(""), 30.0f, &R, &Td, &Tu);
    EXPECT_EQ(R, 0.1f);
}

TEST(ViewAngle, RelativeAzimuthFoldsIntoHalfACircle)
{
    struct Case {
        float sun, view, want;
    };
    for (const Case& c :
         {Case{180.0f, 60.0f, 120.0f}, Case{60.0f, 180.0f, 120.0f}, Case{10.0f, 350.0f, 20.0f},
          Case{350.0f, 10.0f, 20.0f}, Case{90.0f, 90.0f, 0.0f}, Case{0.0f, 180.0f, 180.0f}})
        EXPECT_FLOAT_EQ(view_relative_azimuth(c.sun, c.view), c.want) << c.sun << " " << c.view;
}
