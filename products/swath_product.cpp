// Spaceborne L1 products in HDF5 whose VNIR and SWIR cubes are stored
// (rows, bands, cols) as scaled integers: ".../Data Fields/VNIR_Cube" and
// "SWIR_Cube" under the swath group, the band centres, widths and
// usability flags in root attributes (List_Cw_Vnir, List_Fwhm_Vnir,
// List_Cw_Vnir_Flags, and _Swir), in descending wavelength, and
// radiance = count / ScaleFactor_Vnir - Offset_Vnir (W m-2 sr-1 um-1).
// Both cubes are joined into one by a multidimensional virtual dataset of
// the raster library: the usable bands, in ascending wavelength, each a
// slab of its source cube; no data are copied.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>
#include <sys/stat.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "products/product_readers.h"
#include "raster/readers.h"

namespace {

constexpr const char* SWATH_FIELDS = "/HDFEOS/SWATHS/PRS_L1_HCO/Data Fields/";

std::vector<double> root_numbers(GDALGroupH root, const char* name)
{
    std::vector<double> v;
    GDALAttributeH a = GDALGroupGetAttribute(root, name);
    if (!a) return v;
    size_t n = 0;
    const double* x = GDALAttributeReadAsDoubleArray(a, &n);
    if (x) v.assign(x, x + n);
    GDALAttributeRelease(a);
    return v;
}

std::string root_text(GDALGroupH root, const char* name)
{
    std::string s;
    if (GDALAttributeH a = GDALGroupGetAttribute(root, name)) {
        const char* v = GDALAttributeReadAsString(a);
        if (v) s = v;
        GDALAttributeRelease(a);
    }
    return s;
}

// Rows, bands and cols of a (rows, bands, cols) cube; false when absent.
bool cube_shape(GDALGroupH root, const std::string& name, GUInt64 shape[3])
{
    GDALMDArrayH a = GDALGroupOpenMDArrayFromFullname(root, name.c_str(), nullptr);
    if (!a) return false;
    size_t nd = 0;
    GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
    bool ok = nd == 3;
    for (size_t i = 0; ok && i < 3; ++i) shape[i] = GDALDimensionGetSize(dims[i]);
    GDALReleaseDimensions(dims, nd);
    GDALMDArrayRelease(a);
    return ok;
}

}  // namespace

