/*
 * Builds a STAC item, a GeoJSON Feature, for one cube and writes it beside that cube.
 * write_stac_item() gathers the inputs (the cube's .mervane.json document, the footprint of its
 * grid, the current UTC time) and hands them to stac_item(), which assembles the JSON and touches
 * the disk only to see whether that document exists. The document has to be in place before the
 * call: a missing or unreadable one is no error, it just gives an item without bands, provenance
 * or acquisition time.
 */
#include "driver/stac.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "host/host.h"

using nlohmann::json;

namespace {

const char* const EO_EXTENSION = "https://stac-extensions.github.io/eo/v1.1.0/schema.json";
const char* const PROJ_EXTENSION =
    "https://stac-extensions.github.io/projection/v1.1.0/schema.json";
const char* const PROCESSING_EXTENSION =
    "https://stac-extensions.github.io/processing/v1.1.0/schema.json";

// Only '/' separates directories, and a path without one comes back whole. The result serves as
// item id and in the relative links, so "out/a.tif" is linked as "./a.tif" and the directory can
// be moved without breaking them.
std::string base_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string media_type(const std::string& path)
{
    auto ends = [&](const char* e) {
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // path shorter than the suffix. The comparison is case-sensitive.
        const std::string x = e;
        return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
    };
    if (ends(".tif") || ends(".tiff")) return "image/tiff; application=geotiff";
    if (ends(".nc") || ends(".nc4")) return "application/x-netcdf";
    return "application/octet-stream";  // ENVI
}

// Micrometres of a wavelength in `units` (nm, um, cm-1 as mervane keeps them).
double to_um(double v, const std::string& units)
{
    // Nanometres are the default: a unit that neither test below matches is divided by 1000.
    double um = v / 1000.0;
    if (units == "um" || units == "micrometers" || units == "Micrometers") um = v;
    // Wavenumbers invert, so 10000 cm-1 is 1 micrometre. Zero or a negative one has no wavelength
    // and gives NaN, which the JSON library writes as null.
    if (units == "cm-1") um = v > 0 ? 1e4 / v : NAN;
    // To a thousandth of a nanometre: the documents keep float32 values.
    return std::round(um * 1e6) / 1e6;
}

}  // namespace

std::string stac_item_path(const std::string& cube)
{
    return cube + ".stac.json";
}

