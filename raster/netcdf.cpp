// netCDF cubes, written through the raster library's multidimensional
// interface, with the band wavelengths and the longitude/latitude of outputs
// in sensor geometry.
#include <ctime>

#include <netcdf.h>

#include "raster/raster_internal.h"

using namespace raster_detail;

namespace {

// Longitude and latitude (y, x) of the raster's grid cells as auxiliary
// coordinate variables "lon" and "lat" of a netCDF cube; false, with a
// warning, when they cannot be read or written.
bool add_netcdf_lonlat(GDALGroupH root, GDALDimensionH yx[2], const HostRaster3d* m,
                       const char* name)
{
    // v[0] receives the longitudes and v[1] the latitudes, the order in which the loop below
    // writes them; source is text about their origin, kept as an attribute of both.
    std::vector<double> v[2];
    std::string source;
    bool ok =
        raster_product_geolocation(m->grid.geoloc.c_str(), m->rows, m->cols, &v[0], &v[1], &source);
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    // The loop ends at the first failure, so a failed "lon" means "lat" is not attempted.
    for (int k = 0; ok && k < 2; ++k) {
        GDALMDArrayH a = GDALGroupCreateMDArray(root, k == 0 ? "lon" : "lat", 2, yx, f64, nullptr);
        GUInt64 start[2] = {0, 0};
        size_t count[2] = {size_t(m->rows), size_t(m->cols)};
        // The no-data value is set before the cells are written. A null array makes ok false here,
        // and the continue below then ends the loop.
        ok = a && GDALMDArraySetNoDataValueAsDouble(a, NaN) &&
             GDALMDArrayWrite(a, start, count, nullptr, nullptr, f64, v[k].data(), nullptr, 0);
        if (!a) continue;
        for (auto [key, value] : {std::pair<const char*, std::string>{
                                      "standard_name", k == 0 ? "longitude" : "latitude"},
                                  {"units", k == 0 ? "degrees_east" : "degrees_north"},
                                  {"source", source}})
            if (GDALAttributeH at = GDALMDArrayCreateAttribute(a, key, 0, nullptr, str, nullptr)) {
                // A failed attribute does not change ok: the coordinates remain usable without it.
                GDALAttributeWriteString(at, value.c_str());
                GDALAttributeRelease(at);
            }
        GDALMDArrayRelease(a);
    }
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(str);
    // Failure costs only the geolocation: the caller stores the false result in nc_lonlat, and
    // finish_netcdf then leaves "lon lat" out of the cube's coordinates.
    if (!ok)
        host_warning(host_tr("%s: the longitude/latitude of the input's cells cannot be "
                             "written; the output has no geolocation"),
                     name);
    return ok;
}

}  // namespace

