// mervane: keeps the hyperspectral metadata of raster maps.
//
// Store: one JSON document per map, kept beside the map file under the map's
// file name followed by ".mervane.json" ("scene.tif" -> "scene.tif.mervane.json";
// see host_metadata_document_path()).  Documents are written atomically and
// durably (exclusive temporary file in the same directory, synced, renamed,
// directory synced) and removed together with the map by the host's remove
// operation.  Documents nested deeper than MAX_NESTING levels are refused.
//
// Document layout (every member optional):
//   "dataset_id", "wavelength_units" ("nm", "um", "cm-1"),
//   "radiometric_quantity", "radiometric_units",
//   "bands": {"wavelength": [..], "fwhm": [..]}  (in wavelength_units),
//   "extended_metadata": {"geometry": {..}, "atmosphere": {..}, "sensor": {..},
//                         "acquisition": {..}, ...},
//   "provenance": {"command", "derived_at", "source_map"} for derived maps.
//
// Operations (key=value arguments):
//   operation=resolved map=M [format=kv|json]
//       the document completed with what the raster carries itself (ENVI
//       header wavelength, fwhm, wavelength units, data units, sun
//       elevation and azimuth, acquisition time; GDAL band metadata; band
//       descriptions such as "Band 12 (452.3 nm)"; band centres without a
//       unit are taken as nanometres when all lie in 100..3000 and as
//       micrometres when all lie in 0.1..3);
//       kv prints one key=value line per value with backslash,
//       line feed and carriage return escaped as \\, \n and \r.
//   operation=derive map=OUT source_map=SRC command=TEXT overrides_file=F [--overwrite]
//       OUT's document = SRC's resolved document deep-merged with the JSON
//       object in F, plus provenance; band wavelengths and widths are also
//       written into OUT's own raster metadata.
//   operation=set map=M key=dotted.key value=TEXT
//   operation=import map=M file=F      (deep merge of a JSON object)
//   operation=show map=M               (the stored document, pretty-printed)
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gdal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "mervane/document.h"
#include "products/products.h"
#include "raster/raster.h"
#include <nlohmann/json.hpp>

