// Internals shared by the host's source files.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Closes and deletes every output raster still open (used by the fatal path).
void host_internal_abort_rasters();
// The raster layer's part of the process-wide steps: set up the raster
// library (from host_init) and drop every unfinished raster (on a fatal
// error, a signal or lack of memory).  The raster layer registers them
// when it is linked in, so a program that handles no raster (the point
// calculator) neither loads nor starts the raster library.
void host_internal_set_raster_hooks(void (*init)(), void (*abort)());
// Records a reason for host_last_error().
void host_internal_set_error(const std::string& text);
// printf-style formatting into a string.
std::string host_internal_vformat(const char* fmt, va_list ap);
std::string host_internal_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Installs the quiet GDAL error handler and registers the drivers (idempotent).
void host_internal_gdal_init();
// Sets the memory bound of the cell buffers of new 3-D rasters (bytes).
void host_internal_set_put_buffer_limit(size_t bytes);
// Sets the memory of one block of rows across all bands used to reorder
// cubes stored by line or by pixel (bytes).
void host_internal_set_row_block_bytes(size_t bytes);
// Paths deleted when the process is ended by SIGINT, SIGTERM or SIGHUP
// (unfinished outputs, temporary files).  guard returns a slot number, or
// -1 when every slot is taken or the path is too long; unguard frees it.
int host_internal_guard_path(const std::string& path);
void host_internal_unguard_path(int slot);
// fsync of a file or a directory; 0 or the errno value.
int host_internal_fsync_path(const std::string& path);
int host_internal_fsync_dir(const std::string& dir);
// Renames `from` to `to`; without `replace` an existing `to` is never
// replaced (EEXIST).  0 or the errno value.
int host_internal_rename(const std::string& from, const std::string& to, bool replace);
// Room left under the memory limits of the control groups listed in
// `proc_cgroup` (text of /proc/self/cgroup) below `sys_root`
// (/sys/fs/cgroup); UINT64_MAX when no limit applies.
uint64_t host_internal_cgroup_room(const std::string& proc_cgroup, const std::string& sys_root);
// MemAvailable of a /proc/meminfo text in bytes; UINT64_MAX when absent.
uint64_t host_internal_meminfo_available(const std::string& meminfo);
// Opens a sensor product whose cube is not a plain raster (a netCDF
// radiance array stored down-track, cross-track, bands) as a classic
// dataset (GDALDatasetH), setting *interleave; null when it is not one.
void* host_internal_open_product(const char* path, int* interleave);
// Longitude and latitude (degrees, WGS 84) of every cell of a product in
// sensor geometry whose `rows` x `cols` cells carry them (the netCDF
// radiance file's location group), row by row, NaN where unknown; with
// null vectors only whether it has them.  `source` names the arrays.
bool host_internal_product_geolocation(const char* path, int rows, int cols,
                                       std::vector<double>* lon, std::vector<double>* lat,
                                       std::string* source);
// Datasets opened by host_internal_open_product (their spectral axis varies
// fastest in the file).
std::set<void*>& host_internal_product_views();
// Scale and offset of each band (value = stored * scale + offset) of the
// product views whose reader computes them itself, by dataset.
std::map<void*, std::vector<std::pair<double, double>>>& host_internal_product_scaling();