bool host_read_swath_product(const char* path, SwathProduct* out)
{
    if (!path || !out) return false;
    const std::string p = path;
    struct stat sb;
    if (!(p.ends_with(".he5") || p.ends_with(".h5") || p.ends_with(".hdf5")) ||
        stat(path, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    GDALDatasetH md =
        GDALOpenEx(path, GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!md) return false;
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    SwathProduct s;
    s.file = p;
    bool ok = root != nullptr;
    int rows = -1, cols = -1;
    for (int part = 0; ok && part < 2; ++part) {
        const char* tag = part == 0 ? "Vnir" : "Swir";
        const std::string cube =
            std::string(SWATH_FIELDS) + (part == 0 ? "VNIR_Cube" : "SWIR_Cube");
        GUInt64 shape[3];
        if (!cube_shape(root, cube, shape)) {
            ok = false;
            break;
        }
        if (rows < 0) {
            rows = int(shape[0]);
            cols = int(shape[2]);
        }
        const std::vector<double> cw = root_numbers(root, (std::string("List_Cw_") + tag).c_str());
        const std::vector<double> fw =
            root_numbers(root, (std::string("List_Fwhm_") + tag).c_str());
        const std::vector<double> flags =
            root_numbers(root, (std::string("List_Cw_") + tag + "_Flags").c_str());
        const std::vector<double> scale =
            root_numbers(root, (std::string("ScaleFactor_") + tag).c_str());
        const std::vector<double> offset =
            root_numbers(root, (std::string("Offset_") + tag).c_str());
        if (int(shape[0]) != rows || int(shape[2]) != cols || cw.size() != shape[1] ||
            scale.size() != 1 || !(scale[0] != 0.0)) {
            ok = false;
            break;
        }
        for (size_t b = 0; b < cw.size(); ++b) {
            // Bands without a centre or flagged unusable (the overlap of the
            // two spectrometers among them) are left out.
            if (!(cw[b] > 0.0) || (b < flags.size() && flags[b] == 0.0)) {
                ++s.dropped;
                continue;
            }
            SwathBand band;
            band.cube = cube;
            band.index = int(b);
            band.wavelength = cw[b];
            band.fwhm = b < fw.size() ? fw[b] : NAN;
            band.scale = 1.0 / scale[0];
            band.offset = offset.empty() ? 0.0 : -offset[0];
            s.bands.push_back(band);
        }
    }
    if (ok) {
        s.rows = rows;
        s.cols = cols;
        std::stable_sort(
            s.bands.begin(), s.bands.end(),
            [](const SwathBand& a, const SwathBand& b) { return a.wavelength < b.wavelength; });
        s.sun_zenith = root_numbers(root, "Sun_zenith_angle").empty()
                           ? NAN
                           : root_numbers(root, "Sun_zenith_angle")[0];
        s.sun_azimuth = root_numbers(root, "Sun_azimuth_angle").empty()
                            ? NAN
                            : root_numbers(root, "Sun_azimuth_angle")[0];
        s.start_time = root_text(root, "Product_StartTime");
    }
    if (root) GDALGroupRelease(root);
    GDALClose(md);
    if (!ok || s.bands.empty()) return false;
    *out = s;
    return true;
}

void* host_open_swath_product(const char* path)
{
    SwathProduct s;
    if (!host_read_swath_product(path, &s)) return nullptr;
    char* file = CPLEscapeString(s.file.c_str(), -1, CPLES_XML);
    std::string vrt = host_internal_format(
        "<VRTDataset><Group name=\"/\"><Dimension name=\"rows\" size=\"%d\"/><Dimension "
        "name=\"bands\" size=\"%d\"/>"
        "<Dimension name=\"cols\" size=\"%d\"/><Array name=\"counts\"><DataType>UInt16</DataType>"
        "<DimensionRef ref=\"rows\"/><DimensionRef ref=\"bands\"/><DimensionRef ref=\"cols\"/>",
        s.rows, static_cast<int>(s.bands.size()), s.cols);
    for (size_t k = 0; k < s.bands.size(); ++k)
        vrt += host_internal_format(
            "<Source><SourceFilename>%s</SourceFilename><SourceArray>%s</SourceArray>"
            "<SourceSlab offset=\"0,%d,0\" count=\"%d,1,%d\" step=\"1,1,1\"/><DestSlab "
            "offset=\"0,%d,0\"/></Source>",
            file, s.bands[k].cube.c_str(), s.bands[k].index, s.rows, s.cols, static_cast<int>(k));
    vrt += "</Array></Group></VRTDataset>";
    CPLFree(file);
    GDALDatasetH md = GDALOpenEx(vrt.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr,
                                 nullptr, nullptr);
    if (!md) return nullptr;
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    GDALMDArrayH a = root ? GDALGroupOpenMDArray(root, "counts", nullptr) : nullptr;
    // Rows and cols as the raster's, one band per kept spectral band.
    GDALDatasetH ds = a ? GDALMDArrayAsClassicDataset(a, 2, 0) : nullptr;
    if (a) GDALMDArrayRelease(a);
    if (root) GDALGroupRelease(root);
    GDALClose(md);
    if (!ds) return nullptr;
    std::vector<std::pair<double, double>> scaling;
    for (const SwathBand& b : s.bands) scaling.emplace_back(b.scale, b.offset);
    host_internal_product_scaling()[ds] = scaling;
    host_internal_product_views().insert(ds);
    return ds;
}
