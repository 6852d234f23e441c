// The cube correction: reads the radiance cube band by band, inverts every
// pixel with the LUT terms, applies the optional band stages and writes the
// surface reflectance cube (streamed, or held whole for the surface prior).
#include "driver/correct.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "correction/adjacency.h"
#include "correction/dasf.h"
#include "correction/spatial.h"
#include "correction/surface_model.h"
#include "correction/terrain.h"
#include "correction/uncertainty.h"
#include "host/host.h"
#include "lut/band.h"
#include "lut/band_sources.h"
#include "lut/lut.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/brdf.h"
#include "rt/solar.h"

namespace {

inline bool given(const char* s)
{
    return s && *s;
}

void fill_nan(std::vector<float>& v)
{
    const float nan = std::nanf("");
    for (auto& x : v) x = nan;
}

// A 2-D map of the job's size and grid.
std::vector<float> load_map(const CorrectionJob& job, const char* name, float fill)
{
    return load_raster2d(name, job.target.grid, job.rows, job.cols, fill);
}

// Loads a per-pixel state map, limits it and smooths it when asked.
std::vector<float> load_state_map(const CorrectionJob& job, const char* name,
                                  const char* loading_msg, const char* smooth_msg, float fill,
                                  float lo, float hi, float smooth)
{
    const int rows = job.rows, cols = job.cols;
    host_message(loading_msg, name);
    std::vector<float> map = load_map(job, name, fill);
    for (auto& v : map) {
        if (v < lo)
            v = lo;
        else if (v > hi)
            v = hi;
    }
    if (smooth > 0.0f) {
        host_message(smooth_msg, static_cast<double>(smooth));
        spatial_gaussian_filter(map.data(), rows, cols, smooth);
    }
    return map;
}

// Opens the input cube; its own size decides rows, cols and bands, and the
// job's grid follows it so the outputs keep its georeferencing.
void open_input(CorrectionJob& job)
{
    const char* input = job.input;
    if (!host_raster3d_find(input))
        host_fatal(_("3D raster map <%s> not found: %s"), input, host_last_error());
    job.in_map = host_raster3d_open_old(input);
    if (!job.in_map) host_fatal(_("Cannot open 3D raster <%s>: %s"), input, host_last_error());
    host_raster3d_size(job.in_map, &job.rows, &job.cols, &job.nb);
    const RasterGrid& grid = job.target.grid;
    if (!grid.valid || grid.rows != job.rows || grid.cols != job.cols)
        job.target.grid = host_grid_of_map(input);
    host_verbose_message(_("Input <%s>: %d rows × %d cols × %d bands"), input, job.rows, job.cols,
                         job.nb);
    if (job.nb < 1 || job.rows < 1 || job.cols < 1)
        host_fatal(_("3D raster <%s> holds no cells"), input);
    job.npix = static_cast<int64_t>(job.rows) * job.cols;
}

// Band wavelengths as the run read them, with a warning for bands outside
// the LUT.
void read_band_wavelengths(CorrectionJob& job, const InputCube& cube)
{
    const int nb = job.nb;
    const int n_wl = job.config->n_wl;
    const float* lut_wl = job.config->wl;
    job.band_wl = cube.wl;
    job.band_fwhm = cube.fwhm;
    job.band_wl.resize(static_cast<size_t>(nb), -1.0f);
    job.band_fwhm.resize(static_cast<size_t>(nb), 0.0f);
    host_verbose_message(_("Band wavelengths: %.4f–%.4f µm"), static_cast<double>(job.band_wl[0]),
                         static_cast<double>(job.band_wl[static_cast<size_t>(nb - 1)]));

    // Bands outside the LUT's wavelengths are never extrapolated: such a
    // band is written as null.
    int outside = 0;
    for (int i = 0; i < nb; ++i) {
        float w = job.band_wl[static_cast<size_t>(i)];
        if (w < lut_wl[0] - 1e-6f || w > lut_wl[n_wl - 1] + 1e-6f) {
            ++outside;
            job.band_wl[static_cast<size_t>(i)] = -1.0f;
        }
    }
    if (outside > 0)
        host_warning(_("%d bands outside LUT range [%.4f, %.4f] µm are written as null"), outside,
                     static_cast<double>(lut_wl[0]), static_cast<double>(lut_wl[n_wl - 1]));
}

// Per-pixel state, terrain, viewing and kernel-weight maps.
void load_maps(CorrectionJob& job)
{
    const CorrectionOptions& opt = *job.opt;
    const float* aod_px = nullptr;
    const float* h2o_px = nullptr;
    if (opt.aod_pixels) {
        aod_px = opt.aod_pixels;
        host_verbose_message(_("Using pre-retrieved per-pixel AOD"));
    } else if (given(opt.aod_map)) {
        job.aod_map = load_state_map(job, opt.aod_map, _("Loading per-pixel AOD map <%s>..."),
                                     _("  Gaussian smoothing AOD map (σ=%.1f px)..."), opt.aod,
                                     0.001f, 5.0f, opt.smooth);
        aod_px = job.aod_map.data();
    }
    if (opt.h2o_pixels) {
        h2o_px = opt.h2o_pixels;
        host_verbose_message(_("Using pre-retrieved per-pixel H2O"));
    } else if (given(opt.h2o_map)) {
        job.h2o_map = load_state_map(job, opt.h2o_map, _("Loading per-pixel H2O map <%s>..."),
                                     _("  Gaussian smoothing H2O map (σ=%.1f px)..."), opt.h2o,
                                     0.01f, 8.0f, opt.smooth);
        h2o_px = job.h2o_map.data();
    }
    BandKernelInput& k = job.kernel;
    job.aod_px = aod_px;
    k.pressure = opt.pressure_pixels;
    k.have_pressure_map = opt.pressure_pixels != nullptr;
    k.per_pixel_lut = aod_px || h2o_px || k.have_pressure_map;
    // Each pixel's place in the AOD and water-vapour grids, found once.
    if (k.per_pixel_lut)
        korvex_lut_pixel_states(job.config, aod_px, opt.aod, h2o_px, opt.h2o, job.npix,
                                &job.pixel_states);

    if (job.terrain) {
        host_message(_("Loading terrain rasters for illumination correction..."));
        job.slope = load_map(job, opt.slope, 0.0f);
        job.aspect = load_map(job, opt.aspect, 0.0f);
    }
    if (given(opt.view_zenith)) job.view_zenith = load_map(job, opt.view_zenith, job.config->vza);
    if (given(opt.view_azimuth))
        job.view_azimuth = load_map(job, opt.view_azimuth, opt.sun_azimuth);
    if (given(opt.sun_zenith)) job.sun_zenith = load_map(job, opt.sun_zenith, job.config->sza);
    if (given(opt.sun_azimuth_map))
        job.sun_azimuth = load_map(job, opt.sun_azimuth_map, opt.sun_azimuth);
    // Each pixel's own sun and view angles: the scene state at a few sun
    // zeniths, view zeniths and relative azimuths over the maps' ranges,
    // beside the LUT, interpolated per pixel.
    if (!job.view_zenith.empty() || !job.view_azimuth.empty() || !job.sun_zenith.empty()) {
        auto span_of = [](const std::vector<float>& v, float own, int nodes) {
            ViewSpan s{own, own, nodes};
            for (float x : v)
                if (std::isfinite(x)) {
                    s.lo = std::min(s.lo, x);
                    s.hi = std::max(s.hi, x);
                }
            return s;
        };
        const ViewSpan vza = span_of(job.view_zenith, job.config->vza, 5);
        const ViewSpan sza = span_of(job.sun_zenith, job.config->sza, 4);
        std::vector<float> raa;
        if (!job.view_azimuth.empty()) {
            raa.resize(job.view_azimuth.size());
            for (size_t i = 0; i < raa.size(); ++i) {
                const float saa = job.sun_azimuth.empty() || !std::isfinite(job.sun_azimuth[i])
                                      ? opt.sun_azimuth
                                      : job.sun_azimuth[i];
                raa[i] = std::isfinite(job.view_azimuth[i])
                             ? view_relative_azimuth(saa, job.view_azimuth[i])
                             : job.config->raa;
            }
        }
        // Nodes about 30 degrees apart in azimuth at most.
        ViewSpan rel = span_of(raa, job.config->raa, 2);
        rel.nodes = std::max(2, static_cast<int>(std::ceil((rel.hi - rel.lo) / 30.0f)) + 1);
        const int rc = view_table_build(job.config, opt.band_lut, opt.aod, opt.h2o, sza, vza, rel,
                                        &job.view_table);
        if (rc == 0) {
            host_message(_("Per-pixel angles: path reflectance and transmittances at %d sun "
                           "zeniths (%.1f-%.1f°), %d view zeniths (%.1f-%.1f°) and %d relative "
                           "azimuths (%.1f-%.1f°)"),
                         static_cast<int>(job.view_table.sza.size()), static_cast<double>(sza.lo),
                         static_cast<double>(sza.hi), static_cast<int>(job.view_table.vza.size()),
                         static_cast<double>(vza.lo), static_cast<double>(vza.hi),
                         static_cast<int>(job.view_table.raa.size()), static_cast<double>(rel.lo),
                         static_cast<double>(rel.hi));
        } else {
            host_warning(_("Per-pixel angles: the radiative transfer at the maps' angles failed "
                           "(code %d); the path and the transmittances keep the scene's angles"),
                         rc);
            job.view_table = ViewTable{};
        }
    }
    if (job.nbar) {
        host_message(_("Loading BRDF kernel rasters for NBAR normalization..."));
        job.f_iso = load_map(job, opt.brdf_fiso, 1.0f);
        job.f_vol = load_map(job, opt.brdf_fvol, 0.0f);
        job.f_geo = load_map(job, opt.brdf_fgeo, 0.0f);
    }
}

// The LUT the bands take their terms from: the band-effective terms (one
// row per distinct band) when the run has them, else the LUT grid sampled at
// the band centres.
const LutConfig* terms_config(const CorrectionJob& job)
{
    return job.opt->band_lut ? &job.opt->band_lut->config : job.config;
}
const LutArrays* terms_arrays(const CorrectionJob& job)
{
    return job.opt->band_lut ? &job.opt->band_lut->arrays : job.arrays;
}

// LUT terms at the scene state, for every row of the terms' LUT.
void take_scene_slice(CorrectionJob& job)
{
    const CorrectionOptions& opt = *job.opt;
    const int n_wl = terms_config(job)->n_wl;
    const float* lut_wl = terms_config(job)->wl;
    const size_t un_wl = static_cast<size_t>(n_wl);
    job.sl_R.resize(un_wl);
    job.sl_Td.resize(un_wl);
    job.sl_Tu.resize(un_wl);
    job.sl_S.resize(un_wl);
    if (job.terrain) job.sl_Tdir.resize(un_wl);
    korvex_lut_slice(terms_config(job), terms_arrays(job), opt.aod, opt.h2o, job.sl_R.data(),
                     job.sl_Td.data(), job.sl_Tu.data(), job.sl_S.data(),
                     job.terrain ? job.sl_Tdir.data() : nullptr);
    host_verbose_message(
        _("Correction slice at AOD=%.3f, H2O=%.2f g/cm²: R_atm(550nm)=%.4f  T_down=%.4f  "
          "T_up=%.4f  s=%.4f"),
        static_cast<double>(opt.aod), static_cast<double>(opt.h2o),
        static_cast<double>(interp_clamped(lut_wl, job.sl_R.data(), n_wl, 0.55f)),
        static_cast<double>(interp_clamped(lut_wl, job.sl_Td.data(), n_wl, 0.55f)),
        static_cast<double>(interp_clamped(lut_wl, job.sl_Tu.data(), n_wl, 0.55f)),
        static_cast<double>(interp_clamped(lut_wl, job.sl_S.data(), n_wl, 0.55f)));
}

// Pixel size and the mean AOD of the adjacency correction.
void prepare_adjacency(CorrectionJob& job)
{
    const CorrectionOptions& opt = *job.opt;
    job.pixel_size = opt.pixel_size;
    if (opt.adjacency && job.pixel_size <= 0.0f) {
        const RasterGrid& grid = job.target.grid;
        job.pixel_size = static_cast<float>(0.5 * (grid.ew_res + grid.ns_res));
        host_verbose_message(_("Auto-detected pixel size: %.1f m"),
                             static_cast<double>(job.pixel_size));
    }
    job.adjacency = opt.adjacency && job.pixel_size > 0.0f;
    job.adjacency_aod = opt.aod;
    if (job.adjacency && job.aod_px) {
        const float* aod_px = job.aod_px;
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t i = 0; i < job.npix; ++i)
            if (std::isfinite(aod_px[i])) {
                sum += aod_px[i];
                ++count;
            }
        if (count > 0) job.adjacency_aod = static_cast<float>(sum / static_cast<double>(count));
    }
    // Upward direct fraction at each LUT wavelength for that aerosol depth.
    if (job.adjacency) {
        const int n_wl = job.config->n_wl;
        job.adj_direct.assign(static_cast<size_t>(n_wl), 1.0f);
        if (adjacency_up_direct_fraction(job.config, job.adjacency_aod, job.config->wl, n_wl,
                                         job.adj_direct.data()) != 0)
            host_warning(
                _("Adjacency correction: the upward transmittances could not be "
                  "computed; bands are left uncorrected"));
    }
}

