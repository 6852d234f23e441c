// Sensor products read without manual set-up, from small synthetic files
// with the products' structure.
#include "host/host.h"
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>

namespace {

// An orbital L1B radiance file: radiance(downtrack, crosstrack, bands) in
// uW cm-2 sr-1 nm-1, the band table in sensor_band_parameters, per-pixel
// coordinates in location.  Radiance = 100 * band + 10 * row + col.
void make_orbital_l1b(const std::string& path, int rows, int cols, int bands) {
    // This comes before the driver lookup, which finds only registered drivers.
    host_internal_gdal_init();
    GDALDatasetH ds = GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), path.c_str(), nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    // The order of the dimensions sets the layout: downtrack varies slowest and bands fastest. The
    // handles are used again for lon and released at the end.
    GDALDimensionH d[3] = {GDALGroupCreateDimension(root, "downtrack", nullptr, nullptr, GUInt64(rows), nullptr),
                           GDALGroupCreateDimension(root, "crosstrack", nullptr, nullptr, GUInt64(cols), nullptr),
                           GDALGroupCreateDimension(root, "bands", nullptr, nullptr, GUInt64(bands), nullptr)};
    GDALExtendedDataTypeH f32 = GDALExtendedDataTypeCreate(GDT_Float32);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    GDALMDArrayH rad = GDALGroupCreateMDArray(root, "radiance", 3, d, f32, nullptr);
    ASSERT_NE(rad, nullptr);
    // The buffer follows the dimension order. With 4 columns and 6 bands, row 1, column 2, band 3
    // is at (1 * 4 + 2) * 6 + 3 = 39 and holds 300 + 10 + 2 = 312.
    std::vector<float> v(size_t(rows) * cols * bands);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int b = 0; b < bands; ++b) v[(size_t(r) * cols + c) * bands + b] = 100.0f * b + 10.0f * r + c;
    GUInt64 start[3] = {0, 0, 0};
    size_t count[3] = {size_t(rows), size_t(cols), size_t(bands)};
    // The null step and stride mean consecutive elements in the same order as the array.
    ASSERT_TRUE(GDALMDArrayWrite(rad, start, count, nullptr, nullptr, f32, v.data(), nullptr, 0));
    // Zero dimensions make the attribute a single string.
    GDALAttributeH at = GDALMDArrayCreateAttribute(rad, "units", 0, nullptr, str, nullptr);
    GDALAttributeWriteString(at, "uW cm-2 sr-1 nm-1");
    GDALAttributeRelease(at);
    GDALMDArrayRelease(rad);
    GDALGroupH sbp = GDALGroupCreateGroup(root, "sensor_band_parameters", nullptr);
    // The group gets a bands dimension of its own, separate from the one in the root group.
    GDALDimensionH bd = GDALGroupCreateDimension(sbp, "bands", nullptr, nullptr, GUInt64(bands), nullptr);
    for (const char* name : {"wavelengths", "fwhm"}) {
        GDALMDArrayH a = GDALGroupCreateMDArray(sbp, name, 1, &bd, f32, nullptr);
        std::vector<float> w(static_cast<size_t>(bands));
        // The first letter of the name selects the content: centres 7.4 apart from 400.5, or a
        // constant width of 8.5.
        for (int b = 0; b < bands; ++b) w[size_t(b)] = name[0] == 'w' ? 400.5f + 7.4f * b : 8.5f;
        size_t n = size_t(bands);
        GUInt64 s0 = 0;
        GDALMDArrayWrite(a, &s0, &n, nullptr, nullptr, f32, w.data(), nullptr, 0);
        GDALMDArrayRelease(a);
    }
    GDALDimensionRelease(bd);
    GDALGroupRelease(sbp);
    GDALGroupH loc = GDALGroupCreateGroup(root, "location", nullptr);
    // Only the first two entries of d are used, so lon is downtrack by crosstrack. No values are
    // written, as the test looks only for the location group in the reported georeferencing.
    GDALMDArrayH lon = GDALGroupCreateMDArray(loc, "lon", 2, d, f32, nullptr);
    GDALMDArrayRelease(lon);
    GDALGroupRelease(loc);
    for (GDALDimensionH x : d) GDALDimensionRelease(x);
    GDALExtendedDataTypeRelease(f32);
    GDALExtendedDataTypeRelease(str);
    GDALGroupRelease(root);
    // Closing completes the file on disk, so the caller can open it by path once this function has
    // returned.
    GDALClose(ds);
}

}  // namespace

TEST(SensorProducts, OrbitalL1bRadianceOpensDowntrackByCrosstrack) {
    std::string dir = std::filesystem::temp_directory_path() / "korvex-l1b-XXXXXX";
    // mkdtemp() replaces the X characters in the string itself, so dir holds the real name from
    // here on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/L1B_RAD_scene.nc";
    make_orbital_l1b(path, 5, 4, 6);
    // The radiances take 5 * 4 * 6 * 4 = 480 bytes; the rest of the limit is room for the format's
    // own structures.
    EXPECT_LT(std::filesystem::file_size(path), 40000u);

    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    ASSERT_NE(m, nullptr) << host_last_error();
    int rows, cols, bands;
    host_raster3d_size(m, &rows, &cols, &bands);
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(bands, 6);
    // Bands are the last dimension in the file, so the values of one pixel lie together.
    EXPECT_EQ(host_raster3d_interleave(m), HOST_INTERLEAVE_PIXEL);
    std::vector<float> band(20);
    // Bands count from 0, so band 3 starts at 300. The values are small whole numbers, which float
    // holds exactly, so they are compared without a tolerance.
    ASSERT_EQ(host_raster3d_read_band_f(m, 3, band.data()), 0) << host_last_error();
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(band[size_t(r) * 4 + c], 300.0f + 10.0f * r + c);
    host_raster3d_close(m);

    HostProductFacts f = host_product_facts(path.c_str());
    EXPECT_FALSE(f.product.empty());
    ASSERT_EQ(f.wavelength.size(), 6u);
    // The last centre is 400.5 + 5 * 7.4 = 437.5; the tolerance covers float rounding.
    EXPECT_NEAR(f.wavelength[5], 437.5, 1e-4);
    EXPECT_NEAR(f.fwhm[0], 8.5, 1e-6);
    EXPECT_EQ(f.wavelength_units, "nm");
    EXPECT_EQ(f.radiance_units, "uW cm-2 sr-1 nm-1");
    // The source of a fact is given as the file path, a colon and the full name of the array
    // inside the file.
    EXPECT_EQ(f.sources["bands.wavelength"], path + ":/sensor_band_parameters/wavelengths");
    EXPECT_NE(f.georeferencing.find("location"), std::string::npos);
    std::filesystem::remove_all(dir);
}
