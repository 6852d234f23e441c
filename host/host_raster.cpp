// Region and raster access over GDAL.
//
// New rasters are created under a hidden temporary name in the target
// directory ("." + stem + ".part-<host>-<pid>-XXXXXX" + extension, created
// exclusively) and renamed, with their side files, to the requested name
// by a successful close, or at the end of the run when commits are
// deferred.  Every raster still open for writing or waiting for its commit
// is deleted by the fatal-error path; part files of processes that died
// without cleaning up (SIGKILL, power loss) are removed the next time the
// same output is written.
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/host_product_readers.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Upper bound of the memory held by the cell buffers of one new 3-D raster.
size_t put_buffer_bytes = size_t(256) << 20;

struct Region {
    HostRegion2d r{};
    bool has_gt = false;
    double gt[6] = {0, 1, 0, 0, 0, 1};
    std::string wkt;
    // A cube in sensor geometry whose cells carry longitude and latitude:
    // the product they are read from.
    std::string geoloc;
};

Region& region()
{
    static Region g;
    return g;
}

std::string& gdal_last()
{
    thread_local std::string s;
    return s;
}

void CPL_STDCALL quiet_handler(CPLErr level, CPLErrorNum, const char* msg)
{
    if (level >= CE_Failure && msg) gdal_last() = msg;
    if (level == CE_Warning && msg && host_verbosity() >= 3)
        std::fprintf(stderr, "GDAL: %s\n", msg);
}

// The reason of the last GDAL failure, or `fallback`.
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
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension_of(const std::string& name)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(name.substr(dot));
}

std::string dir_of(const std::string& name)
{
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

// The name with its extension replaced by `ext` (".hdr").
std::string replace_ext(const std::string& name, const char* ext)
{
    std::string e = extension_of(name);
    return name.substr(0, name.size() - e.size()) + ext;
}

// Checks a name before it reaches GDAL for reading.  Empty on success.
std::string check_input_name(const char* name)
{
    if (!name || !*name) return host_tr("empty map name");
    std::string n = name;
    if (n.size() >= PATH_MAX) return host_tr("name too long");
    struct stat sb;
    if (stat(name, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return host_tr("is a directory, not a raster file");
        // A pipe or a device would block the reader or never end.
        if (!S_ISREG(sb.st_mode)) return host_tr("is not a regular file");
        if (access(name, R_OK) != 0) return std::strerror(errno);
    } else if (errno == ENAMETOOLONG) {
        return std::strerror(errno);
    } else if (n.rfind("/vsi", 0) != 0 && n.find(':') == std::string::npos) {
        return std::strerror(errno);
    }
    return std::string();
}

GDALDatasetH open_raster(const char* name, std::string* why)
{
    std::string bad = check_input_name(name);
    if (!bad.empty()) {
        *why = bad;
        return nullptr;
    }
    CPLErrorReset();
    gdal_last().clear();
    // A product whose metadata file names its images and band table.
    if (GDALDatasetH product = static_cast<GDALDatasetH>(host_open_xml_product(name)))
        return product;
    if (GDALDatasetH product = static_cast<GDALDatasetH>(host_open_swath_product(name)))
        return product;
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
            const char* off = GDALGetMetadataItem(ds, "header_offset", "ENVI");
            long long offset = off ? std::atoll(off) : 0;
            long long cell =
                GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)));
            long long need = 0;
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
    if (GDALGetRasterCount(ds) < 1) {
        // A sensor product whose radiance array needs another view.
        if (GDALDatasetH product =
                static_cast<GDALDatasetH>(host_internal_open_product(name, nullptr))) {
            GDALClose(ds);
            return product;
        }
        const char* sub =
            CSLFetchNameValue(GDALGetMetadata(ds, "SUBDATASETS"), "SUBDATASET_1_NAME");
        *why = sub ? host_internal_format(
                         host_tr("the file holds several rasters; name one of them, e.g. %s"), sub)
                   : std::string(host_tr("the file holds no raster bands"));
        GDALClose(ds);
        return nullptr;
    }
    if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)))) {
        // Radiance is real; taking the real part would hide a wrong input.
        *why = host_tr("complex cells are not supported");
        GDALClose(ds);
        return nullptr;
    }
    return ds;
}

// Opens a raster for reading; on failure records "<name>: <reason>" as the
// last error and returns null.
GDALDatasetH open_raster_or_record(const char* name)
{
    host_internal_gdal_init();
    std::string why;
    GDALDatasetH ds = open_raster(name, &why);
    if (!ds) set_error(host_internal_format("%s: %s", name ? name : "", why.c_str()));
    return ds;
}

// Formats read but not written: their writers would split a cube into
// separate variables or need a source dataset.
bool read_only_extension(const std::string& e)
{
    for (const char* x : {".nc", ".nc4", ".cdf", ".h5", ".hdf5", ".he5", ".hdf", ".vrt"})
        if (e == x) return true;
    return false;
}

// Driver and creation options for a new raster, by extension; no driver for
// the read-only formats.
struct Format {
    const char* driver;
    std::vector<std::string> options;
    bool envi = false;
};

Format format_for(const std::string& name, int bands, int rows, int cols)
{
    std::string e = extension_of(name);
    if (e == ".img" || e == ".bsq" || e == ".dat") return {"ENVI", {"INTERLEAVE=BSQ"}, true};
    if (e == ".bil") return {"ENVI", {"INTERLEAVE=BIL"}, true};
    if (e == ".bip") return {"ENVI", {"INTERLEAVE=BIP"}, true};
    if (read_only_extension(e)) return {nullptr, {}, false};
    Format f{"GTiff", {"TILED=YES", "BIGTIFF=IF_SAFER"}, false};
    // Tiles of 256 x 256 cells, smaller (multiples of 16) for small rasters.
    auto tile = [](int n) { return std::min(256, (std::max(n, 1) + 15) / 16 * 16); };
    f.options.push_back("BLOCKXSIZE=" + std::to_string(tile(cols)));
    f.options.push_back("BLOCKYSIZE=" + std::to_string(tile(rows)));
    if (bands > 1) f.options.push_back("INTERLEAVE=BAND");
    return f;
}

// Format settings of new cubes (host_raster3d_set_format).
HostCubeFormat cube_settings;
bool cube_settings_set = false;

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

// Sets KEY=VALUE in `opts`, replacing an entry of the same key.
void set_option(std::vector<std::string>& opts, const std::string& kv)
{
    std::string key = lower(kv.substr(0, kv.find('=')));
    for (std::string& o : opts)
        if (lower(o.substr(0, o.find('='))) == key) {
            o = kv;
            return;
        }
    opts.push_back(kv);
}

CubeFormat cube_format_for(const std::string& name, int bands, int rows, int cols)
{
    CubeFormat f;
    if (!cube_settings_set) {
        Format legacy = format_for(name, bands, rows, cols);
        if (!legacy.driver) {
            f.problem = host_internal_format(
                host_tr("%s: this format is read only; write .tif or .img files"), name.c_str());
            return f;
        }
        f.driver = legacy.driver;
        f.options = legacy.options;
        f.envi = legacy.envi;
        return f;
    }
    const HostCubeFormat& st = cube_settings;
    f.type = st.type;
    f.dt = st.type == HOST_CUBE_INT16     ? GDT_Int16
           : st.type == HOST_CUBE_FLOAT32 ? GDT_Float32
                                          : GDT_Float64;
    std::string e = extension_of(name);
    std::string fmt = lower(st.format);
    if (fmt.empty()) {
        if (e.empty() || e == ".tif" || e == ".tiff")
            fmt = "gtiff";
        else if (e == ".img" || e == ".bsq" || e == ".dat" || e == ".bil" || e == ".bip")
            fmt = "envi";
        else if (e == ".nc" || e == ".nc4")
            fmt = "netcdf";
        else {
            f.problem = host_internal_format(host_tr("%s: no known format writes files named %s; "
                                                     "name it .tif, .img, .bsq, .bil, .bip or .nc, "
                                                     "or give format="),
                                             name.c_str(), e.c_str());
            return f;
        }
    }
    const char* predictor = f.dt == GDT_Int16 ? "PREDICTOR=2" : "PREDICTOR=3";
    if (fmt == "gtiff" || fmt == "cog") {
        Format tiled = format_for(".tif", bands, rows, cols);
        f.driver = "GTiff";
        f.options = tiled.options;
        if (fmt == "cog") {
            // The cloud-optimised file is a copy made at close; the file
            // written band by band stays uncompressed.
            f.cog = true;
            f.cog_options = {"COMPRESS=DEFLATE", "PREDICTOR=YES", "BIGTIFF=IF_SAFER"};
            for (const std::string& o : st.creation_options) set_option(f.cog_options, o);
        } else {
            set_option(f.options, "COMPRESS=DEFLATE");
            set_option(f.options, predictor);
            // Tiles are compressed by worker threads, as many as the
            // computation may use, while the next band is computed.
            if (const int threads = omp_get_max_threads(); threads > 1)
                set_option(f.options, "NUM_THREADS=" + std::to_string(threads));
            for (const std::string& o : st.creation_options) set_option(f.options, o);
        }
    } else if (fmt == "envi") {
        f.driver = "ENVI";
        f.envi = true;
        f.options = {e == ".bil"   ? "INTERLEAVE=BIL"
                     : e == ".bip" ? "INTERLEAVE=BIP"
                                   : "INTERLEAVE=BSQ"};
        for (const std::string& o : st.creation_options) set_option(f.options, o);
    } else if (fmt == "netcdf") {
        f.driver = "netCDF";
        f.netcdf = true;
        f.options = {"COMPRESS=DEFLATE"};
        for (const std::string& o : st.creation_options) set_option(f.options, o);
    } else {
        f.problem =
            host_internal_format(host_tr("%s: unknown format %s; use GTiff, COG, ENVI or netCDF"),
                                 name.c_str(), st.format.c_str());
    }
    return f;
}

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

// Side files that belong to a raster stored in `path`; the header names
// only for an ENVI raster (another map may own "<stem>.hdr").
std::vector<std::string> side_files(const std::string& path, bool envi)
{
    std::vector<std::string> v{path + ".aux.xml", path + ".ovr", path + ".msk",
                               path + LONLAT_SUFFIX};
    if (envi) {
        v.push_back(path + ".hdr");
        v.push_back(replace_ext(path, ".hdr"));
        v.push_back(replace_ext(path, ".sta"));
    }
    return v;
}

