// Sensor products read without manual set-up, from small synthetic files
// with the products' structure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "products/products.h"
#include "raster/raster.h"

namespace {

// An orbital L1B radiance file: radiance(downtrack, crosstrack, bands) in
// uW cm-2 sr-1 nm-1, the band table in sensor_band_parameters, per-pixel
// coordinates in location.  Radiance = 100 * band + 10 * row + col.
void make_orbital_l1b(const std::string& path, int rows, int cols, int bands, bool location = true,
                      int table_bands = -1, float first_centre = 400.5f)
{
    // The default of -1 means the band table is as long as the cube. A test passes another length,
    // such as 7 for 6 bands, to get a table that cannot be matched one to one.
    if (table_bands < 0) table_bands = bands;
    // GDALGetDriverByName finds only registered drivers, so the initialisation has to come before
    // the lookup in the next statement.
    host_internal_gdal_init();
    GDALDatasetH ds =
        GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), path.c_str(), nullptr, nullptr);
    // ASSERT in a helper leaves the helper, not the test that called it. A file that could not be
    // made therefore shows up again in the caller, as a failed open.
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    // The last dimension varies fastest in the file, so the bands of one pixel lie next to each
    // other. This order is why the test expects HOST_INTERLEAVE_PIXEL after opening.
    GDALDimensionH d[3] = {
        GDALGroupCreateDimension(root, "downtrack", nullptr, nullptr, GUInt64(rows), nullptr),
        GDALGroupCreateDimension(root, "crosstrack", nullptr, nullptr, GUInt64(cols), nullptr),
        GDALGroupCreateDimension(root, "bands", nullptr, nullptr, GUInt64(bands), nullptr)};
    GDALExtendedDataTypeH f32 = GDALExtendedDataTypeCreate(GDT_Float32);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    GDALMDArrayH rad = GDALGroupCreateMDArray(root, "radiance", 3, d, f32, nullptr);
    ASSERT_NE(rad, nullptr);
    // One flat buffer in file order: row, then column, then band. With 4 columns and 6 bands, row
    // 1, column 2, band 3 is element (1 * 4 + 2) * 6 + 3 = 39 and holds 300 + 10 + 2 = 312. The
    // band index is 0-based here.
    std::vector<float> v(size_t(rows) * cols * bands);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int b = 0; b < bands; ++b)
                v[(size_t(r) * cols + c) * bands + b] = 100.0f * b + 10.0f * r + c;
    // The two null arguments after the counts in the write call ask for step 1 and a contiguous
    // buffer. The same start array is passed again for the 2-D arrays of the location group, where
    // its first two entries are read.
    GUInt64 start[3] = {0, 0, 0};
    size_t count[3] = {size_t(rows), size_t(cols), size_t(bands)};
    ASSERT_TRUE(GDALMDArrayWrite(rad, start, count, nullptr, nullptr, f32, v.data(), nullptr, 0));
    GDALAttributeH at = GDALMDArrayCreateAttribute(rad, "units", 0, nullptr, str, nullptr);
    GDALAttributeWriteString(at, "uW cm-2 sr-1 nm-1");
    GDALAttributeRelease(at);
    GDALMDArrayRelease(rad);
    GDALGroupH sbp = GDALGroupCreateGroup(root, "sensor_band_parameters", nullptr);
    // A dimension of the group's own, not the cube's "bands" dimension, so that the table can be
    // made longer or shorter than the cube.
    GDALDimensionH bd =
        GDALGroupCreateDimension(sbp, "bands", nullptr, nullptr, GUInt64(table_bands), nullptr);
    // Both tables share one loop and the first letter of the name selects the values. Centres rise
    // by 7.4 from the first, so with the default the sixth is 400.5 + 5 * 7.4 = 437.5. An infinite
    // first centre makes the whole table infinite, and -500 with 6 bands leaves all of it
    // negative.
    for (const char* name : {"wavelengths", "fwhm"}) {
        GDALMDArrayH a = GDALGroupCreateMDArray(sbp, name, 1, &bd, f32, nullptr);
        std::vector<float> w(static_cast<size_t>(table_bands));
        for (int b = 0; b < table_bands; ++b)
            w[size_t(b)] = name[0] == 'w' ? first_centre + 7.4f * b : 8.5f;
        size_t n = size_t(table_bands);
        GUInt64 s0 = 0;
        GDALMDArrayWrite(a, &s0, &n, nullptr, nullptr, f32, w.data(), nullptr, 0);
        GDALMDArrayRelease(a);
    }
    GDALDimensionRelease(bd);
    GDALGroupRelease(sbp);
    // Written before the early return below, so files with and without a location group both carry
    // the time.
    GDALAttributeH when =
        GDALGroupCreateAttribute(root, "time_coverage_start", 0, nullptr, str, nullptr);
    GDALAttributeWriteString(when, "2023-03-05T10:11:12+0000");
    GDALAttributeRelease(when);
    // This exit has to release the same handles as the end of the function, except those of the
    // location group, which do not exist yet. GDALClose comes last because it completes the file
    // on disk.
    if (!location) {
        for (GDALDimensionH x : d) GDALDimensionRelease(x);
        GDALExtendedDataTypeRelease(f32);
        GDALExtendedDataTypeRelease(str);
        GDALGroupRelease(root);
        GDALClose(ds);
        return;
    }
    GDALGroupH loc = GDALGroupCreateGroup(root, "location", nullptr);
    // Longitude = 10 + 0.01 * col + 0.002 * row, latitude = 45 - 0.01 * row
    // + 0.001 * col (float64, as delivered); pixel (0, 0) is fill.
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    // The second letter tells the names apart: 'o' in lon, 'a' in lat. The arrays are created with
    // 2 dimensions from the 3-entry list d, so they take downtrack and crosstrack and leave bands
    // out. Pixel (1, 2) gets longitude 10 + 0.02 + 0.002 = 10.022 and latitude 45 - 0.01 + 0.002 =
    // 44.992.
    for (const char* name : {"lon", "lat"}) {
        GDALMDArrayH a = GDALGroupCreateMDArray(loc, name, 2, d, f64, nullptr);
        // The no-data value is declared on the array, so that the -9999 put into pixel (0, 0)
        // below is marked as fill and not as a coordinate.
        GDALMDArraySetNoDataValueAsDouble(a, -9999.0);
        std::vector<double> x(size_t(rows) * cols);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                x[size_t(r) * cols + c] =
                    name[1] == 'o' ? 10.0 + 0.01 * c + 0.002 * r : 45.0 - 0.01 * r + 0.001 * c;
        // Overwrites the computed value after the loop. Tests that compare coordinates of these
        // files have to pick cells other than (0, 0).
        x[0] = -9999.0;
        size_t xcount[2] = {size_t(rows), size_t(cols)};
        GDALMDArrayWrite(a, start, xcount, nullptr, nullptr, f64, x.data(), nullptr, 0);
        GDALMDArrayRelease(a);
    }
    GDALExtendedDataTypeRelease(f64);
    // Elevation (m) = 1000 + 10 * row + col.
    GDALMDArrayH elev = GDALGroupCreateMDArray(loc, "elev", 2, d, f32, nullptr);
    // Elevation has no fill value: pixel (0, 0) is a valid 1000 although its longitude and
    // latitude are fill. The per-pixel geometry test relies on this when it exempts "dem" from the
    // NaN check.
    std::vector<float> e(size_t(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) e[size_t(r) * cols + c] = 1000.0f + 10.0f * r + c;
    size_t ecount[2] = {size_t(rows), size_t(cols)};
    GDALMDArrayWrite(elev, start, ecount, nullptr, nullptr, f32, e.data(), nullptr, 0);
    GDALMDArrayRelease(elev);
    GDALGroupRelease(loc);
    for (GDALDimensionH x : d) GDALDimensionRelease(x);
    GDALExtendedDataTypeRelease(f32);
    GDALExtendedDataTypeRelease(str);
    // The handles of arrays, groups and dimensions go before the dataset. The file can be opened
    // by the code under test only after GDALClose has written it out.
    GDALGroupRelease(root);
    GDALClose(ds);
}

// Its observation file: obs(downtrack, crosstrack, 11 bands) with fill
// value -9999.  View zenith = 2 * row + col, sun zenith 30 + row, sun
// azimuth 350 on even columns and 10 on odd ones (a mean direction of 0),
// slope 5, aspect 90, UTC time 10.5 h; pixel (0, 0) is fill.
void make_orbital_obs(const std::string& path, int rows, int cols)
{
    // Does not initialise the raster library itself. Its caller makes the radiance file first, and
    // make_orbital_l1b runs the initialisation, so the order of the two calls matters.
    GDALDatasetH ds =
        GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), path.c_str(), nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    // The band count is fixed because the values below are written by position, p[0] to p[10].
    const int bands = 11;
    GDALDimensionH d[3] = {
        GDALGroupCreateDimension(root, "downtrack", nullptr, nullptr, GUInt64(rows), nullptr),
        GDALGroupCreateDimension(root, "crosstrack", nullptr, nullptr, GUInt64(cols), nullptr),
        GDALGroupCreateDimension(root, "bands", nullptr, nullptr, GUInt64(bands), nullptr)};
    GDALExtendedDataTypeH f32 = GDALExtendedDataTypeCreate(GDT_Float32);
    GDALMDArrayH obs = GDALGroupCreateMDArray(root, "obs", 3, d, f32, nullptr);
    ASSERT_NE(obs, nullptr);
    GDALMDArraySetNoDataValueAsDouble(obs, -9999.0);
    // Filled with zeros first, because the loop sets ten of the eleven values: p[5] is not
    // assigned and stays 0 outside the fill pixel.
    std::vector<float> v(size_t(rows) * cols * bands, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // p points at the eleven consecutive values of one pixel, so p[n] is band n + 1 in the
            // 1-based numbering of the product facts. The sun zenith in p[4] is the one reported
            // as "/obs band 5".
            float* p = &v[(size_t(r) * cols + c) * bands];
            p[0] = 700000.0f;
            p[1] = 100.0f;
            p[2] = 2.0f * r + c;
            // The two azimuths lie on either side of north, 10 degrees each, so a plain average of
            // the numbers would point nearly south. This is what tells a mean of directions from a
            // mean of values.
            p[3] = c % 2 ? 10.0f : 350.0f;
            p[4] = 30.0f + r;
            p[6] = 5.0f;
            p[7] = 90.0f;
            p[8] = 0.9f;
            p[9] = 10.5f;
            p[10] = 1.0f;
            // Comes after the regular values so that it replaces all eleven. In a 5 by 4 scene it
            // leaves 19 valid pixels, the divisor used in the expected means.
            if (r == 0 && c == 0)
                for (int b = 0; b < bands; ++b) p[b] = -9999.0f;
        }
    GUInt64 start[3] = {0, 0, 0};
    size_t count[3] = {size_t(rows), size_t(cols), size_t(bands)};
    ASSERT_TRUE(GDALMDArrayWrite(obs, start, count, nullptr, nullptr, f32, v.data(), nullptr, 0));
    GDALMDArrayRelease(obs);
    for (GDALDimensionH x : d) GDALDimensionRelease(x);
    GDALExtendedDataTypeRelease(f32);
    GDALGroupRelease(root);
    GDALClose(ds);
}

}  // namespace

