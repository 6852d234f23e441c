#include "driver/input_checks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/input.h"
#include "driver/metadata.h"
#include "driver/radiance_units.h"
#include "driver/values.h"
#include "host/host.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/solar.h"

namespace {

std::string band_list_text(const std::vector<int>& idx, const std::vector<float>& wl)
{
    std::string s;
    for (size_t k = 0; k < idx.size(); ++k) {
        if (k == 8) {
            s += ", ... (" + std::to_string(idx.size()) + " bands)";
            break;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%d (%.1f nm)", k ? ", " : "", idx[k] + 1,
                      static_cast<double>(wl[static_cast<size_t>(idx[k])]) * 1000.0);
        s += buf;
    }
    return s;
}

}  // namespace

InputBands check_input_bands(const InputCube& cube)
{
    InputBands b;
    const char* input = cube.path;
    b.count = cube.bands;
    if (b.count < 1) host_fatal(_("3D raster <%s> holds no cells"), input);
    if (b.count > BAND_CAPACITY)
        host_fatal(_("3D raster <%s> has %d bands; at most %d are supported"), input, b.count,
                   BAND_CAPACITY);
    b.wl = cube.wl;
    b.fwhm = cube.fwhm;
    const int n = cube.listed;
    int valid = 0;
    for (float w : b.wl) valid += w > 0.0f;
    if (n < b.count || valid < b.count) {
        const char* what =
            n <= 0 ? "has no band wavelengths" : "has fewer band wavelengths than bands";
        host_fatal(
            _("<%s> %s (%d of %d); korvex needs the centre of every band. Attach them "
              "with 'mervane map=%s operation=set key=bands.wavelength value=452.3,457.8,...' "
              "and 'key=wavelength_units value=nm', an ENVI header line 'wavelength = {...}' "
              "with 'wavelength units = Nanometers', or band descriptions such as "
              "\"452.3 nm\""),
            input, what, valid, b.count, input);
    }
    return b;
}

bool band_wavelength_range(const std::vector<float>& wl, const std::vector<float>& fwhm,
                           double* min_nm, double* max_nm)
{
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (size_t i = 0; i < wl.size(); ++i) {
        if (!(wl[i] > 0.0f)) continue;
        double c = static_cast<double>(wl[i]) * 1000.0;
        double half =
            i < fwhm.size() && fwhm[i] > 0.0f ? static_cast<double>(fwhm[i]) * 500.0 : 0.0;
        lo = any ? std::min(lo, c - half) : c - half;
        hi = any ? std::max(hi, c + half) : c + half;
        any = true;
    }
    if (!any) return false;
    // Whole nanometres around the bands; a centre a hair above a whole
    // number (float32 micrometres) still gives that number.
    *min_nm = std::max(WAVELENGTH_RANGE.lo, std::floor(lo + 1e-3));
    *max_nm = std::min(WAVELENGTH_RANGE.hi, std::ceil(hi - 1e-3));
    return true;
}

std::vector<int> bands_outside_grid(const std::vector<float>& wl, float first, float last)
{
    std::vector<int> out;
    for (size_t i = 0; i < wl.size(); ++i)
        if (wl[i] < first - 1e-6f || wl[i] > last + 1e-6f) out.push_back(static_cast<int>(i));
    return out;
}

