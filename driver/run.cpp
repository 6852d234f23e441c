// Resolution of a run and its sequence: retrievals, LUT, LUT file,
// correction, output metadata, quality raster.
#include "driver/run.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "correction/spectral_brdf.h"
#include "driver/correct.h"
#include "driver/input.h"
#include "driver/input_checks.h"
#include "driver/line_data.h"
#include "driver/lut_file.h"
#include "driver/output_products.h"
#include "driver/resolve.h"
#include "driver/resources.h"
#include "driver/retrievals.h"
#include "host/host.h"
#include "lut/band.h"
#include "lut/lut.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/lines_io.h"
#include "rt/trace_gases.h"
#include <nlohmann/json.hpp>

namespace {

// Most values nedl= takes.
constexpr int NEDL_CAPACITY = 2048;

const char* answer_or_null(const HostOption* opt)
{
    return cli_given(opt) ? opt->answer : nullptr;
}

// A trace-gas amount as given (null when absent); fatal outside (0, max] ppm.
const char* checked_ppm(const HostOption* opt, double max_ppm)
{
    const char* a = answer_or_null(opt);
    if (!a) return nullptr;
    const std::string why = trace_gas_problem(opt->key, a, max_ppm);
    if (!why.empty()) host_fatal("%s", why.c_str());
    return a;
}

// Whether two paths name the same file (existing or not).
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ea, eb;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea);
    std::filesystem::path pb = std::filesystem::weakly_canonical(b, eb);
    if (ea || eb) return a == b;
    return pa == pb;
}

// A file two maps would share, or the empty text: the data file itself, or
// a header such as the ENVI ".hdr" that "x.img" and "x.bsq" would both use.
std::string shared_file(const char* a, const char* b)
{
    const std::vector<std::string> fa = host_map_files(a), fb = host_map_files(b);
    for (const std::string& x : fa)
        for (const std::string& y : fb)
            if (same_file(x, y)) return x;
    return std::string();
}

// Outputs that would replace the input cube (or one of its files) or each
// other would lose data or break the run half-way.  `outputs` holds the
// outputs this run writes, as (key, path) in the order of the checks.
void check_distinct_files(const char* input,
                          const std::vector<std::pair<const char*, const char*>>& outputs)
{
    auto refuse = [](const char* key, const char* path, const char* other_key, const char* other) {
        std::string file = shared_file(path, other);
        if (file.empty()) return;
        if (same_file(path, other))
            host_fatal(_("%s= <%s> names the same file as %s= <%s>"), key, path, other_key, other);
        host_fatal(_("%s= <%s> would replace <%s>, a file of %s= <%s>"), key, path, file.c_str(),
                   other_key, other);
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [key, path] = outputs[i];
        if (input) refuse(key, path, "input", input);
        for (size_t k = 0; k < i; ++k) refuse(key, path, outputs[k].first, outputs[k].second);
    }
}

// Fail fast, before any LUT work, when an output cannot be created.
void check_outputs(const RunFiles& f, const OutputSpec& target)
{
    std::vector<std::pair<const char*, const char*>> written;
    for (const auto& [key, path] : {std::pair<const char*, const char*>{"output", f.output},
                                    {"uncertainty", f.uncertainty},
                                    {"quality", f.quality},
                                    {"dasf", f.dasf},
                                    {"lut", f.lut}})
        if (path) written.emplace_back(key, path);
    check_distinct_files(f.input, written);
    if (f.output) host_check_output_path(f.output, "output", target);
    if (f.uncertainty) host_check_output_path(f.uncertainty, "uncertainty", target);
    if (f.quality) host_check_output_path(f.quality, "quality", target);
    if (f.dasf) host_check_output_path(f.dasf, "dasf", target);
    if (f.lut) check_lut_path(f.lut);
}

// What the correction will hold in memory and write, from the cube's size
// and the stages asked for.
CorrectionFootprint correction_footprint(const InputCube& cube, const RunFiles& f,
                                         const RunStages& st)
{
    CorrectionFootprint fp{};
    fp.rows = cube.rows;
    fp.cols = cube.cols;
    fp.bands = cube.bands;
    for (const char* map : {f.aod_map, f.h2o_map, f.slope, f.aspect, f.view_zenith, f.view_azimuth,
                            f.sun_zenith, f.sun_azimuth, f.brdf_fiso, f.brdf_fvol, f.brdf_fgeo})
        fp.maps_2d += map ? 1 : 0;
    fp.uncertainty = st.uncertainty;
    fp.dasf = st.dasf;
    fp.surface_prior = st.surface_prior;
    return fp;
}

// The MCD43 weights disaggregated onto the LUT wavelengths.
void disaggregate_mcd43(const std::vector<float>& wl, FlexBrdf& flex)
{
    flex.fiso_858 = 1.0f;
    const int n_wl = static_cast<int>(wl.size());
    flex.fiso.assign(static_cast<size_t>(n_wl), 0.0f);
    flex.fvol.assign(static_cast<size_t>(n_wl), 0.0f);
    flex.fgeo.assign(static_cast<size_t>(n_wl), 0.0f);
    mcd43_disaggregate(flex.mcd43_fiso, flex.mcd43_fvol, flex.mcd43_fgeo, wl.data(), n_wl,
                       flex.alpha, flex.fiso.data(), flex.fvol.data(), flex.fgeo.data());
    flexbrdf_858(wl.data(), n_wl, flex.fiso.data(), flex.fvol.data(), flex.fgeo.data(),
                 &flex.fiso_858, &flex.fvol_858, &flex.fgeo_858);
}

