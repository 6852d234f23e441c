// TSIS-1 HSRS solar spectrum and band averages over Gaussian responses.
#include "rt/solar_tsis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Serves solar irradiance from a uniformly spaced table, either interpolated at one wavelength or
// averaged over a Gaussian band. Wavelengths are rebuilt from integers: sample i lies at
// (tsis_table_first + i) / tsis_table_per_um. The band average falls back to interpolation when
// the weighted mean has no value.
extern const int32_t tsis_table_count;
extern const int32_t tsis_table_per_um;
extern const int32_t tsis_table_first;
extern const float tsis_table_irradiance[];

namespace {

// Built once, on the first call, and never changed afterwards, so the pointer given out by
// tsis_wl_um stays valid.
const std::vector<double>& wavelengths()
{
    static const std::vector<double> wl = [] {
        std::vector<double> w(static_cast<size_t>(tsis_table_count));
        // Whole numbers over the samples per um: each value is the nearest
        // double to the file's wavelength.
        for (int32_t i = 0; i < tsis_table_count; ++i)
            w[static_cast<size_t>(i)] =
                static_cast<double>(tsis_table_first + i) / static_cast<double>(tsis_table_per_um);
        return w;
    }();
    return wl;
}

inline double table_x0()
{
    return static_cast<double>(tsis_table_first) / static_cast<double>(tsis_table_per_um);
}
inline double table_dx()
{
    return 1.0 / static_cast<double>(tsis_table_per_um);
}

// Linear interpolation on a uniform grid; end values outside.
double interp_uniform(const float* v, int32_t n, double x0, double dx, double x)
{
    const double f = (x - x0) / dx;
    // NaN would pass both range checks below and reach the integer cast, which is undefined for
    // it.
    if (std::isnan(f)) return std::numeric_limits<double>::quiet_NaN();
    if (f <= 0.0) return v[0];
    // Keeps i + 1 inside the array. An f of 2.25 gives 0.75 * v[2] + 0.25 * v[3].
    if (f >= static_cast<double>(n - 1)) return v[n - 1];
    const int32_t i = static_cast<int32_t>(f);
    const double w = f - static_cast<double>(i);
    return static_cast<double>(v[i]) * (1.0 - w) + static_cast<double>(v[i + 1]) * w;
}

}  // namespace

int32_t tsis_count()
{
    return tsis_table_count;
}
const double* tsis_wl_um()
{
    return wavelengths().data();
}
const float* tsis_irradiance()
{
    return tsis_table_irradiance;
}

float tsis_E0(float wl_um)
{
    return static_cast<float>(
        interp_uniform(tsis_table_irradiance, tsis_table_count, table_x0(), table_dx(), wl_um));
}

double gaussian_band_mean(const float* values, int32_t n, double x0, double dx, double centre,
                          double fwhm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The negated comparisons also reject NaN.
    if (!values || n < 1 || !(dx > 0.0) || !std::isfinite(x0) || !std::isfinite(centre) ||
        !(fwhm > 0.0) || !std::isfinite(fwhm))
        return nan;
    const double sigma = fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    // At three widths from the centre the weight has dropped to 2^-36, about 1.5e-11.
    const double half = 3.0 * fwhm;
    const double lo = std::max(centre - half, x0);
    const double hi = std::min(centre + half, x0 + static_cast<double>(n - 1) * dx);
    if (!(lo <= hi)) return nan;
    double sw = 0.0;
    double swv = 0.0;
    // With dx = 0.1, a width of 1 uses the samples directly, while a width of 0.5 interpolates at
    // steps of 0.03125.
    if (dx <= fwhm / 8.0) {
        const int32_t i0 = static_cast<int32_t>(std::ceil((lo - x0) / dx));
        const int32_t i1 = static_cast<int32_t>(std::floor((hi - x0) / dx));
        // The clamps guard against ceil or floor landing one sample outside the grid through
        // rounding.
        for (int32_t i = std::max(i0, 0); i <= std::min(i1, n - 1); ++i) {
            const double d = (x0 + static_cast<double>(i) * dx - centre) / sigma;
            const double w = std::exp(-0.5 * d * d);
            sw += w;
            swv += w * static_cast<double>(values[i]);
        }
    } else {
        const double h = fwhm / 16.0;
        // An uncut band spans 6 widths, or 96 steps.
        const int32_t m = static_cast<int32_t>(std::floor((hi - lo) / h));
        for (int32_t j = 0; j <= m; ++j) {
            const double x = lo + static_cast<double>(j) * h;
            const double d = (x - centre) / sigma;
            const double w = std::exp(-0.5 * d * d);
            sw += w;
            swv += w * interp_uniform(values, n, x0, dx, x);
        }
    }
    return (sw > 0.0) ? swv / sw : nan;
}

float tsis_band_E0(float centre_um, float fwhm_um)
{
    if (!(fwhm_um > 0.0f)) return tsis_E0(centre_um);
    // An infinite width also yields NaN here and ends as the centre value; a NaN centre stays NaN
    // through tsis_E0.
    const double e = gaussian_band_mean(tsis_table_irradiance, tsis_table_count, table_x0(),
                                        table_dx(), centre_um, fwhm_um);
    // A band wholly outside the table takes the end value, as tsis_E0.
    return std::isnan(e) ? tsis_E0(centre_um) : static_cast<float>(e);
}
