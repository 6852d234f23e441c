// Cube and raster access helpers, the per-pixel kernels and the correction
// driver run in-process on tiny rasters with a synthetic LUT.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "correction/kernels.h"
#include "driver/correct.h"
#include "host/host.h"
#include "lut/lut.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/solar.h"
#include "support/kit.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const float fNaN = std::numeric_limits<float>::quiet_NaN();
const float fInf = std::numeric_limits<float>::infinity();

// Gives each test its own scratch directory and deletes it afterwards. SetUp calls host_init
// before any raster helper runs, and a fatal assertion there keeps the test body from running
// without a directory.
class CubeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        host_init("test_e2e");
        dir = kit::scratch_dir("cube");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

}  // namespace

TEST_F(CubeTest, BandReadsTurnNullAndNonPositiveIntoNaN)
{
    // The value list is band after band, and row after row within a band: the first six values are
    // band 0 and the last six band 1. The value at index r * 3 + c of a band is the pixel in row
    // r, column c.
    const std::string cube = dir + "/rad.tif";
    // 2 rows x 3 cols x 2 bands; -9999 is the file's nodata.
    std::vector<double> v = {1.5, 0.0, -5.0, 1e-30, -9999.0, 7.0, 2.0, 3.0, 4.0, 5.0, 6.0, -9999.0};
    ASSERT_TRUE(kit::write_cube(cube, 2, 3, 2, v, -9999.0));
    HostRaster3d* map = host_raster3d_open_old(cube.c_str());
    ASSERT_NE(map, nullptr);
    std::vector<double> scratch(6);
    std::vector<float> out(6);
    extract_z_slice(map, 0, 2, 3, scratch.data(), out.data());
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_TRUE(std::isnan(out[2]));
    // The cut is at zero and not at some small positive threshold, so even 1e-30 has to survive
    // the conversion from double to float unchanged.
    EXPECT_EQ(out[3], 1e-30f);
    EXPECT_TRUE(std::isnan(out[4]));
    EXPECT_FLOAT_EQ(out[5], 7.0f);

    // Several bands in list order, scaled; NaN stays NaN.
    std::vector<float> b1(6), b0(6);
    // The output pointers run parallel to the band list: outs[i] receives band list[i]. With the
    // list {1, 0}, b1 has to come first, and swapping only one of the two arrays would exchange
    // the bands.
    float* outs[] = {b1.data(), b0.data()};
    const int list[] = {1, 0};
    load_bands_from_cube(map, list, 2, 2, 3, 1000.0f, outs);
    EXPECT_FLOAT_EQ(b1[0], 2000.0f);
    EXPECT_TRUE(std::isnan(b1[5]));
    EXPECT_FLOAT_EQ(b0[0], 1500.0f);
    // The source value is -5, so a reader that only scaled would give -5000 here. The non-positive
    // test has to hold in the multi-band path as well.
    EXPECT_TRUE(std::isnan(b0[2]));
    EXPECT_EQ(host_raster3d_close(map), 0);

    // Without a raster every output is NaN.
    for (auto& x : b0) x = 1.0f;
    // b0 was overwritten with 1 just before, so the NaNs found below can only come from this call
    // and not from the earlier read.
    load_bands_from_cube(nullptr, list, 2, 2, 3, 1.0f, outs);
    for (float x : b0) EXPECT_TRUE(std::isnan(x));
}

