// Checks of the numbers a run takes from its options and metadata: every
// value is narrowed to float32 once and must stay finite and inside a
// physically meaningful range; the AOD and water-vapour grids are parsed,
// refused when a value repeats or is not a number, and sorted.
#pragma once

#include <string>
#include <vector>

// A closed range [lo, hi]; with `lo_open` the range (lo, hi].  `unit` is
// printed after the range in messages (may be empty).
struct ValueRange {
    double lo;
    double hi;
    bool lo_open;
    const char* unit;
};

// Ranges of the scene values.
inline constexpr ValueRange AOD_RANGE = {0.0, 10.0, false, "(AOD at 550 nm)"};
inline constexpr ValueRange H2O_RANGE = {0.0, 20.0, true, "g/cm2"};
inline constexpr ValueRange OZONE_RANGE = {0.0, 1000.0, false, "DU"};
inline constexpr ValueRange PRESSURE_RANGE = {100.0, 1100.0, false, "hPa"};
inline constexpr ValueRange ANGLE_RANGE = {-360.0, 360.0, false, "degrees"};
inline constexpr ValueRange ALTITUDE_RANGE = {-1.0, 100000.0, false, "km"};
// Wavelengths the built-in solar and gas tables cover, in nm.
inline constexpr ValueRange WAVELENGTH_RANGE = {250.0, 4000.0, false, "nm"};

// Why `value` of `key` is refused, or the empty text: it must be finite as a
// float32 and inside `range`.  `*out` receives the narrowed value.
std::string value_problem(const char* key, double value, const ValueRange& range, float* out);

// Same for a value that only has to be finite as a float32.
std::string finite_problem(const char* key, double value, float* out);

// The numbers of a comma-separated list given to `key` (blank fields
// skipped) in `out`.  Returns the empty text, or "Cannot parse KEY= values"
// followed by the field that is not a number (a number must fill its field)
// or by "none given".
std::string parse_number_list(const char* key, const char* text, std::vector<double>* out);

// Parses a comma-separated grid of `key` (empty fields skipped) into `out`,
// ascending.  Refused, with the reason returned: a field that is not a
// number, a value not finite as a float32 or outside `range`, a value given
// twice, more than `max_values` values, or no value.  `*reordered` tells
// whether the values had to be sorted.
std::string parse_grid(const char* key, const char* text, int max_values, const ValueRange& range,
                       std::vector<float>* out, bool* reordered);
