// Spaceborne L1B/L1C products delivered as GeoTIFF images plus an XML
// metadata file ("...-METADATA.XML"): the band table (centre, FWHM, gain,
// offset per band), the sun and view angles and the start time are in the
// XML.  L1C has one "...-SPECTRAL_IMAGE.TIF"; L1B has a VNIR and a SWIR
// image ("...-SPECTRAL_IMAGE_VNIR.TIF", "..._SWIR.TIF") whose bands follow
// each other in the XML's band numbering.  The XML is read with the raster
// library's own XML parser (CPLXML), so no further library is needed.
//
// The XML numbers the VNIR bands first, then the SWIR ones, so the SWIR
// range starts where the centres first fall back.  The two detectors
// overlap there (about 900-1000 nm) and the XML flags none of those bands;
// the VNIR detector's signal-to-noise ratio is the lower one at its long-
// wave end, so the VNIR bands centred at or beyond the first SWIR centre
// are left out and the SWIR bands cover the overlap.
#include <algorithm>
#include <cmath>
#include <cstdlib>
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
// replaced by `image` (upper or lower case extension).
std::string image_beside(const std::string& xml, const char* image)
{
    const std::string u = upper(xml);
    const size_t at = u.rfind("METADATA.XML");
    if (at == std::string::npos) return std::string();
    std::string stem = xml.substr(0, at) + image;
    for (const char* ext : {".TIF", ".tif"})
        if (is_file(stem + ext)) return stem + ext;
    return std::string();
}

double number(CPLXMLNode* node, const char* path)
{
    const char* v = CPLGetXMLValue(node, path, nullptr);
    if (!v || !*v) return NAN;
    char* end = nullptr;
    double x = std::strtod(v, &end);
    return end != v ? x : NAN;
}

}  // namespace

bool host_read_xml_product(const char* path, XmlProduct* out)
{
    if (!path || !out) return false;
    const std::string xml = path;
    if (!upper(xml).ends_with("METADATA.XML") || !is_file(xml)) return false;
    CPLXMLNode* doc = CPLParseXMLFile(path);
    if (!doc) return false;
    CPLXMLNode* root = CPLGetXMLNode(doc, "=level_X");
    CPLXMLNode* bands = root ? CPLGetXMLNode(root, "specific.bandCharacterisation") : nullptr;
    XmlProduct p;
    p.xml = xml;
    for (CPLXMLNode* n = bands ? bands->psChild : nullptr; n; n = n->psNext) {
        if (n->eType != CXT_Element || !EQUAL(n->pszValue, "bandID")) continue;
        XmlProductBand b;
        b.number = std::atoi(CPLGetXMLValue(n, "number", "0"));
        b.wavelength = number(n, "wavelengthCenterOfBand");
        b.fwhm = number(n, "FWHMOfBand");
        b.gain = number(n, "GainOfBand");
        b.offset = number(n, "OffsetOfBand");
        p.bands.push_back(b);
    }
    std::sort(p.bands.begin(), p.bands.end(),
              [](const XmlProductBand& a, const XmlProductBand& b) { return a.number < b.number; });
    for (size_t k = 1; k < p.bands.size(); ++k)
        if (p.bands[k].wavelength < p.bands[k - 1].wavelength) {
            const double swir_first = p.bands[k].wavelength;
            for (size_t i = 0; i < k; ++i)
                if (p.bands[i].wavelength >= swir_first) {
                    p.bands[i].overlap = true;
                    ++p.dropped;
                    p.overlap_to = std::isfinite(p.overlap_to)
                                       ? std::max(p.overlap_to, p.bands[i].wavelength)
                                       : p.bands[i].wavelength;
                }
            p.overlap_from = swir_first;
            break;
        }
    if (root) {
        const double elevation = number(root, "specific.sunElevationAngle.center");
        if (std::isfinite(elevation)) p.sun_zenith = 90.0 - elevation;
        p.sun_azimuth = number(root, "specific.sunAzimuthAngle.center");
        p.view_zenith = number(root, "specific.viewingZenithAngle.center");
        p.view_azimuth = number(root, "specific.viewingAzimuthAngle.center");
        p.start_time = CPLGetXMLValue(root, "base.temporalCoverage.startTime", "");
    }
    CPLDestroyXMLNode(doc);
    if (p.bands.empty()) return false;

    // The images and how many bands each holds, in the XML's numbering.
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
        return false;
    }
    *out = p;
    return true;
}

void* host_open_xml_product(const char* path)
{
    XmlProduct p;
    if (!host_read_xml_product(path, &p)) return nullptr;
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
        if (!ds) return nullptr;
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
        GDALClose(ds);
        if (!same) return nullptr;
    }
    if (sources.size() != p.bands.size()) return nullptr;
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
    for (size_t k = 0; k < order.size(); ++k) {
        const Source& s = sources[order[k]];
        const XmlProductBand& b = p.bands[order[k]];
        char* file = CPLEscapeString(s.file.c_str(), -1, CPLES_XML);
        vrt += host_internal_format(
            "<VRTRasterBand dataType=\"%s\" band=\"%d\"><Description>%.6g nm</Description>"
            "<Offset>%.17g</Offset><Scale>%.17g</Scale>"
            "<SimpleSource><SourceFilename relativeToVRT=\"0\">%s</SourceFilename>"
            "<SourceBand>%d</SourceBand></SimpleSource></VRTRasterBand>",
            GDALGetDataTypeName(s.type), static_cast<int>(k) + 1, b.wavelength,
            std::isfinite(b.offset) ? b.offset : 0.0, std::isfinite(b.gain) ? b.gain : 1.0, file,
            s.band);
        CPLFree(file);
    }
    vrt += "</VRTDataset>";
    GDALDatasetH ds =
        GDALOpenEx(vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (ds) host_internal_product_views().insert(ds);
    return ds;
}
