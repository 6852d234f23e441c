// Grid and geolocation: the grid new rasters take their size,
// georeferencing and coordinate system from, and the longitude/latitude file
// beside outputs in sensor geometry.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace {

// WKT of longitude/latitude on WGS 84.
std::string wgs84_wkt()
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    // Starts as null so that `CPLFree` is harmless when the import fails before any text is
    // allocated. The function then returns an empty string.
    char* wkt = nullptr;
    std::string s;
    if (OSRImportFromEPSG(srs, 4326) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE)
        s = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    return s;
}

// An output in sensor geometry: the longitude and latitude of its cells go
// to a two-band file beside its temporary file (committed with it, under
// the final name plus LONLAT_SUFFIX), and its GEOLOCATION metadata points
// there by absolute path, so that warping tools (gdalwarp -geoloc) can
// map it.  A failure costs the output only its geolocation, with a warning.
void attach_geolocation(GDALDatasetH ds, const NewFile& file, int rows, int cols,
                        const RasterGrid& grid)
{
    std::vector<double> lon, lat;
    std::string source;
    if (!raster_product_geolocation(grid.geoloc.c_str(), rows, cols, &lon, &lat, &source)) {
        host_warning(host_tr("%s: the longitude/latitude of the input's cells cannot be read; "
                             "the output has no geolocation"),
                     file.name.c_str());
        return;
    }
    const std::string tmp = file.tmpname + LONLAT_SUFFIX;
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    const char* opts[] = {"COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", nullptr};
    // The check after closing looks at the last GDAL error, so an older one must not linger and
    // condemn a good file.
    CPLErrorReset();
    GDALDatasetH out =
        drv ? GDALCreate(drv, tmp.c_str(), cols, rows, 2, GDT_Float64, const_cast<char**>(opts))
            : nullptr;
    bool ok = out != nullptr;
    for (int b = 0; ok && b < 2; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(out, b + 1);
        GDALSetDescription(band, b == 0 ? "longitude" : "latitude");
        GDALSetMetadataItem(band, "units", b == 0 ? "degrees_east" : "degrees_north", nullptr);
        // NaN is declared as no-data, so cells without a position are not taken for real
        // coordinates.
        GDALSetRasterNoDataValue(band, NaN);
        // Writes the band in one call, which reads rows * cols doubles; `lon` and `lat` must hold
        // that many, row by row.
        ok = GDALRasterIO(band, GF_Write, 0, 0, cols, rows, (b == 0 ? lon : lat).data(), cols, rows,
                          GDT_Float64, 0, 0) == CE_None;
    }
    if (out) {
        GDALSetMetadataItem(out, "source", source.c_str(), nullptr);
        // Compressed tiles may reach the disk only at close, so a full disk can show up here
        // first. That is why the error state is read afterwards.
        GDALClose(out);
    }
    ok = ok && CPLGetLastErrorType() < CE_Failure;
    // The directory is resolved, not the file, because the final file need not exist yet. The
    // metadata must hold the final name: the temporary one disappears at commit.
    char* dir = realpath(dir_of(file.name).c_str(), nullptr);
    if (!ok || !dir) {
        if (dir) std::free(dir);
        unlink(tmp.c_str());
        host_warning(host_tr("%s: %s; the output has no geolocation"), tmp.c_str(),
                     gdal_reason(host_tr("cannot write the file")).c_str());
        return;
    }
    // The root directory already ends in a slash. A file in `/data` gets `/data/` before its base
    // name, one in `/` gets just `/`.
    const std::string final_name = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") +
                                   base_of(file.name) + LONLAT_SUFFIX;
    std::free(dir);
    const std::string wkt = wgs84_wkt();
    // Offsets of 0 and steps of 1 say that the side file has one position for each raster cell. X
    // is longitude in band 1 and Y latitude in band 2, matching the write order above.
    for (auto [key, value] : {std::pair<const char*, std::string>{"X_DATASET", final_name},
                              {"X_BAND", "1"},
                              {"Y_DATASET", final_name},
                              {"Y_BAND", "2"},
                              {"PIXEL_OFFSET", "0"},
                              {"LINE_OFFSET", "0"},
                              {"PIXEL_STEP", "1"},
                              {"LINE_STEP", "1"},
                              // Each value is the centre of its cell.
                              {"GEOREFERENCING_CONVENTION", "PIXEL_CENTER"},
                              {"SRS", wkt}})
        GDALSetMetadataItem(ds, key, value.c_str(), "GEOLOCATION");
}

}  // namespace

