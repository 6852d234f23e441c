// Line-by-line transmittances of the band terms for a line set with H2O:
// the water-vapour cases against the lines computed at each amount itself,
// and the case without water against the set without H2O lines.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lut/band_sources.h"
#include "rt/atmosphere.h"
#include "rt/lines_io.h"

namespace {

// Strong water-vapour lines beside O2's 1.06 um band (160-character records).
const char* const kWaterPar =
    " 1110612.341500 2.100E-21 1.000E-02.09210.452  136.76170.74-.012100"
    "                                                                                             "
    "\n"
    " 1110633.901200 4.600E-22 1.000E-02.07120.371  508.81180.66-.008900"
    "                                                                                             "
    "\n"
    " 1210651.055500 8.800E-24 1.000E-02.08530.412   42.37170.77-.010200"
    "                                                                                             "
    "\n";

}  // namespace

TEST(BandLines, WaterCasesFollowTheAmountWithItsSelfBroadening)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("korvex_band_lines_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "01_h2o.par") << kWaterPar;
    LineSet set;
    ASSERT_EQ(line_set_read({dir.string()}, &set), "");
    std::filesystem::remove_all(dir);

    std::vector<LineInterval> iv;
    for (double nu = 10570.0; nu < 10700.0; nu += 5.0) iv.push_back({nu, 5.0});
    LineOptions opt;
    opt.lines = &set;
    const std::vector<double> scales{0.0, 0.4, 1.0, 1.7, 3.5};
    for (const float altitude : {1000.0f, 2.0f}) {
        std::vector<float> sun, two;
        ASSERT_EQ(band_line_transmittance_cases(ATM_TROPICAL, 0.0f, altitude, 0.8f, 0.95f, iv, opt,
                                                scales, &sun, &two),
                  0);
        ASSERT_EQ(sun.size(), scales.size() * iv.size());
        double deepest = 1.0;
        for (size_t k = 1; k < scales.size(); ++k) {
            std::vector<float> s1, t1;
            ASSERT_EQ(band_line_transmittance_cases(ATM_TROPICAL, 0.0f, altitude, 0.8f, 0.95f, iv,
                                                    opt, {scales[k]}, &s1, &t1),
                      0);
            // Amounts 9:1 apart, 5 cm-1 intervals holding line centres.
            for (size_t p = 0; p < iv.size(); ++p) {
                EXPECT_NEAR(sun[k * iv.size() + p], s1[p], 1.5e-4) << scales[k] << " " << iv[p].nu;
                EXPECT_NEAR(two[k * iv.size() + p], t1[p], 1.5e-4) << scales[k] << " " << iv[p].nu;
                deepest = std::min(deepest, double(t1[p]));
            }
        }
        EXPECT_LT(deepest, 0.5) << altitude;
        // Without water: the O2 lines alone, as the built-in set gives them.
        std::vector<float> s0, t0;
        ASSERT_EQ(band_line_transmittance_cases(ATM_TROPICAL, 0.0f, altitude, 0.8f, 0.95f, iv,
                                                LineOptions{}, {1.0}, &s0, &t0),
                  0);
        for (size_t p = 0; p < iv.size(); ++p) {
            EXPECT_EQ(sun[p], s0[p]) << iv[p].nu;
            EXPECT_EQ(two[p], t0[p]) << iv[p].nu;
        }
    }
}