namespace {

struct Args {
    HostOption* map;
    HostOption* operation;
    HostOption* format;
    HostOption* source_map;
    HostOption* command;
    HostOption* overrides_file;
    HostOption* key;
    HostOption* value;
    HostOption* file;
};

HostOption* define(const char* key, const char* description)
{
    HostOption* o = host_define_option();
    o->key = key;
    o->type = HOST_TYPE_STRING;
    o->description = description;
    return o;
}

Args define_args()
{
    HostModule* mod = host_define_module();
    mod->description =
        _("Keeps the hyperspectral metadata (bands, radiometry, geometry, atmosphere) of raster "
          "maps.");
    mod->keywords = {_("metadata"), _("hyperspectral"), _("raster")};
    Args a{};
    a.map = define("map", _("Raster map the metadata belongs to"));
    a.map->required = 1;
    a.operation = define("operation", _("What to do"));
    a.operation->options = "resolved,derive,set,import,show";
    a.operation->answer = "show";
    a.format = define("format", _("Output format of operation=resolved"));
    a.format->options = "kv,json";
    a.format->answer = "kv";
    a.source_map =
        define("source_map", _("Map whose metadata a derived map starts from (operation=derive)"));
    a.command = define("command", _("Command line that made the derived map (operation=derive)"));
    a.overrides_file = define(
        "overrides_file", _("JSON document merged over the source's metadata (operation=derive)"));
    a.key = define(
        "key",
        _("Dotted key to set, e.g. extended_metadata.geometry.sun_zenith_deg (operation=set)"));
    a.value = define("value", _("Value to set: a number, a comma-separated list for "
                                "bands.wavelength and bands.fwhm, or text"));
    a.file = define("file", _("JSON document to merge into the metadata (operation=import)"));
    return a;
}

// ------------------------------------------------------------ documents ---

std::optional<std::string> read_file(const std::string& path, std::string* why)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(sb.st_mode)) {
        *why = _("is a directory");
        return std::nullopt;
    }
    // A pipe or a device would block the reader or never end.
    if (!S_ISREG(sb.st_mode)) {
        *why = _("is not a regular file");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parses a JSON object from a file; fatal with `what` naming the role.
json load_object(const std::string& path, const char* what)
{
    std::string why;
    std::optional<std::string> text = read_file(path, &why);
    if (!text) host_fatal(_("Cannot read %s <%s>: %s"), what, path.c_str(), why.c_str());
    json j;
    if (parse_document(*text, &j) == DOC_TOO_DEEP)
        host_fatal(_("%s <%s> nests objects or arrays deeper than %d levels"), what, path.c_str(),
                   MAX_NESTING);
    if (j.is_discarded()) host_fatal(_("%s <%s> is not valid JSON"), what, path.c_str());
    if (!j.is_object()) host_fatal(_("%s <%s> does not hold a JSON object"), what, path.c_str());
    return j;
}

bool file_exists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// The stored document of a map, or an empty object.
json load_document(const char* map)
{
    std::string path = host_metadata_document_path(map);
    if (!file_exists(path)) return json::object();
    return load_object(path, _("Metadata document"));
}

void write_document(const char* map, const json& doc)
{
    std::string path = host_metadata_document_path(map);
    std::string tmp = path + ".part-XXXXXX";
    std::string text = dump_text(doc, 2) + "\n";
    if (text.size() > MAX_DOCUMENT_BYTES)
        host_fatal(_("Cannot write metadata document <%s>: %zu bytes, more than the %zu a "
                     "metadata document may hold"),
                   path.c_str(), text.size(), MAX_DOCUMENT_BYTES);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    int guard = fd < 0 ? -1 : host_internal_guard_path(tmp);
    if (fd >= 0) {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        FILE* f = fdopen(fd, "wb");
        if (!f) {
            err = errno;
            close(fd);
        } else {
            if (std::fwrite(text.data(), 1, text.size(), f) != text.size())
                err = errno ? errno : EIO;
            if (!err && std::fflush(f) != 0) err = errno ? errno : EIO;
            if (!err && fsync(fileno(f)) != 0 && errno != EINVAL) err = errno;
            if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
        }
        if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
        if (!err) {
            size_t slash = path.rfind('/');
            err = host_internal_fsync_dir(slash == std::string::npos ? "."
                                          : slash == 0               ? "/"
                                                                     : path.substr(0, slash));
        }
    }
    if (err) {
        if (fd >= 0) unlink(tmp.c_str());
        host_internal_unguard_path(guard);
        host_fatal(_("Cannot write metadata document <%s>: %s"), path.c_str(), std::strerror(err));
    }
    host_internal_unguard_path(guard);
}

// ------------------------------------------------------- raster facts ---

std::string lower_trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    std::string t = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// Maps the usual spellings of wavelength units to "nm", "um" or "cm-1";
// other texts are returned unchanged.
std::string unit_code(const std::string& text)
{
    std::string t = lower_trim(text);
    for (const char* s : {"nm", "nanometer", "nanometers", "nanometre", "nanometres"})
        if (t == s) return "nm";
    for (const char* s : {"um", "\xc2\xb5m", "\xce\xbcm", "micrometer", "micrometers", "micrometre",
                          "micrometres", "micron", "microns"})
        if (t == s) return "um";
    for (const char* s : {"cm-1", "cm^-1", "1/cm", "wavenumber", "wavenumbers", "wave number",
                          "inverse centimeters"})
        if (t == s) return "cm-1";
    return text;
}

const char* envi_unit_name(const std::string& code)
{
    if (code == "nm") return "Nanometers";
    if (code == "um") return "Micrometers";
    if (code == "cm-1") return "Wavenumber";
    return nullptr;
}

// Numbers of an ENVI list "{400, 410, 420}" or "400,410"; empty when a
// token is not a number.
std::vector<double> parse_number_list(const std::string& text, bool* ok)
{
    std::vector<double> v;
    *ok = true;
    std::string t = text;
    for (char& c : t)
        if (c == '{' || c == '}' || c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::stringstream ss(t);
    std::string tok;
    while (std::getline(ss, tok, ',')) {
        std::string s = lower_trim(tok);
        if (s.empty()) continue;
        char* end = nullptr;
        double x = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end != '\0' || !std::isfinite(x)) {
            *ok = false;
            return {};
        }
        v.push_back(x);
    }
    return v;
}

const char* item(GDALMajorObjectH h, const char* key, const char* domain)
{
    const char* v = GDALGetMetadataItem(h, key, domain);
    return v && *v ? v : nullptr;
}

// A per-band list from the band metadata item `key`; empty unless every
// band carries it.
std::vector<double> band_list(GDALDatasetH ds, const char* key)
{
    std::vector<double> v;
    int n = GDALGetRasterCount(ds);
    for (int b = 1; b <= n; ++b) {
        const char* s = item(GDALGetRasterBand(ds, b), key, nullptr);
        char* end = nullptr;
        double x = s ? std::strtod(s, &end) : NAN;
        if (!s || end == s || !std::isfinite(x)) return {};
        v.push_back(x);
    }
    return v;
}

// The unit of band centres that carry none: nanometres when every centre
// lies in 100..3000, micrometres when every centre lies in 0.1..3 (the two
// ranges cannot be confused for optical bands); otherwise unknown.
std::string infer_unit(const std::vector<double>& wl)
{
    bool nm = true, um = true;
    for (double x : wl) {
        nm = nm && x >= 100.0 && x <= 3000.0;
        um = um && x >= 0.1 && x <= 3.0;
    }
    return nm ? "nm" : um ? "um" : std::string();
}

// A band centre written into a band description, such as "452.3 nm" or
// "Band 12 (452.3 nm)": the last number followed by a wavelength unit.
// Sets the value and the unit code; false when there is none.
bool description_wavelength(const char* text, double* value, std::string* unit)
{
    if (!text) return false;
    std::string t = lower_trim(text);
    bool found = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '.'))
            continue;
        char* end = nullptr;
        double x = std::strtod(t.c_str() + i, &end);
        size_t j = static_cast<size_t>(end - t.c_str());
        while (j < t.size() && t[j] == ' ') ++j;
        size_t k = j;
        while (k < t.size() && (std::isalpha(static_cast<unsigned char>(t[k])) ||
                                static_cast<unsigned char>(t[k]) >= 0x80))
            ++k;
        std::string code = unit_code(t.substr(j, k - j));
        if ((code == "nm" || code == "um") && std::isfinite(x) && x > 0.0) {
            *value = x;
            *unit = code;
            found = true;
        }
    }
    return found;
}

