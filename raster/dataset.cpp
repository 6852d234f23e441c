// Datasets and bands: opening rasters for reading, the scale, offset and
// nodata of their bands, reading 3-D and 2-D rasters, writing 2-D rasters,
// and the raster layer's start-up and cleanup on a fatal error.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace {

// The product readers' openers by stage, and their geolocation.
std::vector<RasterOpener>& openers(RasterOpenerStage stage)
{
    // Built on first use, so an opener that registers itself before main finds the lists ready.
    // The stage is the index and must be 0 or 1.
    static std::vector<RasterOpener> v[2];
    return v[stage];
}

RasterGeolocation& geolocation()
{
    // Handed out by reference: registering assigns through it, and it stays null until then.
    static RasterGeolocation find = nullptr;
    return find;
}

}  // namespace

void raster_register_opener(RasterOpenerStage stage, RasterOpener open)
{
    // Openers are asked in the order they were added, and the first to return a dataset wins.
    openers(stage).push_back(open);
}

namespace {

// Why the last opener refused its product; empty when none did.
thread_local std::string product_refusal;

// The product at `name` from the openers of `stage`: the dataset, or null
// with *refused set when an opener recognised and refused it.
GDALDatasetH open_product(RasterOpenerStage stage, const char* name, std::string* refused)
{
    // The reason is cleared before each call, so one left over from an earlier opener or an
    // earlier open cannot pass for a refusal by this one.
    for (RasterOpener open : openers(stage)) {
        product_refusal.clear();
        GDALDatasetH product = static_cast<GDALDatasetH>(open(name));
        if (product) return product;
        // A refusal ends the search: later openers are not asked. The caller tells it from a
        // product nobody recognised by *refused, which is empty in that case.
        if (!product_refusal.empty()) {
            *refused = product_refusal;
            product_refusal.clear();
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

void raster_refuse_product(const std::string& why)
{
    // The first reason of a call is kept, later ones are dropped. The string belongs to the
    // thread, so an opener must call this on the thread it was called on.
    if (product_refusal.empty()) product_refusal = why;
}

void raster_register_geolocation(RasterGeolocation find)
{
    // There is one finder; registering another replaces it.
    geolocation() = find;
}

bool raster_product_geolocation(const char* path, int rows, int cols, std::vector<double>* lon,
                                std::vector<double>* lat, std::string* source)
{
    // With no finder registered the answer is false and the outputs are left alone.
    return geolocation() && geolocation()(path, rows, cols, lon, lat, source);
}

// Keyed by dataset handle; the vector holds a (scale, offset) pair per band, band 1 at index 0. An
// entry must go when its dataset is closed, see close_read_dataset.
std::map<void*, std::vector<std::pair<double, double>>>& host_internal_product_scaling()
{
    static std::map<void*, std::vector<std::pair<double, double>>> scaling;
    return scaling;
}

// Handles of the datasets that are product views. host_raster3d_open_old takes a handle out again
// when it sets the interleave.
std::set<void*>& host_internal_product_views()
{
    static std::set<void*> views;
    return views;
}

namespace raster_detail {

// The last failure message on this thread, stored by quiet_handler. gdal_reason falls back on it
// when the raster library's own last message is empty.
std::string& gdal_last()
{
    thread_local std::string s;
    return s;
}

}  // namespace raster_detail

namespace {

void CPL_STDCALL quiet_handler(CPLErr level, CPLErrorNum, const char* msg)
{
    // Failures are kept and not printed, since callers report them with the file name. Warnings
    // are printed from verbosity 3 on, and lower levels are dropped.
    if (level >= CE_Failure && msg) gdal_last() = msg;
    if (level == CE_Warning && msg && host_verbosity() >= 3)
        std::fprintf(stderr, "GDAL: %s\n", msg);
}

}  // namespace

namespace raster_detail {

std::string gdal_reason(const char* fallback)
{
    const char* m = CPLGetLastErrorMsg();
    if (m && *m) return m;
    if (!gdal_last().empty()) return gdal_last();
    return fallback;
}

void set_error(const std::string& s)
{
    host_internal_set_error(s);
}

bool path_exists(const std::string& p)
{
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0;
}

std::string lower(std::string s)
{
    // std::tolower is undefined for negative values, which a plain char above 127 may be, hence
    // the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension_of(const std::string& name)
{
    // A dot before the last slash belongs to a directory: "run.1/cube" has no extension, while
    // "run.1/cube.TIF" gives ".tif". The result is in lower case and includes the dot.
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(name.substr(dot));
}

std::string dir_of(const std::string& name)
{
    // "cube.tif" gives ".", "/cube.tif" gives "/", and "/data/cube.tif" gives "/data".
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

std::string base_of(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string replace_ext(const std::string& name, const char* ext)
{
    // Only the length of the extension is used, so its lower-casing does no harm: "a/Cube.TIF"
    // with ".hdr" becomes "a/Cube.hdr". A name without an extension gets the new one appended.
    std::string e = extension_of(name);
    return name.substr(0, name.size() - e.size()) + ext;
}

}  // namespace raster_detail

namespace {

// Checks a name before it reaches GDAL for reading.  Empty on success.
std::string check_input_name(const char* name)
{
    if (!name || !*name) return host_tr("empty map name");
    std::string n = name;
    if (n.size() >= PATH_MAX) return host_tr("name too long");
    struct stat sb;
    // stat follows links, so a link to a regular file passes and a link to a pipe does not.
    if (stat(name, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return host_tr("is a directory, not a raster file");
        // A pipe or a device would block the reader or never end.
        if (!S_ISREG(sb.st_mode)) return host_tr("is not a regular file");
        if (access(name, R_OK) != 0) return std::strerror(errno);
        std::string side = host_raster_side_file_problem(name);
        if (!side.empty()) return side;
    } else if (errno == ENAMETOOLONG ||
               (n.rfind("/vsi", 0) != 0 && n.find(':') == std::string::npos)) {
        return std::strerror(errno);
    }
    return std::string();
}

// The header offset an ENVI dataset's own header file gives (0 when it
// names none).  The raster library's metadata of that name may come from a
// stale auxiliary file beside the data, which does not move the data.
long long envi_header_offset(GDALDatasetH ds)
{
    char** files = GDALGetFileList(ds);
    std::string header;
    // Stops at the first .hdr in the list. If there is none, the empty name fails to open, the
    // reading loop below never runs and the offset is 0.
    for (int i = 0; files && files[i] && header.empty(); ++i) {
        std::string e = extension_of(files[i]);
        std::transform(e.begin(), e.end(), e.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (e == ".hdr") header = files[i];
    }
    CSLDestroy(files);
    std::ifstream in(header);
    std::string line;
    // Headers are short; a bound keeps a hostile one from being read whole.
    for (int n = 0; in && n < 100000 && std::getline(in, line); ++n) {
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const size_t key = lower.find_first_not_of(" \t");
        // The key must be the first thing on its line after blanks; its 13 characters are compared
        // in lower case, so "Header Offset" matches too.
        if (key == std::string::npos || lower.compare(key, 13, "header offset") != 0) continue;
        const size_t eq = lower.find('=', key + 13);
        // Only blanks may stand between the key and the equals sign. "header offset = 128" gives
        // 128, while "header offsets = 128" is passed over.
        if (eq == std::string::npos || lower.find_first_not_of(" \t", key + 13) != eq) continue;
        return std::atoll(lower.c_str() + eq + 1);
    }
    return 0;
}

}  // namespace

namespace raster_detail {

GDALDatasetH open_raster(const char* name, std::string* why)
{
    std::string bad = check_input_name(name);
    if (!bad.empty()) {
        *why = bad;
        return nullptr;
    }
    // Both places gdal_reason looks in are emptied, so that a message from an earlier raster is
    // not reported for this one.
    CPLErrorReset();
    gdal_last().clear();
    // A product whose metadata file names its images and band table.
    std::string refused;
    // Product openers come before the raster library, so a product wins even where the library
    // could open the same file. Its dataset is returned as it is, without the checks further down.
    if (GDALDatasetH product = open_product(RASTER_OPEN_FIRST, name, &refused)) return product;
    if (!refused.empty()) {
        *why = refused;
        return nullptr;
    }
    // Without the verbose flag the library may fail silently when no driver knows the file, and
    // gdal_reason would have only its fallback to give.
    GDALDatasetH ds = GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                 nullptr, nullptr, nullptr);
    if (!ds) {
        *why = gdal_reason(host_tr("not a raster format that can be read"));
        return nullptr;
    }
    if (GDALGetRasterCount(ds) >= 1) {
        // A raw data file cut short reads as zeros without any error from the
        // raster library: compare its size with what the header describes.
        GDALDriverH drv = GDALGetDatasetDriver(ds);
        if (drv && std::strcmp(GDALGetDriverShortName(drv), "ENVI") == 0) {
            const long long offset = envi_header_offset(ds);
            long long cell =
                GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)));
            long long need = 0;
            // Columns * rows * bands * cell size + offset, each step checked for overflow; the
            // first that overflows ends the chain. For 1000 x 1000 cells, 200 bands, 4 bytes and
            // an offset of 512, need is 800000512. A negative offset is refused the same way.
            bool overflow =
                offset < 0 ||
                __builtin_mul_overflow(static_cast<long long>(GDALGetRasterXSize(ds)),
                                       static_cast<long long>(GDALGetRasterYSize(ds)), &need) ||
                __builtin_mul_overflow(need, static_cast<long long>(GDALGetRasterCount(ds)),
                                       &need) ||
                __builtin_mul_overflow(need, cell, &need) ||
                __builtin_add_overflow(need, offset, &need);
            if (overflow) {
                *why = host_tr("the size its header describes is beyond what a file can hold");
                GDALClose(ds);
                return nullptr;
            }
            struct stat sb;
            // Only a file that is too short is refused; extra bytes at the end are accepted. Names
            // that are not regular files on disk skip the comparison.
            if (stat(name, &sb) == 0 && S_ISREG(sb.st_mode) &&
                static_cast<long long>(sb.st_size) < need) {
                *why = host_internal_format(
                    host_tr("the data file holds %lld bytes, its header describes %lld"),
                    static_cast<long long>(sb.st_size), need);
                GDALClose(ds);
                return nullptr;
            }
        }
    }
    // The library opened the file but found no bands at the top level. The dataset stays open
    // while the second stage of openers is asked, and each way out of this block closes it.
    if (GDALGetRasterCount(ds) < 1) {
        // A sensor product whose radiance array needs another view.
        if (GDALDatasetH product = open_product(RASTER_OPEN_NO_BANDS, name, &refused)) {
            GDALClose(ds);
            return product;
        }
        if (!refused.empty()) {
            *why = refused;
            GDALClose(ds);
            return nullptr;
        }
        // The name points into the dataset's own metadata, so the message has to be put together
        // before the dataset is closed.
        const char* sub =
            CSLFetchNameValue(GDALGetMetadata(ds, "SUBDATASETS"), "SUBDATASET_1_NAME");
        *why = sub ? host_internal_format(
                         host_tr("the file holds several rasters; name one of them, e.g. %s"), sub)
                   : std::string(host_tr("the file holds no raster bands"));
        GDALClose(ds);
        return nullptr;
    }
    // Only the type of band 1 is looked at.
    if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)))) {
        // Radiance is real; taking the real part would hide a wrong input.
        *why = host_tr("complex cells are not supported");
        GDALClose(ds);
        return nullptr;
    }
    return ds;
}

}  // namespace raster_detail

namespace {

// Opens a raster for reading; on failure records "<name>: <reason>" as the
// last error and returns null.
GDALDatasetH open_raster_or_record(const char* name)
{
    // Comes first because the drivers and the error handler must be in place before anything is
    // opened. A null name is allowed: it is reported as an empty one.
    host_internal_gdal_init();
    std::string why;
    GDALDatasetH ds = open_raster(name, &why);
    if (!ds) set_error(host_internal_format("%s: %s", name ? name : "", why.c_str()));
    return ds;
}

}  // namespace

namespace raster_detail {

void close_read_dataset(GDALDatasetH ds)
{
    // Both entries go before the close. Once the handle is freed, a later dataset may get the same
    // address and would inherit the scaling or the view mark of this one. For ordinary datasets
    // there is nothing to erase.
    host_internal_product_views().erase(ds);
    host_internal_product_scaling().erase(ds);
    GDALClose(ds);
}

}  // namespace raster_detail

namespace {

// Scale and offset of a band: those a product view was given by its reader
// (host_internal_product_scaling), else the band's own.
void band_scaling(GDALRasterBandH band, double* scale, int* has_scale, double* offset,
                  int* has_offset)
{
    auto& views = host_internal_product_scaling();
    auto it = views.find(GDALGetBandDataset(band));
    const int k = GDALGetBandNumber(band);
    // Bands count from 1, the pairs from 0. A band beyond the end of the list falls through to its
    // own scale and offset.
    if (it != views.end() && k >= 1 && size_t(k) <= it->second.size()) {
        *scale = it->second[size_t(k - 1)].first;
        *offset = it->second[size_t(k - 1)].second;
        *has_scale = *has_offset = 1;
        return;
    }
    *scale = GDALGetRasterScale(band, has_scale);
    *offset = GDALGetRasterOffset(band, has_offset);
}

// Turns the band's nodata value into NaN in `v`, then applies the band's
// scale and offset (stored integers to physical values) where it has them.
void nodata_to_nan(GDALRasterBandH band, double* v, size_t n)
{
    // Nodata is compared before scaling because it is given in stored units. With nodata -9999 and
    // scale 0.0001, a stored 2500 becomes 0.25 and -9999 becomes NaN, which scaling leaves NaN.
    // Scaled first, -9999 would be -0.9999 and no longer match. A NaN nodata needs no replacing.
    int has = 0;
    double nd = GDALGetRasterNoDataValue(band, &has);
    if (has && !std::isnan(nd))
        for (size_t i = 0; i < n; ++i)
            if (v[i] == nd) v[i] = NaN;
    int has_scale = 0, has_offset = 0;
    double scale = 1.0, offset = 0.0;
    band_scaling(band, &scale, &has_scale, &offset, &has_offset);
    if ((has_scale && scale != 1.0) || (has_offset && offset != 0.0)) {
        // A band may carry only one of the two; the other then takes its neutral value.
        if (!has_scale) scale = 1.0;
        if (!has_offset) offset = 0.0;
        for (size_t i = 0; i < n; ++i) v[i] = v[i] * scale + offset;
    }
}

}  // namespace

namespace raster_detail {

int interleave_of(GDALDatasetH ds)
{
    // With a single band the layouts are the same, so it counts as stored by band. So does a
    // missing or unknown INTERLEAVE value.
    if (GDALGetRasterCount(ds) < 2) return HOST_INTERLEAVE_BAND;
    const char* il = GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE");
    if (!il) return HOST_INTERLEAVE_BAND;
    std::string v = lower(il);
    // Takes the names the raster library uses as well as the short ones of ENVI headers.
    if (v == "pixel" || v == "bip") return HOST_INTERLEAVE_PIXEL;
    if (v == "line" || v == "bil") return HOST_INTERLEAVE_LINE;
    return HOST_INTERLEAVE_BAND;
}

// Gathers once what finish_float and finish_double need, so they can convert values without asking
// the band again. The rules are those of nodata_to_nan.
BandConversion conversion_of(GDALRasterBandH band)
{
    BandConversion c;
    int has = 0;
    double nd = GDALGetRasterNoDataValue(band, &has);
    c.has_nodata = has && !std::isnan(nd);
    c.nodata = nd;
    int has_scale = 0, has_offset = 0;
    double scale = 1.0, offset = 0.0;
    band_scaling(band, &scale, &has_scale, &offset, &has_offset);
    c.scaled = (has_scale && scale != 1.0) || (has_offset && offset != 0.0);
    c.scale = has_scale ? scale : 1.0;
    c.offset = has_offset ? offset : 0.0;
    GDALDataType dt = GDALGetRasterDataType(band);
    // Types whose every value a float32 holds exactly. Int32 and Float64 are not among them:
    // 16777217 would turn into 16777216, and a nodata value could then match the wrong cells.
    bool exact = dt == GDT_Float32 || dt == GDT_Byte || dt == GDT_UInt16 || dt == GDT_Int16;
#if GDAL_VERSION_NUM >= 3070000
    exact = exact || dt == GDT_Int8;
#endif
    // Set when cells can be read as float32 with nothing lost and only nodata left to handle.
    c.direct = exact && !c.scaled;
    return c;
}

void finish_float(const BandConversion& c, float* v, size_t n)
{
    // Scale and offset are not applied here, so this suits only conversions marked direct;
    // finish_double does the full work.
    if (!c.has_nodata) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i)
        if (static_cast<double>(v[i]) == c.nodata) v[i] = nan;
}

void finish_double(const BandConversion& c, const double* v, float* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        double x = v[i];
        // Same order as in nodata_to_nan: nodata first, in stored units, then the scaling. The
        // arithmetic stays in double and is narrowed to float once, at the end.
        if (c.has_nodata && x == c.nodata) x = NaN;
        if (c.scaled) x = x * c.scale + c.offset;
        out[i] = static_cast<float>(x);
    }
}