TEST_F(CubeTest, WritersTurnNonFiniteIntoNull)
{
    const std::string ref = dir + "/ref.tif";
    ASSERT_TRUE(kit::write_cube(ref, 2, 3, 1, std::vector<double>(6, 1.0)));
    OutputSpec target;
    // Both writers take their grid from an existing raster, which is why a 2 x 3 reference file is
    // written first. The sizes passed to the writers have to agree with it.
    target.grid = host_grid_of_map(ref.c_str());

    const float data[] = {1.0f, fInf, fNaN, -fInf, 2.0f, -3.0f};
    const std::string map2d = dir + "/map2d.tif";
    write_raster2d(map2d.c_str(), target.grid, data, 2, 3);
    kit::Cube m = kit::read_cube(map2d);
    ASSERT_EQ(m.v.size(), 6u);
    for (int i : {1, 2, 3}) EXPECT_TRUE(std::isnan(m.v[i])) << i;
    EXPECT_EQ(m.v[0], 1.0);
    EXPECT_EQ(m.v[5], -3.0);

    const std::string cube = dir + "/out.tif";
    HostRaster3d* out = host_raster3d_open_new(cube.c_str(), 2, 3, 2, target);
    ASSERT_NE(out, nullptr);
    // Band 1 is written before band 0 to show that the zero-based band argument, not the order of
    // calls, decides where the data lands. The final NaN argument is the null value for the cube.
    write_band_to_rast3d(out, data, 2, 3, 1, NaN);
    const float ones[] = {1, 1, 1, 1, 1, 1};
    write_band_to_rast3d(out, ones, 2, 3, 0, NaN);
    // The cube has to be closed before it is read back, and the status is checked because a failed
    // write may surface only at the close.
    ASSERT_EQ(host_raster3d_close(out), 0);
    kit::Cube c = kit::read_cube(cube);
    ASSERT_EQ(c.bands, 2);
    EXPECT_EQ(c.at(0, 1, 2), 1.0);
    EXPECT_EQ(c.at(1, 0, 0), 1.0);
    EXPECT_TRUE(std::isnan(c.at(1, 0, 1)));
    EXPECT_TRUE(std::isnan(c.at(1, 0, 2)));
    EXPECT_EQ(c.at(1, 1, 2), -3.0);
}

TEST_F(CubeTest, Load2dFillsNullCellsAndMissingMaps)
{
    // Cells 1, 3 and 4 hold the nodata value -1, which is where the count of three filled pixels
    // in the expected message comes from.
    const std::string map = dir + "/aod.tif";
    std::vector<double> v = {0.2, -1.0, 0.3, -1.0, -1.0, 0.4};
    ASSERT_TRUE(kit::write_cube(map, 2, 3, 1, v, -1.0));
    const RasterGrid grid = host_grid_of_map(map.c_str());
    // Verbosity is state of the whole process. It is set for the messages captured below and put
    // back to the standard level afterwards, so that later tests are not affected.
    host_set_verbosity(3);

    testing::internal::CaptureStderr();
    std::vector<float> a = load_raster2d(map.c_str(), grid, 2, 3, 0.0f);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.size(), 6u);
    EXPECT_FLOAT_EQ(a[0], 0.2f);
    EXPECT_EQ(a[1], 0.0f);
    EXPECT_EQ(a[3], 0.0f);
    EXPECT_EQ(a[4], 0.0f);
    EXPECT_NE(err.find("Filled 3 NaN pixels in <" + map + "> with 0.0000"), std::string::npos)
        << err;

    const std::string missing = dir + "/nope.tif";
    testing::internal::CaptureStderr();
    std::vector<float> b = load_raster2d(missing.c_str(), grid, 2, 3, 0.25f);
    err = testing::internal::GetCapturedStderr();
    for (float x : b) EXPECT_EQ(x, 0.25f);
    EXPECT_NE(err.find("2-D raster <" + missing + "> not found; using fill value 0.2500"),
              std::string::npos)
        << err;
    // The missing map returns before or without the null-cell count: a constant map must not also
    // be reported as filled pixels.
    EXPECT_EQ(err.find("Filled"), std::string::npos);
    host_set_verbosity(host_standard_verbosity());

    // A file that exists but is not a raster is an error, not a missing map.
    const std::string bad = dir + "/bad.tif";
    std::FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a raster", f);
    std::fclose(f);
    // The call ends the process with status 1, so it runs in a child process through EXPECT_EXIT.
    // The last argument is a pattern that the child's error output has to match.
    EXPECT_EXIT(load_raster2d(bad.c_str(), grid, 2, 3, 0.25f), testing::ExitedWithCode(1),
                "ERROR: Cannot open raster map <" + bad + ">");
}