// Opens a complete radiance file twice, once as a cube for its size, layout and values, and once
// through host_product_facts for its band table, units and the place each fact was read from.
// Rows, columns and bands are all different numbers (5, 4, 6), so swapped dimensions cannot go
// unnoticed.
TEST(SensorProducts, OrbitalL1bRadianceOpensDowntrackByCrosstrack)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-l1b-XXXXXX";
    // mkdtemp writes the unique name over the six X characters in place, so it needs the string's
    // own writable buffer. After the call dir holds the real folder name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/L1B_RAD_scene.nc";
    make_orbital_l1b(path, 5, 4, 6);
    // Keeps the synthetic file small: its radiance payload is 5 * 4 * 6 floats, or 480 bytes, and
    // the rest is the container's own overhead.
    EXPECT_LT(std::filesystem::file_size(path), 40000u);

    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    ASSERT_NE(m, nullptr) << host_last_error();
    int rows, cols, bands;
    host_raster3d_size(m, &rows, &cols, &bands);
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(bands, 6);
    EXPECT_EQ(host_raster3d_interleave(m), HOST_INTERLEAVE_PIXEL);
    // Room for one band of 5 * 4 cells; the read call is given a bare pointer and no length.
    std::vector<float> band(20);
    // Band index 3 is 0-based, so the expected values start at 300. The comparison is exact
    // because the file holds small whole numbers, which a float represents without rounding.
    ASSERT_EQ(host_raster3d_read_band_f(m, 3, band.data()), 0) << host_last_error();
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(band[size_t(r) * 4 + c], 300.0f + 10.0f * r + c);
    host_raster3d_close(m);

    HostProductFacts f = host_product_facts(path.c_str());
    EXPECT_FALSE(f.product.empty());
    ASSERT_EQ(f.wavelength.size(), 6u);
    // The last centre is 400.5 + 5 * 7.4 = 437.5. The tolerance absorbs the rounding of 7.4 in
    // single precision.
    EXPECT_NEAR(f.wavelength[5], 437.5, 1e-4);
    EXPECT_NEAR(f.fwhm[0], 8.5, 1e-6);
    EXPECT_EQ(f.wavelength_units, "nm");
    EXPECT_EQ(f.radiance_units, "uW cm-2 sr-1 nm-1");
    // A source is given as file, colon, then the path of the array inside the file, so a user can
    // see where the wavelengths came from.
    EXPECT_EQ(f.sources["bands.wavelength"], path + ":/sensor_band_parameters/wavelengths");
    EXPECT_NE(f.georeferencing.find("location"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Without a location group the radiance still opens down the track by
// across it, not transposed by the raster library's own netCDF view; a band
// table that does not describe the cube's bands one to one is refused.
TEST(SensorProducts, OrbitalL1bWithoutLocationOrWithAnotherBandTable)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-l1bh-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // Each case makes one file and either opens it (refused is null) or names the start of the
    // expected message. Only the first case opens, to show that a missing location group alone is
    // no obstacle.
    const struct {
        const char* name;
        bool location;
        int table_bands;
        float first_centre;
        const char* refused;  // null: opens
    } cases[] = {
        {"no location group", false, 6, 400.5f, nullptr},
        {"longer band table", true, 7, 400.5f,
         "sensor_band_parameters/wavelengths holds 7 values for "
         "the 6 bands of radiance"},
        {"shorter band table", false, 5, 400.5f,
         "sensor_band_parameters/wavelengths holds 5 values"},
        {"infinite centres", false, 6, INFINITY,
         "sensor_band_parameters/wavelengths holds a value that is not a positive number"},
        {"negative centres", false, 6, -500.0f,
         "sensor_band_parameters/wavelengths holds a value that is not a positive number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of c from the start of the array is the case's index, 0 to 4, which gives
        // each case a file of its own.
        const std::string path = dir + "/L1B_RAD_" + std::to_string(&c - cases) + ".nc";
        make_orbital_l1b(path, 5, 4, 6, c.location, c.table_bands, c.first_centre);
        HostRaster3d* m = host_raster3d_open_old(path.c_str());
        if (c.refused) {
            EXPECT_EQ(m, nullptr);
            // The message must hold the file's path, a colon and the reason in one piece. The
            // entries may stop before the message ends: the shorter table's text leaves off after
            // "holds 5 values".
            EXPECT_NE(std::string(host_last_error()).find(path + ": " + c.refused),
                      std::string::npos)
                << host_last_error();
            continue;
        }
        ASSERT_NE(m, nullptr) << host_last_error();
        int rows, cols, bands;
        host_raster3d_size(m, &rows, &cols, &bands);
        EXPECT_EQ(rows, 5);
        EXPECT_EQ(cols, 4);
        EXPECT_EQ(bands, 6);
        std::vector<float> band(20);
        // Band 2 has values from 200 to 243. A cube opened transposed would already fail the size
        // checks above, and these values also catch one with the right size but the wrong cell
        // order.
        ASSERT_EQ(host_raster3d_read_band_f(m, 2, band.data()), 0) << host_last_error();
        for (int r = 0; r < 5; ++r)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(band[size_t(r) * 4 + k], 200.0f + 10.0f * r + k);
        host_raster3d_close(m);
    }
    std::filesystem::remove_all(dir);
}

// The observation file beside an orbital radiance file gives the per-pixel
// view geometry, slope and aspect, the radiance file's location group the
// elevation, and the scene's sun angles and time reach the product facts.
TEST(SensorProducts, OrbitalObservationFileServesPerPixelGeometry)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-obs-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The two names differ only in RAD and OBS. host_find_companion_maps gets just the radiance
    // path, so the observation file has to be found from that name.
    const std::string rad = dir + "/ORB_L1B_RAD_001_20230305T101112_01.nc";
    const std::string obs = dir + "/ORB_L1B_OBS_001_20230305T101112_01.nc";
    const int rows = 5, cols = 4;
    // The radiance file goes first: it initialises the raster library for both helpers, and its
    // location group supplies the elevation map.
    make_orbital_l1b(rad, rows, cols, 6);
    make_orbital_obs(obs, rows, cols);

    HostCompanionMaps m = host_find_companion_maps(rad.c_str());
    EXPECT_EQ(m.obs, obs);
    // Each map, read like a user's 2-D map: value at (row, col).
    const struct {
        const char* key;
        const std::string& name;
        float (*want)(int r, int c);
    } cases[] = {
        {"view_zenith", m.view_zenith, [](int r, int c) { return 2.0f * r + c; }},
        {"view_azimuth", m.view_azimuth, [](int, int) { return 100.0f; }},
        {"sun_zenith", m.sun_zenith, [](int r, int) { return 30.0f + r; }},
        {"sun_azimuth", m.sun_azimuth, [](int, int c) { return c % 2 ? 10.0f : 350.0f; }},
        {"slope", m.slope, [](int, int) { return 5.0f; }},
        {"aspect", m.aspect, [](int, int) { return 90.0f; }},
        {"dem", m.elevation, [](int r, int c) { return 1000.0f + 10.0f * r + c; }},
    };
    const RasterGrid grid = host_grid_of_map(rad.c_str());  // maps are read on the cube's cells
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_FALSE(c.name.empty());
        // c.name is passed on just as the lookup returned it, the way a map name given by a user
        // would be. The test only requires that it is not empty and that it opens on the cube's
        // grid.
        HostRaster2d* map = host_raster2d_open_old(c.name.c_str(), grid);
        ASSERT_NE(map, nullptr) << host_last_error();
        std::vector<double> row(static_cast<size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            ASSERT_EQ(host_raster2d_read_row(map, r, row.data()), 0);
            for (int k = 0; k < cols; ++k) {
                // Pixel (0, 0) is fill in every observation band and has to arrive as NaN, not as
                // -9999. The elevation array has no fill there, so for "dem" the regular value
                // 1000 is compared instead.
                if (r == 0 && k == 0 && std::string(c.key) != "dem")
                    EXPECT_TRUE(std::isnan(row[0]));  // the fill value
                else
                    EXPECT_EQ(row[size_t(k)], c.want(r, k)) << r << "," << k;
            }
        }
        host_raster2d_close(map);
    }

    HostProductFacts f = host_product_facts(rad.c_str());
    EXPECT_EQ(f.acquisition_time, "2023-03-05T10:11:12+0000");
    // Means over the 19 valid pixels.
    double sum = 0.0;
    // Row 0 contributes 3 pixels of 30 because (0, 0) is fill, rows 1 to 4 contribute 4 pixels
    // each of 31 to 34: 90 + 520 = 610, and 610 / 19 is about 32.1.
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < cols; ++k)
            if (r || k) sum += 30.0 + r;
    EXPECT_NEAR(f.geometry["sun_zenith_deg"], sum / 19.0, 1e-4);
    // Nine valid pixels have 350 and ten have 10, so the mean direction lies about half a degree
    // east of north, not at exactly 0. Taking the smaller of az and 360 - az accepts a result on
    // either side of north. The plain average would be 3250 / 19, about 171.
    const double az = f.geometry["sun_azimuth_deg"];
    EXPECT_LT(std::min(az, 360.0 - az), 1.0) << az;  // 350 and 10 average to north, not 180
    EXPECT_NEAR(f.geometry["utc_time_hours"], 10.5, 1e-6);
    // Each pixel's relative azimuth, |saa - vaa| folded into 0-180: 110 on
    // even columns, 90 on odd ones.
    EXPECT_NEAR(f.geometry["relative_azimuth_deg"], 1890.0 / 19.0, 1e-4);
    EXPECT_NEAR(f.geometry["view_azimuth_deg"], 100.0, 1e-4);
    EXPECT_EQ(f.sources["extended_metadata.geometry.sun_zenith_deg"],
              obs + ":/obs band 5 (scene mean)");

    // Without the observation file nothing is made up.
    std::filesystem::remove(obs);
    // The lookup is repeated on the same radiance file. Elevation must still be found, since it
    // comes from the location group, while the fields served by the observation file must be empty
    // and not filled with defaults.
    HostCompanionMaps alone = host_find_companion_maps(rad.c_str());
    EXPECT_TRUE(alone.obs.empty());
    EXPECT_TRUE(alone.view_azimuth.empty() && alone.view_zenith.empty() && alone.slope.empty() &&
                alone.aspect.empty() && alone.sun_zenith.empty() && alone.sun_azimuth.empty());
    EXPECT_FALSE(alone.elevation.empty());
    EXPECT_TRUE(host_product_facts(rad.c_str()).geometry.empty());
    std::filesystem::remove_all(dir);
}