// The mean of the finite cells of the 2-D map `map` on the grid of the
// input cube; `fallback` when it has none.
float map_mean(const Run& run, const char* map, float fallback)
{
    const int rows = run.input.rows, cols = run.input.cols;
    const RasterGrid& grid = run.output.grid;
    if (rows < 1 || cols < 1) return fallback;
    double sum = 0.0;
    int64_t n = 0;
    for (float v : load_raster2d(map, grid, rows, cols, std::nanf("")))
        if (std::isfinite(v)) {
            sum += v;
            ++n;
        }
    return n ? static_cast<float>(sum / static_cast<double>(n)) : fallback;
}

// The stages of the run, each decided once (the terrain, NBAR and FlexBRDF
// switches come with the scene values).
void resolve_stages(const CliOptions& cli, const RunFiles& f, float adj_psf, RunStages& st)
{
    st.correction = f.input != nullptr;
    st.adjacency = adj_psf > 0.0f;
    st.surface_prior = cli.r->answer != 0;
    st.uncertainty = cli.u->answer != 0;
    st.dasf = f.dasf != nullptr;
    st.quality = cli.m->answer != 0;
    st.polarized = cli.P->answer != 0;
    st.ozone = cli.z->answer != 0;
    st.h2o = cli.w->answer != 0;
    st.aod = cli.a->answer != 0;
    st.pressure = cli.p->answer != 0;
    st.joint = cli.e->answer != 0;
    st.any_retrieval = cli_any_retrieval(cli);
}

// A message text formatted now and shown later.
std::string text_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// The continuum, the collision-induced absorption and the trace gases of
// the band terms: the options, else MT_CKD, CIA, and the global means of the
// acquisition date (of the current year, with a warning naming the values,
// when the metadata have no date).  False after a fatal note.
bool decide_gases(const Run& run, GasChoice& g, std::vector<PendingMessage>& notes)
{
    g.continuum = KORVEX_CONTINUUM_MT_CKD;
    if (run.continuum && continuum_choice(run.continuum, &g.continuum) != ChoiceProblem::none) {
        notes.push_back({true, text_of(_("continuum=%s: use mt_ckd or none"), run.continuum)});
        return false;
    }
    g.cia = !run.cia || std::strcmp(run.cia, "no") != 0 ? 1 : 0;
    double year = 0.0;
    const bool dated = decimal_year_of(run.acquisition_time.c_str(), &year);
    if (!dated) {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        // The current year's mean, so that runs of the same request on
        // different days agree (and a LUT of one stays usable by the next).
        year = 1900.0 + utc.tm_year + 0.5;
    }
    const TraceGases mean = trace_gases_at(year);
    g.traces.co2_ppm = run.co2 ? float(std::strtod(run.co2, nullptr)) : mean.co2_ppm;
    g.traces.ch4_ppm = run.ch4 ? float(std::strtod(run.ch4, nullptr)) : mean.ch4_ppm;
    g.traces.n2o_ppm = run.n2o ? float(std::strtod(run.n2o, nullptr)) : mean.n2o_ppm;
    if (!dated && (!run.co2 || !run.ch4 || !run.n2o))
        notes.push_back(
            {false, text_of(_("No acquisition date in the metadata: the trace gases take today's "
                              "global means (of %.0f): CO2 %.1f ppm, CH4 %.3f ppm, N2O %.3f ppm "
                              "(co2=, ch4=, n2o= set them)"),
                            std::floor(year), double(g.traces.co2_ppm), double(g.traces.ch4_ppm),
                            double(g.traces.n2o_ppm))});
    return true;
}

// Absorption and solar spectrum of the band terms: the options, else
// line-by-line absorption when every band has a width, and the reference
// spectrum, as far as this program has them.  Decided for a run that works
// on the cube's bands; what it has to say waits in the notes.
SpectralTerms decide_spectral_terms(const Run& run)
{
    SpectralTerms t{};
    t.used = run.stages.correction || (run.files.input && run.stages.any_retrieval);
    if (!t.used) return t;
    const std::vector<float>& wl = run.input.wl;
    const std::vector<float>& fwhm = run.input.fwhm;
    bool widths = !wl.empty();
    for (size_t b = 0; b < wl.size(); ++b)
        if (wl[b] > 0.0f && !(fwhm[b] > 0.0f)) widths = false;
    BandOptions& o = t.options;
    auto fatal = [&t](std::string text) { t.notes.push_back({true, std::move(text)}); };
    auto warn = [&t](std::string text) { t.notes.push_back({false, std::move(text)}); };
    if (run.absorption) {
        const ChoiceProblem problem = absorption_choice(run.absorption, &o.absorption);
        if (problem == ChoiceProblem::unknown) {
            fatal(text_of(_("absorption=%s: use lines or bands"), run.absorption));
            return t;
        }
        if (problem == ChoiceProblem::not_built) {
            fatal(
                _("absorption=lines: this build has no line-by-line absorption; use "
                  "absorption=bands"));
            return t;
        }
        if (o.absorption == KORVEX_ABSORPTION_LINES && !widths)
            warn(
                _("absorption=lines: bands without a width (FWHM) take the 6S band model at "
                  "their centre"));
    } else {
        o.absorption =
            widths && band_lines_available() ? KORVEX_ABSORPTION_LINES : KORVEX_ABSORPTION_BANDS;
    }
    if (run.solar) {
        const ChoiceProblem problem = solar_choice(run.solar, &o.solar);
        if (problem == ChoiceProblem::unknown) {
            fatal(text_of(_("solar=%s: use tsis or 6s"), run.solar));
            return t;
        }
        if (problem == ChoiceProblem::not_built) {
            fatal(_("solar=tsis: this build has no reference solar spectrum; use solar=6s"));
            return t;
        }
    } else {
        o.solar = band_tsis_available() ? KORVEX_SOLAR_TSIS : KORVEX_SOLAR_6S;
    }
    // Line lists act only where lines do.
    if (&line_set_active() != &line_set_builtin() && o.absorption != KORVEX_ABSORPTION_LINES)
        warn(run.absorption ? _("line_data= is not used: with absorption=bands the 6S band "
                                "model takes every gas")
                            : _("line_data= is not used: some bands have no width (FWHM), so the "
                                "6S band model takes every gas (absorption=lines uses the lines "
                                "for the bands with a width)"));
    decide_gases(run, o.gases, t.notes);
    return t;
}