// Band centres from the band descriptions, when every band has one and all
// share one unit; empty otherwise.
std::vector<double> description_wavelengths(GDALDatasetH ds, std::string* unit)
{
    std::vector<double> v;
    std::string first;
    int n = GDALGetRasterCount(ds);
    for (int b = 1; b <= n; ++b) {
        double x = 0.0;
        std::string u;
        if (!description_wavelength(GDALGetDescription(GDALGetRasterBand(ds, b)), &x, &u))
            return {};
        if (b == 1) first = u;
        if (u != first) return {};
        v.push_back(x);
    }
    *unit = first;
    return v;
}

// The first of `keys` the dataset carries in the ENVI header or its own
// metadata.
const char* first_item(GDALDatasetH ds, std::initializer_list<const char*> keys)
{
    for (const char* domain : {"ENVI", static_cast<const char*>(nullptr)})
        for (const char* k : keys)
            if (const char* v = item(ds, k, domain)) return v;
    return nullptr;
}

// A whole finite number, or NaN.
double number_of(const char* text)
{
    if (!text) return NAN;
    std::string t = lower_trim(text);
    char* end = nullptr;
    double x = std::strtod(t.c_str(), &end);
    return end != t.c_str() && *end == '\0' && std::isfinite(x) ? x : NAN;
}