// Holds new 3-D rasters only, from their creation to their close, so that
// host_internal_abort_rasters can reach the unfinished ones. Rasters opened for reading are not
// entered.
std::vector<HostRaster3d*>& open3d()
{
    static std::vector<HostRaster3d*> v;
    return v;
}
// The same for new 2-D rasters: host_raster2d_open_new enters them and host_raster2d_close takes
// them out.
std::vector<HostRaster2d*>& open2d()
{
    static std::vector<HostRaster2d*> v;
    return v;
}

}  // namespace raster_detail

void host_internal_gdal_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    GDALAllRegister();
    // Replaces the library's default handler, which prints each message to stderr.
    CPLSetErrorHandler(quiet_handler);
}

namespace {

// Registered before main whenever the raster layer is part of the program.
[[maybe_unused]] const bool raster_hooks_registered =
    (host_internal_set_raster_hooks(host_internal_gdal_init, host_internal_abort_rasters), true);

}  // namespace

void host_internal_abort_rasters()
{
    // Bands still being read ahead are waited for: the raster library must
    // not be torn down under them as the process ends.
    while (!reading_ahead().empty()) join_ahead(reading_ahead().back());
    abort_all(open3d());
    abort_all(open2d());
    for (Pending& p : pending()) {
        discard_new(p.file);
        unguard(p.file);
    }
    pending().clear();
}