// Shows the notes of a decision; a fatal one ends the run.
void show_notes(const std::vector<PendingMessage>& notes)
{
    for (const PendingMessage& n : notes) {
        if (n.fatal) host_fatal("%s", n.text.c_str());
        host_warning("%s", n.text.c_str());
    }
}

// The noise-equivalent radiances of nedl=: one, or one per band; fatal
// when they are not finite and not negative numbers.
std::vector<float> nedl_values(const char* answer)
{
    std::vector<float> v(NEDL_CAPACITY);
    const int n = parse_csv_floats(answer, v.data(), NEDL_CAPACITY);
    if (n <= 0)
        host_fatal(_("nedl=%s: give one noise-equivalent radiance, or one per band"), answer);
    v.resize(static_cast<size_t>(n));
    for (float x : v)
        if (!std::isfinite(x) || x < 0.0f)
            host_fatal(_("nedl=%s: the noise-equivalent radiances must be finite and not "
                         "negative"),
                       answer);
    return v;
}

}  // namespace

Run resolve_run(const CliOptions& cli)
{
    Run run{};
    run.command = host_recreate_command();
    cli_check_early(cli);

    const bool flag_u = cli.u->answer, flag_m = cli.m->answer, flag_D = cli.D->answer;
    RunFiles& f = run.files;
    f.input = answer_or_null(cli.input);
    f.output = answer_or_null(cli.output);
    f.lut = answer_or_null(cli.lut);
    f.lut_in = answer_or_null(cli.lut_in);
    f.uncertainty = flag_u ? answer_or_null(cli.uncertainty) : nullptr;
    f.quality = flag_m ? answer_or_null(cli.quality) : nullptr;
    f.dasf = flag_D ? answer_or_null(cli.dasf) : nullptr;
    // The input cube is read once; the maps beside it stand in for the map
    // options not given.
    if (f.input) run.input = read_input_cube(cli, f.input, run.output.grid);
    const InputCube& cube = run.input;
    const HyperMetadata& meta = cube.meta;
    const CompanionMaps& beside = *cube.companions;
    f.dem = map_option(cli.dem, beside.dem);
    f.aod_map = answer_or_null(cli.aod_map);
    f.h2o_map = answer_or_null(cli.h2o_map);
    f.slope = map_option(cli.slope, beside.slope);
    f.aspect = map_option(cli.aspect, beside.aspect);
    f.view_zenith = map_option(cli.view_zenith, beside.view_zenith);
    f.view_azimuth = map_option(cli.view_azimuth, beside.view_azimuth);
    f.sun_zenith = map_option(cli.sun_zenith_map, beside.sun_zenith);
    f.sun_azimuth = map_option(cli.sun_azimuth_map, beside.sun_azimuth);

    resolve_scene(cli, meta, run, &beside);
    if (f.input) {
        // The band table, the LUT wavelengths that cover it and the radiance
        // scale are settled before any long work.
        const InputBands bands = check_input_bands(cube);
        fit_wavelength_range(cli, bands, run.lut);
        check_radiance_plausibility(f.input, bands, cube.radiance_scale, meta.radiometric_units,
                                    run);
    }
    check_map_inputs(cli, beside, run.output.grid);
    setup_output_products(cli, run);
    check_outputs(f, run.output);
    // Without a cube the DEM gives the grid.
    if (!f.input && f.dem && host_raster2d_find(f.dem)) run.output.grid = host_grid_of_map(f.dem);
    if (f.input) warn_answer_changing_defaults(cli, meta);

    if (run.stages.nbar) {
        f.brdf_fiso = cli.brdf_fiso->answer;
        f.brdf_fvol = cli.brdf_fvol->answer;
        f.brdf_fgeo = cli.brdf_fgeo->answer;
    }

    SceneState& state = run.state;
    state.aod_source = f.aod_map ? SOURCE_MAP : SOURCE_SCENE;
    state.h2o_source = f.h2o_map ? SOURCE_MAP : SOURCE_SCENE;
    state.surface_pressure = 0.0f;
    state.pressure_source = SOURCE_SCENE;

    run.absorption = answer_or_null(cli.absorption);
    run.solar = answer_or_null(cli.solar);
    run.continuum = answer_or_null(cli.continuum);
    run.cia = answer_or_null(cli.cia);
    run.co2 = checked_ppm(cli.co2, CO2_MAX_PPM);
    run.ch4 = checked_ppm(cli.ch4, CH4_MAX_PPM);
    run.n2o = checked_ppm(cli.n2o, N2O_MAX_PPM);
    run.acquisition_time = run.input.acquisition_time;
    if (cli.line_data->answer) line_data_use(cli.line_data->answer);
    run.lut_record = !cli.lut_record->answer || std::strcmp(cli.lut_record->answer, "no") != 0;
    run.smooth = static_cast<float>(cli_double(cli.smooth));
    if (cli_given(cli.nedl)) run.nedl = nedl_values(cli.nedl->answer);
    run.adj_psf = static_cast<float>(cli_double(cli.adj_psf));
    run.pixel_size = static_cast<float>(cli_double(cli.pixel_size));
    run.maiac_patch = cli.maiac_patch->answer ? std::atoi(cli.maiac_patch->answer) : 0;
    run.oe_sigma_aod = static_cast<float>(cli_double(cli.oe_sigma_aod));
    run.oe_sigma_h2o = static_cast<float>(cli_double(cli.oe_sigma_h2o));

    resolve_stages(cli, f, run.adj_psf, run.stages);
    const RunStages& st = run.stages;
    if (st.correction)
        check_correction_resources(correction_footprint(run.input, f, st), f.output, f.uncertainty);

    run.lut.brdf_name = cli.brdf->answer ? cli.brdf->answer : "";
    run.flex.fiso_858 = 1.0f;
    if (st.flexbrdf) disaggregate_mcd43(run.lut.wl_grid, run.flex);
    run.spectral = decide_spectral_terms(run);
    run.progress = Progress{host_progress, nullptr};
    return run;
}