void fit_wavelength_range(const CliOptions& cli, const InputBands& bands, SceneParams& s)
{
    const bool explicit_range = cli_given(cli.wl_min) || cli_given(cli.wl_max);
    double min_nm = 0.0, max_nm = 0.0;
    if (!explicit_range && band_wavelength_range(bands.wl, bands.fwhm, &min_nm, &max_nm)) {
        // The grid starts at the lowest band edge and takes as many steps as
        // it needs to reach the highest one.
        double step_nm = static_cast<double>(s.wl_step_um) * 1000.0;
        // The step is a float32 in micrometres: a step count a hair above a
        // whole number is that number, and one more step is taken only when
        // the grid would stop short of the last band.
        double steps = std::ceil((max_nm - min_nm) / step_nm - 1e-3);
        if (steps < 1.0) steps = 1.0;
        float min_um = static_cast<float>(min_nm) / 1000.0f;
        int64_t n = static_cast<int64_t>(steps) + 1;
        std::vector<float> grid(static_cast<size_t>(std::min<int64_t>(n, KORVEX_MAX_WL + 1)));
        build_wavelength_grid(min_um, s.wl_step_um, static_cast<int>(grid.size()), grid.data());
        if (static_cast<int>(grid.size()) <= KORVEX_MAX_WL &&
            static_cast<double>(grid.back()) * 1000.0 < max_nm - 1e-3) {
            grid.resize(grid.size() + 1);
            build_wavelength_grid(min_um, s.wl_step_um, static_cast<int>(grid.size()), grid.data());
        }
        while (static_cast<int64_t>(grid.size()) <= KORVEX_MAX_WL &&
               grid.back() * 1000.0f > static_cast<float>(WAVELENGTH_RANGE.hi) + 1e-3f) {
            grid.pop_back();
        }
        if (static_cast<int>(grid.size()) > KORVEX_MAX_WL)
            host_fatal(_("Wavelength grid size %d out of valid range"), static_cast<int>(n));
        s.wl_min_um = grid.front();
        s.wl_max_um = grid.back();
        s.wl_grid = grid;
        host_verbose_message(_("LUT wavelengths %.1f-%.1f nm cover every band"),
                             static_cast<double>(grid.front()) * 1000.0,
                             static_cast<double>(grid.back()) * 1000.0);
    }
    std::vector<int> outside = bands_outside_grid(bands.wl, s.wl_grid.front(), s.wl_grid.back());
    if (outside.empty()) return;
    std::string names = band_list_text(outside, bands.wl);
    if (!explicit_range)
        host_fatal(_("Bands outside the wavelength range the radiative transfer covers (%.0f-%.0f "
                     "nm): %s. Set wl_min= and wl_max= to correct the other bands; these are "
                     "then written as null"),
                   WAVELENGTH_RANGE.lo, WAVELENGTH_RANGE.hi, names.c_str());
    host_warning(_("Bands outside the LUT wavelengths %.1f-%.1f nm are written as null: %s"),
                 static_cast<double>(s.wl_grid.front()) * 1000.0,
                 static_cast<double>(s.wl_grid.back()) * 1000.0, names.c_str());
}

double median_of(std::vector<double>& v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }),
            v.end());
    if (v.empty()) return std::nan("");
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) {
        double below = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        m = 0.5 * (m + below);
    }
    return m;
}