bool host_raster3d_find(const char* name)
{
    // True means the raster passed all the checks of open_raster, not merely that a file exists.
    // On false the reason is left as the last error.
    GDALDatasetH ds = open_raster_or_record(name);
    if (!ds) return false;
    close_read_dataset(ds);
    return true;
}

HostRaster3d* host_raster3d_open_old(const char* name)
{
    GDALDatasetH ds = open_raster_or_record(name);
    if (!ds) return nullptr;
    HostRaster3d* m = new HostRaster3d;
    m->ds = ds;
    m->rows = GDALGetRasterYSize(ds);
    m->cols = GDALGetRasterXSize(ds);
    m->depths = GDALGetRasterCount(ds);
    m->file.name = name;
    m->interleave = interleave_of(ds);
    // erase returns how many entries it removed, so this is true only for a product view. Its mark
    // is used up here, while its scaling entry has to stay until the close because reads look it
    // up.
    if (host_internal_product_views().erase(ds)) m->interleave = HOST_INTERLEAVE_PIXEL;
    return m;
}

void host_raster3d_size(const HostRaster3d* map, int* rows, int* cols, int* depths)
{
    // Any of the three pointers may be null, and a null raster has size 0.
    if (rows) *rows = map ? map->rows : 0;
    if (cols) *cols = map ? map->cols : 0;
    if (depths) *depths = map ? map->depths : 0;
}

