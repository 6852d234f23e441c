// New 3-D rasters: creating them, buffering and writing their bands, and
// closing them.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace {

// Upper bound of the memory held by the cell buffers of one new 3-D raster.
size_t put_buffer_bytes = size_t(256) << 20;

// The band wavelengths and widths of an ENVI cube go into its header, where
// readers look for them.  The raster library also keeps what it knows of
// the cube in a side file (".aux.xml"), although the header then holds all
// of it: band names, wavelengths, widths and their unit, the null value,
// gains and offsets.  Written out now and removed, the side file is not
// written again at the close.  A cube in sensor geometry keeps it: its
// reference to the longitude/latitude file has no place in the header.
void envi_header_bands(HostRaster3d* m)
{
    auto list = [](const std::vector<double>& v) {
        std::string s = "{";
        for (size_t i = 0; i < v.size(); ++i)
            s += (i ? ", " : "") + host_internal_format("%.6g", v[i] > 0 ? v[i] : 0.0);
        return s + "}";
    };
    auto any = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double x) { return x > 0; });
    };
    if (any(m->band_wl)) {
        GDALSetMetadataItem(m->ds, "wavelength", list(m->band_wl).c_str(), "ENVI");
        GDALSetMetadataItem(m->ds, "wavelength_units", "Nanometers", "ENVI");
        if (any(m->band_fwhm))
            GDALSetMetadataItem(m->ds, "fwhm", list(m->band_fwhm).c_str(), "ENVI");
    }
    if (GDALGetMetadata(m->ds, "GEOLOCATION")) return;
    GDALFlushCache(m->ds);
    unlink((m->file.tmpname + ".aux.xml").c_str());
}

}  // namespace

void host_internal_set_put_buffer_limit(size_t bytes)
{
    put_buffer_bytes = bytes;
}

void host_raster3d_set_band_info(HostRaster3d* m, int z, double wl_nm, double fwhm_nm)
{
    if (!m || !m->is_new || z < 0 || z >= m->depths) return;
    // Six significant digits, as in the band descriptions.
    auto rounded = [](double v) {
        return v > 0 ? std::strtod(host_internal_format("%.6g", v).c_str(), nullptr) : 0.0;
    };
    m->band_wl[size_t(z)] = rounded(wl_nm);
    m->band_fwhm[size_t(z)] = rounded(fwhm_nm);
    if (m->netcdf || !(wl_nm > 0)) return;
    GDALRasterBandH band = GDALGetRasterBand(m->ds, z + 1);
    GDALSetDescription(band, host_internal_format("%.6g nm", wl_nm).c_str());
    GDALSetMetadataItem(band, "wavelength", host_internal_format("%.6g", wl_nm).c_str(), nullptr);
    if (fwhm_nm > 0)
        GDALSetMetadataItem(band, "fwhm", host_internal_format("%.6g", fwhm_nm).c_str(), nullptr);
    GDALSetMetadataItem(band, "wavelength_units", "nm", nullptr);
}

void host_raster3d_set_quantity(HostRaster3d* m, const char* long_name, const char* standard_name,
                                const char* units)
{
    if (!m || !m->is_new) return;
    m->long_name = long_name ? long_name : "";
    m->standard_name = standard_name ? standard_name : "";
    m->units = units ? units : "";
}

HostRaster3d* host_raster3d_open_new(const char* name, int rows, int cols, int depths,
                                     const OutputSpec& target)
{
    host_internal_gdal_init();
    if (!name || !*name || rows <= 0 || cols <= 0 || depths <= 0) {
        set_error(host_tr("invalid name or size for a new 3D raster"));
        return nullptr;
    }
    // Bands given in sensor geometry may go onto a map grid.
    const HostGlt* glt = glt_for(target.grid, rows, cols);
    if (glt) {
        rows = glt->rows;
        cols = glt->cols;
    }
    CubeFormat fmt = cube_format_for(name, depths, rows, cols, target.format);
    if (!fmt.problem.empty()) {
        set_error(fmt.problem);
        return nullptr;
    }
    HostRaster3d* m = new HostRaster3d;
    m->is_new = true;
    m->rows = rows;
    m->cols = cols;
    m->depths = depths;
    m->type = fmt.type;
    m->grid = glt ? glt_grid(*glt) : target.grid;
    if (glt) m->glt = target.grid.glt;
    m->band_wl.assign(size_t(depths), 0.0);
    m->band_fwhm.assign(size_t(depths), 0.0);
    if (fmt.netcdf) {
        m->netcdf = true;
        m->ds = create_netcdf(m, fmt, name);
        if (!m->ds) {
            delete m;
            return nullptr;
        }
    } else {
        Format f{fmt.driver.c_str(), fmt.options, fmt.envi};
        NewFile file;
        GDALDatasetH ds = create_new(name, f, cols, rows, depths, fmt.dt, file);
        if (!ds) {
            delete m;
            return nullptr;
        }
        m->ds = ds;
        m->envi = fmt.envi;
        m->cog = fmt.cog;
        m->cog_options = fmt.cog_options;
        m->file = std::move(file);
        for (int b = 1; b <= depths; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(m->ds, b);
            if (fmt.dt == GDT_Int16) {
                GDALSetRasterNoDataValue(band, INT16_NODATA);
                GDALSetRasterScale(band, 0.0001);
                GDALSetRasterOffset(band, 0.0);
            } else {
                GDALSetRasterNoDataValue(band, NaN);
            }
        }
        apply_georeferencing(m->ds, rows, cols, m->file, m->grid);
        m->interleave = interleave_of(m->ds);
    }
    m->buf.resize(depths);
    m->filled.assign(depths, 0);
    m->written.assign(depths, 0);
    open3d().push_back(m);
    return m;
}