// Day of year of an ISO date ("2021-06-15", "2021-06-15T10:30:00Z"), or 0.
int day_of_year(const char* text)
{
    int y = 0, m = 0, d = 0;
    if (!text || std::sscanf(text, "%4d-%2d-%2d", &y, &m, &d) != 3) return 0;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    static const int length[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > length[m - 1]) return 0;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2 && d == 29 && !leap) return 0;
    return before[m - 1] + d + (leap && m > 2 ? 1 : 0);
}

// The scene means of an observation file delivered beside a plain cube, and
// the acquisition time its name carries, where the cube's own metadata is
// silent.
void merge_companion_facts(json& j, const HostProductFacts& product)
{
    // Members are looked up afresh each time: adding one may move the
    // others.
    for (const auto& [key, value] : product.geometry) {
        const char* part = key == "utc_time_hours" ? "acquisition" : "geometry";
        if (j["extended_metadata"][part].contains(key)) continue;
        j["extended_metadata"][part][key] = value;
        const std::string doc_key = std::string("extended_metadata.") + part + "." + key;
        if (auto it = product.sources.find(doc_key); it != product.sources.end())
            j["sources"][doc_key] = it->second;
    }
    // The acquisition time a delivery's name carries, where nothing else does.
    if (!j["extended_metadata"]["acquisition"].contains("time"))
        if (int doy = day_of_year(product.acquisition_time.c_str())) {
            j["extended_metadata"]["acquisition"]["time"] =
                valid_utf8(product.acquisition_time.c_str());
            j["extended_metadata"]["acquisition"]["day_of_year"] = doy;
            if (auto it = product.sources.find("extended_metadata.acquisition.time");
                it != product.sources.end())
                j["sources"]["extended_metadata.acquisition.time"] = it->second;
        }
}

