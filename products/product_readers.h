// Readers of sensor products whose cube is not one plain raster file
// (internal to the products layer): GeoTIFF images with an XML metadata file,
// and HDF5 swath products with two spectrometer cubes.
#pragma once

#include <cmath>
#include <string>
#include <vector>

// Opens a sensor product whose cube is not a plain raster (a netCDF
// radiance array stored down-track, cross-track, bands) as a classic
// dataset (GDALDatasetH), setting *interleave; null when it is not one.
void* host_internal_open_product(const char* path, int* interleave);
// Longitude and latitude (degrees, WGS 84) of every cell of a product in
// sensor geometry whose `rows` x `cols` cells carry them (the netCDF
// radiance file's location group), row by row, NaN where unknown; with
// null vectors only whether it has them.  `source` names the arrays.
bool host_internal_product_geolocation(const char* path, int rows, int cols,
                                       std::vector<double>* lon, std::vector<double>* lat,
                                       std::string* source);

struct XmlProductBand {
    int number = 0;           // the XML's band number (1-based)
    double wavelength = NAN;  // centre, nm
    double fwhm = NAN;        // nm
    double gain = NAN;        // radiance = gain * count + offset
    double offset = NAN;
    bool overlap = false;  // a VNIR band inside the SWIR range: left out of the cube
};

struct XmlProduct {
    std::string xml;                  // the metadata file
    std::string level;                // "L1B" (VNIR and SWIR images) or "L1C" (one image)
    std::vector<std::string> images;  // in the order of the XML's band numbers
    std::vector<XmlProductBand> bands;
    // The VNIR/SWIR overlap: from the first SWIR centre to the last VNIR
    // centre (nm); NaN when the ranges do not overlap.
    double overlap_from = NAN, overlap_to = NAN;
    int dropped = 0;  // VNIR bands in it
    double sun_zenith = NAN, sun_azimuth = NAN, view_zenith = NAN,
           view_azimuth = NAN;  // scene centre, degrees
    // The elements the view angles were read from (empty when not given).
    std::string view_zenith_key, view_azimuth_key;
    std::string start_time;
    std::vector<int> image_bands;  // band count of each image
    double background = NAN;       // the images' no-data count (backgroundValue)
};

// Reads the metadata file `path` ("...METADATA.XML") and finds its images;
// `bands` are then the bands of the images in their order.  False when it
// is not such a product, or, with *refused set to the reason (naming the
// file and the part of it), when it is one that cannot be used as it is.
bool host_read_xml_product(const char* path, XmlProduct* out, std::string* refused = nullptr);
// The product as one cube (GDALDatasetH): bands in ascending wavelength
// without the overlap bands, each with the XML's gain and offset as its
// scale and offset.  Null when
// it is not such a product or its images do not match the XML.
void* host_open_xml_product(const char* path);

struct SwathBand {
    std::string cube;                     // full name of the source array
    int index = 0;                        // band index in that cube
    double wavelength = NAN, fwhm = NAN;  // nm
    double scale = 1.0, offset = 0.0;     // radiance = count * scale + offset
};

struct SwathProduct {
    std::string file;
    int rows = 0, cols = 0;
    std::vector<SwathBand> bands;  // usable bands, ascending wavelength
    int dropped = 0;               // bands without a centre or flagged unusable
    double sun_zenith = NAN, sun_azimuth = NAN;
    std::string start_time;
};

// Reads the band table of an HDF5 swath product; false when `path` is not one.
bool host_read_swath_product(const char* path, SwathProduct* out);
// The product as one cube (GDALDatasetH) of its usable bands in ascending
// wavelength, with their scaling recorded for the reader; null when not one.
void* host_open_swath_product(const char* path);