// Output rasters, band buffers and the surface prior's cubes and model.
void open_outputs(CorrectionJob& job)
{
    const CorrectionOptions& opt = *job.opt;
    const int nb = job.nb;
    const size_t unpix = static_cast<size_t>(job.npix);
    const float nan = std::nanf("");
    if (opt.surface_prior) {
        uint64_t need = surface_model_cube_bytes(nb, job.npix, opt.uncertainty ? 1 : 0);
        uint64_t avail = host_memory_available();
        if (!surface_model_memory_fits(need, avail))
            host_fatal(_("Surface prior needs %.1f MB of memory for the cube but only %.1f MB "
                         "are available"),
                       static_cast<double>(need) / 1048576.0,
                       static_cast<double>(avail) / 1048576.0);
    }

    job.out_map = host_raster3d_open_new(job.output, job.rows, job.cols, nb, job.target);
    if (!job.out_map)
        host_fatal(_("Cannot create 3D raster <%s>: %s"), job.output, host_last_error());
    if (opt.uncertainty && given(opt.uncertainty_output)) {
        job.unc_map =
            host_raster3d_open_new(opt.uncertainty_output, job.rows, job.cols, nb, job.target);
        if (!job.unc_map)
            host_fatal(_("Cannot create uncertainty map <%s>: %s"), opt.uncertainty_output,
                       host_last_error());
    }
    host_raster3d_set_quantity(job.out_map, "surface reflectance",
                               "surface_bidirectional_reflectance", "1");
    if (job.unc_map)
        host_raster3d_set_quantity(job.unc_map, "surface reflectance uncertainty (1 sigma)",
                                   "surface_bidirectional_reflectance standard_error", "1");
    for (int b = 0; b < nb; ++b)
        for (HostRaster3d* m : {job.out_map, job.unc_map})
            if (m)
                host_raster3d_set_band_info(m, b, 1000.0 * job.band_wl[static_cast<size_t>(b)],
                                            1000.0 * job.band_fwhm[static_cast<size_t>(b)]);

    job.radiance.resize(unpix);
    job.refl.resize(unpix);
    if (opt.uncertainty) job.unc_band.resize(unpix);
    job.refl_per_radiance.assign(static_cast<size_t>(nb), 0.0f);
    job.band_nedl.assign(static_cast<size_t>(nb), -1.0f);
    job.last_band[0] = job.last_band[1] = -1;
    if (opt.n_nedl > 1 && opt.n_nedl != nb)
        host_fatal(_("nedl= gives %d values for the %d bands of <%s>: give one value, or one per "
                     "band"),
                   static_cast<int>(opt.n_nedl), nb, job.input);

    if (opt.surface_prior) {
        const size_t cube_size = unpix * static_cast<size_t>(nb);
        job.refl_cube.assign(cube_size, nan);
        if (opt.uncertainty) job.unc_cube.assign(cube_size, nan);
        job.model = surface_model_alloc(job.band_wl.data(), nb);
        job.band_noise_var.assign(static_cast<size_t>(nb), 0.0f);
    }
}

