// The cube correction: reads the radiance cube band by band, inverts every
// pixel with the LUT terms, applies the optional band stages and writes the
// surface reflectance cube (streamed, or held whole for the surface prior).
#include "driver/correct.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <gdal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "correction/adjacency.h"
#include "correction/dasf.h"
#include "correction/spatial.h"
#include "correction/surface_model.h"
#include "correction/uncertainty.h"
#include "driver/cube_access.h"
#include "driver/kernels.h"
#include "host/host.h"
#include "lut/lut.h"
#include "rt/brdf.h"
#include "rt/solar.h"

namespace {

inline bool given(const char* s) { return s && *s; }

void fill_nan(std::vector<float>& v) {
    const float nan = std::nanf("");
    for (auto& x : v) x = nan;
}

// Loads a per-pixel state map, limits it and smooths it when asked.
std::vector<float> load_state_map(const char* name, const char* loading_msg,
                                  const char* smooth_msg, int rows, int cols, float fill,
                                  float lo, float hi, float smooth) {
    host_message(loading_msg, name);
    std::vector<float> map = load_raster2d(name, rows, cols, fill);
    for (auto& v : map) {
        if (v < lo) v = lo;
        else if (v > hi) v = hi;
    }
    if (smooth > 0.0f) {
        host_message(smooth_msg, static_cast<double>(smooth));
        spatial_gaussian_filter(map.data(), rows, cols, smooth);
    }
    return map;
}

}  // namespace

