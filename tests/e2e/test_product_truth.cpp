// Sensor products as delivered, corrected with no set-up beyond what the
// product carries, against the truth of the scene they were made from.
// The radiance comes from the demo's fine forward model (band responses
// over a monochromatic surface spectrum, AOD and water vapour off the LUT
// nodes); the fixture only packs it into the product's published layout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <ogr_srs_api.h>

#include "support/kit.h"
#include <nlohmann/json.hpp>

namespace {

// The scene's AOD (0.1) and water vapour (2 g/cm2) are the state korvex
// takes for a product that gives none, between the LUT nodes.
const std::string GRID = " aod=0.05,0.15,0.3 h2o=1.0,2.5,3.5 wl_step=100";
const std::string SIZE = " rows=8 cols=8";
// The scene: the product carries its sun angles and time (day 180); the
// view is at nadir, as korvex takes it for a product that gives no view
// angles.
const std::string SCENE =
    " wl_min=400 wl_max=2500 wl_step=40 fwhm=10 sza=41.5 sun_azimuth=150 "
    "doy=180 aod_val=0.1 h2o_val=2.0 units=um type=float32";

// Windows away from the strong gas bands (nm).
const std::pair<double, double> WINDOWS[] = {{450, 680},   {780, 890},   {1000, 1085},
                                             {1220, 1300}, {1520, 1750}, {2100, 2290}};

class ProductTruth : public kit::ProgramTest {
  protected:
    ProductTruth() : ProgramTest("product-truth", GRID, SIZE) {}
    // The scene seen with the view angles `view`.
    void make_scene(const std::string& view)
    {
        rad = dir + "/scene_rad.tif";
        truth = dir + "/scene_truth.tif";
        auto r = demo(SCENE + view + " output=" + rad + " truth=" + truth);
        ASSERT_EQ(r.status, 0) << r.out;
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(rad.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
            const char* w = GDALGetMetadataItem(GDALGetRasterBand(ds, b), "wavelength", nullptr);
            ASSERT_NE(w, nullptr);
            wavelength.push_back(std::atof(w));
        }
        GDALClose(ds);
        scene = kit::read_cube(rad);
        ASSERT_EQ(size_t(scene.bands), wavelength.size());
    }
    // Median and 5th percentile of output / truth over the window bands.
    void compare(const std::string& out, double* median, double* p5) const
    {
        const kit::Cube o = kit::read_cube(out), t = kit::read_cube(truth);
        ASSERT_EQ(o.bands, t.bands);
        ASSERT_EQ(o.v.size(), t.v.size());
        std::vector<double> q;
        for (int b = 0; b < t.bands; ++b) {
            bool in = false;
            for (auto [lo, hi] : WINDOWS) in = in || (wavelength[b] >= lo && wavelength[b] <= hi);
            if (!in) continue;
            for (int r = 0; r < t.rows; ++r)
                for (int c = 0; c < t.cols; ++c) {
                    const double x = o.at(b, r, c), y = t.at(b, r, c);
                    q.push_back(std::isfinite(x) && y > 0 ? x / y : 0.0);
                }
        }
        ASSERT_FALSE(q.empty());
        std::sort(q.begin(), q.end());
        *median = q[q.size() / 2];
        *p5 = q[q.size() / 20];
    }
    std::string rad, truth;
    std::vector<double> wavelength;
    kit::Cube scene;
};

void put_numbers(hid_t loc, const char* name, const std::vector<float>& v)
{
    hsize_t n = v.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t a = H5Acreate2(loc, name, H5T_NATIVE_FLOAT, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_FLOAT, v.data());
    H5Aclose(a);
    H5Sclose(space);
}

void put_text(hid_t loc, const char* name, const std::string& s)
{
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, s.size() + 1);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t a = H5Acreate2(loc, name, t, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, t, s.c_str());
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(t);
}

// A float array of `group` over `dims`, written whole from `v`.
void put_array(GDALGroupH group, const char* name, std::vector<GDALDimensionH> dims,
               const std::vector<float>& v, double nodata = NAN)
{
    GDALExtendedDataTypeH f32 = GDALExtendedDataTypeCreate(GDT_Float32);
    GDALMDArrayH a = GDALGroupCreateMDArray(group, name, dims.size(), dims.data(), f32, nullptr);
    ASSERT_NE(a, nullptr);
    if (std::isfinite(nodata)) GDALMDArraySetNoDataValueAsDouble(a, nodata);
    std::vector<GUInt64> start(dims.size(), 0);
    std::vector<size_t> count;
    for (GDALDimensionH d : dims) count.push_back(size_t(GDALDimensionGetSize(d)));
    ASSERT_TRUE(GDALMDArrayWrite(a, start.data(), count.data(), nullptr, nullptr, f32, v.data(),
                                 nullptr, 0));
    GDALMDArrayRelease(a);
    GDALExtendedDataTypeRelease(f32);
}

