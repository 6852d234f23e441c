// Solar spectra and line-by-line transmittance for the band-effective terms.
#include "lut/band_sources.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lut/band.h"
#include "rt/lines.h"
#include "rt/solar.h"
#include "rt/solar_tsis.h"

namespace {
constexpr double water_merge_fraction = 0.02;
}  // namespace

bool band_lines_available()
{
    return true;
}

bool band_tsis_available()
{
    return tsis_count() > 0;
}

float band_spectrum_E0(int32_t solar, float wl_um)
{
    return solar == KORVEX_SOLAR_TSIS ? tsis_E0(wl_um) : sixs_E0(wl_um);
}

int32_t band_line_transmittance(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                                float mu_s, float mu_v, const std::vector<LineInterval>& intervals,
                                std::vector<float>* sun, std::vector<float>* two)
{
    return band_line_transmittance_cases(atmosphere, surface_pressure_hpa, altitude_km, mu_s, mu_v,
                                         intervals, LineOptions{}, {1.0}, sun, two);
}

int32_t band_line_transmittance_cases(int32_t atmosphere, float surface_pressure_hpa,
                                      float altitude_km, float mu_s, float mu_v,
                                      const std::vector<LineInterval>& intervals,
                                      const LineOptions& options,
                                      const std::vector<double>& water_scales,
                                      std::vector<float>* sun, std::vector<float>* two)
{
    const size_t n = intervals.size();
    const size_t n_cases = water_scales.size();
    sun->assign(n * n_cases, 1.0f);
    two->assign(n * n_cases, 1.0f);
    if (n == 0 || n_cases == 0) return 0;
    const LineSet& set = options.lines ? *options.lines : line_set_builtin();
    // H2O's lines apart, on the same grid, when the set has them.
    bool water = false;
    if (options.molecules & line_molecule_bit(1))
        for (const LineMolecule& m : set.molecules) water = water || m.id == 1;
    LineOptions dry = options, wet = options;
    dry.lines = wet.lines = &set;
    // Lists read at run time take the per-layer zones and their grid; the
    // built-in tables keep the results they were made with.
    if (&set != &line_set_builtin()) dry.per_layer_zones = wet.per_layer_zones = true;
    dry.molecules = options.molecules & ~line_molecule_bit(1);
    wet.molecules = line_molecule_bit(1);
    // Water vapour's layers by its own column: 2 % of it per merged layer
    // keeps 5 cm-1 means of the two-way transmittance within 3e-5 of the
    // unmerged profile at about half the layers of the mass-merged one.
    wet.merge_by_water = true;
    wet.merge_fraction = water_merge_fraction;
    // H2O's optical depth is not proportional to its amount: its self
    // broadening grows with it.  The spectra at the smallest and the largest
    // amount asked for, per unit amount, are interpolated linearly in the
    // amount (50 cm-1 means of the two-way transmittance within 2e-5 of
    // the spectrum computed at the amount itself, against 2e-2 for plain
    // scaling from one amount, at 0.35 and 2.5 times a tropical profile).
    double s_a = 0.0, s_b = 0.0;
    for (double f : water_scales)
        if (f > 0.0) {
            s_a = s_a > 0.0 ? std::min(s_a, f) : f;
            s_b = std::max(s_b, f);
        }
    water = water && s_b > 0.0;
    const bool two_amounts = water && s_b > s_a * (1.0 + 1e-6);
    // Lists read at run time take one spectrum instead, midway between the
    // amounts (the self broadening's gamma is linear in the amount), with
    // its slope: tau(f) = f/s_m (tau + (f - s_m) slope).  That is as close
    // to the spectra at the amounts themselves as the interpolation (10 cm-1
    // means within 1e-4 from 0.3 to 2.5 times a profile) at about half the
    // cost.
    const bool by_slope = two_amounts && wet.per_layer_zones;
    const double s_m = 0.5 * (s_a + s_b);
    std::vector<double> c_a(n_cases, 0.0), c_b(n_cases, 0.0);
    for (size_t k = 0; k < n_cases && water; ++k) {
        const double f = water_scales[k];
        if (!(f > 0.0)) continue;
        if (by_slope) {
            c_a[k] = f / s_m;
            c_b[k] = f * (f - s_m) / s_m;
            continue;
        }
        const double g = two_amounts ? (f - s_a) / (s_b - s_a) : 0.0;
        c_a[k] = f * (1.0 - g) / s_a;
        c_b[k] = two_amounts ? f * g / s_b : 0.0;
    }
    LineOptions wet_b = wet;
    wet.vmr_scale[1] = by_slope ? s_m : s_a;
    wet.amount_slope = by_slope;
    wet_b.vmr_scale[1] = s_b;
    double lo = intervals[0].nu - 0.5 * intervals[0].h, hi = intervals[0].nu + 0.5 * intervals[0].h;
    for (const LineInterval& iv : intervals) {
        lo = std::min(lo, iv.nu - 0.5 * iv.h);
        hi = std::max(hi, iv.nu + 0.5 * iv.h);
    }
    // Sums over the line grid inside each interval; the rest of an interval
    // (outside every line range) is transparent to the lines.  Ranges are
    // split every 1000 cm-1 so that each keeps a grid step near its own
    // Doppler widths (water vapour's lines leave no gaps between bands).
    std::vector<double> s_sun(n * n_cases, 0.0), s_two(n * n_cases, 0.0), covered(n, 0.0);
    const double ms = 1.0 / double(mu_s), mv = 1.0 / double(mu_v);
    for (const auto& [r_lo, r_hi] :
         line_active_ranges(set, options.molecules, lo, hi, 25.0, 1000.0)) {
        LineSpectrum ls, lw, lw_b;
        if (line_spectrum_compute(atmosphere, surface_pressure_hpa, altitude_km, r_lo, r_hi, &ls,
                                  &dry) != 0)
            return -1;
        if (water && line_spectrum_compute(atmosphere, surface_pressure_hpa, altitude_km, r_lo,
                                           r_hi, &lw, &wet) != 0)
            return -1;
        if (by_slope) {
            lw_b.tau_total = std::move(lw.slope_total);
            lw_b.tau_below = std::move(lw.slope_below);
        } else if (two_amounts &&
                   line_spectrum_compute(atmosphere, surface_pressure_hpa, altitude_km, r_lo, r_hi,
                                         &lw_b, &wet_b) != 0) {
            return -1;
        }
        const int64_t m = int64_t(ls.tau_total.size());
        if (m == 0 || !(ls.dnu > 0.0)) continue;
        if (water && lw.tau_total.size() != ls.tau_total.size()) return -1;
        if (two_amounts && lw_b.tau_total.size() != ls.tau_total.size()) return -1;
        const double end = ls.nu_min + double(m - 1) * ls.dnu;
        for (size_t p = 0; p < n; ++p) {
            const double a = intervals[p].nu - 0.5 * intervals[p].h;
            const double b = intervals[p].nu + 0.5 * intervals[p].h;
            if (b < ls.nu_min || a > end) continue;
            int64_t i0 = int64_t(std::ceil((a - ls.nu_min) / ls.dnu));
            int64_t i1 = int64_t(std::ceil((b - ls.nu_min) / ls.dnu)) - 1;
            i0 = std::max<int64_t>(i0, 0);
            i1 = std::min<int64_t>(i1, m - 1);
            if (i1 < i0) {
                // An interval narrower than the line grid: its nearest sample.
                const int64_t k = std::clamp<int64_t>(
                    int64_t(std::lround((intervals[p].nu - ls.nu_min) / ls.dnu)), 0, m - 1);
                i0 = i1 = k;
            }
            const double w = std::min(ls.dnu, intervals[p].h);
            for (int64_t i = i0; i <= i1; ++i) {
                const size_t si = size_t(i);
                if (!water) {
                    const double ts = double(ls.tau_total[si]) * ms;
                    const double e_s = w * std::exp(-ts);
                    const double e_t = w * std::exp(-(ts + double(ls.tau_below[si]) * mv));
                    for (size_t k = 0; k < n_cases; ++k) {
                        s_sun[k * n + p] += e_s;
                        s_two[k * n + p] += e_t;
                    }
                } else {
                    const double t_d = double(ls.tau_total[si]), b_d = double(ls.tau_below[si]);
                    const double t_a = double(lw.tau_total[si]), b_a = double(lw.tau_below[si]);
                    const double t_b = two_amounts ? double(lw_b.tau_total[si]) : 0.0;
                    const double b_b = two_amounts ? double(lw_b.tau_below[si]) : 0.0;
                    for (size_t k = 0; k < n_cases; ++k) {
                        const double ts = (t_d + c_a[k] * t_a + c_b[k] * t_b) * ms;
                        const double e_s = std::exp(-ts);
                        s_sun[k * n + p] += w * e_s;
                        s_two[k * n + p] +=
                            w * e_s * std::exp(-(b_d + c_a[k] * b_a + c_b[k] * b_b) * mv);
                    }
                }
                covered[p] += w;
            }
        }
    }
    for (size_t p = 0; p < n; ++p) {
        if (covered[p] <= 0.0) continue;
        const double h = std::max(intervals[p].h, covered[p]);
        for (size_t k = 0; k < n_cases; ++k) {
            (*sun)[k * n + p] = float((s_sun[k * n + p] + (h - covered[p])) / h);
            (*two)[k * n + p] = float((s_two[k * n + p] + (h - covered[p])) / h);
        }
    }
    return 0;
}