// What the raster itself says about its bands and radiometry.
json raster_facts(const char* map)
{
    json j = json::object();
    struct stat sb;
    // A pipe or a device would block the raster library for ever.
    if (stat(map, &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode))
        host_fatal(_("Map <%s> is not a regular file"), map);
    const std::string side = host_raster_side_file_problem(map);
    if (!side.empty()) host_fatal(_("Map <%s>: %s"), map, side.c_str());
    // Sensor products whose band table lives outside the raster bands.
    HostProductFacts product = host_product_facts(map);
    if (!product.product.empty()) {
        j["product"] = product.product;
        if (!product.wavelength.empty()) j["bands"]["wavelength"] = product.wavelength;
        if (!product.fwhm.empty()) j["bands"]["fwhm"] = product.fwhm;
        if (!product.wavelength_units.empty()) j["wavelength_units"] = product.wavelength_units;
        if (!product.radiance_units.empty()) j["radiometric_units"] = product.radiance_units;
        j["radiometric_quantity"] = "radiance";
        j["georeferencing"] = product.georeferencing;
        // Scene means of the observation file's geometry, and the time.
        for (const char* key : {"sun_zenith_deg", "sun_azimuth_deg", "view_zenith_deg",
                                "view_azimuth_deg", "relative_azimuth_deg"}) {
            auto it = product.geometry.find(key);
            if (it != product.geometry.end()) j["extended_metadata"]["geometry"][key] = it->second;
        }
        if (int doy = day_of_year(product.acquisition_time.c_str())) {
            j["extended_metadata"]["acquisition"]["time"] =
                valid_utf8(product.acquisition_time.c_str());
            j["extended_metadata"]["acquisition"]["day_of_year"] = doy;
        }
        if (auto it = product.geometry.find("utc_time_hours"); it != product.geometry.end())
            j["extended_metadata"]["acquisition"]["utc_time_hours"] = it->second;
        for (const auto& [key, where] : product.sources) j["sources"][key] = where;
        std::string m = map;
        size_t slash = m.rfind('/');
        j["dataset_id"] = slash == std::string::npos ? m : m.substr(slash + 1);
        return j;
    }
    GDALDatasetH ds = GDALOpenEx(map, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return j;
    bool ok = true;
    std::vector<double> wl, fw;
    std::string units;
    if (const char* s = item(ds, "wavelength", "ENVI")) wl = parse_number_list(s, &ok);
    if (!ok) wl.clear();
    if (const char* s = item(ds, "fwhm", "ENVI")) fw = parse_number_list(s, &ok);
    if (!ok) fw.clear();
    if (const char* s = item(ds, "wavelength_units", "ENVI")) units = s;
    if (wl.empty()) {
        wl = band_list(ds, "wavelength");
        if (wl.empty()) wl = band_list(ds, "WAVELENGTH");
        if (units.empty() && GDALGetRasterCount(ds) > 0) {
            GDALRasterBandH b = GDALGetRasterBand(ds, 1);
            const char* u = item(b, "wavelength_units", nullptr);
            if (!u) u = item(b, "WAVELENGTH_UNITS", nullptr);
            if (u) units = u;
        }
    }
    if (fw.empty()) {
        fw = band_list(ds, "fwhm");
        if (fw.empty()) fw = band_list(ds, "FWHM");
    }
    if (wl.empty()) {
        // The imagery domain gives micrometres.
        wl = band_list(ds, "CENTRAL_WAVELENGTH_UM");
        if (!wl.empty()) units = "um";
        if (fw.empty()) fw = band_list(ds, "FWHM_UM");
    }
    if (wl.empty()) {
        // Band descriptions such as "Band 12 (452.3 nm)" carry their own unit.
        std::string u;
        wl = description_wavelengths(ds, &u);
        if (!wl.empty()) units = u;
    }
    if (units.empty())
        if (const char* s = item(ds, "wavelength_units", nullptr)) units = s;
    if ((units.empty() || lower_trim(units) == "unknown") && !wl.empty()) units = infer_unit(wl);
    if (!wl.empty()) j["bands"]["wavelength"] = wl;
    if (!fw.empty()) j["bands"]["fwhm"] = fw;
    if (!units.empty()) j["wavelength_units"] = unit_code(units);
    const char* du = item(ds, "data_units", "ENVI");
    if (!du && GDALGetRasterCount(ds) > 0) {
        const char* u = GDALGetRasterUnitType(GDALGetRasterBand(ds, 1));
        if (u && *u) du = u;
    }
    if (du) j["radiometric_units"] = du;
    // Sun angles and acquisition time as ENVI headers and GDAL metadata carry them.
    double elevation =
        number_of(first_item(ds, {"sun_elevation", "sun elevation", "SUN_ELEVATION"}));
    if (elevation > 0.0 && elevation <= 90.0)
        j["extended_metadata"]["geometry"]["sun_zenith_deg"] = 90.0 - elevation;
    double azimuth = number_of(first_item(ds, {"sun_azimuth", "sun azimuth", "SUN_AZIMUTH"}));
    if (azimuth >= -360.0 && azimuth <= 360.0)
        j["extended_metadata"]["geometry"]["sun_azimuth_deg"] = azimuth;
    const char* when = first_item(ds, {"acquisition_time", "acquisition time", "ACQUISITION_TIME",
                                       "acquisition_date", "acquisition date", "ACQUISITION_DATE"});
    if (int doy = day_of_year(when)) {
        j["extended_metadata"]["acquisition"]["time"] = valid_utf8(when);
        j["extended_metadata"]["acquisition"]["day_of_year"] = doy;
    }
    GDALClose(ds);
    merge_companion_facts(j, product);
    for (const char* part : {"geometry", "acquisition"})
        if (j["extended_metadata"][part].empty()) j["extended_metadata"].erase(part);
    if (j["extended_metadata"].empty()) j.erase("extended_metadata");
    std::string m = map;
    size_t slash = m.rfind('/');
    j["dataset_id"] = slash == std::string::npos ? m : m.substr(slash + 1);
    return j;
}

json resolved_document(const char* map, const json& doc)
{
    json r = raster_facts(map);
    deep_merge(r, doc);
    if (r.contains("wavelength_units") && r["wavelength_units"].is_string())
        r["wavelength_units"] = unit_code(r["wavelength_units"].get<std::string>());
    return r;
}

// ---------------------------------------------------------- kv output ---

// --------------------------------------------------------- operations ---

const char* need_for(const char* op, HostOption* o)
{
    if (!o->answer) host_fatal(_("operation=%s requires %s="), op, o->key);
    return o->answer;
}

void require_map(const char* what, const char* map)
{
    if (!host_raster3d_find(map))
        host_fatal(_("%s <%s> not found: %s"), what, map, host_last_error());
}

// A text as a JSON value: a number when the whole text is one.
json value_of(const std::string& text)
{
    std::string t = lower_trim(text);
    // Plain decimal notation only: "0x1a", "inf" and "nan" stay texts.
    if (!t.empty() && t.find_first_not_of("0123456789+-.e") == std::string::npos) {
        char* end = nullptr;
        errno = 0;
        long long i = std::strtoll(t.c_str(), &end, 10);
        if (*end == '\0' && errno == 0) return i;
        double d = std::strtod(t.c_str(), &end);
        if (*end == '\0' && std::isfinite(d)) return d;
    }
    return text;
}

std::vector<std::string> split_key(const std::string& key)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = key.find('.', start);
        std::string p =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (p.empty()) host_fatal(_("Invalid key <%s>"), key.c_str());
        parts.push_back(p);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

int op_set(const Args& a)
{
    const char* map = a.map->answer;
    std::string key = need_for("set", a.key);
    std::string value = need_for("set", a.value);
    require_map(_("Map"), map);
    json doc = load_document(map);
    std::vector<std::string> parts = split_key(key);
    // Each part but the last is a group in the document, below its top
    // object: a longer key makes a document no reader takes.
    if (parts.size() > static_cast<size_t>(MAX_NESTING)) {
        const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
        host_fatal(_("Cannot set <%s>: a key of %zu parts nests deeper than the %d levels a "
                     "metadata document may hold"),
                   shown.c_str(), parts.size(), MAX_NESTING);
    }
    json v;
    if (key == "bands.wavelength" || key == "bands.fwhm") {
        bool ok = true;
        std::vector<double> list = parse_number_list(value, &ok);
        if (!ok)
            host_fatal(_("Value of <%s> must be a comma-separated list of numbers"), key.c_str());
        v = list;
    } else {
        v = value_of(value);
    }
    json* node = &doc;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        json& next = (*node)[parts[i]];
        if (next.is_null()) next = json::object();
        if (!next.is_object())
            host_fatal(_("Cannot set <%s>: <%s> holds a value, not a group of keys"), key.c_str(),
                       parts[i].c_str());
        node = &next;
    }
    (*node)[parts.back()] = v;
    write_document(map, doc);
    return 0;
}

