// Internals shared by the raster layer's source files.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <dirent.h>
#include <fcntl.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogr_srs_api.h>
#include <omp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"
#include "raster/readers.h"

namespace raster_detail {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Driver and creation options for a new raster, by extension; no driver for
// the read-only formats.
struct Format {
    const char* driver;
    std::vector<std::string> options;
    bool envi = false;
};

// Driver, options and cell type of a new cube.
struct CubeFormat {
    std::string driver;  // empty: cannot be written (see problem)
    std::string problem;
    std::vector<std::string> options;      // creation options of the file written
    std::vector<std::string> cog_options;  // of the cloud-optimised copy made at close
    bool envi = false, cog = false, netcdf = false;
    GDALDataType dt = GDT_Float64;
    int type = HOST_CUBE_FLOAT64;
};

// Value x 10000 rounded to a 16-bit cell; NaN and infinities become nodata.
constexpr int16_t INT16_NODATA = -32768;
inline int16_t to_int16(double v)
{
    if (!std::isfinite(v)) return INT16_NODATA;
    double x = std::nearbyint(v * 10000.0);
    if (x < -32767.0) x = -32767.0;
    if (x > 32767.0) x = 32767.0;
    return static_cast<int16_t>(x);
}

// The file beside an output in sensor geometry holding the longitude and
// latitude of its cells.
constexpr const char* LONLAT_SUFFIX = ".lonlat.tif";

struct NewFile {
    std::string name;         // requested name
    std::string tmpname;      // where it is written, inside part_dir
    std::string part_dir;     // the run's private folder of it, in the folder of `name`
    int lock_fd = -1;         // holds the lock on part_dir while the run lives
    std::vector<int> guards;  // signal-time cleanup slots of the temporary files
};

// A closed raster waiting for host_commit_outputs().  A plain file (the
// LUT file of a correction run) has no side files: only its own name is
// committed.
struct Pending {
    raster_detail::NewFile file;
    bool envi;
    bool plain = false;
};

// How the cells of one band reach float32 values.  Float32 cells and small
// integers without scale or offset convert exactly, so they are read as
// floats; anything else goes through doubles (nodata test, scale and offset
// in double precision, then narrowed), which gives the same values as a
// double read narrowed by the caller.
struct BandConversion {
    bool direct = false;
    bool has_nodata = false;
    double nodata = 0.0;
    bool scaled = false;
    double scale = 1.0, offset = 0.0;
};

// Gives a new raster of rows x cols cells the grid's georeferencing (or the
// geolocation of its cells) when it has the grid's size.
void apply_georeferencing(GDALDatasetH ds, int rows, int cols, const NewFile& file,
                          const RasterGrid& grid);

// Why a map of the grid's size does not lie on the grid's cells: another
// coordinate system, origin or cell size.  Only what both carry is
// compared; empty when they agree.
std::string georeferencing_mismatch(GDALDatasetH ds, const RasterGrid& g);

// The geometry lookup table a new raster of rows x cols cells on `grid` is
// written through, or null when it keeps the grid's cells.
const HostGlt* glt_for(const RasterGrid& grid, int rows, int cols);
// The map grid of a geometry lookup table as a grid of its own.
RasterGrid glt_grid(const HostGlt& glt);

std::string& gdal_last();

// The reason of the last GDAL failure, or `fallback`.
std::string gdal_reason(const char* fallback);

void set_error(const std::string& s);

bool path_exists(const std::string& p);

std::string lower(std::string s);

std::string extension_of(const std::string& name);

std::string dir_of(const std::string& name);

std::string base_of(const std::string& name);

// The name with its extension replaced by `ext` (".hdr").
std::string replace_ext(const std::string& name, const char* ext);

GDALDatasetH open_raster(const char* name, std::string* why);

// Closes a dataset opened for reading, forgetting what a product reader
// recorded about it (the handle may be reused).
void close_read_dataset(GDALDatasetH ds);

// How a dataset stores its cells, from its image structure metadata.
int interleave_of(GDALDatasetH ds);

BandConversion conversion_of(GDALRasterBandH band);

// Float values read directly: nodata cells become NaN.
void finish_float(const BandConversion& c, float* v, size_t n);

// Double values: nodata to NaN, scale and offset, narrowed into `out`.
void finish_double(const BandConversion& c, const double* v, float* out, size_t n);

std::vector<HostRaster3d*>& open3d();

// Formats read but not written: their writers would split a cube into
// separate variables or need a source dataset.
bool read_only_extension(const std::string& e);

Format format_for(const std::string& name, int bands, int rows, int cols);

// The driver, options and cell type of a new cube in `format` (none: the
// uncompressed double-cell files chosen by extension).
CubeFormat cube_format_for(const std::string& name, int bands, int rows, int cols,
                           const std::optional<HostCubeFormat>& format);

// Turns the finished GeoTIFF of a COG output into the cloud-optimised copy
// under the same temporary name.  The dataset handle stays valid for
// finish_new (it then refers to the copy).
bool make_cog(HostRaster3d* m);

// Every temporary file of a raster stored in `path`: side files, the
// metadata document and the metadata tool's own part files of it.
void remove_with_side_files(const std::string& path);

// Creates the private part folder of a new output and, inside it, the
// temporary file exclusively (and, for ENVI, its header), so that nothing
// planted under a temporary name is written through.  False with the error
// set on failure.
bool reserve_new_file(const char* name, bool envi, NewFile& f);

void unguard(NewFile& f);

// Removes the part folder of a new output with everything in it, and lets
// go of its lock.
void discard_new(NewFile& f);
void release_part_lock(NewFile& f);

// Writes a file that is not a raster (a picture) as a new output: committed
// at once, or with the other outputs when commits are deferred.  False with
// the error (the system's reason) set.
bool write_new_file(const char* name, const void* data, size_t size);

// Creates the file of a new raster under its temporary name.  On failure
// the error is set, nothing is left behind and null is returned.
GDALDatasetH create_new(const char* name, const Format& fmt, int cols, int rows, int bands,
                        GDALDataType dt, NewFile& file);

std::vector<Pending>& pending();

// Closes the dataset of a new raster and, when `ok` and no write error
// shows, moves the finished file to its name (or queues it when commits
// are deferred); otherwise the temporary files are removed.  Returns
// whether the raster was committed or queued.
bool finish_new(GDALDatasetH& ds, NewFile& file, bool envi, bool ok);

bool pwrite_all(int fd, const void* data, size_t bytes, off_t at);

// Starts the disk writing what the page cache holds of the file at `path`
// (or open as `fd`), without waiting for it; its later sync waits for less.
void start_writeback(const std::string& path);
void start_writeback(int fd);

// A file of no name for `bytes` bytes: in memory when they fit well in
// what is free, else an unlinked temporary file in $TMPDIR (or /tmp); -1
// on failure.
int anonymous_file(size_t bytes);

// Rasters with a band being read ahead.
std::vector<HostRaster3d*>& reading_ahead();

// Waits for the band being read ahead, if any; the band stays in
// ahead_values and ahead_z.
void join_ahead(HostRaster3d* m);

// Opens the plain file of a cube whose native float32 cells lie band after
// band (ENVI BSQ, an uncompressed GeoTIFF stored that way) or line after
// line of each band (ENVI BIL) once, as m->raw_fd, with `open_flags`; false
// when the cube is stored otherwise.
bool open_raw_bands(HostRaster3d* m, int open_flags);

// Rows [y0, y0 + ny) of band z between the plain file and `v`: one read or
// write when the band's lines follow each other, else one per line.  False
// (errno set) on a failed or short transfer.
bool raw_band_rows(HostRaster3d* m, int z, int y0, int ny, float* v, bool write);

// Where the bands of a new interleaved cube wait until its close: memory
// (m->spill_mem) when they fit well in what is free, else a side file.
void open_output_spill(HostRaster3d* m);

// Band z of a new cube into its waiting place in memory, with NaN for every
// value that is not finite.
void put_spill_band(HostRaster3d* m, int z, const float* values);

// Moves the bands kept in the side file into an interleaved output by
// blocks of rows across all bands; bands never written hold nodata.
bool drain_spill(HostRaster3d* m);

// A netCDF cube: variable (wavelength, y, x) with CF coordinate variables
// and the grid mapping of the raster's grid; wavelength and FWHM are filled
// at close.
GDALDatasetH create_netcdf(HostRaster3d* m, const CubeFormat& fmt, const char* name);

// Wavelength and FWHM coordinate variables of a netCDF cube.
void finish_netcdf(HostRaster3d* m);
// Renames the grid mapping variable of the cube variable `var` of the
// closed netCDF file `path` to "crs"; false when the file cannot be changed.
bool name_grid_mapping_crs(const std::string& path, const std::string& var);

// Band z of a netCDF cube from floats (NaN, or int16 nodata) or doubles.
bool nc_write_band(HostRaster3d* m, int z, const void* values, GDALDataType dt);

}  // namespace raster_detail

