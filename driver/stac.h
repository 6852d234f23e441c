// STAC items beside the output cubes: one JSON document per cube that
// catalogues and viewers read, with the bands (eo:bands), the footprint and
// grid, and the run's provenance.
#pragma once

#include <string>

#include "raster/raster.h"
#include <nlohmann/json.hpp>

// The STAC item of the committed cube `cube`: its metadata document
// `document` (the cube's own, as mervane writes it) gives the bands and the
// provenance; `footprint` (may be null) its place.  `role` names what it
// holds ("reflectance", "uncertainty"); `created` is an RFC 3339 time.
nlohmann::json stac_item(const std::string& cube, const nlohmann::json& document,
                         const HostFootprint* footprint, const std::string& role,
                         const std::string& created);

// The item's file beside the cube.
std::string stac_item_path(const std::string& cube);

// Writes the item of `cube`, which lies on `grid`, beside it; fatal, naming
// the file, when it cannot.
void write_stac_item(const char* cube, const char* role, const RasterGrid& grid);