int host_raster3d_read_block(HostRaster3d* map, int x0, int y0, int z0, int nx, int ny, int nz,
                             double* out)
{
    if (!map || !map->ds || !out || nx <= 0 || ny <= 0 || nz <= 0 || x0 < 0 || y0 < 0 || z0 < 0 ||
        x0 + nx > map->cols || y0 + ny > map->rows || z0 + nz > map->depths) {
        set_error(host_tr("block outside the raster"));
        return -1;
    }
    // The block is laid out band after band, each by rows: cell (i, j) of band k is at k * nx * ny
    // + j * nx + i. With nx 4 and ny 3 the second band starts at index 12. The caller provides nx
    // * ny * nz doubles.
    size_t plane = size_t(nx) * size_t(ny);
    for (int k = 0; k < nz; ++k) {
        GDALRasterBandH band = GDALGetRasterBand(map->ds, z0 + k + 1);
        double* dst = out + plane * size_t(k);
        CPLErrorReset();
        if (GDALRasterIO(band, GF_Read, x0, y0, nx, ny, dst, nx, ny, GDT_Float64, 0, 0) !=
            CE_None) {
            set_error(host_internal_format("%s: %s", map->file.name.c_str(),
                                           gdal_reason(host_tr("read error")).c_str()));
            return -1;
        }
        // Done band by band, since each band may have its own nodata, scale and offset. After a
        // read error the bands before it are already in the output.
        nodata_to_nan(band, dst, plane);
    }
    return 0;
}