struct NewFile {
    std::string name;         // requested name
    std::string tmpname;      // where it is written
    std::vector<int> guards;  // signal-time cleanup slots of the temporary files
};

// Whether commits wait for host_commit_outputs().
bool defer_commits = false;

// This machine's name as it appears in part file names: letters, digits
// and dashes, at most 32 of them.
std::string host_label()
{
    char h[256] = {0};
    if (gethostname(h, sizeof h - 1) != 0) h[0] = '\0';
    std::string s;
    for (const char* p = h; *p && s.size() < 32; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-') s += *p;
    return s.empty() ? std::string("host") : s;
}

// Every temporary file of a raster stored in `path`: side files, the
// metadata document and the metadata tool's own part files of it.
void remove_with_side_files(const std::string& path)
{
    unlink(path.c_str());
    for (const std::string& s : side_files(path, true)) unlink(s.c_str());
    unlink(host_metadata_document_path(path.c_str()).c_str());
}

// Removes the part files that processes of this machine left for outputs
// of the same stem in `dir` when they died without cleaning up (SIGKILL
// cannot be caught).  Only files of this user whose process is gone.
void remove_stale_parts(const std::string& dir, const std::string& prefix, const std::string& host)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    const std::string mine = prefix + host + "-";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, mine.size(), mine) != 0) continue;
        size_t p = mine.size(), q = p;
        while (q < n.size() && std::isdigit(static_cast<unsigned char>(n[q]))) ++q;
        if (q == p || q >= n.size() || n[q] != '-' || q - p > 9) continue;
        pid_t pid = static_cast<pid_t>(std::atol(n.substr(p, q - p).c_str()));
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::string path = (dir == "." ? std::string() : dir + "/") + n;
        struct stat sb;
        if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid())
            stale.push_back(path);
    }
    closedir(d);
    for (const std::string& path : stale) unlink(path.c_str());
    if (!stale.empty())
        host_message(
            host_tr("Removed %d temporary files left in <%s> by an earlier run that was killed"),
            static_cast<int>(stale.size()), dir.c_str());
}

mode_t creation_mode()
{
    mode_t m = umask(0);
    umask(m);
    return 0666 & ~m;
}

// Creates the temporary file of a new raster exclusively (and, for ENVI,
// its header), so that nothing planted under a temporary name is written
// through.  False with the error set on failure.
bool reserve_new_file(const char* name, bool envi, NewFile& f)
{
    f = NewFile{};
    f.name = name;
    std::string dir = dir_of(f.name), base = base_of(f.name);
    std::string ext = extension_of(base);
    std::string stem = base.substr(0, base.size() - ext.size());
    // Keep the temporary name short enough for the file system.
    if (stem.size() > 150) stem.resize(150);
    std::string lead =
        dir == "." && f.name.find('/') == std::string::npos ? std::string() : dir + "/";
    std::string host = host_label();
    std::string prefix = "." + stem + ".part-";
    remove_stale_parts(dir, prefix, host);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string templ = lead + prefix + host + "-" + std::to_string(getpid()) + "-XXXXXX" + ext;
        int fd = mkostemps(templ.data(), static_cast<int>(ext.size()), O_CLOEXEC);
        if (fd < 0) {
            set_error(host_internal_format("%s: %s", name, std::strerror(errno)));
            return false;
        }
        fchmod(fd, creation_mode());
        close(fd);
        if (envi) {
            std::string hdr = replace_ext(templ, ".hdr");
            int h = open(hdr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (h < 0) {
                int err = errno;
                unlink(templ.c_str());
                if (err == EEXIST) continue;
                set_error(host_internal_format("%s: %s", hdr.c_str(), std::strerror(err)));
                return false;
            }
            close(h);
        }
        f.tmpname = templ;
        f.guards.push_back(host_internal_guard_path(f.tmpname));
        for (const std::string& s : side_files(f.tmpname, true))
            f.guards.push_back(host_internal_guard_path(s));
        f.guards.push_back(
            host_internal_guard_path(host_metadata_document_path(f.tmpname.c_str())));
        return true;
    }
    set_error(host_internal_format(host_tr("%s: no free temporary name"), name));
    return false;
}

void unguard(NewFile& f)
{
    for (int g : f.guards) host_internal_unguard_path(g);
    f.guards.clear();
}

// Replaces every occurrence of the temporary name in an ENVI header by the
// final name; the header is rewritten completely or the commit fails.
bool rewrite_header(const std::string& hdr, const NewFile& f)
{
    std::ifstream in(hdr, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        set_error(host_internal_format("%s: %s", hdr.c_str(), host_tr("read error")));
        return false;
    }
    std::string text = ss.str();
    bool changed = false;
    for (size_t p = text.find(f.tmpname); p != std::string::npos;
         p = text.find(f.tmpname, p + f.name.size())) {
        text.replace(p, f.tmpname.size(), f.name);
        changed = true;
    }
    if (!changed) return true;
    FILE* out = std::fopen(hdr.c_str(), "wb");
    int err = out ? 0 : errno;
    if (out) {
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) err = errno ? errno : EIO;
        if (std::fclose(out) != 0 && !err) err = errno ? errno : EIO;
    }
    if (err) set_error(host_internal_format("%s: %s", hdr.c_str(), std::strerror(err)));
    return err == 0;
}

// Moves a finished temporary raster, its side files and its metadata
// document to the final name.  The data file goes first: without
// --overwrite it is never put over an existing file, which makes it the
// claim on the name when several runs write the same output.  Stale side
// files of an earlier map of that name are removed.  On failure nothing of
// this run is left under the final name; the temporary files stay for the
// caller to remove.
bool commit_file(const NewFile& f, bool envi)
{
    const bool replace = host_overwrite() != 0;
    std::vector<std::string> from = side_files(f.tmpname, envi), to = side_files(f.name, envi);
    from.push_back(host_metadata_document_path(f.tmpname.c_str()));
    to.push_back(host_metadata_document_path(f.name.c_str()));
    // Everything reaches the disk before any name changes.
    if (int err = host_internal_fsync_path(f.tmpname)) {
        set_error(host_internal_format("%s: %s", f.name.c_str(), std::strerror(err)));
        return false;
    }
    for (const std::string& s : from) {
        if (!path_exists(s)) continue;
        if (envi && extension_of(s) == ".hdr" && !rewrite_header(s, f)) return false;
        if (int err = host_internal_fsync_path(s)) {
            set_error(host_internal_format("%s: %s", s.c_str(), std::strerror(err)));
            return false;
        }
    }
    struct stat sb;
    if (lstat(f.name.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        set_error(host_internal_format(
            host_tr("%s: exists and is not a regular file; not replaced"), f.name.c_str()));
        return false;
    }
    if (int err = host_internal_rename(f.tmpname, f.name, replace)) {
        set_error(err == EEXIST
                      ? host_internal_format(
                            host_tr("%s: created by another process while this run was writing it; "
                                    "left as it is"),
                            f.name.c_str())
                      : host_internal_format("%s: %s", f.name.c_str(), std::strerror(err)));
        return false;
    }
    for (size_t i = 0; i < from.size(); ++i) {
        if (path_exists(from[i])) {
            // The header "x.hdr" may belong to another map ("x.bsq").
            bool shared_header = envi && to[i] == replace_ext(f.name, ".hdr");
            if (int err = host_internal_rename(from[i], to[i], replace || !shared_header)) {
                set_error(host_internal_format("%s: %s", to[i].c_str(), std::strerror(err)));
                rename(f.name.c_str(), f.tmpname.c_str());
                return false;
            }
        } else if (to[i] != f.name && i + 1 < from.size()) {
            unlink(to[i].c_str());
        }
    }
    if (int err = host_internal_fsync_dir(dir_of(f.name))) {
        set_error(host_internal_format("%s: %s", dir_of(f.name).c_str(), std::strerror(err)));
        return false;
    }
    return true;
}

// Creates the file of a new raster under its temporary name.  On failure
// the error is set, nothing is left behind and null is returned.
GDALDatasetH create_new(const char* name, const Format& fmt, int cols, int rows, int bands,
                        GDALDataType dt, NewFile& file)
{
    if (!fmt.driver) {
        set_error(host_internal_format(
            host_tr("%s: this format is read only; write .tif or .img files"), name));
        return nullptr;
    }
    GDALDriverH drv = GDALGetDriverByName(fmt.driver);
    if (!drv) {
        set_error(
            host_internal_format(host_tr("%s: the %s driver is not available"), name, fmt.driver));
        return nullptr;
    }
    if (!reserve_new_file(name, fmt.envi, file)) return nullptr;
    std::vector<const char*> opts;
    for (const std::string& o : fmt.options) opts.push_back(o.c_str());
    opts.push_back(nullptr);
    CPLErrorReset();
    GDALDatasetH ds = GDALCreate(drv, file.tmpname.c_str(), cols, rows, bands, dt,
                                 const_cast<char**>(opts.data()));
    if (!ds) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the file")).c_str()));
        remove_with_side_files(file.tmpname);
        unguard(file);
    }
    return ds;
}

// A closed raster waiting for host_commit_outputs().
struct Pending {
    NewFile file;
    bool envi;
};

std::vector<Pending>& pending()
{
    static std::vector<Pending> v;
    return v;
}

// Closes the dataset of a new raster and, when `ok` and no write error
// shows, moves the finished file to its name (or queues it when commits
// are deferred); otherwise the temporary files are removed.  Returns
// whether the raster was committed or queued.
bool finish_new(GDALDatasetH& ds, NewFile& file, bool envi, bool ok)
{
    CPLErrorReset();
    gdal_last().clear();
    GDALClose(ds);
    ds = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure || !gdal_last().empty()) {
        set_error(
            host_internal_format("%s: %s", file.name.c_str(), gdal_reason("write error").c_str()));
        ok = false;
    }
    if (ok && defer_commits) {
        pending().push_back({std::move(file), envi});
        file = NewFile{};
        return true;
    }
    if (ok && !commit_file(file, envi)) ok = false;
    if (!ok) remove_with_side_files(file.tmpname);
    unguard(file);
    return ok;
}