namespace raster_detail {

// A geotransform takes precedence: the longitude/latitude file is made only for a grid that has
// none but names a geolocation source.
void apply_georeferencing(GDALDatasetH ds, int rows, int cols, const NewFile& file,
                          const RasterGrid& g)
{
    // A raster of another size does not share the grid's cells, so it is left without
    // georeferencing instead of getting a wrong one.
    if (!g.valid || g.rows != rows || g.cols != cols) return;
    if (g.has_gt) GDALSetGeoTransform(ds, const_cast<double*>(g.gt.data()));
    if (!g.wkt.empty()) GDALSetProjection(ds, g.wkt.c_str());
    if (!g.has_gt && !g.geoloc.empty()) attach_geolocation(ds, file, rows, cols, g);
}

// Returns the lookup table only if it was built for a source of exactly this size, otherwise null.
// The table stays owned by `grid`, so the pointer must not outlive the last grid sharing it.
const HostGlt* glt_for(const RasterGrid& grid, int rows, int cols)
{
    const HostGlt* t = grid.glt.get();
    return t && t->src_rows == rows && t->src_cols == cols ? t : nullptr;
}

// Describes the map grid that a lookup table leads to. `geoloc` and `glt` are left unset, so the
// result is handled as an ordinary map grid.
RasterGrid glt_grid(const HostGlt& glt)
{
    RasterGrid g;
    g.rows = glt.rows;
    g.cols = glt.cols;
    // The length of the column step also holds for rotated grids: steps of 3 and 4 give a cell 5
    // wide. The result is in map units, with no conversion to metres.
    g.ew_res = std::hypot(glt.gt[1], glt.gt[4]);
    g.ns_res = std::hypot(glt.gt[2], glt.gt[5]);
    g.valid = true;
    g.has_gt = true;
    g.gt = glt.gt;
    g.wkt = glt.wkt;
    return g;
}

// Returns the first difference found as text for a message, or an empty string. Georeferencing
// absent on either side is not counted as a difference.
std::string georeferencing_mismatch(GDALDatasetH ds, const RasterGrid& g)
{
    double gt[6];
    if (g.has_gt && GDALGetGeoTransform(ds, gt) == CE_None) {
        // The longer cell side scales both tolerances. With 30 m cells, origins may differ by 0.3
        // m and cell sizes by 0.00003 m.
        double cell = std::max(std::hypot(g.gt[1], g.gt[4]), std::hypot(g.gt[2], g.gt[5]));
        // Origins within a hundredth of a cell, cell sizes within a millionth.
        for (int i : {0, 3})
            if (std::fabs(gt[i] - g.gt[i]) > 0.01 * cell)
                return host_internal_format(
                    host_tr("its origin (%.10g, %.10g) differs from the cube's (%.10g, %.10g)"),
                    gt[0], gt[3], g.gt[0], g.gt[3]);
        // The limit is tighter than for the origin because a step error adds up across the raster:
        // a millionth of a cell over 10,000 columns is already a hundredth of a cell.
        for (int i : {1, 2, 4, 5})
            if (std::fabs(gt[i] - g.gt[i]) > 1e-6 * cell)
                return host_internal_format(
                    host_tr("its cell size (%.10g, %.10g) differs from the cube's (%.10g, %.10g)"),
                    gt[1], gt[5], g.gt[1], g.gt[5]);
    }
    const char* wkt = GDALGetProjectionRef(ds);
    if (!g.wkt.empty() && wkt && *wkt) {
        // Text that cannot be parsed gives a null reference, which makes `same` false and shows as
        // "?" in the message.
        OGRSpatialReferenceH a = OSRNewSpatialReference(g.wkt.c_str());
        OGRSpatialReferenceH b = OSRNewSpatialReference(wkt);
        bool same = a && b && OSRIsSame(a, b);
        // The names are copied into strings here because `OSRGetName` returns memory owned by the
        // references, which are destroyed next.
        std::string na = a && OSRGetName(a) ? OSRGetName(a) : "?",
                    nb = b && OSRGetName(b) ? OSRGetName(b) : "?";
        if (a) OSRDestroySpatialReference(a);
        if (b) OSRDestroySpatialReference(b);
        if (!same)
            return host_internal_format(
                host_tr("its coordinate system (%s) differs from the cube's (%s)"), nb.c_str(),
                na.c_str());
    }
    return std::string();
}

}  // namespace raster_detail

