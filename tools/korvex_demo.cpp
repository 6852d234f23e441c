// korvex-demo: makes a small synthetic radiance cube with known surface
// reflectance (vegetation, soil and water patches), forward-modelled through
// the program's own LUT so that a correction with the same scene settings
// gives the reflectance back, and reports how close a corrected cube is to
// that truth.
//
//   korvex-demo operation=create output=demo_radiance.tif [truth=demo_truth.tif]
//               [rows=64] [cols=64] [wl_min=400] [wl_max=2500] [wl_step=10]
//               [aod=grid] [h2o=grid] [aod_val=0.1] [h2o_val=2.0]
//               [sza=35] [vza=5] [raa=120] [sun_azimuth=150] [altitude=1000]
//               [doy=180] [ozone=300] [atmosphere=us62] [aerosol=continental]
//               [units=um|nm|UNIT] [type=float64|float32] [metadata=yes|nowl|no]
//               [aod_map=file] [h2o_map=file] [aod_range=0.05,0.4] [h2o_range=1,3]
//               [fwhm=nm] [layout=patches|bright_patch|MATERIAL]
//               [slope_map=file aspect_map=file] [slope_val=30]
//               [absorption=lines|bands] [solar=tsis|6s] [year=2020]
//               [continuum=mt_ckd|none] [cia=yes|no] [co2=PPM] [ch4=PPM] [n2o=PPM]
//               [line_data=DIR,...]
//   korvex-demo operation=report input=demo_reflectance.tif [layout=...] [solar=...]
//
// The patches: the left third of the columns is vegetation, the middle third
// soil, the right third water.  layout=bright_patch instead puts a square of
// soil (the middle third of the rows and columns) in dark water, the scene
// where the adjacency effect shows most.  With aod_map= (h2o_map=) the tool
// also writes a 2-D aerosol (water-vapour) map that varies linearly across
// the columns (rows) over aod_range= (h2o_range=) and forward-models every
// pixel with its own value.  fwhm= gives every band that width (nm) in the
// metadata and applies that response: each band's radiance is the
// response-weighted mean of a monochromatic forward model on a fine
// wavenumber grid (line-by-line O2 and CO with absorption=lines), over the
// surface's own spectrum, so a correction that works with band-effective
// terms does not meet its own assumptions here.  Per-pixel maps and terrain
// take the band-effective terms instead.  The truth of a band with a width is
// the surface spectrum weighted by E0 times the response.  solar= is the sun
// of the scene (E0 of the radiance and of the truth).  year= and doy= give
// the acquisition date of the metadata; continuum=, cia=, co2=, ch4= and
// n2o= the added absorption and trace gases, with korvex's defaults (the
// trace gases' global means of the date).  line_data= takes line lists as
// korvex does: with absorption=lines their gases are done by lines in the
// forward model too.
// slope_map= and aspect_map= write terrain maps and forward-model
// the illumination of each slope: the top third of the rows is flat, the
// middle third slopes by slope_val= degrees towards the sun (aspect =
// sun_azimuth), the bottom third by as much away from it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"
#include "driver/line_data.h"
#include "driver/metadata.h"
#include "driver/radiance_units.h"
#include "driver/resolve.h"
#include "host/host.h"
#include "lut/band.h"
#include "lut/lut.h"
#include "raster/raster.h"
#include "rt/solar.h"
#include "rt/trace_gases.h"

namespace {

using Args = std::map<std::string, std::string>;

const char* DEFAULT_AOD_GRID = "0.0,0.05,0.1,0.2,0.4,0.8";
const char* DEFAULT_H2O_GRID = "0.5,1.0,1.5,2.0,3.5,5.0";

// Reflectance spectra of the three patches: nodes in nm and reflectance,
// interpolated linearly and held constant beyond the ends.
const float VEG_NM[] = {400, 450,  500,  550,  600,  650,  680,  700,  720,  750,
                        800, 1100, 1300, 1450, 1600, 1700, 1900, 2100, 2200, 2500};
const float VEG_RHO[] = {0.030f, 0.035f, 0.045f, 0.090f, 0.060f, 0.040f, 0.035f,
                         0.080f, 0.200f, 0.400f, 0.450f, 0.440f, 0.400f, 0.220f,
                         0.300f, 0.280f, 0.120f, 0.170f, 0.150f, 0.080f};
const float SOIL_NM[] = {400, 600, 800, 1000, 1400, 1900, 2200, 2500};
const float SOIL_RHO[] = {0.080f, 0.160f, 0.230f, 0.270f, 0.310f, 0.300f, 0.330f, 0.280f};
const float WATER_NM[] = {400, 500, 550, 600, 700, 800, 900, 2500};
const float WATER_RHO[] = {0.060f, 0.055f, 0.045f, 0.030f, 0.012f, 0.008f, 0.005f, 0.003f};
const float SAND_NM[] = {400, 450, 500, 600, 800, 1200, 1700, 2200, 2500};
const float SAND_RHO[] = {0.22f, 0.27f, 0.32f, 0.41f, 0.50f, 0.56f, 0.57f, 0.52f, 0.45f};

constexpr int N_MATERIALS = 4;
const char* const PATCH_NAMES[N_MATERIALS] = {"vegetation", "soil", "water", "sand"};

int patch_of(int col, int cols)
{
    int third = cols / 3;
    if (third < 1) return col % 3;
    if (col < third) return 0;
    if (col < 2 * third) return 1;
    return 2;
}

// The patches, a soil square in water, or one material over the whole scene.
enum class Layout { patches, bright_patch, vegetation, soil, water, sand };

Layout layout_of(const std::string& name)
{
    if (name == "patches") return Layout::patches;
    if (name == "bright_patch") return Layout::bright_patch;
    for (int m = 0; m < N_MATERIALS; ++m)
        if (name == PATCH_NAMES[m])
            return static_cast<Layout>(static_cast<int>(Layout::vegetation) + m);
    host_fatal("layout= takes patches, bright_patch, vegetation, soil, water or sand, not <%s>",
               name.c_str());
    return Layout::patches;
}

// Surface material (index into the spectra above) of one pixel.
int material_of(int row, int col, int rows, int cols, Layout layout)
{
    if (layout == Layout::patches) return patch_of(col, cols);
    if (layout != Layout::bright_patch)
        return static_cast<int>(layout) - static_cast<int>(Layout::vegetation);
    bool in_rows = patch_of(row, rows) == 1, in_cols = patch_of(col, cols) == 1;
    return in_rows && in_cols ? 1 : 2;
}

bool has_material(int material, int rows, int cols, Layout layout)
{
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (material_of(r, c, rows, cols, layout) == material) return true;
    return false;
}

// Terrain row band: 0 flat, 1 facing the sun, 2 facing away from it.
int terrain_of(int row, int rows)
{
    return patch_of(row, rows);
}

float truth_reflectance(int patch, float wl_um)
{
    std::vector<float> g;
    const float* nm;
    const float* rho;
    int n;
    if (patch == 0) {
        nm = VEG_NM;
        rho = VEG_RHO;
        n = static_cast<int>(std::size(VEG_NM));
    } else if (patch == 1) {
        nm = SOIL_NM;
        rho = SOIL_RHO;
        n = static_cast<int>(std::size(SOIL_NM));
    } else if (patch == 2) {
        nm = WATER_NM;
        rho = WATER_RHO;
        n = static_cast<int>(std::size(WATER_NM));
    } else {
        nm = SAND_NM;
        rho = SAND_RHO;
        n = static_cast<int>(std::size(SAND_NM));
    }
    g.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) g.push_back(nm[i] / 1000.0f);
    return interp_clamped(g.data(), rho, n, wl_um);
}