int host_raster3d_interleave(const HostRaster3d* map)
{
    return map ? map->interleave : HOST_INTERLEAVE_BAND;
}

namespace {

int remove_map(const char* name)
{
    // Nothing to remove is not an error. Likewise, a name that does not exist goes straight on to
    // its metadata document.
    if (!name || !*name) return 0;
    std::string n = name;
    struct stat sb;
    int rc = 0;
    if (stat(name, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) {
            set_error(host_internal_format(host_tr("%s: is a directory, not a raster file"), name));
            return -1;
        }
        std::string why;
        // Opening it proves that it is a raster and also yields the list of files that belong to
        // it. The names are copied and the dataset closed before anything is deleted.
        GDALDatasetH ds = open_raster(name, &why);
        if (!ds) {
            // Never delete a file that is not a raster.
            set_error(host_internal_format(host_tr("%s: not removed: %s"), name, why.c_str()));
            return -1;
        }
        char** files = GDALGetFileList(ds);
        std::vector<std::string> list;
        for (char** p = files; p && *p; ++p) list.push_back(*p);
        CSLDestroy(files);
        GDALClose(ds);
        // Some of these may be in the library's list already; the second unlink then gives ENOENT,
        // which is not counted as a failure.
        list.push_back(n);
        list.push_back(n + ".aux.xml");
        list.push_back(n + LONLAT_SUFFIX);
        for (const std::string& f : list) {
            // A file that cannot be deleted does not stop the rest. The result is -1, and the last
            // error names the file that failed last.
            if (unlink(f.c_str()) != 0 && errno != ENOENT) {
                set_error(host_internal_format("%s: %s", f.c_str(), std::strerror(errno)));
                rc = -1;
            }
        }
    }
    // Reached even when the raster itself is missing or a file could not be deleted, but not when
    // the name was refused above.
    std::string doc = host_metadata_document_path(name);
    if (unlink(doc.c_str()) != 0 && errno != ENOENT) {
        set_error(host_internal_format("%s: %s", doc.c_str(), std::strerror(errno)));
        rc = -1;
    }
    return rc;
}

}  // namespace

int host_raster3d_remove(const char* name)
{
    return remove_map(name);
}