// Bands on either side of the estimate from the cube smoothed together.
constexpr int NOISE_SMOOTH_HALF = 8;

// The radiance noise (W m-2 sr-1 um-1) of band b into job.band_nedl: the
// noise model, else, for the uncertainty as the bands stream by, the
// spectral estimate against the two bands before it, held to the median of
// the last bands' estimates (the first two bands, which have no bands
// before them, take the spread of neighbouring pixels).
void band_noise(CorrectionJob& job, int b, float wl)
{
    const CorrectionOptions& opt = *job.opt;
    float& N = job.band_nedl[static_cast<size_t>(b)];
    if (opt.n_nedl > 0) {
        N = opt.nedl[opt.n_nedl == 1 ? 0 : b] * opt.radiance_scale;
        return;
    }
    N = -1.0f;
    if (!opt.uncertainty || !(wl > 0.0f)) return;
    const float gain = job.refl_per_radiance[static_cast<size_t>(b)];
    if (job.last_band[0] >= 0 && gain > 0.0f) {
        const int a = job.last_band[0], c = job.last_band[1];
        const float sd = uncertainty_spectral_noise(
            job.refl.data(), job.last_refl[0].data(), job.last_refl[1].data(), job.npix, wl,
            job.band_wl[static_cast<size_t>(a)], job.band_wl[static_cast<size_t>(c)]);
        if (sd >= 0.0f) N = sd / gain;
    }
    if (!(N >= 0.0f) && job.last_band[0] < 0)
        N = uncertainty_estimate_nedl(job.radiance.data(), job.npix) * opt.radiance_scale;
    // Held to the median of this and the last bands' estimates (a band
    // without one takes theirs), against a surface's own curvature.
    std::vector<float> recent;
    for (int k = std::max(0, b - NOISE_SMOOTH_HALF); k <= b; ++k)
        if (job.band_nedl[static_cast<size_t>(k)] >= 0.0f)
            recent.push_back(job.band_nedl[static_cast<size_t>(k)]);
    if (!recent.empty()) {
        std::nth_element(recent.begin(), recent.begin() + static_cast<ptrdiff_t>(recent.size() / 2),
                         recent.end());
        job.band_nedl[static_cast<size_t>(b)] = recent[recent.size() / 2];
    }
}

}  // namespace