struct TruthContext {
    int patch;
};

double truth_at(double wl_um, void* context)
{
    return truth_reflectance(static_cast<TruthContext*>(context)->patch, static_cast<float>(wl_um));
}

// Truth of a band: the surface spectrum weighted by E0 and the response.
float band_truth(int patch, int32_t solar, float wl_um, float fwhm_um)
{
    TruthContext c{patch};
    return static_cast<float>(band_mean(solar, wl_um, fwhm_um, truth_at, &c));
}

const char* arg(const Args& a, const char* key, const char* def)
{
    auto it = a.find(key);
    return it == a.end() ? def : it->second.c_str();
}

// Two numbers "lo,hi" for the range of a generated map.
void range_of(const Args& a, const char* key, float def_lo, float def_hi, float* lo, float* hi)
{
    *lo = def_lo;
    *hi = def_hi;
    auto it = a.find(key);
    if (it == a.end()) return;
    float v[2];
    if (parse_csv_floats(it->second.c_str(), v, 2) != 2 || !std::isfinite(v[0]) ||
        !std::isfinite(v[1]))
        host_fatal("Option <%s> needs two numbers lo,hi", key);
    *lo = v[0];
    *hi = v[1];
}

double num(const Args& a, const char* key, double def)
{
    auto it = a.find(key);
    if (it == a.end()) return def;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0')
        host_fatal("Option <%s> needs a number, not <%s>", key, it->second.c_str());
    return v;
}

std::vector<float> grid_of(const Args& a, const char* key, const char* def)
{
    std::vector<float> g(KORVEX_MAX_GRID);
    int n = parse_csv_floats(arg(a, key, def), g.data(), KORVEX_MAX_GRID);
    if (n < 1) host_fatal("Option <%s> needs a comma-separated list of numbers", key);
    g.resize(static_cast<size_t>(n));
    return g;
}

float wl_um(const Args& a, const char* key, const char* def)
{
    HostOption o{};
    o.answer = arg(a, key, def);
    return wl_option_um(&o);
}

// A UTM grid of 30 m pixels for every raster the scene writes.
RasterGrid scene_grid(int rows, int cols)
{
    const double gt[6] = {500000.0, 30.0, 0.0, 5000000.0, 0.0, -30.0};
    return host_grid_new(rows, cols, gt, 32633);
}

// A new cube of `bands` bands with cells of `type`; fatal on failure.
HostRaster3d* create_cube(const std::string& name, int rows, int cols, int bands, HostCubeType type)
{
    OutputSpec target;
    target.format = HostCubeFormat{};
    target.format->type = type;
    target.grid = scene_grid(rows, cols);
    HostRaster3d* m = host_raster3d_open_new(name.c_str(), rows, cols, bands, target);
    if (!m) host_fatal("Cannot create <%s>: %s", name.c_str(), host_last_error());
    return m;
}

void write_band(HostRaster3d* m, int band, const double* values, const std::string& name)
{
    if (host_raster3d_write_band(m, band, values) != 0)
        host_fatal("Cannot write band %d of <%s>: %s", band + 1, name.c_str(), host_last_error());
}

void close_cube(HostRaster3d* m, const std::string& name)
{
    if (host_raster3d_close(m) != 0)
        host_fatal("Cannot close <%s>: %s", name.c_str(), host_last_error());
}

// A one-band float map of the scene's size, row-major values.
void write_map(const std::string& name, int rows, int cols, const std::vector<float>& values)
{
    HostRaster2d* m = host_raster2d_open_new(name.c_str(), HOST_FLOAT32, scene_grid(rows, cols));
    if (!m) host_fatal("Cannot create <%s>: %s", name.c_str(), host_last_error());
    for (int r = 0; r < rows; ++r)
        if (host_raster2d_write_row_f(m, values.data() + static_cast<size_t>(r) * cols) != 0)
            host_fatal("Cannot write <%s>: %s", name.c_str(), host_last_error());
    if (host_raster2d_close(m) != 0)
        host_fatal("Cannot close <%s>: %s", name.c_str(), host_last_error());
}

// The acquisition date of year= and doy=, as an ISO date.
std::string acquisition_date(const Args& a)
{
    const int year = static_cast<int>(num(a, "year", 2020));
    int doy = static_cast<int>(num(a, "doy", 180));
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && doy > length[month]) doy -= length[month++];
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, std::max(doy, 1));
    return text;
}