// Outputs of a cube in sensor geometry carry the longitude and latitude of
// their cells (a file beside them that their geolocation metadata names, or
// netCDF coordinate variables): the raster library's geolocation
// transformer places the centre of the cell holding input cell (row, col)
// at that cell's longitude/latitude, whichever way up the format is read.
TEST(SensorProducts, OutputsOfASwathCarryTheirGeolocation)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-geoloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string rad = dir + "/ORB_L1B_RAD_001_20230305T101112_01.nc";
    const int rows = 5, cols = 4;
    make_orbital_l1b(rad, rows, cols, 6);
    OutputSpec target;
    // The grid is taken from the radiance file itself and reused for all formats. It is what links
    // an output, which is given only numbers here, to the longitude and latitude of its cells.
    target.grid = host_grid_of_map(rad.c_str());
    // Three cases leave the format empty, so only the ending of the file name sets them apart.
    // side_file is false for netCDF, which keeps the coordinates as variables in the same file.
    const struct {
        const char* name;
        const char* format;
        bool side_file;
    } cases[] = {
        {"r.tif", "", true}, {"c.tif", "COG", true}, {"r.bil", "", true}, {"r.nc", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostCubeFormat f;
        f.format = c.format;
        f.type = HOST_CUBE_FLOAT32;
        target.format = f;
        const std::string path = dir + "/" + c.name;
        HostRaster3d* m = host_raster3d_open_new(path.c_str(), rows, cols, 2, target);
        ASSERT_NE(m, nullptr) << host_last_error();
        std::vector<float> v(size_t(rows) * cols);
        // Each value names its own cell: index 14 is row 3, column 2 and holds 32. This works
        // because there are fewer than 10 columns, so row and column can be split again with / 10
        // and % 10.
        for (int i = 0; i < rows * cols; ++i) v[size_t(i)] = float(10 * (i / cols) + i % cols);
        for (int b = 0; b < 2; ++b) ASSERT_EQ(host_raster3d_write_band_f(m, b, v.data()), 0);
        // The output has to be closed before it is looked at: the side file and the reopened
        // dataset below are checked in their finished state.
        ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
        EXPECT_EQ(std::filesystem::exists(path + ".lonlat.tif"), c.side_file);

        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        ASSERT_NE(GDALGetMetadata(ds, "GEOLOCATION"), nullptr);
        // Asks for the geolocation arrays by name, so the transformer cannot be built from some
        // other georeferencing. With no destination dataset it yields longitude and latitude
        // directly.
        const char* opts[] = {"METHOD=GEOLOC_ARRAY", nullptr};
        void* t = GDALCreateGenImgProjTransformer2(ds, nullptr, const_cast<char**>(opts));
        ASSERT_NE(t, nullptr) << CPLGetLastErrorMsg();
        // These are positions in the opened dataset. If a format is read bottom up, another input
        // row lies there, so the expected coordinates are computed from the value read and not
        // from the position. None of the positions is in column 0, which keeps clear of the fill
        // pixel.
        for (auto [row, col] : {std::pair{3, 2}, std::pair{4, 3}, std::pair{2, 1}}) {
            // Pixel coordinates count from the outer corner of a cell, so half a cell is added to
            // reach its centre.
            double x = col + 0.5, y = row + 0.5, z = 0.0, value = 0.0;
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, col, row, 1, 1, &value, 1, 1,
                                   GDT_Float64, 0, 0),
                      CE_None);
            // A value of 32 means input row 3, column 2, for which longitude 10 + 0.02 + 0.006 =
            // 10.026 and latitude 45 - 0.03 + 0.002 = 44.972 are expected.
            const int r = int(value) / 10, k = int(value) % 10;
            int ok = 0;
            // FALSE selects the direction from source to destination, that is from pixel and line
            // to longitude and latitude. x and y are overwritten with the result, and ok reports
            // success for the single point.
            ASSERT_TRUE(GDALGenImgProjTransform(t, FALSE, 1, &x, &y, &z, &ok) && ok);
            EXPECT_NEAR(x, 10.0 + 0.01 * k + 0.002 * r, 1e-6) << r << "," << k;
            EXPECT_NEAR(y, 45.0 - 0.01 * r + 0.001 * k, 1e-6) << r << "," << k;
        }
        // The transformer was built from ds, so it is destroyed before the dataset is closed.
        GDALDestroyGenImgProjTransformer(t);
        GDALClose(ds);
    }
    std::filesystem::remove_all(dir);
}

namespace {

// Adds a geometry lookup table to an orbital radiance file: location/glt_x
// and glt_y (int32, map rows x map columns, fill -9999), the map
// geotransform and coordinate system as root attributes.  Null `gt` or an
// empty `wkt` leave them out.
void add_glt(const std::string& path, int map_rows, int map_cols, const std::vector<int>& x,
             const std::vector<int>& y, const double* gt, const std::string& wkt)
{
    // Opened for update through the multidimensional interface, because groups and arrays are
    // added to a file that make_orbital_l1b has already closed. The location group must exist, so
    // the file has to be made with its location data.
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_UPDATE, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    GDALGroupH loc = GDALGroupOpenGroup(root, "location", nullptr);
    ASSERT_NE(loc, nullptr);
    // The table has dimensions of its own, unrelated to the sensor's rows and columns: it is
    // indexed by map cell and holds sensor positions.
    GDALDimensionH d[2] = {
        GDALGroupCreateDimension(root, "ortho_y", nullptr, nullptr, GUInt64(map_rows), nullptr),
        GDALGroupCreateDimension(root, "ortho_x", nullptr, nullptr, GUInt64(map_cols), nullptr)};
    GDALExtendedDataTypeH i32 = GDALExtendedDataTypeCreate(GDT_Int32);
    // x and y must each hold map_rows * map_cols entries, row by row, since the write reads that
    // many through a bare pointer. The pairs carry pointers so the vectors are not copied.
    for (auto [name, v] : {std::pair{"glt_x", &x}, std::pair{"glt_y", &y}}) {
        GDALMDArrayH a = GDALGroupCreateMDArray(loc, name, 2, d, i32, nullptr);
        ASSERT_NE(a, nullptr);
        GDALMDArraySetNoDataValueAsDouble(a, -9999.0);
        GUInt64 start[2] = {0, 0};
        size_t count[2] = {size_t(map_rows), size_t(map_cols)};
        ASSERT_TRUE(
            GDALMDArrayWrite(a, start, count, nullptr, nullptr, i32, v->data(), nullptr, 0));
        GDALMDArrayRelease(a);
    }
    // Left out on null, which is how the refusal test gets a table without a geotransform.
    if (gt) {
        GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
        GUInt64 six = 6;
        GDALAttributeH at = GDALGroupCreateAttribute(root, "geotransform", 1, &six, f64, nullptr);
        // The raw write takes a size in bytes, not elements, and it has to cover all six doubles
        // of the attribute.
        GDALAttributeWriteRaw(at, gt, 6 * sizeof(double));
        GDALAttributeRelease(at);
        GDALExtendedDataTypeRelease(f64);
    }
    // An empty text leaves the attribute out altogether, so a product without a coordinate system
    // differs from one with an empty one.
    if (!wkt.empty()) {
        GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
        GDALAttributeH at = GDALGroupCreateAttribute(root, "spatial_ref", 0, nullptr, str, nullptr);
        GDALAttributeWriteString(at, wkt.c_str());
        GDALAttributeRelease(at);
        GDALExtendedDataTypeRelease(str);
    }
    GDALExtendedDataTypeRelease(i32);
    for (GDALDimensionH x : d) GDALDimensionRelease(x);
    GDALGroupRelease(loc);
    GDALGroupRelease(root);
    GDALClose(ds);
}

// Returns the coordinate system's text in the form add_glt writes as an attribute and the output
// check compares against. Should the export yield nothing, the result is an empty string, which
// add_glt takes as "leave it out".
std::string epsg_wkt(int code)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, code);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    std::string s = wkt ? wkt : "";
    // The export allocates the text and hands it to the caller, so it is copied into s first and
    // then released with the library's own CPLFree.
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    return s;
}

}  // namespace

