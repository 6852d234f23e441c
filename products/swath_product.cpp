// Spaceborne L1 products in HDF5 whose VNIR and SWIR cubes are stored
// (rows, bands, cols) as scaled integers: ".../Data Fields/VNIR_Cube" and
// "SWIR_Cube" under the swath group, the band centres, widths and flags in
// root attributes (List_Cw_Vnir, List_Fwhm_Vnir, List_Cw_Vnir_Flags, and
// _Swir), in descending wavelength, and
// radiance = count / ScaleFactor_Vnir - Offset_Vnir (W m-2 sr-1 um-1).
// Both cubes are joined into one by a multidimensional virtual dataset of
// the raster library: the usable bands, in ascending wavelength, each a
// slab of its source cube; no data are copied unless saturated samples
// have to be nulled.
//
// The flags mark only the bands without a centre.  The two spectrometers
// overlap around 900-1000 nm: the VNIR bands centred at or beyond the first
// SWIR centre are left out, so that every wavelength is written once.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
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

constexpr const char* SWATH = "/HDFEOS/SWATHS/PRS_L1_HCO/";
constexpr const char* STRUCT_METADATA = "/HDFEOS INFORMATION/StructMetadata.0";

bool has_attribute(GDALGroupH root, const char* name)
{
    GDALAttributeH a = GDALGroupGetAttribute(root, name);
    if (a) GDALAttributeRelease(a);
    return a != nullptr;
}

std::vector<double> root_numbers(GDALGroupH root, const char* name)
{
    std::vector<double> v;
    GDALAttributeH a = GDALGroupGetAttribute(root, name);
    if (!a) return v;
    size_t n = 0;
    // The array is the caller's to free.
    double* x = GDALAttributeReadAsDoubleArray(a, &n);
    if (x) v.assign(x, x + n);
    CPLFree(x);
    GDALAttributeRelease(a);
    return v;
}

double root_number(GDALGroupH root, const char* name)
{
    const std::vector<double> v = root_numbers(root, name);
    return v.empty() ? NAN : v[0];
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

// Shape and dimension names of an array; false when absent.
bool array_shape(GDALGroupH root, const std::string& name, std::vector<GUInt64>* shape,
                 std::vector<std::string>* names = nullptr)
{
    GDALMDArrayH a = GDALGroupOpenMDArrayFromFullname(root, name.c_str(), nullptr);
    if (!a) return false;
    size_t nd = 0;
    GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
    shape->clear();
    if (names) names->clear();
    for (size_t i = 0; i < nd; ++i) {
        shape->push_back(GDALDimensionGetSize(dims[i]));
        if (names) {
            const char* n = GDALDimensionGetName(dims[i]);
            names->push_back(n ? n : "");
        }
    }
    GDALReleaseDimensions(dims, nd);
    GDALMDArrayRelease(a);
    return true;
}

// The HDF-EOS structure metadata (ODL text); empty when absent.
std::string struct_metadata(GDALGroupH root)
{
    std::string s;
    GDALMDArrayH a = GDALGroupOpenMDArrayFromFullname(root, STRUCT_METADATA, nullptr);
    if (!a) return s;
    if (GDALMDArrayGetDimensionCount(a) == 0) {
        GDALExtendedDataTypeH t = GDALExtendedDataTypeCreateString(0);
        char* text = nullptr;
        if (GDALMDArrayRead(a, nullptr, nullptr, nullptr, nullptr, t, &text, nullptr, 0) && text)
            s = text;
        CPLFree(text);
        GDALExtendedDataTypeRelease(t);
    }
    GDALMDArrayRelease(a);
    return s;
}

// The DimList of field `field` in the structure metadata, e.g.
// ("nTrack","nBands","nCross"); empty when it is not listed.
std::vector<std::string> field_dimensions(const std::string& odl, const std::string& field)
{
    std::vector<std::string> v;
    const std::string key = "Name=\"" + field + "\"";
    size_t at = odl.find(key);
    if (at == std::string::npos) return v;
    size_t end = odl.find("END_OBJECT", at);
    size_t dl = odl.find("DimList=(", at);
    if (dl == std::string::npos || (end != std::string::npos && dl > end)) return v;
    size_t close = odl.find(')', dl);
    if (close == std::string::npos) return v;
    std::string item;
    for (size_t i = dl + 9; i <= close; ++i) {
        const char ch = odl[i];
        if (ch == ',' || ch == ')') {
            v.push_back(item);
            item.clear();
        } else if (ch != '"' && !std::isspace(static_cast<unsigned char>(ch))) {
            item += ch;
        }
    }
    return v;
}

// +1 when a dimension name says it runs along the track, -1 across it, 0
// when it says neither.
int track_sense(std::string name)
{
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* across : {"cross", "col", "sample", "pixel"})
        if (name.find(across) != std::string::npos) return -1;
    for (const char* along : {"along", "track", "line", "row", "scan", "frame"})
        if (name.find(along) != std::string::npos) return 1;
    return 0;
}