// Writes the cube's metadata document and has mervane import it.
void attach_metadata(const Args& a, const std::string& cube, const std::vector<float>& wl,
                     const std::string& unit_text, bool with_wavelengths, double fwhm_nm)
{
    std::string path = host_tempfile();
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) host_fatal("Cannot write <%s>", path.c_str());
    std::fprintf(f, "{\n  \"dataset_id\": \"korvex-demo\",\n");
    std::fprintf(f, "  \"wavelength_units\": \"nm\",\n");
    std::fprintf(f, "  \"radiometric_quantity\": \"radiance\",\n");
    std::fprintf(f, "  \"radiometric_units\": \"%s\",\n", unit_text.c_str());
    if (with_wavelengths) {
        std::fprintf(f, "  \"bands\": {\"wavelength\": [");
        for (size_t i = 0; i < wl.size(); ++i)
            std::fprintf(f, "%s%.4f", i ? "," : "", static_cast<double>(wl[i]) * 1000.0);
        std::fprintf(f, "]");
        if (fwhm_nm > 0.0) {
            std::fprintf(f, ", \"fwhm\": [");
            for (size_t i = 0; i < wl.size(); ++i) std::fprintf(f, "%s%.4f", i ? "," : "", fwhm_nm);
            std::fprintf(f, "]");
        }
        std::fprintf(f, "},\n");
    }
    std::fprintf(f, "  \"extended_metadata\": {\n");
    std::fprintf(f,
                 "    \"geometry\": {\"sun_zenith_deg\": %s, \"view_zenith_deg\": %s, "
                 "\"relative_azimuth_deg\": %s, \"sun_azimuth_deg\": %s, "
                 "\"sensor_altitude_m\": %.9g},\n",
                 arg(a, "sza", "35"), arg(a, "vza", "5"), arg(a, "raa", "120"),
                 arg(a, "sun_azimuth", "150"), num(a, "altitude", 1000.0) * 1000.0);
    std::fprintf(f, "    \"acquisition\": {\"day_of_year\": %s, \"time\": \"%s\"},\n",
                 arg(a, "doy", "180"), acquisition_date(a).c_str());
    std::fprintf(f,
                 "    \"atmosphere\": {\"aod_550\": %s, \"h2o_g_cm2\": %s, \"ozone_du\": %s, "
                 "\"atmosphere_model\": \"%s\", \"aerosol_model\": \"%s\"}\n",
                 arg(a, "aod_val", "0.1"), arg(a, "h2o_val", "2.0"), arg(a, "ozone", "300"),
                 arg(a, "atmosphere", "us62"), arg(a, "aerosol", "continental"));
    std::fprintf(f, "  }\n}\n");
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) host_fatal("Cannot write <%s>", path.c_str());
    int status = host_run_child("mervane", {"map=" + cube, "operation=import", "file=" + path});
    std::remove(path.c_str());
    if (status != 0)
        host_fatal("mervane could not attach the metadata of <%s> (status %d): %s", cube.c_str(),
                   status, host_last_error());
}

// The added absorption and trace gases of the scene, as korvex takes them.
GasChoice scene_gases(const Args& a)
{
    GasChoice g;
    const std::string cont = arg(a, "continuum", "mt_ckd");
    g.continuum = band_continuum_code(cont.c_str());
    if (g.continuum < 0) host_fatal("continuum= takes mt_ckd or none");
    const std::string cia = arg(a, "cia", "yes");
    if (cia != "yes" && cia != "no") host_fatal("cia= takes yes or no");
    g.cia = cia == "yes" ? 1 : 0;
    double year = 2020.5;
    decimal_year_of(acquisition_date(a).c_str(), &year);
    const TraceGases mean = trace_gases_at(year);
    g.traces.co2_ppm = static_cast<float>(num(a, "co2", mean.co2_ppm));
    g.traces.ch4_ppm = static_cast<float>(num(a, "ch4", mean.ch4_ppm));
    g.traces.n2o_ppm = static_cast<float>(num(a, "n2o", mean.n2o_ppm));
    return g;
}

// Gas absorption and solar spectrum of the scene's band terms.
BandOptions demo_band_options(const Args& a, bool terrain)
{
    BandOptions band_opt{};
    band_opt.absorption =
        band_absorption_code(arg(a, "absorption", band_lines_available() ? "lines" : "bands"));
    band_opt.solar = band_solar_code(arg(a, "solar", band_tsis_available() ? "tsis" : "6s"));
    band_opt.direct = terrain ? 1 : 0;
    band_opt.gases = scene_gases(a);
    if (band_opt.absorption < 0) host_fatal("absorption= takes lines or bands");
    if (band_opt.solar < 0) host_fatal("solar= takes tsis or 6s");
    if (band_opt.absorption == KORVEX_ABSORPTION_LINES && !band_lines_available())
        host_fatal("absorption=lines is not built into this program");
    if (band_opt.solar == KORVEX_SOLAR_TSIS && !band_tsis_available())
        host_fatal("solar=tsis is not built into this program");
    return band_opt;
}

// The LUT request of the scene.
LutConfig demo_lut_config(const Args& a, const std::vector<float>& wl,
                          const std::vector<float>& aod_grid, const std::vector<float>& h2o_grid,
                          float sza)
{
    LutConfig cfg{};
    cfg.wl = wl.data();
    cfg.n_wl = static_cast<int32_t>(wl.size());
    cfg.aod = aod_grid.data();
    cfg.n_aod = static_cast<int32_t>(aod_grid.size());
    cfg.h2o = h2o_grid.data();
    cfg.n_h2o = static_cast<int32_t>(h2o_grid.size());
    cfg.sza = sza;
    cfg.vza = static_cast<float>(num(a, "vza", 5));
    cfg.raa = static_cast<float>(num(a, "raa", 120));
    check_view_angles(cfg.sza, cfg.vza);
    cfg.altitude_km = static_cast<float>(num(a, "altitude", 1000));
    cfg.atmosphere = atmosphere_or_fatal(arg(a, "atmosphere", "us62"));
    cfg.aerosol = aerosol_or_fatal(arg(a, "aerosol", "continental"));
    if (cfg.aerosol == AER_CUSTOM)
        host_fatal("The demo scene takes a built-in aerosol model, not aerosol=custom");
    cfg.ozone_du = static_cast<float>(num(a, "ozone", 300));
    cfg.brdf.model = BRDF_LAMBERTIAN;
    cfg.brdf.p[0] = 1.0f;
    return cfg;
}