// Outputs on the map grid of the product's geometry lookup table: every
// format and the 2-D maps take, at each map cell, the sensor cell the
// table names (1-based column and row; 0 for none, a cell named twice,
// a negative entry by its absolute value), on the table's geotransform and
// coordinate system, with no longitude/latitude file.
TEST(SensorProducts, OutputsOnTheGeometryLookupTableGrid)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-glt-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string rad = dir + "/ORB_L1B_RAD_001_20230305T101112_01.nc";
    const int rows = 5, cols = 4, map_rows = 4, map_cols = 3;
    make_orbital_l1b(rad, rows, cols, 6);
    // (x, y) of each map cell, row by row.
    const std::vector<int> gx = {1, 2, 0, 2, 3, 4, 0, 1, -2, 4, 4, 1};
    const std::vector<int> gy = {1, 1, 0, 1, 2, 5, 3, 5, -4, 4, 4, 2};
    // Cells of 30 by 30 with the rows running south, as the negative last entry says. The same
    // array later serves as the expected geotransform of each output.
    const double gt[6] = {500000.0, 30.0, 0.0, 5000000.0, 0.0, -30.0};
    const std::string utm = epsg_wkt(32632);
    add_glt(rad, map_rows, map_cols, gx, gy, gt, utm);
    OutputSpec target;
    target.grid = host_grid_of_map(rad.c_str());
    // Switches target.grid from sensor geometry to the map grid of the table. The result is the
    // text of a problem, so an empty string means success.
    ASSERT_EQ(host_grid_set_glt(target.grid, rad.c_str()), "");
    EXPECT_EQ(host_grid_geolocation(target.grid), "");  // no cell longitude/latitude on a map grid
    // The sensor cell value 10 * row + col, or none.
    auto want = [&](int i) {
        return gx[size_t(i)] == 0 || gy[size_t(i)] == 0
                   ? NAN
                   : 10.0 * (std::abs(gy[size_t(i)]) - 1) + (std::abs(gx[size_t(i)]) - 1);
    };
    // The data handed to the writers stays in sensor geometry, 20 cells, although the files hold
    // 12. Moving the values onto the map is the writers' task and is what check verifies.
    std::vector<float> v(size_t(rows) * cols);
    for (int i = 0; i < rows * cols; ++i) v[size_t(i)] = float(10 * (i / cols) + i % cols);
    // Reopens a finished output and compares its size, georeferencing and every cell of one band
    // with the table. The band number is 1-based. A failing ASSERT leaves only this lambda, and
    // the loop around it goes on to the next output.
    auto check = [&](const std::string& path, int band, bool integer) {
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(GDALGetRasterXSize(ds), map_cols);
        EXPECT_EQ(GDALGetRasterYSize(ds), map_rows);
        double got[6];
        ASSERT_EQ(GDALGetGeoTransform(ds, got), CE_None);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], gt[k], 1e-6) << k;
        // Coordinate systems are compared by meaning with OSRIsSame, since formats may store the
        // same system with different text.
        OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(ds));
        OGRSpatialReferenceH b = OSRNewSpatialReference(utm.c_str());
        EXPECT_TRUE(a && OSRIsSame(a, b)) << GDALGetProjectionRef(ds);
        OSRDestroySpatialReference(a);
        OSRDestroySpatialReference(b);
        GDALRasterBandH bh = GDALGetRasterBand(ds, band);
        std::vector<double> cells(size_t(map_rows) * map_cols);
        ASSERT_EQ(GDALRasterIO(bh, GF_Read, 0, 0, map_cols, map_rows, cells.data(), map_cols,
                               map_rows, GDT_Float64, 0, 0),
                  CE_None);
        // An empty map cell may read back as NaN or as the band's declared no-data value,
        // depending on the format. The integer map cannot hold NaN, so it has to use the second
        // way.
        int has = 0;
        const double nodata = GDALGetRasterNoDataValue(bh, &has);
        for (int i = 0; i < map_rows * map_cols; ++i) {
            const double w = want(i), c = cells[size_t(i)];
            if (std::isnan(w))
                EXPECT_TRUE(std::isnan(c) || (has && c == nodata)) << i << ": " << c;
            else
                EXPECT_EQ(c, integer ? std::round(w) : w) << i;
        }
        GDALClose(ds);
        EXPECT_FALSE(std::filesystem::exists(path + ".lonlat.tif"));
    };
    // The formats are asked for by name here, and only netCDF gets a matching ending: it is the
    // only name in the list that starts with a small n. The others share ".img", so the name's
    // ending does not reveal the format.
    for (const char* format : {"GTiff", "COG", "ENVI", "netCDF"}) {
        SCOPED_TRACE(format);
        HostCubeFormat f;
        f.format = format;
        f.type = HOST_CUBE_FLOAT32;
        target.format = f;
        const std::string path = dir + "/out_" + format + (format[0] == 'n' ? ".nc" : ".img");
        // The size passed is that of the sensor cube, 5 by 4, while check expects a file of 4 rows
        // by 3 columns.
        HostRaster3d* m = host_raster3d_open_new(path.c_str(), rows, cols, 2, target);
        ASSERT_NE(m, nullptr) << host_last_error();
        // The same values as double, so that band 0 goes through the float writer and band 1
        // through the double one. Both must place the cells alike.
        std::vector<double> dv(v.begin(), v.end());
        ASSERT_EQ(host_raster3d_write_band_f(m, 0, v.data()), 0);
        ASSERT_EQ(host_raster3d_write_band(m, 1, dv.data()), 0);
        ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
        for (int band : {1, 2}) check(path, band, false);
    }
    // 2-D maps, float and integer (as the quality mask), written row by row
    // in sensor geometry.
    for (HostDataType type : {HOST_FLOAT32, HOST_INT32}) {
        const std::string path = dir + "/map" + std::to_string(int(type)) + ".tif";
        HostRaster2d* m = host_raster2d_open_new(path.c_str(), type, target.grid);
        ASSERT_NE(m, nullptr) << host_last_error();
        // Rows are delivered in track order, and a map row may need cells from several of them:
        // the second map row takes its values from sensor rows 0, 1 and 4. The file can be checked
        // only after the close.
        for (int r = 0; r < rows; ++r) {
            std::vector<int32_t> row(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) row[size_t(c)] = 10 * r + c;
            ASSERT_EQ(type == HOST_INT32 ? host_raster2d_write_row_i(m, row.data())
                                         : host_raster2d_write_row_f(m, v.data() + r * cols),
                      0);
        }
        ASSERT_EQ(host_raster2d_close(m), 0) << host_last_error();
        check(path, 1, type == HOST_INT32);
    }

    // Tables that cannot place the outputs are refused, saying why.
    const struct {
        const char* why;
        std::vector<int> x, y;
        const double* gt;
        std::string wkt;
        const char* message;
    } refused[] = {
        {"a cell beyond the cube", {1, 5}, {1, 1}, gt, utm, "outside the 5 x 4 radiance"},
        {"no cell at all", {0, 0}, {0, 3}, gt, utm, "name no sensor cell"},
        {"no geotransform", {1, 2}, {1, 1}, nullptr, utm, "no usable map geotransform"},
        {"no coordinate system", {1, 2}, {1, 1}, gt, "", "no coordinate system"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        const std::string other = dir + "/ORB_L1B_RAD_002_20230305T101112_01.nc";
        make_orbital_l1b(other, rows, cols, 6);
        add_glt(other, 1, 2, c.x, c.y, c.gt, c.wkt);
        // A fresh grid for each case, so that the check of grid.glt below sees only what this call
        // did: after a refusal the grid must not be marked as using a table.
        RasterGrid grid = host_grid_of_map(other.c_str());
        const std::string problem = host_grid_set_glt(grid, other.c_str());
        EXPECT_FALSE(grid.glt);
        EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
        // rfind with position 0 tests for a prefix: the message has to start with the option and
        // the file it speaks of.
        EXPECT_EQ(problem.rfind("grid=glt: " + other, 0), 0u) << problem;
        // The next case creates its file under the same name and must start from a new one, not
        // from this one with its table already added.
        std::filesystem::remove(other);
    }
    // A product without a table.
    const std::string plain = dir + "/ORB_L1B_RAD_003_20230305T101112_01.nc";
    make_orbital_l1b(plain, rows, cols, 6);
    RasterGrid grid = host_grid_of_map(plain.c_str());
    EXPECT_NE(host_grid_set_glt(grid, plain.c_str()).find("carries no geometry lookup table"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

namespace {

// A product of GeoTIFF images and an XML metadata file.  Band k (XML
// numbering, 1-based) holds counts 100 * k + 10 * row + col, gain 0.01 * k,
// offset k.
void make_xml_product(const std::string& stem, const std::vector<std::vector<double>>& images,
                      bool georeferenced)
{
    const int rows = 3, cols = 4;
    // The sun elevation differs between the corner (50) and the centre (52.5), so the sun zenith
    // found later tells which of the two was used.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<level_X>\n"
        "<base><temporalCoverage><startTime>2023-06-01T09:30:00.000Z</startTime></"
        "temporalCoverage></base>\n"
        "<specific>\n"
        "<sunElevationAngle><upper_left>50</upper_left><center>52.5</center></sunElevationAngle>\n"
        "<sunAzimuthAngle><center>141</center></sunAzimuthAngle>\n"
        "<viewingZenithAngle><center>4.5</center></viewingZenithAngle>\n"
        "<viewingAzimuthAngle><center>100</center></viewingAzimuthAngle>\n"
        "<bandCharacterisation>\n";
    // Counts on across the images: with four bands in the first image, the first band of the
    // second is number 5. Counts, gains and offsets all derive from this number, so a band taken
    // from the wrong image or position gives visibly wrong radiance.
    int k = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        // A single image has the plain name. Of two, the first is VNIR and the second SWIR, so
        // images should hold at most two lists.
        const std::string name = stem + (images.size() == 1 ? "SPECTRAL_IMAGE.TIF"
                                         : i == 0           ? "SPECTRAL_IMAGE_VNIR.TIF"
                                                            : "SPECTRAL_IMAGE_SWIR.TIF");
        const int n = static_cast<int>(images[i].size());
        // Int16 is wide enough: the largest count in use, band 7 at row 2, column 3, is 723.
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), name.c_str(), cols, rows, n,
                                     GDT_Int16, nullptr);
        ASSERT_NE(ds, nullptr);
        // Without this call the image has no geotransform, and the test expects the product facts
        // to report "none" for georeferencing.
        if (georeferenced) {
            double gt[6] = {500000, 30, 0, 4000000, 0, -30};
            GDALSetGeoTransform(ds, gt);
        }
        for (int b = 1; b <= n; ++b) {
            ++k;
            std::vector<int16_t> v(size_t(rows) * cols);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    v[size_t(r) * cols + c] = static_cast<int16_t>(100 * k + 10 * r + c);
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, cols, rows, v.data(),
                                   cols, rows, GDT_Int16, 0, 0),
                      CE_None);
            // Bands listed out of order: the number counts, not the position.
            xml += "<bandID number=\"" + std::to_string(k) + "\"><wavelengthCenterOfBand>" +
                   std::to_string(images[i][size_t(b - 1)]) +
                   "</wavelengthCenterOfBand><FWHMOfBand>" + std::to_string(5.0 + k) +
                   "</FWHMOfBand><GainOfBand>" + std::to_string(0.01 * k) +
                   "</GainOfBand><OffsetOfBand>" + std::to_string(k) + "</OffsetOfBand></bandID>\n";
        }
        // Closed before the metadata is written, so that each image is complete on disk when the
        // product is opened.
        GDALClose(ds);
    }
    xml += "</bandCharacterisation>\n</specific>\n</level_X>\n";
    // The stem is shared by images and metadata, so the files of one product lie side by side and
    // differ only in the last part of the name.
    FILE* f = std::fopen((stem + "METADATA.XML").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(xml.c_str(), f);
    std::fclose(f);
}

}  // namespace