// Whether dimension 0 of `cube` runs across the track, and what said so:
// the field's DimList in the HDF-EOS structure metadata, else the array's
// own dimension names; without either the layout of the product's format
// (dimension 0 along the track) is taken and the source says so.
bool cube_transposed(const std::string& odl, const std::string& field,
                     const std::vector<std::string>& array_dims, std::string* source)
{
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<std::string> d = pass == 0 ? field_dimensions(odl, field) : array_dims;
        if (d.size() != 3) continue;
        const int s0 = track_sense(d[0]), s2 = track_sense(d[2]);
        if (s0 == 0 && s2 == 0) continue;
        *source = (pass == 0 ? std::string("HDF-EOS StructMetadata.0 DimList of ")
                             : std::string("dimension names of ")) +
                  field + " (" + d[0] + ", " + d[1] + ", " + d[2] + ")";
        return s0 < 0 || s2 > 0;
    }
    *source = field + " names no track dimension; dimension 0 taken along the track";
    return false;
}

bool refuse(const std::string& file, const std::string& why, std::string* refused)
{
    if (refused) *refused = file + ": " + why;
    return false;
}

}  // namespace

bool host_read_swath_product(const char* path, SwathProduct* out, std::string* refused)
{
    if (refused) refused->clear();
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
    const std::string fields = std::string(SWATH) + "Data Fields/";
    std::vector<GUInt64> shape[2];
    std::vector<std::string> dim_names;
    bool ok = root != nullptr;
    // Not a swath product at all unless both cubes are there.
    for (int part = 0; ok && part < 2; ++part)
        ok = array_shape(root, fields + (part == 0 ? "VNIR_Cube" : "SWIR_Cube"), &shape[part],
                         part == 0 ? &dim_names : nullptr);
    if (!ok) {
        if (root) GDALGroupRelease(root);
        GDALClose(md);
        return false;
    }
    std::string why;
    const std::string odl = struct_metadata(root);
    for (int part = 0; why.empty() && part < 2; ++part) {
        const std::string tag = part == 0 ? "Vnir" : "Swir";
        const std::string field = part == 0 ? "VNIR_Cube" : "SWIR_Cube";
        const std::string cube = fields + field;
        const std::vector<GUInt64>& sh = shape[part];
        if (sh.size() != 3) {
            why =
                host_internal_format(host_tr("%s has %zu dimensions, (rows, bands, cols) expected"),
                                     field.c_str(), sh.size());
            break;
        }
        if (sh[0] > GUInt64(std::numeric_limits<int>::max()) ||
            sh[2] > GUInt64(std::numeric_limits<int>::max()) || sh[0] == 0 || sh[2] == 0) {
            why = host_internal_format(host_tr("%s has an unusable size"), field.c_str());
            break;
        }
        if (part == 1 && (sh[0] != shape[0][0] || sh[2] != shape[0][2])) {
            why = host_internal_format(
                host_tr("SWIR_Cube holds %llu x %llu pixels, VNIR_Cube %llu x %llu"),
                static_cast<unsigned long long>(sh[0]), static_cast<unsigned long long>(sh[2]),
                static_cast<unsigned long long>(shape[0][0]),
                static_cast<unsigned long long>(shape[0][2]));
            break;
        }
        const std::string cw_name = "List_Cw_" + tag, fw_name = "List_Fwhm_" + tag,
                          scale_name = "ScaleFactor_" + tag, offset_name = "Offset_" + tag;
        if (!has_attribute(root, cw_name.c_str())) {
            why = host_internal_format(host_tr("no %s attribute (band centres of %s)"),
                                       cw_name.c_str(), field.c_str());
            break;
        }
        const std::vector<double> cw = root_numbers(root, cw_name.c_str());
        const std::vector<double> fw = root_numbers(root, fw_name.c_str());
        const std::vector<double> scale = root_numbers(root, scale_name.c_str());
        const std::vector<double> offset = root_numbers(root, offset_name.c_str());
        if (cw.size() != sh[1]) {
            why = host_internal_format(host_tr("%s lists %zu bands, %s holds %llu"),
                                       cw_name.c_str(), cw.size(), field.c_str(),
                                       static_cast<unsigned long long>(sh[1]));
            break;
        }
        if (!fw.empty() && fw.size() != sh[1]) {
            why = host_internal_format(host_tr("%s lists %zu bands, %s holds %llu"),
                                       fw_name.c_str(), fw.size(), field.c_str(),
                                       static_cast<unsigned long long>(sh[1]));
            break;
        }
        if (scale.size() != 1 || !std::isfinite(scale[0]) || !(scale[0] > 0.0)) {
            why = scale.size() != 1
                      ? host_internal_format(host_tr("%s holds %zu values, one expected"),
                                             scale_name.c_str(), scale.size())
                      : host_internal_format(host_tr("%s is %g, a positive finite number expected"),
                                             scale_name.c_str(), scale[0]);
            break;
        }
        if (offset.size() > 1 || (offset.size() == 1 && !std::isfinite(offset[0]))) {
            why = offset.size() > 1
                      ? host_internal_format(host_tr("%s holds %zu values, one expected"),
                                             offset_name.c_str(), offset.size())
                      : host_internal_format(host_tr("%s is %g, a finite number expected"),
                                             offset_name.c_str(), offset[0]);
            break;
        }
        // Saturation of each sample: (rows, bands, cols), nonzero = saturated.
        std::string saturation;
        for (const char* mask : {"_SAT_MASK", "_PIXEL_SAT_MASK"}) {
            const std::string name = fields + (part == 0 ? "VNIR" : "SWIR") + mask;
            std::vector<GUInt64> msh;
            if (!array_shape(root, name, &msh)) continue;
            if (msh != sh) {
                why = host_internal_format(host_tr("%s is not shaped as %s"),
                                           name.substr(fields.size()).c_str(), field.c_str());
                break;
            }
            saturation = name;
            break;
        }
        if (!why.empty()) break;
        if (part == 0) s.transposed = cube_transposed(odl, field, dim_names, &s.track_axes);
        for (size_t b = 0; b < cw.size(); ++b) {
            if (!std::isfinite(cw[b]) || !(cw[b] > 0.0)) {
                ++s.dropped;
                continue;
            }
            SwathBand band;
            band.cube = cube;
            band.saturation = saturation;
            band.index = int(b);
            band.wavelength = cw[b];
            band.fwhm = b < fw.size() ? fw[b] : NAN;
            band.scale = 1.0 / scale[0];
            band.offset = offset.empty() ? 0.0 : -offset[0];
            s.bands.push_back(band);
        }
    }
    if (why.empty()) {
        s.rows = int(s.transposed ? shape[0][2] : shape[0][0]);
        s.cols = int(s.transposed ? shape[0][0] : shape[0][2]);
        // The overlap: VNIR bands at or beyond the first SWIR centre.
        for (const SwathBand& b : s.bands)
            if (b.cube.ends_with("SWIR_Cube") && !(b.wavelength >= s.overlap_from))
                s.overlap_from = b.wavelength;
        if (std::isfinite(s.overlap_from)) {
            const size_t before = s.bands.size();
            std::erase_if(s.bands, [&](const SwathBand& b) {
                return b.cube.ends_with("VNIR_Cube") && b.wavelength >= s.overlap_from;
            });
            s.overlap_dropped = int(before - s.bands.size());
        }
        std::stable_sort(
            s.bands.begin(), s.bands.end(),
            [](const SwathBand& a, const SwathBand& b) { return a.wavelength < b.wavelength; });
        if (s.bands.empty()) why = host_tr("no band has a centre in List_Cw_Vnir or List_Cw_Swir");
        const std::string geo = std::string(SWATH) + "Geolocation Fields/";
        for (const char* tag : {"VNIR", "SWIR"}) {
            std::vector<GUInt64> la, lo;
            const std::string lat = geo + "Latitude_" + tag, lon = geo + "Longitude_" + tag;
            if (array_shape(root, lat, &la) && array_shape(root, lon, &lo) && la.size() == 2 &&
                la == lo && la[0] == shape[0][0] && la[1] == shape[0][2]) {
                s.latitude = lat;
                s.longitude = lon;
                break;
            }
        }
        s.sun_zenith = root_number(root, "Sun_zenith_angle");
        s.sun_azimuth = root_number(root, "Sun_azimuth_angle");
        s.start_time = root_text(root, "Product_StartTime");
    }
    GDALGroupRelease(root);
    GDALClose(md);
    if (!why.empty()) return refuse(p, why, refused);
    *out = s;
    return true;
}