// The optional per-pixel state maps: AOD rising across the columns, water
// vapour down the rows, each within its range.
void make_state_maps(const Args& a, int rows, int cols, std::vector<float>& aod_px,
                     std::vector<float>& h2o_px)
{
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::string aod_map = arg(a, "aod_map", "");
    std::string h2o_map = arg(a, "h2o_map", "");
    float aod_lo, aod_hi, h2o_lo, h2o_hi;
    range_of(a, "aod_range", 0.05f, 0.40f, &aod_lo, &aod_hi);
    range_of(a, "h2o_range", 1.0f, 3.0f, &h2o_lo, &h2o_hi);
    if (!aod_map.empty()) {
        aod_px.resize(npix);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                aod_px[static_cast<size_t>(r) * cols + c] =
                    aod_lo + (aod_hi - aod_lo) * static_cast<float>(c) /
                                 static_cast<float>(cols > 1 ? cols - 1 : 1);
        write_map(aod_map, rows, cols, aod_px);
    }
    if (!h2o_map.empty()) {
        h2o_px.resize(npix);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                h2o_px[static_cast<size_t>(r) * cols + c] =
                    h2o_lo + (h2o_hi - h2o_lo) * static_cast<float>(r) /
                                 static_cast<float>(rows > 1 ? rows - 1 : 1);
        write_map(h2o_map, rows, cols, h2o_px);
    }
}

// The cosine of the local incidence angle and the sky-view factor of each
// row band of the terrain (flat, towards the sun, away from it).
struct TerrainRows {
    float cos_i[3], svf[3];
};

TerrainRows terrain_rows(float sza, float slope_val, float sun_azimuth)
{
    const float deg = DEG2RAD_F;
    TerrainRows tr{};
    float* cos_i = tr.cos_i;
    float* svf = tr.svf;
    for (int t = 0; t < 3; ++t) {
        float beta = t == 0 ? 0.0f : slope_val;
        float aspect = t == 2 ? std::fmod(sun_azimuth + 180.0f, 360.0f) : sun_azimuth;
        cos_i[t] =
            std::cos(sza * deg) * std::cos(beta * deg) +
            std::sin(sza * deg) * std::sin(beta * deg) * std::cos((sun_azimuth - aspect) * deg);
        svf[t] = 0.5f * (1.0f + std::cos(beta * deg));
    }
    return tr;
}

// The slope and aspect maps of the terrain's row bands.
void write_terrain_maps(const std::string& slope_map, const std::string& aspect_map, int rows,
                        int cols, float slope_val, float sun_azimuth)
{
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::vector<float> slope(npix), aspect(npix);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            slope[i] = terrain_of(r, rows) == 0 ? 0.0f : slope_val;
            aspect[i] =
                terrain_of(r, rows) == 2 ? std::fmod(sun_azimuth + 180.0f, 360.0f) : sun_azimuth;
        }
    write_map(slope_map, rows, cols, slope);
    write_map(aspect_map, rows, cols, aspect);
}

// The fine forward model of a scene-wide state: per band and material,
// the response-weighted mean radiance over the monochromatic terms.
std::vector<double> fine_radiance(const LutConfig& cfg, float aod, float h2o,
                                  const std::vector<float>& wl, const std::vector<float>& fwhm_band,
                                  const BandOptions& band_opt, float sza, int doy)
{
    const int n_wl = static_cast<int>(wl.size());
    std::vector<double> fine_rad;
    LutConfig one = cfg;
    one.aod = &aod;
    one.n_aod = 1;
    one.h2o = &h2o;
    one.n_h2o = 1;
    FineBandTerms ft;
    host_message("Forward model on a fine spectral grid (absorption=%s, solar=%s)...",
                 band_absorption_name(band_opt.absorption), band_solar_name(band_opt.solar));
    const int rc = korvex_fine_band_terms(&one, wl.data(), fwhm_band.data(), n_wl, &band_opt, &ft);
    if (rc != 0) host_fatal("Fine forward model failed (code %d)", rc);
    const double d2f = sixs_earth_sun_dist2(doy);
    const double mus = std::cos(static_cast<double>(sza) * DEG2RAD);
    fine_rad.assign(wl.size() * N_MATERIALS, 0.0);
    for (size_t b = 0; b < wl.size(); ++b)
        for (int p = 0; p < N_MATERIALS; ++p) {
            double sw = 0.0, sl = 0.0;
            for (int64_t q = ft.first[b]; q < ft.first[b] + ft.count[b]; ++q) {
                const size_t k = static_cast<size_t>(q);
                const double rho = truth_reflectance(p, ft.wl[k]);
                const double toa = ft.R_atm[k] + double(ft.T_down[k]) * ft.T_up[k] * rho /
                                                     (1.0 - ft.s_alb[k] * rho);
                sw += ft.weight[k];
                sl += ft.weight[k] * toa * ft.E0[k] * mus / (3.141592653589793 * d2f);
            }
            fine_rad[b * N_MATERIALS + static_cast<size_t>(p)] = sw > 0.0 ? sl / sw : std::nan("");
        }
    return fine_rad;
}

// What the scene's radiance bands are made from: the bands and their
// response, the scene terms per LUT row (or per band), the layout and
// terrain, the per-pixel state maps and the unit of the cube.
struct SceneBands {
    const std::vector<float>& wl;
    bool response;
    const BandLut& band_lut;
    const BandOptions& band_opt;
    float fwhm_um;
    double fwhm_nm;
    bool terrain;
    const std::vector<float>& sR;
    const std::vector<float>& sTd;
    const std::vector<float>& sTu;
    const std::vector<float>& sS;
    const std::vector<float>& sTdir;
    int rows;
    int cols;
    Layout layout;
    const float* cos_i;
    const float* svf;
    float mu_s;
    bool fine;
    const std::vector<double>& fine_rad;
    double unit;
    bool per_pixel;
    const LutConfig* scfg;
    const LutArrays* sarr;
    const std::vector<float>& aod_px;
    const std::vector<float>& h2o_px;
    float aod;
    float h2o;
    double d2;
    bool with_wavelengths;
};

