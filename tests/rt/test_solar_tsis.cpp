// The built-in TSIS-1 solar spectrum: values and units against the source
// file, and the Gaussian band average.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/solar_tsis.h"

namespace {

struct Sample {
    double wl_nm;
    double irr;  // mW m-2 nm-1
};

std::vector<Sample> read_source()
{
    std::ifstream f(std::string(KORVEX_SOURCE_DIR) +
                    "/data/solar/tsis1_hsrs_v2_0.1nm_202-2730nm.txt");
    std::vector<Sample> s;
    Sample x{};
    while (f >> x.wl_nm >> x.irr) s.push_back(x);
    return s;
}

}  // namespace

TEST(SolarTsis, TableMatchesTheSourceFileInWattsPerSquareMetreMicron)
{
    const std::vector<Sample> src = read_source();
    ASSERT_EQ(static_cast<int32_t>(src.size()), tsis_count());
    const double* wl = tsis_wl_um();
    // mW m-2 nm-1 and W m-2 um-1 are the same number.
    for (size_t i : {size_t{0}, size_t{3480}, size_t{5580}, size_t{12345}, src.size() - 1}) {
        EXPECT_DOUBLE_EQ(wl[i] * 1000.0, src[i].wl_nm) << i;
        EXPECT_EQ(tsis_irradiance()[i], static_cast<float>(src[i].irr)) << i;
        // The float wavelength lies a hair off the sample.
        EXPECT_NEAR(tsis_E0(static_cast<float>(wl[i])), src[i].irr, 2e-5 * src[i].irr) << i;
    }
    // Half-way between samples: the mean of the neighbours.
    const size_t k = 5580;  // 760.0 nm
    EXPECT_NEAR(tsis_E0(0.76005f), 0.5 * (src[k].irr + src[k + 1].irr), 2e-3 * src[k].irr);
    // Outside the table: the end values; NaN stays NaN.
    EXPECT_FLOAT_EQ(tsis_E0(0.1f), static_cast<float>(src.front().irr));
    EXPECT_FLOAT_EQ(tsis_E0(3.0f), static_cast<float>(src.back().irr));
    EXPECT_TRUE(std::isnan(tsis_E0(NAN)));

    // Integral over the table (W m-2) as documented for the file: 1325.74.
    double sum = 0.0;
    for (int32_t i = 0; i + 1 < tsis_count(); ++i)
        sum += 0.5 * (tsis_irradiance()[i] + tsis_irradiance()[i + 1]) * (wl[i + 1] - wl[i]);
    EXPECT_NEAR(sum, 1325.74, 0.1);
}

TEST(SolarTsis, BandMeanIsExactForFlatAndLinearSpectra)
{
    // Grid 400..500 every 0.1; bands that resolve the grid and bands
    // narrower than one sample (interpolated branch).
    const int32_t n = 1001;
    std::vector<float> flat(n, 1234.5f), line(n);
    for (int32_t i = 0; i < n; ++i) line[i] = static_cast<float>(2.0 * (400.0 + 0.1 * i) - 700.0);
    struct Case {
        double centre, fwhm;
    };
    for (const Case c :
         {Case{450.0, 10.0}, Case{450.03, 1.0}, Case{430.0, 0.05}, Case{470.07, 0.3}}) {
        EXPECT_NEAR(gaussian_band_mean(flat.data(), n, 400.0, 0.1, c.centre, c.fwhm), 1234.5, 1e-9)
            << c.centre << " " << c.fwhm;
        // A symmetric response inside the grid averages a straight line to its centre value.
        EXPECT_NEAR(gaussian_band_mean(line.data(), n, 400.0, 0.1, c.centre, c.fwhm),
                    2.0 * c.centre - 700.0, 1e-4)
            << c.centre << " " << c.fwhm;
    }
    EXPECT_TRUE(std::isnan(gaussian_band_mean(flat.data(), n, 400.0, 0.1, 450.0, 0.0)));
    EXPECT_TRUE(std::isnan(gaussian_band_mean(flat.data(), n, 400.0, 0.1, 900.0, 1.0)));
}

TEST(SolarTsis, BandE0)
{
    // No width: the centre value.
    EXPECT_EQ(tsis_band_E0(0.55f, 0.0f), tsis_E0(0.55f));
    EXPECT_EQ(tsis_band_E0(0.55f, -1.0f), tsis_E0(0.55f));
    // A 1 nm band at 550 nm is near the documented 1 nm mean, 1894.
    EXPECT_NEAR(tsis_band_E0(0.55f, 0.001f), 1894.0, 0.01 * 1894.0);
    // A narrow band tends to the interpolated value; a broad one smooths the
    // Fraunhofer lines (Ca II K at 393.4 nm lies far below its 10 nm mean).
    EXPECT_NEAR(tsis_band_E0(0.7605f, 1e-5f), tsis_E0(0.7605f), 1e-3 * tsis_E0(0.7605f));
    EXPECT_GT(tsis_band_E0(0.3934f, 0.01f), 1.5f * tsis_band_E0(0.3934f, 0.0002f));
}