namespace {

// A classic view of array `name` of the multidimensional dataset `md`,
// rows along the track.
GDALDatasetH classic_view(GDALDatasetH md, const char* name, bool transposed)
{
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    GDALMDArrayH a = root ? GDALGroupOpenMDArray(root, name, nullptr) : nullptr;
    GDALDatasetH ds = nullptr;
    if (a) {
        const size_t nd = GDALMDArrayGetDimensionCount(a);
        const size_t last = nd - 1;
        ds = transposed ? GDALMDArrayAsClassicDataset(a, 0, last)
                        : GDALMDArrayAsClassicDataset(a, last, 0);
    }
    if (a) GDALMDArrayRelease(a);
    if (root) GDALGroupRelease(root);
    return ds;
}

// Files whose saturation count was reported in this process.
bool first_report(const std::string& file)
{
    static std::mutex m;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> lock(m);
    return seen.insert(file).second;
}

// Nulls the saturated samples: an in-memory copy of `counts` as floats,
// NaN where `mask` is nonzero; counts them per cube and warns once.  Null
// (with `counts` left as it is) when no sample is saturated.
GDALDatasetH null_saturated(const SwathProduct& s, GDALDatasetH counts, GDALDatasetH mask)
{
    const int rows = s.rows, cols = s.cols, n = static_cast<int>(s.bands.size());
    const size_t px = size_t(rows) * size_t(cols);
    std::vector<unsigned char> m(px);
    std::vector<unsigned char> any[2];
    long long samples[2] = {0, 0};
    std::vector<std::vector<unsigned char>> masks(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const SwathBand& b = s.bands[size_t(k)];
        if (b.saturation.empty()) continue;
        if (GDALRasterIO(GDALGetRasterBand(mask, k + 1), GF_Read, 0, 0, cols, rows, m.data(), cols,
                         rows, GDT_Byte, 0, 0) != CE_None)
            return nullptr;
        const int part = b.cube.ends_with("SWIR_Cube") ? 1 : 0;
        if (any[part].empty()) any[part].assign(px, 0);
        bool hit = false;
        for (size_t i = 0; i < px; ++i)
            if (m[i]) {
                ++samples[part];
                any[part][i] = 1;
                hit = true;
            }
        if (hit) masks[size_t(k)] = m;
    }
    if (samples[0] + samples[1] == 0) return nullptr;
    if (first_report(s.file))
        for (int part = 0; part < 2; ++part)
            if (samples[part] > 0)
                host_warning(
                    host_tr("%s: %s: %lld saturated samples in %lld pixels set to null "
                            "(%s)"),
                    s.file.c_str(), part == 0 ? "VNIR_Cube" : "SWIR_Cube", samples[part],
                    static_cast<long long>(std::count(any[part].begin(), any[part].end(), 1)),
                    part == 0 ? "VNIR_SAT_MASK" : "SWIR_SAT_MASK");
    GDALDriverH drv = GDALGetDriverByName("MEM");
    GDALDatasetH out = drv ? GDALCreate(drv, "", cols, rows, n, GDT_Float32, nullptr) : nullptr;
    if (!out) return nullptr;
    std::vector<float> v(px);
    for (int k = 0; k < n; ++k) {
        bool ok = GDALRasterIO(GDALGetRasterBand(counts, k + 1), GF_Read, 0, 0, cols, rows,
                               v.data(), cols, rows, GDT_Float32, 0, 0) == CE_None;
        if (ok && !masks[size_t(k)].empty())
            for (size_t i = 0; i < px; ++i)
                if (masks[size_t(k)][i]) v[i] = std::numeric_limits<float>::quiet_NaN();
        ok = ok && GDALRasterIO(GDALGetRasterBand(out, k + 1), GF_Write, 0, 0, cols, rows, v.data(),
                                cols, rows, GDT_Float32, 0, 0) == CE_None;
        if (!ok) {
            GDALClose(out);
            return nullptr;
        }
    }
    return out;
}

}  // namespace