// Writes every band of the radiance cube, and of the truth cube when there
// is one.
void write_scene_bands(const SceneBands& scene, HostRaster3d* cube, const std::string& output,
                       HostRaster3d* truth_ds, const std::string& truth)
{
    const auto& wl = scene.wl;
    const bool response = scene.response;
    const auto& band_lut = scene.band_lut;
    const auto& band_opt = scene.band_opt;
    const float fwhm_um = scene.fwhm_um;
    const double fwhm_nm = scene.fwhm_nm;
    const bool terrain = scene.terrain;
    const auto& sR = scene.sR;
    const auto& sTd = scene.sTd;
    const auto& sTu = scene.sTu;
    const auto& sS = scene.sS;
    const auto& sTdir = scene.sTdir;
    const int rows = scene.rows;
    const int cols = scene.cols;
    const Layout layout = scene.layout;
    const float* cos_i = scene.cos_i;
    const float* svf = scene.svf;
    const float mu_s = scene.mu_s;
    const bool fine = scene.fine;
    const auto& fine_rad = scene.fine_rad;
    const double unit = scene.unit;
    const bool per_pixel = scene.per_pixel;
    const LutConfig* scfg = scene.scfg;
    const LutArrays* sarr = scene.sarr;
    const auto& aod_px = scene.aod_px;
    const auto& h2o_px = scene.h2o_px;
    const float aod = scene.aod;
    const float h2o = scene.h2o;
    const double d2 = scene.d2;
    const bool with_wavelengths = scene.with_wavelengths;
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    const int n_wl = static_cast<int>(wl.size());
    std::vector<double> band(npix), tband(npix);
    for (int b = 0; b < n_wl; ++b) {
        const float w = wl[static_cast<size_t>(b)];
        // Without a response the LUT grid is the band grid.
        const size_t row =
            response
                ? static_cast<size_t>(std::max(band_lut.row_of_band[static_cast<size_t>(b)], 0))
                : static_cast<size_t>(b);
        const double E0 = response ? band_lut.E0[row]
                          : band_opt.solar == KORVEX_SOLAR_6S
                              ? sixs_E0(w)
                              : band_solar_E0(band_opt.solar, w, 0.0f);
        float rho_p[N_MATERIALS];
        for (int p = 0; p < N_MATERIALS; ++p)
            rho_p[p] =
                response ? band_truth(p, band_opt.solar, w, fwhm_um) : truth_reflectance(p, w);
        // Slopes also receive the light the rest of the scene reflects onto
        // them, (1 - sky-view factor) times the scene's mean exitance; that
        // exitance includes the reflected light itself, so it is iterated.
        double exitance = 0.0;
        if (terrain) {
            const double Sv = sS[row], Tdv = sTd[row];
            const double Tdir_b = sTdir[row];
            for (int it = 0; it < 50; ++it) {
                double sum = 0.0;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        const int t = terrain_of(r, rows);
                        double Td_t = std::max(Tdv - Tdir_b, 0.0) * svf[t];
                        if (cos_i[t] > 0.0f) Td_t += cos_i[t] / std::max(mu_s, 1e-6f) * Tdir_b;
                        Td_t += (1.0 - svf[t]) * exitance;
                        const double rho = rho_p[material_of(r, c, rows, cols, layout)];
                        sum += Td_t * rho / (1.0 - Sv * rho);
                    }
                exitance = sum / static_cast<double>(npix);
            }
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                size_t i = static_cast<size_t>(r) * cols + c;
                float Rv = sR[row], Tdv = sTd[row];
                float Tuv = sTu[row], Sv = sS[row];
                if (fine) {
                    const int m = material_of(r, c, rows, cols, layout);
                    band[i] =
                        fine_rad[static_cast<size_t>(b) * N_MATERIALS + static_cast<size_t>(m)] *
                        unit;
                    tband[i] = rho_p[m];
                    continue;
                }
                if (per_pixel)
                    korvex_lut_interp_pixel(scfg, sarr, aod_px.empty() ? aod : aod_px[i],
                                            h2o_px.empty() ? h2o : h2o_px[i], w, &Rv, &Tdv, &Tuv,
                                            &Sv);
                if (terrain) {
                    // Direct sunlight by the local incidence, skylight by the
                    // visible sky; the view path is the scene's own.
                    const int t = terrain_of(r, rows);
                    const float Tdir_b = sTdir[row];
                    float Td_t = std::max(Tdv - Tdir_b, 0.0f) * svf[t];
                    if (cos_i[t] > 0.0f) Td_t += cos_i[t] / std::max(mu_s, 1e-6f) * Tdir_b;
                    Tdv = static_cast<float>(Td_t + (1.0 - svf[t]) * exitance);
                }
                double rho = rho_p[material_of(r, c, rows, cols, layout)];
                double rho_toa = Rv + static_cast<double>(Tdv) * Tuv * rho / (1.0 - Sv * rho);
                band[i] = rho_toa * E0 * mu_s / (3.141592653589793 * d2) * unit;
                tband[i] = rho;
            }
        // Band wavelengths in the band metadata, so raster viewers show them.
        const double w_nm = static_cast<double>(w) * 1000.0;
        write_band(cube, b, band.data(), output);
        if (with_wavelengths) host_raster3d_set_band_info(cube, b, w_nm, fwhm_nm);
        if (truth_ds) {
            write_band(truth_ds, b, tband.data(), truth);
            host_raster3d_set_band_info(truth_ds, b, w_nm, fwhm_nm);
        }
    }
}