// WKT of longitude/latitude on WGS 84.
std::string wgs84_wkt()
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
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
void attach_geolocation(GDALDatasetH ds, const NewFile& file, int rows, int cols)
{
    std::vector<double> lon, lat;
    std::string source;
    if (!host_internal_product_geolocation(region().geoloc.c_str(), rows, cols, &lon, &lat,
                                           &source)) {
        host_warning(host_tr("%s: the longitude/latitude of the input's cells cannot be read; "
                             "the output has no geolocation"),
                     file.name.c_str());
        return;
    }
    const std::string tmp = file.tmpname + LONLAT_SUFFIX;
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    const char* opts[] = {"COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", nullptr};
    CPLErrorReset();
    GDALDatasetH out =
        drv ? GDALCreate(drv, tmp.c_str(), cols, rows, 2, GDT_Float64, const_cast<char**>(opts))
            : nullptr;
    bool ok = out != nullptr;
    for (int b = 0; ok && b < 2; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(out, b + 1);
        GDALSetDescription(band, b == 0 ? "longitude" : "latitude");
        GDALSetMetadataItem(band, "units", b == 0 ? "degrees_east" : "degrees_north", nullptr);
        GDALSetRasterNoDataValue(band, NaN);
        ok = GDALRasterIO(band, GF_Write, 0, 0, cols, rows, (b == 0 ? lon : lat).data(), cols, rows,
                          GDT_Float64, 0, 0) == CE_None;
    }
    if (out) {
        GDALSetMetadataItem(out, "source", source.c_str(), nullptr);
        GDALClose(out);
    }
    ok = ok && CPLGetLastErrorType() < CE_Failure;
    char* dir = realpath(dir_of(file.name).c_str(), nullptr);
    if (!ok || !dir) {
        if (dir) std::free(dir);
        unlink(tmp.c_str());
        host_warning(host_tr("%s: %s; the output has no geolocation"), tmp.c_str(),
                     gdal_reason(host_tr("cannot write the file")).c_str());
        return;
    }
    const std::string final_name = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") +
                                   base_of(file.name) + LONLAT_SUFFIX;
    std::free(dir);
    const std::string wkt = wgs84_wkt();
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

void apply_georeferencing(GDALDatasetH ds, int rows, int cols, const NewFile& file)
{
    const Region& g = region();
    if (!g.r.valid || g.r.rows != rows || g.r.cols != cols) return;
    if (g.has_gt) GDALSetGeoTransform(ds, const_cast<double*>(g.gt));
    if (!g.wkt.empty()) GDALSetProjection(ds, g.wkt.c_str());
    if (!g.has_gt && !g.geoloc.empty()) attach_geolocation(ds, file, rows, cols);
}

// Closes a dataset opened for reading, forgetting what a product reader
// recorded about it (the handle may be reused).
void close_read_dataset(GDALDatasetH ds)
{
    host_internal_product_views().erase(ds);
    host_internal_product_scaling().erase(ds);
    GDALClose(ds);
}

// Scale and offset of a band: those a product view was given by its reader
// (host_internal_product_scaling), else the band's own.
void band_scaling(GDALRasterBandH band, double* scale, int* has_scale, double* offset,
                  int* has_offset)
{
    auto& views = host_internal_product_scaling();
    auto it = views.find(GDALGetBandDataset(band));
    const int k = GDALGetBandNumber(band);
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
    int has = 0;
    double nd = GDALGetRasterNoDataValue(band, &has);
    if (has && !std::isnan(nd))
        for (size_t i = 0; i < n; ++i)
            if (v[i] == nd) v[i] = NaN;
    int has_scale = 0, has_offset = 0;
    double scale = 1.0, offset = 0.0;
    band_scaling(band, &scale, &has_scale, &offset, &has_offset);
    if ((has_scale && scale != 1.0) || (has_offset && offset != 0.0)) {
        if (!has_scale) scale = 1.0;
        if (!has_offset) offset = 0.0;
        for (size_t i = 0; i < n; ++i) v[i] = v[i] * scale + offset;
    }
}

// Why a map of the region's size does not lie on the region's cells:
// another coordinate system, origin or cell size.  Only what both carry
// is compared; empty when they agree.
std::string georeferencing_mismatch(GDALDatasetH ds, const Region& g)
{
    double gt[6];
    if (g.has_gt && GDALGetGeoTransform(ds, gt) == CE_None) {
        double cell = std::max(std::hypot(g.gt[1], g.gt[4]), std::hypot(g.gt[2], g.gt[5]));
        // Origins within a hundredth of a cell, cell sizes within a millionth.
        for (int i : {0, 3})
            if (std::fabs(gt[i] - g.gt[i]) > 0.01 * cell)
                return host_internal_format(
                    host_tr("its origin (%.10g, %.10g) differs from the cube's (%.10g, %.10g)"),
                    gt[0], gt[3], g.gt[0], g.gt[3]);
        for (int i : {1, 2, 4, 5})
            if (std::fabs(gt[i] - g.gt[i]) > 1e-6 * cell)
                return host_internal_format(
                    host_tr("its cell size (%.10g, %.10g) differs from the cube's (%.10g, %.10g)"),
                    gt[1], gt[5], g.gt[1], g.gt[5]);
    }
    const char* wkt = GDALGetProjectionRef(ds);
    if (!g.wkt.empty() && wkt && *wkt) {
        OGRSpatialReferenceH a = OSRNewSpatialReference(g.wkt.c_str());
        OGRSpatialReferenceH b = OSRNewSpatialReference(wkt);
        bool same = a && b && OSRIsSame(a, b);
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

// How a dataset stores its cells, from its image structure metadata.
int interleave_of(GDALDatasetH ds)
{
    if (GDALGetRasterCount(ds) < 2) return HOST_INTERLEAVE_BAND;
    const char* il = GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE");
    if (!il) return HOST_INTERLEAVE_BAND;
    std::string v = lower(il);
    if (v == "pixel" || v == "bip") return HOST_INTERLEAVE_PIXEL;
    if (v == "line" || v == "bil") return HOST_INTERLEAVE_LINE;
    return HOST_INTERLEAVE_BAND;
}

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
    bool exact = dt == GDT_Float32 || dt == GDT_Byte || dt == GDT_UInt16 || dt == GDT_Int16;
#if GDAL_VERSION_NUM >= 3070000
    exact = exact || dt == GDT_Int8;
#endif
    c.direct = exact && !c.scaled;
    return c;
}

// Float values read directly: nodata cells become NaN.
void finish_float(const BandConversion& c, float* v, size_t n)
{
    if (!c.has_nodata) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i)
        if (static_cast<double>(v[i]) == c.nodata) v[i] = nan;
}

// Double values: nodata to NaN, scale and offset, narrowed into `out`.
void finish_double(const BandConversion& c, const double* v, float* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        double x = v[i];
        if (c.has_nodata && x == c.nodata) x = NaN;
        if (c.scaled) x = x * c.scale + c.offset;
        out[i] = static_cast<float>(x);
    }
}

bool pwrite_all(int fd, const void* data, size_t bytes, off_t at)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t k = pwrite(fd, p, bytes, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        bytes -= size_t(k);
        at += k;
    }
    return true;
}

bool pread_all(int fd, void* data, size_t bytes, off_t at)
{
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
        ssize_t k = pread(fd, p, bytes, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        bytes -= size_t(k);
        at += k;
    }
    return true;
}

// An unlinked temporary file in $TMPDIR (or /tmp); -1 on failure.
int anonymous_file()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-bands.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

// Memory for one block of rows across all bands when a cube is reordered.
size_t row_block_bytes = size_t(64) << 20;

// Rows per block for `bands` bands of `cols` cells of `cell` bytes: within
// the budget, a multiple of the file's block height where that fits.
int rows_per_block(GDALDatasetH ds, int rows, int cols, int bands, size_t cell)
{
    size_t row_bytes = size_t(cols) * size_t(bands) * cell;
    int n = static_cast<int>(std::max<size_t>(1, row_block_bytes / std::max<size_t>(row_bytes, 1)));
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
    if (by > 1) n = std::max(by, n / by * by);
    return std::min(n, rows);
}

}  // namespace

// ------------------------------------------------------------ internals ---

struct HostRaster3d {
    GDALDatasetH ds = nullptr;
    bool is_new = false;
    bool envi = false;
    bool failed = false;
    NewFile file;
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
    // A band being read ahead on a thread of its own: its number (-1 when
    // none), the values and, once joined, the result and its reason.
    int ahead_z = -1;
    std::thread ahead;
    std::vector<float> ahead_values;
    int ahead_rc = 0;
    std::string ahead_error;
    // Format of a new raster.
    int type = HOST_CUBE_FLOAT64;
    bool cog = false;
    std::vector<std::string> cog_options;
    std::string stage;  // file written before the COG copy
    int stage_guard = -1;
    bool netcdf = false;
    GDALMDArrayH nc_var = nullptr;  // the cube variable of a netCDF output
    std::vector<double> band_wl, band_fwhm;
};

struct HostRaster2d {
    GDALDatasetH ds = nullptr;
    GDALRasterBandH band = nullptr;
    bool is_new = false;
    bool envi = false;
    bool failed = false;
    NewFile file;
    int rows = 0, cols = 0;
    int type = HOST_FLOAT32;
    int next_row = 0;
    std::string cat_title;
    std::vector<std::pair<int, std::string>> cats;
};

namespace {

std::vector<HostRaster3d*>& open3d()
{
    static std::vector<HostRaster3d*> v;
    return v;
}
std::vector<HostRaster2d*>& open2d()
{
    static std::vector<HostRaster2d*> v;
    return v;
}

template <class T>
void forget(std::vector<T*>& v, T* p)
{
    v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// Rasters with a band being read ahead.
std::vector<HostRaster3d*>& reading_ahead()
{
    static std::vector<HostRaster3d*> v;
    return v;
}

// Waits for the band being read ahead, if any; the band stays in
// ahead_values and ahead_z.
void join_ahead(HostRaster3d* m)
{
    if (!m->ahead.joinable()) return;
    m->ahead.join();
    forget(reading_ahead(), m);
}

// Closes every raster of `v` still open for writing and removes its files.
template <class T>
void abort_all(std::vector<T*>& v)
{
    for (T* m : v) {
        if (m->ds) GDALClose(m->ds);
        m->ds = nullptr;
        remove_with_side_files(m->file.tmpname);
    }
    v.clear();
}

}  // namespace

void host_internal_gdal_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    GDALAllRegister();
    CPLSetErrorHandler(quiet_handler);
}