struct HostRaster3d {
    GDALDatasetH ds = nullptr;
    bool is_new = false;
    bool envi = false;
    bool failed = false;
    raster_detail::NewFile file;
    int rows = 0, cols = 0, depths = 0;
    // Cell buffers of a new raster: one per depth slice being filled.
    std::vector<std::vector<double>> buf;
    std::vector<size_t> filled;  // cells put into each buffer
    std::vector<char> written;   // slice written to the file at least once
    std::vector<int> order;      // slices with a buffer, oldest first
    // Cells stored by line or by pixel: bands pass through a band-sequential
    // float file beside the raster (an unlinked temporary file), filled or
    // emptied by blocks of rows across all bands.
    int interleave = HOST_INTERLEAVE_BAND;
    int spill_fd = -1;
    bool spill_tried = false;
    // The bands of a new cube stored by pixel or by line, kept in memory
    // instead of the side file where they fit well in what is free.
    float* spill_mem = nullptr;
    size_t spill_bytes = 0;
    // Bytes of a new cube given to its file since the disk last started
    // writing them, and the file opened for that.
    size_t unsynced = 0;
    int writeback_fd = -1;
    // Native float32 cells stored band by band or line by line in a plain
    // file: the file, opened on the first band read or written, where its
    // cells start, and the bytes from one line of a band to the next and
    // from one band to the next.  Bands go straight between it and the
    // caller's array.
    int raw_fd = -1;
    off_t raw_offset = 0, raw_line = 0, raw_band = 0;
    bool raw_tried = false;
    // Native float32 cells stored by pixel in a plain file (ENVI BIP, an
    // uncompressed pixel-interleaved GeoTIFF in tiles or strips): its file,
    // opened on the first band read, and its runs of whole pixels (a line,
    // or a line of a tile).  A group of bands is taken out of one pass over
    // the runs, and the bands that follow the one asked for wait in `group`
    // (bands group_z0 to group_z0 + group_n - 1, one plane after another).
    struct PixelRun {
        off_t at = 0;  // of the run's first cell
        int y = 0, x0 = 0, nx = 0;
    };
    int pix_fd = -1;
    bool pix_tried = false;
    std::vector<PixelRun> pix_runs;
    std::vector<float> group;
    int group_z0 = -1, group_n = 0;
    // A band being read ahead on a thread of its own: its number (-1 when
    // none), the values and, once joined, the result and its reason.
    int ahead_z = -1;
    std::thread ahead;
    std::vector<float> ahead_values;
    int ahead_rc = 0;
    std::string ahead_error;
    // Format of a new raster, and the grid it was created on.
    int type = HOST_CUBE_FLOAT64;
    RasterGrid grid;
    // A new raster on the map grid of a geometry lookup table: rows, cols
    // and grid are the map grid's, and bands given in sensor geometry are
    // resampled through the table.
    std::shared_ptr<const HostGlt> glt;
    bool cog = false;
    std::vector<std::string> cog_options;
    std::string stage;  // file written before the COG copy
    int stage_guard = -1;
    bool netcdf = false;
    GDALMDArrayH nc_var = nullptr;                // the cube variable of a netCDF output
    bool nc_lonlat = false;                       // it has longitude/latitude variables
    std::string nc_name;                          // the cube variable's name
    std::string long_name, standard_name, units;  // what the cube holds
    std::vector<double> band_wl, band_fwhm;
};

struct HostRaster2d {
    GDALDatasetH ds = nullptr;
    GDALRasterBandH band = nullptr;
    bool is_new = false;
    bool envi = false;
    bool failed = false;
    raster_detail::NewFile file;
    int rows = 0, cols = 0;
    int type = HOST_FLOAT32;
    int next_row = 0;
    std::string cat_title;
    std::vector<std::pair<int, std::string>> cats;
    // A new raster on the map grid of a geometry lookup table: rows and cols
    // stay the sensor geometry's, whose rows are kept here and written
    // through the table at the close.
    std::shared_ptr<const HostGlt> glt;
    std::vector<double> sensor_cells;
};

namespace raster_detail {

template <class T>
void forget(std::vector<T*>& v, T* p)
{
    v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// Closes every raster of `v` still open for writing and removes its files.
template <class T>
void abort_all(std::vector<T*>& v)
{
    for (T* m : v) {
        if (m->ds) GDALClose(m->ds);
        m->ds = nullptr;
        discard_new(m->file);
    }
    v.clear();
}

}  // namespace raster_detail
