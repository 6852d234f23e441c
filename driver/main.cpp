// korvex: atmospheric correction of a hyperspectral radiance cube, or the
// computation of the look-up table alone.  One strictly sequential run:
// command line, scene resolution, retrievals, LUT, LUT file, correction,
// output metadata, quality raster.
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "correction/spectral_brdf.h"
#include "driver/cli.h"
#include "driver/correct.h"
#include "driver/lut_file.h"
#include "driver/metadata.h"
#include "driver/records.h"
#include "driver/resolve.h"
#include "driver/retrievals.h"
#include "host/host.h"
#include "lut/lut.h"

namespace {

constexpr int METADATA_CAPACITY = 2048;

// The four LUT arrays (and the direct transmittance under terrain
// correction), allocated in 64-bit sizes.  A request that cannot be held in
// memory ends with a message naming its size.
void allocate_lut(uint64_t n, bool with_direct, std::vector<float>& r_atm,
                  std::vector<float>& t_down, std::vector<float>& t_up,
                  std::vector<float>& s_alb, std::vector<float>& t_down_dir)
{
    uint64_t n_arrays = with_direct ? 5 : 4;
    uint64_t bytes = n * n_arrays * sizeof(float);
    bool ok = n <= SIZE_MAX / sizeof(float) / n_arrays;
    if (ok) {
        // The standard allocator's failure is reported here, not by the
        // host's general out-of-memory handler.
        std::new_handler previous = std::set_new_handler(nullptr);
        try {
            r_atm.assign(static_cast<size_t>(n), 0.0f);
            t_down.assign(static_cast<size_t>(n), 1.0f);
            t_up.assign(static_cast<size_t>(n), 1.0f);
            s_alb.assign(static_cast<size_t>(n), 0.0f);
            if (with_direct)
                t_down_dir.assign(static_cast<size_t>(n), 1.0f);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        std::set_new_handler(previous);
    }
    if (!ok) {
        std::vector<float>().swap(r_atm);
        std::vector<float>().swap(t_down);
        std::vector<float>().swap(t_up);
        std::vector<float>().swap(s_alb);
        std::vector<float>().swap(t_down_dir);
        host_fatal(_("Cannot allocate the LUT arrays: %llu grid points, %llu MB"),
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(bytes / (1024 * 1024)));
    }
}

const char* state_source(bool retrieved, bool map_given)
{
    return retrieved ? "retrieved" : map_given ? "map" : "scene";
}

const char* answer_or_null(const HostOption* opt)
{
    return cli_given(opt) ? opt->answer : nullptr;
}

// Whether two paths name the same file (existing or not).
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ea, eb;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea);
    std::filesystem::path pb = std::filesystem::weakly_canonical(b, eb);
    if (ea || eb)
        return a == b;
    return pa == pb;
}

// A file two maps would share, or the empty text: the data file itself, or
// a header such as the ENVI ".hdr" that "x.img" and "x.bsq" would both use.
std::string shared_file(const char* a, const char* b)
{
    const std::vector<std::string> fa = host_map_files(a), fb = host_map_files(b);
    for (const std::string& x : fa)
        for (const std::string& y : fb)
            if (same_file(x, y))
                return x;
    return std::string();
}