void check_radiance_plausibility(const char* input, const InputBands& bands, float scale,
                                 const char* units, float sza, int doy)
{
    // Window bands away from gas absorption.
    const float targets[] = {0.47f, 0.55f, 0.65f, 0.86f, 1.65f, 2.2f};
    std::vector<int> picked;
    for (float t : targets) {
        int k = find_closest_band(bands.wl.data(), bands.count, t);
        if (std::fabs(bands.wl[static_cast<size_t>(k)] - t) <= 0.02f &&
            std::find(picked.begin(), picked.end(), k) == picked.end())
            picked.push_back(k);
    }
    if (picked.empty()) return;
    HostRaster3d* map = host_raster3d_open_old(input);
    if (!map) host_fatal(_("Cannot open 3D raster <%s>: %s"), input, host_last_error());
    int rows = 0, cols = 0, nb = 0;
    host_raster3d_size(map, &rows, &cols, &nb);
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::vector<double> scratch(npix);
    std::vector<float> band(npix);
    const double d2 = sixs_earth_sun_dist2(doy);
    const double mu = std::cos(static_cast<double>(sza) * DEG2RAD);
    std::vector<double> medians;
    for (int k : picked) {
        extract_z_slice(map, k, rows, cols, scratch.data(), band.data());
        std::vector<double> v;
        v.reserve(npix);
        const double e0 = sixs_E0(bands.wl[static_cast<size_t>(k)]);
        for (float x : band)
            v.push_back(apparent_reflectance(static_cast<double>(x) * scale, e0, d2, mu));
        double m = median_of(v);
        if (std::isfinite(m)) medians.push_back(m);
    }
    host_raster3d_close(map);
    double m = median_of(medians);
    if (!std::isfinite(m)) return;
    host_verbose_message(_("Median apparent reflectance of the clear bands: %.4f"), m);
    if (m >= PLAUSIBLE_REFLECTANCE_MIN && m <= PLAUSIBLE_REFLECTANCE_MAX) return;
    const std::string unit_text =
        units && *units ? std::string(units) : std::string("none; W m-2 sr-1 um-1 assumed");
    const std::string suggestion = suggest_radiance_unit(m, scale);
    if (suggestion.empty())
        host_fatal(_("The radiance of <%s> gives a median apparent reflectance of %.3g in its "
                     "clear bands (plausible: %g to %g) with the unit <%s>; no common radiance "
                     "unit makes it plausible: check the data and its unit"),
                   input, m, PLAUSIBLE_REFLECTANCE_MIN, PLAUSIBLE_REFLECTANCE_MAX,
                   unit_text.c_str());
    host_fatal(_("The radiance of <%s> gives a median apparent reflectance of %.3g in its clear "
                 "bands (plausible: %g to %g) with the unit <%s>; it looks like \"%s\". Set the "
                 "unit with 'mervane map=%s operation=set key=radiometric_units value=\"%s\"'"),
               input, m, PLAUSIBLE_REFLECTANCE_MIN, PLAUSIBLE_REFLECTANCE_MAX, unit_text.c_str(),
               suggestion.c_str(), input, suggestion.c_str());
}

void check_map_inputs(const CliOptions& c, const CompanionMaps& beside)
{
    const std::string none;
    const std::pair<const HostOption*, const std::string&> maps[] = {
        {c.aod_map, none},
        {c.h2o_map, none},
        {c.dem, beside.dem},
        {c.slope, beside.slope},
        {c.aspect, beside.aspect},
        {c.view_zenith, beside.view_zenith},
        {c.view_azimuth, beside.view_azimuth},
        {c.brdf_fiso, none},
        {c.brdf_fvol, none},
        {c.brdf_fgeo, none},
        {c.sun_zenith_map, none},
        {c.sun_azimuth_map, none}};
    for (const auto& [o, companion] : maps) {
        const char* given = map_option(o, companion);
        if (!given) continue;
        std::string name = given;
        if (!host_raster2d_find(name.c_str()))
            host_fatal(_("%s= <%s> cannot be read: %s"), o->key, given, host_last_error());
        // Opening checks the size against the cube's region.
        HostRaster2d* m = host_raster2d_open_old(name.c_str());
        if (!m) host_fatal(_("%s= <%s> cannot be read: %s"), o->key, given, host_last_error());
        host_raster2d_close(m);
    }
}

void warn_answer_changing_defaults(const CliOptions& c, const HyperMetadata& meta)
{
    std::string used;
    if (!cli_given(c.altitude) && !meta.has_sensor_altitude_km)
        used += "sensor altitude 1000 km (altitude=)";
    if (!cli_given(c.doy) && !meta.has_day_of_year)
        used += std::string(used.empty() ? "" : ", ") + "day of year 180 (doy=)";
    if (!used.empty())
        host_warning(_("Neither the command line nor the metadata gives these; defaults used: %s"),
                     used.c_str());
}

float clamp_to_grid(const char* what, float value, const std::vector<float>& grid)
{
    if (grid.empty() || !std::isfinite(value)) return value;
    float lo = *std::min_element(grid.begin(), grid.end());
    float hi = *std::max_element(grid.begin(), grid.end());
    float used = std::min(std::max(value, lo), hi);
    if (used != value)
        host_warning(_("%s %.4g lies outside the LUT grid [%.4g, %.4g]; %.4g is used"), what,
                     static_cast<double>(value), static_cast<double>(lo), static_cast<double>(hi),
                     static_cast<double>(used));
    return used;
}
