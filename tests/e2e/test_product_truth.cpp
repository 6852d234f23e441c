// Sensor products as delivered, corrected with no set-up beyond what the
// product carries, against the truth of the scene they were made from.
// The radiance comes from the demo's fine forward model (band responses
// over a monochromatic surface spectrum, AOD and water vapour off the LUT
// nodes); the fixture only packs it into the product's published layout.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include "support/kit.h"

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
    "vza=0 raa=0 doy=180 aod_val=0.1 h2o_val=2.0 units=um type=float32";

// Windows away from the strong gas bands (nm).
const std::pair<double, double> WINDOWS[] = {{450, 680},   {780, 890},   {1000, 1085},
                                             {1220, 1300}, {1520, 1750}, {2100, 2290}};

class ProductTruth : public kit::ProgramTest {
  protected:
    ProductTruth() : ProgramTest("product-truth", GRID, SIZE) {}
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped()) return;
        rad = dir + "/scene_rad.tif";
        truth = dir + "/scene_truth.tif";
        auto r = demo(SCENE + " output=" + rad + " truth=" + truth);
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

}  // namespace

// The HDF5 swath product: VNIR (to 1000 nm) and SWIR (from 900 nm) cubes of
// 16-bit counts, (along track, bands, across track), in descending
// wavelength, the overlap in both and flagged usable, a band without a
// centre, a scale factor and offset per cube, the sun angles and the start
// time in the root attributes, latitude/longitude fields.
TEST_F(ProductTruth, HdfSwathProduct)
{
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