// The metadata file opens as one cube in ascending wavelength, counts
// turned into radiance with each band's gain and offset; the two images of
// an L1B product are merged, the VNIR bands inside the SWIR range left out,
// and the band table, angles and time reach the product facts with their
// sources.
TEST(SensorProducts, XmlMetadataProductOpensAsOneAscendingCube)
{
    // Called before the first product is made, because make_xml_product looks up the GeoTIFF
    // driver without initialising the library itself.
    host_internal_gdal_init();
    std::string dir = std::filesystem::temp_directory_path() / "korvex-xmlp-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The band lists go to make_xml_product, and order lists the bands that should remain. In the
    // first case SWIR starts at 910, so VNIR bands 3 (910) and 4 (950) go and bands 5 to 7 follow
    // 1 and 2. In the last, 950 lies beyond the 905 that starts the SWIR part, so band 2 goes.
    const struct {
        const char* name;
        const char* tile;
        std::vector<std::vector<double>> images;
        std::vector<int> order;  // XML band numbers of the cube, ascending wavelength
        bool georeferenced;
    } cases[] = {
        // VNIR reaches past the start of SWIR (910 nm): its 950 and 910 nm bands go.
        {"L1B", "DT0001", {{420, 600, 910, 950}, {910, 1500, 2200}}, {1, 2, 5, 6, 7}, false},
        {"L1C", "DT0001", {{430, 700, 1600}}, {1, 2, 3}, true},
        // One image, VNIR then SWIR numbering: the fall back from 950 to 905 nm.
        {"L1C", "DT0002", {{430, 950, 905, 1600}}, {1, 3, 4}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + c.tile);
        const std::string stem = dir + "/SAT01-" + c.name + "-" + c.tile + "_20230601T093000Z-";
        make_xml_product(stem, c.images, c.georeferenced);
        const std::string xml = stem + "METADATA.XML";
        HostRaster3d* m = host_raster3d_open_old(xml.c_str());
        ASSERT_NE(m, nullptr) << host_last_error();
        int rows, cols, bands;
        host_raster3d_size(m, &rows, &cols, &bands);
        // ASSERT and not EXPECT, since the band loop below indexes c.order by the cube's band
        // number and must not run past it.
        ASSERT_EQ(bands, static_cast<int>(c.order.size()));
        EXPECT_EQ(rows, 3);
        EXPECT_EQ(cols, 4);
        std::vector<float> band(12);
        for (int z = 0; z < bands; ++z) {
            ASSERT_EQ(host_raster3d_read_band_f(m, z, band.data()), 0) << host_last_error();
            // From position in the cube to XML band number, from which the count, gain and offset
            // follow. Band 2 at row 1, column 3 has count 213 and radiance 0.02 * 213 + 2 = 6.26.
            const int k = c.order[size_t(z)];
            for (int r = 0; r < 3; ++r)
                for (int col = 0; col < 4; ++col)
                    EXPECT_FLOAT_EQ(band[size_t(r) * 4 + col],
                                    float(0.01 * k * (100 * k + 10 * r + col) + k))
                        << z << " " << r << "," << col;
        }
        host_raster3d_close(m);

        HostProductFacts f = host_product_facts(xml.c_str());
        EXPECT_NE(f.product.find(c.name), std::string::npos) << f.product;
        ASSERT_EQ(f.wavelength.size(), c.order.size());
        EXPECT_TRUE(std::is_sorted(f.wavelength.begin(), f.wavelength.end()));
        // The width was written as 5 plus the band number, so the third value shows that widths
        // are reordered together with the centres: 5 + 5 = 10 for the merged L1B cube, where the
        // third band is number 5.
        EXPECT_NEAR(f.fwhm[2], 5.0 + c.order[2], 1e-9);
        EXPECT_EQ(f.radiance_units, "mW m-2 sr-1 nm-1");
        // Zenith is 90 minus the elevation at the scene centre, 90 - 52.5 = 37.5. The corner's 50
        // would give 40.
        EXPECT_NEAR(f.geometry["sun_zenith_deg"], 37.5, 1e-9);
        EXPECT_NEAR(f.geometry["sun_azimuth_deg"], 141.0, 1e-9);
        EXPECT_NEAR(f.geometry["view_zenith_deg"], 4.5, 1e-9);
        EXPECT_EQ(f.acquisition_time, "2023-06-01T09:30:00.000Z");
        const std::string from =
            xml + ":/level_X/specific/bandCharacterisation/bandID/wavelengthCenterOfBand";
        // Only the beginning is compared, because the source text may go on with a note about the
        // overlap, which is checked next.
        EXPECT_EQ(f.sources["bands.wavelength"].substr(0, from.size()), from);
        // The overlap must be mentioned exactly when bands were left out: 7 listed and 5 kept, or
        // 4 and 3, but not for the second case, where all 3 remain.
        size_t all = 0;
        for (const auto& image : c.images) all += image.size();
        EXPECT_EQ(f.sources["bands.wavelength"].find("overlap") != std::string::npos,
                  all > c.order.size())
            << f.sources["bands.wavelength"];
        EXPECT_EQ(f.georeferencing.rfind("none", 0) == 0, !c.georeferenced) << f.georeferencing;
    }
    // A metadata file whose images are missing is no cube.
    std::filesystem::remove(dir + "/SAT01-L1C-DT0001_20230601T093000Z-SPECTRAL_IMAGE.TIF");
    EXPECT_EQ(
        host_raster3d_open_old((dir + "/SAT01-L1C-DT0001_20230601T093000Z-METADATA.XML").c_str()),
        nullptr);
    std::filesystem::remove_all(dir);
}

namespace {

// An L1C product with three bands (counts 100 + k in band k) whose XML is
// `xml` with its "@BANDS@" replaced by the bands' entries, each from
// `band(k)`, and whose image is written with `driver` under `image`.
std::string make_l1c(const std::string& dir, const std::string& image, const char* driver,
                     const std::string& xml_text, const std::function<std::string(int)>& band,
                     int image_bands = 3)
{
    const std::string stem = dir + "/SAT01-L1C-DT0009_20230601T093000Z-";
    // Written by copy, as some formats (JPEG 2000) are only made that way.
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("MEM"), "", 2, 2, image_bands, GDT_Int16, nullptr);
    // EXPECT is used throughout this helper because the fatal ASSERT forms need a function that
    // returns void. The null dataset is therefore handled by an explicit return of an empty path.
    EXPECT_NE(ds, nullptr);
    if (!ds) return std::string();
    for (int b = 1; b <= image_bands; ++b) {
        // Cell 2, that is row 1, column 0, gets -1, which the metadata of one test declares as the
        // background count. The other three cells hold 100 plus the image's band number.
        int16_t v[4] = {int16_t(100 + b), int16_t(100 + b), int16_t(-1), int16_t(100 + b)};
        EXPECT_EQ(
            GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 2, 2, v, 2, 2, GDT_Int16, 0, 0),
            CE_None);
    }
    // The counts must come back unchanged for the radiance checks, so the JPEG 2000 copy is made
    // lossless. The options are handed only to that driver.
    const char* lossless[] = {"REVERSIBLE=YES", "QUALITY=100", nullptr};
    GDALDatasetH file = GDALCreateCopy(
        GDALGetDriverByName(driver), (stem + image).c_str(), ds, FALSE,
        std::string(driver) == "JP2OpenJPEG" ? const_cast<char**>(lossless) : nullptr, nullptr,
        nullptr);
    EXPECT_NE(file, nullptr) << image;
    if (file) GDALClose(file);
    GDALClose(ds);
    std::string bands;
    // The table gets three calls of band whatever image_bands is, so an image with fewer bands, or
    // a callback returning two entries, produces a table that differs from the image.
    for (int k = 1; k <= 3; ++k) bands += band(k);
    std::string xml = xml_text;
    // The 7 is the length of "@BANDS@". The text must contain the placeholder: otherwise find
    // returns npos and replace throws out_of_range.
    xml.replace(xml.find("@BANDS@"), 7, bands);
    const std::string path = stem + "METADATA.XML";
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fputs(xml.c_str(), f);
    std::fclose(f);
    return path;
}

// Writes one entry of the band table. Without arguments the centres are 700, 1000 and 1300 for k =
// 1 to 3, the gain is 0.5 and the offset 1. An empty argument means the default, so a test that
// wants a blank gain passes a space.
std::string xml_band(int k, const std::string& gain = "", const std::string& wl = "")
{
    return "<bandID number=\"" + std::to_string(k) + "\"><wavelengthCenterOfBand>" +
           (wl.empty() ? std::to_string(400 + 300 * k) : wl) +
           "</wavelengthCenterOfBand><FWHMOfBand>8</FWHMOfBand><GainOfBand>" +
           (gain.empty() ? "0.5" : gain) + "</GainOfBand><OffsetOfBand>1</OffsetOfBand></bandID>";
}

// Leaves level_X and specific open, so whoever appends the band table also has to close both. The
// angles are chosen for simple results: sun zenith 90 - 50 = 40, relative azimuth 140 - 20 = 120,
// and a negative off-nadir angle to show that the side does not matter.
const char* const XML_HEAD =
    "<?xml version=\"1.0\"?>\n<level_X><base><temporalCoverage><startTime>2023-06-01T09:30:00Z"
    "</startTime></temporalCoverage></base><specific>"
    "<sunElevationAngle><center>50</center></sunElevationAngle>"
    "<sunAzimuthAngle><center>140</center></sunAzimuthAngle>"
    "<acrossOffNadirAngle><center>-12.5</center></acrossOffNadirAngle>"
    "<sceneAzimuthAngle><center>20</center></sceneAzimuthAngle>";

}  // namespace

