// Analysis-ready cube outputs and quick-look pictures.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"

namespace {

// mkdtemp replaces the X's in the local array, and the return copies that array into a string
// before it goes out of scope. The check is an EXPECT because ASSERT macros work only in functions
// that return void.
std::string make_dir()
{
    char d[] = "/tmp/korvex-products-XXXXXX";
    EXPECT_NE(mkdtemp(d), nullptr);
    return d;
}

// Writes a one-band GeoTIFF that serves only as a source of grid: no pixel is written and no
// coordinate system is set, just the origin and the 30-unit cell size that host_grid_of_map picks
// up.
void make_reference(const std::string& path, int rows, int cols)
{
    host_internal_gdal_init();
    // GDAL takes the width before the height, so cols precedes rows here, the reverse of this
    // helper's own parameters.
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1, GDT_Float32, nullptr);
    const double gt[6] = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
    GDALSetGeoTransform(ds, const_cast<double*>(gt));
    // Closing flushes the geotransform to disk; the callers open the file by name right
    // afterwards.
    GDALClose(ds);
}

// A 3-band reflectance cube: band b holds (b + 1) * 0.1 + col * 0.001.
void write_cube(const std::string& path, int rows, int cols, const double* wl,
                const OutputSpec& target)
{
    HostRaster3d* m = host_raster3d_open_new(path.c_str(), rows, cols, 3, target);
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on to
    // its own checks of the file.
    ASSERT_NE(m, nullptr) << host_last_error();
    for (int b = 0; b < 3; ++b) {
        host_raster3d_set_band_info(m, b, wl[b], 10.0);
        std::vector<float> v(size_t(rows) * cols);
        // The value depends on the column alone, so all rows are alike: in a 7-column cube, band 2
        // at column 6 holds 0.3 + 0.006 = 0.306.
        for (int i = 0; i < rows * cols; ++i)
            v[size_t(i)] = float((b + 1) * 0.1 + (i % cols) * 0.001);
        // One missing cell per band, at row 0, column 0, lets the readers check nodata; they have
        // to leave this cell out of their value checks.
        v[0] = NAN;
        ASSERT_EQ(host_raster3d_write_band_f(m, b, v.data()), 0) << host_last_error();
    }
    ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
}

}  // namespace

// With an empty format the extension decides, and a name without any extension is accepted too. A
// named format overrides the extension: a.xyz is refused on its own but accepted as GTiff, while
// a.tif is refused when HDF4 is asked for.
TEST(HostProducts, FormatsByNameAndOption)
{
    host_internal_gdal_init();
    struct Case {
        const char* name;
        const char* format;
        bool ok;
    } cases[] = {
        {"a.tif", "", true},    {"a", "", true},          {"a.img", "", true},
        {"a.bip", "", true},    {"a.nc", "", true},       {"a.xyz", "", false},
        {"a.png", "", false},   {"a.h5", "", false},      {"a.xyz", "GTiff", true},
        {"a.tif", "COG", true}, {"a.tif", "HDF4", false},
    };
    for (const Case& c : cases) {
        HostCubeFormat f;
        f.format = c.format;
        f.type = HOST_CUBE_FLOAT32;
        // The function answers with a text describing the problem, so an empty text means the
        // combination is accepted.
        EXPECT_EQ(host_raster3d_format_problem(c.name, OutputSpec{f, RasterGrid{}}).empty(), c.ok)
            << c.name << " " << c.format;
    }
}