namespace raster_detail {

// Creates the file under a temporary name with its dimensions, coordinates and an empty cube
// variable. On success m->nc_var stays open for nc_write_band until finish_netcdf releases it; on
// failure the result is null.
GDALDatasetH create_netcdf(HostRaster3d* m, const CubeFormat& fmt, const char* name)
{
    GDALDriverH drv = GDALGetDriverByName("netCDF");
    if (!drv) {
        set_error(
            host_internal_format(host_tr("%s: the %s driver is not available"), name, "netCDF"));
        return nullptr;
    }
    // This fills in m->file, whose tmpname is created below. After it succeeds, each failure path
    // has to call discard_new and unguard before returning.
    if (!reserve_new_file(name, false, m->file)) return nullptr;
    // Clears any earlier GDAL error so that it cannot be taken for the reason of this call's
    // failure.
    CPLErrorReset();
    GDALDatasetH ds = GDALCreateMultiDimensional(drv, m->file.tmpname.c_str(), nullptr, nullptr);
    if (!ds) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the file")).c_str()));
        discard_new(m->file);
        unguard(m->file);
        return nullptr;
    }
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    // The order wavelength, y, x is relied on elsewhere: nc_write_band addresses a band by the
    // first index, add_netcdf_lonlat gets y and x as &dims[1], and finish_netcdf takes dims[0] as
    // the band axis.
    GDALDimensionH dims[3] = {
        GDALGroupCreateDimension(root, "wavelength", "SPECTRAL", nullptr, GUInt64(m->depths),
                                 nullptr),
        GDALGroupCreateDimension(root, "y", "HORIZONTAL_Y", nullptr, GUInt64(m->rows), nullptr),
        GDALGroupCreateDimension(root, "x", "HORIZONTAL_X", nullptr, GUInt64(m->cols), nullptr)};
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH cell = GDALExtendedDataTypeCreate(fmt.dt);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    // Takes over the attribute handle and releases it. A null handle is ignored, so an attribute
    // that cannot be created does not fail the cube.
    auto write_attr = [](GDALAttributeH a, const std::string& value) {
        if (a) {
            GDALAttributeWriteString(a, value.c_str());
            GDALAttributeRelease(a);
        }
    };
    auto array_text = [&](GDALMDArrayH a, const char* key, const std::string& value) {
        write_attr(GDALMDArrayCreateAttribute(a, key, 0, nullptr, str, nullptr), value);
    };
    write_attr(GDALGroupCreateAttribute(root, "Conventions", 0, nullptr, str, nullptr), "CF-1.8");
    // Coordinates of the cell centres.
    const RasterGrid& g = m->grid;
    // One x per column and one y per row can describe only an unrotated grid, hence the test that
    // both rotation terms, gt[2] and gt[4], are zero.
    const bool geo = g.valid && g.rows == m->rows && g.cols == m->cols && g.has_gt &&
                     g.gt[2] == 0 && g.gt[4] == 0;
    OGRSpatialReferenceH srs = nullptr;
    bool geographic = false;
    std::string linear_units = "m";
    if (geo && !g.wkt.empty()) {
        srs = OSRNewSpatialReference(nullptr);
        // The import takes a char** and may advance the pointer, so it gets a temporary
        // one-element array; the text in g.wkt is not modified.
        if (OSRImportFromWkt(srs, std::vector<char*>{const_cast<char*>(g.wkt.c_str())}.data()) !=
            OGRERR_NONE) {
            // With unreadable WKT the cube is still written: x and y are then labelled as
            // projection coordinates in metres and no grid mapping is attached.
            OSRDestroySpatialReference(srs);
            srs = nullptr;
        } else {
            // Keeps x as longitude or easting even where the CRS definition puts latitude first,
            // matching the x and y arrays written below.
            OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
            geographic = OSRIsGeographic(srs);
            char* unit = nullptr;
            const double to_metre = OSRGetLinearUnits(srs, &unit);
            // CF units may carry a factor: a grid in international feet gets "0.3048 m". The
            // unit's name is not used, and its string belongs to srs, so it is not freed.
            if (to_metre != 1.0) linear_units = host_internal_format("%.9g m", to_metre);
        }
    }
    if (geo) {
        for (int axis = 0; axis < 2; ++axis) {
            // Axis 0 is x, along the columns and dims[2]; axis 1 is y, along the rows and dims[1].
            const int n = axis == 0 ? m->cols : m->rows;
            GDALMDArrayH a = GDALGroupCreateMDArray(root, axis == 0 ? "x" : "y", 1,
                                                    &dims[axis == 0 ? 2 : 1], f64, nullptr);
            if (!a) continue;
            std::vector<double> v(static_cast<size_t>(n));
            // The geotransform gives cell corners, so half a cell is added: with gt[0] = 500000
            // and gt[1] = 30 the first x values are 500015 and 500045. A negative gt[5] makes y
            // fall from row to row.
            for (int i = 0; i < n; ++i)
                v[size_t(i)] =
                    axis == 0 ? g.gt[0] + (i + 0.5) * g.gt[1] : g.gt[3] + (i + 0.5) * g.gt[5];
            GUInt64 start = 0;
            size_t count = size_t(n);
            GDALMDArrayWrite(a, &start, &count, nullptr, nullptr, f64, v.data(), nullptr, 0);
            // CF names the axes of a projected grid by projection and those
            // of a geographic one by longitude and latitude.
            array_text(a, "standard_name",
                       geographic
                           ? (axis == 0 ? "longitude" : "latitude")
                           : (axis == 0 ? "projection_x_coordinate" : "projection_y_coordinate"));
            array_text(a, "long_name",
                       geographic ? (axis == 0 ? "longitude" : "latitude")
                                  : (axis == 0 ? "x coordinate of projection"
                                               : "y coordinate of projection"));
            array_text(a, "units",
                       geographic ? (axis == 0 ? "degrees_east" : "degrees_north") : linear_units);
            GDALMDArrayRelease(a);
        }
    }
    // A cube in sensor geometry: longitude and latitude of every cell as
    // auxiliary coordinate variables.
    const bool lonlat = !geo && g.valid && g.rows == m->rows && g.cols == m->cols &&
                        !g.geoloc.empty() && add_netcdf_lonlat(root, &dims[1], m, name);
    // Works on a copy because "variable=" is an option of this code, not of the driver, and must
    // be taken out before the rest is passed on.
    std::vector<std::string> opts = fmt.options;
    std::string var = "reflectance";
    for (auto it = opts.begin(); it != opts.end();)
        if (lower(it->substr(0, 9)) == "variable=") {
            // The prefix matches in any case and is 9 characters long, so "VARIABLE=rad" names the
            // variable "rad". If the option is repeated, the last one wins.
            var = it->substr(9);
            it = opts.erase(it);
        } else {
            ++it;
        }
    // The driver expects a null-terminated list of C strings. The pointers refer into opts, which
    // must not change until the variable has been created.
    std::vector<const char*> o;
    for (const std::string& x : opts) o.push_back(x.c_str());
    o.push_back(nullptr);
    m->nc_name = var;
    m->nc_var =
        GDALGroupCreateMDArray(root, var.c_str(), 3, dims, cell, const_cast<char**>(o.data()));
    if (m->nc_var) {
        // Integer cubes are packed: a stored 2500 reads as 0.25. The no-data value is in stored
        // units, before scaling.
        if (fmt.dt == GDT_Int16) {
            GDALMDArraySetNoDataValueAsDouble(m->nc_var, INT16_NODATA);
            GDALMDArraySetScale(m->nc_var, 0.0001);
            GDALMDArraySetOffset(m->nc_var, 0.0);
        } else {
            GDALMDArraySetNoDataValueAsDouble(m->nc_var, NaN);
        }
        // The grid mapping variable with its CF parameters and the WKT.
        if (srs) GDALMDArraySetSpatialRef(m->nc_var, srs);
        m->nc_lonlat = lonlat;
    }
    // These handles are released whether or not the variable was created, which is why its failure
    // is tested only afterwards. Releasing a handle does not remove the object from the file.
    if (srs) OSRDestroySpatialReference(srs);
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(cell);
    GDALExtendedDataTypeRelease(str);
    for (GDALDimensionH d : dims) GDALDimensionRelease(d);
    GDALGroupRelease(root);
    if (!m->nc_var) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the variable")).c_str()));
        // The dataset is closed before its temporary file is discarded, so that GDAL no longer has
        // it open.
        GDALClose(ds);
        discard_new(m->file);
        unguard(m->file);
        return nullptr;
    }
    return ds;
}