int op_import(const Args& a)
{
    const char* map = a.map->answer;
    std::string file = need_for("import", a.file);
    require_map(_("Map"), map);
    json doc = load_document(map);
    deep_merge(doc, load_object(file, _("JSON file")));
    write_document(map, doc);
    return 0;
}

int op_show(const Args& a)
{
    const char* map = a.map->answer;
    std::string path = host_metadata_document_path(map);
    if (!file_exists(path) && !host_raster3d_find(map))
        host_fatal(_("Map <%s> not found: %s"), map, host_last_error());
    std::printf("%s\n", dump_text(load_document(map), 2).c_str());
    return 0;
}

int op_resolved(const Args& a)
{
    const char* map = a.map->answer;
    std::string path = host_metadata_document_path(map);
    if (!file_exists(path) && !host_raster3d_find(map))
        host_fatal(_("Map <%s> not found: %s"), map, host_last_error());
    json r = resolved_document(map, load_document(map));
    if (std::strcmp(a.format->answer, "json") == 0)
        std::printf("%s\n", dump_text(r, 2).c_str());
    else
        std::fputs(kv_lines("", r).c_str(), stdout);
    return 0;
}

std::string iso_time_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string list_text(const json& arr, const char* sep)
{
    std::string o;
    for (const json& v : arr) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", v.is_number() ? v.get<double>() : NAN);
        o += (o.empty() ? "" : sep) + std::string(buf);
    }
    return o;
}