// As delivered: images as GeoTIFF, ".GEOTIFF", ENVI or JPEG 2000; the view
// zenith from the off-nadir angle across the track (to either side) and the
// view azimuth from the scene azimuth; the channel list naming the image's
// bands and the background count becoming no data.
TEST(SensorProducts, XmlProductAsDelivered)
{
    host_internal_gdal_init();
    // The number of entries in want is the band count the opened cube must have. It is 3 where the
    // image holds the whole table and 2 where the channel list picks two of its bands.
    const struct {
        const char* image;
        const char* driver;
        const char* extra;        // after the band table
        std::vector<float> want;  // radiance of band 1..n at a valid cell
        int image_bands;
    } cases[] = {
        {"SPECTRAL_IMAGE.TIF", "GTiff", "", {51.5f, 52.0f, 52.5f}, 3},
        {"SPECTRAL_IMAGE.GEOTIFF", "GTiff", "", {51.5f, 52.0f, 52.5f}, 3},
        {"SPECTRAL_IMAGE.BSQ", "ENVI", "", {51.5f, 52.0f, 52.5f}, 3},
        {"SPECTRAL_IMAGE.JP2", "JP2OpenJPEG", "", {51.5f, 52.0f, 52.5f}, 3},
        // The image holds bands 3 and 1 of the table, in that order.
        {"SPECTRAL_IMAGE.TIF",
         "GTiff",
         "<vnirProductQuality><expectedChannelsList>3, 1</expectedChannelsList>"
         "</vnirProductQuality>",
         {51.5f, 52.0f},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.extra);
        // JPEG 2000 support is optional in the raster library. A build without the driver passes
        // over that case and does not fail.
        if (!GDALGetDriverByName(c.driver)) continue;
        // A new folder for each case, because make_l1c uses one fixed stem: an image left by the
        // case before would otherwise lie beside the new metadata.
        std::string dir = std::filesystem::temp_directory_path() / "korvex-xmld-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        const std::string xml = make_l1c(
            dir, c.image, c.driver,
            std::string(XML_HEAD) + "<bandCharacterisation>@BANDS@</bandCharacterisation>" +
                c.extra + "<backgroundValue>-1</backgroundValue></specific></level_X>\n",
            [](int k) { return xml_band(k); }, c.image_bands);
        HostRaster3d* m = host_raster3d_open_old(xml.c_str());
        ASSERT_NE(m, nullptr) << host_last_error();
        int rows, cols, bands;
        host_raster3d_size(m, &rows, &cols, &bands);
        ASSERT_EQ(bands, static_cast<int>(c.want.size()));
        // Counts become 0.5 * count + 1, for example 0.5 * 101 + 1 = 51.5. With the channel list
        // "3, 1", image band 1 is table band 3 at 1300 nm and image band 2 is table band 1 at 700
        // nm, so the cube starts with count 102.
        for (int z = 0; z < bands; ++z) {
            float v[4];
            ASSERT_EQ(host_raster3d_read_band_f(m, z, v), 0) << host_last_error();
            // Cell 2 holds the background count.
            EXPECT_TRUE(std::isnan(v[2])) << z;
            // Ascending wavelength: with the channel list, image band 2
            // (table band 1, gain 0.5, offset 1, count 102) comes first.
            const float count = c.image_bands == 2 ? (z == 0 ? 102.0f : 101.0f) : 101.0f + z;
            EXPECT_FLOAT_EQ(v[0], 0.5f * count + 1.0f) << z;
        }
        host_raster3d_close(m);
        HostProductFacts f = host_product_facts(xml.c_str());
        // The metadata gives -12.5 across the track. A zenith angle has no side, so its absolute
        // value is expected.
        EXPECT_NEAR(f.geometry["view_zenith_deg"], 12.5, 1e-9);
        EXPECT_NEAR(f.geometry["view_azimuth_deg"], 20.0, 1e-9);
        EXPECT_NEAR(f.geometry["relative_azimuth_deg"], 120.0, 1e-9);
        EXPECT_NEAR(f.geometry["sun_zenith_deg"], 40.0, 1e-9);
        EXPECT_NE(
            f.sources["extended_metadata.geometry.view_zenith_deg"].find("acrossOffNadirAngle"),
            std::string::npos);
        std::filesystem::remove_all(dir);
    }
}