// What the demo cube holds, in a few lines.
void announce_scene(const std::string& output, int rows, int cols, const std::vector<float>& wl,
                    Layout layout, bool terrain, float slope_val)
{
    const int n_wl = static_cast<int>(wl.size());
    host_message("Demo radiance cube written to <%s>: %d rows x %d cols x %d bands (%.0f-%.0f nm)",
                 output.c_str(), rows, cols, n_wl, static_cast<double>(wl.front()) * 1000.0,
                 static_cast<double>(wl.back()) * 1000.0);
    if (layout == Layout::patches)
        host_message("Patches: vegetation (left third), soil (middle third), water (right third)");
    else if (layout == Layout::bright_patch)
        host_message("Patches: soil square (middle third of rows and columns) in water");
    else
        host_message("Scene: %s throughout", PATCH_NAMES[material_of(0, 0, rows, cols, layout)]);
    if (terrain)
        host_message(
            "Terrain: rows flat (top third), sloping %.1f deg towards the sun (middle third), "
            "away from it (bottom third)",
            static_cast<double>(slope_val));
}

// The unit the cube's radiance is written in, and the factor from
// W m-2 sr-1 um-1 to it (*unit_factor).
std::string radiance_unit_text(const std::string& units, double* unit_factor)
{
    // units=um and units=nm are short for W m-2 sr-1 um-1 and W m-2 sr-1 nm-1;
    // any other spectral radiance unit is written as given.
    std::string unit_text = units == "um"   ? std::string("W m-2 sr-1 um-1")
                            : units == "nm" ? std::string("W m-2 sr-1 nm-1")
                                            : units;
    std::string unit_why;
    if (!parse_radiance_unit(unit_text, unit_factor, &unit_why))
        host_fatal("units=%s is not a spectral radiance unit: %s", units.c_str(), unit_why.c_str());
    return unit_text;
}

int create(const Args& a)
{
    std::string output = arg(a, "output", "");
    if (output.empty()) host_fatal("operation=create needs output=");
    const int rows = static_cast<int>(num(a, "rows", 64));
    const int cols = static_cast<int>(num(a, "cols", 64));
    if (rows < 1 || cols < 1 || rows > 100000 || cols > 100000) host_fatal("Bad rows/cols");
    const float wl_min = wl_um(a, "wl_min", "400");
    const float wl_max = wl_um(a, "wl_max", "2500");
    const float wl_step = wl_um(a, "wl_step", "10");
    int64_t n_wl64 = wavelength_grid_size(wl_min, wl_max, wl_step);
    if (!(wl_step > 0.0f) || n_wl64 < 1 || n_wl64 > KORVEX_MAX_WL)
        host_fatal("Bad wavelength range");
    const int n_wl = static_cast<int>(n_wl64);
    std::vector<float> wl(static_cast<size_t>(n_wl));
    build_wavelength_grid(wl_min, wl_step, n_wl, wl.data());
    std::vector<float> aod_grid = grid_of(a, "aod", DEFAULT_AOD_GRID);
    std::vector<float> h2o_grid = grid_of(a, "h2o", DEFAULT_H2O_GRID);
    const float aod = static_cast<float>(num(a, "aod_val", 0.1));
    const float h2o = static_cast<float>(num(a, "h2o_val", 2.0));
    const float sza = static_cast<float>(num(a, "sza", 35));
    const int doy = static_cast<int>(num(a, "doy", 180));
    const std::string units = arg(a, "units", "um"), type = arg(a, "type", "float64");
    if (type != "float64" && type != "float32") host_fatal("type= takes float64 or float32");
    double unit_factor = 1.0;
    const std::string unit_text = radiance_unit_text(units, &unit_factor);
    const bool as_float32 = type == "float32";
    const Layout layout = layout_of(arg(a, "layout", "patches"));
    const double fwhm_nm = num(a, "fwhm", 0.0);
    if (!(fwhm_nm >= 0.0)) host_fatal("fwhm= needs a width in nm, 0 or more");
    const std::string slope_map = arg(a, "slope_map", ""), aspect_map = arg(a, "aspect_map", "");
    if (slope_map.empty() != aspect_map.empty())
        host_fatal("slope_map= and aspect_map= go together");
    const bool terrain = !slope_map.empty();
    const float slope_val = static_cast<float>(num(a, "slope_val", 30));
    const float sun_azimuth = static_cast<float>(num(a, "sun_azimuth", 150));
    if (!(slope_val >= 0.0f && slope_val < 90.0f))
        host_fatal("slope_val= takes 0 to below 90 degrees");
    const BandOptions band_opt = demo_band_options(a, terrain);

    const LutConfig cfg = demo_lut_config(a, wl, aod_grid, h2o_grid, sza);

    const size_t n_lut = aod_grid.size() * h2o_grid.size() * wl.size();
    std::vector<float> R(n_lut, 0.0f), Td(n_lut, 1.0f), Tu(n_lut, 1.0f), S(n_lut, 0.0f);
    std::vector<float> Tdir(terrain ? n_lut : 0, 1.0f);
    LutArrays arr{};
    arr.R_atm = R.data();
    arr.T_down = Td.data();
    arr.T_up = Tu.data();
    arr.s_alb = S.data();
    arr.T_down_dir = terrain ? Tdir.data() : nullptr;
    host_message("Computing the LUT: %zu AOD x %zu H2O x %d wavelengths...", aod_grid.size(),
                 h2o_grid.size(), n_wl);
    // Bands with a width see their response: band-effective terms (for
    // per-pixel maps and terrain) and the fine forward model below.
    const float fwhm_um = static_cast<float>(fwhm_nm / 1000.0);
    const bool response = fwhm_nm > 0.0;
    std::vector<float> fwhm_band(wl.size(), fwhm_um);
    BandLut band_lut;
    int rc = response ? korvex_compute_lut_bands(&cfg, &arr, wl.data(), fwhm_band.data(), n_wl,
                                                 &band_opt, &band_lut)
                      : korvex_compute_lut(&cfg, &arr);
    if (rc != 0) host_fatal("korvex_compute_lut failed (code %d)", rc);

    // Optional per-pixel state maps.
    std::vector<float> aod_px, h2o_px;
    make_state_maps(a, rows, cols, aod_px, h2o_px);
    const bool per_pixel = !aod_px.empty() || !h2o_px.empty();

    // Terrain: each row band's lighting, and its maps.
    const TerrainRows tr = terrain_rows(sza, slope_val, sun_azimuth);
    const float* cos_i = tr.cos_i;
    const float* svf = tr.svf;
    if (terrain) write_terrain_maps(slope_map, aspect_map, rows, cols, slope_val, sun_azimuth);

    // Scene terms, as the correction takes them: on the LUT grid, or per
    // band when the bands have a response.
    const LutConfig* scfg = response ? &band_lut.config : &cfg;
    const LutArrays* sarr = response ? &band_lut.arrays : &arr;
    const size_t n_rows = static_cast<size_t>(scfg->n_wl);
    std::vector<float> sR(n_rows), sTd(n_rows), sTu(n_rows), sS(n_rows), sTdir(n_rows);
    korvex_lut_slice(scfg, sarr, aod, h2o, sR.data(), sTd.data(), sTu.data(), sS.data(),
                     sTdir.data());
    // The fine forward model of a scene-wide state.
    const bool fine = response && !per_pixel && !terrain;
    // [band * N_MATERIALS + material], W m-2 sr-1 um-1
    const std::vector<double> fine_rad =
        fine ? fine_radiance(cfg, aod, h2o, wl, fwhm_band, band_opt, sza, doy)
             : std::vector<double>();
    const double d2 = sixs_earth_sun_dist2(doy);
    const float mu_s = static_cast<float>(std::cos(static_cast<double>(sza) * DEG2RAD));
    // Radiance in W m-2 sr-1 um-1 times this is radiance in the cube's unit.
    const double unit = units == "nm" ? 0.001 : 1.0 / unit_factor;

    // A fresh cube: an older one and its metadata document go first.
    // metadata=nowl attaches everything but the band wavelengths.
    const std::string metadata = arg(a, "metadata", "yes");
    if (metadata != "yes" && metadata != "no" && metadata != "nowl")
        host_fatal("metadata= takes yes, nowl or no");
    const bool with_metadata = metadata != "no";
    const bool with_wavelengths = metadata == "yes";
    if (host_raster3d_remove(output.c_str()) < 0)
        host_fatal("Cannot replace <%s>: %s", output.c_str(), host_last_error());
    HostRaster3d* cube =
        create_cube(output, rows, cols, n_wl, as_float32 ? HOST_CUBE_FLOAT32 : HOST_CUBE_FLOAT64);
    std::string truth = arg(a, "truth", "");
    HostRaster3d* truth_ds =
        truth.empty() ? nullptr : create_cube(truth, rows, cols, n_wl, HOST_CUBE_FLOAT32);
    // In the order of SceneBands.
    const SceneBands scene{wl,      response, band_lut, band_opt,  fwhm_um, fwhm_nm,
                           terrain, sR,       sTd,      sTu,       sS,      sTdir,
                           rows,    cols,     layout,   cos_i,     svf,     mu_s,
                           fine,    fine_rad, unit,     per_pixel, scfg,    sarr,
                           aod_px,  h2o_px,   aod,      h2o,       d2,      with_wavelengths};
    write_scene_bands(scene, cube, output, truth_ds, truth);
    close_cube(cube, output);
    if (truth_ds) close_cube(truth_ds, truth);

    if (with_metadata) attach_metadata(a, output, wl, unit_text, with_wavelengths, fwhm_nm);
    announce_scene(output, rows, cols, wl, layout, terrain, slope_val);
    return 0;
}