void correct_raster3d(const char* input, const char* output, const LutConfig* config,
                      const LutArrays* arrays, float aod, float h2o, int32_t doy, float sza,
                      float radiance_scale, const CorrectionOptions* options) {
    static const CorrectionOptions no_options{};
    const bool have_options = options != nullptr;
    const CorrectionOptions& opt = options ? *options : no_options;
    const float nan = std::nanf("");
    const int n_wl = config->n_wl;
    const float* lut_wl = config->wl;

    // 1. Input cube; its own size decides rows, cols and bands, and the
    // current region follows it so the outputs keep its georeferencing.
    if (!host_raster3d_find(input)) host_fatal(_("3D raster map <%s> not found"), input);
    HostRaster3d* in_map = host_raster3d_open_old(input);
    if (!in_map) host_fatal(_("Cannot open 3D raster <%s>"), input);
    int rows = 0, cols = 0, nb = 0;
    host_raster3d_size(in_map, &rows, &cols, &nb);
    {
        HostRegion2d region{};
        host_get_region(&region);
        if (!region.valid || region.rows != rows || region.cols != cols)
            host_set_region_from_map(input);
    }
    host_verbose_message(_("Input <%s>: %d rows × %d cols × %d bands"), input, rows, cols, nb);
    if (nb < 1 || rows < 1 || cols < 1) host_fatal(_("3D raster <%s> holds no cells"), input);
    const int64_t npix = static_cast<int64_t>(rows) * cols;
    const size_t unpix = static_cast<size_t>(npix);

    // 2. Band wavelengths and widths.
    std::vector<float> band_wl(static_cast<size_t>(nb), -1.0f);
    std::vector<float> band_fwhm(static_cast<size_t>(nb), 0.0f);
    int n_parsed = parse_band_wl(input, band_wl.data(), band_fwhm.data(), nb);
    if (n_parsed == 0) {
        host_warning(_("No wavelength metadata in <%s>; using LUT grid"), input);
        for (int i = 0; i < nb; ++i) band_wl[static_cast<size_t>(i)] = lut_wl[i < n_wl ? i : n_wl - 1];
    } else if (n_parsed < nb) {
        host_warning(_("Parsed %d of %d band wavelengths"), n_parsed, nb);
    } else {
        host_verbose_message(_("Band wavelengths: %.4f–%.4f µm"), static_cast<double>(band_wl[0]),
                             static_cast<double>(band_wl[static_cast<size_t>(nb - 1)]));
    }

    // 3. Narrowest band width.
    {
        float min_nm = 1e9f;
        bool any = false;
        for (int i = 0; i < nb; ++i) {
            float f = band_fwhm[static_cast<size_t>(i)];
            if (f > 0.0f) {
                any = true;
                float nm = 1000.0f * f;
                if (nm < min_nm) min_nm = nm;
            }
        }
        if (any && min_nm < 25.0f)
            host_warning(_("Sensor FWHM reaches %.2f nm; automatic SRF gas correction is disabled "
                           "because effective 6SV coefficients require joint path-gas convolution"),
                         static_cast<double>(min_nm));
    }

    // 4. Bands outside the LUT's wavelength range.
    {
        int outside = 0;
        for (int i = 0; i < nb; ++i) {
            float w = band_wl[static_cast<size_t>(i)];
            if (w < lut_wl[0] - 1e-6f || w > lut_wl[n_wl - 1] + 1e-6f) ++outside;
        }
        if (outside > 0)
            host_warning(_("%d bands outside LUT range [%.4f, %.4f] µm"), outside,
                         static_cast<double>(lut_wl[0]), static_cast<double>(lut_wl[n_wl - 1]));
    }

    // 5-6. Per-pixel aerosol and water vapour.
    std::vector<float> aod_owned, h2o_owned;
    const float* aod_px = nullptr;
    const float* h2o_px = nullptr;
    if (opt.aod_pixels) {
        aod_px = opt.aod_pixels;
        host_verbose_message(_("Using pre-retrieved per-pixel AOD"));
    } else if (given(opt.aod_map)) {
        aod_owned = load_state_map(opt.aod_map, _("Loading per-pixel AOD map <%s>..."),
                                   _("  Gaussian smoothing AOD map (σ=%.1f px)..."), rows, cols,
                                   aod, 0.001f, 5.0f, opt.smooth);
        aod_px = aod_owned.data();
    }
    if (opt.h2o_pixels) {
        h2o_px = opt.h2o_pixels;
        host_verbose_message(_("Using pre-retrieved per-pixel H2O"));
    } else if (given(opt.h2o_map)) {
        h2o_owned = load_state_map(opt.h2o_map, _("Loading per-pixel H2O map <%s>..."),
                                   _("  Gaussian smoothing H2O map (σ=%.1f px)..."), rows, cols,
                                   h2o, 0.01f, 8.0f, opt.smooth);
        h2o_px = h2o_owned.data();
    }
    const bool have_aod_map = aod_px != nullptr;
    const bool have_h2o_map = h2o_px != nullptr;

    // 7. Pressure.
    const float scene_pressure = config->surface_pressure > 0.0f ? config->surface_pressure : 1013.25f;
    const float* pressure_px = opt.pressure_pixels;
    const bool have_pressure_map = pressure_px != nullptr;
    const bool per_pixel_lut = have_aod_map || have_h2o_map || have_pressure_map;

    // 8. Terrain.
    const bool terrain = given(opt.slope) && given(opt.aspect) && arrays->T_down_dir != nullptr;
    std::vector<float> slope, aspect;
    if (terrain) {
        host_message(_("Loading terrain rasters for illumination correction..."));
        slope = load_raster2d(opt.slope, rows, cols, 0.0f);
        aspect = load_raster2d(opt.aspect, rows, cols, 0.0f);
    }

    // 9. Viewing maps.
    std::vector<float> view_zenith, view_azimuth;
    if (given(opt.view_zenith)) view_zenith = load_raster2d(opt.view_zenith, rows, cols, config->vza);
    if (given(opt.view_azimuth))
        view_azimuth = load_raster2d(opt.view_azimuth, rows, cols, opt.sun_azimuth);

    // 10. Kernel-weight maps.
    const bool kernel_maps = given(opt.brdf_fiso) && given(opt.brdf_fvol) && given(opt.brdf_fgeo);
    std::vector<float> f_iso, f_vol, f_geo;
    if (kernel_maps) {
        host_message(_("Loading BRDF kernel rasters for NBAR normalization..."));
        f_iso = load_raster2d(opt.brdf_fiso, rows, cols, 1.0f);
        f_vol = load_raster2d(opt.brdf_fvol, rows, cols, 0.0f);
        f_geo = load_raster2d(opt.brdf_fgeo, rows, cols, 0.0f);
    }
    const bool flexbrdf = opt.flexbrdf && opt.flex_fiso && opt.flex_fvol && opt.flex_fgeo;

    // 11. DASF buffers.
    const bool dasf = opt.dasf_enabled && given(opt.dasf);
    std::vector<float> dasf_rw, dasf_w2, dasf_red, dasf_nir;
    int red_band = -1, nir_band = -1, plateau_bands = 0;
    if (dasf) {
        dasf_rw.assign(unpix, 0.0f);
        dasf_w2.assign(unpix, 0.0f);
        dasf_red.assign(unpix, nan);
        dasf_nir.assign(unpix, nan);
        red_band = find_closest_band(band_wl.data(), nb, 0.66f);
        nir_band = find_closest_band(band_wl.data(), nb, 0.87f);
    }

    // 12. LUT slices at the scene state.
    const size_t un_wl = static_cast<size_t>(n_wl);
    std::vector<float> sl_R(un_wl), sl_Td(un_wl), sl_Tu(un_wl), sl_S(un_wl), sl_Tdir;
    if (terrain) sl_Tdir.resize(un_wl);
    korvex_lut_slice(config, arrays, aod, h2o, sl_R.data(), sl_Td.data(), sl_Tu.data(),
                     sl_S.data(), terrain ? sl_Tdir.data() : nullptr);
    host_verbose_message(
        _("Correction slice at AOD=%.3f, H2O=%.2f g/cm²: R_atm(550nm)=%.4f  T_down=%.4f  "
          "T_up=%.4f  s=%.4f"),
        static_cast<double>(aod), static_cast<double>(h2o),
        static_cast<double>(interp_wl(sl_R.data(), lut_wl, n_wl, 0.55f)),
        static_cast<double>(interp_wl(sl_Td.data(), lut_wl, n_wl, 0.55f)),
        static_cast<double>(interp_wl(sl_Tu.data(), lut_wl, n_wl, 0.55f)),
        static_cast<double>(interp_wl(sl_S.data(), lut_wl, n_wl, 0.55f)));

    // 13. Sun.
    const double d2 = sixs_earth_sun_dist2(doy);
    const float mu_s = static_cast<float>(std::cos(static_cast<double>(sza) * 0.017453292519943295));

    // 14. Pixel size for the adjacency correction.
    float pixel_size = opt.pixel_size;
    if (opt.adj_psf > 0.0f && pixel_size <= 0.0f) {
        HostRegion2d region{};
        host_get_region(&region);
        pixel_size = static_cast<float>(0.5 * (region.ew_res + region.ns_res));
        host_verbose_message(_("Auto-detected pixel size: %.1f m"), static_cast<double>(pixel_size));
    }
    const bool adjacency = have_options && opt.adj_psf > 0.0f && pixel_size > 0.0f;
    float adjacency_aod = aod;
    if (adjacency && have_aod_map) {
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t i = 0; i < npix; ++i)
            if (std::isfinite(aod_px[i])) {
                sum += aod_px[i];
                ++count;
            }
        if (count > 0) adjacency_aod = static_cast<float>(sum / static_cast<double>(count));
    }

    // Surface prior: the whole cube must fit in memory.
    const bool surface_prior = opt.surface_prior != 0;
    const bool compute_uncertainty = opt.compute_uncertainty != 0;
    if (surface_prior) {
        uint64_t need = surface_model_cube_bytes(nb, npix, compute_uncertainty ? 1 : 0);
        uint64_t avail = 0;
        if (!surface_model_memory_fits(need, &avail))
            host_fatal(_("Surface prior needs %.1f MB of memory for the cube but only %.1f MB "
                         "are available"),
                       static_cast<double>(need) / 1048576.0, static_cast<double>(avail) / 1048576.0);
    }

    // 15. Output rasters.
    HostRaster3d* out_map = host_raster3d_open_new(output, rows, cols, nb);
    if (!out_map) host_fatal(_("Cannot create 3D raster <%s>: %s"), output, host_last_error());
    HostRaster3d* unc_map = nullptr;
    if (compute_uncertainty && given(opt.uncertainty)) {
        unc_map = host_raster3d_open_new(opt.uncertainty, rows, cols, nb);
        if (!unc_map)
            host_fatal(_("Cannot create uncertainty map <%s>: %s"), opt.uncertainty, host_last_error());
    }
    for (int b = 0; b < nb; ++b)
        for (HostRaster3d* m : {out_map, unc_map})
            if (m)
                host_raster3d_set_band_info(m, b, 1000.0 * band_wl[static_cast<size_t>(b)],
                                            1000.0 * band_fwhm[static_cast<size_t>(b)]);

    // 16. Band buffers.
    const double null_value = std::nan("");
    std::vector<float> radiance(unpix), refl(unpix), unc_band;
    if (compute_uncertainty) unc_band.resize(unpix);

    // 17. Surface prior cubes and model.
    std::vector<float> refl_cube, unc_cube, discrepancy;
    SurfaceModel* model = nullptr;
    const size_t cube_size = unpix * static_cast<size_t>(nb);
    if (surface_prior) {
        refl_cube.assign(cube_size, nan);
        if (compute_uncertainty) unc_cube.assign(cube_size, nan);
        model = surface_model_alloc(band_wl.data(), nb);
        discrepancy.assign(static_cast<size_t>(nb), 0.0f);
        if (model) surface_model_discrepancy(band_wl.data(), nb, discrepancy.data());
    }

    // 18. Surface albedo of a BRDF model.
    const int brdf_model = config->brdf.model;
    float brdf_albedo = 0.0f;
    if (brdf_model != 0 && brdf_model != 4)
        brdf_albedo = sixs_brdf_albe(brdf_model, config->brdf.p, mu_s, 48, 24);

    // 19.
    host_message(_("Correcting %d bands × %d rows × %d cols..."), nb, rows, cols);

    // Bands are read and written whole, so the raster library's block cache
    // only needs a few of them; left at its default it would keep every band
    // that passes through it and memory would grow with the band count.
    const int64_t cache_before = GDALGetCacheMax64();
    const int64_t cache_bound = std::max<int64_t>(int64_t{32} << 20, 4 * npix * 8);
    if (cache_before > cache_bound) GDALSetCacheMax64(cache_bound);