void correction_prepare(CorrectionJob& job, const InputCube& input, const char* output,
                        const LutConfig& config, const LutArrays& arrays,
                        const CorrectionOptions& options)
{
    const CorrectionOptions& opt = options;
    const float nan = std::nanf("");
    job = CorrectionJob{};
    job.input = input.path;
    job.output = output;
    job.target = opt.output ? *opt.output : OutputSpec{};
    job.config = &config;
    job.arrays = &arrays;
    job.opt = &options;
    job.cache_before = -1;
    job.red_band = -1;
    job.nir_band = -1;

    open_input(job);
    read_band_wavelengths(job, input);

    job.terrain = opt.terrain && arrays.T_down_dir != nullptr;
    job.nbar = opt.nbar;
    job.flexbrdf = opt.flexbrdf && opt.flex_fiso && opt.flex_fvol && opt.flex_fgeo;
    job.dasf = given(opt.dasf);
    job.scene_pressure = config.surface_pressure > 0.0f ? config.surface_pressure : 1013.25f;
    load_maps(job);

    if (job.dasf) {
        const size_t unpix = static_cast<size_t>(job.npix);
        dasf_sums_init(&job.dasf_sums, job.npix);
        job.dasf_red.assign(unpix, nan);
        job.dasf_nir.assign(unpix, nan);
        job.red_band = find_closest_band(job.band_wl.data(), job.nb, 0.66f);
        job.nir_band = find_closest_band(job.band_wl.data(), job.nb, 0.87f);
    }

    take_scene_slice(job);
    job.d2 = sixs_earth_sun_dist2(opt.doy);
    prepare_adjacency(job);
    open_outputs(job);

    // Albedo of a BRDF surface; the ocean's depends on the band.
    const BrdfModel brdf_model = config.brdf.model;
    job.brdf_albedo = 0.0f;
    if (brdf_model != BRDF_LAMBERTIAN && brdf_model != BRDF_OCEAN)
        job.brdf_albedo = sixs_brdf_albe(brdf_model, config.brdf.p, opt.mu_s, 48, 24);

    host_message(_("Correcting %d bands × %d rows × %d cols..."), job.nb, job.rows, job.cols);

    // Bands are read and written whole, so the raster library's block cache
    // only needs a few of them; left at its default it would keep every band
    // that passes through it and memory would grow with the band count.
    job.cache_before =
        host_bound_raster_cache(std::max<int64_t>(int64_t{32} << 20, 4 * job.npix * 8));

    BandKernelInput& k = job.kernel;
    k.radiance = job.radiance.data();
    k.npix = job.npix;
    k.radiance_scale = opt.radiance_scale;
    k.d2 = job.d2;
    k.mu_s = opt.mu_s;
    k.mu_v = opt.mu_v;
    k.brdf_surface = brdf_model != BRDF_LAMBERTIAN;
    k.scene_pressure = job.scene_pressure;
    k.slope = job.terrain ? job.slope.data() : nullptr;
    k.aspect = job.terrain ? job.aspect.data() : nullptr;
    k.view_zenith = job.view_zenith.empty() ? nullptr : job.view_zenith.data();
    k.view_azimuth = job.view_azimuth.empty() ? nullptr : job.view_azimuth.data();
    k.f_iso = job.nbar ? job.f_iso.data() : nullptr;
    k.f_vol = job.nbar ? job.f_vol.data() : nullptr;
    k.f_geo = job.nbar ? job.f_geo.data() : nullptr;
    k.terrain = job.terrain;
    k.kernel_maps = job.nbar;
    k.flexbrdf = job.flexbrdf;
    k.flex_fiso_858 = opt.flex_fiso_858;
    k.flex_fvol_858 = opt.flex_fvol_858;
    k.flex_fgeo_858 = opt.flex_fgeo_858;
    k.sun_azimuth = opt.sun_azimuth;
    k.config = terms_config(job);
    k.plane = &job.plane;
    k.states = &job.pixel_states;
    const bool own_view = !job.view_table.R_atm.empty();
    k.view = own_view ? &job.view_band : nullptr;
    k.sun_zenith = job.sun_zenith.empty() ? nullptr : job.sun_zenith.data();
    k.sun_azimuth_map = job.sun_azimuth.empty() ? nullptr : job.sun_azimuth.data();
    job.full_kernel = k.per_pixel_lut || job.terrain || job.nbar || job.flexbrdf || own_view ||
                      k.sun_zenith != nullptr;
}

