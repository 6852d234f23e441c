// The raster layer: rasters through GDAL.  The grid of a run's rasters,
// 3-D rasters (cubes) and 2-D rasters (maps),
// their formats, output commits and quick-look pictures.
//
// Maps are file paths.  A 3-D raster is a multi-band raster (band k+1 is
// depth slice k); a 2-D raster is a single-band raster.  Reads deliver
// doubles with nodata turned into NaN; writers turn non-finite values into
// nodata.  New outputs are written under a temporary name in the target
// directory and renamed into place by a successful close; a fatal error
// removes every output that is still open.
//
// Everything here is called from the driver's thread only.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ------------------------------------------------------- process tuning ---

// Bounds the raster library's block cache to at most `bytes` and returns
// the bound it had, to be given back to host_restore_raster_cache(); a
// cache already smaller is left alone (and -1 returned).
int64_t host_bound_raster_cache(int64_t bytes);
void host_restore_raster_cache(int64_t previous);

// ---------------------------------------------------------------- grid ---

// A product's geometry lookup table: the map grid of its orthorectified
// form and, for each cell of that grid, the cell of the sensor geometry it
// shows.
struct HostGlt {
    int rows = 0, cols = 0;          // the map grid
    int src_rows = 0, src_cols = 0;  // the sensor geometry it indexes
    std::array<double, 6> gt = {0, 1, 0, 0, 0, 1};
    std::string wkt;
    // Row by row over the map grid: src row * src_cols + src col, or -1 where
    // the map cell has no data.
    std::vector<int64_t> cell;
    std::string source;  // where it was read
};

// The map grid's values of a sensor-geometry band: each map cell takes the
// source cell its table names, `nodata` where it names none.  `dst` holds
// glt.rows * glt.cols values, `src` glt.src_rows * glt.src_cols.
template <class T>
void host_glt_resample(const HostGlt& glt, const T* src, T* dst, T nodata)
{
    for (size_t i = 0; i < glt.cell.size(); ++i)
        dst[i] = glt.cell[i] < 0 ? nodata : src[glt.cell[i]];
}

// The grid of a run's rasters: its size, cell size and georeferencing.  New
// rasters take its georeferencing, and every 2-D raster read against it
// must match its size and cells.
struct RasterGrid {
    int rows = 0;
    int cols = 0;
    double ew_res = 1.0;  // metres (geographic CRS converted at the scene centre)
    double ns_res = 1.0;  // metres
    bool valid = false;   // false: no grid (nothing to match, nothing to inherit)
    bool has_gt = false;
    std::array<double, 6> gt = {0, 1, 0, 0, 0, 1};
    std::string wkt;
    // A cube in sensor geometry whose cells carry longitude and latitude:
    // the product they are read from.
    std::string geoloc;
    // New rasters of the grid's size written on the map grid of this table
    // instead (host_grid_set_glt): each band given on the grid's cells goes
    // through host_glt_resample, with the table's geotransform and
    // coordinate system and no longitude/latitude file.  Reads keep the
    // grid's own cells.
    std::shared_ptr<const HostGlt> glt;
};

// The grid (size, resolution, georeferencing) of an existing raster.  Fatal
// when the raster cannot be opened.
RasterGrid host_grid_of_map(const char* name);
// The grid of a generated scene: rows x cols cells with the affine
// geotransform `gt` in the projected CRS of EPSG code `epsg`.  Fatal when
// the code is unknown.
RasterGrid host_grid_new(int rows, int cols, const double gt[6], int epsg);
// Puts the new rasters of `grid` on the map grid of the geometry lookup
// table of `input` (whose cells the grid is).  Returns "" when set, else why
// not (the input has no table, or one that does not fit it).
std::string host_grid_set_glt(RasterGrid& grid, const char* input);

// Where the grid lies (the map grid of its table when its new rasters are
// written on one): its four corners (upper left, upper right, lower
// right, lower left) in longitude/latitude on WGS 84, its geotransform and
// the EPSG code of its coordinate system (0 when it has none).  False when
// the grid has no georeferencing that maps to longitude/latitude.
struct HostFootprint {
    double lon[4], lat[4];
    double gt[6];
    int epsg;
    int rows, cols;
};
bool host_grid_footprint(const RasterGrid& grid, HostFootprint* out);
// A grid in sensor geometry (no map grid) whose cells carry longitude and
// latitude, as a product's location arrays: where they come from ("" when
// not).  New rasters of the grid carry them too: beside the raster in
// "<name>.lonlat.tif", named by its GEOLOCATION metadata, or as netCDF
// coordinate variables; none when they are written on a map grid.
std::string host_grid_geolocation(const RasterGrid& grid);

// --------------------------------------------------------- 3-D rasters ---

struct HostRaster3d;  // opaque