int report(const Args& a)
{
    std::string input = arg(a, "input", "");
    if (input.empty()) host_fatal("operation=report needs input=");
    const Layout layout = layout_of(arg(a, "layout", "patches"));
    HostRaster3d* cube = host_raster3d_open_old(input.c_str());
    if (!cube) host_fatal("Cannot open <%s>: %s", input.c_str(), host_last_error());
    int rows = 0, cols = 0, nb = 0;
    host_raster3d_size(cube, &rows, &cols, &nb);
    std::vector<float> wl(static_cast<size_t>(nb), -1.0f), fwhm(static_cast<size_t>(nb), 0.0f);
    HyperMetadata md{};
    int n = nb > 0 ? read_hyper_metadata(input.c_str(), wl.data(), fwhm.data(), nb, &md) : 0;
    const int32_t solar = band_solar_code(arg(a, "solar", band_tsis_available() ? "tsis" : "6s"));
    if (solar < 0) host_fatal("solar= takes tsis or 6s");
    // Truth of each band and material: the spectrum at the centre, or its
    // response-weighted mean when the band has a width.
    std::vector<float> truth(static_cast<size_t>(nb) * N_MATERIALS);
    if (n < nb) {
        // Without metadata the bands follow the wavelength grid.
        const float wl_min = wl_um(a, "wl_min", "400");
        const float wl_step = wl_um(a, "wl_step", "10");
        build_wavelength_grid(wl_min, wl_step, nb, wl.data());
    }
    for (int b = 0; b < nb; ++b)
        for (int p = 0; p < N_MATERIALS; ++p) {
            const size_t k = static_cast<size_t>(b);
            truth[k * N_MATERIALS + static_cast<size_t>(p)] =
                n >= nb && fwhm[k] > 0.0f ? band_truth(p, solar, wl[k], fwhm[k])
                                          : truth_reflectance(p, wl[k]);
        }
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::vector<double> band(npix);
    // Per band: patch means and the largest error over all pixels.
    std::vector<double> mean(static_cast<size_t>(nb) * N_MATERIALS, std::nan(""));
    double max_err = 0.0;
    int null_bands = 0;
    for (int b = 0; b < nb; ++b) {
        // Nodata cells come back as NaN.
        if (host_raster3d_read_block(cube, 0, 0, b, cols, rows, 1, band.data()) != 0)
            host_fatal("Cannot read band %d of <%s>: %s", b + 1, input.c_str(), host_last_error());
        double sum[N_MATERIALS] = {};
        long cnt[N_MATERIALS] = {};
        long finite = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                double v = band[static_cast<size_t>(r) * cols + c];
                if (!std::isfinite(v)) continue;
                int p = material_of(r, c, rows, cols, layout);
                sum[p] += v;
                ++cnt[p];
                ++finite;
                double err = std::fabs(
                    v - truth[static_cast<size_t>(b) * N_MATERIALS + static_cast<size_t>(p)]);
                if (err > max_err) max_err = err;
            }
        if (finite == 0) ++null_bands;
        for (int p = 0; p < N_MATERIALS; ++p)
            if (cnt[p] > 0) mean[static_cast<size_t>(b) * N_MATERIALS + p] = sum[p] / cnt[p];
    }
    host_raster3d_close(cube);

    std::printf("Corrected cube <%s>: %d rows x %d cols x %d bands\n", input.c_str(), rows, cols,
                nb);
    std::printf("%-11s %9s %10s %10s %10s\n", "patch", "wl (nm)", "retrieved", "truth", "error");
    const float show[] = {0.45f, 0.55f, 0.65f, 0.86f, 1.65f, 2.2f};
    for (int p = 0; p < N_MATERIALS; ++p)
        for (size_t s = 0; s < std::size(show); ++s) {
            int b = find_closest_band(wl.data(), nb, show[s]);
            // Each band once, and only near the wavelengths asked for.
            if (b < 0 || b >= nb || std::fabs(wl[static_cast<size_t>(b)] - show[s]) > 0.05f)
                continue;
            if (s > 0 && find_closest_band(wl.data(), nb, show[s - 1]) == b) continue;
            double m = mean[static_cast<size_t>(b) * N_MATERIALS + p];
            if (std::isnan(m) && !has_material(p, rows, cols, layout)) continue;
            double t = truth[static_cast<size_t>(b) * N_MATERIALS + static_cast<size_t>(p)];
            std::printf("%-11s %9.1f %10.4f %10.4f %+10.5f\n", PATCH_NAMES[p],
                        static_cast<double>(wl[static_cast<size_t>(b)]) * 1000.0, m, t, m - t);
        }
    std::printf("Largest absolute error over all valid pixels and bands: %.6f\n", max_err);
    std::printf("Bands without any valid pixel (opaque absorption bands): %d of %d\n", null_bands,
                nb);
    return 0;
}