namespace {

// The terms of one band: its LUT row (band-effective terms) and
// wavelength, solar irradiance, surface albedo, atmospheric terms and the
// FlexBRDF kernel factors.
struct BandTerms {
    int row;
    float wl, E0, albedo;
    float R, Td, Tu, S, Tdir;
    float k_iso, k_vol, k_geo;
};

BandTerms band_terms(const CorrectionJob& job, int b)
{
    const CorrectionOptions& opt = *job.opt;
    const LutConfig& config = *job.config;
    const int n_wl = config.n_wl;
    const float* lut_wl = config.wl;
    BandTerms t{};
    // With band-effective terms, each band has its row; a band outside the
    // LUT's range has none and is null, never extrapolated.
    const BandLut* band_lut = opt.band_lut;
    const float nan = std::nanf("");
    const int row = band_lut ? (static_cast<size_t>(b) < band_lut->row_of_band.size()
                                    ? band_lut->row_of_band[static_cast<size_t>(b)]
                                    : -1)
                             : 0;
    const float wl = band_lut && row < 0 ? -1.0f : job.band_wl[static_cast<size_t>(b)];
    t.row = row;
    t.wl = wl;
    t.E0 = band_lut ? (row >= 0 ? band_lut->E0[static_cast<size_t>(row)] : nan)
           : opt.solar == KORVEX_SOLAR_TSIS ? band_spectrum_E0(opt.solar, wl)
                                            : sixs_E0(wl);
    t.albedo = job.brdf_albedo;
    if (config.brdf.model == BRDF_OCEAN) {
        float p[5];
        for (int j = 0; j < 5; ++j) p[j] = config.brdf.p[j];
        p[4] = wl;
        t.albedo = sixs_brdf_albe(BRDF_OCEAN, p, opt.mu_s, 48, 24);
    }
    auto term = [&](const std::vector<float>& v) {
        if (band_lut) return row >= 0 ? v[static_cast<size_t>(row)] : nan;
        return interp_clamped(lut_wl, v.data(), n_wl, wl);
    };
    t.R = term(job.sl_R);
    t.Td = term(job.sl_Td);
    t.Tu = term(job.sl_Tu);
    t.S = term(job.sl_S);
    t.Tdir = job.terrain ? term(job.sl_Tdir) : 0.0f;
    t.k_iso = t.k_vol = t.k_geo = 1.0f;
    if (job.flexbrdf) {
        if (opt.flex_fiso_858 > 1e-6f)
            t.k_iso = interp_clamped(lut_wl, opt.flex_fiso, n_wl, wl) / opt.flex_fiso_858;
        if (std::fabs(opt.flex_fvol_858) > 1e-6f)
            t.k_vol = interp_clamped(lut_wl, opt.flex_fvol, n_wl, wl) / opt.flex_fvol_858;
        if (std::fabs(opt.flex_fgeo_858) > 1e-6f)
            t.k_geo = interp_clamped(lut_wl, opt.flex_fgeo, n_wl, wl) / opt.flex_fgeo_858;
    }
    return t;
}

// The band's reflectance from its radiance, into job.refl.
void invert_band(CorrectionJob& job, const BandTerms& t)
{
    const CorrectionOptions& opt = *job.opt;
    const LutConfig& config = *job.config;
    const int64_t npix = job.npix;
    std::vector<float>& refl = job.refl;
    // A band without a known wavelength has no solar irradiance or LUT
    // terms of its own: it becomes null, like an opaque band.
    if (!(t.wl > 0.0f)) {
        fill_nan(refl);
        return;
    }
    BandKernelInput& k = job.kernel;
    k.wl = t.wl;
    k.E0 = t.E0;
    k.R_atm = t.R;
    k.T_down = t.Td;
    k.T_up = t.Tu;
    k.s_alb = t.S;
    k.T_dir = t.Tdir;
    if (k.per_pixel_lut) korvex_lut_plane(k.config, terms_arrays(job), t.wl, &job.plane);
    if (!job.view_table.R_atm.empty())
        view_band_take(job.view_table, t.row, config.wl, config.n_wl, t.wl, config.sza, config.vza,
                       config.raa, &job.view_band);
    k.terrain_exitance = 0.0f;
    if (job.terrain) {
        // Light the surrounding terrain reflects onto a slope: the
        // scene's mean exitance, read from its own radiance.
        std::vector<float> rho_toa(static_cast<size_t>(npix));
        const float nan = std::nanf("");
        const float* rad = job.radiance.data();
        const float scale = opt.radiance_scale;
        const double d2 = job.d2;
        const float mu_s = opt.mu_s;
        const float E0 = t.E0;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < npix; ++i)
            rho_toa[static_cast<size_t>(i)] =
                E0 > 0.0f ? kernel_rho_toa(rad[i] * scale, d2, E0, mu_s) : nan;
        k.terrain_exitance = terrain_exitance(rho_toa.data(), npix, t.R, t.Tu);
    }
    k.brdf_albedo = t.albedo;
    k.k_iso = t.k_iso;
    k.k_vol = t.k_vol;
    k.k_geo = t.k_geo;
    // A band the atmosphere lets too little light through is null.
    if (t.Td * t.Tu < 0.1f)
        fill_nan(refl);
    else if (job.full_kernel)
        kernel_full(&k, refl.data());
    else
        kernel_plain(&k, refl.data());
}