// Whether a raster of that name exists and can be opened (1) or not (0).
bool host_raster3d_find(const char* name);
// Opens for reading; null (with the reason available from
// host_last_error()) on failure.
HostRaster3d* host_raster3d_open_old(const char* name);
// Format of new 3-D rasters.
enum HostCubeType { HOST_CUBE_FLOAT64 = 0, HOST_CUBE_FLOAT32 = 1, HOST_CUBE_INT16 = 2 };
struct HostCubeFormat {
    // Driver: "GTiff", "COG", "ENVI" or "netCDF" (any case); empty: from the
    // file name's extension (.tif/.tiff or none, .img/.bsq/.dat/.bil/.bip,
    // .nc/.nc4).
    std::string format;
    // KEY=VALUE creation options handed to the driver; they replace the
    // defaults of the same key.
    std::vector<std::string> creation_options;
    // Cell type.  HOST_CUBE_INT16 stores value x 10000 rounded, with scale
    // 0.0001, offset 0 and nodata -32768 recorded.
    int type = HOST_CUBE_FLOAT64;
};

// How a run writes its rasters: the format of its cubes and the grid they
// lie on.  With a format, new cubes are written analysis-ready: GeoTIFFs
// tiled and DEFLATE compressed with the predictor for their cell type, and
// a name whose extension no known format writes is refused unless a format
// is named.  Without one, new cubes are uncompressed double-cell GeoTIFF or
// ENVI files chosen by extension.
struct OutputSpec {
    std::optional<HostCubeFormat> format;
    RasterGrid grid;
};

// Why a new cube of that name cannot be written with `target`'s format
// (unknown format or extension, read-only format), or "" when it can.
std::string host_raster3d_format_problem(const char* name, const OutputSpec& target);
// Records band z's centre wavelength and FWHM (nanometres; FWHM 0 when not
// known): the band description becomes "<wavelength> nm", the band metadata
// holds wavelength, fwhm and wavelength_units (the ENVI header and the
// netCDF wavelength coordinate follow).
void host_raster3d_set_band_info(HostRaster3d* map, int z, double wavelength_nm, double fwhm_nm);

// What a new cube holds, for the formats that say it (netCDF: the cube
// variable's long_name, standard_name when CF has one, and units): e.g.
// "surface reflectance", "surface_bidirectional_reflectance", "1".  Each
// may be null or empty.  Set before the cube is closed.
void host_raster3d_set_quantity(HostRaster3d* map, const char* long_name, const char* standard_name,
                                const char* units);

// Creates a new rows x cols x depths raster in `target`'s format with the
// georeferencing of its grid; null on failure.  The file appears under
// `name` only when host_raster3d_close() succeeds.
HostRaster3d* host_raster3d_open_new(const char* name, int rows, int cols, int depths,
                                     const OutputSpec& target);
void host_raster3d_size(const HostRaster3d* map, int* rows, int* cols, int* depths);
// Reads a block (x0, y0, z0, nx, ny, nz) as doubles, x fastest, nodata as NaN.
// Returns 0 on success, -1 on failure.
int host_raster3d_read_block(HostRaster3d* map, int x0, int y0, int z0, int nx, int ny, int nz,
                             double* out);
// Puts one cell (buffered; flushed band by band).  Non-finite -> nodata.
int host_raster3d_put_value(HostRaster3d* map, int x, int y, int z, double value);
// Writes a whole depth slice of rows * cols doubles (row-major).
int host_raster3d_write_band(HostRaster3d* map, int z, const double* values);
// How the cells of a raster are laid out in its file.
enum HostInterleave {
    HOST_INTERLEAVE_BAND = 0,
    HOST_INTERLEAVE_LINE = 1,
    HOST_INTERLEAVE_PIXEL = 2
};
int host_raster3d_interleave(const HostRaster3d* map);
// Reads depth slice z as rows * cols floats (row-major), nodata as NaN,
// scale and offset applied: the values of host_raster3d_read_block narrowed
// to float.  A cube stored by line or by pixel is first reordered, by blocks
// of rows across all bands, into a band-sequential temporary file, so each
// band costs one contiguous read.  0 or -1.
int host_raster3d_read_band_f(HostRaster3d* map, int z, float* out);
// Starts reading depth slice z on a thread of its own, so that the next
// host_raster3d_read_band_f of that slice only copies it out while the
// caller has computed and written in the meantime.  One slice is read ahead
// at a time; a read of another slice, closing the raster or a fatal error
// waits for it.  The caller must not use the raster from other threads
// meanwhile.  A failure is reported by the read of that slice.
void host_raster3d_read_ahead(HostRaster3d* map, int z);
// Writes depth slice z of a new raster straight from rows * cols floats;
// non-finite values become nodata.  0 or -1.
int host_raster3d_write_band_f(HostRaster3d* map, int z, const float* values);
// Closes; returns 0 on success, -1 on failure.  A new raster is renamed to
// its final name here.
int host_raster3d_close(HostRaster3d* map);
// Removes a raster with all its side files (the metadata document
// included).  Returns 0 when removed or absent, negative on error.
int host_raster3d_remove(const char* name);

// --------------------------------------------------------- 2-D rasters ---

// Data type of a new 2-D raster, in GDAL's words.
enum HostDataType { HOST_INT32 = 0, HOST_FLOAT32 = 1, HOST_FLOAT64 = 2 };