bool host_raster2d_find(const char* name)
{
    return host_raster3d_find(name);
}

HostRaster2d* host_raster2d_open_old(const char* name, const RasterGrid& g)
{
    GDALDatasetH ds = open_raster_or_record(name);
    if (!ds) return nullptr;
    int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    // Without a valid region, neither the size nor the position is compared.
    if (g.valid && (rows != g.rows || cols != g.cols)) {
        GDALClose(ds);
        host_fatal(
            host_tr(
                "Raster map <%s> has %d rows x %d columns but the region has %d rows x %d columns"),
            name, rows, cols, g.rows, g.cols);
    }
    if (g.valid) {
        std::string why = georeferencing_mismatch(ds, g);
        if (!why.empty()) {
            GDALClose(ds);
            host_fatal(host_tr("Raster map <%s> does not cover the cells of the cube: %s"), name,
                       why.c_str());
        }
    }
    if (GDALGetRasterCount(ds) > 1) {
        // Read before the close because the message still needs it.
        const int n = GDALGetRasterCount(ds);
        GDALClose(ds);
        host_fatal(host_tr("Raster map <%s> has %d bands; a 2-D map holds one (name one band of "
                           "it as vrt://%s?bands=N)"),
                   name, n, name);
    }
    HostRaster2d* m = new HostRaster2d;
    m->ds = ds;
    m->band = GDALGetRasterBand(ds, 1);
    m->rows = rows;
    m->cols = cols;
    m->file.name = name;
    return m;
}

HostRaster2d* host_raster2d_open_new(const char* name, HostDataType type, const RasterGrid& g)
{
    host_internal_gdal_init();
    if (!g.valid) {
        set_error(host_tr("no region is set for a new raster"));
        return nullptr;
    }
    if (!name || !*name) {
        set_error(host_tr("empty map name"));
        return nullptr;
    }
    // Rows given in sensor geometry may go onto a map grid.
    const HostGlt* glt = glt_for(g, g.rows, g.cols);
    // Two sizes are in play with a table: the file has the map grid's rows and columns, while the
    // raster object below keeps those of the sensor, which is what callers write row by row.
    const RasterGrid file_grid = glt ? glt_grid(*glt) : g;
    Format fmt = format_for(name, 1, file_grid.rows, file_grid.cols);
    GDALDataType dt = type == HOST_INT32     ? GDT_Int32
                      : type == HOST_FLOAT32 ? GDT_Float32
                                             : GDT_Float64;
    NewFile file;
    GDALDatasetH ds = create_new(name, fmt, file_grid.cols, file_grid.rows, 1, dt, file);
    if (!ds) return nullptr;
    HostRaster2d* m = new HostRaster2d;
    m->ds = ds;
    m->is_new = true;
    m->envi = fmt.envi;
    m->type = type;
    m->file = std::move(file);
    m->rows = g.rows;
    m->cols = g.cols;
    m->band = GDALGetRasterBand(m->ds, 1);
    // Integer cells cannot hold NaN, so an integer map marks empty cells with a reserved value.
    GDALSetRasterNoDataValue(m->band, type == HOST_INT32 ? double(HOST_INT32_NODATA) : NaN);
    apply_georeferencing(m->ds, file_grid.rows, file_grid.cols, m->file, file_grid);
    if (glt) {
        m->glt = g.glt;
        m->sensor_cells.assign(size_t(m->rows) * size_t(m->cols), NaN);
    }
    open2d().push_back(m);
    return m;
}

int host_raster2d_read_row(HostRaster2d* m, int row, double* out)
{
    // Rows may be read in any order, unlike writing. The output takes one double per column.
    if (!m || !m->ds || !out || row < 0 || row >= m->rows) return -1;
    CPLErrorReset();
    if (GDALRasterIO(m->band, GF_Read, 0, row, m->cols, 1, out, m->cols, 1, GDT_Float64, 0, 0) !=
        CE_None) {
        set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                       gdal_reason(host_tr("read error")).c_str()));
        return -1;
    }
    nodata_to_nan(m->band, out, size_t(m->cols));
    return 0;
}

namespace {

int write_row(HostRaster2d* m, const void* data, GDALDataType dt)
{
    // Rows are written strictly from the top: next_row is the only position and moves on only
    // after a success. A call after the last row returns -1.
    if (!m || !m->is_new || !m->ds || m->next_row >= m->rows) return -1;
    if (m->glt) {
        // Kept until the close puts the whole map through the table.
        double* out = m->sensor_cells.data() + size_t(m->next_row) * size_t(m->cols);
        // Double holds each int32 and float value exactly, so one buffer serves all map types.
        for (int i = 0; i < m->cols; ++i)
            out[i] = dt == GDT_Int32     ? double(static_cast<const int32_t*>(data)[i])
                     : dt == GDT_Float32 ? double(static_cast<const float*>(data)[i])
                                         : static_cast<const double*>(data)[i];
        ++m->next_row;
        return 0;
    }
    CPLErrorReset();
    if (GDALRasterIO(m->band, GF_Write, 0, m->next_row, m->cols, 1, const_cast<void*>(data),
                     m->cols, 1, dt, 0, 0) != CE_None) {
        // Makes host_raster2d_close skip the remaining work and finish the file as failed, even if
        // the caller ignores this result.
        m->failed = true;
        set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                       gdal_reason(host_tr("write error")).c_str()));
        return -1;
    }
    ++m->next_row;
    return 0;
}

}  // namespace

