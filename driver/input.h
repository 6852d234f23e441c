// The input cube as the run reads it, once: resolve_run() asks for its
// metadata, opens it for its size and parses the band table and the scene
// values here, and nowhere else; the retrievals and the correction take the
// InputCube and open the cube only to read its pixels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "driver/cli.h"
#include "driver/metadata.h"
#include "raster/raster.h"

// Most bands a cube may have.
constexpr int BAND_CAPACITY = 10000;

// The per-pixel maps a run takes from the observation and location files
// beside its input cube, for the map options the user did not give; each
// is the name of a single-band raster, empty when there is none.
struct CompanionMaps {
    std::string view_azimuth, view_zenith, sun_azimuth, sun_zenith, slope, aspect, dem;
};

// The companion maps of `input` for the options of `cli` that are not
// given, announced in one line.
CompanionMaps find_companion_maps(const CliOptions& cli, const char* input);

// The raster a map option names: its answer when given, else the companion
// map (`companion`, empty when none), else null.  The text is borrowed.
inline const char* map_option(const HostOption* opt, const std::string& companion)
{
    if (cli_given(opt)) return opt->answer;
    return companion.empty() ? nullptr : companion.c_str();
}

struct InputCube {
    const char* path = nullptr;  // null: the run has no input cube
    int rows = 0, cols = 0, bands = 0;
    // Centre and FWHM of each band in micrometres, from the metadata
    // answer: -1 and 0 where it gives none.  `listed` counts the centres
    // the answer lists (0 none, -1 a list that cannot be read).
    std::vector<float> wl, fwhm;
    int listed = 0;
    float radiance_scale = 1.0f;   // cube radiance -> W m-2 sr-1 um-1
    MetadataAnswer metadata;       // the metadata tool's answer about the cube
    HyperMetadata meta{};          // its scene values
    std::string acquisition_time;  // the acquisition date, "" when none
    // The maps beside the cube that stand in for map options not given;
    // the run's file names borrow from them.
    std::shared_ptr<const CompanionMaps> companions = std::make_shared<const CompanionMaps>();
};

// The cube `path` with the metadata answer `answer` about it: its size and
// band table, and the answer's scene values.  Fatal when it cannot be
// opened; the band table is checked by check_input_bands().
InputCube input_cube_of(const char* path, MetadataAnswer answer);

// The input of a run: the maps beside it for the options of `cli` not
// given, the run's grid taken from it into `grid`, its metadata asked for
// once (fatal when that cannot be done), and the radiance unit factor, said
// when it is not 1.
InputCube read_input_cube(const CliOptions& cli, const char* path, RasterGrid& grid);
