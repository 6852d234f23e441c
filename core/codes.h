// Model codes shared by every layer, their names on the command line and in
// metadata, the sensor-altitude placement and the degree/radian factors.
// The numeric codes are part of the LUT request and of the radiative-transfer
// core's interface: they never change.
#pragma once

#include <cstdint>

// Standard atmosphere of the gas and pressure profiles.
enum AtmosphereModel : int32_t {
    ATM_US62 = 1,
    ATM_MIDSUM = 2,
    ATM_MIDWIN = 3,
    ATM_TROPICAL = 4,
    ATM_SUBSUM = 5,
    ATM_SUBWIN = 6,
};

// Aerosol model: the standard mixtures, the background desert model and a
// log-normal Mie population given by the user.
enum AerosolModel : int32_t {
    AER_NONE = 0,
    AER_CONTINENTAL = 1,
    AER_MARITIME = 2,
    AER_URBAN = 3,
    AER_DESERT = 5,
    AER_CUSTOM = 9,
};

// Surface bidirectional reflectance model.
enum BrdfModel : int32_t {
    BRDF_LAMBERTIAN = 0,
    BRDF_RAHMAN = 1,
    BRDF_ROUJEAN = 2,
    BRDF_HAPKE = 3,
    BRDF_OCEAN = 4,
    BRDF_WALTHALL = 5,
    BRDF_MINNAERT = 6,
    BRDF_ROSSLIMAIGNAN = 9,
};

// Where the sensor sits in the profile.
enum AltitudeKind : int32_t {
    ALT_GROUND = 0,
    ALT_AIRCRAFT = 2,
    ALT_SATELLITE = 4,
};

// Degrees to radians, in the two precisions the code uses.  PI_F is the
// single-precision pi of the radiative-transfer set-up, where angles are
// converted as `deg * PI_F / 180.0f` (a different rounding from DEG2RAD_F).
constexpr double DEG2RAD = 0.017453292519943295;
constexpr float DEG2RAD_F = 0.017453292f;
constexpr float PI_F = 3.1415927f;

// Name tables: the code of a name (exact match), -1 when unknown.
int32_t atmosphere_code_of(const char* name);
int32_t aerosol_code_of(const char* name);
// The name of a code, from the same tables ("" when unknown).  The text is
// static, so records may keep the pointer for the whole run.
const char* atmosphere_name_of(int32_t code);
const char* aerosol_name_of(int32_t code);
// BRDF model code of a name; BRDF_LAMBERTIAN when unknown or null.
BrdfModel brdf_code_of(const char* name);

// Sensor placement of an altitude: at or above 100 km a satellite (placed at
// 1000 km), above 0 an aircraft at that height, else on the ground.
struct AltitudePlacement {
    AltitudeKind kind;
    float km;
};
AltitudePlacement altitude_placement(float altitude_km);