int host_raster2d_write_row_f(HostRaster2d* m, const float* row)
{
    if (!m || !row) return -1;
    if (m->type == HOST_INT32) {
        std::vector<int32_t> v(m->cols);
        for (int i = 0; i < m->cols; ++i) {
            float x = row[i];
            // Converting a float outside the int32 range is undefined, so such values and
            // non-finite ones become nodata. The limits are the largest floats below 2^31 in size
            // and are themselves excluded. The cast cuts toward zero: 3.9 gives 3, -3.9 gives -3.
            v[i] = (std::isfinite(x) && x > -2147483520.0f && x < 2147483520.0f)
                       ? int32_t(x)
                       : HOST_INT32_NODATA;
        }
        return write_row(m, v.data(), GDT_Int32);
    }
    // A copy, as the caller's row must not change. Infinities become NaN too, so a float map has a
    // single kind of empty cell.
    std::vector<float> v(row, row + m->cols);
    for (float& x : v)
        if (!std::isfinite(x)) x = std::numeric_limits<float>::quiet_NaN();
    return write_row(m, v.data(), GDT_Float32);
}

int host_raster2d_write_row_i(HostRaster2d* m, const int32_t* row)
{
    if (!m || !row) return -1;
    // The caller's nodata value is also the one an integer map uses, so the row goes out
    // unchanged.
    if (m->type == HOST_INT32) return write_row(m, row, GDT_Int32);
    std::vector<double> v(m->cols);
    // Widened to double and not to float, which would already round integers beyond 2^24.
    for (int i = 0; i < m->cols; ++i) v[i] = row[i] == HOST_INT32_NODATA ? NaN : double(row[i]);
    return write_row(m, v.data(), GDT_Float64);
}

int host_raster2d_set_categories(HostRaster2d* m, const char* title,
                                 const std::vector<std::pair<int, std::string>>& labels)
{
    if (!m || !m->is_new) return -1;
    // Only kept here; write_categories puts them into the file at the close, and only if every row
    // was written. A second call replaces the first.
    m->cat_title = title ? title : "";
    m->cats = labels;
    return 0;
}

namespace {

// The kept sensor-geometry cells of a map on a map grid, written through
// its table; an integer map's empty cells take its nodata value.
bool write_through_glt(HostRaster2d* m)
{
    const HostGlt& glt = *m->glt;
    std::vector<double> cells(glt.cell.size());
    const double nodata = m->type == HOST_INT32 ? double(HOST_INT32_NODATA) : NaN;
    // NaN has no integer equivalent, so empty sensor cells must become the nodata value before the
    // library converts the doubles to int32.
    if (m->type == HOST_INT32)
        for (double& v : m->sensor_cells)
            if (!std::isfinite(v)) v = nodata;
    host_glt_resample(glt, m->sensor_cells.data(), cells.data(), nodata);
    CPLErrorReset();
    if (GDALRasterIO(m->band, GF_Write, 0, 0, glt.cols, glt.rows, cells.data(), glt.cols, glt.rows,
                     GDT_Float64, 0, 0) == CE_None)
        return true;
    set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                   gdal_reason(host_tr("write error")).c_str()));
    return false;
}