// Reads size, georeferencing and cell size from an existing raster. Cell sizes come out in metres
// where the coordinate system allows it; a raster that cannot be opened ends in `host_fatal`.
RasterGrid host_grid_of_map(const char* name)
{
    host_internal_gdal_init();
    std::string why;
    GDALDatasetH ds = open_raster(name, &why);
    if (!ds)
        host_fatal(host_tr("Unable to open raster map <%s>: %s"), name ? name : "", why.c_str());
    RasterGrid g;
    g.rows = GDALGetRasterYSize(ds);
    g.cols = GDALGetRasterXSize(ds);
    // Test `has_gt` before using `gt`, since the contents of `gt` mean nothing when the dataset
    // has no geotransform.
    g.has_gt = GDALGetGeoTransform(ds, g.gt.data()) == CE_None;
    const char* wkt = GDALGetProjectionRef(ds);
    g.wkt = wkt ? wkt : "";
    // Without a geotransform both cell sizes stay 1.
    double ew = 1.0, ns = 1.0;
    if (g.has_gt) {
        ew = std::hypot(g.gt[1], g.gt[4]);
        ns = std::hypot(g.gt[2], g.gt[5]);
        OGRSpatialReferenceH srs = nullptr;
        if (!g.wkt.empty()) {
            srs = OSRNewSpatialReference(nullptr);
            // The import advances `wkt` through the text, which is harmless because `g.wkt`
            // already holds a copy. If it fails, `srs` becomes null and the cell sizes stay in map
            // units.
            if (OSRImportFromWkt(srs, const_cast<char**>(&wkt)) != OGRERR_NONE) {
                OSRDestroySpatialReference(srs);
                srs = nullptr;
            }
        }
        if (srs && OSRIsGeographic(srs)) {
            // Degrees to metres at the scene centre.
            double lat = g.gt[3] + g.gt[4] * 0.5 * g.cols + g.gt[5] * 0.5 * g.rows;
            double phi = lat * 3.141592653589793 / 180.0;
            // Series for the metres in one degree at latitude `phi`. At 60 degrees they give about
            // 111412 m north-south and 55800 m east-west, so a cell of 0.001 degrees measures
            // about 111.4 by 55.8 m.
            double m_lat = 111132.954 - 559.822 * std::cos(2 * phi) + 1.175 * std::cos(4 * phi);
            double m_lon =
                111412.84 * std::cos(phi) - 93.5 * std::cos(3 * phi) + 0.118 * std::cos(5 * phi);
            // The series turns negative for a centre beyond a pole; the absolute value keeps the
            // cell width positive.
            ew *= std::fabs(m_lon);
            ns *= m_lat;
        } else if (srs && OSRIsProjected(srs)) {
            // Gives the metres in one map unit: 1 for metres, 0.3048 for international feet, so a
            // 100 ft cell becomes 30.48 m.
            double to_m = OSRGetLinearUnits(srs, nullptr);
            if (to_m > 0) {
                ew *= to_m;
                ns *= to_m;
            }
        }
        if (srs) OSRDestroySpatialReference(srs);
    }
    g.ew_res = ew;
    g.ns_res = ns;
    g.valid = 1;
    GDALClose(ds);
    // Null outputs ask only whether cell positions can be found. The grid keeps the name, not the
    // arrays, so the input must still be readable when an output attaches its geolocation.
    if (!g.has_gt && raster_product_geolocation(name, g.rows, g.cols, nullptr, nullptr, nullptr))
        g.geoloc = name;
    return g;
}

// Builds a grid from bare numbers. `gt` must hold six values in GDAL order: origin x, column step
// x, row step x, then the same three for y.
RasterGrid host_grid_new(int rows, int cols, const double gt[6], int epsg)
{
    host_internal_gdal_init();
    RasterGrid g;
    g.rows = rows;
    g.cols = cols;
    g.has_gt = true;
    std::copy(gt, gt + 6, g.gt.begin());
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    char* wkt = nullptr;
    // Both objects are released before `host_fatal`; the code below relies on that call not
    // returning.
    if (OSRImportFromEPSG(srs, epsg) != OGRERR_NONE || OSRExportToWkt(srs, &wkt) != OGRERR_NONE) {
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
        host_fatal(host_tr("Unknown coordinate reference system EPSG:%d"), epsg);
    }
    g.wkt = wkt;
    CPLFree(wkt);
    // Systems that are not projected get the factor 1, so their cell sizes stay in the units of
    // `gt`.
    double to_m = OSRIsProjected(srs) ? OSRGetLinearUnits(srs, nullptr) : 1.0;
    // Written as a negated test so that NaN is caught along with zero and negative factors.
    if (!(to_m > 0)) to_m = 1.0;
    OSRDestroySpatialReference(srs);
    g.ew_res = std::hypot(gt[1], gt[4]) * to_m;
    g.ns_res = std::hypot(gt[2], gt[5]) * to_m;
    g.valid = 1;
    return g;
}

namespace {

// The pointer lives in a function-local static, set up on first use, so a reader can be registered
// during static initialisation of another file whatever the order.
RasterGlt& glt_reader()
{
    static RasterGlt find = nullptr;
    return find;
}

}  // namespace

// There is one slot: a later registration replaces the earlier one, and null removes it.
void raster_register_glt(RasterGlt find)
{
    glt_reader() = find;
}

