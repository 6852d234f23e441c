// Extraterrestrial solar irradiance and Earth-Sun distance.
#include "rt/solar.h"

#include <cmath>
#include <limits>

#include "rt/solar_table.h"

float sixs_E0(float wl_um)
{
    const float x = (wl_um - 0.25f) / 0.0025f;
    // A missing wavelength gives a missing irradiance; values outside the
    // integer range are settled before the truncation.
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x <= -1.0f) return solar_si[0];
    if (x >= 1500.0f) return solar_si[1500];
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    if (i < 0) return solar_si[0];
    if (i > 1499) return solar_si[1500];
    return solar_si[i] * (1.0f - f) + solar_si[i + 1] * f;
}

double sixs_earth_sun_dist2(int32_t doy)
{
    const double d = 1.0 - 0.01670963 * std::cos(2.0 * 3.141592653589793 * (doy - 3) / 365.0);
    return d * d;
}
