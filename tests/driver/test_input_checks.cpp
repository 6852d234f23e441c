#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "driver/input_checks.h"

TEST(InputChecks, WavelengthRangeCoversEveryBandWithHalfAFwhm)
{
    double lo = 0.0, hi = 0.0;
    // 425 bands of 5 nm from 377 nm, FWHM 6 nm.
    std::vector<float> wl, fwhm;
    for (int i = 0; i < 425; ++i) {
        wl.push_back((377.0f + 5.0f * static_cast<float>(i)) / 1000.0f);
        fwhm.push_back(0.006f);
    }
    ASSERT_TRUE(band_wavelength_range(wl, fwhm, &lo, &hi));
    EXPECT_EQ(lo, 374.0);
    EXPECT_EQ(hi, 2500.0);
    // No FWHM: the centres themselves; a band without a centre is skipped.
    ASSERT_TRUE(band_wavelength_range({-1.0f, 0.4f, 2.5f}, {}, &lo, &hi));
    EXPECT_EQ(lo, 400.0);
    EXPECT_EQ(hi, 2500.0);
    // Never beyond what the tables cover.
    ASSERT_TRUE(band_wavelength_range({0.2f, 4.2f}, {0.01f, 0.01f}, &lo, &hi));
    EXPECT_EQ(lo, 250.0);
    EXPECT_EQ(hi, 4000.0);
    EXPECT_FALSE(band_wavelength_range({-1.0f}, {}, &lo, &hi));

    EXPECT_EQ(bands_outside_grid({0.38f, 0.4f, 2.5f, 2.51f, -1.0f}, 0.4f, 2.5f),
              (std::vector<int>{0, 3, 4}));
}

TEST(InputChecks, MedianSkipsValuesThatAreNotFinite)
{
    std::vector<double> v{3.0, NAN, 1.0, INFINITY, 2.0};
    EXPECT_EQ(median_of(v), 2.0);
    v = {4.0, 1.0, 3.0, 2.0};
    EXPECT_EQ(median_of(v), 2.5);
    v = {NAN};
    EXPECT_TRUE(std::isnan(median_of(v)));
}