#if defined(__GLIBC__)
    // Band buffers and raster blocks are taken and given back for every band.
    // With an adaptive threshold the allocator moves them from mapped memory
    // onto the heap, where they fragment it and the resident size grows with
    // the band count; a fixed threshold keeps them mapped.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

    const float mu_v = std::cos(config->vza * 0.017453292f);
    BandKernelInput k{};
    k.radiance = radiance.data();
    k.npix = npix;
    k.radiance_scale = radiance_scale;
    k.d2 = d2;
    k.mu_s = mu_s;
    k.mu_v = mu_v;
    k.brdf_surface = brdf_model != 0;
    k.scene_aod = aod;
    k.scene_h2o = h2o;
    k.scene_pressure = scene_pressure;
    k.aod = aod_px;
    k.h2o = h2o_px;
    k.pressure = pressure_px;
    k.slope = terrain ? slope.data() : nullptr;
    k.aspect = terrain ? aspect.data() : nullptr;
    k.view_zenith = view_zenith.empty() ? nullptr : view_zenith.data();
    k.view_azimuth = view_azimuth.empty() ? nullptr : view_azimuth.data();
    k.f_iso = kernel_maps ? f_iso.data() : nullptr;
    k.f_vol = kernel_maps ? f_vol.data() : nullptr;
    k.f_geo = kernel_maps ? f_geo.data() : nullptr;
    k.have_aod_map = have_aod_map;
    k.have_h2o_map = have_h2o_map;
    k.have_pressure_map = have_pressure_map;
    k.per_pixel_lut = per_pixel_lut;
    k.terrain = terrain;
    k.kernel_maps = kernel_maps;
    k.flexbrdf = flexbrdf;
    k.flex_fiso_858 = opt.flex_fiso_858;
    k.flex_fvol_858 = opt.flex_fvol_858;
    k.flex_fgeo_858 = opt.flex_fgeo_858;
    k.sun_azimuth = opt.sun_azimuth;
    k.config = config;
    k.arrays = arrays;
    const bool full_kernel = per_pixel_lut || terrain || kernel_maps || flexbrdf;

    for (int b = 0; b < nb; ++b) {
        host_percent(b, nb, 2);
        const float wl = band_wl[static_cast<size_t>(b)];
        const float E0 = sixs_E0(wl);
        float albedo = brdf_albedo;
        if (brdf_model == 4) {
            float p[5];
            for (int j = 0; j < 5; ++j) p[j] = config->brdf.p[j];
            p[4] = wl;
            albedo = sixs_brdf_albe(4, p, mu_s, 48, 24);
        }
        const float R = interp_wl(sl_R.data(), lut_wl, n_wl, wl);
        const float Td = interp_wl(sl_Td.data(), lut_wl, n_wl, wl);
        const float Tu = interp_wl(sl_Tu.data(), lut_wl, n_wl, wl);
        const float S = interp_wl(sl_S.data(), lut_wl, n_wl, wl);
        const float Tdir = terrain ? interp_wl(sl_Tdir.data(), lut_wl, n_wl, wl) : 0.0f;

        extract_z_slice(in_map, b, rows, cols, nullptr, radiance.data());

        float k_iso = 1.0f, k_vol = 1.0f, k_geo = 1.0f;
        if (flexbrdf) {
            if (opt.flex_fiso_858 > 1e-6f)
                k_iso = interp_wl(opt.flex_fiso, lut_wl, n_wl, wl) / opt.flex_fiso_858;
            if (std::fabs(opt.flex_fvol_858) > 1e-6f)
                k_vol = interp_wl(opt.flex_fvol, lut_wl, n_wl, wl) / opt.flex_fvol_858;
            if (std::fabs(opt.flex_fgeo_858) > 1e-6f)
                k_geo = interp_wl(opt.flex_fgeo, lut_wl, n_wl, wl) / opt.flex_fgeo_858;
        }

        // A band without a known wavelength has no solar irradiance or LUT
        // terms of its own: it becomes null, like an opaque band.
        if (!(wl > 0.0f)) {
            fill_nan(refl);
        } else {
            k.wl = wl;
            k.E0 = E0;
            k.R_atm = R;
            k.T_down = Td;
            k.T_up = Tu;
            k.s_alb = S;
            k.T_dir = Tdir;
            k.brdf_albedo = albedo;
            k.k_iso = k_iso;
            k.k_vol = k_vol;
            k.k_geo = k_geo;
            if (full_kernel)
                kernel_full(&k, refl.data());
            else
                kernel_plain(&k, refl.data());
            kernel_clamp(refl.data(), npix);
            if (Td * Tu < 0.1f) fill_nan(refl);
        }

        if (dasf) {
            if (b == red_band) dasf_red = refl;
            if (b == nir_band) dasf_nir = refl;
            plateau_bands += dasf_accumulate_band(refl.data(), npix, wl, dasf_rw.data(),
                                                  dasf_w2.data());
        }

        if (adjacency) {
            adjacency_correct_band(refl.data(), rows, cols, opt.adj_psf, pixel_size, Td * Tu, S,
                                   wl, adjacency_aod, scene_pressure, sza, config->vza);
            kernel_clamp(refl.data(), npix);
        }

        if (compute_uncertainty) {
            if (radiance_scale != 1.0f)
                for (size_t i = 0; i < unpix; ++i) radiance[i] *= radiance_scale;
            uncertainty_compute_band(radiance.data(), refl.data(), npix, E0,
                                     static_cast<float>(d2), mu_s, Td, Tu, S, R, 0.0f, 0.04f,
                                     config, arrays, wl, aod, h2o, unc_band.data());
        }

        if (surface_prior) {
            std::copy(refl.begin(), refl.end(), refl_cube.begin() + static_cast<ptrdiff_t>(unpix) * b);
            if (!unc_cube.empty())
                std::copy(unc_band.begin(), unc_band.end(),
                          unc_cube.begin() + static_cast<ptrdiff_t>(unpix) * b);
        } else {
            write_band_to_rast3d(out_map, refl.data(), rows, cols, b, null_value);
            if (unc_map) write_band_to_rast3d(unc_map, unc_band.data(), rows, cols, b, null_value);
        }
    }

    host_percent(1, 1, 1);

    if (dasf) {
        host_message(_("Computing DASF from %d NIR plateau bands (710–790 nm)..."), plateau_bands);
        std::vector<float> dasf_map(unpix);
        int64_t masked = dasf_finish(dasf_rw.data(), dasf_w2.data(), dasf_red.data(),
                                     dasf_nir.data(), npix, dasf_map.data());
        host_verbose_message(_("DASF: masked %d non-vegetation pixels (NDVI<0.2)"),
                             static_cast<int>(masked));
        write_raster2d(opt.dasf, dasf_map.data(), rows, cols);
        host_message(_("DASF written to <%s>"), opt.dasf);
        std::vector<float>().swap(dasf_rw);
        std::vector<float>().swap(dasf_w2);
        std::vector<float>().swap(dasf_red);
        std::vector<float>().swap(dasf_nir);
    }

    if (surface_prior && model) {
        host_message(_("Applying surface prior MAP regularisation..."));
        std::vector<float> var_cube;
        if (!unc_cube.empty()) {
            var_cube.resize(cube_size);
            for (int b = 0; b < nb; ++b) {
                const float d = discrepancy[static_cast<size_t>(b)];
                const size_t off = unpix * static_cast<size_t>(b);
                for (size_t p = 0; p < unpix; ++p) {
                    float s = unc_cube[off + p];
                    var_cube[off + p] = std::isfinite(s) ? d * d + s * s : nan;
                }
            }
        }
        surface_model_regularize(model, refl_cube.data(), var_cube.empty() ? nullptr : var_cube.data(),
                                 nb, npix, 0.1f);
        kernel_clamp(refl_cube.data(), static_cast<int64_t>(cube_size));
        std::vector<float>().swap(var_cube);
        host_message(_("  MAP regularisation complete."));
    }

    if (surface_prior) {
        host_message(_("Writing reflectance bands..."));
        for (int b = 0; b < nb; ++b)
            write_band_to_rast3d(out_map, refl_cube.data() + unpix * static_cast<size_t>(b), rows,
                                 cols, b, null_value);
        if (unc_map && !unc_cube.empty()) {
            host_message(_("Writing uncertainty bands..."));
            for (int b = 0; b < nb; ++b)
                write_band_to_rast3d(unc_map, unc_cube.data() + unpix * static_cast<size_t>(b),
                                     rows, cols, b, null_value);
        }
    }

    if (!host_raster3d_close(in_map)) host_fatal(_("Cannot close input map <%s>"), input);
    if (!host_raster3d_close(out_map)) host_fatal(_("Cannot close output map <%s>"), output);
    if (unc_map && !host_raster3d_close(unc_map))
        host_fatal(_("Cannot close uncertainty map <%s>"), opt.uncertainty);

    surface_model_free(model);
    if (cache_before > cache_bound) GDALSetCacheMax64(cache_before);

    host_message(_("Surface reflectance written to <%s>"), output);
    if (unc_map) host_message(_("Uncertainty written to <%s>"), opt.uncertainty);
}