// Adds the band coordinates and descriptive attributes, then releases the cube variable. It needs
// m->nc_var set and m->ds open, and must come after the last nc_write_band. The dataset itself is
// left open.
void finish_netcdf(HostRaster3d* m)
{
    GDALGroupH root = GDALDatasetGetRootGroup(m->ds);
    GDALDimensionH* dims = nullptr;
    size_t nd = 0;
    dims = GDALMDArrayGetDimensions(m->nc_var, &nd);
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    // One known wavelength is enough; bands without one are written as NaN below. An empty list
    // counts as none.
    bool have_wl =
        std::any_of(m->band_wl.begin(), m->band_wl.end(), [](double v) { return v > 0; });
    if (have_wl && nd == 3) {
        // The first pass writes "wavelength", which shares its dimension's name and so becomes a
        // coordinate variable; the second writes "fwhm", which readers find only through the
        // "coordinates" attribute set below.
        for (int k = 0; k < 2; ++k) {
            GDALMDArrayH a = GDALGroupCreateMDArray(root, k == 0 ? "wavelength" : "fwhm", 1,
                                                    &dims[0], f64, nullptr);
            if (!a) continue;
            const std::vector<double>& src = k == 0 ? m->band_wl : m->band_fwhm;
            // Changes a copy, so the zero, negative or NaN entries turned into NaN here keep their
            // values in m.
            std::vector<double> v(src);
            for (double& x : v)
                if (!(x > 0)) x = NaN;
            GUInt64 start = 0;
            // The write covers as many entries as the vector holds, so each list must match the
            // length of the wavelength dimension.
            size_t count = v.size();
            GDALMDArrayWrite(a, &start, &count, nullptr, nullptr, f64, v.data(), nullptr, 0);
            for (auto [key, value] : {std::pair<const char*, const char*>{"units", "nm"},
                                      {"long_name", k == 0 ? "band centre wavelength"
                                                           : "band full width at half maximum"}}) {
                GDALAttributeH at = GDALMDArrayCreateAttribute(a, key, 0, nullptr, str, nullptr);
                if (at) {
                    GDALAttributeWriteString(at, value);
                    GDALAttributeRelease(at);
                }
            }
            if (k == 0) {
                GDALAttributeH at =
                    GDALMDArrayCreateAttribute(a, "standard_name", 0, nullptr, str, nullptr);
                if (at) {
                    GDALAttributeWriteString(at, "radiation_wavelength");
                    GDALAttributeRelease(at);
                }
            }
            GDALMDArrayRelease(a);
        }
    }
    // What the cube holds, and the band widths (and positions) as its
    // auxiliary coordinates, so readers show them beside it rather than as
    // data of their own.
    auto text = [&](GDALAttributeH a, const std::string& value) {
        if (a) {
            GDALAttributeWriteString(a, value.c_str());
            GDALAttributeRelease(a);
        }
    };
    // An empty value writes no attribute at all, so descriptions that were not set leave no blank
    // entries in the file.
    auto var_text = [&](const char* key, const std::string& value) {
        if (!value.empty())
            text(GDALMDArrayCreateAttribute(m->nc_var, key, 0, nullptr, str, nullptr), value);
    };
    var_text("long_name", m->long_name);
    var_text("standard_name", m->standard_name);
    var_text("units", m->units);
    // Gives "fwhm lon lat", "fwhm", "lon lat" or an empty string, which var_text skips. The
    // wavelength is not listed because its name already ties it to the dimension.
    std::string coords = have_wl && nd == 3 ? "fwhm" : "";
    if (m->nc_lonlat) coords += coords.empty() ? "lon lat" : " lon lat";
    var_text("coordinates", coords);
    // The file's own description.
    auto global = [&](const char* key, const std::string& value) {
        text(GDALGroupCreateAttribute(root, key, 0, nullptr, str, nullptr), value);
    };
    const std::string what =
        m->long_name.empty() ? std::string("hyperspectral cube") : m->long_name;
    global("title", what + " (korvex)");
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    // gmtime gives UTC, which the trailing Z declares. With a four-digit year the text takes 20
    // characters, well within the buffer.
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    const std::string command = host_recreate_command();
    global("history", std::string(when) + ": " + (command.empty() ? "korvex" : command));
    global("source", std::string("korvex ") + host_version() +
                         ": atmospheric correction of hyperspectral radiance with its own 6SV "
                         "radiative transfer");
    global("references",
           "Vermote, E. F. et al. (1997), Second Simulation of the Satellite Signal in the "
           "Solar Spectrum, 6S: an overview, IEEE Trans. Geosci. Remote Sens. 35(3), 675-686; "
           "Kotchenova, S. Y. et al. (2006), Validation of a vector version of the 6S "
           "radiative transfer code for atmospheric correction of satellite data, Appl. Opt. "
           "45(26), 6762-6774");
    // Releases the dimension handles and the array that holds them, which GDAL allocated.
    GDALReleaseDimensions(dims, nd);
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(str);
    GDALGroupRelease(root);
    // An open handle can keep the file in use, so the variable is released before the dataset is
    // closed; the null pointer marks that no more bands can be written.
    GDALMDArrayRelease(m->nc_var);
    m->nc_var = nullptr;
}

