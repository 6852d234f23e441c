// Checks of the input cube and the other inputs that run before the LUT is
// computed, so that a run either gives a right answer or stops before any
// long work: the band table, the wavelength range the LUT must cover, the
// radiance scale against the scene's apparent reflectance, the 2-D maps,
// and the defaults that change the answer.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "driver/cli.h"
#include "driver/metadata.h"
#include "driver/radiance_units.h"
#include "driver/resolve.h"
#include "raster/raster.h"

// The band table of the input cube: band count and, per band, the centre
// and FWHM in micrometres (FWHM 0 when unknown).
struct InputBands {
    int count = 0;
    std::vector<float> wl;
    std::vector<float> fwhm;
};

// The band table of the input cube; fatal, naming how to attach
// wavelengths, when the cube has none or fewer than bands.
struct InputCube;
InputBands check_input_bands(const InputCube& cube);

// The wavelength range in nm a LUT needs for band centres `wl` (um) with
// half a FWHM of margin on each side: [*min_nm, *max_nm], whole nm, within
// the tables' range.  False when no band has a centre.
bool band_wavelength_range(const std::vector<float>& wl, const std::vector<float>& fwhm,
                           double* min_nm, double* max_nm);

// Indices of the bands whose centre lies outside the grid [first, last].
std::vector<int> bands_outside_grid(const std::vector<float>& wl, float first, float last);

// Without wl_min=/wl_max=, the wavelength grid covers every band; bands
// outside the grid are fatal unless the range was set explicitly (then a
// warning names them and they stay null).
struct LutRequest;
void fit_wavelength_range(const CliOptions& cli, const InputBands& bands, LutRequest& lut);

// The median of the finite values (NaN when there is none); reorders `v`.
double median_of(std::vector<double>& v);

// What the plausibility check measures of the cube `input` with its
// radiance multiplied by `scale`, in the run's geometry, atmosphere and
// scene state.
struct Run;
SceneBrightness measure_scene_brightness(const char* input, const InputBands& bands, float scale,
                                         const Run& run);

// Stops the run when the radiance, scaled by `scale`, is physically
// implausible for the scene (see judge_radiance_scale); the message names
// the unit that would make it plausible and the command that sets it.
void check_radiance_plausibility(const char* input, const InputBands& bands, float scale,
                                 const char* units, const Run& run);

// Every 2-D map option, or the map beside the input that stands in for
// it, names a readable raster of the cube's size; checked before the LUT.
struct CompanionMaps;
void check_map_inputs(const CliOptions& cli, const CompanionMaps& beside, const RasterGrid& grid);

// One warning line naming every built-in default the run uses because
// neither the command line nor the metadata (nor a map or a retrieval) gives
// the value: geometry, sensor altitude, day of year, ozone, scene AOD and
// water vapour, atmosphere and aerosol models.
void warn_answer_changing_defaults(const CliOptions& cli, const HyperMetadata& meta);

// `value` clamped to the grid's range; a warning names both values when it
// changes.  `what` names the quantity.
float clamp_to_grid(const char* what, float value, const std::vector<float>& grid);