namespace {

// A LUT that is the same at every grid point.
struct FlatLut {
    float wl[2] = {0.4f, 2.5f};
    float aod[1] = {0.1f};
    float h2o[1] = {2.0f};
    float R[2] = {0.05f, 0.05f}, Td[2] = {0.8f, 0.8f}, Tu[2] = {0.9f, 0.9f}, S[2] = {0.1f, 0.1f};
    LutConfig cfg{};
    LutArrays arr{};
    FlatLut()
    {
        // The config and the array table point into this object's own members. A copy would still
        // point at the source object, so pass it by reference and keep it alive as long as any
        // kernel input uses it.
        cfg.wl = wl;
        cfg.n_wl = 2;
        cfg.aod = aod;
        cfg.n_aod = 1;
        cfg.h2o = h2o;
        cfg.n_h2o = 1;
        cfg.sza = 30.0f;
        cfg.vza = 10.0f;
        arr.R_atm = R;
        arr.T_down = Td;
        arr.T_up = Tu;
        arr.s_alb = S;
    }
};

BandKernelInput band_input(const FlatLut& lut, const float* radiance, int64_t n)
{
    // Zero initialisation leaves the optional stages off and their map pointers null, so each test
    // switches on just what it needs. The radiance pointer is borrowed, which lets callers fill
    // the buffer after this call. The atmospheric terms below repeat FlatLut's constants, so the
    // scene terms and a LUT lookup agree.
    BandKernelInput k{};
    k.radiance = radiance;
    k.npix = n;
    k.radiance_scale = 1.0f;
    k.wl = 0.55f;
    k.E0 = 1850.0f;
    k.d2 = 1.0;
    k.mu_s = std::cos(30.0f * 0.017453292f);
    k.mu_v = std::cos(10.0f * 0.017453292f);
    k.R_atm = 0.05f;
    k.T_down = 0.8f;
    k.T_up = 0.9f;
    k.s_alb = 0.1f;
    k.scene_pressure = 1013.25f;
    k.k_iso = k.k_vol = k.k_geo = 1.0f;
    k.config = &lut.cfg;
    return k;
}

// Radiance that a Lambertian surface of reflectance rho gives.
float forward(float rho, float R, float Td, float Tu, float S, const BandKernelInput& k)
{
    // Worked for rho = 0.3 with the terms of band_input: 0.05 + 0.72 * 0.3 / (1 - 0.03) = 0.2727
    // at the top of the atmosphere, then 0.2727 * 1850 * 0.866 / pi, about 139 radiance units. S *
    // rho has to stay below 1, where the multiple reflections diverge.
    double toa = R + static_cast<double>(Td) * Tu * rho / (1.0 - S * rho);
    return static_cast<float>(toa * k.E0 * k.mu_s / (3.141592653589793 * k.d2));
}

}  // namespace

TEST(Kernels, PlainInvertsTheForwardModelAndMarksMissingPixels)
{
    FlatLut lut;
    std::vector<float> rad(4);
    BandKernelInput k = band_input(lut, rad.data(), 4);
    rad[0] = forward(0.3f, 0.05f, 0.8f, 0.9f, 0.1f, k);
    rad[1] = fNaN;
    rad[2] = 3e38f;  // finite radiance, infinite after the unit factor
    rad[3] = forward(0.05f, 0.05f, 0.8f, 0.9f, 0.1f, k);
    k.radiance_scale = 1.0f;
    std::vector<float> out(4);
    kernel_plain(&k, out.data());
    EXPECT_NEAR(out[0], 0.3f, 1e-5);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_NEAR(out[3], 0.05f, 1e-5);
    // Per-nanometre input: the same radiance / 1000 with factor 1000.
    rad[0] /= 1000.0f;
    // With this factor pixel 2 becomes 3e41, beyond the float range of about 3.4e38, and has to
    // turn into NaN. In the first pass, with factor 1, it was still finite, so its result is not
    // checked there.
    k.radiance_scale = 1000.0f;
    kernel_plain(&k, out.data());
    EXPECT_NEAR(out[0], 0.3f, 1e-5);
    EXPECT_TRUE(std::isnan(out[2]));
    // No solar irradiance: the whole band is NaN, in both kernels.
    k.E0 = 0.0f;
    kernel_plain(&k, out.data());
    for (float v : out) EXPECT_TRUE(std::isnan(v));
    kernel_full(&k, out.data());
    for (float v : out) EXPECT_TRUE(std::isnan(v));
}