void* host_open_swath_product(const char* path)
{
    SwathProduct s;
    std::string refused;
    if (!host_read_swath_product(path, &s, &refused)) {
        if (!refused.empty()) raster_refuse_product(refused);
        return nullptr;
    }
    const int d0 = s.transposed ? s.cols : s.rows, d2 = s.transposed ? s.rows : s.cols;
    const int n = static_cast<int>(s.bands.size());
    bool saturation = false;
    for (const SwathBand& b : s.bands) saturation = saturation || !b.saturation.empty();
    char* file = CPLEscapeString(s.file.c_str(), -1, CPLES_XML);
    std::string vrt = host_internal_format(
        "<VRTDataset><Group name=\"/\"><Dimension name=\"d0\" size=\"%d\"/><Dimension "
        "name=\"bands\" size=\"%d\"/><Dimension name=\"d2\" size=\"%d\"/>",
        d0, n, d2);
    for (int pass = 0; pass < (saturation ? 2 : 1); ++pass) {
        vrt += host_internal_format(
            "<Array name=\"%s\"><DataType>%s</DataType><DimensionRef ref=\"d0\"/>"
            "<DimensionRef ref=\"bands\"/><DimensionRef ref=\"d2\"/>",
            pass == 0 ? "counts" : "saturated", pass == 0 ? "UInt16" : "Byte");
        for (int k = 0; k < n; ++k) {
            const SwathBand& b = s.bands[size_t(k)];
            const std::string& source = pass == 0 ? b.cube : b.saturation;
            if (source.empty()) continue;
            char* array = CPLEscapeString(source.c_str(), -1, CPLES_XML);
            vrt += host_internal_format(
                "<Source><SourceFilename>%s</SourceFilename><SourceArray>%s</SourceArray>"
                "<SourceSlab offset=\"0,%d,0\" count=\"%d,1,%d\" step=\"1,1,1\"/><DestSlab "
                "offset=\"0,%d,0\"/></Source>",
                file, array, b.index, d0, d2, k);
            CPLFree(array);
        }
        vrt += "</Array>";
    }
    vrt += "</Group></VRTDataset>";
    CPLFree(file);
    GDALDatasetH md = GDALOpenEx(vrt.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr,
                                 nullptr, nullptr);
    if (!md) return nullptr;
    // Rows along the track, one band per kept spectral band.
    GDALDatasetH ds = classic_view(md, "counts", s.transposed);
    GDALDatasetH mask = saturation && ds ? classic_view(md, "saturated", s.transposed) : nullptr;
    GDALClose(md);
    if (!ds) return nullptr;
    if (saturation) {
        GDALDatasetH nulled = mask ? null_saturated(s, ds, mask) : nullptr;
        if (mask) GDALClose(mask);
        if (nulled) {
            GDALClose(ds);
            ds = nulled;
        }
    }
    std::vector<std::pair<double, double>> scaling;
    for (const SwathBand& b : s.bands) scaling.emplace_back(b.scale, b.offset);
    host_internal_product_scaling()[ds] = scaling;
    // The spectral axis varies between rows and cols in the file; a copy
    // holds each band apart.
    if (GDALGetDriverByName("MEM") != GDALGetDatasetDriver(ds))
        host_internal_product_views().insert(ds);
    return ds;
}

