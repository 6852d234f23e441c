// Companion files of sensor products that sit beside a radiance cube.
#include "products/products.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "products/product_readers.h"
#include "raster/raster.h"
#include "raster/readers.h"

namespace {

void orbital_companions(const std::string& input, HostCompanionMaps& m);

// The relative azimuth (0-180 degrees, 0 with the sensor on the sun's side)
// of a sun and a view azimuth, as the per-pixel terms take it.
double relative_azimuth(double sun_azimuth, double view_azimuth)
{
    double d = std::fmod(std::fabs(sun_azimuth - view_azimuth), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

bool is_file(const std::string& p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The raster of `path` when it exists, has at least `bands` bands and the
// given size; its band count in *n.
bool usable(const std::string& path, int bands, int rows, int cols)
{
    if (!is_file(path)) return false;
    GDALDatasetH ds =
        GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return false;
    bool ok = GDALGetRasterCount(ds) >= bands && GDALGetRasterYSize(ds) == rows &&
              GDALGetRasterXSize(ds) == cols;
    GDALClose(ds);
    return ok;
}

// Stems a companion may be named after: the input's name without its
// extension, and that name cut before its "_rdn" (radiance) part.
std::vector<std::string> stems(const std::string& input)
{
    std::string dir, base = input;
    size_t slash = input.rfind('/');
    if (slash != std::string::npos) {
        dir = input.substr(0, slash + 1);
        base = input.substr(slash + 1);
    }
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    std::vector<std::string> v{dir + base};
    // Deliveries name the cube "<flight>_rdn_<version>_img" and its
    // companions "<flight>_rdn_<version>_obs_ort", "..._loc".
    if (base.size() > 4 && base.ends_with("_img"))
        v.push_back(dir + base.substr(0, base.size() - 4));
    size_t rdn = base.rfind("_rdn");
    if (rdn != std::string::npos && rdn > 0) v.push_back(dir + base.substr(0, rdn));
    return v;
}

std::string find_companion(const std::string& input, const std::vector<const char*>& suffixes,
                           int bands, int rows, int cols)
{
    for (const std::string& stem : stems(input))
        for (const char* suffix : suffixes)
            for (const char* ext : {"", ".img", ".dat", ".bsq", ".bil", ".bip", ".tif"}) {
                std::string p = stem + suffix + ext;
                if (p != input && usable(p, bands, rows, cols)) return p;
            }
    return std::string();
}

std::string band_of(const std::string& path, int band)
{
    return "vrt://" + path + "?bands=" + std::to_string(band);
}

}  // namespace

HostCompanionMaps host_find_companion_maps(const char* input)
{
    HostCompanionMaps m;
    // Only a regular file is opened: a pipe would block the reader, as a
    // pipe in place of a side file would.
    if (!input || !*input || !is_file(input) || !host_raster_side_file_problem(input).empty())
        return m;
    host_internal_gdal_init();
    if (std::string(input).ends_with(".nc")) {
        orbital_companions(input, m);
        return m;
    }
    GDALDatasetH ds =
        GDALOpenEx(input, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return m;
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    GDALClose(ds);
    // Observation geometry: path length, to-sensor azimuth and zenith,
    // to-sun azimuth and zenith, phase, slope, aspect, cos i, UTC time.
    m.obs = find_companion(input, {"_obs_ort", "_obs"}, 9, rows, cols);
    // Locations: longitude, latitude, elevation (metres).
    m.loc = find_companion(input, {"_loc_ort", "_loc"}, 3, rows, cols);
    if (!m.obs.empty()) {
        m.view_azimuth = band_of(m.obs, 2);
        m.view_zenith = band_of(m.obs, 3);
        m.sun_azimuth = band_of(m.obs, 4);
        m.sun_zenith = band_of(m.obs, 5);
        m.slope = band_of(m.obs, 7);
        m.aspect = band_of(m.obs, 8);
    }
    if (!m.loc.empty()) m.elevation = band_of(m.loc, 3);
    return m;
}

// ------------------------------------------------------- sensor products ---

namespace {

// Reads a 1-D numeric array of `group`/`name` as doubles; empty when absent.
std::vector<double> read_vector(GDALGroupH root, const char* group, const char* name)
{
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

std::string text_attribute(GDALMDArrayH a, const char* key)
{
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
GDALMDArrayH radiance_array(GDALDatasetH md, GDALGroupH* root_out)
{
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

GDALDatasetH open_multidim(const char* path)
{
    std::string p = path;
    if (!p.ends_with(".nc") && !p.ends_with(".nc4")) return nullptr;
    if (!is_file(p)) return nullptr;
    return GDALOpenEx(path, GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
}

// The observation netCDF of an orbital radiance file: the same name with
// "_OBS_" in place of "_RAD_"; empty when there is none.
std::string orbital_obs_path(const std::string& rad)
{
    size_t slash = rad.rfind('/');
    size_t at = rad.rfind("_RAD_");
    if (at == std::string::npos || (slash != std::string::npos && at < slash)) return std::string();
    std::string p = rad;
    p.replace(at, 5, "_OBS_");
    return is_file(p) ? p : std::string();
}

// A 2-D or 3-D array (`group`/`name`) stored down-track, cross-track[,
// bands] as a classic dataset: rows down the track, columns across it.
GDALDatasetH track_view(GDALDatasetH md, const char* group, const char* name)
{
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    if (!root) return nullptr;
    GDALGroupH g = group ? GDALGroupOpenGroup(root, group, nullptr) : root;
    GDALMDArrayH a = g ? GDALGroupOpenMDArray(g, name, nullptr) : nullptr;
    GDALDatasetH ds = nullptr;
    if (a) {
        size_t nd = GDALMDArrayGetDimensionCount(a);
        if (nd == 2 || nd == 3) ds = GDALMDArrayAsClassicDataset(a, 1, 0);
        GDALMDArrayRelease(a);
    }
    if (group && g) GDALGroupRelease(g);
    GDALGroupRelease(root);
    return ds;
}

// Band `band` (1-based) of a view as floats, the fill value as NaN.
bool read_view_band(GDALDatasetH ds, int band, std::vector<float>& v)
{
    if (band < 1 || band > GDALGetRasterCount(ds)) return false;
    const int cols = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
    GDALRasterBandH b = GDALGetRasterBand(ds, band);
    v.assign(size_t(rows) * size_t(cols), 0.0f);
    if (GDALRasterIO(b, GF_Read, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float32, 0, 0) !=
        CE_None)
        return false;
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(b, &has);
    for (float& x : v)
        if (has && static_cast<double>(x) == nd) x = std::numeric_limits<float>::quiet_NaN();
    return true;
}

// Copies band `band` of a view into an in-memory single-band raster named
// `name` (NaN nodata); empty on failure.
std::string memory_band(GDALDatasetH view, int band, const std::string& name)
{
    std::vector<float> v;
    if (!read_view_band(view, band, v)) return std::string();
    const int cols = GDALGetRasterXSize(view), rows = GDALGetRasterYSize(view);
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    GDALDatasetH out =
        drv ? GDALCreate(drv, name.c_str(), cols, rows, 1, GDT_Float32, nullptr) : nullptr;
    if (!out) return std::string();
    GDALRasterBandH b = GDALGetRasterBand(out, 1);
    GDALSetRasterNoDataValue(b, std::numeric_limits<double>::quiet_NaN());
    bool ok = GDALRasterIO(b, GF_Write, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float32, 0,
                           0) == CE_None;
    GDALClose(out);
    if (!ok) {
        VSIUnlink(name.c_str());
        return std::string();
    }
    return name;
}

// Bands (1-based) of an observation array: path length, to-sensor azimuth
// and zenith, to-sun azimuth and zenith, phase, slope, aspect, cos i, UTC
// time (decimal hours), earth-sun distance.
constexpr int OBS_PATH_LENGTH = 1, OBS_VIEW_AZIMUTH = 2, OBS_VIEW_ZENITH = 3, OBS_SUN_AZIMUTH = 4,
              OBS_SUN_ZENITH = 5, OBS_SLOPE = 7, OBS_ASPECT = 8, OBS_UTC_TIME = 10;

// Rows and columns of an orbital radiance file; false when it is not one.
bool radiance_size(GDALDatasetH md, int* rows, int* cols)
{
    GDALGroupH root = nullptr;
    GDALMDArrayH a = radiance_array(md, &root);
    if (!a) return false;
    size_t nd = 0;
    GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
    *rows = static_cast<int>(GDALDimensionGetSize(dims[0]));
    *cols = static_cast<int>(GDALDimensionGetSize(dims[1]));
    GDALReleaseDimensions(dims, nd);
    GDALMDArrayRelease(a);
    GDALGroupRelease(root);
    return true;
}

// The observation array of `obs` when it matches the radiance's size.
GDALDatasetH observation_view(const std::string& obs, int rows, int cols)
{
    GDALDatasetH md = open_multidim(obs.c_str());
    if (!md) return nullptr;
    GDALDatasetH v = track_view(md, nullptr, "obs");
    GDALClose(md);
    if (v && (GDALGetRasterYSize(v) != rows || GDALGetRasterXSize(v) != cols ||
              GDALGetRasterCount(v) < OBS_UTC_TIME)) {
        GDALClose(v);
        v = nullptr;
    }
    return v;
}

void orbital_companions(const std::string& input, HostCompanionMaps& m)
{
    GDALDatasetH md = open_multidim(input.c_str());
    if (!md) return;
    int rows = 0, cols = 0;
    if (!radiance_size(md, &rows, &cols)) {
        GDALClose(md);
        return;
    }
    const std::string base =
        input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1);
    const std::string obs = orbital_obs_path(input);
    if (GDALDatasetH v = obs.empty() ? nullptr : observation_view(obs, rows, cols)) {
        const std::string dir =
            "/vsimem/korvex/" +
            obs.substr(obs.rfind('/') == std::string::npos ? 0 : obs.rfind('/') + 1);
        HostCompanionMaps found;
        bool ok = true;
        for (auto [field, key, band] : {std::tuple<std::string*, const char*, int>{
                                            &found.view_azimuth, "view_azimuth", OBS_VIEW_AZIMUTH},
                                        {&found.view_zenith, "view_zenith", OBS_VIEW_ZENITH},
                                        {&found.sun_azimuth, "sun_azimuth", OBS_SUN_AZIMUTH},
                                        {&found.sun_zenith, "sun_zenith", OBS_SUN_ZENITH},
                                        {&found.slope, "slope", OBS_SLOPE},
                                        {&found.aspect, "aspect", OBS_ASPECT}}) {
            *field = memory_band(v, band, dir + "/" + key + ".tif");
            ok = ok && !field->empty();
        }
        GDALClose(v);
        if (ok) {
            m.obs = obs;
            m.view_azimuth = found.view_azimuth;
            m.view_zenith = found.view_zenith;
            m.sun_azimuth = found.sun_azimuth;
            m.sun_zenith = found.sun_zenith;
            m.slope = found.slope;
            m.aspect = found.aspect;
        }
    }
    // Elevation (metres) of every pixel, in the radiance file itself.
    if (GDALDatasetH elev = track_view(md, "location", "elev")) {
        if (GDALGetRasterYSize(elev) == rows && GDALGetRasterXSize(elev) == cols) {
            std::string name = memory_band(elev, 1, "/vsimem/korvex/" + base + "/dem.tif");
            if (!name.empty()) {
                m.loc = input + ":/location/elev";
                m.elevation = name;
            }
        }
        GDALClose(elev);
    }
    GDALClose(md);
}

// Scene means of an observation view's geometry (azimuths as directions,
// the relative azimuth of each pixel's sun and view azimuths), with their
// sources ("<obs> band N").
void view_facts(GDALDatasetH v, const std::string& obs, HostProductFacts& f)
{
    std::vector<float> saa, vaa;
    const bool have_saa = read_view_band(v, OBS_SUN_AZIMUTH, saa),
               have_vaa = read_view_band(v, OBS_VIEW_AZIMUTH, vaa);
    for (auto [key, band] : {std::pair<const char*, int>{"sun_zenith_deg", OBS_SUN_ZENITH},
                             {"sun_azimuth_deg", OBS_SUN_AZIMUTH},
                             {"view_zenith_deg", OBS_VIEW_ZENITH},
                             {"view_azimuth_deg", OBS_VIEW_AZIMUTH},
                             {"relative_azimuth_deg", 0},
                             {"utc_time_hours", OBS_UTC_TIME}}) {
        std::vector<float> x;
        if (band == 0) {
            if (!have_saa || !have_vaa || saa.size() != vaa.size()) continue;
            x.resize(saa.size());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = std::isfinite(saa[i]) && std::isfinite(vaa[i])
                           ? static_cast<float>(relative_azimuth(saa[i], vaa[i]))
                           : NAN;
        } else if (!read_view_band(v, band, x)) {
            continue;
        }
        const bool direction = band == OBS_SUN_AZIMUTH || band == OBS_VIEW_AZIMUTH;
        double sum = 0.0, s = 0.0, c = 0.0;
        size_t n = 0;
        for (float e : x) {
            // Fill values of the observation files lie outside every angle.
            if (!std::isfinite(e) || (band != OBS_UTC_TIME && std::fabs(e) > 360.0f)) continue;
            sum += e;
            s += std::sin(e * M_PI / 180.0);
            c += std::cos(e * M_PI / 180.0);
            ++n;
        }
        if (n == 0) continue;
        double mean = sum / double(n);
        if (direction) {
            mean = std::atan2(s, c) * 180.0 / M_PI;
            if (mean < 0) mean += 360.0;
        }
        f.geometry[key] = mean;
        const std::string doc_key = band == OBS_UTC_TIME
                                        ? std::string("extended_metadata.acquisition.") + key
                                        : std::string("extended_metadata.geometry.") + key;
        f.sources[doc_key] = band == 0 ? obs + " bands " + std::to_string(OBS_SUN_AZIMUTH) +
                                             " and " + std::to_string(OBS_VIEW_AZIMUTH) +
                                             " (scene mean of each pixel's)"
                                       : obs + " band " + std::to_string(band) + " (scene mean)";
    }
}

// The sensor's height above the ground of a plain cube's observation file:
// the scene mean of each pixel's path length times the cosine of its view
// zenith, in metres.
void flight_height(GDALDatasetH v, const std::string& obs, HostProductFacts& f)
{
    std::vector<float> path, vza;
    if (!read_view_band(v, OBS_PATH_LENGTH, path) || !read_view_band(v, OBS_VIEW_ZENITH, vza) ||
        path.size() != vza.size())
        return;
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = 0; i < path.size(); ++i)
        // Fill values lie outside every path length and angle.
        if (std::isfinite(path[i]) && path[i] > 0.0f && std::isfinite(vza[i]) && vza[i] >= 0.0f &&
            vza[i] < 90.0f) {
            sum += path[i] * std::cos(vza[i] * M_PI / 180.0);
            ++n;
        }
    if (n == 0) return;
    f.geometry["sensor_altitude_m"] = sum / double(n);
    f.sources["extended_metadata.geometry.sensor_altitude_m"] =
        obs + " bands " + std::to_string(OBS_PATH_LENGTH) + " and " +
        std::to_string(OBS_VIEW_ZENITH) + " (scene mean of path length x cos view zenith)";
}

// The acquisition time a delivery's flight name carries: a base name
// starting with letters, then the date and time as YYYYMMDDtHHMMSS (UTC).
void flight_time(const char* path, HostProductFacts& f)
{
    std::string base = path;
    if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    size_t i = 0;
    while (i < base.size() && std::isalpha(static_cast<unsigned char>(base[i]))) ++i;
    if (i == 0 || base.size() < i + 15 || (base[i + 8] != 't' && base[i + 8] != 'T')) return;
    for (size_t k = 0; k < 15; ++k)
        if (k != 8 && !std::isdigit(static_cast<unsigned char>(base[i + k]))) return;
    const std::string d = base.substr(i, 8), t = base.substr(i + 9, 6);
    const int month = std::stoi(d.substr(4, 2)), day = std::stoi(d.substr(6, 2));
    const int hour = std::stoi(t.substr(0, 2)), minute = std::stoi(t.substr(2, 2)),
              second = std::stoi(t.substr(4, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return;
    f.acquisition_time = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" +
                         t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + "Z";
    f.sources["extended_metadata.acquisition.time"] =
        std::string(path) + " (date and time of the flight name)";
}

// Scene means of the observation geometry of an orbital radiance file.
void observation_facts(const char* rad, HostProductFacts& f)
{
    const std::string obs = orbital_obs_path(rad);
    if (obs.empty()) return;
    GDALDatasetH md = open_multidim(rad);
    int rows = 0, cols = 0;
    bool sized = md && radiance_size(md, &rows, &cols);
    if (md) GDALClose(md);
    GDALDatasetH v = sized ? observation_view(obs, rows, cols) : nullptr;
    if (!v) return;
    view_facts(v, obs + ":/obs", f);
    GDALClose(v);
}

}  // namespace

void* host_internal_open_product(const char* path, int* interleave)
{
    GDALDatasetH md = open_multidim(path);
    if (!md) return nullptr;
    GDALGroupH root = nullptr;
    GDALMDArrayH a = radiance_array(md, &root);
    GDALDatasetH ds = nullptr;
    if (a) {
        // The band table must describe the cube's bands, one to one.
        size_t nd = 0;
        GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
        const size_t n_bands = static_cast<size_t>(GDALDimensionGetSize(dims[2]));
        GDALReleaseDimensions(dims, nd);
        const std::vector<double> wl = read_vector(root, "sensor_band_parameters", "wavelengths");
        const std::vector<double> fwhm = read_vector(root, "sensor_band_parameters", "fwhm");
        std::string bad;
        if (wl.size() != n_bands)
            bad = host_internal_format(host_tr("sensor_band_parameters/wavelengths holds %zu "
                                               "values for the %zu bands of radiance"),
                                       wl.size(), n_bands);
        else if (!fwhm.empty() && fwhm.size() != n_bands)
            bad = host_internal_format(host_tr("sensor_band_parameters/fwhm holds %zu values for "
                                               "the %zu bands of radiance"),
                                       fwhm.size(), n_bands);
        else if (std::any_of(wl.begin(), wl.end(),
                             [](double w) { return !(std::isfinite(w) && w > 0.0); }))
            bad = host_tr(
                "sensor_band_parameters/wavelengths holds a value that is not a "
                "positive number");
        if (!bad.empty()) {
            raster_refuse_product(bad);
            GDALMDArrayRelease(a);
            GDALGroupRelease(root);
            GDALClose(md);
            return nullptr;
        }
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

bool host_internal_product_geolocation(const char* path, int rows, int cols,
                                       std::vector<double>* lon, std::vector<double>* lat,
                                       std::string* source)
{
    GDALDatasetH md = path ? open_multidim(path) : nullptr;
    if (!md) return false;
    int r = 0, c = 0;
    bool ok = radiance_size(md, &r, &c) && r == rows && c == cols;
    GDALDatasetH x = ok ? track_view(md, "location", "lon") : nullptr;
    GDALDatasetH y = ok ? track_view(md, "location", "lat") : nullptr;
    GDALClose(md);
    for (GDALDatasetH v : {x, y})
        ok = ok && v && GDALGetRasterCount(v) == 1 && GDALGetRasterYSize(v) == rows &&
             GDALGetRasterXSize(v) == cols;
    for (auto [view, out] : {std::pair{x, lon}, std::pair{y, lat}}) {
        if (!ok || !out) continue;
        GDALRasterBandH b = GDALGetRasterBand(view, 1);
        out->assign(size_t(rows) * size_t(cols), 0.0);
        ok = GDALRasterIO(b, GF_Read, 0, 0, cols, rows, out->data(), cols, rows, GDT_Float64, 0,
                          0) == CE_None;
        int has = 0;
        const double nd = GDALGetRasterNoDataValue(b, &has);
        for (double& v : *out)
            if ((has && v == nd) || !(std::fabs(v) <= 360.0))
                v = std::numeric_limits<double>::quiet_NaN();
    }
    if (x) GDALClose(x);
    if (y) GDALClose(y);
    if (ok && source) *source = std::string(path) + ":/location/lon and /location/lat";
    return ok;
}

namespace {

// An angle of the product, when it gives one, and where it was read.
void put_angle(HostProductFacts& f, const char* key, double degrees, const std::string& source)
{
    if (!std::isfinite(degrees)) return;
    f.geometry[key] = degrees;
    f.sources[std::string("extended_metadata.geometry.") + key] = source;
}

// Band table, units, angles and time of an HDF5 swath product.
void swath_facts(const SwathProduct& sw, HostProductFacts& f)
{
    f.product = "spaceborne L1 radiance (HDF5, VNIR and SWIR cubes)";
    for (const SwathBand& b : sw.bands) {
        f.wavelength.push_back(b.wavelength);
        f.fwhm.push_back(b.fwhm);
    }
    f.wavelength_units = "nm";
    f.radiance_units = "W m-2 sr-1 um-1";
    const std::string at = sw.file + ":/@";
    f.sources["bands.wavelength"] = at + "List_Cw_Vnir, " + at + "List_Cw_Swir (descending; " +
                                    std::to_string(sw.dropped) + " bands without a centre left out";
    if (sw.overlap_dropped > 0)
        f.sources["bands.wavelength"] += host_internal_format(
            "; VNIR/SWIR overlap from %.6g nm: the %d VNIR bands in it left out, the SWIR "
            "bands kept",
            sw.overlap_from, sw.overlap_dropped);
    f.sources["bands.wavelength"] += ")";
    f.sources["cube_axes"] = sw.file + ": " + sw.track_axes;
    f.sources["bands.fwhm"] = at + "List_Fwhm_Vnir, " + at + "List_Fwhm_Swir";
    f.sources["radiometric_units"] =
        at + "ScaleFactor_Vnir/Offset_Vnir and _Swir (radiance = count / scale - offset)";
    put_angle(f, "sun_zenith_deg", sw.sun_zenith, at + "Sun_zenith_angle");
    put_angle(f, "sun_azimuth_deg", sw.sun_azimuth, at + "Sun_azimuth_angle");
    if (!sw.start_time.empty()) {
        f.acquisition_time = sw.start_time;
        f.sources["extended_metadata.acquisition.time"] = at + "Product_StartTime";
    }
    f.georeferencing = sw.latitude.empty() ? "none (swath without latitude/longitude fields)"
                                           : "per-pixel longitude/latitude in " + sw.longitude +
                                                 " and " + sw.latitude + " (not map-projected)";
}

// Band table, units, angles and time of an XML metadata product.
void xml_facts(const XmlProduct& x, HostProductFacts& f)
{
    f.product = "spaceborne " + x.level + " radiance (GeoTIFF and XML metadata)";
    const std::string xml = x.xml + ":/level_X/specific/";
    // Ascending wavelength without the overlap bands, as the cube opens.
    std::vector<XmlProductBand> bands;
    for (const XmlProductBand& b : x.bands)
        if (!b.overlap) bands.push_back(b);
    std::stable_sort(bands.begin(), bands.end(),
                     [](const XmlProductBand& a, const XmlProductBand& b) {
                         return a.wavelength < b.wavelength;
                     });
    for (const XmlProductBand& b : bands) {
        f.wavelength.push_back(b.wavelength);
        f.fwhm.push_back(b.fwhm);
    }
    f.wavelength_units = "nm";
    // The gains give radiance in mW m-2 sr-1 nm-1.
    f.radiance_units = "mW m-2 sr-1 nm-1";
    f.sources["bands.wavelength"] = xml + "bandCharacterisation/bandID/wavelengthCenterOfBand";
    if (x.dropped > 0)
        f.sources["bands.wavelength"] += host_internal_format(
            " (VNIR/SWIR overlap %.6g-%.6g nm: the %d VNIR bands in it left out, the SWIR "
            "bands kept)",
            x.overlap_from, x.overlap_to, x.dropped);
    f.sources["bands.fwhm"] = xml + "bandCharacterisation/bandID/FWHMOfBand";
    f.sources["radiometric_units"] = xml +
                                     "bandCharacterisation/bandID/GainOfBand and OffsetOfBand "
                                     "(radiance = gain x count + offset)";
    std::string images;
    for (const std::string& i : x.images) images += (images.empty() ? "" : ", ") + i;
    f.sources["cube"] = images;
    put_angle(f, "sun_zenith_deg", x.sun_zenith, xml + "sunElevationAngle/center (90 - elevation)");
    put_angle(f, "sun_azimuth_deg", x.sun_azimuth, xml + "sunAzimuthAngle/center");
    if (!x.view_zenith_key.empty())
        put_angle(f, "view_zenith_deg", x.view_zenith,
                  xml + x.view_zenith_key + "/center" +
                      (x.view_zenith_key == "acrossOffNadirAngle" ? " (absolute value)" : ""));
    if (!x.view_azimuth_key.empty()) {
        put_angle(f, "view_azimuth_deg", x.view_azimuth, xml + x.view_azimuth_key + "/center");
        if (std::isfinite(x.sun_azimuth))
            put_angle(f, "relative_azimuth_deg", relative_azimuth(x.sun_azimuth, x.view_azimuth),
                      xml + "sunAzimuthAngle/center and " + x.view_azimuth_key + "/center");
    }
    if (!x.start_time.empty()) {
        f.acquisition_time = x.start_time;
        f.sources["extended_metadata.acquisition.time"] =
            x.xml + ":/level_X/base/temporalCoverage/startTime";
    }
    GDALDatasetH img = GDALOpenEx(x.images[0].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                  nullptr, nullptr);
    double gt[6];
    f.georeferencing = img && GDALGetGeoTransform(img, gt) == CE_None ? "map grid of " + x.images[0]
                                                                      : "none (sensor geometry)";
    if (img) GDALClose(img);
}

}  // namespace

HostProductFacts host_product_facts(const char* path)
{
    HostProductFacts f;
    host_internal_gdal_init();
    if (!path || !host_raster_side_file_problem(path).empty()) return f;
    SwathProduct sw;
    if (host_read_swath_product(path, &sw)) {
        swath_facts(sw, f);
        return f;
    }
    XmlProduct x;
    if (host_read_xml_product(path, &x)) {
        xml_facts(x, f);
        return f;
    }
    GDALDatasetH md = open_multidim(path);
    if (!md) {
        // A plain cube: the scene means of an observation file beside it.
        const HostCompanionMaps m = host_find_companion_maps(path);
        if (!m.obs.empty() && m.obs.find(":/") == std::string::npos)
            if (GDALDatasetH v = GDALOpenEx(m.obs.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                            nullptr, nullptr, nullptr)) {
                view_facts(v, m.obs, f);
                flight_height(v, m.obs, f);
                GDALClose(v);
            }
        if (!m.obs.empty() || !m.loc.empty()) flight_time(path, f);
        return f;
    }
    GDALGroupH root = nullptr;
    GDALMDArrayH a = radiance_array(md, &root);
    if (a) {
        f.product = "orbital imaging spectrometer L1B radiance (netCDF)";
        f.wavelength = read_vector(root, "sensor_band_parameters", "wavelengths");
        f.fwhm = read_vector(root, "sensor_band_parameters", "fwhm");
        if (!f.wavelength.empty()) {
            f.wavelength_units = "nm";
            f.sources["bands.wavelength"] =
                std::string(path) + ":/sensor_band_parameters/wavelengths";
        }
        if (!f.fwhm.empty())
            f.sources["bands.fwhm"] = std::string(path) + ":/sensor_band_parameters/fwhm";
        f.radiance_units = text_attribute(a, "units");
        if (!f.radiance_units.empty())
            f.sources["radiometric_units"] = std::string(path) + ":/radiance@units";
        const bool has_location = [&] {
            GDALGroupH loc = GDALGroupOpenGroup(root, "location", nullptr);
            if (loc) GDALGroupRelease(loc);
            return loc != nullptr;
        }();
        f.georeferencing =
            has_location ? "per-pixel longitude/latitude in the location group (not map-projected)"
                         : "none";
        if (GDALAttributeH at = GDALGroupGetAttribute(root, "time_coverage_start")) {
            const char* v = GDALAttributeReadAsString(at);
            if (v && *v) {
                f.acquisition_time = v;
                f.sources["extended_metadata.acquisition.time"] =
                    std::string(path) + ":/@time_coverage_start";
            }
            GDALAttributeRelease(at);
        }
        observation_facts(path, f);
        GDALMDArrayRelease(a);
        GDALGroupRelease(root);
    }
    GDALClose(md);
    return f;
}

namespace {

// A numeric attribute of an array or group as doubles; empty when absent.
std::vector<double> number_attribute(GDALAttributeH at)
{
    std::vector<double> v;
    if (!at) return v;
    size_t n = 0;
    double* d = GDALAttributeReadAsDoubleArray(at, &n);
    if (d) v.assign(d, d + n);
    CPLFree(d);
    GDALAttributeRelease(at);
    return v;
}

std::string string_attribute(GDALAttributeH at)
{
    std::string s;
    if (!at) return s;
    if (GDALExtendedDataTypeGetClass(GDALAttributeGetDataType(at)) == GEDTC_STRING) {
        const char* v = GDALAttributeReadAsString(at);
        if (v) s = v;
    }
    GDALAttributeRelease(at);
    return s;
}

// A whole 2-D integer array as int32, its fill value as 0; false when it is
// not a 2-D array or cannot be read.
bool read_index_array(GDALMDArrayH a, std::vector<int32_t>& v, size_t* rows, size_t* cols)
{
    if (!a || GDALMDArrayGetDimensionCount(a) != 2) return false;
    size_t nd = 0;
    GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &nd);
    size_t count[2] = {size_t(GDALDimensionGetSize(dims[0])),
                       size_t(GDALDimensionGetSize(dims[1]))};
    GDALReleaseDimensions(dims, nd);
    // A table larger than any scene is not read.
    if (count[0] == 0 || count[1] == 0 || count[0] > 1000000 || count[1] > 1000000 ||
        count[0] * count[1] > (size_t(1) << 31))
        return false;
    v.assign(count[0] * count[1], 0);
    GUInt64 start[2] = {0, 0};
    std::vector<double> d(v.size());
    GDALExtendedDataTypeH t = GDALExtendedDataTypeCreate(GDT_Float64);
    const bool ok = GDALMDArrayRead(a, start, count, nullptr, nullptr, t, d.data(), nullptr, 0);
    GDALExtendedDataTypeRelease(t);
    if (!ok) return false;
    int has = 0;
    const double fill = GDALMDArrayGetNoDataValueAsDouble(a, &has);
    for (size_t i = 0; i < d.size(); ++i) {
        const double x = d[i];
        if (!std::isfinite(x) || (has && x == fill))
            v[i] = 0;
        else if (std::fabs(x) > 2.0e9)
            v[i] = INT32_MAX;  // outside every cube: refused by the caller
        else
            v[i] = static_cast<int32_t>(std::lround(x));
    }
    *rows = count[0];
    *cols = count[1];
    return true;
}

// The CRS of the table: the grid mapping the arrays name, else a WKT in a
// "spatial_ref" or "crs_wkt" attribute of the arrays, the location group, the
// root group or a "spatial_ref"/"crs" variable.
std::string glt_wkt(GDALGroupH root, GDALGroupH loc, GDALMDArrayH gx)
{
    if (OGRSpatialReferenceH srs = GDALMDArrayGetSpatialRef(gx)) {
        char* wkt = nullptr;
        std::string s;
        if (OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt) s = wkt;
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
        if (!s.empty()) return s;
    }
    for (const char* key : {"spatial_ref", "crs_wkt"}) {
        for (std::string s : {string_attribute(GDALMDArrayGetAttribute(gx, key)),
                              string_attribute(GDALGroupGetAttribute(loc, key)),
                              string_attribute(GDALGroupGetAttribute(root, key))})
            if (!s.empty()) return s;
        for (GDALGroupH g : {root, loc})
            for (const char* var : {"spatial_ref", "crs"})
                if (GDALMDArrayH a = GDALGroupOpenMDArray(g, var, nullptr)) {
                    std::string s = string_attribute(GDALMDArrayGetAttribute(a, key));
                    GDALMDArrayRelease(a);
                    if (!s.empty()) return s;
                }
    }
    return std::string();
}

// The geometry lookup table of an orbital netCDF radiance file: location
// group arrays glt_x and glt_y (map rows, map columns), 1-based column and
// row of the radiance cell each map cell shows, 0 for none (a negative
// entry names a cell filled from its neighbour, by its absolute value); the
// map geotransform in a "geotransform" attribute (of the arrays, the
// location group or the file) and the coordinate system beside it.
bool product_glt(const char* path, int rows, int cols, HostGlt* out, std::string* why)
{
    GDALDatasetH md = path ? open_multidim(path) : nullptr;
    if (!md) return false;
    int r = 0, c = 0;
    GDALGroupH root = radiance_size(md, &r, &c) ? GDALDatasetGetRootGroup(md) : nullptr;
    GDALGroupH loc = root ? GDALGroupOpenGroup(root, "location", nullptr) : nullptr;
    GDALMDArrayH gx = loc ? GDALGroupOpenMDArray(loc, "glt_x", nullptr) : nullptr;
    GDALMDArrayH gy = loc ? GDALGroupOpenMDArray(loc, "glt_y", nullptr) : nullptr;
    const std::string at = std::string(path) + ":/location/";
    std::string bad;
    HostGlt g;
    if (gx && gy) {
        std::vector<int32_t> vx, vy;
        size_t xr = 0, xc = 0, yr = 0, yc = 0;
        std::vector<double> gt = number_attribute(GDALMDArrayGetAttribute(gx, "geotransform"));
        if (gt.empty()) gt = number_attribute(GDALGroupGetAttribute(loc, "geotransform"));
        if (gt.empty()) gt = number_attribute(GDALGroupGetAttribute(root, "geotransform"));
        if (r != rows || c != cols)
            bad = host_internal_format(
                host_tr("%s: the radiance has %d x %d cells, the cube %d x %d"), path, r, c, rows,
                cols);
        else if (!read_index_array(gx, vx, &xr, &xc) || !read_index_array(gy, vy, &yr, &yc))
            bad = host_internal_format(host_tr("%sglt_x and glt_y must be readable 2-D arrays"),
                                       at.c_str());
        else if (xr != yr || xc != yc)
            bad =
                host_internal_format(host_tr("%sglt_x holds %zu x %zu values and glt_y %zu x %zu"),
                                     at.c_str(), xr, xc, yr, yc);
        else if (gt.size() != 6 ||
                 std::any_of(gt.begin(), gt.end(), [](double v) { return !std::isfinite(v); }) ||
                 gt[1] * gt[5] - gt[2] * gt[4] == 0.0)
            bad = host_internal_format(
                host_tr("%s: no usable map geotransform (a \"geotransform\" attribute of 6 "
                        "numbers) for the geometry lookup table"),
                path);
        else if ((g.wkt = glt_wkt(root, loc, gx)).empty())
            bad = host_internal_format(
                host_tr("%s: no coordinate system (a \"spatial_ref\" or \"crs_wkt\" WKT) for the "
                        "geometry lookup table"),
                path);
        if (bad.empty()) {
            g.rows = int(xr);
            g.cols = int(xc);
            g.src_rows = rows;
            g.src_cols = cols;
            std::copy(gt.begin(), gt.end(), g.gt.begin());
            g.cell.assign(vx.size(), -1);
            size_t used = 0;
            for (size_t i = 0; i < vx.size() && bad.empty(); ++i) {
                const int64_t x = std::abs(int64_t(vx[i])), y = std::abs(int64_t(vy[i]));
                if (x == 0 || y == 0) continue;
                if (x > cols || y > rows)
                    bad = host_internal_format(
                        host_tr("%sglt_x/glt_y at map row %zu, column %zu name sensor cell (row "
                                "%lld, column %lld), outside the %d x %d radiance"),
                        at.c_str(), i / xc + 1, i % xc + 1, static_cast<long long>(y),
                        static_cast<long long>(x), rows, cols);
                g.cell[i] = (y - 1) * cols + (x - 1);
                ++used;
            }
            if (bad.empty() && used == 0)
                bad = host_internal_format(
                    host_tr("%sglt_x/glt_y name no sensor cell (every entry is 0)"), at.c_str());
            g.source = at + "glt_x and glt_y";
        }
    }
    if (gx) GDALMDArrayRelease(gx);
    if (gy) GDALMDArrayRelease(gy);
    if (loc) GDALGroupRelease(loc);
    if (root) GDALGroupRelease(root);
    GDALClose(md);
    if (!bad.empty()) {
        if (why) *why = bad;
        return false;
    }
    if (g.cell.empty()) return false;
    if (out) *out = std::move(g);
    return true;
}

}  // namespace

namespace {

void* open_bandless(const char* path)
{
    return host_internal_open_product(path, nullptr);
}

// Per-pixel longitude/latitude of an orbital netCDF or a swath product.
bool product_geolocation(const char* path, int rows, int cols, std::vector<double>* lon,
                         std::vector<double>* lat, std::string* source)
{
    return host_internal_product_geolocation(path, rows, cols, lon, lat, source) ||
           host_swath_product_geolocation(path, rows, cols, lon, lat, source);
}

// Registered before main wherever the products layer is part of the
// program: a metadata file naming its images first, then a swath product;
// a netCDF radiance array where the raster library sees no band.
[[maybe_unused]] const bool readers_registered =
    (raster_register_opener(RASTER_OPEN_FIRST, host_open_xml_product),
     raster_register_opener(RASTER_OPEN_FIRST, host_open_swath_product),
     // Before the raster library: its classic netCDF view of a radiance
     // array without a location group would come out transposed.
     raster_register_opener(RASTER_OPEN_FIRST, open_bandless),
     raster_register_geolocation(product_geolocation), raster_register_glt(product_glt), true);

}  // namespace
