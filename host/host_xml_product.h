// Products made of GeoTIFF images and an XML metadata file (internal to
// the host layer).
#pragma once

#include <cmath>
#include <string>
#include <vector>

struct XmlProductBand {
    int number = 0;           // the XML's band number (1-based)
    double wavelength = NAN;  // centre, nm
    double fwhm = NAN;        // nm
    double gain = NAN;        // radiance = gain * count + offset
    double offset = NAN;
};

struct XmlProduct {
    std::string xml;                  // the metadata file
    std::string level;                // "L1B" (VNIR and SWIR images) or "L1C" (one image)
    std::vector<std::string> images;  // in the order of the XML's band numbers
    std::vector<XmlProductBand> bands;
    double sun_zenith = NAN, sun_azimuth = NAN, view_zenith = NAN, view_azimuth = NAN;  // scene centre, degrees
    std::string start_time;
};

// Reads the metadata file `path` ("...METADATA.XML") and finds its images;
// false when it is not such a product.
bool host_read_xml_product(const char* path, XmlProduct* out);
// The product as one cube (GDALDatasetH): bands in ascending wavelength,
// each with the XML's gain and offset as its scale and offset.  Null when
// it is not such a product or its images do not match the XML.
void* host_open_xml_product(const char* path);
