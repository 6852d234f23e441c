// The input cube as the run reads it, once.
#include "driver/input.h"

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/resolve.h"
#include "host/host.h"
#include "products/products.h"
#include "raster/raster.h"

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

namespace {

// Band capacity of the metadata read that resolves the scene values.
constexpr int METADATA_CAPACITY = 2048;

// Band centres and FWHM (um) of the cube from the metadata answer, into
// wl[n] and fwhm[n]; the count found (0 none, -1 malformed list).  Entries
// at or past the count hold wavelength -1.
int parse_band_wl(const MetadataAnswer& answer, float* wl, float* fwhm, int n)
{
    HyperMetadata md{};
    return parse_metadata_answer(answer, wl, fwhm, n, &md);
}

// The unescaped value of `key` in the metadata tool's answer, "" when absent.
std::string metadata_value(const MetadataAnswer& answer, const char* key)
{
    const size_t n = std::strlen(key);
    for (const std::string& line : answer.lines)
        if (line.size() > n && line.compare(0, n, key) == 0 && line[n] == '=') {
            std::string v = line.substr(n + 1);
            v.resize(std::strcspn(v.c_str(), "\r\n"));
            kv_unescape(v.data());
            v.resize(std::strlen(v.c_str()));
            return v;
        }
    return std::string();
}

}  // namespace

InputCube input_cube_of(const char* path, MetadataAnswer answer)
{
    InputCube cube;
    cube.path = path;
    cube.metadata = std::move(answer);
    std::vector<float> wl(METADATA_CAPACITY, 0.0f), fwhm(METADATA_CAPACITY, 0.0f);
    parse_metadata_answer(cube.metadata, wl.data(), fwhm.data(), METADATA_CAPACITY, &cube.meta);
    cube.acquisition_time = metadata_value(cube.metadata, "extended_metadata.acquisition.time");
    HostRaster3d* map = host_raster3d_open_old(path);
    if (!map) host_fatal(_("Cannot open 3D raster <%s>: %s"), path, host_last_error());
    host_raster3d_size(map, &cube.rows, &cube.cols, &cube.bands);
    host_raster3d_close(map);
    if (cube.bands >= 1 && cube.bands <= BAND_CAPACITY) {
        cube.wl.assign(static_cast<size_t>(cube.bands), -1.0f);
        cube.fwhm.assign(static_cast<size_t>(cube.bands), 0.0f);
        cube.listed = parse_band_wl(cube.metadata, cube.wl.data(), cube.fwhm.data(), cube.bands);
    }
    return cube;
}

InputCube read_input_cube(const CliOptions& cli, const char* path, RasterGrid& grid)
{
    // The cube's metadata is asked for once, and first: the tool works out
    // its answer while the raster layer loads and the maps beside the cube
    // and its grid are read.
    PendingMetadata pending = start_metadata(path);
    auto companions = std::make_shared<const CompanionMaps>(find_companion_maps(cli, path));
    // The grid and georeferencing of the run come from the cube.
    grid = host_grid_of_map(path);
    MetadataAnswer answer = finish_metadata(pending);
    // Without the metadata tool no band wavelength or scene value can be
    // known: say why, rather than what is missing later.
    if (!answer.started)
        host_fatal(_("The metadata of <%s> could not be read: %s"), path, answer.error.c_str());
    InputCube cube = input_cube_of(path, std::move(answer));
    cube.companions = companions;
    cube.radiance_scale = radiance_um_factor(cube.meta);
    if (cube.radiance_scale != 1.0f)
        host_message(_("Radiance unit <%s>: multiplied by %g to W m-2 sr-1 um-1"),
                     cube.meta.radiometric_units, static_cast<double>(cube.radiance_scale));
    return cube;
}