// The stages that follow the inversion band by band: DASF sums, adjacency,
// the band's noise for the surface prior, and its uncertainty.
void band_stages(CorrectionJob& job, int b, const BandTerms& t)
{
    const CorrectionOptions& opt = *job.opt;
    const LutConfig& config = *job.config;
    const int64_t npix = job.npix;
    const size_t unpix = static_cast<size_t>(npix);
    std::vector<float>& refl = job.refl;
    if (job.dasf) {
        if (b == job.red_band) job.dasf_red = refl;
        if (b == job.nir_band) job.dasf_nir = refl;
        job.plateau_bands += dasf_accumulate_band(refl.data(), npix, t.wl, &job.dasf_sums);
    }

    if (job.adjacency) {
        adjacency_correct_band(refl.data(), job.rows, job.cols, opt.adj_psf, job.pixel_size, t.S,
                               interp_clamped(config.wl, job.adj_direct.data(), config.n_wl, t.wl),
                               &job.adjacency_work);
        kernel_clamp(refl.data(), npix);
    }

    // The band's instrument noise: the user's noise model, else an estimate
    // from the cube that the scene's texture does not inflate.
    const float gain = t.wl > 0.0f
                           ? uncertainty_noise_reflectance(1.0f, t.E0, static_cast<float>(job.d2),
                                                           opt.mu_s, t.Td, t.Tu)
                           : 0.0f;
    job.refl_per_radiance[static_cast<size_t>(b)] = std::isfinite(gain) ? gain : 0.0f;
    if (opt.surface_prior || opt.uncertainty) band_noise(job, b, t.wl);

    if (opt.surface_prior && opt.n_nedl > 0) {
        // The prior weighs each band by its instrument noise: the random
        // error of a pixel.  The aerosol term of the uncertainty is common
        // to the whole band and alike across bands; a per-pixel prior cannot
        // take it out, so it does not weigh the blend.  Without a noise
        // model the cube's estimate is made once every band is known.
        const float sd = job.band_nedl[static_cast<size_t>(b)] * gain;
        job.band_noise_var[static_cast<size_t>(b)] = sd * sd;
    }

    if (opt.uncertainty) {
        std::vector<float>& radiance = job.radiance;
        if (opt.radiance_scale != 1.0f)
            for (size_t i = 0; i < unpix; ++i) radiance[i] *= opt.radiance_scale;
        UncertaintyTerms terms{};
        terms.E0 = t.E0;
        terms.d2 = static_cast<float>(job.d2);
        terms.mu_s = opt.mu_s;
        terms.T_down = t.Td;
        terms.T_up = t.Tu;
        terms.s_alb = t.S;
        terms.R_atm = t.R;
        terms.nedl = job.band_nedl[static_cast<size_t>(b)];
        terms.delta_aod = 0.04f;
        terms.config = terms_config(job);
        terms.arrays = terms_arrays(job);
        terms.wl_um = t.wl;
        terms.aod = opt.aod;
        terms.h2o = opt.h2o;
        uncertainty_compute_band(radiance.data(), refl.data(), npix, terms, job.unc_band.data());
    }
    if (opt.uncertainty && opt.n_nedl == 0 && t.wl > 0.0f) {
        // The last two bands with a reflectance, for the next band's estimate.
        std::swap(job.last_refl[0], job.last_refl[1]);
        job.last_band[0] = job.last_band[1];
        job.last_refl[1] = refl;
        job.last_band[1] = b;
    }
}

