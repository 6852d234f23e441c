// Spaceborne L1B/L1C products delivered as images plus an XML metadata
// file ("...-METADATA.XML"): the band table (centre, FWHM, gain, offset per
// band), the sun and view angles and the start time are in the XML.  L1C has
// one "...-SPECTRAL_IMAGE" image; L1B has a VNIR and a SWIR image
// ("...-SPECTRAL_IMAGE_VNIR", "..._SWIR") whose bands follow each other in
// the XML's band numbering.  The images come as GeoTIFF (".TIF", ".GEOTIFF",
// cloud-optimised or not), ENVI (".BSQ", ".BIL", ".BIP" with their header)
// or JPEG 2000 (".JP2").  Where the XML lists the channels an image holds
// (expectedChannelsList), those band numbers are its bands, in that order;
// its backgroundValue is the images' no-data count.  The XML is read with
// the raster library's own XML parser (CPLXML), so no further library is
// needed.
//
// The two detectors overlap (about 900-1000 nm) and the XML flags none of
// those bands.  Which band is whose comes from the images (the VNIR image's
// band count in L1B), from the per-detector channel lists, or from the fall
// back of the centres where the SWIR numbering starts; the VNIR detector's
// signal-to-noise ratio is the lower one at its long-wave end, so the VNIR
// bands centred at or beyond the first SWIR centre are left out and the
// SWIR bands cover the overlap.  A band table sorted by wavelength without
// any of these clues has no overlap to remove: its bands are kept.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <cpl_minixml.h>
#include <cpl_string.h>
#include <gdal.h>
#include <sys/stat.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "products/product_readers.h"
#include "raster/readers.h"

namespace {

bool is_file(const std::string& p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The image beside the metadata file: its name with "METADATA.XML"
// replaced by `image`, with any of the extensions it is delivered with.
std::string image_beside(const std::string& xml, const char* image)
{
    const std::string u = upper(xml);
    const size_t at = u.rfind("METADATA.XML");
    if (at == std::string::npos) return std::string();
    std::string stem = xml.substr(0, at) + image;
    for (const char* ext : {".TIF", ".tif", ".TIFF", ".tiff", ".GEOTIFF", ".geotiff", ".BSQ",
                            ".bsq", ".BIL", ".bil", ".BIP", ".bip", ".JP2", ".jp2"})
        if (is_file(stem + ext)) return stem + ext;
    return std::string();
}

// A number and nothing else (blanks around it allowed); NaN otherwise.
double strict_number(const char* v)
{
    if (!v) return NAN;
    while (std::isspace(static_cast<unsigned char>(*v))) ++v;
    if (!*v) return NAN;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    if (end == v) return NAN;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    return *end ? NAN : x;
}

// Whether `path` is present under `node` at all (with any text).
bool present(CPLXMLNode* node, const char* path)
{
    return CPLGetXMLNode(node, path) != nullptr;
}

// Every element named `name` below `node`, in document order.
void find_all(CPLXMLNode* node, const char* name, std::vector<CPLXMLNode*>& out)
{
    for (CPLXMLNode* n = node ? node->psChild : nullptr; n; n = n->psNext) {
        if (n->eType != CXT_Element) continue;
        if (EQUAL(n->pszValue, name)) out.push_back(n);
        find_all(n, name, out);
    }
}

// The element's own text.
const char* text_of(CPLXMLNode* n)
{
    for (CPLXMLNode* c = n ? n->psChild : nullptr; c; c = c->psNext)
        if (c->eType == CXT_Text) return c->pszValue;
    return "";
}

// No product holds more bands than band numbers there are: the channel
// lists together name at most this many.
constexpr long MAX_LISTED_CHANNELS = 100000;

// Band numbers of a channel list ("1,2,3", "1 2 3" or "1-91"); false when
// it holds anything else.  `budget` is how many more numbers the lists may
// name; a list beyond it is not expanded.
bool channel_list(const char* text, std::vector<int>& out, long& budget)
{
    std::string t = text ? text : "";
    for (char& c : t)
        if (c == ',' || c == ';') c = ' ';
    const char* p = t.c_str();
    while (*p) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        char* end = nullptr;
        const long a = std::strtol(p, &end, 10);
        if (end == p || a < 1 || a > 100000) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = std::strtol(p + 1, &end, 10);
            if (end == p + 1 || b < a || b > 100000) return false;
            p = end;
        }
        if (*p && !std::isspace(static_cast<unsigned char>(*p))) return false;
        budget -= b - a + 1;
        if (budget < 0) return false;
        for (long k = a; k <= b; ++k) out.push_back(static_cast<int>(k));
    }
    return true;
}

