// Imaging-spectrometer bands with their spectral response: a 425-band cube
// at 5 nm spacing, forward-modelled band by band over a fine monochromatic
// model of the surface spectrum (not through the correction's own terms),
// corrected with the band-effective terms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lut/band.h"
#include "lut/lut.h"
#include "support/kit.h"

namespace {

constexpr int N_BANDS = 425;  // 377 .. 2497 nm every 5 nm
float band_nm(int b)
{
    return 377.0f + 5.0f * float(b);
}

class BandResponse : public kit::ProgramTest {
  protected:
    BandResponse() : ProgramTest("band", "", "") {}
};

}  // namespace

TEST_F(BandResponse, ImagingSpectrometerCubeComesBackThroughItsBandResponses)
{
    const std::string rad = dir + "/rad.tif", truth = dir + "/truth.tif", out = dir + "/refl.tif";
    const std::string grid = " aod=0.05,0.1,0.2 h2o=1.0,2.0,3.0";
    auto r = kit::run(kit::exe("korvex-demo") +
                      " operation=create rows=3 cols=9 wl_min=377 wl_max=2497 wl_step=5 "
                      "fwhm=5.5 output=" +
                      rad + " truth=" + truth + grid);
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + grid + " wl_min=370 wl_max=2500 input=" + rad +
                 " output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("outside LUT range"), std::string::npos) << r.out;

    const kit::Cube o = kit::read_cube(out), t = kit::read_cube(truth);
    ASSERT_EQ(o.bands, N_BANDS);
    ASSERT_EQ(t.bands, N_BANDS);
    // Worst error per region; every band outside the opaque water bands
    // comes back everywhere.
    struct Region {
        const char* name;
        float lo, hi;
        double tol;
        double worst;
    };
    Region regions[] = {{"visible", 377, 700, 0.002, 0},
                        {"red edge", 700, 755, 0.002, 0},
                        {"O2 A band", 755, 770, 0.005, 0},
                        {"near infrared", 770, 1300, 0.003, 0},
                        {"shortwave infrared", 1300, 2500, 0.005, 0}};
    int null_bands = 0;
    for (int b = 0; b < N_BANDS; ++b) {
        const float nm = band_nm(b);
        bool any_null = false;
        for (int i = 0; i < o.rows; ++i)
            for (int j = 0; j < o.cols; ++j) {
                const double v = o.at(b, i, j);
                if (!std::isfinite(v)) {
                    any_null = true;
                    continue;
                }
                for (Region& g : regions)
                    if (nm >= g.lo && nm < g.hi)
                        g.worst = std::max(g.worst, std::fabs(v - t.at(b, i, j)));
            }
        if (any_null) {
            ++null_bands;
            const bool opaque = (nm > 1340 && nm < 1460) || (nm > 1790 && nm < 1970) || nm > 2470;
            EXPECT_TRUE(opaque) << nm << " nm is null";
        }
    }
    for (const Region& g : regions) {
        std::printf("  %-20s worst |error| %.5f\n", g.name, g.worst);
        EXPECT_LT(g.worst, g.tol) << g.name;
    }
    std::printf("  null bands: %d of %d\n", null_bands, N_BANDS);

    // The provenance names the band-effective terms.
    r = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("band_effective"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(band_lines_available() ? "\"lines\"" : "\"bands\""), std::string::npos)
        << r.out;
}

TEST(BandTerms, DifferFromCentreSamplingInTheWaterBandsOnly)
{
    std::vector<float> centre(N_BANDS), fwhm(N_BANDS, 0.0055f);
    for (int b = 0; b < N_BANDS; ++b) centre[size_t(b)] = band_nm(b) / 1000.0f;
    std::vector<float> aod{0.1f}, h2o{2.0f};
    LutConfig cfg{};
    cfg.wl = centre.data();
    cfg.n_wl = N_BANDS;
    cfg.aod = aod.data();
    cfg.n_aod = 1;
    cfg.h2o = h2o.data();
    cfg.n_h2o = 1;
    cfg.sza = 35.0f;
    cfg.vza = 5.0f;
    cfg.raa = 120.0f;
    cfg.altitude_km = 1000.0f;
    cfg.atmosphere = 1;
    cfg.aerosol = 1;
    cfg.ozone_du = 300.0f;
    std::vector<float> r(N_BANDS), td(N_BANDS), tu(N_BANDS), s(N_BANDS);
    LutArrays centre_lut{r.data(), td.data(), tu.data(), s.data(), nullptr, nullptr, nullptr};
    BandLut band;
    const BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S, 0};
    ASSERT_EQ(korvex_compute_lut_bands(&cfg, &centre_lut, centre.data(), fwhm.data(), N_BANDS, &opt,
                                       &band),
              0);
    // Every band is a row: none is outside the grid.
    for (int b = 0; b < N_BANDS; ++b) ASSERT_EQ(band.row_of_band[size_t(b)], b);
    auto two_way_change = [&](float nm) {
        const size_t b = size_t(std::lround((nm - 377.0f) / 5.0f));
        const double c = double(td[b]) * tu[b];
        const double e = double(band.T_down[b]) * band.T_up[b];
        return std::fabs(e - c) / c;
    };
    // Water bands: the band average is far from the centre's value.
    EXPECT_GT(two_way_change(942.0f), 0.05);
    EXPECT_GT(two_way_change(1137.0f), 0.05);
    // Windows: the same to a small fraction.  (Not 2.2 um: the band model's
    // 10 cm-1 structure there moves a 5 nm band by 5 %.)
    for (float nm : {552.0f, 867.0f, 1047.0f, 1652.0f}) EXPECT_LT(two_way_change(nm), 0.01) << nm;
}