// Keeps the band for the surface prior, or writes it.
void keep_band(CorrectionJob& job, int b)
{
    const size_t unpix = static_cast<size_t>(job.npix);
    const double null_value = std::nan("");
    if (job.opt->surface_prior) {
        std::copy(job.refl.begin(), job.refl.end(),
                  job.refl_cube.begin() + static_cast<ptrdiff_t>(unpix) * b);
        if (!job.unc_cube.empty())
            std::copy(job.unc_band.begin(), job.unc_band.end(),
                      job.unc_cube.begin() + static_cast<ptrdiff_t>(unpix) * b);
    } else {
        write_band_to_rast3d(job.out_map, job.refl.data(), job.rows, job.cols, b, null_value);
        if (job.unc_map)
            write_band_to_rast3d(job.unc_map, job.unc_band.data(), job.rows, job.cols, b,
                                 null_value);
    }
}

}  // namespace

void correction_band(CorrectionJob& job, int b)
{
    const BandTerms t = band_terms(job, b);
    extract_z_slice(job.in_map, b, job.rows, job.cols, nullptr, job.radiance.data());
    // The next band is read and decoded while this one is computed and written.
    if (b + 1 < job.nb) host_raster3d_read_ahead(job.in_map, b + 1);
    invert_band(job, t);
    band_stages(job, b, t);
    keep_band(job, b);
}