// A product that cannot be used as it is stops with what is wrong and where,
// instead of a cube with wrong radiance or wavelengths.
TEST(SensorProducts, XmlProductInconsistenciesAreRefusedByName)
{
    host_internal_gdal_init();
    // head and tail enclose the band table. A case with text of its own in extra replaces the
    // tail, so that text must begin by closing bandCharacterisation and end by closing the other
    // two elements.
    const std::string tail = "</bandCharacterisation></specific></level_X>\n";
    const std::string head = std::string(XML_HEAD) + "<bandCharacterisation>";
    // Each case spoils one thing, mostly in a single band, so the band number in the message can
    // be checked too. "1.0e-2x" starts with a valid number and must still be refused, so the whole
    // text has to be parsed. In the table longer than the image, the third call returns entries 3
    // and 4.
    const struct {
        const char* what;
        std::function<std::string(int)> band;
        std::string extra;  // replaces the band table's closing
        const char* want;
    } cases[] = {
        {"NaN gain", [](int k) { return xml_band(k, k == 2 ? "nan" : ""); }, "",
         "band 2: GainOfBand <nan> is not a positive number"},
        {"infinite gain", [](int k) { return xml_band(k, k == 2 ? "inf" : ""); }, "",
         "band 2: GainOfBand <inf>"},
        {"empty gain", [](int k) { return xml_band(k, k == 1 ? " " : ""); }, "",
         "band 1: GainOfBand"},
        {"text gain", [](int k) { return xml_band(k, k == 3 ? "1.0e-2x" : ""); }, "",
         "band 3: GainOfBand <1.0e-2x>"},
        {"negative gain", [](int k) { return xml_band(k, k == 3 ? "-0.5" : ""); }, "",
         "band 3: GainOfBand <-0.5> is not a positive number"},
        {"text centre", [](int k) { return xml_band(k, "", k == 2 ? "n/a" : ""); }, "",
         "band 2: wavelengthCenterOfBand <n/a>"},
        {"duplicate number", [](int k) { return xml_band(k == 3 ? 2 : k); }, "",
         "band number 2 appears twice"},
        {"table longer than the image",
         [](int k) { return xml_band(k) + (k == 3 ? xml_band(4) : ""); }, "",
         "the images hold 3 bands, specific/bandCharacterisation 4"},
        {"channel list naming a band the table lacks", [](int k) { return xml_band(k); },
         "</bandCharacterisation><expectedChannelsList>1,2,7</expectedChannelsList>"
         "</specific></level_X>\n",
         "expectedChannelsList names band 7"},
        {"channel list that is not one", [](int k) { return xml_band(k); },
         "</bandCharacterisation><expectedChannelsList>all</expectedChannelsList>"
         "</specific></level_X>\n",
         "expectedChannelsList <all> is not a list of band numbers"},
        // Each list alone is a valid range: together they would take more
        // memory than any product's bands.
        {"channel lists naming more bands than any product has", [](int k) { return xml_band(k); },
         "</bandCharacterisation><expectedChannelsList>1-60000</expectedChannelsList>"
         "<expectedChannelsList>1-60000</expectedChannelsList></specific></level_X>\n",
         "the expectedChannelsList elements name more than 100000 bands"},
        {"background that is no number", [](int k) { return xml_band(k); },
         "</bandCharacterisation><backgroundValue>none</backgroundValue></specific></level_X>\n",
         "backgroundValue <none> is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The products all have the same file names, so each case gets a folder of its own.
        std::string dir = std::filesystem::temp_directory_path() / "korvex-xmlh-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        const std::string xml =
            make_l1c(dir, "SPECTRAL_IMAGE.TIF", "GTiff",
                     head + "@BANDS@" + (c.extra.empty() ? tail : c.extra), c.band);
        EXPECT_EQ(host_raster3d_open_old(xml.c_str()), nullptr);
        // Read right after the failed open, before any other call can put a different message in
        // its place.
        const std::string err = host_last_error();
        // Path and reason are looked for separately, since the message may place further words,
        // such as the element's path, between them.
        EXPECT_NE(err.find(xml + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        std::filesystem::remove_all(dir);
    }
}

namespace {

// Stores the values as a one-dimensional attribute, so a single number such as a scale factor
// becomes an array of length 1. Each HDF5 handle opened here is closed again, as they are not
// released on their own.
void put_attribute(hid_t loc, const char* name, const std::vector<float>& v)
{
    hsize_t n = v.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t a = H5Acreate2(loc, name, H5T_NATIVE_FLOAT, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_FLOAT, v.data());
    H5Aclose(a);
    H5Sclose(space);
}

// How a synthetic swath product is laid out.
struct SwathLayout {
    // Cubes stored (cols, bands, rows): dimension 0 across the track, as
    // the HDF-EOS structure metadata says; else (rows, bands, cols).
    bool across_first = false;
    // When false, no StructMetadata.0 is written, and nothing in the file tells which dimension
    // runs along the track.
    bool structure_metadata = true;
    bool geolocation = true;
    bool saturation = false;  // VNIR: pixel (1, 2) in every band; SWIR: (0, 0) in band 0
    // Root attributes written instead of the regular ones.
    std::map<std::string, std::vector<float>> replace;
};

// An HDF5 swath product: VNIR and SWIR cubes of uint16 counts under
// HDFEOS/SWATHS/PRS_L1_HCO/Data Fields, band tables in descending
// wavelength as root attributes, per-pixel latitude/longitude in the
// geolocation fields.  Count of band b of cube k at (row r along the track,
// col c across it) = 1000 * (k + 1) + 100 * b + 10 * r + c; longitude
// 10 + 0.01 c + 0.002 r, latitude 45 - 0.01 r + 0.001 c.
void make_swath_product(const std::string& path, int rows, int cols, const std::vector<float> cw[2],
                        const std::vector<float> flags[2], const float scale[2],
                        const float offset[2], const SwathLayout& layout = {})
{
    hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Datasets are created by their full path, several groups deep. This property list makes HDF5
    // create the missing groups on the way, without which each H5Dcreate2 below would fail.
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    // The lengths of the first and last stored dimension; the bands lie between them. For 3 rows
    // and 4 columns the cube is (3, bands, 4), or (4, bands, 3) when stored across the track
    // first.
    const int d0 = layout.across_first ? cols : rows, d2 = layout.across_first ? rows : cols;
    // Writes one dataset whose contents come from value(band, row, col). Passing 0 bands gives a
    // 2-D dataset, as the geolocation fields need. The function's return type must match the HDF5
    // type passed, since the buffer is written with that type for both memory and file.
    auto write = [&](const std::string& name, hid_t type, int bands, auto value) {
        std::vector<hsize_t> dims = {hsize_t(d0), hsize_t(d2)};
        if (bands > 0) dims.insert(dims.begin() + 1, hsize_t(bands));
        hid_t space = H5Screate_simple(int(dims.size()), dims.data(), nullptr);
        hid_t d = H5Dcreate2(f, name.c_str(), type, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(d, 0);
        using T = decltype(value(0, 0, 0));
        std::vector<T> v;
        // The buffer is filled in storage order, last dimension fastest. Only the translation from
        // (i, j) to row and column depends on the layout, so value is always asked in terms of the
        // track.
        for (int i = 0; i < d0; ++i)
            for (int b = 0; b < std::max(bands, 1); ++b)
                for (int j = 0; j < d2; ++j) {
                    const int r = layout.across_first ? j : i, c = layout.across_first ? i : j;
                    v.push_back(value(b, r, c));
                }
        H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
        H5Dclose(d);
        H5Sclose(space);
    };
    const std::string fields = "/HDFEOS/SWATHS/PRS_L1_HCO/Data Fields/";
    const char* tags[2] = {"Vnir", "Swir"};
    // k is 0 for VNIR and 1 for SWIR throughout. The cube's band count comes from cw, not from the
    // attributes, so replacing an attribute below can make the table disagree with the cube.
    for (int k = 0; k < 2; ++k) {
        const int bands = static_cast<int>(cw[k].size());
        // The thousands digit gives the cube, the hundreds the band. SWIR band 3 at row 2, column
        // 1 is 2000 + 300 + 20 + 1 = 2321, well within 16 bits.
        write(fields + (k ? "SWIR_Cube" : "VNIR_Cube"), H5T_NATIVE_USHORT, bands,
              [k](int b, int r, int c) {
                  return static_cast<uint16_t>(1000 * (k + 1) + 100 * b + 10 * r + c);
              });
        if (layout.saturation)
            write(fields + (k ? "SWIR_SAT_MASK" : "VNIR_SAT_MASK"), H5T_NATIVE_UCHAR, bands,
                  [k](int b, int r, int c) {
                      return static_cast<unsigned char>(k == 0 ? (r == 1 && c == 2)
                                                               : (b == 0 && r == 0 && c == 0));
                  });
        if (layout.geolocation) {
            const std::string geo = std::string("/HDFEOS/SWATHS/PRS_L1_HCO/Geolocation Fields/");
            const std::string tag = k ? "SWIR" : "VNIR";
            write(geo + "Longitude_" + tag, H5T_NATIVE_DOUBLE, 0,
                  [](int, int r, int c) { return 10.0 + 0.01 * c + 0.002 * r; });
            write(geo + "Latitude_" + tag, H5T_NATIVE_DOUBLE, 0,
                  [](int, int r, int c) { return 45.0 - 0.01 * r + 0.001 * c; });
        }
        // The regular attributes of this cube. The widths are 10 for VNIR and 11 for SWIR, which
        // shows in the joined table which cube a band came from.
        std::map<std::string, std::vector<float>> attrs = {
            {std::string("List_Cw_") + tags[k], cw[k]},
            {std::string("List_Fwhm_") + tags[k], std::vector<float>(cw[k].size(), 10.0f + k)},
            {std::string("List_Cw_") + tags[k] + "_Flags", flags[k]},
            {std::string("ScaleFactor_") + tags[k], {scale[k]}},
            {std::string("Offset_") + tags[k], {offset[k]}}};
        // Both cubes see the same replacements and take only the names that belong to them, so an
        // attribute meant for Vnir leaves Swir as it was. A name that neither has is ignored.
        for (const auto& [name, v] : layout.replace)
            if (attrs.count(name)) attrs[name] = v;
        for (const auto& [name, v] : attrs) put_attribute(f, name.c_str(), v);
    }
    if (layout.structure_metadata) {
        // The names are listed in storage order, so they change together with d0 and d2. They are
        // the only place where the file states which dimension is the track.
        const std::string dims = layout.across_first ? "(\"nCross\",\"nBands\",\"nTrack\")"
                                                     : "(\"nTrack\",\"nBands\",\"nCross\")";
        std::string odl = "GROUP=SwathStructure\n\tGROUP=SWATH_1\n\t\tSwathName=\"PRS_L1_HCO\"\n";
        for (const char* field : {"VNIR_Cube", "SWIR_Cube"})
            odl += std::string("\t\t\tOBJECT=DataField_1\n\t\t\t\tDataFieldName=\"") + field +
                   "\"\n\t\t\t\tDataType=H5T_NATIVE_UINT16\n\t\t\t\tDimList=" + dims +
                   "\n\t\t\tEND_OBJECT=DataField_1\n";
        odl += "\tEND_GROUP=SWATH_1\nEND_GROUP=SwathStructure\nEND\n";
        hid_t t = H5Tcopy(H5T_C_S1);
        // H5T_C_S1 is a string of one character. The type is enlarged to hold the whole text and
        // its terminating zero, and written as a single scalar value.
        H5Tset_size(t, odl.size() + 1);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t d = H5Dcreate2(f, "/HDFEOS INFORMATION/StructMetadata.0", t, space, lcpl, H5P_DEFAULT,
                             H5P_DEFAULT);
        ASSERT_GE(d, 0);
        H5Dwrite(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, odl.c_str());
        H5Dclose(d);
        H5Sclose(space);
        H5Tclose(t);
    }
    put_attribute(f, "Sun_zenith_angle", {41.5f});
    put_attribute(f, "Sun_azimuth_angle", {152.0f});
    H5Pclose(lcpl);
    H5Fclose(f);
}

// Descending in each cube.  VNIR: 980 (in the overlap, beyond the first
// SWIR centre), 700, 550, 0 (no centre), 420.  SWIR: 2400, 1600, 960, 930.
// The flags mark the band without a centre, and the overlap as the
// products are delivered (usable in both cubes).
const std::vector<float> SWATH_CW[2] = {{980, 700, 550, 0, 420}, {2400, 1600, 960, 930}};
// Same order as the centres: the 0 stands at the VNIR band whose centre is 0.
const std::vector<float> SWATH_FLAGS[2] = {{1, 1, 1, 0, 1}, {1, 1, 1, 1}};
// Used as count / scale - offset. VNIR band 4 at pixel (0, 0) has count 1400 and radiance 1400 /
// 100 - 0.5 = 13.5; SWIR band 0 has 2000 / 200 - 0 = 10.
const float SWATH_SCALE[2] = {100.0f, 200.0f}, SWATH_OFFSET[2] = {0.5f, 0.0f};
// (cube, band index) of each band of the joined cube.
const std::vector<std::pair<int, int>> SWATH_JOINED = {{0, 4}, {0, 2}, {0, 1}, {1, 3},
                                                       {1, 2}, {1, 1}, {1, 0}};

}  // namespace

// The two cubes of a swath product open as one, in ascending wavelength,
// rows along the track whichever way the cubes are stored, every
// wavelength once: the band without a centre and the VNIR bands at or
// beyond the first SWIR centre are left out.  Counts become radiance as
// count / scale - offset; saturated samples become null, counted in one
// warning per cube.
TEST(SensorProducts, SwathProductJoinsItsTwoCubesInAscendingWavelength)
{
    host_internal_gdal_init();
    std::string dir = std::filesystem::temp_directory_path() / "korvex-swath-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const int rows = 3, cols = 4;
    // Storage order, structure metadata and saturation are varied so that saturation is met with
    // both layouts, and the missing metadata comes with cubes stored across the track first.
    const struct {
        const char* name;
        bool across_first, structure_metadata, saturation;
    } cases[] = {{"along", false, true, false},
                 {"across", true, true, true},
                 {"no-track-names", true, false, false},
                 {"saturated", false, true, true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string path = dir + "/PRS_L1_STD_OFFL_" + t.name + ".he5";
        SwathLayout layout;
        layout.across_first = t.across_first;
        layout.structure_metadata = t.structure_metadata;
        layout.saturation = t.saturation;
        make_swath_product(path, rows, cols, SWATH_CW, SWATH_FLAGS, SWATH_SCALE, SWATH_OFFSET,
                           layout);
        EXPECT_LT(std::filesystem::file_size(path), 30000u);
        // This file is stored across the track first but does not say so. Only the statement about
        // the assumed axis is checked, and the size and value checks are passed over, as they
        // expect rows along the track.
        if (!t.structure_metadata) {
            // Without structure metadata the cubes' dimensions carry no
            // track names: taken along the track, and the facts say so.
            HostProductFacts f = host_product_facts(path.c_str());
            EXPECT_NE(f.sources["cube_axes"].find("dimension 0 taken along the track"),
                      std::string::npos)
                << f.sources["cube_axes"];
            continue;
        }
        // Only the opening is captured, so the warnings looked for below have to be issued by then
        // and not while bands are read.
        testing::internal::CaptureStderr();
        HostRaster3d* m = host_raster3d_open_old(path.c_str());
        const std::string warned = testing::internal::GetCapturedStderr();
        ASSERT_NE(m, nullptr) << host_last_error();
        int r0, c0, bands;
        host_raster3d_size(m, &r0, &c0, &bands);
        EXPECT_EQ(r0, rows);
        EXPECT_EQ(c0, cols);
        ASSERT_EQ(bands, static_cast<int>(SWATH_JOINED.size()));
        std::vector<float> band(size_t(rows) * cols);
        for (int z = 0; z < bands; ++z) {
            ASSERT_EQ(host_raster3d_read_band_f(m, z, band.data()), 0) << host_last_error();
            // Cube and band index behind position z of the joined cube: z = 0 is VNIR band 4 at
            // 420 nm, and z = 6 is SWIR band 0 at 2400 nm.
            const auto [k, b] = SWATH_JOINED[size_t(z)];
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    // The formula used by make_swath_product, in track coordinates, so one
                    // expectation serves both storage orders.
                    const double count = 1000 * (k + 1) + 100 * b + 10 * r + c;
                    // VNIR is masked at (1, 2) in every band, SWIR at (0, 0) only in band 0, which
                    // ends up last in the joined cube.
                    const bool saturated =
                        t.saturation && (k == 0 ? r == 1 && c == 2 : b == 0 && r == 0 && c == 0);
                    const float got = band[size_t(r) * cols + c];
                    if (saturated)
                        EXPECT_TRUE(std::isnan(got)) << z << " " << r << "," << c;
                    else
                        EXPECT_FLOAT_EQ(got,
                                        float(count * (1.0 / SWATH_SCALE[k]) - SWATH_OFFSET[k]))
                            << z << " " << r << "," << c;
                }
        }
        host_raster3d_close(m);
        // The mask marks five VNIR bands, but 980 and the band without a centre are not part of
        // the cube, so 3 samples are counted. They all fall in one pixel.
        if (t.saturation) {
            // Kept bands: VNIR 420, 550, 700 at pixel (1, 2); SWIR 2400 at (0, 0).
            EXPECT_NE(warned.find("VNIR_Cube: 3 saturated samples in 1 pixels"), std::string::npos)
                << warned;
            EXPECT_NE(warned.find("SWIR_Cube: 1 saturated samples in 1 pixels"), std::string::npos)
                << warned;
        } else {
            EXPECT_EQ(warned.find("saturated"), std::string::npos) << warned;
        }

        HostProductFacts f = host_product_facts(path.c_str());
        // Exact comparison works because whole numbers of this size survive the step from float to
        // double. The list lacks 980, at or beyond the first SWIR centre of 930, and the 0 of the
        // band without a centre.
        EXPECT_EQ(f.wavelength, (std::vector<double>{420, 550, 700, 930, 960, 1600, 2400}));
        EXPECT_EQ(f.fwhm, (std::vector<double>{10, 10, 10, 11, 11, 11, 11}));
        EXPECT_EQ(f.radiance_units, "W m-2 sr-1 um-1");
        EXPECT_NEAR(f.geometry["sun_zenith_deg"], 41.5, 1e-5);
        EXPECT_NE(f.sources["bands.wavelength"].find("overlap from 930 nm: the 1 VNIR bands"),
                  std::string::npos)
            << f.sources["bands.wavelength"];
        EXPECT_NE(f.sources["cube_axes"].find("StructMetadata.0"), std::string::npos)
            << f.sources["cube_axes"];
    }
    std::filesystem::remove_all(dir);
}

// Outputs of a swath product carry the latitude/longitude of its
// geolocation fields, placed on the right cells whichever way its cubes
// are stored.
TEST(SensorProducts, SwathProductOutputsCarryItsGeolocation)
{
    host_internal_gdal_init();
    std::string dir = std::filesystem::temp_directory_path() / "korvex-swathgeo-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const int rows = 3, cols = 4;
    // Both storage orders must give the same result. With 3 rows and 4 columns a transposed
    // geolocation would have the wrong shape or put other coordinates at the cells sampled below.
    for (bool across_first : {false, true}) {
        SCOPED_TRACE(across_first);
        const std::string path =
            dir + "/PRS_L1_STD_OFFL_" + (across_first ? "across" : "along") + ".he5";
        SwathLayout layout;
        layout.across_first = across_first;
        make_swath_product(path, rows, cols, SWATH_CW, SWATH_FLAGS, SWATH_SCALE, SWATH_OFFSET,
                           layout);
        OutputSpec target;
        // The product is read only for its grid. The values written to the output are all 1, since
        // this test looks at coordinates alone.
        target.grid = host_grid_of_map(path.c_str());
        const std::string out = dir + "/r" + (across_first ? "1" : "0") + ".tif";
        HostRaster3d* m = host_raster3d_open_new(out.c_str(), rows, cols, 1, target);
        ASSERT_NE(m, nullptr) << host_last_error();
        std::vector<float> v(size_t(rows) * cols, 1.0f);
        ASSERT_EQ(host_raster3d_write_band_f(m, 0, v.data()), 0);
        ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
        ASSERT_TRUE(std::filesystem::exists(out + ".lonlat.tif"));
        GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        const char* opts[] = {"METHOD=GEOLOC_ARRAY", nullptr};
        void* tr = GDALCreateGenImgProjTransformer2(ds, nullptr, const_cast<char**>(opts));
        ASSERT_NE(tr, nullptr) << CPLGetLastErrorMsg();
        // The row and column of the output are used directly as those of the track. Cell (0, 0)
        // can be included, as these fields have no fill value. Cell (2, 1) must lie at longitude
        // 10 + 0.01 + 0.004 = 10.014 and latitude 45 - 0.02 + 0.001 = 44.981.
        for (auto [r, c] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{1, 3}}) {
            double x = c + 0.5, y = r + 0.5, z = 0.0;
            int ok = 0;
            ASSERT_TRUE(GDALGenImgProjTransform(tr, FALSE, 1, &x, &y, &z, &ok) && ok);
            EXPECT_NEAR(x, 10.0 + 0.01 * c + 0.002 * r, 1e-6) << r << "," << c;
            EXPECT_NEAR(y, 45.0 - 0.01 * r + 0.001 * c, 1e-6) << r << "," << c;
        }
        GDALDestroyGenImgProjTransformer(tr);
        GDALClose(ds);
        HostProductFacts f = host_product_facts(path.c_str());
        EXPECT_NE(f.georeferencing.find("Latitude_VNIR"), std::string::npos) << f.georeferencing;
    }
    std::filesystem::remove_all(dir);
}

// Scale factors and offsets that give no radiance, and band tables that do
// not match their cube, are refused naming the attribute and the file.
TEST(SensorProducts, HostileSwathAttributesAreRefusedByName)
{
    host_internal_gdal_init();
    std::string dir = std::filesystem::temp_directory_path() / "korvex-swathbad-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    // Each case replaces one root attribute of an otherwise regular product. The last two change
    // the length of a wavelength list while the cube keeps its 5 or 4 bands.
    const struct {
        const char* attribute;
        std::vector<float> value;
        const char* message;
    } cases[] = {
        {"ScaleFactor_Vnir", {nan}, "ScaleFactor_Vnir is nan"},
        {"ScaleFactor_Swir", {inf}, "ScaleFactor_Swir is inf"},
        {"ScaleFactor_Vnir", {0.0f}, "ScaleFactor_Vnir is 0"},
        {"ScaleFactor_Swir", {-200.0f}, "ScaleFactor_Swir is -200"},
        {"Offset_Vnir", {nan}, "Offset_Vnir is nan"},
        {"Offset_Swir", {-inf}, "Offset_Swir is -inf"},
        {"List_Cw_Vnir",
         {990, 980, 700, 550, 0, 420},
         "List_Cw_Vnir lists 6 bands, VNIR_Cube holds 5"},
        {"List_Cw_Swir", {2400, 1600, 960}, "List_Cw_Swir lists 3 bands, SWIR_Cube holds 4"},
    };
    int i = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.message);
        // Numbered names keep the cases apart, and the path is expected in the message.
        const std::string path = dir + "/PRS_L1_" + std::to_string(i++) + ".he5";
        SwathLayout layout;
        layout.replace[t.attribute] = t.value;
        make_swath_product(path, 3, 4, SWATH_CW, SWATH_FLAGS, SWATH_SCALE, SWATH_OFFSET, layout);
        HostRaster3d* m = host_raster3d_open_old(path.c_str());
        EXPECT_EQ(m, nullptr);
        // An unexpected success is reported by the check above; the cube is still closed so the
        // remaining cases can run.
        if (m) host_raster3d_close(m);
        const std::string why = host_last_error();
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_NE(why.find(t.message), std::string::npos) << why;
    }
    std::filesystem::remove_all(dir);
}

// The longitude/latitude side file of an output in sensor geometry is
// written inside the run's private part folder and renamed: a link planted
// at its name, or at the output's auxiliary file, is replaced, never
// written through.
TEST(SensorProducts, SideFilesOfASwathOutputAreNotWrittenThroughLinks)
{
    std::string dir = std::filesystem::temp_directory_path() / "korvex-sidelinks-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string rad = dir + "/ORB_L1B_RAD_001_20230305T101112_01.nc";
    make_orbital_l1b(rad, 5, 4, 6);
    OutputSpec target;
    target.grid = host_grid_of_map(rad.c_str());
    // Names already exist beside the outputs in this test, so the run is set to overwrite. The
    // parser keeps its options between calls, hence the reset before and the second one at the end
    // of the test, which keeps the option from reaching later tests.
    const char* argv[] = {"korvex", "--overwrite", nullptr};
    host_parser_reset();
    ASSERT_EQ(host_parse(2, const_cast<char**>(argv)), 0);
    const std::string victim = dir + "/victim";
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before any link points to it.
        std::ofstream(victim) << "keep";
    }
    // Two output names, each with both links planted before the output is opened. Each link points
    // to the same victim file, whose text is compared once at the end.
    for (const char* name : {"r.tif", "r.img"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        for (const char* side : {".lonlat.tif", ".aux.xml"})
            ASSERT_EQ(symlink(victim.c_str(), (path + side).c_str()), 0);
        HostRaster3d* m = host_raster3d_open_new(path.c_str(), 5, 4, 1, target);
        ASSERT_NE(m, nullptr) << host_last_error();
        std::vector<float> v(20, 1.0f);
        ASSERT_EQ(host_raster3d_write_band_f(m, 0, v.data()), 0);
        ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
        struct stat sb;
        // lstat looks at the link itself. stat would follow it to the victim, which is a regular
        // file, and the check would pass even with the link still in place.
        ASSERT_EQ(lstat((path + ".lonlat.tif").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
    }
    std::ifstream in(victim);
    // The extra parentheses around the first argument keep the line from being read as the
    // declaration of a function.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Any write through one of the four links would have changed or emptied this text. This is
    // also the check that covers the auxiliary files, which are not inspected one by one.
    EXPECT_EQ(kept, "keep");
    host_parser_reset();
    std::filesystem::remove_all(dir);
}
