// What the readers of sensor products give the raster layer.  A product
// whose cube is not a plain raster is opened by its reader as a classic
// dataset (GDALDatasetH); the readers register their openers here, so the
// layer opens such a product like any raster without knowing its readers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct HostGlt;

// An opener: the product at `path` as a dataset, or null when it is not one.
using RasterOpener = void* (*)(const char* path);
// When an opener is tried: before the raster library looks at the file
// (a metadata file naming its images), or when the raster library finds
// the file but no raster band in it (a radiance array needing another view).
enum RasterOpenerStage { RASTER_OPEN_FIRST = 0, RASTER_OPEN_NO_BANDS = 1 };
// Openers are tried in the order they were registered.
void raster_register_opener(RasterOpenerStage stage, RasterOpener open);
// Called by an opener that recognises its product but refuses it (an
// inconsistent band table, a scale factor that is not a number, ...): the
// open fails with `why`, which names the part of the product, instead of
// the raster library trying the file as something else.
void raster_refuse_product(const std::string& why);

// Longitude and latitude (degrees, WGS 84) of every cell of a product in
// sensor geometry whose `rows` x `cols` cells carry them, row by row, NaN
// where unknown; with null vectors only whether it has them.  `source`
// names the arrays.
using RasterGeolocation = bool (*)(const char* path, int rows, int cols, std::vector<double>* lon,
                                   std::vector<double>* lat, std::string* source);
void raster_register_geolocation(RasterGeolocation find);
// The registered geolocation of `path`; false when none is registered or
// the product has none.
bool raster_product_geolocation(const char* path, int rows, int cols, std::vector<double>* lon,
                                std::vector<double>* lat, std::string* source);

// The geometry lookup table of a product in sensor geometry of `rows` x
// `cols` cells: true with *glt filled; false with *why saying what is wrong
// with it, or left empty when the product has none.
using RasterGlt = bool (*)(const char* path, int rows, int cols, HostGlt* glt, std::string* why);
void raster_register_glt(RasterGlt find);
bool raster_product_glt(const char* path, int rows, int cols, HostGlt* glt, std::string* why);

// Datasets a reader opened whose spectral axis varies fastest in the file.
std::set<void*>& host_internal_product_views();
// Scale and offset of each band (value = stored * scale + offset) of the
// product views whose reader computes them itself, by dataset.
std::map<void*, std::vector<std::pair<double, double>>>& host_internal_product_scaling();