// With no reader registered this returns false and leaves `why` untouched, which callers see as a
// product without a table.
bool raster_product_glt(const char* path, int rows, int cols, HostGlt* glt, std::string* why)
{
    return glt_reader() && glt_reader()(path, rows, cols, glt, why);
}

// Returns an empty string on success and a message otherwise; `grid` is changed only on success.
std::string host_grid_set_glt(RasterGrid& grid, const char* input)
{
    host_internal_gdal_init();
    if (!input || !*input || !grid.valid) return host_tr("grid=glt needs an input cube");
    auto glt = std::make_shared<HostGlt>();
    std::string why;
    // An empty `why` means that no table was found and gets the long explanation, while a filled
    // one is passed on as the specific cause.
    if (!raster_product_glt(input, grid.rows, grid.cols, glt.get(), &why))
        return why.empty()
                   ? host_internal_format(
                         host_tr("grid=glt: <%s> carries no geometry lookup table (glt_x and "
                                 "glt_y in the location group of an orbital netCDF product); "
                                 "without grid= the outputs stay in its sensor geometry"),
                         input)
                   : host_internal_format("grid=glt: %s", why.c_str());
    // Copies of the grid share this one table. The grid's own rows and columns remain those of the
    // input; `glt_grid` gives the map grid.
    grid.glt = std::move(glt);
    return std::string();
}

std::string host_grid_geolocation(const RasterGrid& g)
{
    std::string source;
    // New rasters on a map grid carry no cell longitude/latitude.
    if (g.glt) return source;
    // Null is passed for both arrays because only the description of the source is wanted. It
    // stays empty for grids without geolocation.
    if (g.valid && !g.geoloc.empty())
        raster_product_geolocation(g.geoloc.c_str(), g.rows, g.cols, nullptr, nullptr, &source);
    return source;
}

// Gives the four outer corners in longitude and latitude. Use `out` only when the result is true,
// because a failed corner can leave it partly filled.
bool host_grid_footprint(const RasterGrid& grid, HostFootprint* out)
{
    // Where new rasters lie: the map grid they are written on, if any.
    const RasterGrid g = grid.glt ? glt_grid(*grid.glt) : grid;
    if (!out || !g.valid || !g.has_gt || g.wkt.empty()) return false;
    OGRSpatialReferenceH src = OSRNewSpatialReference(nullptr);
    OGRSpatialReferenceH wgs = OSRNewSpatialReference(nullptr);
    const char* wkt = g.wkt.c_str();
    bool ok = OSRImportFromWkt(src, const_cast<char**>(&wkt)) == OGRERR_NONE &&
              OSRImportFromEPSG(wgs, 4326) == OGRERR_NONE;
    OGRCoordinateTransformationH ct = nullptr;
    if (ok) {
        // Both systems are pinned to x, y order. Otherwise EPSG:4326 would follow its official
        // latitude-first order and `lon` and `lat` would be swapped.
        OSRSetAxisMappingStrategy(src, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(wgs, OAMS_TRADITIONAL_GIS_ORDER);
        ct = OCTNewCoordinateTransformation(src, wgs);
        ok = ct != nullptr;
    }
    // Corner offsets in cells, starting at the origin, going along the first row and then round.
    // They reach 0 and `cols`, so they mark cell edges, not centres.
    const double px[4] = {0, double(g.cols), double(g.cols), 0};
    const double py[4] = {0, 0, double(g.rows), double(g.rows)};
    for (int k = 0; ok && k < 4; ++k) {
        // With origin 500000, 30 m cells and 100 columns, the second corner lies at x = 500000 +
        // 100 * 30 = 503000.
        double x = g.gt[0] + px[k] * g.gt[1] + py[k] * g.gt[2];
        double y = g.gt[3] + px[k] * g.gt[4] + py[k] * g.gt[5];
        // Transforms in place, so `x` and `y` are longitude and latitude afterwards. The first
        // corner that fails ends the loop.
        ok = OCTTransform(ct, 1, &x, &y, nullptr) != 0;
        out->lon[k] = x;
        out->lat[k] = y;
    }
    // Stays 0 when the coordinate system names no EPSG code, so 0 must be read as unknown.
    out->epsg = 0;
    if (ok) {
        const char* name = OSRGetAuthorityName(src, nullptr);
        const char* code = OSRGetAuthorityCode(src, nullptr);
        if (name && code && std::string(name) == "EPSG") out->epsg = std::atoi(code);
        std::copy(g.gt.begin(), g.gt.end(), out->gt);
        out->rows = g.rows;
        out->cols = g.cols;
    }
    if (ct) OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(src);
    OSRDestroySpatialReference(wgs);
    return ok;
}
