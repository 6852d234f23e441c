// Formats and creation options of new rasters: the driver, options and cell
// type of a new raster by its name and by the cube format of the run,
// and the cloud-optimised copy made at close.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace raster_detail {

// The comparison is exact, so `e` must carry its leading dot and be in lower case.
bool read_only_extension(const std::string& e)
{
    for (const char* x : {".nc", ".nc4", ".cdf", ".h5", ".hdf5", ".he5", ".hdf", ".vrt"})
        if (e == x) return true;
    return false;
}

// Chooses by extension alone; the sizes only shape the GeoTIFF options. A null driver in the
// result means the name is refused, and an unlisted or missing extension falls through to GeoTIFF.
Format format_for(const std::string& name, int bands, int rows, int cols)
{
    std::string e = extension_of(name);
    if (e == ".img" || e == ".bsq" || e == ".dat") return {"ENVI", {"INTERLEAVE=BSQ"}, true};
    if (e == ".bil") return {"ENVI", {"INTERLEAVE=BIL"}, true};
    if (e == ".bip") return {"ENVI", {"INTERLEAVE=BIP"}, true};
    if (read_only_extension(e)) return {nullptr, {}, false};
    // IF_SAFER lets GDAL switch to BigTIFF when the file might outgrow the 4 GB limit of classic
    // TIFF, which has to be settled at creation.
    Format f{"GTiff", {"TILED=YES", "BIGTIFF=IF_SAFER"}, false};
    // Tiles of 256 x 256 cells, smaller (multiples of 16) for small rasters.
    auto tile = [](int n) { return std::min(256, (std::max(n, 1) + 15) / 16 * 16); };
    // TIFF wants tile sides that are multiples of 16. A raster 100 columns wide gets (100 + 15) /
    // 16 * 16 = 112, one of 1000 columns is capped at 256, and 0 gives 16.
    f.options.push_back("BLOCKXSIZE=" + std::to_string(tile(cols)));
    f.options.push_back("BLOCKYSIZE=" + std::to_string(tile(rows)));
    // Bands kept in separate tiles can be written one after another without reopening tiles of
    // earlier bands. With a single band the layouts coincide.
    if (bands > 1) f.options.push_back("INTERLEAVE=BAND");
    return f;
}

}  // namespace raster_detail

namespace {

// Sets KEY=VALUE in `opts`, replacing an entry of the same key.
void set_option(std::vector<std::string>& opts, const std::string& kv)
{
    // Keys compare without regard to case, so `compress=LZW` replaces `COMPRESS=DEFLATE`. An entry
    // with no `=` counts as a key in full, since `find` then returns `npos`.
    std::string key = lower(kv.substr(0, kv.find('=')));
    for (std::string& o : opts)
        if (lower(o.substr(0, o.find('='))) == key) {
            o = kv;
            return;
        }
    opts.push_back(kv);
}

}  // namespace