namespace {

// Registered before main whenever the raster layer is part of the program.
[[maybe_unused]] const bool raster_hooks_registered =
    (host_internal_set_raster_hooks(host_internal_gdal_init, host_internal_abort_rasters), true);

}  // namespace

void host_internal_set_put_buffer_limit(size_t bytes)
{
    put_buffer_bytes = bytes;
}

void host_internal_set_row_block_bytes(size_t bytes)
{
    row_block_bytes = bytes;
}

void host_internal_abort_rasters()
{
    // Bands still being read ahead are waited for: the raster library must
    // not be torn down under them as the process ends.
    while (!reading_ahead().empty()) join_ahead(reading_ahead().back());
    abort_all(open3d());
    abort_all(open2d());
    for (Pending& p : pending()) {
        remove_with_side_files(p.file.tmpname);
        unguard(p.file);
    }
    pending().clear();
}

void host_defer_commits(int on)
{
    defer_commits = on != 0;
}

std::string host_pending_path(const char* name)
{
    if (!name) return std::string();
    for (const Pending& p : pending())
        if (p.file.name == name) return p.file.tmpname;
    return std::string();
}

int host_commit_outputs()
{
    std::vector<Pending> list;
    list.swap(pending());
    bool ok = true;
    for (Pending& p : list) {
        if (ok && !commit_file(p.file, p.envi)) ok = false;
        if (!ok) remove_with_side_files(p.file.tmpname);
        unguard(p.file);
    }
    return ok ? 0 : -1;
}

std::string host_metadata_document_path(const char* map)
{
    return std::string(map ? map : "") + ".mervane.json";
}

// -------------------------------------------------------------- region ---

void host_set_region_from_map(const char* name)
{
    host_internal_gdal_init();
    std::string why;
    GDALDatasetH ds = open_raster(name, &why);
    if (!ds)
        host_fatal(host_tr("Unable to open raster map <%s>: %s"), name ? name : "", why.c_str());
    Region g;
    g.r.rows = GDALGetRasterYSize(ds);
    g.r.cols = GDALGetRasterXSize(ds);
    g.has_gt = GDALGetGeoTransform(ds, g.gt) == CE_None;
    const char* wkt = GDALGetProjectionRef(ds);
    g.wkt = wkt ? wkt : "";
    double ew = 1.0, ns = 1.0;
    if (g.has_gt) {
        ew = std::hypot(g.gt[1], g.gt[4]);
        ns = std::hypot(g.gt[2], g.gt[5]);
        OGRSpatialReferenceH srs = nullptr;
        if (!g.wkt.empty()) {
            srs = OSRNewSpatialReference(nullptr);
            if (OSRImportFromWkt(srs, const_cast<char**>(&wkt)) != OGRERR_NONE) {
                OSRDestroySpatialReference(srs);
                srs = nullptr;
            }
        }
        if (srs && OSRIsGeographic(srs)) {
            // Degrees to metres at the scene centre.
            double lat = g.gt[3] + g.gt[4] * 0.5 * g.r.cols + g.gt[5] * 0.5 * g.r.rows;
            double phi = lat * 3.141592653589793 / 180.0;
            double m_lat = 111132.954 - 559.822 * std::cos(2 * phi) + 1.175 * std::cos(4 * phi);
            double m_lon =
                111412.84 * std::cos(phi) - 93.5 * std::cos(3 * phi) + 0.118 * std::cos(5 * phi);
            ew *= std::fabs(m_lon);
            ns *= m_lat;
        } else if (srs && OSRIsProjected(srs)) {
            double to_m = OSRGetLinearUnits(srs, nullptr);
            if (to_m > 0) {
                ew *= to_m;
                ns *= to_m;
            }
        }
        if (srs) OSRDestroySpatialReference(srs);
    }
    g.r.ew_res = ew;
    g.r.ns_res = ns;
    g.r.valid = 1;
    GDALClose(ds);
    if (!g.has_gt &&
        host_internal_product_geolocation(name, g.r.rows, g.r.cols, nullptr, nullptr, nullptr))
        g.geoloc = name;
    region() = g;
}

