// Radiance units: the factor that turns a cube's radiance into korvex's
// internal W m-2 sr-1 um-1, read from the unit text the cube carries, and
// the plausibility check of a radiance scale on the scene's apparent
// reflectance.
#pragma once

#include <cmath>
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

// The plausible range of the median apparent reflectance of clear bands,
// the check of cubes without bands below 500 nm or without path radiance
// (a sensor on the ground).
inline constexpr double PLAUSIBLE_REFLECTANCE_MIN = 0.002;
inline constexpr double PLAUSIBLE_REFLECTANCE_MAX = 1.5;

// Physical bounds of a scene's radiance.  No pixel can be darker than the
// molecular path radiance of its geometry at AOD 0, so the scene's median
// below 500 nm lies above it (a little below on high ground); its darkest
// pixels carry little more than the path radiance of the haze (about 3 to 5
// times the molecular path even under thick haze); and a whole scene's
// visible apparent reflectance is rarely above 0.8.  A radiance ten times
// too small or too large crosses one of them.
// Below an aircraft the molecular path is small beside the surface's light,
// so the darkest pixels must also be bright in themselves to count as too
// bright.
// The surface's own light below 500 nm (the median less the molecular
// path) is a fair share of its light at 650 nm on every natural surface:
// about 0.2 to 0.5 of it on red soils and sand, more on vegetation, water
// and snow.  A scene ten times too dark from a low aircraft keeps the path
// and loses the surface, so the blue share falls well below the red's.
// A whole scene at or above a white surface's apparent reflectance (about 1
// in the visible, a little more for snow's forward scattering) is too
// bright; below that, darkest pixels far above the haze are only plausible
// on a white scene, snow or cloud, whose red is as bright as its blue.
inline constexpr double BLUE_MEDIAN_MIN = 0.6;     // median / molecular path radiance
inline constexpr double BLUE_DARK_MAX = 6.0;       // 5th percentile / molecular path radiance
inline constexpr double BLUE_DARK_ABS_MAX = 0.45;  // 5th percentile apparent reflectance
inline constexpr double VISIBLE_MAX = 1.2;         // median apparent reflectance, 450-700 nm
inline constexpr double BLUE_SHARE_MIN = 0.1;      // surface light below 500 nm / at 650 nm
inline constexpr double WHITE_MIN = 0.8;           // red / blue apparent reflectance of
inline constexpr double WHITE_MAX = 1.25;          // a white (snow, cloud) scene

// What the plausibility check measures of a scene, with the radiance in
// W m-2 sr-1 um-1 after the unit factor; NaN where the cube has no band for
// it (or, for the ratios, the geometry has no path radiance).
struct SceneBrightness {
    double blue_median = NAN;    // median apparent reflectance / molecular path, 400-500 nm
    double blue_dark = NAN;      // 5th percentile apparent reflectance / molecular path
    double visible = NAN;        // median apparent reflectance of the visible bands
    double clear = NAN;          // median apparent reflectance of all clear bands
    double blue_dark_abs = NAN;  // 5th percentile apparent reflectance, 400-500 nm
    // Median apparent reflectance below 500 nm and its molecular path; the
    // median apparent reflectance at 650 nm and its molecular path.
    double blue_median_abs = NAN, blue_path = NAN, red = NAN, red_path = NAN;
};

enum class ScaleVerdict { plausible, too_dark, too_bright };

// The verdict on the scene with its radiance multiplied by `k`; the text
// (may be null) receives why, with the measured figures.
ScaleVerdict judge_radiance_scale(const SceneBrightness& s, double k, std::string* why);

// A common radiance unit under which the scene (measured with `factor`)
// becomes plausible, the one that puts its darkest pixels closest to what a
// clear scene shows; empty when none does.  `multiplier` (may be null)
// receives the change of the radiance it implies.
std::string suggest_radiance_unit(const SceneBrightness& s, double factor, double* multiplier);
