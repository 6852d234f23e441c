// Resolution of the scene values: a given option wins over the input
// cube's metadata, the metadata over a built-in default.  Also the grids
// (AOD, water vapour, wavelength), model codes, BRDF parameters, the
// FlexBRDF inputs and the radiance unit factor, with the checks that need
// the resolved values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/codes.h"
#include "core/records.h"
#include "driver/cli.h"

constexpr int KORVEX_MAX_GRID = 64;   // AOD and water-vapour grid values
constexpr int KORVEX_MAX_WL = 10000;  // wavelength grid values
constexpr int MCD43_N_BANDS = 7;
// Total ozone column without an option or metadata value, DU, and as an
// option's default text.
constexpr float DEFAULT_OZONE_DU = 300.0f;
constexpr const char* DEFAULT_OZONE_TEXT = "300";
// Atmosphere and aerosol models without an option or metadata value.
constexpr const char* DEFAULT_ATMOSPHERE = "us62";
constexpr const char* DEFAULT_AEROSOL = "continental";
// The most of each trace gas the band terms take, ppm.
constexpr double CO2_MAX_PPM = 5000.0;
constexpr double CH4_MAX_PPM = 100.0;
constexpr double N2O_MAX_PPM = 10.0;

// The option's answer as a double narrowed to float32; else the metadata
// value when present; else fatal when required; else the default.
float resolve_float_opt(const HostOption* opt, float meta_value, int32_t meta_present, float def,
                        int required);

// The option's answer; else the metadata text when present and non-empty;
// else the default.  Nothing is copied.
const char* resolve_str_opt(const HostOption* opt, const char* meta_text, int32_t meta_present,
                            const char* def);

// Factor that turns the cube's radiance into W m-2 sr-1 um-1, from the whole
// unit text.  Fatal for reflectance input and for units that are not a
// spectral radiance; warns and gives 1 when the unit is missing.
float radiance_um_factor(const HyperMetadata& meta);

// The band options (absorption=, solar=, continuum=) as both programs
// check them: what is wrong with a name, which each program says in its
// own words.  `not_built`: a known name whose data this build lacks
// (line-by-line absorption, the reference solar spectrum).
enum class ChoiceProblem { none, unknown, not_built };
// The code of the name (KORVEX_ABSORPTION_*, KORVEX_SOLAR_*,
// KORVEX_CONTINUUM_*) goes to `*code`, negative when unknown.
ChoiceProblem absorption_choice(const char* name, int32_t* code);
ChoiceProblem solar_choice(const char* name, int32_t* code);
ChoiceProblem continuum_choice(const char* name, int32_t* code);  // never not_built

// The message for a trace-gas amount `text` of option `key` outside
// (0, max_ppm] ppm, or "" when it lies inside.
std::string trace_gas_problem(const char* key, const char* text, double max_ppm);

// Checks shared with the point calculator; each is fatal with the message
// the user sees from every program.
void check_view_angles(float sza, float vza);           // sza in [0, 90), vza in [0, 60]
AtmosphereModel atmosphere_or_fatal(const char* name);  // a known atmosphere name
AerosolModel aerosol_or_fatal(const char* name);        // a known aerosol name
void check_custom_aerosol(double mie_r, double mie_sigma, bool polarized);

// BRDF parameters: 1, 0, 0, 0, 0, then up to five comma-separated values
// of `text` (may be null) replace the first ones; a field that is not a
// number, or more than five values, is fatal.
void parse_brdf_params(const char* text, BrdfParams& brdf);

// nm answer -> float32 micrometres (converted as double, narrowed, / 1000).
float wl_option_um(const HostOption* opt);

// Number of grid wavelengths trunc((max - min) / step) + 1 in float32
// arithmetic; returned in 64 bits so huge requests stay visible.
int64_t wavelength_grid_size(float min_um, float max_um, float step_um);
// Element i = float32(i) * step + min, in float32.
void build_wavelength_grid(float min_um, float step_um, int n, float* out);

// f_iso, f_vol, f_geo at the grid wavelength closest to 0.858 um; an f_iso
// at or below 1e-6 becomes 1.
void flexbrdf_858(const float* wl, int n, const float* fiso, const float* fvol, const float* fgeo,
                  float* fiso_858, float* fvol_858, float* fgeo_858);

// Resolves every scene value into the run and applies the checks that
// need them, in order (the metadata has been read and the radiance units
// tested by the caller): the geometry with its cosines, the scene state,
// the terrain, NBAR and FlexBRDF switches, the models, grids and BRDF of
// the LUT request and the MCD43 weights.  The maps beside the input count
// as given map options.
struct CompanionMaps;
struct Run;
void resolve_scene(const CliOptions& cli, const HyperMetadata& meta, Run& run,
                   const CompanionMaps* companions = nullptr);