void host_set_region_grid(int rows, int cols, const double gt[6], int epsg)
{
    host_internal_gdal_init();
    Region g;
    g.r.rows = rows;
    g.r.cols = cols;
    g.has_gt = true;
    std::copy(gt, gt + 6, g.gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    char* wkt = nullptr;
    if (OSRImportFromEPSG(srs, epsg) != OGRERR_NONE || OSRExportToWkt(srs, &wkt) != OGRERR_NONE) {
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
        host_fatal(host_tr("Unknown coordinate reference system EPSG:%d"), epsg);
    }
    g.wkt = wkt;
    CPLFree(wkt);
    double to_m = OSRIsProjected(srs) ? OSRGetLinearUnits(srs, nullptr) : 1.0;
    if (!(to_m > 0)) to_m = 1.0;
    OSRDestroySpatialReference(srs);
    g.r.ew_res = std::hypot(gt[1], gt[4]) * to_m;
    g.r.ns_res = std::hypot(gt[2], gt[5]) * to_m;
    g.r.valid = 1;
    region() = g;
}

void host_get_region(HostRegion2d* out)
{
    if (out) *out = region().r;
}

std::string host_region_geolocation()
{
    std::string source;
    const Region& g = region();
    if (g.r.valid && !g.geoloc.empty())
        host_internal_product_geolocation(g.geoloc.c_str(), g.r.rows, g.r.cols, nullptr, nullptr,
                                          &source);
    return source;
}

// --------------------------------------------------------- 3-D rasters ---

void host_raster3d_defaults()
{
    host_internal_gdal_init();
    cube_settings = HostCubeFormat{};
    cube_settings_set = false;
}

bool host_raster3d_find(const char* name)
{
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
    if (host_internal_product_views().erase(ds)) m->interleave = HOST_INTERLEAVE_PIXEL;
    return m;
}

namespace {

// Longitude and latitude (y, x) of the region's cells as auxiliary
// coordinate variables "lon" and "lat" of a netCDF cube; false, with a
// warning, when they cannot be read or written.
bool add_netcdf_lonlat(GDALGroupH root, GDALDimensionH yx[2], const HostRaster3d* m,
                       const char* name)
{
    std::vector<double> v[2];
    std::string source;
    bool ok = host_internal_product_geolocation(region().geoloc.c_str(), m->rows, m->cols, &v[0],
                                                &v[1], &source);
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    for (int k = 0; ok && k < 2; ++k) {
        GDALMDArrayH a = GDALGroupCreateMDArray(root, k == 0 ? "lon" : "lat", 2, yx, f64, nullptr);
        GUInt64 start[2] = {0, 0};
        size_t count[2] = {size_t(m->rows), size_t(m->cols)};
        ok = a && GDALMDArraySetNoDataValueAsDouble(a, NaN) &&
             GDALMDArrayWrite(a, start, count, nullptr, nullptr, f64, v[k].data(), nullptr, 0);
        if (!a) continue;
        for (auto [key, value] : {std::pair<const char*, std::string>{
                                      "standard_name", k == 0 ? "longitude" : "latitude"},
                                  {"units", k == 0 ? "degrees_east" : "degrees_north"},
                                  {"source", source}})
            if (GDALAttributeH at = GDALMDArrayCreateAttribute(a, key, 0, nullptr, str, nullptr)) {
                GDALAttributeWriteString(at, value.c_str());
                GDALAttributeRelease(at);
            }
        GDALMDArrayRelease(a);
    }
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(str);
    if (!ok)
        host_warning(host_tr("%s: the longitude/latitude of the input's cells cannot be "
                             "written; the output has no geolocation"),
                     name);
    return ok;
}

// A netCDF cube: variable (wavelength, y, x) with CF coordinate variables
// and the grid mapping of the region; wavelength and FWHM are filled at close.
GDALDatasetH create_netcdf(HostRaster3d* m, const CubeFormat& fmt, const char* name)
{
    GDALDriverH drv = GDALGetDriverByName("netCDF");
    if (!drv) {
        set_error(
            host_internal_format(host_tr("%s: the %s driver is not available"), name, "netCDF"));
        return nullptr;
    }
    if (!reserve_new_file(name, false, m->file)) return nullptr;
    CPLErrorReset();
    GDALDatasetH ds = GDALCreateMultiDimensional(drv, m->file.tmpname.c_str(), nullptr, nullptr);
    if (!ds) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the file")).c_str()));
        remove_with_side_files(m->file.tmpname);
        unguard(m->file);
        return nullptr;
    }
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    GDALDimensionH dims[3] = {
        GDALGroupCreateDimension(root, "wavelength", "SPECTRAL", nullptr, GUInt64(m->depths),
                                 nullptr),
        GDALGroupCreateDimension(root, "y", "HORIZONTAL_Y", nullptr, GUInt64(m->rows), nullptr),
        GDALGroupCreateDimension(root, "x", "HORIZONTAL_X", nullptr, GUInt64(m->cols), nullptr)};
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH cell = GDALExtendedDataTypeCreate(fmt.dt);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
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
    const Region& g = region();
    const bool geo = g.r.valid && g.r.rows == m->rows && g.r.cols == m->cols && g.has_gt &&
                     g.gt[2] == 0 && g.gt[4] == 0;
    if (geo) {
        for (int axis = 0; axis < 2; ++axis) {
            const int n = axis == 0 ? m->cols : m->rows;
            GDALMDArrayH a = GDALGroupCreateMDArray(root, axis == 0 ? "x" : "y", 1,
                                                    &dims[axis == 0 ? 2 : 1], f64, nullptr);
            if (!a) continue;
            std::vector<double> v(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                v[size_t(i)] =
                    axis == 0 ? g.gt[0] + (i + 0.5) * g.gt[1] : g.gt[3] + (i + 0.5) * g.gt[5];
            GUInt64 start = 0;
            size_t count = size_t(n);
            GDALMDArrayWrite(a, &start, &count, nullptr, nullptr, f64, v.data(), nullptr, 0);
            array_text(a, "standard_name",
                       axis == 0 ? "projection_x_coordinate" : "projection_y_coordinate");
            GDALMDArrayRelease(a);
        }
        GDALMDArrayH crs = GDALGroupCreateMDArray(root, "crs", 0, nullptr,
                                                  GDALExtendedDataTypeCreate(GDT_Int32), nullptr);
        if (crs) {
            array_text(crs, "spatial_ref", g.wkt);
            array_text(crs, "crs_wkt", g.wkt);
            array_text(crs, "GeoTransform",
                       host_internal_format("%.17g %.17g %.17g %.17g %.17g %.17g", g.gt[0], g.gt[1],
                                            g.gt[2], g.gt[3], g.gt[4], g.gt[5]));
            GDALMDArrayRelease(crs);
        }
    }
    // A cube in sensor geometry: longitude and latitude of every cell as
    // auxiliary coordinate variables.
    const bool lonlat = !geo && g.r.valid && g.r.rows == m->rows && g.r.cols == m->cols &&
                        !g.geoloc.empty() && add_netcdf_lonlat(root, &dims[1], m, name);
    std::vector<std::string> opts = fmt.options;
    std::string var = "reflectance";
    for (auto it = opts.begin(); it != opts.end();)
        if (lower(it->substr(0, 9)) == "variable=") {
            var = it->substr(9);
            it = opts.erase(it);
        } else {
            ++it;
        }
    std::vector<const char*> o;
    for (const std::string& x : opts) o.push_back(x.c_str());
    o.push_back(nullptr);
    m->nc_var =
        GDALGroupCreateMDArray(root, var.c_str(), 3, dims, cell, const_cast<char**>(o.data()));
    if (m->nc_var) {
        if (fmt.dt == GDT_Int16) {
            GDALMDArraySetNoDataValueAsDouble(m->nc_var, INT16_NODATA);
            GDALMDArraySetScale(m->nc_var, 0.0001);
            GDALMDArraySetOffset(m->nc_var, 0.0);
        } else {
            GDALMDArraySetNoDataValueAsDouble(m->nc_var, NaN);
        }
        if (geo) array_text(m->nc_var, "grid_mapping", "crs");
        if (lonlat) array_text(m->nc_var, "coordinates", "lon lat");
    }
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(cell);
    GDALExtendedDataTypeRelease(str);
    for (GDALDimensionH d : dims) GDALDimensionRelease(d);
    GDALGroupRelease(root);
    if (!m->nc_var) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the variable")).c_str()));
        GDALClose(ds);
        remove_with_side_files(m->file.tmpname);
        unguard(m->file);
        return nullptr;
    }
    return ds;
}

// Wavelength and FWHM coordinate variables of a netCDF cube.
void finish_netcdf(HostRaster3d* m)
{
    GDALGroupH root = GDALDatasetGetRootGroup(m->ds);
    GDALDimensionH* dims = nullptr;
    size_t nd = 0;
    dims = GDALMDArrayGetDimensions(m->nc_var, &nd);
    GDALExtendedDataTypeH f64 = GDALExtendedDataTypeCreate(GDT_Float64);
    GDALExtendedDataTypeH str = GDALExtendedDataTypeCreateString(0);
    bool have_wl =
        std::any_of(m->band_wl.begin(), m->band_wl.end(), [](double v) { return v > 0; });
    if (have_wl && nd == 3) {
        for (int k = 0; k < 2; ++k) {
            GDALMDArrayH a = GDALGroupCreateMDArray(root, k == 0 ? "wavelength" : "fwhm", 1,
                                                    &dims[0], f64, nullptr);
            if (!a) continue;
            const std::vector<double>& src = k == 0 ? m->band_wl : m->band_fwhm;
            std::vector<double> v(src);
            for (double& x : v)
                if (!(x > 0)) x = NaN;
            GUInt64 start = 0;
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
    GDALReleaseDimensions(dims, nd);
    GDALExtendedDataTypeRelease(f64);
    GDALExtendedDataTypeRelease(str);
    GDALGroupRelease(root);
    GDALMDArrayRelease(m->nc_var);
    m->nc_var = nullptr;
}

// Band z of a netCDF cube from floats (NaN, or int16 nodata) or doubles.
bool nc_write_band(HostRaster3d* m, int z, const void* values, GDALDataType dt)
{
    GUInt64 start[3] = {GUInt64(z), 0, 0};
    size_t count[3] = {1, size_t(m->rows), size_t(m->cols)};
    GDALExtendedDataTypeH t = GDALExtendedDataTypeCreate(dt);
    CPLErrorReset();
    bool ok = GDALMDArrayWrite(m->nc_var, start, count, nullptr, nullptr, t, values, nullptr, 0);
    GDALExtendedDataTypeRelease(t);
    return ok;
}

}  // namespace

void host_raster3d_set_format(const HostCubeFormat& format)
{
    cube_settings = format;
    cube_settings_set = true;
}

std::string host_raster3d_format_problem(const char* name)
{
    host_internal_gdal_init();
    CubeFormat f = cube_format_for(name ? name : "", 1, 1, 1);
    if (!f.problem.empty()) return f.problem;
    std::string d = f.cog ? "COG" : f.driver;
    if (!GDALGetDriverByName(d.c_str()))
        return host_internal_format(host_tr("%s: the %s driver is not available"), name, d.c_str());
    return std::string();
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

HostRaster3d* host_raster3d_open_new(const char* name, int rows, int cols, int depths)
{
    host_internal_gdal_init();
    if (!name || !*name || rows <= 0 || cols <= 0 || depths <= 0) {
        set_error(host_tr("invalid name or size for a new 3D raster"));
        return nullptr;
    }
    CubeFormat fmt = cube_format_for(name, depths, rows, cols);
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
        apply_georeferencing(m->ds, rows, cols, m->file);
        m->interleave = interleave_of(m->ds);
    }
    m->buf.resize(depths);
    m->filled.assign(depths, 0);
    m->written.assign(depths, 0);
    open3d().push_back(m);
    return m;
}

void host_raster3d_size(const HostRaster3d* map, int* rows, int* cols, int* depths)
{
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
        nodata_to_nan(band, dst, plane);
    }
    return 0;
}

int host_raster3d_interleave(const HostRaster3d* map)
{
    return map ? map->interleave : HOST_INTERLEAVE_BAND;
}

namespace {

// Reads rows [y0, y0 + ny) of band z as floats into out (ny * cols values).
bool read_band_rows(HostRaster3d* m, int z, int y0, int ny, float* out)
{
    GDALRasterBandH band = GDALGetRasterBand(m->ds, z + 1);
    BandConversion c = conversion_of(band);
    const size_t cols = size_t(m->cols);
    CPLErrorReset();
    if (c.direct) {
        if (GDALRasterIO(band, GF_Read, 0, y0, m->cols, ny, out, m->cols, ny, GDT_Float32, 0, 0) !=
            CE_None)
            return false;
        finish_float(c, out, size_t(ny) * cols);
        return true;
    }
    // Through a bounded double scratch, a few rows at a time.
    const int step =
        static_cast<int>(std::max<size_t>(1, (size_t(1) << 16) / std::max<size_t>(cols, 1)));
    std::vector<double> scratch(size_t(std::min(step, ny)) * cols);
    for (int r = 0; r < ny; r += step) {
        int n = std::min(step, ny - r);
        if (GDALRasterIO(band, GF_Read, 0, y0 + r, m->cols, n, scratch.data(), m->cols, n,
                         GDT_Float64, 0, 0) != CE_None)
            return false;
        finish_double(c, scratch.data(), out + size_t(r) * cols, size_t(n) * cols);
    }
    return true;
}

// A cube of native float32 cells stored by line or by pixel in a plain file
// (ENVI, say): its file and layout, so that a block of rows is one read
// instead of one read per line and band.
struct RawCube {
    int fd = -1;
    off_t offset = 0;  // of the first cell
    bool by_pixel = false;
};

// Puts nx cells of `bands` bands stored by pixel in `line` band by band at
// `dst` (bands `plane` cells apart).
void unpack_pixels(const float* line, size_t bands, size_t nx, float* dst, size_t plane)
{
    for (size_t z = 0; z < bands; ++z)
        for (size_t x = 0; x < nx; ++x) dst[plane * z + x] = line[x * bands + z];
}

RawCube raw_cube_of(HostRaster3d* m, int open_flags = O_RDONLY)
{
    RawCube raw;
    GDALDataset::RawBinaryLayout l;
    if (!GDALDataset::FromHandle(m->ds)->GetRawBinaryLayout(l)) return raw;
    const GIntBig cell = sizeof(float), cols = m->cols, bands = m->depths;
    const bool little = std::endian::native == std::endian::little;
    if (l.eDataType != GDT_Float32 || l.bLittleEndianOrder != little ||
        l.osRawFilename.rfind("/vsi", 0) == 0)
        return raw;
    const bool bil = l.eInterleaving == GDALDataset::RawBinaryLayout::Interleaving::BIL &&
                     l.nPixelOffset == cell && l.nBandOffset == cols * cell &&
                     l.nLineOffset == bands * cols * cell;
    const bool bip = l.eInterleaving == GDALDataset::RawBinaryLayout::Interleaving::BIP &&
                     l.nPixelOffset == bands * cell && l.nBandOffset == cell &&
                     l.nLineOffset == cols * bands * cell;
    if (!bil && !bip) return raw;
    raw.fd = open(l.osRawFilename.c_str(), open_flags | O_CLOEXEC);
    raw.offset = static_cast<off_t>(l.nImageOffset);
    raw.by_pixel = bip;
    return raw;
}

// Reads rows [y0, y0 + ny) of a raw cube, one line of all bands at a time,
// and puts them band by band at `first` (bands `plane` cells apart).  False
// on a short or failed read.
bool read_raw_rows(const RawCube& raw, HostRaster3d* m, int y0, int ny, float* first, size_t plane,
                   std::vector<float>& buf)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    buf.resize(cols * bands);
    const float* line = buf.data();
    for (int y = 0; y < ny; ++y) {
        const size_t row = size_t(y0) + size_t(y);
        if (!pread_all(raw.fd, buf.data(), buf.size() * sizeof(float),
                       raw.offset + static_cast<off_t>(row * cols * bands * sizeof(float))))
            return false;
        float* dst = first + size_t(y) * cols;
        if (raw.by_pixel) {
            unpack_pixels(line, bands, cols, dst, plane);
            continue;
        }
        for (size_t z = 0; z < bands; ++z)
            std::memcpy(dst + plane * z, line + z * cols, cols * sizeof(float));
    }
    return true;
}

// Writes rows [y0, y0 + ny) held band by band in `block` (bands n cells
// apart) to a raw cube, one line of all bands at a time.  False (errno
// set) on a failed write.
bool write_raw_rows(const RawCube& raw, HostRaster3d* m, int y0, int ny, const float* block,
                    size_t n, std::vector<float>& buf)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    buf.resize(cols * bands);
    float* line = buf.data();
    for (int y = 0; y < ny; ++y) {
        for (size_t z = 0; z < bands; ++z) {
            const float* src = block + n * z + size_t(y) * cols;
            if (!raw.by_pixel) {
                std::memcpy(line + z * cols, src, cols * sizeof(float));
            } else {
                for (size_t x = 0; x < cols; ++x) line[x * bands + z] = src[x];
            }
        }
        const size_t row = size_t(y0) + size_t(y);
        if (!pwrite_all(raw.fd, line, buf.size() * sizeof(float),
                        raw.offset + static_cast<off_t>(row * cols * bands * sizeof(float))))
            return false;
    }
    return true;
}