void usage()
{
    std::printf(
        "Usage:\n"
        "  korvex-demo operation=create output=CUBE [truth=CUBE] [rows=64] [cols=64]\n"
        "              [wl_min=400] [wl_max=2500] [wl_step=10] [aod=GRID] [h2o=GRID]\n"
        "              [aod_val=0.1] [h2o_val=2.0] [sza=35] [vza=5] [raa=120]\n"
        "              [sun_azimuth=150] [altitude=1000] [doy=180] [ozone=300]\n"
        "              [atmosphere=us62] [aerosol=continental] [units=um|nm|UNIT]\n"
        "              [type=float64|float32] [metadata=yes|nowl|no] [aod_map=MAP] [h2o_map=MAP]\n"
        "              [aod_range=LO,HI] [h2o_range=LO,HI] [fwhm=NM] "
        "[layout=patches|bright_patch|MATERIAL]\n"
        "              [slope_map=MAP aspect_map=MAP] [slope_val=30]\n"
        "              [absorption=lines|bands] [solar=tsis|6s] [year=2020]\n"
        "              [continuum=mt_ckd|none] [cia=yes|no] [co2=PPM] [ch4=PPM] [n2o=PPM]\n"
        "              [line_data=DIR,...]\n"
        "  korvex-demo operation=report input=CORRECTED_CUBE\n"
        "              [layout=patches|bright_patch|MATERIAL] [solar=tsis|6s]\n"
        "  korvex-demo --help | --version\n"
        "Creates a synthetic radiance cube with vegetation, soil and water patches of known\n"
        "reflectance, forward-modelled through the LUT (with fwhm=, band by band over a fine\n"
        "monochromatic model of the surface spectrum), and compares a corrected cube with\n"
        "that reflectance.  Scene options use the names and defaults of korvex.\n"
        "layout=patches: vegetation, soil and water thirds of the columns; bright_patch: a soil\n"
        "square in water; MATERIAL (vegetation, soil, water or sand): that surface throughout.\n");
    // The same words as korvex's --help, wrapped.
    std::string text = std::string("line_data=: ") + line_data_option_label() + ". " +
                       line_data_option_description() + ".";
    std::string line;
    for (size_t a = 0; a < text.size();) {
        size_t b = text.find(' ', a);
        if (b == std::string::npos) b = text.size();
        const std::string word = text.substr(a, b - a);
        if (!line.empty() && line.size() + 1 + word.size() > 88) {
            std::printf("%s\n", line.c_str());
            line = "  ";
        }
        line += (line.empty() || line == "  " ? "" : " ") + word;
        a = b + 1;
    }
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    host_init(argv[0]);
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--help" || s == "-h") {
            usage();
            return 0;
        }
        if (s == "--version") {
            std::printf("korvex-demo %s\n", host_version());
            return 0;
        }
        auto eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            usage();
            return 1;
        }
        a[s.substr(0, eq)] = s.substr(eq + 1);
    }
    static const char* const known[] = {
        "operation", "output",     "truth",      "rows",        "cols",       "wl_min",
        "wl_max",    "wl_step",    "aod",        "h2o",         "aod_val",    "h2o_val",
        "sza",       "vza",        "raa",        "sun_azimuth", "altitude",   "doy",
        "ozone",     "atmosphere", "aerosol",    "units",       "type",       "metadata",
        "aod_map",   "h2o_map",    "input",      "aod_range",   "h2o_range",  "fwhm",
        "layout",    "slope_map",  "aspect_map", "slope_val",   "absorption", "solar",
        "year",      "continuum",  "cia",        "co2",         "ch4",        "n2o",
        "line_data"};
    for (const auto& kv : a) {
        bool ok = false;
        for (const char* k : known) ok = ok || kv.first == k;
        if (!ok) host_fatal("Unknown option <%s>", kv.first.c_str());
    }
    std::string op = arg(a, "operation", "");
    if (op == "create" && a.count("line_data")) {
        line_data_use(a.at("line_data").c_str());
        if (std::string(arg(a, "absorption", band_lines_available() ? "lines" : "bands")) !=
            "lines")
            host_warning("%s",
                         "line_data= is not used: with absorption=bands the 6S band "
                         "model takes every gas");
    }
    if (op == "create") return create(a);
    if (op == "report") return report(a);
    usage();
    return 1;
}
