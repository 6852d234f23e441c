// Default amounts of the well-mixed trace gases: global annual means of
// CO2, CH4 and N2O (NOAA Global Monitoring Laboratory) at a date, on a
// straight line between the years' middles and along the trend of the last
// five years past the table's end.  Before a gas's first year its first
// value holds.
#pragma once

#include <cstdint>

#include "rt/gas_abs.h"

// One gas: annual means (ppm) of years first .. first + n - 1.
struct TraceGasSeries {
    int32_t first;
    int32_t n;
    const float* ppm;
};
// CO2, CH4, N2O.
extern const TraceGasSeries trace_gas_series[3];

// Mean amount (ppm) of series s at decimal year `year` (2017.5: mid-2017).
double trace_gas_mean(const TraceGasSeries& s, double year);

// The three gases at decimal year `year`.
TraceGases trace_gases_at(double year);

// Decimal year of an ISO date ("2017-06-15", "2017-06-15T10:30:00Z"; a
// four-digit year); returns false when the text does not start with a
// valid date.
bool decimal_year_of(const char* iso_date, double* year);

// Where the table comes from, for messages and the provenance.
const char* trace_gas_table_source();