// An uncompressed GeoTIFF of native float32 cells in tiles holding every
// band by pixel: the file and the tile size, so that a tile is read line by
// line and put in place without the raster library's per-band tile cache.
struct RawTiles {
    int fd = -1;
    int bx = 0, by = 0;
};

RawTiles raw_tiles_of(HostRaster3d* m)
{
    RawTiles t;
    GDALRasterBandH b1 = GDALGetRasterBand(m->ds, 1);
    GDALDriverH drv = GDALGetDatasetDriver(m->ds);
    const char* il = GDALGetMetadataItem(m->ds, "INTERLEAVE", "IMAGE_STRUCTURE");
    const char* comp = GDALGetMetadataItem(m->ds, "COMPRESSION", "IMAGE_STRUCTURE");
    char** files = GDALGetFileList(m->ds);
    const std::string path = files && files[0] ? files[0] : "";
    CSLDestroy(files);
    if (!drv || std::string(GDALGetDriverShortName(drv)) != "GTiff" || !il ||
        std::string(il) != "PIXEL" || comp || GDALGetRasterDataType(b1) != GDT_Float32 ||
        path.empty() || path.rfind("/vsi", 0) == 0)
        return t;
    GDALGetBlockSize(b1, &t.bx, &t.by);
    if (t.by <= 1) return t;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char order[2] = {0, 0};
    const bool little = std::endian::native == std::endian::little;
    if (fd >= 0 && pread_all(fd, order, 2, 0) && order[0] == (little ? 'I' : 'M') &&
        order[1] == order[0])
        t.fd = fd;
    else if (fd >= 0)
        close(fd);
    return t;
}

// Reads the tiles of rows [y0, y0 + ny) (a whole number of tile rows, or
// the last rows of the cube) and puts them band by band at `first`.  False
// when a tile is missing or not of full size, or a read fails.
bool read_raw_tiles(const RawTiles& t, HostRaster3d* m, int y0, int ny, float* first, size_t plane,
                    std::vector<float>& buf)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    const size_t tile_line = size_t(t.bx) * bands;
    buf.resize(tile_line);
    GDALRasterBandH b1 = GDALGetRasterBand(m->ds, 1);
    for (int ty = y0 / t.by; ty * t.by < y0 + ny; ++ty) {
        for (int tx = 0; size_t(tx) * size_t(t.bx) < cols; ++tx) {
            const std::string key = std::to_string(tx) + "_" + std::to_string(ty);
            const char* off = GDALGetMetadataItem(b1, ("BLOCK_OFFSET_" + key).c_str(), "TIFF");
            const char* size = GDALGetMetadataItem(b1, ("BLOCK_SIZE_" + key).c_str(), "TIFF");
            if (!off || !size ||
                std::strtoull(size, nullptr, 10) != tile_line * size_t(t.by) * sizeof(float))
                return false;
            const off_t at = static_cast<off_t>(std::strtoull(off, nullptr, 10));
            const size_t x0 = size_t(tx) * size_t(t.bx);
            const size_t nx = std::min(size_t(t.bx), cols - x0);
            for (int r = 0; r < t.by; ++r) {
                const int y = ty * t.by + r;
                if (y < y0 || y >= y0 + ny) continue;
                if (!pread_all(t.fd, buf.data(), tile_line * sizeof(float),
                               at + static_cast<off_t>(size_t(r) * tile_line * sizeof(float))))
                    return false;
                unpack_pixels(buf.data(), bands, nx, first + size_t(y - y0) * cols + x0, plane);
            }
        }
    }
    return true;
}

#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = 23;
#endif

// The whole pages of [v, v + n), or every page it touches.
std::pair<void*, size_t> pages_of(const float* v, size_t n, bool touched)
{
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t a = reinterpret_cast<uintptr_t>(v), b = reinterpret_cast<uintptr_t>(v + n);
    const uintptr_t lo = (touched ? a : a + page - 1) / page * page;
    const uintptr_t hi = (touched ? b + page - 1 : b) / page * page;
    return {reinterpret_cast<void*>(lo), hi > lo ? hi - lo : 0};
}

// Fills the side file through a shared mapping: the raster library writes
// each block of rows straight into its band-sequential place, with no
// buffer and no second copy, and the pages of a finished block leave the
// process's memory (the file keeps them).  The space is reserved first, so
// a full disk is an error here rather than a fault while the map is
// written.  False when the file cannot be mapped or a read fails; the side
// file is then rewritten by the copying path.
bool fill_spill_mapped(HostRaster3d* m, const std::vector<BandConversion>& conv, int block)
{
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    const size_t bytes = plane * size_t(m->depths) * sizeof(float);
    if (bytes == 0 || posix_fallocate(m->spill_fd, 0, static_cast<off_t>(bytes)) != 0) return false;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m->spill_fd, 0);
    if (map == MAP_FAILED) return false;
    // No read-around: pages of later blocks must not be brought in early.
    madvise(map, bytes, MADV_RANDOM);
    float* cube = static_cast<float*>(map);
    RawCube raw = raw_cube_of(m);
    RawTiles tiles = raw.fd < 0 ? raw_tiles_of(m) : RawTiles{};
    std::vector<float> buf;
    bool ok = true;
    for (int y0 = 0; y0 < m->rows && ok; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        float* first = cube + size_t(y0) * cols;
        // Each band's part of the block is made present with one call
        // instead of one page fault per page (no-op before Linux 5.14).
        for (int z = 0; z < m->depths; ++z) {
            const auto [at, len] = pages_of(first + plane * size_t(z), n, true);
            madvise(at, len, POPULATE_WRITE);
        }
        if (raw.fd >= 0 && !read_raw_rows(raw, m, y0, ny, first, plane, buf)) {
            // Left to the raster library, which reports what is wrong.
            close(raw.fd);
            raw.fd = -1;
        }
        if (tiles.fd >= 0 && !read_raw_tiles(tiles, m, y0, ny, first, plane, buf)) {
            close(tiles.fd);
            tiles.fd = -1;
        }
        if (raw.fd < 0 && tiles.fd < 0) {
            CPLErrorReset();
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, first, m->cols, ny,
                                     GDT_Float32, m->depths, nullptr, sizeof(float),
                                     static_cast<GSpacing>(cols * sizeof(float)),
                                     static_cast<GSpacing>(plane * sizeof(float))) == CE_None;
        }
        for (int z = 0; ok && z < m->depths; ++z) {
            float* v = first + plane * size_t(z);
            finish_float(conv[size_t(z)], v, n);
            // Whole pages of this block leave the resident set.
            const auto [at, len] = pages_of(v, n, false);
            if (len > 0) madvise(at, len, MADV_DONTNEED);
        }
    }
    if (raw.fd >= 0) close(raw.fd);
    if (tiles.fd >= 0) close(tiles.fd);
    munmap(map, bytes);
    return ok;
}

// Copies an interleaved input cube into the band-sequential side file, by
// blocks of rows across all bands: through a mapping when it can, else by
// copying.  False (side file closed) on failure; the caller then reads band
// by band.
bool fill_spill(HostRaster3d* m)
{
    m->spill_fd = anonymous_file();
    if (m->spill_fd < 0) return false;
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    std::vector<BandConversion> conv(size_t(m->depths));
    bool all_direct = true;
    for (int z = 0; z < m->depths; ++z) {
        conv[size_t(z)] = conversion_of(GDALGetRasterBand(m->ds, z + 1));
        all_direct = all_direct && conv[size_t(z)].direct;
    }
    const size_t cell = all_direct ? sizeof(float) : sizeof(double);
    const int block = rows_per_block(m->ds, m->rows, m->cols, m->depths, cell);
    // The raster library's cache must hold one block row of a tiled file so
    // each of its blocks is decoded once.  Blocks of one line are each read
    // once: the cache is kept small, or it would keep the whole cube on its
    // way through.
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(m->ds, 1), &bx, &by);
    const int64_t cache_before = GDALGetCacheMax64();
    const int64_t block_row =
        static_cast<int64_t>(2 * size_t(block) * cols * size_t(m->depths) * cell);
    GDALSetCacheMax64(by > 1 ? std::max(cache_before, block_row)
                             : std::min(cache_before, int64_t{16} << 20));
    if (all_direct && fill_spill_mapped(m, conv, block)) {
        GDALSetCacheMax64(cache_before);
        return true;
    }
    std::vector<float> fbuf(size_t(block) * cols * size_t(m->depths));
    std::vector<double> dbuf(all_direct ? 0 : fbuf.size());
    bool ok = true;
    for (int y0 = 0; y0 < m->rows && ok; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        CPLErrorReset();
        if (all_direct) {
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, fbuf.data(), m->cols, ny,
                                     GDT_Float32, m->depths, nullptr, 0, 0,
                                     static_cast<GSpacing>(n * sizeof(float))) == CE_None;
            for (int z = 0; ok && z < m->depths; ++z)
                finish_float(conv[size_t(z)], fbuf.data() + n * size_t(z), n);
        } else {
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, dbuf.data(), m->cols, ny,
                                     GDT_Float64, m->depths, nullptr, 0, 0,
                                     static_cast<GSpacing>(n * sizeof(double))) == CE_None;
            for (int z = 0; ok && z < m->depths; ++z)
                finish_double(conv[size_t(z)], dbuf.data() + n * size_t(z),
                              fbuf.data() + n * size_t(z), n);
        }
        for (int z = 0; ok && z < m->depths; ++z)
            ok = pwrite_all(
                m->spill_fd, fbuf.data() + n * size_t(z), n * sizeof(float),
                static_cast<off_t>((plane * size_t(z) + size_t(y0) * cols) * sizeof(float)));
    }
    GDALSetCacheMax64(cache_before);
    if (!ok) {
        close(m->spill_fd);
        m->spill_fd = -1;
    }
    return ok;
}

}  // namespace