// Each member of `document` is tested with contains() before it is read, because operator[] on a
// const json must not be given a missing key. Keep that order when adding fields; an incomplete
// document then only loses the matching part of the item.
json stac_item(const std::string& cube, const json& document, const HostFootprint* fp,
               const std::string& role, const std::string& created)
{
    json item;
    item["type"] = "Feature";
    item["stac_version"] = "1.0.0";
    item["stac_extensions"] = json::array({EO_EXTENSION, PROJ_EXTENSION, PROCESSING_EXTENSION});
    item["id"] = base_name(cube);
    // The footprint, corner to corner, closed.
    if (fp) {
        json ring = json::array();
        double w = fp->lon[0], e = fp->lon[0], s = fp->lat[0], n = fp->lat[0];
        // Five steps over four corners: k % 4 returns to corner 0 at the end, since a GeoJSON ring
        // must repeat its first position. The same pass collects the extremes for the bbox.
        for (int k = 0; k <= 4; ++k) {
            ring.push_back({fp->lon[k % 4], fp->lat[k % 4]});
            w = std::min(w, fp->lon[k % 4]);
            e = std::max(e, fp->lon[k % 4]);
            s = std::min(s, fp->lat[k % 4]);
            n = std::max(n, fp->lat[k % 4]);
        }
        // Polygon coordinates are a list of rings, hence the extra array around the single ring.
        // The bbox order is west, south, east, north.
        item["geometry"] = {{"type", "Polygon"}, {"coordinates", json::array({ring})}};
        item["bbox"] = {w, s, e, n};
    } else {
        // GeoJSON wants the geometry member even when the place is unknown, so it is set to null;
        // the bbox is left out in that case.
        item["geometry"] = nullptr;
    }

    json props;
    // The acquisition time when the cube's document has one; else the time
    // the item was made, said so.
    const json* acq = nullptr;
    if (document.contains("extended_metadata") &&
        document["extended_metadata"].contains("acquisition"))
        acq = &document["extended_metadata"]["acquisition"];
    // Only text is accepted, and it is copied without conversion. A number under one of these keys
    // leaves `when` empty, and the item falls back to `created`.
    std::string when;
    for (const char* key : {"datetime", "start_time", "time_utc", "acquisition_time"})
        if (acq && acq->contains(key) && (*acq)[key].is_string()) when = (*acq)[key];
    props["datetime"] = when.empty() ? created : when;
    if (when.empty()) props["korvex:datetime_source"] = "processing time; acquisition time unknown";
    if (acq && acq->contains("day_of_year")) props["korvex:day_of_year"] = (*acq)["day_of_year"];
    props["created"] = created;
    props["processing:software"] = {{"korvex", host_version()}};

    // The bands, in micrometres as the eo extension has them.
    json bands = json::array();
    const std::string units =
        document.contains("wavelength_units") && document["wavelength_units"].is_string()
            ? document["wavelength_units"].get<std::string>()
            : std::string("nm");
    // Both point into `document` and stay null when the array is absent; without wavelengths the
    // loop below does not run and eo:bands is an empty list.
    const json* wl = nullptr;
    const json* fwhm = nullptr;
    if (document.contains("bands")) {
        const json& b = document["bands"];
        if (b.contains("wavelength") && b["wavelength"].is_array()) wl = &b["wavelength"];
        if (b.contains("fwhm") && b["fwhm"].is_array()) fwhm = &b["fwhm"];
    }
    for (size_t i = 0; wl && i < wl->size(); ++i) {
        json band;
        // An entry that is not a number still yields a band, with a name but no centre, so that b3
        // remains the third entry of the list.
        const double c = (*wl)[i].is_number() ? (*wl)[i].get<double>() : NAN;
        char name[32];
        std::snprintf(name, sizeof name, "b%zu", i + 1);
        band["name"] = name;
        if (std::isfinite(c)) {
            band["center_wavelength"] = to_um(c, units);
            // A width in wavenumbers is one about the centre.
            if (fwhm && i < fwhm->size() && (*fwhm)[i].is_number() &&
                (*fwhm)[i].get<double>() > 0) {
                // Example: 10 cm-1 at 10000 cm-1 spans 9995 to 10005, that is 1.0005 to 0.9995
                // micrometres, a width of 0.001. Converting the 10 by itself would give 1000
                // micrometres.
                const double f = (*fwhm)[i].get<double>();
                band["full_width_half_max"] =
                    units == "cm-1" ? std::fabs(to_um(c - f / 2, units) - to_um(c + f / 2, units))
                                    : to_um(f, units);
            }
        }
        bands.push_back(band);
    }

    // The link is relative to the item, which stac_item_path() puts in the cube's own directory.
    // Any role but "uncertainty" gets the plain reflectance title, while the role itself is listed
    // as given.
    json asset = {{"href", "./" + base_name(cube)},
                  {"type", media_type(cube)},
                  {"title", role == "uncertainty" ? "surface reflectance uncertainty (1 sigma)"
                                                  : "surface reflectance"},
                  {"roles", json::array({"data", role})},
                  {"eo:bands", bands}};
    if (fp) {
        // A code that is not positive is written as an explicit null, the projection extension's
        // way of saying that no EPSG code applies.
        props["proj:epsg"] = fp->epsg > 0 ? json(fp->epsg) : json(nullptr);
        props["proj:shape"] = {fp->rows, fp->cols};
        // Reorders the geotransform, which starts with the x origin, into a row-major 3x3 matrix.
        // With origin (500000, 4100000) and 30 m pixels, {500000, 30, 0, 4100000, 0, -30} becomes
        // 30, 0, 500000, 0, -30, 4100000, 0, 0, 1.
        props["proj:transform"] = {fp->gt[1], fp->gt[2], fp->gt[0], fp->gt[4], fp->gt[5],
                                   fp->gt[3], 0.0,       0.0,       1.0};
    }
    // The provenance: how the cube was made, as its document records it.
    const json* processing = nullptr;
    if (document.contains("extended_metadata") &&
        document["extended_metadata"].contains("processing"))
        processing = &document["extended_metadata"]["processing"];
    if (processing) props["korvex:processing"] = *processing;
    if (document.contains("provenance")) props["korvex:provenance"] = document["provenance"];
    item["properties"] = props;
    item["links"] = json::array();
    item["assets"] = {{"data", asset}};
    // Linked only if the document can be opened, so the item does not point to a missing file.
    if (std::ifstream(cube + ".mervane.json").good())
        item["assets"]["metadata"] = {{"href", "./" + base_name(cube) + ".mervane.json"},
                                      {"type", "application/json"},
                                      {"roles", json::array({"metadata"})}};
    return item;
}

void write_stac_item(const char* cube, const char* role, const RasterGrid& grid)
{
    json doc = json::object();
    std::ifstream in(std::string(cube) + ".mervane.json");
    if (in) {
        try {
            in >> doc;
        } catch (const json::exception&) {
            doc = json::object();
        }
    }
    // Valid JSON of another kind, such as a list, counts as no document.
    if (!doc.is_object()) doc = json::object();
    char created[32] = "";
    const std::time_t now = std::time(nullptr);
    // gmtime() gives UTC, which the literal Z in the format promises.
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    HostFootprint fp{};
    const bool placed = host_grid_footprint(grid, &fp);
    // The whole text is built before the file is created, so an exception while assembling it
    // leaves no file begun.
    const std::string text =
        stac_item(cube, doc, placed ? &fp : nullptr, role, created).dump(2) + "\n";
    const std::string path = stac_item_path(cube);
    HostNewFile file = host_create_file(path.c_str());
    if (std::fputs(text.c_str(), file.stream) == EOF)
        host_fatal(_("Cannot write the STAC item <%s>: %s"), path.c_str(), std::strerror(errno));
    host_commit_file(file, path.c_str());
    host_message(_("STAC item written to <%s>"), path.c_str());
}