void write_categories(HostRaster2d* m)
{
    if (!m->cat_title.empty()) GDALSetDescription(m->band, m->cat_title.c_str());
    if (m->cats.empty()) return;
    std::vector<std::pair<int, std::string>> cats = m->cats;
    // Sorted by code, so the first entry is the smallest and the last the largest, which the test
    // for category names below depends on.
    std::sort(cats.begin(), cats.end());
    GDALRasterAttributeTableH rat = GDALCreateRasterAttributeTable();
    GDALRATCreateColumn(rat, "Value", GFT_Integer, GFU_MinMax);
    GDALRATCreateColumn(rat, "Label", GFT_String, GFU_Name);
    GDALRATSetRowCount(rat, static_cast<int>(cats.size()));
    for (size_t i = 0; i < cats.size(); ++i) {
        GDALRATSetValueAsInt(rat, static_cast<int>(i), 0, cats[i].first);
        GDALRATSetValueAsString(rat, static_cast<int>(i), 1, cats[i].second.c_str());
    }
    GDALSetDefaultRAT(m->band, rat);
    // The band keeps its own copy of the table, so this one is freed here.
    GDALDestroyRasterAttributeTable(rat);
    // Category names index the values 0..max; only for small non-negative codes.
    int maxv = cats.back().first;
    if (cats.front().first >= 0 && maxv <= 65535) {
        // Codes 1 and 3 give four names: empty, the label of 1, empty, the label of 3. A negative
        // code would index before the start, and the upper limit keeps the list to at most 65536
        // names. Of labels with the same code, the last in sorted order stays.
        std::vector<std::string> names(size_t(maxv) + 1);
        for (const auto& c : cats) names[size_t(c.first)] = c.second;
        std::vector<char*> list;
        list.reserve(names.size() + 1);
        // The pointers lead into the strings of names, which must not be changed or resized until
        // the call below. The library expects a null pointer at the end.
        for (std::string& s : names) list.push_back(s.data());
        list.push_back(nullptr);
        GDALSetRasterCategoryNames(m->band, list.data());
    }
}

}  // namespace

int host_raster2d_close(HostRaster2d* m)
{
    if (!m) return -1;
    int ok = 1;
    if (m->is_new) {
        // Rows never written hold nodata.
        if (!m->failed && m->next_row < m->rows) {
            // Goes through the float writer, which turns NaN into nodata for integer maps and
            // fills the kept sensor cells for maps with a table. It therefore has to come before
            // write_through_glt, which reads those cells.
            std::vector<float> nan(m->cols, std::numeric_limits<float>::quiet_NaN());
            while (m->next_row < m->rows && !m->failed) host_raster2d_write_row_f(m, nan.data());
        }
        if (ok && !m->failed && m->glt && !write_through_glt(m)) m->failed = true;
        if (m->failed) ok = 0;
        if (ok) write_categories(m);
        // Called for failed maps too, with ok false. Its own result decides the return value, as
        // finishing the file can still fail.
        ok = finish_new(m->ds, m->file, m->envi, ok != 0) ? 1 : 0;
        // Taken off the list before the delete, so that a later abort does not touch freed memory.
        forget(open2d(), m);
    } else if (m->ds) {
        close_read_dataset(m->ds);
    }
    delete m;
    return ok ? 0 : -1;
}

int64_t host_bound_raster_cache(int64_t bytes)
{
    const int64_t before = GDALGetCacheMax64();
    // Only ever lowers the cache. With a limit of 1 GiB and 256 MiB asked for, it returns 1 GiB to
    // be restored later; with a limit of 128 MiB it changes nothing and returns -1, which
    // host_restore_raster_cache ignores.
    if (before <= bytes) return -1;
    GDALSetCacheMax64(bytes);
    return before;
}

void host_restore_raster_cache(int64_t previous)
{
    if (previous >= 0) GDALSetCacheMax64(previous);
}

namespace {

// The first entry beside the raster file `n` that is named after it (its
// stem and a dot: the header, auxiliary metadata, world file, overviews the
// raster library looks for) and is a pipe, socket or device, or "".  The
// library would open it as a side file and wait on it, or read without end.
// The metadata document is mervane's to read and check.
std::string special_side_file(const std::string& n)
{
    const std::string dir = dir_of(n), base = base_of(n);
    const std::string document = base_of(host_metadata_document_path(n.c_str()));
    // For "cube.tif" the stem is "cube.", which matches "cube.hdr" and "cube.tif.aux.xml" but not
    // "cube2.hdr".
    const std::string stem = base.substr(0, base.size() - extension_of(base).size()) + ".";
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be listed counts as having no such file.
    if (!d) return std::string();
    std::string found;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, stem.c_str(), stem.size()) != 0 || base == e->d_name ||
            document == e->d_name)
            continue;
        // Keeps the form the caller used: "cube.tif" leads to "cube.hdr" without "./", and
        // "/cube.tif" to "/cube.hdr" without a second slash.
        const std::string path =
            (dir == "." && n.find('/') == std::string::npos ? std::string()
                                                            : (dir == "/" ? dir : dir + "/")) +
            e->d_name;
        struct stat sb;
        // stat follows links, so a link to a pipe is found as well. A link that leads nowhere
        // fails the stat and is passed over.
        if (stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

std::string host_raster_side_file_problem(const char* name)
{
    struct stat sb;
    // A missing name, or one that is not a regular file, gives an empty answer: that is not a side
    // file problem, and check_input_name reports it in its own words.
    if (!name || stat(name, &sb) != 0 || !S_ISREG(sb.st_mode)) return std::string();
    std::string side = special_side_file(name);
    if (side.empty()) return side;
    return host_internal_format(
        host_tr("its side file <%s> is not a regular file (a pipe, socket or device)"),
        side.c_str());
}