bool host_swath_product_geolocation(const char* path, int rows, int cols, std::vector<double>* lon,
                                    std::vector<double>* lat, std::string* source)
{
    SwathProduct s;
    if (!path || !host_read_swath_product(path, &s) || s.latitude.empty() || s.rows != rows ||
        s.cols != cols)
        return false;
    GDALDatasetH md =
        GDALOpenEx(path, GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!md) return false;
    bool ok = true;
    for (auto [name, out] : {std::pair{&s.longitude, lon}, std::pair{&s.latitude, lat}}) {
        if (!out) continue;
        GDALGroupH root = GDALDatasetGetRootGroup(md);
        GDALMDArrayH a =
            root ? GDALGroupOpenMDArrayFromFullname(root, name->c_str(), nullptr) : nullptr;
        GDALDatasetH v = nullptr;
        if (a)
            v = s.transposed ? GDALMDArrayAsClassicDataset(a, 0, 1)
                             : GDALMDArrayAsClassicDataset(a, 1, 0);
        if (a) GDALMDArrayRelease(a);
        if (root) GDALGroupRelease(root);
        ok = v && GDALGetRasterYSize(v) == rows && GDALGetRasterXSize(v) == cols;
        if (ok) {
            GDALRasterBandH b = GDALGetRasterBand(v, 1);
            out->assign(size_t(rows) * size_t(cols), 0.0);
            ok = GDALRasterIO(b, GF_Read, 0, 0, cols, rows, out->data(), cols, rows, GDT_Float64, 0,
                              0) == CE_None;
            int has = 0;
            const double nd = GDALGetRasterNoDataValue(b, &has);
            const double limit = out == lat ? 90.0 : 360.0;
            for (double& x : *out)
                if ((has && x == nd) || !(std::fabs(x) <= limit))
                    x = std::numeric_limits<double>::quiet_NaN();
        }
        if (v) GDALClose(v);
        if (!ok) break;
    }
    GDALClose(md);
    if (ok && source) *source = std::string(path) + ":" + s.longitude + " and " + s.latitude;
    return ok;
}
