// Outputs that other tools read in full: a netCDF cube to the CF
// conventions (as ncdump shows it), ENVI and COG cubes whose metadata stays
// in the file or its header, and a STAC item beside each cube on request.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/kit.h"
#include <nlohmann/json.hpp>

namespace {

const std::string GRID = " aod=0.05,0.2 h2o=1.0,3.0 wl_min=400 wl_max=1000 wl_step=100";
const std::string SIZE = " rows=6 cols=6";

class Outputs : public kit::ProgramTest {
  protected:
    Outputs() : ProgramTest("outputs", GRID, SIZE) {}
};

bool has_ncdump()
{
    return std::system("ncdump >/dev/null 2>&1 </dev/null; test $? -ne 127") == 0;
}

}  // namespace

// The netCDF cube and its uncertainty name what they hold with CF's
// standard names and units, the grid mapping "crs" carries its CF
// parameters and the WKT, the axes their units, the band widths are an
// auxiliary coordinate, and the file says what made it.  Format names are
// taken in any case, as GDAL takes them.
TEST_F(Outputs, NetcdfFollowsTheCfConventions)
{
    if (!has_ncdump()) GTEST_SKIP() << "ncdump (netcdf-bin) not installed";
    const std::string rad = dir + "/rad.tif", out = dir + "/refl.nc", unc = dir + "/unc.nc";
    auto r = demo(" fwhm=10 output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex("input=" + rad + " output=" + out + " -u uncertainty=" + unc + " format=NETCDF");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kit::run("ncdump -h " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {
             "float reflectance(wavelength, y, x) ;",
             "reflectance:units = \"1\" ;",
             "reflectance:long_name = \"surface reflectance\" ;",
             "reflectance:standard_name = \"surface_bidirectional_reflectance\" ;",
             "reflectance:coordinates = \"fwhm\" ;",
             "reflectance:grid_mapping = \"crs\" ;",
             "crs:grid_mapping_name = \"transverse_mercator\" ;",
             "crs:crs_wkt = \"PROJCS[",
             "x:standard_name = \"projection_x_coordinate\" ;",
             "x:units = \"m\" ;",
             "y:standard_name = \"projection_y_coordinate\" ;",
             "y:units = \"m\" ;",
             "double fwhm(wavelength) ;",
             "fwhm:units = \"nm\" ;",
             "wavelength:standard_name = \"radiation_wavelength\" ;",
             ":Conventions = \"CF-1.8\" ;",
             ":title = \"surface reflectance (korvex)\" ;",
             ":source = \"korvex ",
             ":references = \"Vermote, E. F. et al. (1997)",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find(":history = \""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" output=" + out), std::string::npos) << "history has the command";
    r = kit::run("ncdump -h " + unc);
    EXPECT_NE(r.out.find("reflectance:standard_name = "
                         "\"surface_bidirectional_reflectance standard_error\" ;"),
              std::string::npos)
        << r.out;
    // GDAL still reads the grid back.
    kit::Cube c = kit::read_cube(out);
    EXPECT_EQ(c.rows, 6);
}

// ENVI and COG cubes keep their band wavelengths and widths in the header
// or the TIFF tags, with no .aux.xml beside them; with stac=yes each cube
// gets an item with its bands in micrometres, its footprint and the run's
// provenance.
TEST_F(Outputs, EnviAndCogWithoutSideFilesAndStacItems)
{
    const std::string rad = dir + "/rad.tif";
    auto r = demo(" fwhm=10 output=" + rad);
    ASSERT_EQ(r.status, 0) << r.out;
    const struct {
        std::string out, format;
    } cases[] = {{dir + "/refl.img", "envi"}, {dir + "/refl.tif", "cog"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        r = korvex("input=" + rad + " output=" + c.out + " format=" + c.format + " stac=yes");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(kit::exists(c.out + ".aux.xml"));
        EXPECT_NE(r.out.find("STAC item written to <" + c.out + ".stac.json>"), std::string::npos)
            << r.out;
        std::ifstream in(c.out + ".stac.json");
        ASSERT_TRUE(in.good());
        const nlohmann::json item = nlohmann::json::parse(in);
        EXPECT_EQ(item["type"], "Feature");
        EXPECT_EQ(item["stac_version"], "1.0.0");
        EXPECT_EQ(item["id"], std::filesystem::path(c.out).filename().string());
        EXPECT_EQ(item["geometry"]["type"], "Polygon");
        ASSERT_EQ(item["bbox"].size(), 4u);
        const double west = item["bbox"][0], east = item["bbox"][2];
        EXPECT_LT(west, east);
        EXPECT_EQ(item["properties"]["proj:epsg"], 32633);
        EXPECT_EQ(item["properties"]["proj:shape"], nlohmann::json({6, 6}));
        const auto& bands = item["assets"]["data"]["eo:bands"];
        ASSERT_EQ(bands.size(), 7u);
        EXPECT_DOUBLE_EQ(bands[1]["center_wavelength"].get<double>(), 0.5);
        EXPECT_DOUBLE_EQ(bands[1]["full_width_half_max"].get<double>(), 0.01);
        EXPECT_EQ(item["assets"]["data"]["href"],
                  "./" + std::filesystem::path(c.out).filename().string());
        const auto& processing = item["properties"]["korvex:processing"]["korvex"];
        EXPECT_EQ(processing["source_radiance_map"], rad);
        EXPECT_TRUE(processing.contains("geometry_used"));
        EXPECT_NE(
            item["properties"]["korvex:provenance"]["command"].get<std::string>().find("stac=yes"),
            std::string::npos);
    }
    // Without the option there is none.
    r = korvex("input=" + rad + " output=" + dir + "/plain.tif");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(kit::exists(dir + "/plain.tif.stac.json"));
    EXPECT_FALSE(kit::exists(dir + "/plain.tif.aux.xml"));
}

// Every program says its version, korvex-demo included.
TEST_F(Outputs, EveryProgramPrintsItsVersion)
{
    for (const char* program : {"korvex", "mervane", "korvex-rt", "korvex-demo"}) {
        auto r = kit::run(kit::exe(program) + " --version");
        EXPECT_EQ(r.status, 0) << program;
        EXPECT_EQ(r.out.rfind(std::string(program) + " ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}
