// Cube bands and 2-D maps as float arrays.
#include "raster/maps.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"

namespace {

// The 2-D operations go through the run's grid, which must have the cube's
// size; a mismatch would read or write the wrong cells.
void check_region(const RasterGrid& region, int rows, int cols, const char* name)
{
    // Only a valid grid is compared; an invalid one passes, so the caller's rows and cols then
    // stand unchecked. The callers use the grid right after this check and rely on host_fatal not
    // returning.
    if (region.valid && (region.rows != rows || region.cols != cols))
        host_fatal(_("Current region (%d rows x %d cols) does not match the cube (%d rows x %d "
                     "cols) for <%s>"),
                   region.rows, region.cols, rows, cols, name);
}

}  // namespace

// Looks the map up first, then reads it row by row as doubles, narrows them to float and replaces
// the NaN cells in one last pass.
std::vector<float> load_raster2d(const char* name, const RasterGrid& grid, int rows, int cols,
                                 float fill)
{
    // Both factors are widened before multiplying: 50000 x 50000 cells is 2.5e9, more than a
    // 32-bit int holds.
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::vector<float> out(npix);
    // The lookup works on a private copy of the name.
    std::string copy(name ? name : "");
    if (!host_raster2d_find(copy.c_str())) {
        // A file that exists but cannot be read is an error, not a missing map.
        if (!copy.empty() && host_path_kind(copy.c_str()) != HOST_PATH_NONE)
            host_fatal(_("Cannot open raster map <%s>: %s"), name, host_last_error());
        // This path returns before check_region, so a missing map gives rows * cols fill values
        // whatever the grid's size.
        host_warning(_("2-D raster <%s> not found; using fill value %.4f"), name,
                     static_cast<double>(fill));
        for (auto& v : out) v = fill;
        return out;
    }
    check_region(grid, rows, cols, name);
    HostRaster2d* map = host_raster2d_open_old(copy.c_str(), grid);
    if (!map) host_fatal(_("Cannot open raster map <%s>: %s"), name, host_last_error());
    // One row buffer serves all rows. NaN survives the narrowing to float, which the fill pass
    // below depends on.
    std::vector<double> row(static_cast<size_t>(cols));
    for (int r = 0; r < rows; ++r) {
        if (host_raster2d_read_row(map, r, row.data()) != 0)
            host_fatal(_("Cannot read row %d of raster map <%s>: %s"), r, name, host_last_error());
        float* dst = out.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);
        for (int c = 0; c < cols; ++c) dst[c] = static_cast<float>(row[static_cast<size_t>(c)]);
    }
    if (host_raster2d_close(map) != 0)
        host_fatal(_("Cannot close raster map <%s>: %s"), name, host_last_error());
    int filled = 0;
    // Only NaN is replaced; an infinity read from the map stays. If fill is itself NaN the cells
    // stay NaN but are still counted.
    for (auto& v : out)
        if (std::isnan(v)) {
            v = fill;
            ++filled;
        }
    if (filled > 0)
        host_verbose_message(_("Filled %d NaN pixels in <%s> with %.4f"), filled, name,
                             static_cast<double>(fill));
    return out;
}

// Each row goes through a buffer, so replacing non-finite values leaves the caller's array
// untouched.
void write_raster2d(const char* name, const RasterGrid& grid, const float* data, int rows, int cols)
{
    check_region(grid, rows, cols, name);
    HostRaster2d* map = host_raster2d_open_new(name, HOST_FLOAT32, grid);
    if (!map) host_fatal(_("Cannot create raster map <%s>: %s"), name, host_last_error());
    std::vector<float> row(static_cast<size_t>(cols));
    const float null = std::nanf("");
    for (int r = 0; r < rows; ++r) {
        const float* src = data + static_cast<size_t>(r) * static_cast<size_t>(cols);
        for (int c = 0; c < cols; ++c)
            row[static_cast<size_t>(c)] = std::isfinite(src[c]) ? src[c] : null;
        if (host_raster2d_write_row_f(map, row.data()) != 0)
            host_fatal(_("Cannot write row %d of raster map <%s>: %s"), r, name, host_last_error());
    }
    // A failing close is as fatal as a failing row, so a normal return means that every step
    // reported success.
    if (host_raster2d_close(map) != 0)
        host_fatal(_("Cannot close raster map <%s>: %s"), name, host_last_error());
}

void write_band_to_rast3d(HostRaster3d* map, const float* data, int rows, int cols, int z,
                          double null_value)
{
    int rc;
    if (std::isnan(null_value)) {
        // Nodata is NaN: the band goes out straight from the caller's array.
        rc = host_raster3d_write_band_f(map, z, data);
    } else {
        // The buffer is double so that null_value goes out exactly as given, even where a float
        // could not hold it; widening the data loses nothing.
        const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
        std::vector<double> buffer(npix);
        for (size_t i = 0; i < npix; ++i)
            buffer[i] = std::isfinite(data[i]) ? static_cast<double>(data[i]) : null_value;
        rc = host_raster3d_write_band(map, z, buffer.data());
    }
    // z counts from 0 and the message from 1: a failure at z = 0 names band 1.
    if (rc != 0)
        host_fatal(_("Cannot write band %d of the 3D raster: %s"), z + 1, host_last_error());
}

void extract_z_slice(HostRaster3d* map, int z, int rows, int cols, double* /*scratch*/, float* out)
{
    if (host_raster3d_read_band_f(map, z, out) != 0)
        host_fatal(_("Cannot read band %d of the 3D raster: %s"), z + 1, host_last_error());
    // The counter is signed because older OpenMP versions accept no unsigned loop variable, and 64
    // bits wide for large slices. Each iteration touches only its own cell, so the threads need no
    // locking.
    const auto npix = static_cast<int64_t>(rows) * static_cast<int64_t>(cols);
    const float nan = std::nanf("");
#pragma omp parallel for schedule(static)
    // The negated test also catches NaN, which fails every comparison: 0, -0.2 and NaN all become
    // NaN, while 0.01 stays.
    for (int64_t i = 0; i < npix; ++i)
        if (!(out[i] > 0.0f)) out[i] = nan;
}

void load_bands_from_cube(HostRaster3d* map, const int* list, int nb, int rows, int cols,
                          float scale, float* const* out)
{
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    const float nan = std::nanf("");
    // Filling everything first is what lets the null-map return below leave defined output.
    for (int k = 0; k < nb; ++k)
        for (size_t i = 0; i < npix; ++i) out[k][i] = nan;
    if (!map) return;
    for (int k = 0; k < nb; ++k) {
        extract_z_slice(map, list[k], rows, cols, nullptr, out[k]);
        // Scaling follows the slice's test for positive values, so that test sees the numbers as
        // read: with scale 0.1, 25 becomes 2.5 and a cell read as 0 is already NaN and stays so.
        if (!(scale == 1.0f))
            for (size_t i = 0; i < npix; ++i) out[k][i] *= scale;
    }
}