// Outputs that would replace the input cube (or one of its files) or each
// other would lose data or break the run half-way.  `outputs` holds the
// outputs this run writes, as (key, path) in the order of the checks.
void check_distinct_files(const char* input,
                          const std::vector<std::pair<const char*, const char*>>& outputs)
{
    auto refuse = [](const char* key, const char* path, const char* other_key,
                     const char* other) {
        std::string file = shared_file(path, other);
        if (file.empty())
            return;
        if (same_file(path, other))
            host_fatal(_("%s= <%s> names the same file as %s= <%s>"), key, path, other_key, other);
        host_fatal(_("%s= <%s> would replace <%s>, a file of %s= <%s>"), key, path, file.c_str(),
                   other_key, other);
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [key, path] = outputs[i];
        if (input)
            refuse(key, path, "input", input);
        for (size_t k = 0; k < i; ++k)
            refuse(key, path, outputs[k].first, outputs[k].second);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Host start-up.
    host_init(argc > 0 ? argv[0] : "korvex");
    host_raster3d_defaults();

    // Command line and the checks that need no metadata.
    CliOptions cli{};
    cli_define(cli);
    if (host_parse(argc, argv) != 0)
        return 1;
    const std::string command = host_recreate_command();
    cli_check_early(cli);

    const char* input = answer_or_null(cli.input);
    const char* output = answer_or_null(cli.output);
    const char* lut_path = answer_or_null(cli.lut);
    const bool flag_u = cli.u->answer, flag_r = cli.r->answer, flag_m = cli.m->answer;
    const bool flag_P = cli.P->answer, flag_e = cli.e->answer, flag_D = cli.D->answer;
    const char* uncertainty = flag_u ? answer_or_null(cli.uncertainty) : nullptr;
    const char* quality = answer_or_null(cli.quality);
    const char* dasf = flag_D ? answer_or_null(cli.dasf) : nullptr;

    // The region and georeferencing of the run come from the cube.
    if (input)
        host_set_region_from_map(input);

    // Observation and location files delivered beside the cube serve as the
    // per-pixel geometry, terrain and elevation maps the user did not name.
    static std::vector<std::string> companion_answers;
    if (input) {
        HostCompanionMaps companions = host_find_companion_maps(input);
        companion_answers.reserve(companions.maps.size());  // answers point into it
        std::string used;
        for (const auto& [key, name] : companions.maps) {
            HostOption* opt = key == "view_azimuth"  ? cli.view_azimuth
                              : key == "view_zenith" ? cli.view_zenith
                              : key == "slope"       ? cli.slope
                              : key == "aspect"      ? cli.aspect
                                                     : cli.dem;
            if (cli_given(opt))
                continue;
            companion_answers.push_back(name);
            opt->answer = companion_answers.back().c_str();
            used += (used.empty() ? "" : ", ") + key + "=" + name;
        }
        if (!used.empty())
            host_message(_("Using the files beside the input as per-pixel maps: %s"), used.c_str());
    }

    // Metadata of the input cube.
    HyperMetadata meta{};
    {
        std::vector<float> band_wl(METADATA_CAPACITY, 0.0f), band_fwhm(METADATA_CAPACITY, 0.0f);
        if (input)
            read_hyper_metadata(input, band_wl.data(), band_fwhm.data(), METADATA_CAPACITY,
                                &meta);
        // Radiance unit factor.
        // (7. The scratch band arrays are released at the end of this block.)
    }
    const float radiance_scale = input ? radiance_um_factor(meta) : 1.0f;
    if (radiance_scale != 1.0f)
        host_message("%s", _("Converting input radiance from per-nanometre to per-micrometre "
                             "units"));

    // Scene values, grids and the checks that need them.
    SceneParams scene{};
    resolve_scene(cli, meta, scene);
    const int n_wl = static_cast<int>(scene.wl_grid.size());

    // Fail fast, before any LUT work, when an output cannot be created.
    std::vector<std::pair<const char*, const char*>> written;
    for (const auto& [key, path] : {std::pair<const char*, const char*>{"output", output},
                                    {"uncertainty", uncertainty},
                                    {"quality", flag_m ? quality : nullptr},
                                    {"dasf", dasf},
                                    {"lut", lut_path}})
        if (path)
            written.emplace_back(key, path);
    check_distinct_files(input, written);
    // Format, layout and cell type of the output cubes.
    {
        HostCubeFormat fmt;
        fmt.format = cli_given(cli.format) ? cli.format->answer : "";
        std::string type = cli_given(cli.type) ? cli.type->answer : "float32";
        fmt.type = type == "int16" ? HOST_CUBE_INT16 : type == "float64" ? HOST_CUBE_FLOAT64 : HOST_CUBE_FLOAT32;
        if (cli_given(cli.creation_options)) {
            std::string list = cli.creation_options->answer;
            for (size_t p = 0; p <= list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos)
                    q = list.size();
                std::string item = list.substr(p, q - p);
                if (!item.empty()) {
                    if (item.find('=') == std::string::npos || item[0] == '=')
                        host_fatal(_("creation_options=: <%s> is not a KEY=VALUE pair"), item.c_str());
                    fmt.creation_options.push_back(item);
                }
                p = q + 1;
            }
        }
        host_raster3d_set_format(fmt);
        for (const char* path : {output, uncertainty})
            if (path) {
                std::string problem = host_raster3d_format_problem(path);
                if (!problem.empty())
                    host_fatal("%s", problem.c_str());
            }
    }
    // Pixels of the spectra plot, checked before any work.
    std::vector<std::pair<int, int>> spectra_pixels;
    if (cli_given(cli.spectra)) {
        if (!output || !cli_given(cli.pixels))
            host_fatal("%s", _("spectra= needs output= and pixels=ROW,COL[;ROW,COL...]"));
        std::string list = cli.pixels->answer;
        for (size_t p = 0; p < list.size();) {
            size_t q = list.find(';', p);
            if (q == std::string::npos)
                q = list.size();
            std::string item = list.substr(p, q - p);
            int r = -1, c = -1;
            char tail = 0;
            if (std::sscanf(item.c_str(), "%d,%d%c", &r, &c, &tail) != 2 || r < 0 || c < 0)
                host_fatal(_("pixels=: <%s> is not ROW,COL (0-based)"), item.c_str());
            spectra_pixels.emplace_back(r, c);
            p = q + 1;
        }
    }
    if (cli_given(cli.quicklook) && !output)
        host_fatal("%s", _("quicklook= needs output="));
    for (const HostOption* o : {cli.quicklook, cli.spectra})
        if (cli_given(o))
            host_check_output_path(o->answer, o->key);
    if (output)
        host_check_output_path(output, "output");
    if (uncertainty)
        host_check_output_path(uncertainty, "uncertainty");
    if (flag_m && quality)
        host_check_output_path(quality, "quality");
    if (dasf)
        host_check_output_path(dasf, "dasf");
    if (lut_path)
        check_lut_path(lut_path);

    // FlexBRDF: MCD43 weights disaggregated onto the LUT wavelengths.
    std::vector<float> flex_fiso, flex_fvol, flex_fgeo;
    float fiso_858 = 1.0f, fvol_858 = 0.0f, fgeo_858 = 0.0f;
    if (scene.flexbrdf) {
        flex_fiso.assign(static_cast<size_t>(n_wl), 0.0f);
        flex_fvol.assign(static_cast<size_t>(n_wl), 0.0f);
        flex_fgeo.assign(static_cast<size_t>(n_wl), 0.0f);
        mcd43_disaggregate(scene.mcd43_fiso, scene.mcd43_fvol, scene.mcd43_fgeo,
                           scene.wl_grid.data(), n_wl, scene.mcd43_alpha, flex_fiso.data(),
                           flex_fvol.data(), flex_fgeo.data());
        flexbrdf_858(scene.wl_grid.data(), n_wl, flex_fiso.data(), flex_fvol.data(),
                     flex_fgeo.data(), &fiso_858, &fvol_858, &fgeo_858);
        host_message(_("FlexBRDF: MCD43 disaggregated to %d LUT bands (alpha=%.2f); "
                       "f_iso_858=%.4f f_vol_858=%.4f f_geo_858=%.4f"),
                     n_wl, static_cast<double>(scene.mcd43_alpha), static_cast<double>(fiso_858),
                     static_cast<double>(fvol_858), static_cast<double>(fgeo_858));
    }

    // The LUT request.
    LutConfig config{};
    config.wl = scene.wl_grid.data();
    config.n_wl = n_wl;
    config.aod = scene.aod_grid.data();
    config.n_aod = static_cast<int32_t>(scene.aod_grid.size());
    config.h2o = scene.h2o_grid.data();
    config.n_h2o = static_cast<int32_t>(scene.h2o_grid.size());
    config.sza = scene.sza;
    config.vza = scene.vza;
    config.raa = scene.raa;
    config.altitude_km = scene.altitude_km;
    config.atmosphere = scene.atmosphere_code;
    config.aerosol = scene.aerosol_code;
    config.surface_pressure = 0.0f;
    config.ozone_du = scene.ozone_du;
    if (scene.aerosol_code == 9) {
        config.mie_r_mode = scene.mie_r;
        config.mie_sigma_g = scene.mie_sigma;
        config.mie_n_r = scene.mie_mr;
        config.mie_n_i = scene.mie_mi;
        // Announce the custom aerosol.
        host_message(_("Custom Mie aerosol: r_mode=%.3f µm  σ_g=%.2f  n_r=%.3f  n_i=%.4f"),
                     static_cast<double>(config.mie_r_mode),
                     static_cast<double>(config.mie_sigma_g), static_cast<double>(config.mie_n_r),
                     static_cast<double>(config.mie_n_i));
    }
    config.brdf = scene.brdf;
    config.polarized = flag_P ? 1 : 0;

    float scene_aod = scene.scene_aod;
    float scene_h2o = scene.scene_h2o;

    // 10-11. Scene retrievals before the LUT.
    SceneProducts products;
    RetrievalRequest request{};
    request.ozone = cli.z->answer;
    request.h2o = cli.w->answer;
    request.aod = cli.a->answer;
    request.pressure = cli.p->answer;
    request.quality = cli.m->answer;
    request.joint = cli.e->answer;
    request.maiac_patch = cli.maiac_patch->answer ? std::atoi(cli.maiac_patch->answer) : 0;
    request.oe_sigma_aod = static_cast<float>(cli_double(cli.oe_sigma_aod));
    request.oe_sigma_h2o = static_cast<float>(cli_double(cli.oe_sigma_h2o));
    if (input && cli_any_retrieval(cli))
        run_retrieval_block(input, request, radiance_scale, scene.doy, scene.sza, scene.vza,
                            config, scene_aod, scene_h2o, products);

    // Surface pressure from a DEM.
    if (const char* dem = answer_or_null(cli.dem)) {
        // Without a cube the DEM itself gives the region.
        if (!input && host_raster2d_find(dem))
            host_set_region_from_map(dem);
        run_dem_step(dem, config);
    }

    // The LUT arrays.
    const uint64_t n_points = static_cast<uint64_t>(config.n_aod) *
                              static_cast<uint64_t>(config.n_h2o) * static_cast<uint64_t>(n_wl);
    std::vector<float> r_atm, t_down, t_up, s_alb, t_down_dir;
    allocate_lut(n_points, scene.terrain != 0, r_atm, t_down, t_up, s_alb, t_down_dir);
    LutArrays arrays{};
    arrays.R_atm = r_atm.data();
    arrays.T_down = t_down.data();
    arrays.T_up = t_up.data();
    arrays.s_alb = s_alb.data();
    arrays.T_down_dir = scene.terrain ? t_down_dir.data() : nullptr;
    host_verbose_message(_("Computing LUT: %d AOD × %d H2O × %d wavelengths (SZA=%.1f° "
                           "VZA=%.1f° RAA=%.1f°)..."),
                         config.n_aod, config.n_h2o, n_wl, static_cast<double>(config.sza),
                         static_cast<double>(config.vza), static_cast<double>(config.raa));

    // LUT computation, with its progress.
    host_message(_("Computing the LUT (%d AOD points × %d H2O × %d wavelengths)..."), config.n_aod,
                 config.n_h2o, n_wl);
    korvex_lut_set_progress([](int done, int total) { host_percent(done, total, 5); });
    int rc = korvex_compute_lut(&config, &arrays);
    korvex_lut_set_progress(nullptr);
    if (rc != 0)
        host_fatal(_("korvex_compute_lut failed (code %d)"), rc);

    // Diagnostic line near 550 nm.
    if (host_verbosity() >= host_standard_verbosity()) {
        int i_wl = find_closest_band(config.wl, n_wl, 0.55f);
        int i_aod = config.n_aod > 2 ? 2 : 0;
        int i_h2o = config.n_h2o / 2;
        size_t idx = (static_cast<size_t>(i_aod) * static_cast<size_t>(config.n_h2o) +
                      static_cast<size_t>(i_h2o)) * static_cast<size_t>(n_wl) +
                     static_cast<size_t>(i_wl);
        host_message(_("At %.3f µm, AOD=%.2f, H2O=%.1f g/cm²:  R_atm=%.4f  T_down=%.4f  "
                       "T_up=%.4f  s_alb=%.4f"),
                     static_cast<double>(config.wl[i_wl]), static_cast<double>(config.aod[i_aod]),
                     static_cast<double>(config.h2o[i_h2o]), static_cast<double>(r_atm[idx]),
                     static_cast<double>(t_down[idx]), static_cast<double>(t_up[idx]),
                     static_cast<double>(s_alb[idx]));
    }

    // Joint aerosol / water-vapour estimation against the LUT.
    if (input && flag_e)
        run_joint_estimation(input, request, radiance_scale, scene.doy, scene.sza, scene.vza,
                             config, arrays, scene_aod, scene_h2o, products);

    // LUT file.
    if (lut_path)
        write_lut_file(lut_path, config, arrays);

    // 18-26. The correction and its outputs.
    if (input) {
        const char* aod_map = answer_or_null(cli.aod_map);
        const char* h2o_map = answer_or_null(cli.h2o_map);
        if (aod_map || h2o_map) {
            host_message("%s", _("Per-pixel atmospheric maps enabled:"));
            if (aod_map)
                host_message(_("  AOD map: <%s>"), aod_map);
            if (h2o_map)
                host_message(_("  H2O map: <%s>"), h2o_map);
            if (cli_double(cli.smooth) > 0.0)
                host_message(_("  Gaussian smooth σ=%.1f px"),
                             static_cast<double>(static_cast<float>(cli_double(cli.smooth))));
        }
        if (cli_double(cli.adj_psf) > 0.0)
            host_message(_("Adjacency correction: PSF=%.2f km"),
                         static_cast<double>(static_cast<float>(cli_double(cli.adj_psf))));
        if (scene.terrain)
            host_message(_("Terrain illumination correction: ENABLED (sun_azimuth=%.1f°)"),
                         static_cast<double>(scene.sun_azimuth));
        if (scene.nbar)
            host_message("%s", _("NBAR normalization: ENABLED (Ross-Li MCD43 kernels)"));
        if (scene.flexbrdf)
            host_message("%s", _("FlexBRDF: ENABLED (MCD43 spectral disaggregation)"));
        if (flag_r)
            host_message("%s", _("Surface prior MAP regularisation: ENABLED"));
        if (flag_u)
            host_message("%s", _("Reflectance uncertainty: ENABLED"));
        if (dasf)
            host_message(_("DASF retrieval: ENABLED → <%s>"), dasf);

        // Options of the correction.
        CorrectionOptions options{};
        options.aod_map = aod_map;
        options.h2o_map = h2o_map;
        options.aod_pixels = products.aod_pixels.empty() ? nullptr : products.aod_pixels.data();
        options.h2o_pixels = products.h2o_pixels.empty() ? nullptr : products.h2o_pixels.data();
        options.smooth = static_cast<float>(cli_double(cli.smooth));
        options.adj_psf = static_cast<float>(cli_double(cli.adj_psf));
        options.pixel_size = static_cast<float>(cli_double(cli.pixel_size));
        options.surface_prior = flag_r ? 1 : 0;
        options.compute_uncertainty = flag_u ? 1 : 0;
        options.uncertainty = uncertainty;
        options.slope = answer_or_null(cli.slope);
        options.aspect = answer_or_null(cli.aspect);
        options.sun_azimuth = scene.sun_azimuth;
        options.view_zenith = answer_or_null(cli.view_zenith);
        options.view_azimuth = answer_or_null(cli.view_azimuth);
        if (scene.nbar) {
            options.brdf_fiso = cli.brdf_fiso->answer;
            options.brdf_fvol = cli.brdf_fvol->answer;
            options.brdf_fgeo = cli.brdf_fgeo->answer;
        }
        options.pressure_pixels =
            products.pressure_pixels.empty() ? nullptr : products.pressure_pixels.data();
        options.flex_fiso = scene.flexbrdf ? flex_fiso.data() : nullptr;
        options.flex_fvol = scene.flexbrdf ? flex_fvol.data() : nullptr;
        options.flex_fgeo = scene.flexbrdf ? flex_fgeo.data() : nullptr;
        options.flex_fiso_858 = fiso_858;
        options.flex_fvol_858 = fvol_858;
        options.flex_fgeo_858 = fgeo_858;
        options.flexbrdf = scene.flexbrdf;
        options.dasf = dasf;
        options.dasf_enabled = dasf ? 1 : 0;

        // Retrieval products the correction will use.
        if (cli.p->answer && !products.pressure_pixels.empty())
            host_message("%s", _("Per-pixel O₂-A pressure correction: ENABLED"));
        if (flag_m && !products.quality.empty())
            host_message("%s", _("Pre-correction quality bitmask: ENABLED"));

        // The correction reports its own failures.
        correct_raster3d(input, output, &config, &arrays, scene_aod, scene_h2o, scene.doy,
                         scene.sza, radiance_scale, &options);

        // Metadata of the reflectance output.
        OutputMetadata out_meta{};
        out_meta.radiometric_quantity = "surface_reflectance";
        out_meta.output_type = scene.nbar ? "nbar_surface_reflectance" : "boa_surface_reflectance";
        out_meta.source_radiance_map = input;
        out_meta.lut_output_file = lut_path ? lut_path : "";
        out_meta.brdf_mode = cli.brdf->answer ? cli.brdf->answer : "";
        out_meta.atmosphere_model = scene.atmosphere_name;
        out_meta.aerosol_model = scene.aerosol_name;
        out_meta.aod_source = state_source(!products.aod_pixels.empty(), aod_map != nullptr);
        out_meta.h2o_source = state_source(!products.h2o_pixels.empty(), h2o_map != nullptr);
        out_meta.surface_pressure_hpa =
            config.surface_pressure > 0.0f ? config.surface_pressure : 1013.25f;
        out_meta.sza = scene.sza;
        out_meta.vza = scene.vza;
        out_meta.raa = scene.raa;
        out_meta.sun_azimuth = scene.sun_azimuth;
        out_meta.altitude_km = scene.altitude_km;
        out_meta.aod_550 = scene_aod;
        out_meta.h2o_g_cm2 = scene_h2o;
        out_meta.ozone_du = config.ozone_du;
        out_meta.doy = scene.doy;
        out_meta.polarized_rt = flag_P ? 1 : 0;
        out_meta.nbar = scene.nbar;
        out_meta.adjacency = cli_double(cli.adj_psf) > 0.0 ? 1 : 0;
        out_meta.surface_prior = flag_r ? 1 : 0;
        out_meta.uncertainty = flag_u ? 1 : 0;
        out_meta.dasf = flag_D ? 1 : 0;
        if (derive_hyper_metadata(output, input, command.c_str(), out_meta) != 0) {
            remove_raster3d_output(output);
            if (uncertainty)
                remove_raster3d_output(uncertainty);
            host_fatal(_("Failed to derive metadata for <%s>"), output);
        }

        // Metadata of the uncertainty output.
        if (uncertainty) {
            OutputMetadata unc_meta = out_meta;
            unc_meta.radiometric_quantity = "reflectance_uncertainty";
            unc_meta.output_type = "boa_reflectance_standard_uncertainty";
            if (derive_hyper_metadata(uncertainty, input, command.c_str(), unc_meta) != 0) {
                remove_raster3d_output(output);
                remove_raster3d_output(uncertainty);
                host_fatal(_("Failed to derive metadata for uncertainty map <%s>"), uncertainty);
            }
        }

        // Quality bitmask raster.
        if (flag_m && !products.quality.empty() && quality)
            write_quality_raster(quality, products);

        // Quick-look pictures of the reflectance.
        if (cli_given(cli.quicklook)) {
            if (host_write_quicklook(output, cli.quicklook->answer) != 0)
                host_fatal(_("Cannot write the quick-look <%s>: %s"), cli.quicklook->answer, host_last_error());
            host_message(_("Quick-look written to <%s>"), cli.quicklook->answer);
        }
        if (cli_given(cli.spectra)) {
            if (host_write_spectra_plot(output, spectra_pixels, cli.spectra->answer) != 0)
                host_fatal(_("Cannot write the spectra plot <%s>: %s"), cli.spectra->answer, host_last_error());
            host_message(_("Spectra plot written to <%s>"), cli.spectra->answer);
        }
    }

    // 27-28. Everything owned here is released by its container.
    return 0;
}