void put_string(GDALGroupH g, GDALMDArrayH a, const char* name, const char* value)
{
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    GDALAttributeH at = a ? GDALMDArrayCreateAttribute(a, name, 0, nullptr, str, nullptr)
                          : GDALGroupCreateAttribute(g, name, 0, nullptr, str, nullptr);
    GDALAttributeWriteString(at, value);
    GDALAttributeRelease(at);
    GDALExtendedDataTypeRelease(str);
}

// The geometry lookup table of the orbital fixture: a 9 x 10 map grid in
// longitude/latitude, turned against the 8 x 8 swath, whose cells name
// (1-based column, row) of the swath cell they show; 0 off the swath, a
// column named twice at the right edge, a negative entry (a cell filled
// from its neighbour) in the middle.
constexpr int GLT_ROWS = 9, GLT_COLS = 10;
constexpr double GLT_GT[6] = {8.9995, 0.0006, 0.0, 45.0007, 0.0, -0.0006};
std::pair<int, int> glt_entry(int i, int j)
{
    const int jj = j == GLT_COLS - 1 ? j - 1 : j;
    const int row = i - 1, col = (jj + i) % 11 - 2;
    if (row < 0 || row >= 8 || col < 0 || col >= 8) return {0, 0};
    if (i == 4 && j == 4) return {-(col + 1), -(row + 1)};
    return {col + 1, row + 1};
}

// The table in the location group, the map geotransform and coordinate
// system as attributes of the file.
void put_glt(GDALGroupH root, GDALGroupH loc)
{
    GDALDimensionH d[2] = {
        GDALGroupCreateDimension(root, "ortho_y", nullptr, nullptr, GLT_ROWS, nullptr),
        GDALGroupCreateDimension(root, "ortho_x", nullptr, nullptr, GLT_COLS, nullptr)};
    GDALExtendedDataTypeH i32 = GDALExtendedDataTypeCreate(GDT_Int32);
    for (int k = 0; k < 2; ++k) {
        std::vector<int32_t> v;
        for (int i = 0; i < GLT_ROWS; ++i)
            for (int j = 0; j < GLT_COLS; ++j)
                v.push_back(k == 0 ? glt_entry(i, j).first : glt_entry(i, j).second);
        GDALMDArrayH a =
            GDALGroupCreateMDArray(loc, k == 0 ? "glt_x" : "glt_y", 2, d, i32, nullptr);
        ASSERT_NE(a, nullptr);
        GUInt64 start[2] = {0, 0};
        size_t count[2] = {GLT_ROWS, GLT_COLS};
        ASSERT_TRUE(GDALMDArrayWrite(a, start, count, nullptr, nullptr, i32, v.data(), nullptr, 0));
        GDALMDArrayRelease(a);
    }
    GDALExtendedDataTypeRelease(i32);
    for (GDALDimensionH x : d) GDALDimensionRelease(x);
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GUInt64 six = 6;
    GDALAttributeH at = GDALGroupCreateAttribute(root, "geotransform", 1, &six, f64, nullptr);
    GDALAttributeWriteRaw(at, GLT_GT, sizeof GLT_GT);
    GDALAttributeRelease(at);
    GDALExtendedDataTypeRelease(f64);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 4326);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    put_string(root, nullptr, "spatial_ref", wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
}

}  // namespace