namespace raster_detail {

// Trouble is reported through `problem`, not raised, so callers must test that it is empty before
// they use `driver` or the options.
CubeFormat cube_format_for(const std::string& name, int bands, int rows, int cols,
                           const std::optional<HostCubeFormat>& format)
{
    CubeFormat f;
    // With no format from the run, the extension decides through `format_for`, and `type` and `dt`
    // keep the defaults of `CubeFormat`.
    if (!format) {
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
    const HostCubeFormat& st = *format;
    f.type = st.type;
    // Cell types other than the two tested here are written as 64-bit floats.
    f.dt = st.type == HOST_CUBE_INT16     ? GDT_Int16
           : st.type == HOST_CUBE_FLOAT32 ? GDT_Float32
                                          : GDT_Float64;
    std::string e = extension_of(name);
    std::string fmt = lower(st.format);
    // A format that is named wins over the extension, which is consulted only when the name is
    // empty. Here netCDF names are accepted and unknown extensions refused, whereas `format_for`
    // does the reverse.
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
    // Predictor 2 differences neighbouring integers and predictor 3 is defined for floating point
    // only, so the choice must follow the cell type.
    const char* predictor = f.dt == GDT_Int16 ? "PREDICTOR=2" : "PREDICTOR=3";
    if (fmt == "gtiff" || fmt == "cog") {
        // Passing ".tif" in place of the real name forces the GeoTIFF branch, even when `format=`
        // is combined with a name such as `cube.img`.
        Format tiled = format_for(".tif", bands, rows, cols);
        f.driver = "GTiff";
        f.options = tiled.options;
        if (fmt == "cog") {
            // The cloud-optimised file is a copy made at close; the file
            // written band by band stays uncompressed.
            f.cog = true;
            // PREDICTOR=YES leaves it to the COG driver to pick the predictor that suits the data
            // type.
            f.cog_options = {"COMPRESS=DEFLATE", "PREDICTOR=YES", "BIGTIFF=IF_SAFER"};
            // Creation options of the run shape the final copy, not the intermediate GeoTIFF,
            // which keeps the plain tiled options.
            for (const std::string& o : st.creation_options) set_option(f.cog_options, o);
        } else {
            set_option(f.options, "COMPRESS=DEFLATE");
            set_option(f.options, predictor);
            // Tiles are compressed by worker threads, as many as the
            // computation may use, while the next band is computed.
            if (const int threads = omp_get_max_threads(); threads > 1)
                set_option(f.options, "NUM_THREADS=" + std::to_string(threads));
            // Applied last so that the run's options override the defaults above: `NUM_THREADS=1`
            // replaces the thread count instead of standing beside it.
            for (const std::string& o : st.creation_options) set_option(f.options, o);
        }
    } else if (fmt == "envi") {
        f.driver = "ENVI";
        f.envi = true;
        // The extension still selects the interleave when ENVI was asked for by name; anything but
        // .bil and .bip gives band sequential.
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

}  // namespace raster_detail

// Lets a caller reject an output before computing it. An empty string means that the format is
// known and its driver is present.
std::string host_raster3d_format_problem(const char* name, const OutputSpec& target)
{
    host_internal_gdal_init();
    // The 1 x 1 x 1 size is a placeholder: it alters tile options, never whether a format is
    // accepted.
    CubeFormat f = cube_format_for(name ? name : "", 1, 1, 1, target.format);
    if (!f.problem.empty()) return f.problem;
    // For cloud-optimised output `driver` is GTiff, used for the intermediate file, so the COG
    // driver that makes the copy has to be looked up by its own name.
    std::string d = f.cog ? "COG" : f.driver;
    if (!GDALGetDriverByName(d.c_str()))
        return host_internal_format(host_tr("%s: the %s driver is not available"), name, d.c_str());
    return std::string();
}

namespace raster_detail {

// Replaces the finished temporary GeoTIFF by a cloud-optimised copy under the same temporary name,
// and leaves that copy open in `m->ds` on success. On failure the error is set and false returned.
bool make_cog(HostRaster3d* m)
{
    // Clears errors of earlier calls, so that a reason reported below belongs to this copy.
    CPLErrorReset();
    gdal_last().clear();
    // Closing flushes the cached blocks; the file must be complete on disk before it is renamed
    // and read back.
    GDALClose(m->ds);
    m->ds = nullptr;
    std::string stage = m->file.tmpname + ".stage.tif";
    int guard = host_internal_guard_path(stage);
    // Moving the source aside frees `tmpname` for the copy. The stage name only adds a suffix, so
    // the rename stays in one directory and moves no data.
    bool ok = rename(m->file.tmpname.c_str(), stage.c_str()) == 0;
    if (ok) {
        GDALDatasetH src = GDALOpen(stage.c_str(), GA_ReadOnly);
        GDALDriverH cog = GDALGetDriverByName("COG");
        std::vector<const char*> o;
        for (const std::string& x : m->cog_options) o.push_back(x.c_str());
        o.push_back(nullptr);
        // FALSE asks for a non-strict copy, which may go ahead when the driver cannot keep
        // everything. The option pointers refer to strings in `m->cog_options`, which must not
        // change during the call.
        m->ds = src && cog ? GDALCreateCopy(cog, m->file.tmpname.c_str(), src, FALSE,
                                            const_cast<char**>(o.data()), nullptr, nullptr)
                           : nullptr;
        // The copy leaves the geolocation of an output in sensor geometry
        // behind: it goes to the side file of metadata.
        if (m->ds && src)
            if (char** geoloc = GDALGetMetadata(src, "GEOLOCATION"))
                GDALSetMetadata(m->ds, geoloc, "GEOLOCATION");
        // The GEOLOCATION list belongs to `src`, so the source may be closed only after the list
        // has been copied.
        if (src) GDALClose(src);
        ok = m->ds != nullptr;
    }
    if (!ok)
        set_error(host_internal_format(
            "%s: %s", m->file.name.c_str(),
            gdal_reason(host_tr("cannot write the cloud-optimised GeoTIFF")).c_str()));
    // Runs on success and failure alike, after `src` is closed; the guard on the path is lifted
    // only once the file is gone.
    remove_with_side_files(stage);
    host_internal_unguard_path(guard);
    if (!m->ds) m->ds = GDALOpen("/dev/null", GA_ReadOnly);  // nothing to close
    return ok;
}

}  // namespace raster_detail