// Finds the grid mapping variable through the attribute of the cube variable var, renames it to
// "crs" and updates the attribute. It edits the file through the netCDF library, so GDAL must have
// closed it first. A cube without a grid mapping counts as success.
bool name_grid_mapping_crs(const std::string& path, const std::string& var)
{
    int nc = 0;
    if (nc_open(path.c_str(), NC_WRITE, &nc) != NC_NOERR) return false;
    int v = 0, g = 0;
    size_t len = 0;
    bool ok = nc_inq_varid(nc, var.c_str(), &v) == NC_NOERR;
    std::string mapping;
    if (ok && nc_inq_attlen(nc, v, "grid_mapping", &len) == NC_NOERR && len > 0) {
        // netCDF text attributes carry a length and need no terminating zero, so the string is
        // sized from the inquiry.
        mapping.assign(len, '\0');
        ok = nc_get_att_text(nc, v, "grid_mapping", mapping.data()) == NC_NOERR;
        if (ok && mapping != "crs") {
            nc_redef(nc);  // classic files; netCDF-4 needs none
            // The chain stops at the first failure, so the attribute is changed only once the
            // variable has its new name. The rename fails if another variable is already called
            // "crs".
            ok = nc_inq_varid(nc, mapping.c_str(), &g) == NC_NOERR &&
                 nc_rename_var(nc, g, "crs") == NC_NOERR &&
                 nc_put_att_text(nc, v, "grid_mapping", 3, "crs") == NC_NOERR;
        }
    }
    // The close comes first in the test so that it runs even after an earlier failure; its own
    // failure counts too, since pending changes may be written only then.
    return nc_close(nc) == NC_NOERR && ok;
}

// Writes one band, z counting from 0, from rows * cols contiguous values of type dt. It works only
// between create_netcdf and finish_netcdf, while m->nc_var is open.
bool nc_write_band(HostRaster3d* m, int z, const void* values, GDALDataType dt)
{
    // For z = 5 in a cube of 100 rows and 200 columns this selects the 20000 cells starting at (5,
    // 0, 0).
    GUInt64 start[3] = {GUInt64(z), 0, 0};
    size_t count[3] = {1, size_t(m->rows), size_t(m->cols)};
    // dt describes the caller's buffer, and GDAL converts it to the variable's type. The scale set
    // on integer cubes is not applied in writing, so values for them must already be in stored
    // units.
    GDALExtendedDataTypeH t = GDALExtendedDataTypeCreate(dt);
    CPLErrorReset();
    bool ok = GDALMDArrayWrite(m->nc_var, start, count, nullptr, nullptr, t, values, nullptr, 0);
    GDALExtendedDataTypeRelease(t);
    return ok;
}

}  // namespace raster_detail
