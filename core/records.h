// Records that cross the borders between the driver, the LUT, the
// radiative-transfer core and the correction stages, and the two small
// helpers every layer uses.  Plain data only: nothing here owns memory
// unless a field says so.  The driver zero-fills each record before it sets
// any field (value-initialise with `{}`).
#pragma once

#include <cstdint>

#include "core/codes.h"

// Surface BRDF choice.
struct BrdfParams {
    BrdfModel model;
    float p[5];
};

// Progress of long work in the host's percent convention: `done` of
// `total`, reported every `step` percent.  `report` may be null.
struct Progress {
    void (*report)(long long done, long long total, int step, void* data);
    void* data;
};

// The LUT request.  Grids are borrowed; wl in micrometres, ascending.
struct LutConfig {
    const float* wl;
    int32_t n_wl;
    const float* aod;  // AOD at 550 nm, in the order given
    int32_t n_aod;
    const float* h2o;  // g/cm2; a value <= 0 means the atmosphere's default column
    int32_t n_h2o;
    float sza;               // degrees
    float vza;               // degrees
    float raa;               // degrees
    float altitude_km;       // >= 100 satellite, > 0 aircraft, <= 0 ground
    int32_t atmosphere;      // AtmosphereModel; checked by the LUT computation
    int32_t aerosol;         // AerosolModel
    float surface_pressure;  // hPa; 0 keeps the standard profile
    float ozone_du;          // <= 0: the atmosphere's default column
    float mie_r_mode;        // um
    float mie_sigma_g;
    float mie_n_r;
    float mie_n_i;
    BrdfParams brdf;    // carried for the correction stage
    int32_t polarized;  // nonzero: vector radiative transfer
    // Nonzero: every h2o value is the column above the ground, whatever the
    // surface pressure.  Zero: the column of the sea-level profile, of which
    // a profile cut at a lower surface pressure keeps only its own share.
    int32_t h2o_above_ground;
    // AOD points finished, 0 first and after each point, one call at a
    // time from whichever thread finished it; null reports nothing.
    Progress progress;
};

// The LUT result.  Each array holds n_aod * n_h2o * n_wl floats, owned by the
// caller; element (i_aod, i_h2o, i_wl) is at ((i_aod * n_h2o) + i_h2o) * n_wl + i_wl.
// Optional arrays are null when absent.
struct LutArrays {
    float* R_atm;       // required, initial 0
    float* T_down;      // required, initial 1
    float* T_up;        // required, initial 1
    float* s_alb;       // required, initial 0
    float* T_down_dir;  // optional, initial 1
    float* R_atm_q;     // optional, initial 0
    float* R_atm_u;     // optional, initial 0
};

// The input cube's resolved metadata.  Texts are NUL-terminated and cut to
// their capacity minus one byte; every scene value has a presence flag ahead
// of it (0 absent, 1 present).
struct HyperMetadata {
    char dataset_id[64];
    char wavelength_units[16];
    char radiometric_quantity[64];
    char radiometric_units[64];
    int32_t radiometric_units_too_long;  // the metadata's unit did not fit the field
    int32_t has_sun_zenith_deg;
    float sun_zenith_deg;
    int32_t has_view_zenith_deg;
    float view_zenith_deg;
    int32_t has_relative_azimuth_deg;
    float relative_azimuth_deg;
    int32_t has_sun_azimuth_deg;
    float sun_azimuth_deg;
    int32_t has_sensor_altitude_km;
    float sensor_altitude_km;
    int32_t has_aod_550;
    float aod_550;
    int32_t has_h2o_g_cm2;
    float h2o_g_cm2;
    int32_t has_ozone_du;
    float ozone_du;
    int32_t has_atmosphere_model;
    char atmosphere_model[32];
    int32_t has_aerosol_model;
    char aerosol_model[32];
    int32_t has_day_of_year;
    int32_t day_of_year;
};

// Where a scene value of the atmospheric state came from.
enum StateSource : int32_t {
    SOURCE_SCENE = 0,      // option, else metadata, else default
    SOURCE_MAP = 1,        // a per-pixel map given by the user
    SOURCE_RETRIEVED = 2,  // retrieved from the cube
    SOURCE_PRIOR = 3,      // a retrieval ran but the cube told nothing: its prior
    SOURCE_DEM = 4,        // from the elevation model
    // retrieved, but at the lowest value the retrieval's grid holds: the
    // truth may be lower still
    SOURCE_LOWER_BOUND = 5,
};
// The provenance word of a source: "scene", "map", "retrieved", "prior",
// "dem" or "lower_bound".
const char* state_source_name(StateSource source);

// The atmospheric state of the scene.  The run resolves the values the
// options, metadata and defaults name; each retrieval returns an updated copy.
struct SceneState {
    float aod;  // AOD at 550 nm
    StateSource aod_source;
    float h2o;  // g/cm2
    StateSource h2o_source;
    float ozone_du;          // <= 0: the atmosphere's default column
    float surface_pressure;  // hPa; 0 keeps the standard profile
    StateSource pressure_source;
};

// Parses a comma-separated list of numbers (empty fields skipped) into at
// most m float32 values.  Returns the count stored, or -1 when a field does
// not start with a number.  Fields after the m-th are not looked at.
int parse_csv_floats(const char* text, float* out, int m);

// Index of the wavelength closest to target (ties keep the lower index;
// NaN distances never win).
int find_closest_band(const float* wl, int n, float target);

// Piecewise-linear interpolation over the ascending grid[n] of values[n]
// at x, clamped to the end values; 0 when n < 1, NaN for a NaN x.
float interp_clamped(const float* grid, const float* values, int n, float x);
