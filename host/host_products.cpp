// Companion files of sensor products that sit beside a radiance cube.
#include "host/host.h"
#include "host/host_internal.h"

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gdal.h>

namespace {

bool is_file(const std::string& p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The raster of `path` when it exists, has at least `bands` bands and the
// given size; its band count in *n.
bool usable(const std::string& path, int bands, int rows, int cols) {
    if (!is_file(path)) return false;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return false;
    bool ok = GDALGetRasterCount(ds) >= bands && GDALGetRasterYSize(ds) == rows && GDALGetRasterXSize(ds) == cols;
    GDALClose(ds);
    return ok;
}

// Stems a companion may be named after: the input's name without its
// extension, and that name cut before its "_rdn" (radiance) part.
std::vector<std::string> stems(const std::string& input) {
    std::string dir, base = input;
    size_t slash = input.rfind('/');
    if (slash != std::string::npos) {
        dir = input.substr(0, slash + 1);
        base = input.substr(slash + 1);
    }
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    std::vector<std::string> v{dir + base};
    size_t rdn = base.rfind("_rdn");
    if (rdn != std::string::npos && rdn > 0) v.push_back(dir + base.substr(0, rdn));
    return v;
}

std::string find_companion(const std::string& input, const std::vector<const char*>& suffixes, int bands, int rows,
                           int cols) {
    for (const std::string& stem : stems(input))
        for (const char* suffix : suffixes)
            for (const char* ext : {"", ".img", ".dat", ".bsq", ".bil", ".bip", ".tif"}) {
                std::string p = stem + suffix + ext;
                if (p != input && usable(p, bands, rows, cols)) return p;
            }
    return std::string();
}

std::string band_of(const std::string& path, int band) {
    return "vrt://" + path + "?bands=" + std::to_string(band);
}

}  // namespace

HostCompanionMaps host_find_companion_maps(const char* input) {
    HostCompanionMaps m;
    // Only a regular file is opened: a pipe would block the reader.
    if (!input || !*input || !is_file(input)) return m;
    host_internal_gdal_init();
    GDALDatasetH ds = GDALOpenEx(input, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return m;
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    GDALClose(ds);
    // Observation geometry: path length, to-sensor azimuth and zenith,
    // to-sun azimuth and zenith, phase, slope, aspect, cos i, UTC time.
    m.obs = find_companion(input, {"_obs_ort", "_obs"}, 9, rows, cols);
    // Locations: longitude, latitude, elevation (metres).
    m.loc = find_companion(input, {"_loc_ort", "_loc"}, 3, rows, cols);
    if (!m.obs.empty()) {
        m.maps.emplace_back("view_azimuth", band_of(m.obs, 2));
        m.maps.emplace_back("view_zenith", band_of(m.obs, 3));
        m.maps.emplace_back("slope", band_of(m.obs, 7));
        m.maps.emplace_back("aspect", band_of(m.obs, 8));
    }
    if (!m.loc.empty()) m.maps.emplace_back("dem", band_of(m.loc, 3));
    return m;
}

// ------------------------------------------------------- sensor products ---

namespace {

// Reads a 1-D numeric array of `group`/`name` as doubles; empty when absent.
std::vector<double> read_vector(GDALGroupH root, const char* group, const char* name) {
    std::vector<double> v;
    GDALGroupH g = group ? GDALGroupOpenGroup(root, group, nullptr) : root;
    if (!g) return v;
    GDALMDArrayH a = GDALGroupOpenMDArray(g, name, nullptr);
    if (a && GDALMDArrayGetDimensionCount(a) == 1) {
        size_t nd = 0;
        GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
        size_t n = static_cast<size_t>(GDALDimensionGetSize(dims[0]));
        GDALReleaseDimensions(dims, nd);
        v.resize(n);
        GUInt64 start = 0;
        GDALExtendedDataTypeH t = GDALExtendedDataTypeCreate(GDT_Float64);
        if (!GDALMDArrayRead(a, &start, &n, nullptr, nullptr, t, v.data(), nullptr, 0)) v.clear();
        GDALExtendedDataTypeRelease(t);
    }
    if (a) GDALMDArrayRelease(a);
    if (group) GDALGroupRelease(g);
    return v;
}

std::string text_attribute(GDALMDArrayH a, const char* key) {
    GDALAttributeH at = GDALMDArrayGetAttribute(a, key);
    std::string s;
    if (at) {
        const char* v = GDALAttributeReadAsString(at);
        if (v) s = v;
        GDALAttributeRelease(at);
    }
    return s;
}

// The radiance array of an orbital product in netCDF: (downtrack,
// crosstrack, bands) with the band table in a "sensor_band_parameters"
// group.  Null when the file is not one.
GDALMDArrayH radiance_array(GDALDatasetH md, GDALGroupH* root_out) {
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    if (!root) return nullptr;
    GDALGroupH bands = GDALGroupOpenGroup(root, "sensor_band_parameters", nullptr);
    GDALMDArrayH a = bands ? GDALGroupOpenMDArray(root, "radiance", nullptr) : nullptr;
    if (bands) GDALGroupRelease(bands);
    if (a && GDALMDArrayGetDimensionCount(a) != 3) {
        GDALMDArrayRelease(a);
        a = nullptr;
    }
    if (!a) {
        GDALGroupRelease(root);
        return nullptr;
    }
    *root_out = root;
    return a;
}

GDALDatasetH open_multidim(const char* path) {
    std::string p = path;
    if (!p.ends_with(".nc") && !p.ends_with(".nc4")) return nullptr;
    if (!is_file(p)) return nullptr;
    return GDALOpenEx(path, GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
}

}  // namespace

std::set<void*>& host_internal_product_views() {
    static std::set<void*> views;
    return views;
}

void* host_internal_open_product(const char* path, int* interleave) {
    GDALDatasetH md = open_multidim(path);
    if (!md) return nullptr;
    GDALGroupH root = nullptr;
    GDALMDArrayH a = radiance_array(md, &root);
    GDALDatasetH ds = nullptr;
    if (a) {
        // Rows down the track, columns across it, one band per spectral band;
        // the spectral axis varies fastest in the file.
        ds = GDALMDArrayAsClassicDataset(a, 1, 0);
        if (ds) host_internal_product_views().insert(ds);
        GDALMDArrayRelease(a);
        GDALGroupRelease(root);
        if (interleave) *interleave = HOST_INTERLEAVE_PIXEL;
    }
    GDALClose(md);
    return ds;
}

HostProductFacts host_product_facts(const char* path) {
    HostProductFacts f;
    host_internal_gdal_init();
    GDALDatasetH md = open_multidim(path);
    if (!md) return f;
    GDALGroupH root = nullptr;
    GDALMDArrayH a = radiance_array(md, &root);
    if (a) {
        f.product = "orbital imaging spectrometer L1B radiance (netCDF)";
        f.wavelength = read_vector(root, "sensor_band_parameters", "wavelengths");
        f.fwhm = read_vector(root, "sensor_band_parameters", "fwhm");
        if (!f.wavelength.empty()) {
            f.wavelength_units = "nm";
            f.sources["bands.wavelength"] = std::string(path) + ":/sensor_band_parameters/wavelengths";
        }
        if (!f.fwhm.empty()) f.sources["bands.fwhm"] = std::string(path) + ":/sensor_band_parameters/fwhm";
        f.radiance_units = text_attribute(a, "units");
        if (!f.radiance_units.empty()) f.sources["radiometric_units"] = std::string(path) + ":/radiance@units";
        const bool has_location = [&] {
            GDALGroupH loc = GDALGroupOpenGroup(root, "location", nullptr);
            if (loc) GDALGroupRelease(loc);
            return loc != nullptr;
        }();
        f.georeferencing = has_location ? "per-pixel longitude/latitude in the location group (not map-projected)"
                                        : "none";
        GDALMDArrayRelease(a);
        GDALGroupRelease(root);
    }
    GDALClose(md);
    return f;
}
