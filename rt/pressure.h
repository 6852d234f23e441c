// Surface-pressure scaling of the loaded profile and the profile below an
// airborne sensor.
#pragma once

#include <cstdint>

#include "rt/rt_state.h"

// Moves the bottom of st->atm to the altitude where the profile has the
// surface pressure `p_surface` (hPa), or raises the lowest pressures for a
// surface pressure above the table's.  0 success (also for p_surface == 0,
// no change), -1 null state or non-finite pressure, -2 the profile cannot be
// adjusted (it may then be partly re-gridded).
int32_t sixs_pressure_checked(RtState* st, float p_surface);

// Builds st->atm_below for a sensor `h_sensor_km` above the target, and sets
// ftray, uw_below, uo3_below and below_valid.  0 success, -1 height <= 0 or
// null state, -2 the sensor lies above the profile.
int32_t sixs_presplane(RtState* st, float h_sensor_km);