namespace {

int read_band_now(HostRaster3d* m, int z, float* out)
{
    const size_t plane = size_t(m->rows) * size_t(m->cols);
    if (m->interleave != HOST_INTERLEAVE_BAND && !m->spill_tried) {
        m->spill_tried = true;
        fill_spill(m);
    }
    if (m->spill_fd >= 0 && pread_all(m->spill_fd, out, plane * sizeof(float),
                                      static_cast<off_t>(plane * size_t(z) * sizeof(float))))
        return 0;
    if (!read_band_rows(m, z, 0, m->rows, out)) {
        set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                       gdal_reason(host_tr("read error")).c_str()));
        return -1;
    }
    return 0;
}

}  // namespace

int host_raster3d_read_band_f(HostRaster3d* m, int z, float* out)
{
    if (!m || !m->ds || m->is_new || !out || z < 0 || z >= m->depths) {
        set_error(host_tr("band outside the raster"));
        return -1;
    }
    join_ahead(m);
    if (m->ahead_z == z) {
        m->ahead_z = -1;
        if (m->ahead_rc != 0) {
            set_error(m->ahead_error);
            return -1;
        }
        std::memcpy(out, m->ahead_values.data(), m->ahead_values.size() * sizeof(float));
        return 0;
    }
    return read_band_now(m, z, out);
}

void host_raster3d_read_ahead(HostRaster3d* m, int z)
{
    if (!m || !m->ds || m->is_new || z < 0 || z >= m->depths) return;
    join_ahead(m);
    m->ahead_values.resize(size_t(m->rows) * size_t(m->cols));
    m->ahead_z = z;
    m->ahead_rc = 0;
    m->ahead_error.clear();
    reading_ahead().push_back(m);
    m->ahead = std::thread([m, z] {
        m->ahead_rc = read_band_now(m, z, m->ahead_values.data());
        if (m->ahead_rc != 0) m->ahead_error = host_last_error();
    });
}

