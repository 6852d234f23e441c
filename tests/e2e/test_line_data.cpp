// Line lists given at run time (line_data=): the gas leaves the band model,
// the provenance names it with its file, the LUT record holds the line data
// and bad files stop the run naming file and line.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/kit.h"

namespace {

class LineData : public kit::ProgramTest {
  protected:
    LineData() : ProgramTest("line_data", "", "") {}
};

// Strong water-vapour lines inside the 940 nm band (160-character records).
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

TEST_F(LineData, GasesOfTheListsAreDoneByLinesAndRecorded)
{
    const std::string rad = dir + "/rad.tif", lines = dir + "/h2o";
    const std::string grid = " aod=0.1 h2o=1.0,2.0";
    std::filesystem::create_directories(lines);
    std::ofstream(lines + "/01_test.par") << kWaterPar;
    auto r = kit::run(kit::exe("korvex-demo") +
                      " operation=create rows=2 cols=2 wl_min=920 wl_max=960 wl_step=5 "
                      "fwhm=5.5 output=" +
                      rad + grid);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string common = grid + " wl_min=900 wl_max=980 --overwrite input=" + rad;
    r = kit::run(kit::exe("korvex") + common + " output=" + dir + "/band.tif");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(kit::exe("korvex") + common + " output=" + dir + "/lines.tif lut=" + dir +
                 "/lines.lut line_data=" + lines);
    ASSERT_EQ(r.status, 0) << r.out;

    // Three lines instead of the whole band model: far more light at 940 nm.
    const kit::Cube b = kit::read_cube(dir + "/band.tif"), l = kit::read_cube(dir + "/lines.tif");
    ASSERT_EQ(b.bands, l.bands);
    int differ = 0;
    for (int k = 0; k < b.bands; ++k)
        if (std::fabs(b.at(k, 0, 0) - l.at(k, 0, 0)) > 1e-3) ++differ;
    EXPECT_GT(differ, 2);

    r = kit::run(kit::exe("mervane") + " map=" + dir + "/lines.tif operation=show");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"gas_absorption\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("01_test.par"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"line_data\""), std::string::npos) << r.out;
    r = kit::run(kit::exe("mervane") + " map=" + dir + "/band.tif operation=show");
    EXPECT_EQ(r.out.find("01_test.par"), std::string::npos) << r.out;

    // The LUT holds the line data it was made with.
    r = kit::run(kit::exe("korvex") + common + " output=" + dir + "/again.tif lut_in=" + dir +
                 "/lines.lut");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("line_data"), std::string::npos) << r.out;
    r = kit::run(kit::exe("korvex") + common + " output=" + dir + "/again.tif lut_in=" + dir +
                 "/lines.lut line_data=" + lines);
    EXPECT_EQ(r.status, 0) << r.out;

    // With the band model alone the lists are not used, and the run says so.
    r = kit::run(kit::exe("korvex") + common + " output=" + dir +
                 "/bands.tif absorption=bands line_data=" + lines);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("line_data= is not used"), std::string::npos) << r.out;

    // A bad record stops the run before anything is computed or written.
    std::ofstream(lines + "/02_bad.par") << " 11 10612.3415\n";
    r = kit::run(kit::exe("korvex") + common + " output=" + dir + "/bad.tif line_data=" + lines);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("02_bad.par:1: record of 14 characters"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.tif"));
}

// The point calculator and the demo generator take the same option: its
// lines change their band terms, its errors name the file and the line.
TEST_F(LineData, PointCalculatorAndDemoTakeTheLists)
{
    const std::string lines = dir + "/h2o";
    std::filesystem::create_directories(lines);
    std::ofstream(lines + "/01_test.par") << kWaterPar;
    // The two-way term of the 940 nm band (last column of its row).
    auto two_way = [](const std::string& out) {
        const size_t row = out.find("\n0.94,");
        EXPECT_NE(row, std::string::npos) << out;
        if (row == std::string::npos) return 0.0;
        const size_t end = out.find('\n', row + 1);
        const std::string r = out.substr(row + 1, end - row - 1);
        return std::stod(r.substr(r.rfind(',') + 1));
    };
    const std::string rt = kit::exe("korvex-rt") + " sza=30 table=bands wl=940 fwhm=5.5";
    auto r = kit::run(rt);
    ASSERT_EQ(r.status, 0) << r.out;
    const double bands = two_way(r.out);
    r = kit::run(rt + " line_data=" + lines);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("# line_data: "), std::string::npos) << r.out;
    // Three lines instead of the whole band model: far more light.
    EXPECT_GT(two_way(r.out), bands + 0.1);
    r = kit::run(kit::exe("korvex-rt") + " sza=30 table=lut wl=940 line_data=" + lines);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("line_data= is not used"), std::string::npos) << r.out;

    const std::string demo = kit::exe("korvex-demo") +
                             " operation=create rows=1 cols=3 wl_min=930 wl_max=950 wl_step=5 "
                             "fwhm=5.5 aod_val=0.1 h2o_val=2.0 output=";
    r = kit::run(demo + dir + "/band.tif");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run(demo + dir + "/lines.tif line_data=" + lines);
    ASSERT_EQ(r.status, 0) << r.out;
    const kit::Cube b = kit::read_cube(dir + "/band.tif"), l = kit::read_cube(dir + "/lines.tif");
    ASSERT_EQ(b.bands, l.bands);
    int brighter = 0;
    for (int k = 0; k < b.bands; ++k)
        if (l.at(k, 0, 0) > 1.05 * b.at(k, 0, 0)) ++brighter;
    EXPECT_GT(brighter, 1);

    std::ofstream(lines + "/02_bad.par") << " 11 10612.3415\n";
    for (const std::string& cmd :
         {rt + " line_data=" + lines, demo + dir + "/bad.tif line_data=" + lines}) {
        r = kit::run(cmd);
        EXPECT_NE(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("02_bad.par:1: record of 14 characters"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.tif"));
}
