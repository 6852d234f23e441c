// The input cube as the run reads it, once.
#pragma once

#include <string>

#include "driver/cli.h"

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