// Every format writes the values, the NaN nodata and the band wavelengths
// and widths, with no side file of metadata; int16 stores value x 10000
// with its scale, COG keeps its layout.
TEST(HostProducts, CubesCarryValuesAndWavelengths)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 6, 7);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    const double wl[3] = {470.0, 550.5, 640.25};
    struct Case {
        const char* name;
        const char* format;
        int type;
    } cases[] = {{"f.tif", "", HOST_CUBE_FLOAT32},    {"i.tif", "", HOST_CUBE_INT16},
                 {"c.tif", "COG", HOST_CUBE_FLOAT32}, {"e.bil", "", HOST_CUBE_FLOAT32},
                 {"n.nc", "", HOST_CUBE_FLOAT32},     {"m.nc", "", HOST_CUBE_INT16}};
    for (const Case& c : cases) {
        HostCubeFormat f;
        f.format = c.format;
        f.type = c.type;
        // Only the format changes from case to case; the grid set before the loop stays in the
        // target.
        target.format = f;
        std::string path = dir + "/" + c.name;
        write_cube(path, 6, 7, wl, target);
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << c.name;
        ASSERT_EQ(GDALGetRasterCount(ds), 3) << c.name;
        for (int b = 0; b < 3; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
            std::vector<double> v(42);
            // GDALRasterIO returns stored numbers without applying the band's scale, so an int16
            // cube yields 3060 where 0.306 was written. The scale is applied in the comparison
            // below.
            ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 7, 6, v.data(), 7, 6, GDT_Float64, 0, 0),
                      CE_None);
            int has = 0, hs = 0;
            double nd = GDALGetRasterNoDataValue(band, &has);
            double scale = GDALGetRasterScale(band, &hs);
            EXPECT_TRUE(has) << c.name;
            // NaN compares unequal even to itself, so a float cube needs the isnan test; an
            // integer cube cannot store NaN and must hold its declared nodata number instead.
            EXPECT_TRUE(std::isnan(v[0]) || v[0] == nd) << c.name;
            // An int16 step is 0.0001 of reflectance, so rounding may be off by half of that. Near
            // 0.3 neighbouring float32 values lie about 3e-8 apart, well inside 1e-7.
            double tol = c.type == HOST_CUBE_INT16 ? 0.5e-4 : 1e-7;
            for (int i = 1; i < 42; ++i)
                EXPECT_NEAR(v[size_t(i)] * (hs ? scale : 1.0), (b + 1) * 0.1 + (i % 7) * 0.001, tol)
                    << c.name;
            const char* w = GDALGetMetadataItem(band, "wavelength", nullptr);
            // The netCDF driver reports a band's position along an extra dimension as NETCDF_DIM_
            // plus the dimension's name, so the wavelength may be found there instead.
            if (!w) w = GDALGetMetadataItem(band, "NETCDF_DIM_wavelength", nullptr);
            ASSERT_NE(w, nullptr) << c.name;
            EXPECT_DOUBLE_EQ(std::strtod(w, nullptr), wl[b]) << c.name;
        }
        if (std::string(c.format) == "COG") {
            const char* layout = GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE");
            EXPECT_STREQ(layout ? layout : "", "COG");
        }
        // The widths are there too, and the file or its header keeps it
        // all: no side file of metadata beside it.
        // (An ENVI header keeps them as one list.)
        const bool envi = std::string(c.name).ends_with(".bil");
        // The ENVI list belongs to the dataset and covers the three bands at once; elsewhere the
        // width is an item of each band, and the last band is taken as the sample.
        const char* fwhm = envi ? GDALGetMetadataItem(ds, "fwhm", "ENVI")
                                : GDALGetMetadataItem(GDALGetRasterBand(ds, 3), "fwhm", nullptr);
        if (!std::string(c.name).ends_with(".nc")) {
            EXPECT_STREQ(fwhm ? fwhm : "", envi ? "{10, 10, 10}" : "10") << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".aux.xml")) << c.name;
        if (std::string(c.name) == "f.tif") {
            EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 2)), "550.5 nm");
            EXPECT_STREQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
            // Predictor 3 is TIFF's floating-point predictor, so this expectation fits the float32
            // file and not the int16 one.
            EXPECT_STREQ(GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE"), "3");
        }
        GDALClose(ds);
    }
    std::filesystem::remove_all(dir);
}

// Each cube takes the format and grid it is opened with, so cubes of two
// runs writing differently can be open at once: an int16 COG on one grid
// beside an uncompressed float64 GeoTIFF without georeferencing, whatever
// the order of opening.
TEST(HostProducts, EachCubeFollowsTheFormatAndGridItIsOpenedWith)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 6, 7);
    OutputSpec ready;
    ready.format = HostCubeFormat{"COG", {}, HOST_CUBE_INT16};
    ready.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    const OutputSpec plain;
    const double wl[3] = {470.0, 550.5, 640.25};
    // Both cubes are open before either gets a band, so a format or grid kept in shared state by
    // the second opening would show up in the first file.
    HostRaster3d* a = host_raster3d_open_new((dir + "/a.tif").c_str(), 6, 7, 3, ready);
    HostRaster3d* b = host_raster3d_open_new((dir + "/b.tif").c_str(), 6, 7, 3, plain);
    ASSERT_NE(a, nullptr) << host_last_error();
    ASSERT_NE(b, nullptr) << host_last_error();
    std::vector<float> v(42, 0.25f);
    // Writing and closing run in the reverse of the opening order, so neither cube can depend on
    // being the latest one opened.
    for (HostRaster3d* m : {b, a})
        for (int z = 0; z < 3; ++z) {
            host_raster3d_set_band_info(m, z, wl[z], 10.0);
            ASSERT_EQ(host_raster3d_write_band_f(m, z, v.data()), 0) << host_last_error();
        }
    ASSERT_EQ(host_raster3d_close(b), 0) << host_last_error();
    ASSERT_EQ(host_raster3d_close(a), 0) << host_last_error();
    struct Want {
        const char* name;
        GDALDataType type;
        const char* layout;
        bool georeferenced;
    } wants[] = {{"a.tif", GDT_Int16, "COG", true}, {"b.tif", GDT_Float64, "", false}};
    for (const Want& w : wants) {
        GDALDatasetH ds = GDALOpen((dir + "/" + w.name).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << w.name;
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)), w.type) << w.name;
        const char* layout = GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE");
        EXPECT_STREQ(layout ? layout : "", w.layout) << w.name;
        double gt[6];
        // GDALGetGeoTransform reports failure for a file that has none, which is how the cube
        // opened with the default OutputSpec is expected to look.
        EXPECT_EQ(GDALGetGeoTransform(ds, gt) == CE_None, w.georeferenced) << w.name;
        if (w.georeferenced) {
            EXPECT_EQ(gt[0], 500000.0) << w.name;
        }
        GDALClose(ds);
    }
    std::filesystem::remove_all(dir);
}

