// The input cube as the run reads it, once.
#include "driver/input.h"

#include <string>
#include <tuple>

#include "host/host.h"
#include "products/products.h"

CompanionMaps find_companion_maps(const CliOptions& cli, const char* input)
{
    const HostCompanionMaps found = host_find_companion_maps(input);
    CompanionMaps maps;
    std::string used;
    // In the order the message names them.
    for (auto [opt, name, field, file] :
         {std::tuple<const HostOption*, const std::string*, std::string*, const std::string*>{
              cli.view_azimuth, &found.view_azimuth, &maps.view_azimuth, &found.obs},
          {cli.view_zenith, &found.view_zenith, &maps.view_zenith, &found.obs},
          {cli.sun_azimuth_map, &found.sun_azimuth, &maps.sun_azimuth, &found.obs},
          {cli.sun_zenith_map, &found.sun_zenith, &maps.sun_zenith, &found.obs},
          {cli.slope, &found.slope, &maps.slope, &found.obs},
          {cli.aspect, &found.aspect, &maps.aspect, &found.obs},
          {cli.dem, &found.elevation, &maps.dem, &found.loc}}) {
        if (name->empty() || cli_given(opt)) continue;
        *field = *name;
        // Bands of a netCDF observation file are served from memory: name the file.
        const std::string& shown = name->rfind("/vsimem/", 0) == 0 ? *file : *name;
        used += (used.empty() ? "" : ", ") + std::string(opt->key) + "=" + shown;
    }
    if (!used.empty())
        host_message(_("Using the files beside the input as per-pixel maps: %s"), used.c_str());
    return maps;
}