// The HDF5 swath product: VNIR (to 1000 nm) and SWIR (from 900 nm) cubes of
// 16-bit counts, (along track, bands, across track), in descending
// wavelength, the overlap in both and flagged usable, a band without a
// centre, a scale factor and offset per cube, the sun angles and the start
// time in the root attributes, latitude/longitude fields.
TEST_F(ProductTruth, HdfSwathProduct)
{
    make_scene(" vza=0 raa=0");
    ASSERT_FALSE(HasFatalFailure());
    const std::string he5 = dir + "/PRS_L1_STD_OFFL_20230629100000_20230629100004_0001.he5";
    hid_t f = H5Fcreate(he5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    const int rows = scene.rows, cols = scene.cols;
    for (int k = 0; k < 2; ++k) {
        std::vector<int> pick;  // scene bands, descending wavelength
        for (int b = scene.bands - 1; b >= 0; --b)
            if (k == 0 ? wavelength[b] < 1000 : wavelength[b] >= 900) pick.push_back(b);
        double top = 0.0;
        for (int b : pick)
            for (int i = 0; i < rows * cols; ++i)
                top = std::max(top, scene.v[size_t(b) * rows * cols + i]);
        const float scale = float(std::floor(60000.0 / top)), offset = k == 0 ? 0.0f : 0.05f;
        std::vector<float> cw, fw, flags;
        // A band without a centre ends the VNIR table, as delivered.
        const int n = int(pick.size()) + (k == 0 ? 1 : 0);
        std::vector<uint16_t> counts(size_t(rows) * n * cols, 0);
        for (int j = 0; j < n; ++j) {
            const bool blank = j == int(pick.size());
            cw.push_back(blank ? 0.0f : float(wavelength[pick[j]]));
            fw.push_back(blank ? 0.0f : 10.0f);
            flags.push_back(blank ? 0.0f : 1.0f);
            for (int r = 0; !blank && r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    counts[(size_t(r) * n + j) * cols + c] =
                        uint16_t(std::lround((scene.at(pick[j], r, c) + offset) * double(scale)));
        }
        hsize_t dims[3] = {hsize_t(rows), hsize_t(n), hsize_t(cols)};
        hid_t space = H5Screate_simple(3, dims, nullptr);
        const std::string name =
            std::string("/HDFEOS/SWATHS/PRS_L1_HCO/Data Fields/") + (k ? "SWIR" : "VNIR") + "_Cube";
        hid_t d =
            H5Dcreate2(f, name.c_str(), H5T_NATIVE_USHORT, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(d, 0);
        H5Dwrite(d, H5T_NATIVE_USHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts.data());
        H5Dclose(d);
        H5Sclose(space);
        const std::string tag = k ? "Swir" : "Vnir";
        put_numbers(f, ("List_Cw_" + tag).c_str(), cw);
        put_numbers(f, ("List_Fwhm_" + tag).c_str(), fw);
        put_numbers(f, ("List_Cw_" + tag + "_Flags").c_str(), flags);
        put_numbers(f, ("ScaleFactor_" + tag).c_str(), {scale});
        put_numbers(f, ("Offset_" + tag).c_str(), {offset});
        for (const char* field : {"Latitude_", "Longitude_"}) {
            hsize_t g[2] = {hsize_t(rows), hsize_t(cols)};
            hid_t gs = H5Screate_simple(2, g, nullptr);
            std::vector<float> v(size_t(rows) * cols);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    v[size_t(r) * cols + c] =
                        field[1] == 'a' ? 45.0f - 0.0003f * r : 9.0f + 0.0004f * c;
            const std::string gname = std::string("/HDFEOS/SWATHS/PRS_L1_HCO/Geolocation Fields/") +
                                      field + (k ? "SWIR" : "VNIR");
            hid_t gd =
                H5Dcreate2(f, gname.c_str(), H5T_NATIVE_FLOAT, gs, lcpl, H5P_DEFAULT, H5P_DEFAULT);
            H5Dwrite(gd, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
            H5Dclose(gd);
            H5Sclose(gs);
        }
    }
    put_numbers(f, "Sun_zenith_angle", {41.5f});
    put_numbers(f, "Sun_azimuth_angle", {150.0f});
    put_text(f, "Product_StartTime", "2023-06-29T10:00:00.000");
    H5Pclose(lcpl);
    H5Fclose(f);

    const std::string out = dir + "/swath_refl.tif";
    auto r = korvex("input=" + he5 + " output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(kit::exists(out + ".lonlat.tif"));
    double median = 0.0, p5 = 0.0;
    compare(out, &median, &p5);
    std::printf("[ measured ] HDF5 swath: median output/truth %.4f, p5 %.4f\n", median, p5);
    EXPECT_NEAR(median, 1.0, 0.005);
    EXPECT_GT(p5, 0.98);
}

// The orbital netCDF radiance file (radiance (downtrack, crosstrack,
// bands) in uW cm-2 sr-1 nm-1, its band table, time and location group)
// with its observation file (the same name with _OBS_), whose per-pixel
// sun and view angles are the only geometry korvex is given.
TEST_F(ProductTruth, OrbitalNetcdfWithObservationFile)
{
    // View azimuth 30 deg against the sun's 150.
    make_scene(" vza=8 raa=120");
    ASSERT_FALSE(HasFatalFailure());
    const std::string stem = dir + "/ORB_L1B_%s_001_20230629T100000_01.nc";
    char name[512];
    const int rows = scene.rows, cols = scene.cols, bands = scene.bands;
    GDALDriverH nc = GDALGetDriverByName("netCDF");
    ASSERT_NE(nc, nullptr);
    for (const char* part : {"RAD", "OBS"}) {
        std::snprintf(name, sizeof name, stem.c_str(), part);
        GDALDatasetH ds = GDALCreateMultiDimensional(nc, name, nullptr, nullptr);
        ASSERT_NE(ds, nullptr);
        GDALGroupH root = GDALDatasetGetRootGroup(ds);
        const bool rad_file = part[0] == 'R';
        const int depth = rad_file ? bands : 11;
        GDALDimensionH d[3] = {
            GDALGroupCreateDimension(root, "downtrack", nullptr, nullptr, GUInt64(rows), nullptr),
            GDALGroupCreateDimension(root, "crosstrack", nullptr, nullptr, GUInt64(cols), nullptr),
            GDALGroupCreateDimension(root, "bands", nullptr, nullptr, GUInt64(depth), nullptr)};
        std::vector<float> v(size_t(rows) * cols * depth);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                for (int b = 0; b < depth; ++b) {
                    // Path length (m), to-sensor azimuth and zenith, to-sun
                    // azimuth and zenith, phase, slope, aspect, cos i, UTC
                    // time (h), earth-sun distance (AU).
                    const double obs[11] = {
                        400000, 30,    8, 150, 41.5, 0, 0, 0, std::cos(41.5 * M_PI / 180),
                        10.0,   1.0166};
                    v[(size_t(r) * cols + c) * depth + b] =
                        rad_file ? float(0.1 * scene.at(b, r, c)) : float(obs[b]);
                }
        put_array(root, rad_file ? "radiance" : "obs", {d[0], d[1], d[2]}, v, -9999.0);
        if (rad_file) {
            GDALMDArrayH a = GDALGroupOpenMDArray(root, "radiance", nullptr);
            put_string(root, a, "units", "uW cm-2 sr-1 nm-1");
            GDALMDArrayRelease(a);
            GDALGroupH sbp = GDALGroupCreateGroup(root, "sensor_band_parameters", nullptr);
            GDALDimensionH bd =
                GDALGroupCreateDimension(sbp, "bands", nullptr, nullptr, GUInt64(bands), nullptr);
            put_array(sbp, "wavelengths", {bd},
                      std::vector<float>(wavelength.begin(), wavelength.end()));
            put_array(sbp, "fwhm", {bd}, std::vector<float>(size_t(bands), 10.0f));
            GDALDimensionRelease(bd);
            GDALGroupRelease(sbp);
            put_string(root, nullptr, "time_coverage_start", "2023-06-29T10:00:00+0000");
            GDALGroupH loc = GDALGroupCreateGroup(root, "location", nullptr);
            std::vector<float> lon(size_t(rows) * cols), lat(lon.size()), elev(lon.size(), 0.0f);
            for (int i = 0; i < rows * cols; ++i) {
                lon[size_t(i)] = 9.0f + 0.0006f * (i % cols);
                lat[size_t(i)] = 45.0f - 0.0006f * (i / cols);
            }
            put_array(loc, "lon", {d[0], d[1]}, lon);
            put_array(loc, "lat", {d[0], d[1]}, lat);
            put_array(loc, "elev", {d[0], d[1]}, elev);
            put_glt(root, loc);
            GDALGroupRelease(loc);
        }
        for (GDALDimensionH x : d) GDALDimensionRelease(x);
        GDALGroupRelease(root);
        GDALClose(ds);
    }
    std::snprintf(name, sizeof name, stem.c_str(), "RAD");
    const std::string out = dir + "/orbital_refl.tif";
    auto r = korvex(std::string("input=") + name + " output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    double median = 0.0, p5 = 0.0;
    compare(out, &median, &p5);
    std::printf("[ measured ] orbital netCDF + OBS: median output/truth %.4f, p5 %.4f\n", median,
                p5);
    EXPECT_NEAR(median, 1.0, 0.005) << r.out;
    EXPECT_GT(p5, 0.98) << r.out;

    // On the map grid of its geometry lookup table, in another format, with
    // the uncertainty beside it: each map cell is the sensor-geometry
    // output's cell the table names, no data where it names none.
    const std::string sensor_unc = dir + "/orbital_unc.tif", map_out = dir + "/orbital_map.img",
                      map_unc = dir + "/orbital_map_unc.img";
    r = korvex(std::string("input=") + name + " output=" + out + " -u uncertainty=" + sensor_unc +
               " --overwrite");
    ASSERT_EQ(r.status, 0) << r.out;
    r = korvex(std::string("input=") + name + " output=" + map_out + " -u uncertainty=" + map_unc +
               " grid=glt stac=yes");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(kit::exists(map_out + ".lonlat.tif"));
    for (auto [sensor_path, map_path] : {std::pair{out, map_out}, std::pair{sensor_unc, map_unc}}) {
        SCOPED_TRACE(map_path);
        const kit::Cube s = kit::read_cube(sensor_path), m = kit::read_cube(map_path);
        ASSERT_EQ(m.rows, GLT_ROWS);
        ASSERT_EQ(m.cols, GLT_COLS);
        ASSERT_EQ(m.bands, s.bands);
        int named = 0;
        for (int i = 0; i < GLT_ROWS; ++i)
            for (int j = 0; j < GLT_COLS; ++j) {
                const auto [x, y] = glt_entry(i, j);
                for (int b = 0; b < s.bands; ++b) {
                    const double got = m.at(b, i, j);
                    if (x == 0 || y == 0) {
                        EXPECT_TRUE(std::isnan(got)) << i << "," << j;
                        continue;
                    }
                    const double want = s.at(b, std::abs(y) - 1, std::abs(x) - 1);
                    if (std::isnan(want))
                        EXPECT_TRUE(std::isnan(got)) << i << "," << j << " band " << b;
                    else
                        EXPECT_EQ(got, want) << i << "," << j << " band " << b;
                }
                named += x != 0 && y != 0;
            }
        EXPECT_GT(named, 40);
    }
    // Its georeferencing, as GDAL reads it back.
    GDALDatasetH ds = GDALOpen(map_out.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(gt[k], GLT_GT[k], 1e-9) << k;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(GDALGetProjectionRef(ds));
    ASSERT_NE(srs, nullptr);
    EXPECT_TRUE(OSRIsGeographic(srs));
    OSRDestroySpatialReference(srs);
    GDALClose(ds);
    // Its provenance names the grid, and its STAC item the map grid's shape.
    const nlohmann::json doc = nlohmann::json::parse(kit::read_file(map_out + ".mervane.json"));
    EXPECT_NE(doc["extended_metadata"]["processing"]["korvex"].value("output_grid", "").find(name),
              std::string::npos)
        << doc.dump();
    const nlohmann::json item = nlohmann::json::parse(kit::read_file(map_out + ".stac.json"));
    EXPECT_EQ(item["properties"]["proj:shape"], nlohmann::json({GLT_ROWS, GLT_COLS}));
    EXPECT_EQ(item["properties"]["proj:epsg"], 4326);

    // The spectra plot reads the map, so its pixels are the map's: the last
    // map cell lies beyond the 8 x 8 swath, a row past the map does not.
    const std::string plot = dir + "/orbital_map_spectra.png";
    r = korvex(std::string("input=") + name + " output=" + dir + "/orbital_map2.tif grid=glt" +
               " spectra=" + plot + " pixels=8,9");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(kit::exists(plot));
    r = korvex(std::string("input=") + name + " output=" + dir + "/orbital_map3.tif grid=glt" +
               " spectra=" + dir + "/off.png pixels=9,0");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("pixels=: 9,0 lies outside the 9 x 10 cube"), std::string::npos) << r.out;

    // An input without a table is refused, saying so.
    r = korvex("input=" + rad + " output=" + dir + "/plain_map.tif grid=glt");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("grid=glt: <" + rad + "> carries no geometry lookup table"),
              std::string::npos)
        << r.out;
}

// The XML metadata product as an L1B is delivered: a VNIR (to 1000 nm) and
// a SWIR (from 900 nm) GeoTIFF of 16-bit counts beside METADATA.XML, whose
// band table gives each band's centre, width, gain and offset (radiance in
// mW m-2 sr-1 nm-1 = gain x count + offset), with the sun elevation and
// azimuth, the off-nadir angle across the track, the scene azimuth and the
// start time; no view-geometry or unit set-up.
TEST_F(ProductTruth, XmlMetadataProduct)
{
    // Off nadir by 8 deg to the west of the track (a negative angle), view
    // azimuth 30 deg against the sun's 150.
    make_scene(" vza=8 raa=120");
    ASSERT_FALSE(HasFatalFailure());
    const std::string stem = dir + "/SAT01-L1B-DT0000012345_20230629T100000Z_001_V010400-";
    const int rows = scene.rows, cols = scene.cols;
    std::string table;
    int number = 0;
    for (int k = 0; k < 2; ++k) {
        std::vector<int> pick;
        for (int b = 0; b < scene.bands; ++b)
            if (k == 0 ? wavelength[b] < 1000 : wavelength[b] >= 900) pick.push_back(b);
        const std::string image =
            stem + (k == 0 ? "SPECTRAL_IMAGE_VNIR.TIF" : "SPECTRAL_IMAGE_SWIR.TIF");
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), image.c_str(), cols, rows,
                                     int(pick.size()), GDT_Int16, nullptr);
        ASSERT_NE(ds, nullptr);
        for (size_t j = 0; j < pick.size(); ++j) {
            const int b = pick[j];
            double top = 0.0;
            for (int i = 0; i < rows * cols; ++i)
                top = std::max(top, scene.v[size_t(b) * rows * cols + i]);
            // Gains as printed in the table, offsets of a few counts.
            char gain_text[32];
            std::snprintf(gain_text, sizeof gain_text, "%.6e", top / 30000.0);
            const double gain = std::atof(gain_text), offset = -3.0 * gain;
            std::vector<int16_t> counts(size_t(rows) * cols);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    counts[size_t(r) * cols + c] =
                        int16_t(std::lround((scene.at(b, r, c) - offset) / gain));
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, int(j) + 1), GF_Write, 0, 0, cols, rows,
                                   counts.data(), cols, rows, GDT_Int16, 0, 0),
                      CE_None);
            char entry[512];
            std::snprintf(entry, sizeof entry,
                          "<bandID number=\"%d\"><wavelengthCenterOfBand>%.4f"
                          "</wavelengthCenterOfBand><FWHMOfBand>10.0</FWHMOfBand><GainOfBand>%s"
                          "</GainOfBand><OffsetOfBand>%.9g</OffsetOfBand></bandID>\n",
                          ++number, wavelength[b], gain_text, offset);
            table += entry;
        }
        GDALClose(ds);
    }
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<level_X>\n<base><temporalCoverage>"
        "<startTime>2023-06-29T10:00:00.000Z</startTime><stopTime>2023-06-29T10:00:04.000Z"
        "</stopTime></temporalCoverage></base>\n<specific>\n"
        "<sunElevationAngle><upper_left>48.4</upper_left><center>48.5</center>"
        "</sunElevationAngle>\n<sunAzimuthAngle><center>150.0</center></sunAzimuthAngle>\n"
        "<acrossOffNadirAngle><center>-8.0</center></acrossOffNadirAngle>\n"
        "<alongOffNadirAngle><center>0.0</center></alongOffNadirAngle>\n"
        "<sceneAzimuthAngle><center>30.0</center></sceneAzimuthAngle>\n"
        "<bandCharacterisation>\n" +
        table + "</bandCharacterisation>\n</specific>\n</level_X>\n";
    kit::write_file(stem + "METADATA.XML", xml);

    const std::string out = dir + "/xml_refl.tif";
    auto r = korvex("input=" + stem + "METADATA.XML output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    double median = 0.0, p5 = 0.0;
    compare(out, &median, &p5);
    std::printf("[ measured ] XML product: median output/truth %.4f, p5 %.4f\n", median, p5);
    EXPECT_NEAR(median, 1.0, 0.005) << r.out;
    EXPECT_GT(p5, 0.98) << r.out;
}

// The airborne ENVI delivery: "<flight>_rdn_v2m2_img" (BIL float32 in
// uW cm-2 sr-1 nm-1, a header with wavelengths and widths but no unit
// line) with its "<flight>_rdn_v2m2_obs_ort" (path length, to-sensor
// azimuth and zenith, to-sun azimuth and zenith, phase, slope, aspect,
// cos i, UTC time, earth-sun distance) and "<flight>_rdn_v2m2_loc"
// (longitude, latitude, elevation), flown 3 km above the ground.  The run
// stops naming the unit; once the unit is set as it says, nothing else is
// needed: the geometry and the flight height come from the companions.
TEST_F(ProductTruth, EnviDeliveryWithObservationAndLocationFiles)
{
    make_scene(" vza=8 raa=120 altitude=3");
    ASSERT_FALSE(HasFatalFailure());
    const std::string stem = dir + "/ang20230629t100000_rdn_v2m2";
    const int rows = scene.rows, cols = scene.cols, bands = scene.bands;
    GDALDriverH envi = GDALGetDriverByName("ENVI");
    const char* bil[] = {"INTERLEAVE=BIL", nullptr};
    GDALDatasetH img = GDALCreate(envi, (stem + "_img").c_str(), cols, rows, bands, GDT_Float32,
                                  const_cast<char**>(bil));
    ASSERT_NE(img, nullptr);
    std::string wl_list = "{", fwhm_list = "{";
    for (int b = 0; b < bands; ++b) {
        std::vector<float> v(size_t(rows) * cols);
        for (int i = 0; i < rows * cols; ++i)
            v[size_t(i)] = float(0.1 * scene.v[size_t(b) * rows * cols + i]);
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(img, b + 1), GF_Write, 0, 0, cols, rows, v.data(),
                               cols, rows, GDT_Float32, 0, 0),
                  CE_None);
        wl_list += (b ? ", " : "") + std::to_string(wavelength[b]);
        fwhm_list += std::string(b ? ", " : "") + "10.0";
    }
    GDALSetMetadataItem(img, "wavelength", (wl_list + "}").c_str(), "ENVI");
    GDALSetMetadataItem(img, "fwhm", (fwhm_list + "}").c_str(), "ENVI");
    GDALSetMetadataItem(img, "wavelength_units", "Nanometers", "ENVI");
    GDALClose(img);
    const double h = 3000.0, vza = 8.0, sza = 41.5;
    const double obs[11] = {h / std::cos(vza * M_PI / 180), 30,   vza,   150, sza, 0, 0, 0,
                            std::cos(sza * M_PI / 180),     10.0, 1.0166};
    for (auto [suffix, n] : {std::pair{"_obs_ort", 11}, std::pair{"_loc", 3}}) {
        GDALDatasetH ds = GDALCreate(envi, (stem + suffix).c_str(), cols, rows, n, GDT_Float64,
                                     const_cast<char**>(bil));
        ASSERT_NE(ds, nullptr);
        for (int b = 0; b < n; ++b) {
            std::vector<double> v(size_t(rows) * cols);
            for (int i = 0; i < rows * cols; ++i)
                v[size_t(i)] = n == 11  ? obs[b]
                               : b == 0 ? -118.0 + 0.0001 * (i % cols)
                               : b == 1 ? 34.0 - 0.0001 * (i / cols)
                                        : 0.0;
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Write, 0, 0, cols, rows,
                                   v.data(), cols, rows, GDT_Float64, 0, 0),
                      CE_None);
        }
        GDALClose(ds);
    }
    const std::string out = dir + "/envi_refl.tif";
    auto r = korvex("input=" + stem + "_img output=" + out);
    ASSERT_NE(r.status, 0) << r.out;
    const std::string set = "mervane map=" + stem +
                            "_img operation=set key=radiometric_units value=\"uW cm-2 sr-1 nm-1\"";
    ASSERT_NE(r.out.find(set.substr(8)), std::string::npos) << r.out;
    auto m = kit::run(kit::exe("mervane") + set.substr(7));
    ASSERT_EQ(m.status, 0) << m.out;
    r = korvex("input=" + stem + "_img output=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    // The flight height and the date come with the delivery.
    EXPECT_EQ(r.out.find("sensor altitude"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No acquisition date"), std::string::npos) << r.out;
    double median = 0.0, p5 = 0.0;
    compare(out, &median, &p5);
    std::printf("[ measured ] ENVI delivery: median output/truth %.4f, p5 %.4f\n", median, p5);
    EXPECT_NEAR(median, 1.0, 0.005) << r.out;
    EXPECT_GT(p5, 0.98) << r.out;
}
