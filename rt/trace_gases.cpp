// Default amounts of the well-mixed trace gases from their global means.
#include "rt/trace_gases.h"

#include <cstdio>

// Turns a calendar date into a decimal year and that year into mean amounts of three gases. Each
// series is interpolated between annual means, held at its first value before the start and
// extended along a recent linear trend after the end.
double trace_gas_mean(const TraceGasSeries& s, double year)
{
    if (s.n <= 0) return 0.0;
    // Annual means stand for the middle of their year.
    const double x = year - 0.5 - double(s.first);
    // With first = 1980, year 1982.0 gives x = 1.5, halfway between entries 1 and 2.
    if (x <= 0.0) return s.ppm[0];
    const int32_t last = s.n - 1;
    if (x < double(last)) {
        const int32_t i = int32_t(x);
        const double f = x - double(i);
        return double(s.ppm[i]) + (double(s.ppm[i + 1]) - double(s.ppm[i])) * f;
    }
    // Past the end: the least-squares slope of the last five years.
    const int32_t k = s.n < 5 ? s.n : 5;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int32_t i = s.n - k; i < s.n; ++i) {
        const double xi = double(i), yi = double(s.ppm[i]);
        sx += xi;
        sy += yi;
        sxx += xi * xi;
        sxy += xi * yi;
    }
    const double den = double(k) * sxx - sx * sx;
    // A single entry makes den zero, so its value is held flat.
    const double slope = den > 0.0 ? (double(k) * sxy - sx * sy) / den : 0.0;
    // Starts from the last mean, not the fitted line, so there is no jump there.
    return double(s.ppm[last]) + slope * (x - double(last));
}

TraceGases trace_gases_at(double year)
{
    TraceGases g;
    g.co2_ppm = float(trace_gas_mean(trace_gas_series[0], year));
    g.ch4_ppm = float(trace_gas_mean(trace_gas_series[1], year));
    g.n2o_ppm = float(trace_gas_mean(trace_gas_series[2], year));
    return g;
}

// Writes *year only on success. Text after the day is ignored.
bool decimal_year_of(const char* iso_date, double* year)
{
    int y = 0, m = 0, d = 0;
    if (!iso_date) return false;
    // Four-digit year, then month and day.
    for (int i = 0; i < 4; ++i)
        if (iso_date[i] < '0' || iso_date[i] > '9') return false;
    if (iso_date[4] != '-' || std::sscanf(iso_date, "%4d-%2d-%2d", &y, &m, &d) != 3) return false;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    static const int length[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > length[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2 && d == 29 && !leap) return false;
    // 2024-03-01 is day 59 + 1 + 1 = 61, and its midday gives 2024 + 60.5 / 366 = 2024.1653.
    const int doy = before[m - 1] + d + (leap && m > 2 ? 1 : 0);
    *year = double(y) + (double(doy) - 0.5) / (leap ? 366.0 : 365.0);
    return true;
}

const char* trace_gas_table_source()
{
    return "NOAA GML global annual means (CO2 1980-2024, CH4 1984-2023, N2O 2001-2023)";
}