TEST(Kernels, ClampKeepsNonFiniteValues)
{
    // The limits are -0.01 and 1.5. The list has values outside each limit, exactly on each and
    // between them; NaN and infinity have to pass through so that a clamp cannot turn a missing
    // pixel into a plausible reflectance.
    std::vector<float> v = {-0.5f, 2.0f, 0.3f, fNaN, -0.01f, 1.5f, fInf};
    kernel_clamp(v.data(), static_cast<int64_t>(v.size()));
    EXPECT_EQ(v[0], -0.01f);
    EXPECT_EQ(v[1], 1.5f);
    EXPECT_EQ(v[2], 0.3f);
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_EQ(v[4], -0.01f);
    EXPECT_EQ(v[5], 1.5f);
    EXPECT_TRUE(std::isinf(v[6]));
}

TEST(Kernels, PlainKernelMatchesThePixelFormulasToTheBit)
{
    // The vectorised pass against the one-pixel formulas and the clamp, over
    // lengths that leave a scalar tail, with values past either clamp limit,
    // missing and overflowing radiances, for the Lambertian and the BRDF
    // inversion.
    FlatLut lut;
    // These seven values go to every ninth pixel, starting at index 8, so the last of them lands
    // at index 62 and lengths from 64 up cover them all. The other pixels ramp from a reflectance
    // of -0.2 in steps of 0.0023: they are under the lower limit up to index 82 and, at length
    // 1001, over the upper one from index 740.
    const float special[] = {fNaN, fInf, -fInf, 3e38f, -40.0f, 0.0f, 1e4f};
    for (int brdf = 0; brdf < 2; ++brdf) {
        for (int64_t n : {1, 3, 4, 5, 17, 64, 1001}) {
            std::vector<float> rad(static_cast<size_t>(n)), out(rad.size());
            BandKernelInput k = band_input(lut, rad.data(), n);
            k.radiance_scale = 0.1f;
            k.brdf_surface = brdf;
            k.brdf_albedo = 0.2f;
            for (int64_t i = 0; i < n; ++i)
                rad[static_cast<size_t>(i)] = i % 9 == 8
                                                  ? special[(i / 9) % 7]
                                                  : forward(-0.2f + 0.0023f * static_cast<float>(i),
                                                            k.R_atm, k.T_down, k.T_up, k.s_alb, k) /
                                                        k.radiance_scale;
            kernel_plain(&k, out.data());
            for (int64_t i = 0; i < n; ++i) {
                // The unit factor is applied in float, as a separate step before the finite test.
                // Doing it in double here could round differently and break the bitwise
                // comparison.
                const float L = rad[static_cast<size_t>(i)] * k.radiance_scale;
                float want = fNaN;
                if (std::isfinite(L)) {
                    const float toa = kernel_rho_toa(L, k.d2, k.E0, k.mu_s);
                    want = brdf ? korvex_invert_brdf(toa, k.R_atm, k.T_down, k.T_up, k.s_alb,
                                                     k.brdf_albedo)
                                : korvex_invert(toa, k.R_atm, k.T_down, k.T_up, k.s_alb);
                    // The clamp leaves an infinite reflectance as it is.
                    if (std::isfinite(want))
                        want = want < -0.01f ? -0.01f : (want > 1.5f ? 1.5f : want);
                }
                const float got = out[static_cast<size_t>(i)];
                // NaN is tested on its own because its bit pattern is not fixed. Other results are
                // compared as integers, which also tells -0 from +0, a difference that a float
                // comparison would hide.
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << brdf << " " << n << " " << i;
                else
                    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                        << brdf << " " << n << " " << i << " " << got << " " << want;
            }
        }
    }
}

