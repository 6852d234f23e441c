// Companion files of sensor products that sit beside a radiance cube.
#include "host/host.h"
#include "host/host_internal.h"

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
    if (!input || !*input) return m;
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