namespace {

// Counts bytes given to a new cube's file; past a few tens of megabytes the
// disk starts writing them while the next bands are computed, so the sync
// at the end waits for little.  Bands kept in memory until the close are
// not in the file yet.
void written_out(HostRaster3d* m, size_t bytes)
{
    constexpr size_t every = size_t(64) << 20;
    if (m->spill_mem || m->spill_fd >= 0 || m->netcdf) return;
    m->unsynced += bytes;
    if (m->unsynced < every) return;
    m->unsynced = 0;
    if (m->writeback_fd < 0)
        m->writeback_fd = open(m->file.tmpname.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    start_writeback(m->writeback_fd);
}

// Whether a new cube's bands go straight into its plain file.
bool raw_output(HostRaster3d* m)
{
    return m->envi && m->type == HOST_CUBE_FLOAT32 && m->spill_fd < 0 && !m->spill_mem &&
           (m->interleave == HOST_INTERLEAVE_BAND || m->interleave == HOST_INTERLEAVE_LINE) &&
           open_raw_bands(m, O_WRONLY);
}

// Writes rows * cols floats as band z of the dataset.  The array is passed
// as it is unless it holds a non-finite value other than the plain NaN;
// then those parts go through a small copy with NaN in their place.  A
// failed write of the plain file sets *sys_err to its errno.
bool write_floats(HostRaster3d* m, int z, const float* values, int* sys_err)
{
    const size_t cols = size_t(m->cols);
    if (m->netcdf) {
        const size_t plane = size_t(m->rows) * cols;
        if (m->type == HOST_CUBE_INT16) {
            std::vector<int16_t> cells(plane);
            for (size_t i = 0; i < plane; ++i) cells[i] = to_int16(values[i]);
            return nc_write_band(m, z, cells.data(), GDT_Int16);
        }
        std::vector<float> copy(values, values + plane);
        for (float& v : copy)
            if (!std::isfinite(v)) v = std::numeric_limits<float>::quiet_NaN();
        return nc_write_band(m, z, copy.data(), GDT_Float32);
    }
    // A new ENVI cube of float32 cells stored by band or by line: the band
    // is written straight into its place in the file, past the raster library.
    const bool raw = raw_output(m);
    GDALRasterBandH band = GDALGetRasterBand(m->ds, z + 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t nan_bits;
    std::memcpy(&nan_bits, &nan, sizeof nan_bits);
    // Whether every value is finite or the plain NaN, on all threads.  Such
    // a band goes to a plain file in one piece; others, and bands given to
    // the raster library (the order of its blocks in the file depends on
    // it), in parts of a few rows, through a copy where needed.
    const auto plane = static_cast<int64_t>(size_t(m->rows) * cols);
    int dirty = 0;
#pragma omp parallel for schedule(static) reduction(| : dirty)
    for (int64_t i = 0; i < plane; ++i) {
        uint32_t b;
        std::memcpy(&b, values + i, sizeof b);
        dirty |= (b & 0x7f800000u) == 0x7f800000u && b != nan_bits;
    }
    const bool clean = dirty == 0;
    const int step =
        clean && raw
            ? m->rows
            : static_cast<int>(std::max<size_t>(1, (size_t(1) << 16) / std::max<size_t>(cols, 1)));
    std::vector<float> copy;
    for (int y0 = 0; y0 < m->rows; y0 += step) {
        const int ny = std::min(step, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        const float* src = values + size_t(y0) * cols;
        if (m->type == HOST_CUBE_INT16) {
            std::vector<int16_t> cells(n);
            for (size_t i = 0; i < n; ++i) cells[i] = to_int16(src[i]);
            CPLErrorReset();
            if (GDALRasterIO(band, GF_Write, 0, y0, m->cols, ny, cells.data(), m->cols, ny,
                             GDT_Int16, 0, 0) != CE_None)
                return false;
            continue;
        }
        if (!clean) {
            copy.assign(src, src + n);
            for (float& v : copy)
                if (!std::isfinite(v)) v = nan;
            src = copy.data();
        }
        if (raw) {
            if (!raw_band_rows(m, z, y0, ny, const_cast<float*>(src), true)) {
                *sys_err = errno ? errno : EIO;
                return false;
            }
            continue;
        }
        CPLErrorReset();
        if (GDALRasterIO(band, GF_Write, 0, y0, m->cols, ny, const_cast<float*>(src), m->cols, ny,
                         GDT_Float32, 0, 0) != CE_None)
            return false;
    }
    return true;
}

}  // namespace

int host_raster3d_write_band_f(HostRaster3d* m, int z, const float* values)
{
    if (!m || !m->is_new || !m->ds || z < 0 || z >= m->depths || !values) return -1;
    std::vector<float> mapped;
    if (m->glt) {
        mapped.resize(m->glt->cell.size());
        host_glt_resample(*m->glt, values, mapped.data(), std::numeric_limits<float>::quiet_NaN());
        values = mapped.data();
    }
    if (!m->buf[size_t(z)].empty()) {
        std::vector<double>().swap(m->buf[size_t(z)]);
        m->filled[size_t(z)] = 0;
        m->order.erase(std::remove(m->order.begin(), m->order.end(), z), m->order.end());
    }
    const size_t plane = size_t(m->rows) * size_t(m->cols);
    // Cubes stored by pixel, or by line in a file the bands cannot go to
    // straight, gather their bands in a side file first.
    if (m->interleave != HOST_INTERLEAVE_BAND && !m->spill_tried && !raw_output(m)) {
        m->spill_tried = true;
        open_output_spill(m);
    }
    bool ok = true;
    if (m->spill_mem) {
        put_spill_band(m, z, values);
    } else if (m->spill_fd >= 0) {
        std::vector<float> copy(values, values + plane);
        for (float& v : copy)
            if (!std::isfinite(v)) v = std::numeric_limits<float>::quiet_NaN();
        ok = pwrite_all(m->spill_fd, copy.data(), plane * sizeof(float),
                        static_cast<off_t>(plane * size_t(z) * sizeof(float)));
        if (!ok)
            set_error(host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
    } else {
        int sys_err = 0;
        ok = write_floats(m, z, values, &sys_err);
        if (!ok)
            set_error(host_internal_format(
                "%s: %s", m->file.name.c_str(),
                sys_err ? std::strerror(sys_err) : gdal_reason(host_tr("write error")).c_str()));
    }
    if (!ok) {
        m->failed = true;
        return -1;
    }
    m->written[size_t(z)] = 1;
    written_out(m, plane * sizeof(float));
    return 0;
}

namespace {

int flush_slice(HostRaster3d* m, int z)
{
    std::vector<double>& b = m->buf[z];
    if (b.empty()) return 0;
    for (double& v : b)
        if (!std::isfinite(v)) v = NaN;
    CPLErrorReset();
    CPLErr e = CE_None;
    if (m->type == HOST_CUBE_INT16) {
        std::vector<int16_t> cells(b.size());
        for (size_t i = 0; i < b.size(); ++i) cells[i] = to_int16(b[i]);
        if (m->netcdf)
            e = nc_write_band(m, z, cells.data(), GDT_Int16) ? CE_None : CE_Failure;
        else
            e = GDALRasterIO(GDALGetRasterBand(m->ds, z + 1), GF_Write, 0, 0, m->cols, m->rows,
                             cells.data(), m->cols, m->rows, GDT_Int16, 0, 0);
    } else if (m->netcdf) {
        e = nc_write_band(m, z, b.data(), GDT_Float64) ? CE_None : CE_Failure;
    } else {
        e = GDALRasterIO(GDALGetRasterBand(m->ds, z + 1), GF_Write, 0, 0, m->cols, m->rows,
                         b.data(), m->cols, m->rows, GDT_Float64, 0, 0);
    }
    std::vector<double>().swap(b);
    m->filled[z] = 0;
    m->order.erase(std::remove(m->order.begin(), m->order.end(), z), m->order.end());
    if (e != CE_None) {
        m->failed = true;
        set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                       gdal_reason(host_tr("write error")).c_str()));
        return -1;
    }
    m->written[z] = 1;
    return 0;
}

}  // namespace

int host_raster3d_put_value(HostRaster3d* m, int x, int y, int z, double value)
{
    if (!m || !m->is_new || !m->ds || x < 0 || y < 0 || z < 0 || x >= m->cols || y >= m->rows ||
        z >= m->depths)
        return -1;
    // A map-grid cell may show several sensor cells or none: such a raster
    // takes whole bands.
    if (m->glt) {
        set_error(host_internal_format(
            host_tr("%s: a raster on a map grid is written band by band"), m->file.name.c_str()));
        return -1;
    }
    std::vector<double>& b = m->buf[z];
    size_t plane = size_t(m->rows) * size_t(m->cols);
    if (b.empty()) {
        // Keep the buffers within bounds: write out the oldest slices.
        while (!m->order.empty() &&
               (m->order.size() + 1) * plane * sizeof(double) > put_buffer_bytes)
            if (flush_slice(m, m->order.front()) != 0) return -1;
        b.assign(plane, NaN);
        if (m->written[z]) {
            // The slice was written before: continue from what the file holds.
            if (GDALRasterIO(GDALGetRasterBand(m->ds, z + 1), GF_Read, 0, 0, m->cols, m->rows,
                             b.data(), m->cols, m->rows, GDT_Float64, 0, 0) != CE_None) {
                m->failed = true;
                return -1;
            }
        }
        m->order.push_back(z);
    }
    b[size_t(y) * m->cols + x] = value;
    // A slice whose every cell was put is written at once.
    if (++m->filled[z] >= plane) return flush_slice(m, z);
    return 0;
}

int host_raster3d_write_band(HostRaster3d* m, int z, const double* values)
{
    if (!m || !m->is_new || !m->ds || z < 0 || z >= m->depths || !values) return -1;
    size_t plane = size_t(m->rows) * size_t(m->cols);
    if (m->glt) {
        m->buf[z].resize(plane);
        host_glt_resample(*m->glt, values, m->buf[z].data(), NaN);
    } else {
        m->buf[z].assign(values, values + plane);
    }
    if (std::find(m->order.begin(), m->order.end(), z) == m->order.end()) m->order.push_back(z);
    return flush_slice(m, z);
}

int host_raster3d_close(HostRaster3d* m)
{
    if (!m) return -1;
    join_ahead(m);
    int ok = 1;
    if (m->is_new) {
        if ((m->spill_fd >= 0 || m->spill_mem) && !m->failed) {
            // Cells put one at a time go to the file first, then the side file's bands.
            for (int z = 0; z < m->depths && !m->failed; ++z)
                if (!m->buf[size_t(z)].empty() && flush_slice(m, z) != 0) ok = 0;
            if (!m->failed && !drain_spill(m)) m->failed = true;
        }
        for (int z = 0; z < m->depths && !m->failed; ++z) {
            if (!m->buf[z].empty()) {
                if (flush_slice(m, z) != 0) ok = 0;
            } else if (!m->written[z]) {
                // Slices never written hold nodata.
                m->buf[z].assign(size_t(m->rows) * m->cols, NaN);
                if (flush_slice(m, z) != 0) ok = 0;
            }
        }
        if (m->raw_fd >= 0) {
            if (close(m->raw_fd) != 0 && !m->failed) {
                set_error(
                    host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
                m->failed = true;
            }
            m->raw_fd = -1;
        }
        if (m->failed) ok = 0;
        if (m->netcdf) {
            finish_netcdf(m);
            // Closed here so that its grid mapping can take its name.
            CPLErrorReset();
            GDALClose(m->ds);
            m->ds = nullptr;
            if (CPLGetLastErrorType() >= CE_Failure ||
                !name_grid_mapping_crs(m->file.tmpname, m->nc_name)) {
                set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                               gdal_reason("write error").c_str()));
                ok = 0;
            }
        }
        if (m->cog && ok) ok = make_cog(m) ? 1 : 0;
        if (m->envi && ok) envi_header_bands(m);
        ok = finish_new(m->ds, m->file, m->envi, ok != 0) ? 1 : 0;
        forget(open3d(), m);
    } else if (m->ds) {
        close_read_dataset(m->ds);
    }
    if (m->spill_fd >= 0) close(m->spill_fd);
    if (m->spill_mem) munmap(m->spill_mem, m->spill_bytes);
    if (m->writeback_fd >= 0) close(m->writeback_fd);
    if (m->raw_fd >= 0) close(m->raw_fd);
    if (m->pix_fd >= 0) close(m->pix_fd);
    delete m;
    return ok ? 0 : -1;
}