namespace {

// Writes rows * cols floats as band z of the dataset.  The array is passed
// as it is unless it holds a non-finite value other than the plain NaN;
// then those parts go through a small copy with NaN in their place.
bool write_floats(HostRaster3d* m, int z, const float* values)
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
    GDALRasterBandH band = GDALGetRasterBand(m->ds, z + 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t nan_bits;
    std::memcpy(&nan_bits, &nan, sizeof nan_bits);
    const int step =
        static_cast<int>(std::max<size_t>(1, (size_t(1) << 16) / std::max<size_t>(cols, 1)));
    std::vector<float> copy;
    for (int y0 = 0; y0 < m->rows; y0 += step) {
        const int ny = std::min(step, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        const float* src = values + size_t(y0) * cols;
        bool clean = true;
        for (size_t i = 0; i < n && clean; ++i) {
            if (std::isfinite(src[i])) continue;
            uint32_t b;
            std::memcpy(&b, src + i, sizeof b);
            clean = b == nan_bits;
        }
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
    if (!m->buf[size_t(z)].empty()) {
        std::vector<double>().swap(m->buf[size_t(z)]);
        m->filled[size_t(z)] = 0;
        m->order.erase(std::remove(m->order.begin(), m->order.end(), z), m->order.end());
    }
    const size_t plane = size_t(m->rows) * size_t(m->cols);
    if (m->interleave != HOST_INTERLEAVE_BAND && !m->spill_tried) {
        m->spill_tried = true;
        m->spill_fd = anonymous_file();
    }
    bool ok;
    if (m->spill_fd >= 0) {
        std::vector<float> copy(values, values + plane);
        for (float& v : copy)
            if (!std::isfinite(v)) v = std::numeric_limits<float>::quiet_NaN();
        ok = pwrite_all(m->spill_fd, copy.data(), plane * sizeof(float),
                        static_cast<off_t>(plane * size_t(z) * sizeof(float)));
        if (!ok)
            set_error(host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
    } else {
        ok = write_floats(m, z, values);
        if (!ok)
            set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                           gdal_reason(host_tr("write error")).c_str()));
    }
    if (!ok) {
        m->failed = true;
        return -1;
    }
    m->written[size_t(z)] = 1;
    return 0;
}

namespace {

// Moves the bands kept in the side file into an interleaved output by
// blocks of rows across all bands; bands never written hold nodata.
bool drain_spill(HostRaster3d* m)
{
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    const int block = rows_per_block(m->ds, m->rows, m->cols, m->depths, sizeof(float));
    std::vector<float> buf(size_t(block) * cols * size_t(m->depths));
    // A plain float32 file stored by line or by pixel is written a line of
    // all bands at a time, past the raster library.
    RawCube raw = m->envi && m->type != HOST_CUBE_INT16 ? raw_cube_of(m, O_WRONLY) : RawCube{};
    std::vector<float> line;
    for (int y0 = 0; y0 < m->rows; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        for (int z = 0; z < m->depths; ++z) {
            float* dst = buf.data() + n * size_t(z);
            if (!m->written[size_t(z)]) {
                std::fill(dst, dst + n, std::numeric_limits<float>::quiet_NaN());
            } else if (!pread_all(m->spill_fd, dst, n * sizeof(float),
                                  static_cast<off_t>((plane * size_t(z) + size_t(y0) * cols) *
                                                     sizeof(float)))) {
                set_error(
                    host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
                if (raw.fd >= 0) close(raw.fd);
                return false;
            }
        }
        if (raw.fd >= 0) {
            if (!write_raw_rows(raw, m, y0, ny, buf.data(), n, line)) {
                set_error(
                    host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
                close(raw.fd);
                return false;
            }
            continue;
        }
        CPLErrorReset();
        CPLErr e;
        if (m->type == HOST_CUBE_INT16) {
            std::vector<int16_t> cells(n * size_t(m->depths));
            for (size_t i = 0; i < cells.size(); ++i) cells[i] = to_int16(buf[i]);
            e = GDALDatasetRasterIO(m->ds, GF_Write, 0, y0, m->cols, ny, cells.data(), m->cols, ny,
                                    GDT_Int16, m->depths, nullptr, 0, 0,
                                    static_cast<GSpacing>(n * sizeof(int16_t)));
        } else {
            e = GDALDatasetRasterIO(m->ds, GF_Write, 0, y0, m->cols, ny, buf.data(), m->cols, ny,
                                    GDT_Float32, m->depths, nullptr, 0, 0,
                                    static_cast<GSpacing>(n * sizeof(float)));
        }
        if (e != CE_None) {
            set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                           gdal_reason(host_tr("write error")).c_str()));
            return false;
        }
    }
    if (raw.fd >= 0 && close(raw.fd) != 0) {
        set_error(host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
        return false;
    }
    for (int z = 0; z < m->depths; ++z) m->written[size_t(z)] = 1;
    return true;
}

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
    m->buf[z].assign(values, values + plane);
    if (std::find(m->order.begin(), m->order.end(), z) == m->order.end()) m->order.push_back(z);
    return flush_slice(m, z);
}

namespace {

// Turns the finished GeoTIFF of a COG output into the cloud-optimised copy
// under the same temporary name.  The dataset handle stays valid for
// finish_new (it then refers to the copy).
bool make_cog(HostRaster3d* m)
{
    CPLErrorReset();
    gdal_last().clear();
    GDALClose(m->ds);
    m->ds = nullptr;
    std::string stage = m->file.tmpname + ".stage.tif";
    int guard = host_internal_guard_path(stage);
    bool ok = rename(m->file.tmpname.c_str(), stage.c_str()) == 0;
    if (ok) {
        GDALDatasetH src = GDALOpen(stage.c_str(), GA_ReadOnly);
        GDALDriverH cog = GDALGetDriverByName("COG");
        std::vector<const char*> o;
        for (const std::string& x : m->cog_options) o.push_back(x.c_str());
        o.push_back(nullptr);
        m->ds = src && cog ? GDALCreateCopy(cog, m->file.tmpname.c_str(), src, FALSE,
                                            const_cast<char**>(o.data()), nullptr, nullptr)
                           : nullptr;
        // The copy leaves the geolocation of an output in sensor geometry
        // behind: it goes to the side file of metadata.
        if (m->ds && src)
            if (char** geoloc = GDALGetMetadata(src, "GEOLOCATION"))
                GDALSetMetadata(m->ds, geoloc, "GEOLOCATION");
        if (src) GDALClose(src);
        ok = m->ds != nullptr;
    }
    if (!ok)
        set_error(host_internal_format(
            "%s: %s", m->file.name.c_str(),
            gdal_reason(host_tr("cannot write the cloud-optimised GeoTIFF")).c_str()));
    remove_with_side_files(stage);
    host_internal_unguard_path(guard);
    if (!m->ds) m->ds = GDALOpen("/dev/null", GA_ReadOnly);  // nothing to close
    return ok;
}

}  // namespace

int host_raster3d_close(HostRaster3d* m)
{
    if (!m) return -1;
    join_ahead(m);
    int ok = 1;
    if (m->is_new) {
        if (m->spill_fd >= 0 && !m->failed) {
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
        if (m->failed) ok = 0;
        if (m->netcdf) finish_netcdf(m);
        if (m->cog && ok) ok = make_cog(m) ? 1 : 0;
        ok = finish_new(m->ds, m->file, m->envi, ok != 0) ? 1 : 0;
        forget(open3d(), m);
    } else if (m->ds) {
        close_read_dataset(m->ds);
    }
    if (m->spill_fd >= 0) close(m->spill_fd);
    delete m;
    return ok ? 0 : -1;
}

namespace {

int remove_map(const char* name)
{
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
        list.push_back(n);
        list.push_back(n + ".aux.xml");
        list.push_back(n + LONLAT_SUFFIX);
        for (const std::string& f : list) {
            if (unlink(f.c_str()) != 0 && errno != ENOENT) {
                set_error(host_internal_format("%s: %s", f.c_str(), std::strerror(errno)));
                rc = -1;
            }
        }
    }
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

// --------------------------------------------------------- 2-D rasters ---

bool host_raster2d_find(const char* name)
{
    return host_raster3d_find(name);
}

HostRaster2d* host_raster2d_open_old(const char* name)
{
    GDALDatasetH ds = open_raster_or_record(name);
    if (!ds) return nullptr;
    int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    const Region& g = region();
    if (g.r.valid && (rows != g.r.rows || cols != g.r.cols)) {
        GDALClose(ds);
        host_fatal(
            host_tr(
                "Raster map <%s> has %d rows x %d columns but the region has %d rows x %d columns"),
            name, rows, cols, g.r.rows, g.r.cols);
    }
    if (g.r.valid) {
        std::string why = georeferencing_mismatch(ds, g);
        if (!why.empty()) {
            GDALClose(ds);
            host_fatal(host_tr("Raster map <%s> does not cover the cells of the cube: %s"), name,
                       why.c_str());
        }
    }
    if (GDALGetRasterCount(ds) > 1)
        host_warning(host_tr("Raster map <%s> has %d bands; only band 1 is used"), name,
                     GDALGetRasterCount(ds));
    HostRaster2d* m = new HostRaster2d;
    m->ds = ds;
    m->band = GDALGetRasterBand(ds, 1);
    m->rows = rows;
    m->cols = cols;
    m->file.name = name;
    return m;
}

HostRaster2d* host_raster2d_open_new(const char* name, HostDataType type)
{
    host_internal_gdal_init();
    const Region& g = region();
    if (!g.r.valid) {
        set_error(host_tr("no region is set for a new raster"));
        return nullptr;
    }
    if (!name || !*name) {
        set_error(host_tr("empty map name"));
        return nullptr;
    }
    Format fmt = format_for(name, 1, g.r.rows, g.r.cols);
    GDALDataType dt = type == HOST_INT32     ? GDT_Int32
                      : type == HOST_FLOAT32 ? GDT_Float32
                                             : GDT_Float64;
    NewFile file;
    GDALDatasetH ds = create_new(name, fmt, g.r.cols, g.r.rows, 1, dt, file);
    if (!ds) return nullptr;
    HostRaster2d* m = new HostRaster2d;
    m->ds = ds;
    m->is_new = true;
    m->envi = fmt.envi;
    m->type = type;
    m->file = std::move(file);
    m->rows = g.r.rows;
    m->cols = g.r.cols;
    m->band = GDALGetRasterBand(m->ds, 1);
    GDALSetRasterNoDataValue(m->band, type == HOST_INT32 ? double(HOST_INT32_NODATA) : NaN);
    apply_georeferencing(m->ds, m->rows, m->cols, m->file);
    open2d().push_back(m);
    return m;
}

int host_raster2d_read_row(HostRaster2d* m, int row, double* out)
{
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
    if (!m || !m->is_new || !m->ds || m->next_row >= m->rows) return -1;
    CPLErrorReset();
    if (GDALRasterIO(m->band, GF_Write, 0, m->next_row, m->cols, 1, const_cast<void*>(data),
                     m->cols, 1, dt, 0, 0) != CE_None) {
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
            v[i] = (std::isfinite(x) && x > -2147483520.0f && x < 2147483520.0f)
                       ? int32_t(x)
                       : HOST_INT32_NODATA;
        }
        return write_row(m, v.data(), GDT_Int32);
    }
    std::vector<float> v(row, row + m->cols);
    for (float& x : v)
        if (!std::isfinite(x)) x = std::numeric_limits<float>::quiet_NaN();
    return write_row(m, v.data(), GDT_Float32);
}

int host_raster2d_write_row_i(HostRaster2d* m, const int32_t* row)
{
    if (!m || !row) return -1;
    if (m->type == HOST_INT32) return write_row(m, row, GDT_Int32);
    std::vector<double> v(m->cols);
    for (int i = 0; i < m->cols; ++i) v[i] = row[i] == HOST_INT32_NODATA ? NaN : double(row[i]);
    return write_row(m, v.data(), GDT_Float64);
}

int host_raster2d_set_categories(HostRaster2d* m, const char* title,
                                 const std::vector<std::pair<int, std::string>>& labels)
{
    if (!m || !m->is_new) return -1;
    m->cat_title = title ? title : "";
    m->cats = labels;
    return 0;
}

namespace {

void write_categories(HostRaster2d* m)
{
    if (!m->cat_title.empty()) GDALSetDescription(m->band, m->cat_title.c_str());
    if (m->cats.empty()) return;
    std::vector<std::pair<int, std::string>> cats = m->cats;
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
    GDALDestroyRasterAttributeTable(rat);
    // Category names index the values 0..max; only for small non-negative codes.
    int maxv = cats.back().first;
    if (cats.front().first >= 0 && maxv <= 65535) {
        std::vector<std::string> names(size_t(maxv) + 1);
        for (const auto& c : cats) names[size_t(c.first)] = c.second;
        std::vector<char*> list;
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
            std::vector<float> nan(m->cols, std::numeric_limits<float>::quiet_NaN());
            while (m->next_row < m->rows && !m->failed) host_raster2d_write_row_f(m, nan.data());
        }
        if (m->failed) ok = 0;
        if (ok) write_categories(m);
        ok = finish_new(m->ds, m->file, m->envi, ok != 0) ? 1 : 0;
        forget(open2d(), m);
    } else if (m->ds) {
        close_read_dataset(m->ds);
    }
    delete m;
    return ok ? 0 : -1;
}

// -------------------------------------------------------- output checks ---

std::vector<std::string> host_map_files(const char* name)
{
    std::vector<std::string> files;
    if (!name || !*name) return files;
    files.emplace_back(name);
    struct stat sb;
    if (stat(name, &sb) == 0 && S_ISREG(sb.st_mode)) {
        CPLErrorReset();
        GDALDatasetH ds =
            GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        if (ds) {
            char** list = GDALGetFileList(ds);
            for (int i = 0; list && list[i]; ++i) files.emplace_back(list[i]);
            CSLDestroy(list);
            GDALClose(ds);
        }
        CPLErrorReset();
    }
    if (format_for(name, 1, 1, 1).envi) {
        files.push_back(replace_ext(name, ".hdr"));
        files.push_back(std::string(name) + ".hdr");
    }
    return files;
}

void host_check_output_path(const char* name, const char* what)
{
    const char* role = what && *what ? what : host_tr("output");
    if (!name || !*name) host_fatal(host_tr("Empty name for %s"), role);
    std::string n = name;
    std::string base = base_of(n);
    // Room for the longest side file name (".mervane.json").
    if (n.size() >= PATH_MAX - 32 || base.size() > NAME_MAX - 13)
        host_fatal(host_tr("Name of %s <%s> is too long"), role, name);
    if (base.empty() || base == "." || base == "..")
        host_fatal(host_tr("%s <%s> is a directory"), role, name);
    const std::string ext = extension_of(base);
    if (read_only_extension(ext) && !(cube_settings_set && (ext == ".nc" || ext == ".nc4")))
        host_fatal(host_tr("%s <%s>: this format is read only; write .tif or .img files"), role,
                   name);
    struct stat sb;
    if (lstat(name, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) host_fatal(host_tr("%s <%s> is a directory"), role, name);
        // The output replaces a file; a link, a device or a pipe would be
        // replaced by a file or, read as a target, written through.
        if (!S_ISREG(sb.st_mode))
            host_fatal(
                host_tr(
                    "%s <%s> exists and is not a regular file (a symbolic link, device or pipe); "
                    "name a new file or a regular one"),
                role, name);
        if (!host_overwrite())
            host_fatal(host_tr("%s <%s> already exists. To overwrite, use the --overwrite flag"),
                       role, name);
    } else if (errno != ENOENT) {
        host_fatal(host_tr("Cannot use %s <%s>: %s"), role, name, std::strerror(errno));
    } else if (!host_overwrite() && format_for(n, 1, 1, 1).envi) {
        // The header name may belong to another map ("x.hdr" of "x.bsq").
        std::string hdr = replace_ext(n, ".hdr");
        if (path_exists(hdr))
            host_fatal(host_tr("%s <%s>: its header file <%s> already exists. To overwrite, use "
                               "the --overwrite flag"),
                       role, name, hdr.c_str());
    }
    // The metadata document of the output is replaced with it.
    std::string doc = host_metadata_document_path(name);
    if (lstat(doc.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
        host_fatal(host_tr("%s <%s>: its metadata document <%s> exists and is not a regular file"),
                   role, name, doc.c_str());
    std::string dir = dir_of(n);
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        host_fatal(host_tr("Directory <%s> of %s <%s> does not exist"), dir.c_str(), role, name);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        host_fatal(host_tr("Directory <%s> of %s <%s> is not writable"), dir.c_str(), role, name);
    // Permission bits do not tell everything (read-only or special file
    // systems, quotas): try to create a file there.
    std::string probe = (dir == "/" ? dir : dir + "/") + ".korvex-probe.XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        host_fatal(host_tr("Cannot write in directory <%s> of %s <%s>: %s"), dir.c_str(), role,
                   name, std::strerror(errno));
    close(fd);
    unlink(probe.c_str());
}

// ------------------------------------------------------- process tuning ---

int64_t host_bound_raster_cache(int64_t bytes)
{
    const int64_t before = GDALGetCacheMax64();
    if (before <= bytes) return -1;
    GDALSetCacheMax64(bytes);
    return before;
}

void host_restore_raster_cache(int64_t previous)
{
    if (previous >= 0) GDALSetCacheMax64(previous);
}