TEST(Kernels, FullKernelPerPixelPressure)
{
    FlatLut lut;
    std::vector<float> rad(4), pressure(4), vz(4, 10.0f), out(4);
    BandKernelInput k = band_input(lut, rad.data(), 4);
    for (auto& r : rad) r = forward(0.25f, 0.05f, 0.8f, 0.9f, 0.1f, k);
    pressure[0] = 1013.25f * 1.0005f;  // within 0.1 %: no change
    pressure[1] = 1013.25f * 0.9f;     // 10 % lower
    pressure[2] = 1013.25f * 0.9f;     // ... seen at 89 degrees
    pressure[3] = fNaN;                // no pressure: scene terms
    vz[2] = 89.0f;
    k.pressure = pressure.data();
    k.view_zenith = vz.data();
    k.have_pressure_map = 1;
    k.per_pixel_lut = 1;
    LutPixelStates states;
    LutPlane plane;
    // With no maps given, the four pixel states come from the scalars 0.1 and 2.0. The states hold
    // the position in AOD and water vapour, the plane the LUT at this wavelength; kernel_full
    // needs both, and they have to outlive the call because k only points to them.
    korvex_lut_pixel_states(&lut.cfg, nullptr, 0.1f, nullptr, 2.0f, 4, &states);
    korvex_lut_plane(&lut.cfg, &lut.arr, k.wl, &plane);
    k.states = &states;
    k.plane = &plane;
    kernel_full(&k, out.data());
    EXPECT_NEAR(out[0], 0.25f, 1e-5);
    EXPECT_NEAR(out[3], 0.25f, 1e-5);

    // Expected terms of the 10 % lower pixel.
    const float delta = (pressure[1] - 1013.25f) / 1013.25f;
    // At 0.55 um tau is about 0.0988. With delta = -0.1 the path reflectance falls from 0.05 to
    // 0.045 and T_down rises from 0.8 to 0.8 * exp(0.00988 / 0.866), about 0.809: less air
    // scatters less and transmits more.
    const float tau = 0.00877f * std::pow(0.55f, -4.05f);
    const float rho_toa = kernel_rho_toa(rad[1], k.d2, k.E0, k.mu_s);
    const float mu_v1 = std::cos(10.0f * 0.0174532924f);
    float R = 0.05f * pressure[1] / 1013.25f;
    float Td = 0.8f * std::exp(-tau * delta / k.mu_s);
    EXPECT_LT(R, 0.05f);
    EXPECT_GT(Td, 0.8f);
    EXPECT_NEAR(out[1], korvex_invert(rho_toa, R, Td, 0.9f * std::exp(-tau * delta / mu_v1), 0.1f),
                1e-6);
    // 89 degrees: the view cosine is held at 0.05.
    EXPECT_NEAR(out[2], korvex_invert(rho_toa, R, Td, 0.9f * std::exp(-tau * delta / 0.05f), 0.1f),
                1e-6);
}

namespace {

// LUT of three wavelengths whose two-way transmittance is 0.09, 0.1 and 0.72,
// and whose path reflectance grows with AOD (0.01 per unit).
struct DriverLut {
    float wl[3] = {0.5f, 0.6f, 0.7f};
    float aod[3] = {0.0f, 1.0f, 10.0f};  // the scene AOD 1 sits on a node
    float h2o[1] = {2.0f};
    float R[9], Td[9], Tu[9], S[9];
    LutConfig cfg{};
    LutArrays arr{};
    DriverLut()
    {
        const float tu[3] = {0.09f, 0.1f, 0.8f};
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < 3; ++k) {
                // Wavelength varies fastest and AOD is the outer index, so AOD node a starts at a
                // * 3. There is a single water vapour node, which adds no further stride.
                R[a * 3 + k] = 0.01f * aod[a];
                // T_down is exactly 1 in the first two bands, so the product in the second is 0.1f
                // without rounding and tests the opaque limit at its very edge.
                Td[a * 3 + k] = k == 2 ? 0.9f : 1.0f;
                Tu[a * 3 + k] = tu[k];
                S[a * 3 + k] = 0.05f;
            }
        cfg.wl = wl;
        cfg.n_wl = 3;
        cfg.aod = aod;
        cfg.n_aod = 3;
        cfg.h2o = h2o;
        cfg.n_h2o = 1;
        cfg.sza = 30.0f;
        cfg.vza = 0.0f;
        arr.R_atm = R;
        arr.T_down = Td;
        arr.T_up = Tu;
        arr.s_alb = S;
    }
};

}  // namespace