LutConfig make_lut_config(const Run& run, const SceneState& state)
{
    const LutRequest& lut = run.lut;
    LutConfig config{};
    config.wl = lut.wl_grid.data();
    config.n_wl = static_cast<int32_t>(lut.wl_grid.size());
    config.aod = lut.aod_grid.data();
    config.n_aod = static_cast<int32_t>(lut.aod_grid.size());
    config.h2o = lut.h2o_grid.data();
    config.n_h2o = static_cast<int32_t>(lut.h2o_grid.size());
    config.sza = run.geometry.sza;
    config.vza = run.geometry.vza;
    config.raa = run.geometry.raa;
    config.altitude_km = run.geometry.altitude_km;
    config.atmosphere = lut.atmosphere;
    config.aerosol = lut.aerosol;
    config.surface_pressure = state.surface_pressure;
    config.ozone_du = state.ozone_du;
    config.mie_r_mode = lut.mie_r;
    config.mie_sigma_g = lut.mie_sigma;
    config.mie_n_r = lut.mie_mr;
    config.mie_n_i = lut.mie_mi;
    config.brdf = lut.brdf;
    config.polarized = run.stages.polarized ? 1 : 0;
    // Water vapour is the column above the ground at every surface pressure.
    config.h2o_above_ground = 1;
    return config;
}

RetrievalRequest make_retrieval_request(const Run& run)
{
    RetrievalRequest request{};
    request.ozone = run.stages.ozone;
    request.h2o = run.stages.h2o;
    request.aod = run.stages.aod;
    request.pressure = run.stages.pressure;
    request.quality = run.stages.quality;
    request.joint = run.stages.joint;
    request.maiac_patch = run.maiac_patch;
    request.oe_sigma_aod = run.oe_sigma_aod;
    request.oe_sigma_h2o = run.oe_sigma_h2o;
    request.grid = run.output.grid;
    return request;
}

CorrectionOptions make_correction_options(const Run& run, const SceneState& state,
                                          const SceneProducts& products)
{
    const RunFiles& f = run.files;
    const RunStages& st = run.stages;
    auto pixels = [](const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); };
    CorrectionOptions o{};
    o.aod = state.aod;
    o.h2o = state.h2o;
    o.doy = run.geometry.doy;
    o.mu_s = run.geometry.mu_s;
    o.mu_v = run.geometry.mu_v;
    o.sun_azimuth = run.geometry.sun_azimuth;
    o.radiance_scale = run.input.radiance_scale;
    o.aod_map = f.aod_map;
    o.h2o_map = f.h2o_map;
    o.aod_pixels = pixels(products.aod_pixels);
    o.h2o_pixels = pixels(products.h2o_pixels);
    o.pressure_pixels = pixels(products.pressure_pixels);
    o.smooth = run.smooth;
    o.nedl = run.nedl.empty() ? nullptr : run.nedl.data();
    o.n_nedl = static_cast<int32_t>(run.nedl.size());
    o.view_zenith = f.view_zenith;
    o.view_azimuth = f.view_azimuth;
    o.sun_zenith = f.sun_zenith;
    o.sun_azimuth_map = f.sun_azimuth;
    o.terrain = st.terrain;
    o.slope = f.slope;
    o.aspect = f.aspect;
    o.nbar = st.nbar;
    o.brdf_fiso = f.brdf_fiso;
    o.brdf_fvol = f.brdf_fvol;
    o.brdf_fgeo = f.brdf_fgeo;
    o.flexbrdf = st.flexbrdf;
    o.flex_fiso = st.flexbrdf ? run.flex.fiso.data() : nullptr;
    o.flex_fvol = st.flexbrdf ? run.flex.fvol.data() : nullptr;
    o.flex_fgeo = st.flexbrdf ? run.flex.fgeo.data() : nullptr;
    o.flex_fiso_858 = run.flex.fiso_858;
    o.flex_fvol_858 = run.flex.fvol_858;
    o.flex_fgeo_858 = run.flex.fgeo_858;
    o.adjacency = st.adjacency;
    o.adj_psf = run.adj_psf;
    o.pixel_size = run.pixel_size;
    o.surface_prior = st.surface_prior;
    o.uncertainty = st.uncertainty;
    o.uncertainty_output = f.uncertainty;
    o.dasf = st.dasf ? f.dasf : nullptr;
    o.progress = run.progress;
    o.output = &run.output;
    return o;
}