void correction_finish(CorrectionJob& job)
{
    const CorrectionOptions& opt = *job.opt;
    const int nb = job.nb;
    const size_t unpix = static_cast<size_t>(job.npix);
    const size_t cube_size = unpix * static_cast<size_t>(nb);
    const double null_value = std::nan("");

    if (job.dasf) {
        host_message(_("Computing DASF from %d NIR plateau bands (710–790 nm)..."),
                     job.plateau_bands);
        std::vector<float> dasf_map(unpix);
        int64_t masked = dasf_finish(job.dasf_sums, job.dasf_red.data(), job.dasf_nir.data(),
                                     job.npix, dasf_map.data());
        host_verbose_message(_("DASF: masked %d non-vegetation pixels (NDVI<0.2)"),
                             static_cast<int>(masked));
        write_raster2d(opt.dasf, job.target.grid, dasf_map.data(), job.rows, job.cols);
        host_message(_("DASF written to <%s>"), opt.dasf);
        job.dasf_sums = DasfSums{};
        std::vector<float>().swap(job.dasf_red);
        std::vector<float>().swap(job.dasf_nir);
    }

    if (opt.surface_prior && job.model) {
        if (opt.n_nedl == 0) {
            std::vector<float> sd(static_cast<size_t>(nb));
            uncertainty_cube_noise(job.refl_cube.data(), nb, job.npix, job.band_wl.data(),
                                   job.refl_per_radiance.data(), NOISE_SMOOTH_HALF, sd.data());
            for (int b = 0; b < nb; ++b) {
                const float s = sd[static_cast<size_t>(b)];
                job.band_noise_var[static_cast<size_t>(b)] = s > 0.0f ? s * s : 0.0f;
            }
        }
        host_message(_("Applying surface prior MAP regularisation..."));
        // The noise taken out across bands first, then the class prior with
        // the noise that is left.
        std::vector<float> left(static_cast<size_t>(nb));
        surface_model_denoise(job.refl_cube.data(), job.band_wl.data(), job.band_noise_var.data(),
                              nb, job.npix, left.data());
        surface_model_regularize(job.model, job.refl_cube.data(), nullptr, nb, job.npix,
                                 left.data());
        kernel_clamp(job.refl_cube.data(), static_cast<int64_t>(cube_size));
        host_message(_("  MAP regularisation complete."));
    }

    if (opt.surface_prior) {
        host_message(_("Writing reflectance bands..."));
        for (int b = 0; b < nb; ++b)
            write_band_to_rast3d(job.out_map, job.refl_cube.data() + unpix * static_cast<size_t>(b),
                                 job.rows, job.cols, b, null_value);
        if (job.unc_map && !job.unc_cube.empty()) {
            host_message(_("Writing uncertainty bands..."));
            for (int b = 0; b < nb; ++b)
                write_band_to_rast3d(job.unc_map,
                                     job.unc_cube.data() + unpix * static_cast<size_t>(b), job.rows,
                                     job.cols, b, null_value);
        }
    }

    if (host_raster3d_close(job.in_map) != 0)
        host_fatal(_("Cannot close input map <%s>"), job.input);
    if (host_raster3d_close(job.out_map) != 0)
        host_fatal(_("Cannot close output map <%s>: %s"), job.output, host_last_error());
    if (job.unc_map && host_raster3d_close(job.unc_map) != 0)
        host_fatal(_("Cannot close uncertainty map <%s>: %s"), opt.uncertainty_output,
                   host_last_error());

    surface_model_free(job.model);
    job.model = nullptr;
    host_restore_raster_cache(job.cache_before);

    host_message(_("Surface reflectance written to <%s>"), job.output);
    if (job.unc_map) host_message(_("Uncertainty written to <%s>"), opt.uncertainty_output);
    job.in_map = job.out_map = job.unc_map = nullptr;
}

void correct_raster3d(const InputCube& input, const char* output, const LutConfig& config,
                      const LutArrays& arrays, const CorrectionOptions& options)
{
    CorrectionJob job{};
    correction_prepare(job, input, output, config, arrays, options);
    const Progress& progress = options.progress;
    for (int b = 0; b < job.nb; ++b) {
        if (progress.report) progress.report(b, job.nb, 2, progress.data);
        correction_band(job, b);
    }
    if (progress.report) progress.report(1, 1, 1, progress.data);
    correction_finish(job);
}