// Writes the band wavelengths and widths into the raster's own metadata.
void write_band_metadata(const char* map, const json& doc)
{
    const json* wl = nullptr;
    const json* fw = nullptr;
    if (doc.contains("bands") && doc["bands"].is_object()) {
        const json& b = doc["bands"];
        if (b.contains("wavelength") && b["wavelength"].is_array()) wl = &b["wavelength"];
        if (b.contains("fwhm") && b["fwhm"].is_array()) fw = &b["fwhm"];
    }
    if (!wl && !fw) return;
    std::string units = doc.contains("wavelength_units") && doc["wavelength_units"].is_string()
                            ? doc["wavelength_units"].get<std::string>()
                            : std::string();
    CPLErrorReset();
    // A cloud-optimised GeoTIFF would lose its layout if its tags were
    // rewritten in place: its band metadata goes to the side file instead.
    bool cog = false;
    if (GDALDatasetH probe =
            GDALOpenEx(map, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)) {
        const char* layout = GDALGetMetadataItem(probe, "LAYOUT", "IMAGE_STRUCTURE");
        cog = layout && std::strcmp(layout, "COG") == 0;
        // A netCDF cube carries its wavelengths as a coordinate variable.
        const bool netcdf =
            std::strcmp(GDALGetDriverShortName(GDALGetDatasetDriver(probe)), "netCDF") == 0;
        GDALClose(probe);
        if (netcdf) return;
    }
    CPLErrorReset();
    const std::string aux = std::string(map) + ".aux.xml";
    struct stat aux_st;
    const bool had_aux = stat(aux.c_str(), &aux_st) == 0;
    GDALDatasetH ds = GDALOpenEx(map, GDAL_OF_RASTER | (cog ? GDAL_OF_READONLY : GDAL_OF_UPDATE),
                                 nullptr, nullptr, nullptr);
    if (!ds)
        host_fatal(_("Cannot open <%s> to write its band metadata: %s"), map, CPLGetLastErrorMsg());
    // An item that already holds the value (a number to the six digits the
    // writer of the raster keeps) is left alone: rewritten, it would go to a
    // side file (".aux.xml") beside a file that has it.
    auto set_item = [](GDALRasterBandH band, const char* key, const char* value) {
        const char* now = GDALGetMetadataItem(band, key, nullptr);
        if (now && std::strcmp(now, value) == 0) return;
        char *end_now = nullptr, *end_value = nullptr;
        const double a = now ? std::strtod(now, &end_now) : 0.0;
        const double b = std::strtod(value, &end_value);
        if (now && *end_now == '\0' && *end_value == '\0' && end_now != now &&
            std::fabs(a - b) <= 1e-5 * std::fabs(b))
            return;
        GDALSetMetadataItem(band, key, value, nullptr);
    };
    int n = GDALGetRasterCount(ds);
    for (int b = 0; b < n; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        char buf[64];
        if (wl && b < static_cast<int>(wl->size()) && (*wl)[b].is_number()) {
            std::snprintf(buf, sizeof buf, "%.9g", (*wl)[b].get<double>());
            set_item(band, "wavelength", buf);
            if (!units.empty()) set_item(band, "wavelength_units", units.c_str());
        }
        if (fw && b < static_cast<int>(fw->size()) && (*fw)[b].is_number()) {
            std::snprintf(buf, sizeof buf, "%.9g", (*fw)[b].get<double>());
            set_item(band, "fwhm", buf);
        }
    }
    const bool envi = std::strcmp(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), "ENVI") == 0;
    // The header of an ENVI cube keeps the wavelengths, widths and their
    // unit, from which the raster library gives each band its items: the
    // side file it writes as well holds nothing more, unless it was there
    // before or keeps a reference to a longitude/latitude file.
    const bool drop_aux = envi && !had_aux && !GDALGetMetadata(ds, "GEOLOCATION");
    if (envi) {
        if (wl)
            GDALSetMetadataItem(ds, "wavelength", ("{" + list_text(*wl, ", ") + "}").c_str(),
                                "ENVI");
        if (fw) GDALSetMetadataItem(ds, "fwhm", ("{" + list_text(*fw, ", ") + "}").c_str(), "ENVI");
        if (const char* u = envi_unit_name(unit_code(units)))
            GDALSetMetadataItem(ds, "wavelength_units", u, "ENVI");
    }
    CPLErrorReset();
    GDALClose(ds);
    if (CPLGetLastErrorType() >= CE_Failure)
        host_fatal(_("Cannot write the band metadata of <%s>: %s"), map, CPLGetLastErrorMsg());
    if (drop_aux) unlink(aux.c_str());
}