OutputMetadata make_output_metadata(const Run& run, const SceneState& state)
{
    const RunStages& st = run.stages;
    OutputMetadata m{};
    m.radiometric_quantity = "surface_reflectance";
    m.output_type = st.nbar ? "nbar_surface_reflectance" : "boa_surface_reflectance";
    m.source_radiance_map = run.files.input;
    m.lut_output_file = run.files.lut ? run.files.lut : "";
    m.brdf_mode = run.lut.brdf_name;
    m.atmosphere_model = run.lut.atmosphere_name;
    m.aerosol_model = run.lut.aerosol_name;
    m.aod_source = state_source_name(state.aod_source);
    m.h2o_source = state_source_name(state.h2o_source);
    m.pressure_source = state_source_name(state.pressure_source);
    m.noise_model = run.nedl.empty() ? 0 : 1;
    m.surface_pressure_hpa = state.surface_pressure > 0.0f ? state.surface_pressure : 1013.25f;
    m.radiance_factor = run.input.radiance_scale;
    m.sza = run.geometry.sza;
    m.vza = run.geometry.vza;
    if (run.files.view_zenith) {
        m.view_zenith_map = run.files.view_zenith;
        m.vza = map_mean(run, run.files.view_zenith, m.vza);
    }
    m.view_azimuth_map = run.files.view_azimuth;
    m.raa = run.geometry.raa;
    m.sun_azimuth = run.geometry.sun_azimuth;
    m.altitude_km = run.geometry.altitude_km;
    m.aod_550 = state.aod;
    m.h2o_g_cm2 = state.h2o;
    m.ozone_du = state.ozone_du;
    m.doy = run.geometry.doy;
    m.polarized_rt = st.polarized ? 1 : 0;
    m.nbar = st.nbar ? 1 : 0;
    m.adjacency = st.adjacency ? 1 : 0;
    m.surface_prior = st.surface_prior ? 1 : 0;
    m.uncertainty = st.uncertainty ? 1 : 0;
    m.dasf = st.dasf ? 1 : 0;
    return m;
}