TEST_F(CubeTest, DriverOpaqueBandsAndStateMaps)
{
    DriverLut lut;
    const int rows = 2, cols = 2, nb = 3;
    const double radiance = 40.0;
    const std::string input = dir + "/rad.tif";
    ASSERT_TRUE(kit::write_cube(input, rows, cols, nb, std::vector<double>(12, radiance)));
    // Band centres on the LUT grid.
    {
        GDALDatasetH ds = GDALOpen(input.c_str(), GA_Update);
        ASSERT_NE(ds, nullptr);
        for (int b = 0; b < nb; ++b) {
            GDALRasterBandH h = GDALGetRasterBand(ds, b + 1);
            GDALSetMetadataItem(h, "wavelength", std::to_string(lut.wl[b]).c_str(), nullptr);
            GDALSetMetadataItem(h, "wavelength_units", "um", nullptr);
        }
        // Closing writes the metadata to disk. It has to happen before the separate mervane
        // process is asked for the wavelengths.
        GDALClose(ds);
    }
    const std::string aod_map = dir + "/aod.tif";
    ASSERT_TRUE(kit::write_cube(aod_map, rows, cols, 1, {0.0, 9.0, 1.0, 1.0}));

    const int doy = 180;
    const float mu_s = static_cast<float>(std::cos(30.0 * 0.017453292519943295));
    // Repeats the correction of one pixel with the scalar functions: LUT lookup, conversion to
    // top-of-atmosphere reflectance, inversion and clamp. The AOD is used as given, so callers
    // pass the value after limiting.
    auto expected = [&](int band, float aod) {
        float R, Td, Tu, S;
        korvex_lut_interp_pixel(&lut.cfg, &lut.arr, aod, 2.0f, lut.wl[band], &R, &Td, &Tu, &S);
        float toa = kernel_rho_toa(static_cast<float>(radiance), sixs_earth_sun_dist2(doy),
                                   sixs_E0(lut.wl[band]), mu_s);
        float rho = korvex_invert(toa, R, Td, Tu, S);
        return rho < -0.01f ? -0.01f : (rho > 1.5f ? 1.5f : rho);
    };

    // A named map is limited to [0.001, 5]; the band with T_down T_up = 0.09
    // is null, the one at exactly 0.1 is corrected.
    const InputCube cube =
        input_cube_of(input.c_str(), ask_metadata_tool(kit::exe("mervane").c_str(), input.c_str()));
    CorrectionOptions scene{};
    scene.aod = 1.0f;
    scene.h2o = 2.0f;
    scene.doy = doy;
    scene.mu_s = mu_s;
    scene.mu_v = 1.0f;
    scene.radiance_scale = 1.0f;
    CorrectionOptions opt = scene;
    opt.aod_map = aod_map.c_str();
    const std::string out1 = dir + "/refl1.tif";
    correct_raster3d(cube, out1.c_str(), lut.cfg, lut.arr, opt);
    kit::Cube c = kit::read_cube(out1);
    ASSERT_EQ(c.bands, nb);
    for (int p = 0; p < 4; ++p) EXPECT_TRUE(std::isnan(c.v[p])) << p;
    // The map holds 0 at this pixel and 9 at the next one, so the results have to match an AOD of
    // 0.001 and of 5.
    EXPECT_NEAR(c.at(1, 0, 0), expected(1, 0.001f), 1e-6);
    EXPECT_NEAR(c.at(1, 0, 1), expected(1, 5.0f), 1e-6);
    EXPECT_NEAR(c.at(2, 0, 1), expected(2, 5.0f), 1e-6);
    EXPECT_NEAR(c.at(2, 1, 0), expected(2, 1.0f), 1e-6);
    // Guards the checks above: if AOD 5 and 9 gave nearly the same reflectance, they would pass
    // even without the upper limit.
    EXPECT_GT(std::fabs(expected(2, 5.0f) - expected(2, 9.0f)), 1e-3);

    // A pre-retrieved array is used as it is.
    const float pixels[] = {9.0f, 9.0f, 9.0f, 9.0f};
    // 9 lies above the limit of 5 put on a named map but inside the LUT's AOD range, so a result
    // for 9 shows that the array was not limited.
    CorrectionOptions opt2 = scene;
    opt2.aod_pixels = pixels;
    const std::string out2 = dir + "/refl2.tif";
    correct_raster3d(cube, out2.c_str(), lut.cfg, lut.arr, opt2);
    c = kit::read_cube(out2);
    EXPECT_NEAR(c.at(2, 1, 1), expected(2, 9.0f), 1e-6);

    // No stage: scene state, plain kernel.
    const std::string out3 = dir + "/refl3.tif";
    correct_raster3d(cube, out3.c_str(), lut.cfg, lut.arr, scene);
    c = kit::read_cube(out3);
    EXPECT_NEAR(c.at(2, 1, 1), expected(2, 1.0f), 1e-6);
}