// Refuses the product with a reason naming the part of it at fault (the
// opener's caller names the file).
bool refuse(const std::string& why, std::string* reason)
{
    if (reason) *reason = why;
    return false;
}

}  // namespace

bool host_read_xml_product(const char* path, XmlProduct* out, std::string* refused)
{
    if (refused) refused->clear();
    if (!path || !out) return false;
    const std::string xml = path;
    if (!upper(xml).ends_with("METADATA.XML") || !is_file(xml)) return false;
    CPLXMLNode* doc = CPLParseXMLFile(path);
    if (!doc) return refuse(host_tr("the metadata file is not well-formed XML"), refused);
    std::unique_ptr<CPLXMLNode, void (*)(CPLXMLNode*)> hold(doc, CPLDestroyXMLNode);
    CPLXMLNode* root = CPLGetXMLNode(doc, "=level_X");
    if (!root) return false;
    CPLXMLNode* table = CPLGetXMLNode(root, "specific.bandCharacterisation");
    if (!table) return refuse(host_tr("no specific/bandCharacterisation band table"), refused);
    XmlProduct p;
    p.xml = xml;
    for (CPLXMLNode* n = table->psChild; n; n = n->psNext) {
        if (n->eType != CXT_Element || !EQUAL(n->pszValue, "bandID")) continue;
        XmlProductBand b;
        const char* num = CPLGetXMLValue(n, "number", nullptr);
        const double number_value = strict_number(num);
        if (!(number_value >= 1.0 && number_value <= 100000.0) ||
            number_value != std::floor(number_value))
            return refuse(host_internal_format(host_tr("bandCharacterisation/bandID number <%s> "
                                                       "is not a band number"),
                                               num ? num : ""),
                          refused);
        b.number = static_cast<int>(number_value);
        // A value the band table must hold, as a finite number (> 0 where
        // `positive`); `optional` values may be absent.
        auto value = [&](const char* key, bool positive, bool optional, double* to) {
            if (optional && !present(n, key)) return true;
            const char* text = CPLGetXMLValue(n, key, "");
            const double x = strict_number(text);
            if (std::isfinite(x) && (!positive || x > 0.0)) {
                *to = x;
                return true;
            }
            return refuse(
                host_internal_format(host_tr("band %d: %s <%s> is not a %snumber"), b.number, key,
                                     text, positive ? host_tr("positive ") : ""),
                refused);
        };
        if (!value("wavelengthCenterOfBand", true, false, &b.wavelength) ||
            !value("FWHMOfBand", true, true, &b.fwhm) || !value("GainOfBand", true, false, &b.gain))
            return false;
        b.offset = 0.0;
        if (!value("OffsetOfBand", false, true, &b.offset)) return false;
        p.bands.push_back(b);
    }
    if (p.bands.empty())
        return refuse(host_tr("specific/bandCharacterisation lists no bandID"), refused);
    std::stable_sort(
        p.bands.begin(), p.bands.end(),
        [](const XmlProductBand& a, const XmlProductBand& b) { return a.number < b.number; });
    for (size_t k = 1; k < p.bands.size(); ++k)
        if (p.bands[k].number == p.bands[k - 1].number)
            return refuse(host_internal_format(host_tr("band number %d appears twice in "
                                                       "specific/bandCharacterisation"),
                                               p.bands[k].number),
                          refused);

    // Angles: each, where given, must be a number.
    auto angle = [&](const char* key, double* to) {
        if (!present(root, key)) return true;
        const char* text = CPLGetXMLValue(root, key, "");
        const double x = strict_number(text);
        if (std::isfinite(x) && std::fabs(x) <= 360.0) {
            *to = x;
            return true;
        }
        return refuse(host_internal_format(host_tr("%s <%s> is not an angle"), key, text), refused);
    };
    double elevation = NAN, across = NAN;
    if (!angle("specific.sunElevationAngle.center", &elevation) ||
        !angle("specific.sunAzimuthAngle.center", &p.sun_azimuth) ||
        !angle("specific.acrossOffNadirAngle.center", &across) ||
        !angle("specific.sceneAzimuthAngle.center", &p.view_azimuth))
        return false;
    if (std::isfinite(elevation)) p.sun_zenith = 90.0 - elevation;
    // The view zenith is the off-nadir angle across the track, to either side.
    if (std::isfinite(across)) {
        p.view_zenith = std::fabs(across);
        p.view_zenith_key = "acrossOffNadirAngle";
    } else if (!angle("specific.viewingZenithAngle.center", &p.view_zenith)) {
        return false;
    } else if (std::isfinite(p.view_zenith)) {
        p.view_zenith_key = "viewingZenithAngle";
    }
    if (std::isfinite(p.view_azimuth)) {
        p.view_azimuth_key = "sceneAzimuthAngle";
    } else if (!angle("specific.viewingAzimuthAngle.center", &p.view_azimuth)) {
        return false;
    } else if (std::isfinite(p.view_azimuth)) {
        p.view_azimuth_key = "viewingAzimuthAngle";
    }
    p.start_time = CPLGetXMLValue(root, "base.temporalCoverage.startTime", "");

    // The channels each image holds, where the XML lists them, with the
    // detector whose list it is.
    std::vector<CPLXMLNode*> lists;
    find_all(root, "expectedChannelsList", lists);
    std::vector<std::vector<int>> channels;
    long budget = MAX_LISTED_CHANNELS;
    for (CPLXMLNode* l : lists) {
        std::vector<int> c;
        const bool listed = channel_list(text_of(l), c, budget);
        if (budget < 0)
            return refuse(host_internal_format(host_tr("the expectedChannelsList elements name "
                                                       "more than %ld bands"),
                                               MAX_LISTED_CHANNELS),
                          refused);
        if (!listed || c.empty())
            return refuse(host_internal_format(host_tr("expectedChannelsList <%s> is not a list "
                                                       "of band numbers"),
                                               text_of(l)),
                          refused);
        channels.push_back(std::move(c));
    }
    std::vector<CPLXMLNode*> background;
    find_all(root, "backgroundValue", background);
    if (!background.empty()) {
        p.background = strict_number(text_of(background[0]));
        if (!std::isfinite(p.background))
            return refuse(host_internal_format(host_tr("backgroundValue <%s> is not a number"),
                                               text_of(background[0])),
                          refused);
    }

    // The images and how many bands each holds.
    const std::string l1c = image_beside(xml, "SPECTRAL_IMAGE");
    const std::string vnir = image_beside(xml, "SPECTRAL_IMAGE_VNIR"),
                      swir = image_beside(xml, "SPECTRAL_IMAGE_SWIR");
    if (!l1c.empty()) {
        p.level = "L1C";
        p.images = {l1c};
    } else if (!vnir.empty() && !swir.empty()) {
        p.level = "L1B";
        p.images = {vnir, swir};
    } else {
        return refuse(host_tr("no SPECTRAL_IMAGE (L1C) or SPECTRAL_IMAGE_VNIR and _SWIR (L1B) "
                              "image beside it"),
                      refused);
    }
    int total = 0;
    for (const std::string& image : p.images) {
        GDALDatasetH ds =
            GDALOpenEx(image.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        if (!ds)
            return refuse(host_internal_format(host_tr("its image <%s> cannot be read: %s"),
                                               image.c_str(), CPLGetLastErrorMsg()),
                          refused);
        p.image_bands.push_back(GDALGetRasterCount(ds));
        total += p.image_bands.back();
        GDALClose(ds);
    }

    // The table's band of each image band, in the images' order.
    std::vector<int> numbers;
    if (channels.size() == p.images.size() && channels.size() > 1) {
        for (size_t i = 0; i < channels.size(); ++i) {
            if (static_cast<int>(channels[i].size()) != p.image_bands[i])
                return refuse(
                    host_internal_format(host_tr("image <%s> holds %d bands, its "
                                                 "expectedChannelsList names %zu"),
                                         p.images[i].c_str(), p.image_bands[i], channels[i].size()),
                    refused);
            numbers.insert(numbers.end(), channels[i].begin(), channels[i].end());
        }
    } else if (!channels.empty()) {
        for (const auto& c : channels) numbers.insert(numbers.end(), c.begin(), c.end());
        if (static_cast<int>(numbers.size()) != total)
            return refuse(host_internal_format(host_tr("the images hold %d bands, "
                                                       "expectedChannelsList names %zu"),
                                               total, numbers.size()),
                          refused);
    } else {
        if (static_cast<int>(p.bands.size()) != total)
            return refuse(host_internal_format(host_tr("the images hold %d bands, "
                                                       "specific/bandCharacterisation %zu"),
                                               total, p.bands.size()),
                          refused);
        for (const XmlProductBand& b : p.bands) numbers.push_back(b.number);
    }
    std::vector<XmlProductBand> ordered;
    for (int number : numbers) {
        auto it = std::find_if(p.bands.begin(), p.bands.end(),
                               [&](const XmlProductBand& b) { return b.number == number; });
        if (it == p.bands.end())
            return refuse(host_internal_format(host_tr("expectedChannelsList names band %d, "
                                                       "which specific/bandCharacterisation "
                                                       "does not describe"),
                                               number),
                          refused);
        if (std::any_of(ordered.begin(), ordered.end(),
                        [&](const XmlProductBand& b) { return b.number == number; }))
            return refuse(
                host_internal_format(host_tr("expectedChannelsList names band %d twice"), number),
                refused);
        ordered.push_back(*it);
    }
    p.bands = ordered;

    // Which detector each band belongs to: the image it is in (L1B), the
    // per-detector channel lists, or the fall back of the centres where the
    // SWIR numbering starts.
    std::vector<bool> in_swir(p.bands.size(), false);
    if (p.images.size() == 2 || channels.size() == 2) {
        const size_t from =
            p.images.size() == 2 ? static_cast<size_t>(p.image_bands[0]) : channels[0].size();
        for (size_t k = from; k < p.bands.size(); ++k) in_swir[k] = true;
    } else {
        // In the XML's numbering the centres fall back where SWIR starts.
        std::vector<size_t> by_number(p.bands.size());
        for (size_t k = 0; k < by_number.size(); ++k) by_number[k] = k;
        std::sort(by_number.begin(), by_number.end(),
                  [&](size_t a, size_t b) { return p.bands[a].number < p.bands[b].number; });
        for (size_t k = 1; k < by_number.size(); ++k)
            if (p.bands[by_number[k]].wavelength < p.bands[by_number[k - 1]].wavelength) {
                for (size_t i = k; i < by_number.size(); ++i) in_swir[by_number[i]] = true;
                break;
            }
    }
    if (std::find(in_swir.begin(), in_swir.end(), true) != in_swir.end()) {
        double swir_first = INFINITY;
        for (size_t k = 0; k < p.bands.size(); ++k)
            if (in_swir[k]) swir_first = std::min(swir_first, p.bands[k].wavelength);
        for (size_t i = 0; i < p.bands.size(); ++i)
            if (!in_swir[i] && p.bands[i].wavelength >= swir_first) {
                p.bands[i].overlap = true;
                ++p.dropped;
                p.overlap_to = std::isfinite(p.overlap_to)
                                   ? std::max(p.overlap_to, p.bands[i].wavelength)
                                   : p.bands[i].wavelength;
            }
        if (p.dropped > 0) p.overlap_from = swir_first;
    }
    // What is left must be one ascending table without repeated centres.
    std::vector<double> kept;
    for (const XmlProductBand& b : p.bands)
        if (!b.overlap) kept.push_back(b.wavelength);
    std::sort(kept.begin(), kept.end());
    for (size_t k = 1; k < kept.size(); ++k)
        if (kept[k] == kept[k - 1])
            return refuse(
                host_internal_format(host_tr("two bands share the centre %.6g nm"), kept[k]),
                refused);
    *out = p;
    return true;
}

void* host_open_xml_product(const char* path)
{
    XmlProduct p;
    std::string refused;
    if (!host_read_xml_product(path, &p, &refused)) {
        if (!refused.empty()) raster_refuse_product(refused);
        return nullptr;
    }
    // Image bands one after the other, as the XML numbers them.
    struct Source {
        std::string file;
        int band;
        GDALDataType type;
    };
    std::vector<Source> sources;
    int rows = 0, cols = 0;
    double gt[6];
    bool has_gt = false;
    std::string wkt;
    for (const std::string& image : p.images) {
        GDALDatasetH ds =
            GDALOpenEx(image.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        if (!ds) {
            raster_refuse_product(
                host_internal_format(host_tr("its image <%s> cannot be read"), image.c_str()));
            return nullptr;
        }
        if (sources.empty()) {
            rows = GDALGetRasterYSize(ds);
            cols = GDALGetRasterXSize(ds);
            has_gt = GDALGetGeoTransform(ds, gt) == CE_None;
            const char* w = GDALGetProjectionRef(ds);
            wkt = w ? w : "";
        }
        const bool same = GDALGetRasterYSize(ds) == rows && GDALGetRasterXSize(ds) == cols;
        for (int b = 1; same && b <= GDALGetRasterCount(ds); ++b)
            sources.push_back({image, b, GDALGetRasterDataType(GDALGetRasterBand(ds, b))});
        const int r = GDALGetRasterYSize(ds), c = GDALGetRasterXSize(ds);
        GDALClose(ds);
        if (!same) {
            raster_refuse_product(
                host_internal_format(host_tr("its image <%s> has %d x %d cells, <%s> %d x %d"),
                                     image.c_str(), r, c, p.images[0].c_str(), rows, cols));
            return nullptr;
        }
    }
    if (sources.size() != p.bands.size()) {
        raster_refuse_product(host_internal_format(host_tr("the images hold %zu bands, the "
                                                           "band table %zu"),
                                                   sources.size(), p.bands.size()));
        return nullptr;
    }
    // One cube in ascending wavelength; each band's gain and offset turn
    // its counts into radiance.
    std::vector<size_t> order;
    for (size_t i = 0; i < sources.size(); ++i)
        if (!p.bands[i].overlap) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return p.bands[a].wavelength < p.bands[b].wavelength;
    });
    std::string vrt =
        host_internal_format("<VRTDataset rasterXSize=\"%d\" rasterYSize=\"%d\">", cols, rows);
    if (!wkt.empty()) {
        char* e = CPLEscapeString(wkt.c_str(), -1, CPLES_XML);
        vrt += std::string("<SRS>") + e + "</SRS>";
        CPLFree(e);
    }
    if (has_gt)
        vrt +=
            host_internal_format("<GeoTransform>%.17g,%.17g,%.17g,%.17g,%.17g,%.17g</GeoTransform>",
                                 gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]);
    const std::string nodata =
        std::isfinite(p.background)
            ? host_internal_format("<NoDataValue>%.17g</NoDataValue>", p.background)
            : std::string();
    for (size_t k = 0; k < order.size(); ++k) {
        const Source& s = sources[order[k]];
        const XmlProductBand& b = p.bands[order[k]];
        char* file = CPLEscapeString(s.file.c_str(), -1, CPLES_XML);
        vrt += host_internal_format(
            "<VRTRasterBand dataType=\"%s\" band=\"%d\"><Description>%.6g nm</Description>%s"
            "<Offset>%.17g</Offset><Scale>%.17g</Scale>"
            "<SimpleSource><SourceFilename relativeToVRT=\"0\">%s</SourceFilename>"
            "<SourceBand>%d</SourceBand></SimpleSource></VRTRasterBand>",
            GDALGetDataTypeName(s.type), static_cast<int>(k) + 1, b.wavelength, nodata.c_str(),
            b.offset, b.gain, file, s.band);
        CPLFree(file);
    }
    vrt += "</VRTDataset>";
    GDALDatasetH ds =
        GDALOpenEx(vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (ds) host_internal_product_views().insert(ds);
    return ds;
}
