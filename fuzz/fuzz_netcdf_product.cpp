// The orbital netCDF radiance reader on a small file whose band table
// (lengths and values), radiance units, start time and location arrays
// come from the input, opened through the raster host with its product
// facts and geolocation.  Every attempt must end in a cube or a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gdal.h>
#include <unistd.h>

#include "fuzz/fuzz_input.h"
#include "host/host.h"
#include "host/host_internal.h"
#include "products/products.h"
#include "raster/raster.h"
#include "raster/readers.h"

namespace {

// Writes a small netCDF product through GDAL's multidimensional interface, opens it again by path,
// reads every band and its geolocation, and deletes it. One FuzzInput is passed by reference
// through all the writing steps, so the order of the draws decides what each input byte means, and
// moving a draw changes what existing inputs describe. The dataset has to be closed before the
// reader opens the path. Arrays or attributes that cannot be created are left out, which gives the
// reader an incomplete product rather than ending the run.
void text_attribute(GDALGroupH g, GDALMDArrayH a, const char* name, const std::string& v)
{
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    // A null `a` puts the attribute on the group; otherwise it goes on the array and `g` is not
    // used.
    GDALAttributeH at = a ? GDALMDArrayCreateAttribute(a, name, 0, nullptr, str, nullptr)
                          : GDALGroupCreateAttribute(g, name, 0, nullptr, str, nullptr);
    if (at) {
        GDALAttributeWriteString(at, v.c_str());
        GDALAttributeRelease(at);
    }
    GDALExtendedDataTypeRelease(str);
}

// A float array `name` of `group` over `dims`, values from the input.
void put(GDALGroupH group, const char* name, std::vector<GDALDimensionH> dims, FuzzInput& in,
         float fallback, float step, GDALDataType type = GDT_Float32)
{
    // `type` is only the type stored in the file. Values are always handed over as doubles and
    // GDAL converts them on writing.
    GDALExtendedDataTypeH t = GDALExtendedDataTypeCreate(type);
    GDALMDArrayH a = GDALGroupCreateMDArray(group, name, dims.size(), dims.data(), t, nullptr);
    if (a) {
        // The element count is the product of the dimension sizes, read back from the handles so
        // that it matches what was created.
        size_t n = 1;
        std::vector<GUInt64> start(dims.size(), 0);
        std::vector<size_t> count;
        for (GDALDimensionH d : dims) {
            count.push_back(size_t(GDALDimensionGetSize(d)));
            n *= count.back();
        }
        std::vector<double> v(n);
        // Each element costs one byte when it keeps its default and five when it takes raw bits.
        // With the input used up, radiance element 3 is 5 + 0.25 * 3 = 5.75.
        for (size_t i = 0; i < n; ++i) v[i] = in.number(fallback + step * float(i));
        GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
        if (n)
            GDALMDArrayWrite(a, start.data(), count.data(), nullptr, nullptr, f64, v.data(),
                             nullptr, 0);
        GDALExtendedDataTypeRelease(f64);
        GDALMDArrayRelease(a);
    }
    GDALExtendedDataTypeRelease(t);
}

// Returns false only when the driver is missing or the dataset cannot be created; later failures
// still return true.
bool write_product(const std::string& path, FuzzInput& in)
{
    GDALDriverH drv = GDALGetDriverByName("netCDF");
    GDALDatasetH ds =
        drv ? GDALCreateMultiDimensional(drv, path.c_str(), nullptr, nullptr) : nullptr;
    if (!ds) return false;
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    // Bit 0 adds the location group and bit 1 the start time; an empty input gets both.
    const uint8_t parts = in.byte(0x03);
    // Sizes stay at 1 to 4 rows and columns and 1 to 6 bands. An empty input gives 1 + 2 % 4 = 3
    // rows, 4 columns and 5 bands.
    const int rows = 1 + in.byte(2) % 4, cols = 1 + in.byte(3) % 4, bands = 1 + in.byte(4) % 6;
    GDALDimensionH d[3] = {
        GDALGroupCreateDimension(root, "downtrack", nullptr, nullptr, GUInt64(rows), nullptr),
        GDALGroupCreateDimension(root, "crosstrack", nullptr, nullptr, GUInt64(cols), nullptr),
        GDALGroupCreateDimension(root, "bands", nullptr, nullptr, GUInt64(bands), nullptr)};
    put(root, "radiance", {d[0], d[1], d[2]}, in, 5.0f, 0.25f);
    if (GDALMDArrayH rad = GDALGroupOpenMDArray(root, "radiance", nullptr)) {
        // The default text has 17 characters, so the length drawn is 15 to 19: shorter cuts the
        // end off, longer pads with '-'. Each character can then be replaced by an input byte.
        const int n = in.count(17);
        std::string units = "uW cm-2 sr-1 nm-1";
        units.resize(size_t(n), '-');
        for (char& c : units) c = char(in.byte(uint8_t(c)));
        text_attribute(root, rad, "units", units);
        GDALMDArrayRelease(rad);
    }
    GDALGroupH sbp = GDALGroupCreateGroup(root, "sensor_band_parameters", nullptr);
    if (sbp) {
        // The band table has its own length, up to two away from the radiance's: 5 bands may get a
        // table of 3 to 7. At 0 the group is left without either array.
        const int n = in.count(bands);
        GDALDimensionH bd =
            GDALGroupCreateDimension(sbp, "bands", nullptr, nullptr, GUInt64(n), nullptr);
        if (bd && n > 0) {
            put(sbp, "wavelengths", {bd}, in, 400.5f, 7.4f);
            put(sbp, "fwhm", {bd}, in, 8.5f, 0.0f);
        }
        if (bd) GDALDimensionRelease(bd);
        GDALGroupRelease(sbp);
    }
    if (parts & 1) {
        GDALGroupH loc = GDALGroupCreateGroup(root, "location", nullptr);
        if (loc) {
            // The location grid may also differ from the radiance's by up to two each way, so the
            // reader meets mismatched shapes.
            const int r = in.count(rows), c = in.count(cols);
            GDALDimensionH ld[2] = {
                GDALGroupCreateDimension(loc, "y", nullptr, nullptr, GUInt64(r), nullptr),
                GDALGroupCreateDimension(loc, "x", nullptr, nullptr, GUInt64(c), nullptr)};
            if (ld[0] && ld[1] && r > 0 && c > 0) {
                put(loc, "lon", {ld[0], ld[1]}, in, 10.0f, 0.01f, GDT_Float64);
                put(loc, "lat", {ld[0], ld[1]}, in, 45.0f, -0.01f, GDT_Float64);
                put(loc, "elev", {ld[0], ld[1]}, in, 1000.0f, 1.0f);
            }
            for (GDALDimensionH x : ld)
                if (x) GDALDimensionRelease(x);
            GDALGroupRelease(loc);
        }
    }
    // This takes everything left of the input, so it has to stay the last draw. The attribute ends
    // at the first zero byte, as it is passed on as a C string.
    if (parts & 2) text_attribute(root, nullptr, "time_coverage_start", in.rest());
    for (GDALDimensionH x : d)
        if (x) GDALDimensionRelease(x);
    GDALGroupRelease(root);
    // Closing writes out what is still pending; the caller opens the path right after.
    GDALClose(ds);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    host_internal_gdal_init();
    const std::string path = fuzz_scratch_dir("netcdf") + "/ORB_L1B_RAD_001_20230305T101112_01.nc";
    FuzzInput in{data, size};
    if (!write_product(path, in)) return 0;
    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    if (!m) {
        if (!*host_last_error()) __builtin_trap();  // a refusal always says why
    } else {
        int rows = 0, cols = 0, depths = 0;
        host_raster3d_size(m, &rows, &cols, &depths);
        (void)host_product_facts(path.c_str());
        (void)host_find_companion_maps(path.c_str());
        std::vector<float> band(size_t(rows) * size_t(cols));
        for (int z = 0; z < depths; ++z) host_raster3d_read_band_f(m, z, band.data());
        std::vector<double> lon, lat;
        // Having no geolocation is accepted, but one that is reported must hold one longitude and
        // one latitude per pixel.
        if (raster_product_geolocation(path.c_str(), rows, cols, &lon, &lat, nullptr) &&
            (lon.size() != band.size() || lat.size() != band.size()))
            __builtin_trap();
        host_raster3d_close(m);
    }
    unlink(path.c_str());
    return 0;
}