TEST(Kernels, FullKernelNeutralStagesKeepThePlainResult)
{
    // Flat (or unknown) slopes, nadir-isotropic kernel weights and null
    // kernel-weight pixels leave the Lambertian result unchanged.
    FlatLut lut;
    std::vector<float> rad(3), plain(3), full(3);
    BandKernelInput k = band_input(lut, rad.data(), 3);
    for (int i = 0; i < 3; ++i) rad[i] = forward(0.1f + 0.1f * i, 0.05f, 0.8f, 0.9f, 0.1f, k);
    kernel_plain(&k, plain.data());

    // Each pixel is neutral in a different way: slope 0 with a valid aspect, an unknown slope, and
    // slope 0 with an unknown aspect. The weights below pair these with null weights, then with
    // isotropic weights of 0.3 and 1 and no volume or geometric part.
    std::vector<float> slope = {0.0f, fNaN, 0.0f}, aspect = {90.0f, 0.0f, fNaN};
    std::vector<float> fiso = {fNaN, 0.3f, 1.0f}, fvol = {fNaN, 0.0f, 0.0f},
                       fgeo = {fNaN, 0.0f, 0.0f};
    k.terrain = 1;
    k.T_dir = 0.6f;
    k.slope = slope.data();
    k.aspect = aspect.data();
    k.kernel_maps = 1;
    k.f_iso = fiso.data();
    k.f_vol = fvol.data();
    k.f_geo = fgeo.data();
    k.sun_azimuth = 150.0f;
    lut.cfg.sza = 30.0f;
    lut.cfg.vza = 10.0f;
    kernel_full(&k, full.data());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(full[i], plain[i], 2e-5) << i;

    // A slope turned away from the sun darkens the illumination, so the
    // same radiance means a brighter surface.
    slope = {30.0f, 30.0f, 30.0f};
    // The slope faces 330 degrees, directly away from the sun at 150. The cosine of incidence
    // drops from 0.866 on flat ground to 0.75 - 0.25 = 0.5. k still holds the pointers taken
    // earlier, so both vectors have to keep their three elements when they are assigned anew.
    aspect = {330.0f, 330.0f, 330.0f};
    kernel_full(&k, full.data());
    for (int i = 0; i < 3; ++i) EXPECT_GT(full[i], plain[i] + 1e-3f) << i;
}