int op_derive(const Args& a)
{
    const char* map = a.map->answer;
    const char* source = need_for("derive", a.source_map);
    std::string overrides_path = need_for("derive", a.overrides_file);
    std::string command = a.command->answer ? a.command->answer : "";
    require_map(_("Source map"), source);
    require_map(_("Output map"), map);
    json overrides = load_object(overrides_path, _("Overrides file"));

    std::string doc_path = host_metadata_document_path(map);
    struct stat doc_st, map_st;
    if (!host_overwrite() && stat(doc_path.c_str(), &doc_st) == 0) {
        // A document older than the map file belongs to an earlier map of
        // that name and is replaced; a newer one is kept without --overwrite.
        bool stale = stat(map, &map_st) == 0 && (doc_st.st_mtim.tv_sec < map_st.st_mtim.tv_sec ||
                                                 (doc_st.st_mtim.tv_sec == map_st.st_mtim.tv_sec &&
                                                  doc_st.st_mtim.tv_nsec < map_st.st_mtim.tv_nsec));
        if (!stale)
            host_fatal(
                _("Metadata document <%s> already exists. To overwrite, use the --overwrite flag"),
                doc_path.c_str());
    }

    json source_doc = load_document(source);
    json doc = resolved_document(source, source_doc);
    if (!source_doc.contains("dataset_id")) doc.erase("dataset_id");
    deep_merge(doc, overrides);
    doc["provenance"] = {{"command", valid_utf8(command)},
                         {"derived_at", iso_time_now()},
                         {"source_map", valid_utf8(source)}};
    write_band_metadata(map, doc);
    write_document(map, doc);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    host_init(argc > 0 ? argv[0] : "mervane");
    Args a = define_args();
    if (host_parse(argc, argv) != 0) return 1;
    std::string op = a.operation->answer;
    try {
        if (op == "resolved") return op_resolved(a);
        if (op == "derive") return op_derive(a);
        if (op == "set") return op_set(a);
        if (op == "import") return op_import(a);
        return op_show(a);
    } catch (const std::exception& e) {
        // Whatever a document holds, the tool ends with a message, not a crash.
        host_fatal(_("operation=%s on <%s> failed: %s"), op.c_str(), a.map->answer, e.what());
    }
}