struct HostRaster2d;  // opaque

bool host_raster2d_find(const char* name);
// Opens for reading.  Fatal when its size or cells differ from the grid's
// (an invalid grid takes any map).
HostRaster2d* host_raster2d_open_old(const char* name, const RasterGrid& grid);
// Creates a new raster of the grid's size and georeferencing; null on
// failure.
HostRaster2d* host_raster2d_open_new(const char* name, HostDataType type, const RasterGrid& grid);
// Reads row `row` as doubles (nodata as NaN); 0 or -1.
int host_raster2d_read_row(HostRaster2d* map, int row, double* out);
// Writes the next row from the top.  Float rows: non-finite -> nodata.
// Integer rows: HOST_INT32_NODATA -> nodata.
int host_raster2d_write_row_f(HostRaster2d* map, const float* row);
int host_raster2d_write_row_i(HostRaster2d* map, const int32_t* row);
// Category labels of an integer raster (written as a raster attribute table
// and category names); call before close.
int host_raster2d_set_categories(HostRaster2d* map, const char* title,
                                 const std::vector<std::pair<int, std::string>>& labels);
// 0 on success, -1 on failure.
int host_raster2d_close(HostRaster2d* map);

constexpr int32_t HOST_INT32_NODATA = INT32_MIN;

// Path of the metadata document that mervane keeps for a map: the map's
// file name followed by ".mervane.json".
std::string host_metadata_document_path(const char* map);

// The files a map occupies: the named file; for an existing raster every
// file the raster library lists for it (header, side files); for a name
// with an ENVI extension the header a new map of that name is written to.
std::vector<std::string> host_map_files(const char* name);

// Fatal early when `name` may not be written: an existing file without
// --overwrite, an existing name that is not a regular file (symbolic link,
// device, pipe), a missing or read-only directory, a read-only format (a
// netCDF name is written when `target` has a format).  `what` names the role
// in the message (e.g. "output").
void host_check_output_path(const char* name, const char* what, const OutputSpec& target);

// Why the raster library may not open the raster file `name`: a file
// beside it that the library would read as its side file (named after it:
// header, auxiliary metadata, world file) is a pipe, socket or device, on
// which it would wait or read without end.  "" when there is none, or when
// `name` is not a regular file.
std::string host_raster_side_file_problem(const char* name);

// ------------------------------------------------------- output commits ---
//
// By default a new raster appears under its name when it is closed.  With
// deferred commits on, a successful close leaves the finished raster under
// its temporary name; host_pending_path() gives that name (so metadata can
// be attached to it) and host_commit_outputs() moves every such raster,
// with its side files and its metadata document, to its name at the end of
// the run.  A fatal error removes them instead, leaving what the names held
// before untouched.  Without --overwrite a commit never replaces an
// existing file: when another process created the name meanwhile, the
// commit fails and only this run's files are removed.
void host_defer_commits(int on);
// Temporary path of a closed, not yet committed raster, or "" when `name`
// has none.
std::string host_pending_path(const char* name);
// Commits every pending raster in the order they were closed; 0 on
// success, -1 on failure (reason in host_last_error(); the rasters not yet
// committed are removed).
int host_commit_outputs();
// Takes a complete plain file (not a raster: no side files, no metadata
// document) that lies under a temporary name `finished` in the folder of
// `name` into the commits: committed at once, or with the other outputs
// when commits are deferred, as one set with them.  0 once `finished` is
// taken (it no longer exists under that name); -1 with host_last_error()
// when it was not taken (it is left to the caller) or its commit failed
// (it is removed).
int host_commit_finished_file(const char* finished, const char* name);

// ----------------------------------------------------------- quick-looks ---

// Writes a PNG quick-look of a reflectance cube: red, green and blue from
// the bands nearest 640, 550 and 470 nm (band metadata), each stretched
// between its 2 % and 98 % values.  0, or -1 with host_last_error().
int host_write_quicklook(const char* cube, const char* png);
// Writes a PNG plot of the spectra of the given (row, col) pixels (0-based)
// of a reflectance cube.  0, or -1 with host_last_error().
int host_write_spectra_plot(const char* cube, const std::vector<std::pair<int, int>>& pixels,
                            const char* png);

// ------------------------------------------------------------ internals ---

// Closes and deletes every output raster still open (used by the fatal path).
void host_internal_abort_rasters();
// Installs the quiet GDAL error handler and registers the drivers (idempotent).
void host_internal_gdal_init();
// Sets the memory bound of the cell buffers of new 3-D rasters (bytes).
void host_internal_set_put_buffer_limit(size_t bytes);
// Sets the memory of one block of rows across all bands used to reorder
// cubes stored by line or by pixel (bytes).
void host_internal_set_row_block_bytes(size_t bytes);
// Sets the memory of the group of bands taken out of one pass over a cube
// of float32 cells stored by pixel in a plain file (bytes; at least a band).
void host_internal_set_band_group_bytes(size_t bytes);