// The quick-look takes red, green and blue from the bands nearest 640, 550
// and 470 nm, with one stretch for the three.
TEST(HostProducts, QuicklookAndSpectraPictures)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 6, 7);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    // The order is deliberately not red, green, blue: band 1 is red, band 2 blue and band 3 green.
    // Taking the bands in file order would swap green and blue and fail the brightness checks
    // below.
    const double wl[3] = {640.0, 470.0, 550.0};
    write_cube(dir + "/r.tif", 6, 7, wl, target);
    ASSERT_EQ(host_write_quicklook((dir + "/r.tif").c_str(), (dir + "/q.png").c_str()), 0)
        << host_last_error();
    GDALDatasetH ds = GDALOpen((dir + "/q.png").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterCount(ds), 3);
    // One stretch for the three channels: red (0.10-0.106) stays dark, green
    // (0.30-0.306) bright and blue (0.20-0.206) half-way, each rising along
    // the row.  Stretched one by one, each would run from black to white.
    unsigned char row[3][7];
    // Row 1 is read because row 0 starts with the NaN cell.
    for (int c = 0; c < 3; ++c)
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, c + 1), GF_Read, 0, 1, 7, 1, row[c], 7, 1,
                               GDT_Byte, 0, 0),
                  CE_None);
    for (int c = 0; c < 3; ++c) EXPECT_LT(row[c][0], row[c][6]) << c;
    // A straight line from 0.10 to 0.306 gives the scale of these bounds: red ends near 7, blue
    // runs from about 124 to 131, and green starts near 248 and ends at 255.
    EXPECT_EQ(row[0][0], 0);
    EXPECT_LT(row[0][6], 20);
    EXPECT_GT(row[2][0], 110);
    EXPECT_LT(row[2][6], 150);
    EXPECT_GT(row[1][0], 230);
    EXPECT_EQ(row[1][6], 255);
    GDALClose(ds);
    // The plot: each pixel's colour (first two of the palette) on its curve
    // and in the legend.
    ASSERT_EQ(host_write_spectra_plot((dir + "/r.tif").c_str(), {{1, 1}, {5, 6}},
                                      (dir + "/s.png").c_str()),
              0)
        << host_last_error();
    ds = GDALOpen((dir + "/s.png").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 3);
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 560);
    // With zero spacings GDAL stores the channels one after another, so channel c of pixel i is at
    // c * w * h + i.
    std::vector<unsigned char> img(size_t(w) * h * 3);
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, img.data(), w, h, GDT_Byte, 3, nullptr,
                                  0, 0, 0),
              CE_None);
    GDALClose(ds);
    const int colours[2][3] = {{31, 119, 180}, {214, 39, 40}};
    for (const auto& col : colours) {
        int n = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            bool match = true;
            for (int c = 0; c < 3; ++c)
                match = match && std::abs(img[size_t(c) * w * h + i] - col[c]) <= 2;
            n += match;
        }
        // The threshold asks for a drawn line's worth of pixels in each colour, out of 560000,
        // rather than a few chance matches.
        EXPECT_GT(n, 200) << col[0] << "," << col[1] << "," << col[2];
    }
    // Pixels are given as row, then column, counted from 0: {5, 6} above is the last cell of the 6
    // x 7 cube, and row 6 here is just outside it, so the call must report failure.
    EXPECT_NE(host_write_spectra_plot((dir + "/r.tif").c_str(), {{6, 0}}, (dir + "/t.png").c_str()),
              0);
    std::filesystem::remove_all(dir);
}