namespace {

// The LUT arrays (the direct transmittance under terrain correction),
// allocated in 64-bit sizes.  A request that cannot be held in memory ends
// with a message naming its size.
struct LutStorage {
    std::vector<float> r_atm, t_down, t_up, s_alb, t_down_dir;
    LutArrays arrays;
};

// Points the LUT record at its vectors.
void bind_lut(LutStorage& lut)
{
    lut.arrays = LutArrays{};
    lut.arrays.R_atm = lut.r_atm.data();
    lut.arrays.T_down = lut.t_down.data();
    lut.arrays.T_up = lut.t_up.data();
    lut.arrays.s_alb = lut.s_alb.data();
    lut.arrays.T_down_dir = lut.t_down_dir.empty() ? nullptr : lut.t_down_dir.data();
}

void allocate_lut(uint64_t n, bool with_direct, LutStorage& lut)
{
    uint64_t n_arrays = with_direct ? 5 : 4;
    uint64_t bytes = n * n_arrays * sizeof(float);
    bool ok = n <= SIZE_MAX / sizeof(float) / n_arrays;
    if (ok) {
        // The standard allocator's failure is reported here, not by the
        // host's general out-of-memory handler.
        std::new_handler previous = std::set_new_handler(nullptr);
        try {
            lut.r_atm.assign(static_cast<size_t>(n), 0.0f);
            lut.t_down.assign(static_cast<size_t>(n), 1.0f);
            lut.t_up.assign(static_cast<size_t>(n), 1.0f);
            lut.s_alb.assign(static_cast<size_t>(n), 0.0f);
            if (with_direct) lut.t_down_dir.assign(static_cast<size_t>(n), 1.0f);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        std::set_new_handler(previous);
    }
    if (!ok) {
        lut = LutStorage{};
        host_fatal(_("Cannot allocate the LUT arrays: %llu grid points, %llu MB"),
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(bytes / (1024 * 1024)));
    }
    bind_lut(lut);
}

// The LUT of the request, with the band-effective terms of its bands.
void compute_lut(const LutConfig& config, const LutMadeFor& made_for, LutStorage& lut,
                 BandLut& band_lut)
{
    const uint64_t n_points = static_cast<uint64_t>(config.n_aod) *
                              static_cast<uint64_t>(config.n_h2o) *
                              static_cast<uint64_t>(config.n_wl);
    allocate_lut(n_points, made_for.direct, lut);
    host_verbose_message(_("Computing LUT: %d AOD × %d H2O × %d wavelengths (SZA=%.1f° "
                           "VZA=%.1f° RAA=%.1f°)..."),
                         config.n_aod, config.n_h2o, config.n_wl, static_cast<double>(config.sza),
                         static_cast<double>(config.vza), static_cast<double>(config.raa));
    host_message(_("Computing the LUT (%d AOD points × %d H2O × %d wavelengths)..."), config.n_aod,
                 config.n_h2o, config.n_wl);
    LutConfig with_progress = config;
    with_progress.progress = Progress{host_progress, nullptr};
    int rc = 0;
    if (made_for.bands) {
        const BandOptions options{made_for.absorption, made_for.solar, made_for.direct ? 1 : 0,
                                  made_for.gases};
        host_verbose_message(_("Band-effective terms of %d bands (absorption=%s, solar=%s)"),
                             static_cast<int>(made_for.band_wl.size()),
                             band_absorption_name(options.absorption),
                             band_solar_name(options.solar));
        rc = korvex_compute_lut_bands(
            &with_progress, &lut.arrays, made_for.band_wl.data(), made_for.band_fwhm.data(),
            static_cast<int32_t>(made_for.band_wl.size()), &options, &band_lut);
    } else {
        rc = korvex_compute_lut(&with_progress, &lut.arrays);
    }
    if (rc != 0) host_fatal(_("korvex_compute_lut failed (code %d)"), rc);
}

// The LUT of an earlier run, when it was made for this request.
void read_lut(const char* path, const LutMadeFor& made_for, LutStorage& lut, BandLut& band_lut)
{
    LutFromFile from{};
    from.band = &band_lut;
    const std::string why = read_lut_file(path, made_for, from);
    if (!why.empty()) host_fatal(_("LUT file <%s> %s"), path, why.c_str());
    lut.r_atm = std::move(from.r_atm);
    lut.t_down = std::move(from.t_down);
    lut.t_up = std::move(from.t_up);
    lut.s_alb = std::move(from.s_alb);
    lut.t_down_dir = made_for.direct ? std::move(from.t_down_dir) : std::vector<float>();
    bind_lut(lut);
    host_verbose_message(_("LUT read from '%s'"), path);
}

void announce_start(const Run& run)
{
    if (run.stages.flexbrdf) {
        const int n_wl = static_cast<int>(run.lut.wl_grid.size());
        host_message(_("FlexBRDF: MCD43 disaggregated to %d LUT bands (alpha=%.2f); "
                       "f_iso_858=%.4f f_vol_858=%.4f f_geo_858=%.4f"),
                     n_wl, static_cast<double>(run.flex.alpha),
                     static_cast<double>(run.flex.fiso_858), static_cast<double>(run.flex.fvol_858),
                     static_cast<double>(run.flex.fgeo_858));
    }
    if (run.lut.aerosol == AER_CUSTOM)
        host_message(_("Custom Mie aerosol: r_mode=%.3f µm  σ_g=%.2f  n_r=%.3f  n_i=%.4f"),
                     static_cast<double>(run.lut.mie_r), static_cast<double>(run.lut.mie_sigma),
                     static_cast<double>(run.lut.mie_mr), static_cast<double>(run.lut.mie_mi));
}

// The LUT line near 550 nm of a standard-verbosity run.
void announce_lut(const LutConfig& config, const LutArrays& arrays)
{
    if (host_verbosity() < host_standard_verbosity()) return;
    const int n_wl = config.n_wl;
    int i_wl = find_closest_band(config.wl, n_wl, 0.55f);
    int i_aod = config.n_aod > 2 ? 2 : 0;
    int i_h2o = config.n_h2o / 2;
    size_t idx = (static_cast<size_t>(i_aod) * static_cast<size_t>(config.n_h2o) +
                  static_cast<size_t>(i_h2o)) *
                     static_cast<size_t>(n_wl) +
                 static_cast<size_t>(i_wl);
    host_message(_("At %.3f µm, AOD=%.2f, H2O=%.1f g/cm²:  R_atm=%.4f  T_down=%.4f  "
                   "T_up=%.4f  s_alb=%.4f"),
                 static_cast<double>(config.wl[i_wl]), static_cast<double>(config.aod[i_aod]),
                 static_cast<double>(config.h2o[i_h2o]), static_cast<double>(arrays.R_atm[idx]),
                 static_cast<double>(arrays.T_down[idx]), static_cast<double>(arrays.T_up[idx]),
                 static_cast<double>(arrays.s_alb[idx]));
}

void announce_correction(const Run& run, const SceneProducts& products)
{
    const RunFiles& f = run.files;
    const RunStages& st = run.stages;
    if (f.aod_map || f.h2o_map) {
        host_message("%s", _("Per-pixel atmospheric maps enabled:"));
        if (f.aod_map) host_message(_("  AOD map: <%s>"), f.aod_map);
        if (f.h2o_map) host_message(_("  H2O map: <%s>"), f.h2o_map);
        if (run.smooth > 0.0f)
            host_message(_("  Gaussian smooth σ=%.1f px"), static_cast<double>(run.smooth));
    }
    if (st.adjacency)
        host_message(_("Adjacency correction: PSF=%.2f km"), static_cast<double>(run.adj_psf));
    if (st.terrain)
        host_message(_("Terrain illumination correction: ENABLED (sun_azimuth=%.1f°)"),
                     static_cast<double>(run.geometry.sun_azimuth));
    if (st.nbar) host_message("%s", _("NBAR normalization: ENABLED (Ross-Li MCD43 kernels)"));
    if (st.flexbrdf) host_message("%s", _("FlexBRDF: ENABLED (MCD43 spectral disaggregation)"));
    if (st.surface_prior) host_message("%s", _("Surface prior MAP regularisation: ENABLED"));
    if (st.uncertainty) host_message("%s", _("Reflectance uncertainty: ENABLED"));
    if (st.dasf) host_message(_("DASF retrieval: ENABLED → <%s>"), f.dasf);
    if (st.pressure && !products.pressure_pixels.empty())
        host_message("%s", _("Per-pixel O₂-A pressure correction: ENABLED"));
    if (st.quality && !products.quality.empty())
        host_message("%s", _("Pre-correction quality bitmask: ENABLED"));
}

// Provenance of the reflectance output and of the uncertainty output.
// The per-gas provenance with what the band terms add: the water-vapour
// continuum, the collision-induced absorption (O2 and N2) and the trace
// gases' amounts with where they come from.  Bands sampled at their centre
// keep the band model alone.
std::string with_added_absorption(const std::string& per_gas, const Run& run, const GasChoice& g,
                                  bool band_effective)
{
    using ojson = nlohmann::ordered_json;
    ojson j = ojson::parse(per_gas, nullptr, false);
    if (j.is_discarded() || !j.is_object()) j = ojson::object();
    const bool mt_ckd = band_effective && g.continuum == KORVEX_CONTINUUM_MT_CKD;
    j["H2O"]["continuum"] = mt_ckd ? "MT_CKD 4.3 (self and foreign)" : "6S band model's own";
    if (band_effective && g.cia) {
        j["O2"]["cia"] = "HITRAN O2-O2; MT_CKD 3.5 O2-N2 at 1.27 um and O2-air in the A band";
        j["N2"] = ojson{{"model", "cia"}, {"cia", "MT_CKD 3.5 collision band at 2.16 um"}};
    }
    double year = 0.0;
    const bool dated = decimal_year_of(run.acquisition_time.c_str(), &year);
    const struct {
        const char* gas;
        const char* given;
        float ppm;
        float table;
    } traces[] = {{"CO2", run.co2, g.traces.co2_ppm, SIXS_CO2_PPM},
                  {"CH4", run.ch4, g.traces.ch4_ppm, SIXS_CH4_PPM},
                  {"N2O", run.n2o, g.traces.n2o_ppm, SIXS_N2O_PPM}};
    for (const auto& t : traces) {
        if (!band_effective) {
            j[t.gas]["ppm"] = static_cast<double>(t.table);
            j[t.gas]["ppm_from"] = "the 6S band model's tables";
            continue;
        }
        j[t.gas]["ppm"] = static_cast<double>(t.ppm > 0.0f ? t.ppm : t.table);
        j[t.gas]["ppm_from"] =
            t.given ? std::string("option")
            : dated ? std::string(trace_gas_table_source()) + " at " + run.acquisition_time
                    : std::string(trace_gas_table_source()) +
                          " of the run's year (no acquisition date)";
    }
    return j.dump();
}

// The spectral terms the correction used, for the provenance.
struct SpectralChoice {
    const char* response;  // "band_effective" or "centre"
    BandOptions options;
};

void describe_outputs(const Run& run, const SceneState& state, const SpectralChoice& spectral,
                      const SceneProducts& products)
{
    const RunFiles& f = run.files;
    OutputMetadata out_meta = make_output_metadata(run, state);
    out_meta.spectral_response = spectral.response;
    out_meta.absorption = band_absorption_name(spectral.options.absorption);
    out_meta.solar = band_solar_name(spectral.options.solar);
    const bool band_effective = std::strcmp(spectral.response, "band_effective") == 0;
    const std::string gases = with_added_absorption(
        line_gas_absorption_json(line_set_active(), band_effective && spectral.options.absorption ==
                                                                          KORVEX_ABSORPTION_LINES),
        run, spectral.options.gases, band_effective);
    out_meta.gas_absorption = gases.c_str();
    out_meta.h2o_features = products.h2o_features.empty() ? nullptr : products.h2o_features.c_str();
    const std::string grid = run.output.grid.glt
                                 ? "geometry lookup table " + run.output.grid.glt->source
                                 : std::string();
    out_meta.output_grid = grid.empty() ? nullptr : grid.c_str();
    // The metadata is attached to the finished outputs before they take
    // their names; a failure removes them and keeps what the names held.
    if (derive_hyper_metadata(host_pending_path(f.output).c_str(), f.input, run.command.c_str(),
                              out_meta) != 0)
        host_fatal(_("Failed to derive metadata for <%s>: %s"), f.output, host_last_error());
    if (f.uncertainty) {
        OutputMetadata unc_meta = out_meta;
        unc_meta.radiometric_quantity = "reflectance_uncertainty";
        unc_meta.output_type = "boa_reflectance_standard_uncertainty";
        if (derive_hyper_metadata(host_pending_path(f.uncertainty).c_str(), f.input,
                                  run.command.c_str(), unc_meta) != 0)
            host_fatal(_("Failed to derive metadata for uncertainty map <%s>: %s"), f.uncertainty,
                       host_last_error());
    }
}

// Starts writing the closed, not yet committed raster `name` to the disk
// beside the caller; the commit's own sync then finds little left to do.
// Joined before the commit, and on the way out.
std::jthread start_output_sync(const char* name)
{
    std::string path = host_pending_path(name);
    if (path.empty()) return std::jthread();
    return std::jthread([path = std::move(path)] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        fdatasync(fd);  // the commit syncs again and reports any failure
        close(fd);
    });
}

}  // namespace

