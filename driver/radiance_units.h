// Radiance units: the factor that turns a cube's radiance into korvex's
// internal W m-2 sr-1 um-1, read from the unit text the cube carries, and
// the plausibility check of a radiance scale on the scene's apparent
// reflectance.
#pragma once

#include <string>

// An example of an accepted unit text, for messages.
inline constexpr const char* RADIANCE_UNIT_EXAMPLE = "uW cm-2 sr-1 nm-1";

// Parses a spectral radiance unit: a power (W with a prefix p, n, u or µ, m,
// c or k), an area (m2 or cm2 with any prefix), per steradian and per
// wavelength (nm, um, ...).  Terms are separated by ' ', '.', '*' or '/'
// (a '/' puts the next term or parenthesised group in the denominator);
// exponents are written 2, -2, ^2, ^-2 or as superscripts; unit names are
// matched without regard to case and may be spelled out (microwatts,
// nanometers, micron, steradian).  On success stores the factor to
// W m-2 sr-1 um-1 and returns true; otherwise returns false with the reason.
bool parse_radiance_unit(const std::string& text, double* factor, std::string* why);

// Apparent reflectance pi * L * d2 / (E0 * cos(sza)) of a radiance L in
// W m-2 sr-1 um-1 (E0 in W m-2 um-1, d2 the squared Earth-Sun distance in AU).
double apparent_reflectance(double radiance, double e0, double d2, double cos_sza);

// The plausible range of the median apparent reflectance of clear bands.
inline constexpr double PLAUSIBLE_REFLECTANCE_MIN = 0.002;
inline constexpr double PLAUSIBLE_REFLECTANCE_MAX = 1.5;

// A common radiance unit that would bring a median apparent reflectance
// `median` (obtained with `factor`) into the plausible range, the one that
// puts it closest to a typical land value; empty when none does.
std::string suggest_radiance_unit(double median, double factor);
