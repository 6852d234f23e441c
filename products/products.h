// The products layer: sensor products whose cube is not a plain raster
// (metadata files naming their images, swath and netCDF radiance files)
// and the companion files delivered beside a radiance cube.  The readers
// register their openers with the raster layer (raster/readers.h), so a
// product opens like any raster.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// ------------------------------------------------------ companion files ---

// Per-pixel geometry files delivered beside a radiance cube: an observation
// file named "<stem>_obs_ort" or "<stem>_obs" (path length, to-sensor
// azimuth and zenith, to-sun azimuth and zenith, phase, slope, aspect,
// cos i, UTC time) and a location file "<stem>_loc" (longitude, latitude,
// elevation), where <stem> is the cube's name without extension, or cut
// before its "_rdn" part.  Only files of the cube's size count.  For an
// orbital radiance netCDF ("..._RAD_....nc") the observation netCDF is the
// same name with "_OBS_" and the elevation is the radiance file's own
// location/elev array; their bands are served as in-memory rasters
// ("/vsimem/..." names).
struct HostCompanionMaps {
    std::string obs, loc;  // paths found, or empty
    // The single-band raster that serves each per-pixel map, or empty:
    // to-sensor azimuth and zenith, slope and aspect (degrees) from the
    // observation file, elevation (metres) from the location file.
    std::string view_azimuth, view_zenith, sun_azimuth, sun_zenith, slope, aspect, elevation;
};
HostCompanionMaps host_find_companion_maps(const char* input);

// Facts a sensor product carries about its bands and radiometry, with
// where each came from ("<file>:<group>/<variable>").  `product` is empty
// when the file is not a product read this way; the geometry of a plain
// cube's observation file is given then too.
struct HostProductFacts {
    std::string product;
    std::vector<double> wavelength, fwhm;
    std::string wavelength_units, radiance_units, georeferencing;
    // Scene means of the observation geometry (sun_zenith_deg,
    // sun_azimuth_deg, view_zenith_deg, view_azimuth_deg,
    // relative_azimuth_deg, utc_time_hours; for a plain cube's observation
    // file also sensor_altitude_m, the height above the ground) and the
    // acquisition time, where the product, its observation file or (for a
    // plain cube with companions) its flight name carries them.
    std::map<std::string, double> geometry;
    std::string acquisition_time;
    std::map<std::string, std::string> sources;
};
HostProductFacts host_product_facts(const char* path);
