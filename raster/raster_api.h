// The raster layer's entry points as the rest of the program calls them.
// korvex loads the raster layer (the GDAL and cairo code) as a module on
// first use, so a run that reads and writes no raster (the LUT alone,
// --help, --version) starts without the raster library and its ~120 shared
// libraries; its loader forwards each call below through this table.  The
// other programs link the raster layer in and do not use the table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"

// X(return type, name, (parameters), (arguments)).  The calls that load the
// layer:
#define KORVEX_RASTER_LOADING(X)                                                                  \
    X(HostRaster3d*, host_raster3d_open_old, (const char* name), (name))                          \
    X(HostRaster3d*, host_raster3d_open_new,                                                      \
      (const char* name, int rows, int cols, int depths, const OutputSpec& target),               \
      (name, rows, cols, depths, target))                                                         \
    X(int, host_raster3d_close, (HostRaster3d * map), (map))                                      \
    X(void, host_raster3d_size, (const HostRaster3d* map, int* rows, int* cols, int* depths),     \
      (map, rows, cols, depths))                                                                  \
    X(bool, host_raster3d_find, (const char* name), (name))                                       \
    X(int, host_raster3d_remove, (const char* name), (name))                                      \
    X(int, host_raster3d_write_band, (HostRaster3d * map, int z, const double* values),           \
      (map, z, values))                                                                           \
    X(int, host_raster3d_write_band_f, (HostRaster3d * map, int z, const float* values),          \
      (map, z, values))                                                                           \
    X(int, host_raster3d_read_band_f, (HostRaster3d * map, int z, float* out), (map, z, out))     \
    X(int, host_raster3d_read_block,                                                              \
      (HostRaster3d * map, int x0, int y0, int z0, int nx, int ny, int nz, double* out),          \
      (map, x0, y0, z0, nx, ny, nz, out))                                                         \
    X(void, host_raster3d_read_ahead, (HostRaster3d * map, int z), (map, z))                      \
    X(void, host_raster3d_set_band_info,                                                          \
      (HostRaster3d * map, int z, double wavelength_nm, double fwhm_nm),                          \
      (map, z, wavelength_nm, fwhm_nm))                                                           \
    X(void, host_raster3d_set_quantity,                                                           \
      (HostRaster3d * map, const char* long_name, const char* standard_name, const char* units),  \
      (map, long_name, standard_name, units))                                                     \
    X(std::string, host_raster3d_format_problem, (const char* name, const OutputSpec& target),    \
      (name, target))                                                                             \
    X(HostRaster2d*, host_raster2d_open_old, (const char* name, const RasterGrid& grid),          \
      (name, grid))                                                                               \
    X(HostRaster2d*, host_raster2d_open_new,                                                      \
      (const char* name, HostDataType type, const RasterGrid& grid), (name, type, grid))          \
    X(int, host_raster2d_close, (HostRaster2d * map), (map))                                      \
    X(bool, host_raster2d_find, (const char* name), (name))                                       \
    X(int, host_raster2d_read_row, (HostRaster2d * map, int row, double* out), (map, row, out))   \
    X(int, host_raster2d_write_row_f, (HostRaster2d * map, const float* row), (map, row))         \
    X(int, host_raster2d_write_row_i, (HostRaster2d * map, const int32_t* row), (map, row))       \
    X(int, host_raster2d_set_categories,                                                          \
      (HostRaster2d * map, const char* title,                                                     \
       const std::vector<std::pair<int, std::string>>& labels),                                   \
      (map, title, labels))                                                                       \
    X(RasterGrid, host_grid_of_map, (const char* name), (name))                                   \
    X(bool, host_grid_footprint, (const RasterGrid& grid, HostFootprint* out), (grid, out))       \
    X(std::string, host_grid_geolocation, (const RasterGrid& grid), (grid))                       \
    X(std::string, host_grid_set_glt, (RasterGrid & grid, const char* input), (grid, input))      \
    X(int64_t, host_bound_raster_cache, (int64_t bytes), (bytes))                                 \
    X(void, host_restore_raster_cache, (int64_t previous), (previous))                            \
    X(void, host_check_output_path,                                                               \
      (const char* name, const char* what, const OutputSpec& target), (name, what, target))       \
    X(std::vector<std::string>, host_map_files, (const char* name), (name))                       \
    X(std::string, host_raster_side_file_problem, (const char* name), (name))                     \
    X(int, host_commit_finished_file, (const char* finished, const char* name), (finished, name)) \
    X(int, host_write_quicklook, (const char* cube, const char* png), (cube, png))                \
    X(int, host_write_spectra_plot,                                                               \
      (const char* cube, const std::vector<std::pair<int, int>>& pixels, const char* png),        \
      (cube, pixels, png))

// The calls a run without rasters makes too, which need not load it:
#define KORVEX_RASTER_KEPT(X)                                     \
    X(void, host_defer_commits, (int on), (on))                   \
    X(std::string, host_pending_path, (const char* name), (name)) \
    X(int, host_commit_outputs, (), ())                           \
    X(void, host_internal_gdal_init, (), ())

#define KORVEX_RASTER_API(X) KORVEX_RASTER_LOADING(X) KORVEX_RASTER_KEPT(X)

struct RasterApi {
    uint32_t size;        // sizeof(RasterApi) of the module
    const char* version;  // the program version the module was built for
// A parameter list cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KORVEX_RASTER_FIELD(ret, name, params, args) ret(*name) params;
    KORVEX_RASTER_API(KORVEX_RASTER_FIELD)
#undef KORVEX_RASTER_FIELD
};

// The module's entry point.
extern "C" const RasterApi* korvex_raster_api();

// In korvex: the address of `symbol` in the module, which is loaded on the
// first call; the products layer in the module is reached this way.
void* raster_module_symbol(const char* symbol);