void korvex_run(const Run& run)
{
    const RunFiles& f = run.files;
    const RunStages& st = run.stages;
    const RunGeometry& g = run.geometry;
    announce_start(run);

    // The cube's bands, and the absorption and solar spectrum of their terms,
    // which the retrievals share with the correction.
    std::vector<float> band_wl, band_fwhm;
    SpectralChoice spectral{"centre", BandOptions{}};
    if (run.spectral.used) {
        band_wl = run.input.wl;
        band_fwhm = run.input.fwhm;
        show_notes(run.spectral.notes);
        spectral.options = run.spectral.options;
    }

    // The surface pressure of a DEM, then the scene retrievals before the
    // LUT; they work at that pressure, or at the O2-A one of -p, which
    // takes its place.
    SceneState state = run.state;
    SceneProducts products;
    if (f.dem) state = run_dem_step(f.dem, run.output.grid, state);
    RetrievalRequest request = make_retrieval_request(run);
    request.absorption = spectral.options.absorption;
    request.solar = spectral.options.solar;
    // Bands sampled at their centre keep the band model alone, in the
    // correction and so in the retrievals.
    if (std::any_of(band_fwhm.begin(), band_fwhm.end(), [](float w) { return w > 0.0f; }))
        request.gases = spectral.options.gases;
    if (f.input && st.any_retrieval)
        state = run_retrieval_block(run.input, request, g.doy, g.sza, g.vza,
                                    make_lut_config(run, state), state, products);

    // The LUT.
    const LutConfig config = make_lut_config(run, state);
    // With a cube, the band-effective terms of its bands come from the same
    // radiative-transfer runs; a cube without any band wavelength keeps the
    // LUT grid for its bands.
    const bool have_bands = st.correction && std::any_of(band_wl.begin(), band_wl.end(),
                                                         [](float w) { return w > 0.0f; });
    spectral.options.direct = st.terrain ? 1 : 0;
    if (std::any_of(band_fwhm.begin(), band_fwhm.end(), [](float w) { return w > 0.0f; }))
        spectral.response = "band_effective";
    const LutMadeFor made_for{config,
                              st.terrain,
                              have_bands,
                              band_wl,
                              band_fwhm,
                              spectral.options.absorption,
                              spectral.options.solar,
                              spectral.options.gases};
    LutStorage lut;
    BandLut band_lut;
    if (f.lut_in)
        read_lut(f.lut_in, made_for, lut, band_lut);
    else
        compute_lut(config, made_for, lut, band_lut);
    announce_lut(config, lut.arrays);

    // Joint aerosol / water-vapour estimation against the LUT.
    if (f.input && st.joint)
        state = run_joint_estimation(run.input, request, g.doy, g.sza, g.vza, config, lut.arrays,
                                     state, products);

    // Before a correction the LUT file waits, complete, among the outputs
    // and takes its name in their commit, as one set with them: a run that
    // fails later, or whose commit fails, leaves the previous LUT file as it
    // was.
    HostNewFile held{};
    HostNewFile* hold = st.correction ? &held : nullptr;
    if (f.lut && run.lut_record)
        write_lut_file(f.lut, config, lut.arrays, made_for, have_bands ? &band_lut : nullptr, hold);
    else if (f.lut)
        write_lut_file(f.lut, config, lut.arrays, hold);
    if (f.lut && hold) {
        if (host_commit_finished_file(held.tmp.c_str(), f.lut) != 0)
            host_fatal(_("Error closing '%s': %s"), f.lut, host_last_error());
        host_release_file(held);
    }

    if (!st.correction) return;
    // A scene value outside the LUT grid is clamped by the lookup: say so,
    // and record the value actually used.
    state.aod = clamp_to_grid("Scene AOD", state.aod, run.lut.aod_grid);
    state.h2o = clamp_to_grid("Scene water vapour", state.h2o, run.lut.h2o_grid);
    announce_correction(run, products);
    // The correction reports its own failures.
    CorrectionOptions options = make_correction_options(run, state, products);
    options.band_lut = have_bands ? &band_lut : nullptr;
    options.solar = spectral.options.solar;
    correct_raster3d(run.input, f.output, config, lut.arrays, options);
    // The cube's bytes reach the disk while its metadata is derived.
    std::jthread output_sync = start_output_sync(f.output);
    describe_outputs(run, state, spectral, products);
    host_message(_("Scene state used: AOD=%.3f (%s), H2O=%.2f g/cm² (%s), ozone=%.0f DU"),
                 static_cast<double>(state.aod), state_source_name(state.aod_source),
                 static_cast<double>(state.h2o), state_source_name(state.h2o_source),
                 static_cast<double>(state.ozone_du));
    if (st.quality && !products.quality.empty() && f.quality)
        write_quality_raster(f.quality, run.output.grid, products);
    // The pictures are drawn from the finished cube before anything takes
    // its name; then every output takes its name, with its metadata.
    write_quicklooks(run);
    if (output_sync.joinable()) output_sync.join();
    if (host_commit_outputs() != 0)
        host_fatal(_("Cannot put the outputs in place: %s"), host_last_error());
    // The items read the cubes' documents under their names.
    write_stac_items(run);
    report_geolocation(run);
}
