// Band-integrated atmospheric terms on a fine wavelength grid, and the gas
// transmittance curve behind the pressure and ozone axes.
#include "correction/band_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/codes.h"
#include "lut/band.h"
#include "lut/band_sources.h"
#include "lut/lut.h"
#include "rt/atmosphere.h"
#include "rt/continuum.h"
#include "rt/gas_abs.h"
#include "rt/lines.h"
#include "rt/lines_io.h"
#include "rt/pressure.h"
#include "rt/rt_state.h"
#include "rt/solar.h"

namespace {

// FWHM of a Gaussian in units of its standard deviation.
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;

// The run's atmosphere as the gas transmittances see it: the profile scaled
// to the surface pressure, the sensor level and the path cosines.
struct GasAtmosphere {
    std::unique_ptr<RtState> st;
    // 0 ground, 2 aircraft, 4 satellite, the values of AltitudeKind; the gas routines take it as a
    // plain integer.
    int32_t alt_code = 0;
    float mu_s = 1.0f, mu_v = 1.0f;
    float uw_def = 0.0f, uo3_def = 0.0f;
};

// Order matters: load the standard profile, scale it to the surface pressure, cut it at the
// aircraft's height, then read the default columns from the result. A nonzero return means g is
// only partly set and must not be used.
int gas_atmosphere(const LutConfig& base, float pressure_hpa, GasAtmosphere& g)
{
    g.st.reset(new RtState{});
    sixs_init_atmosphere(g.st.get(), base.atmosphere);
    if (pressure_hpa > 0.0f && sixs_pressure_checked(g.st.get(), pressure_hpa) != 0) return -1;
    g.alt_code = 0;
    if (base.altitude_km >= 100.0f) {
        g.alt_code = 4;
    } else if (base.altitude_km > 0.0f) {
        g.alt_code = 2;
        if (sixs_presplane(g.st.get(), base.altitude_km) != 0) return -1;
    }
    sixs_gas_profile_columns(g.st.get(), &g.uw_def, &g.uo3_def);
    // US62 and codes outside 1..6 take the fixed US62 columns instead of those just read from the
    // profile.
    if (base.atmosphere == ATM_US62 || base.atmosphere < 1 || base.atmosphere > 6) {
        g.uw_def = us62_h2o_column;
        g.uo3_def = us62_ozone_du;
    }
    g.mu_s = std::cos(base.sza * DEG2RAD_F);
    g.mu_v = std::cos(base.vza * DEG2RAD_F);
    return 0;
}

// Band-model gases (bit g-1 for gas g) the retrievals take from the lines:
// those of the line set in use but H2O, which stays with the band model the
// retrievals' water axis varies.
uint32_t retrieval_line_gases()
{
    // Bit 0 is gas 1, water vapour. The added factors, the fine LUT and the transmittance curve
    // all split the gases with this one mask; if they disagreed, a gas would be counted twice or
    // dropped.
    return line_band_model_gases(line_set_active()) & ~1u;
}

// Mean two-way transmittance of the line-by-line gases over the interval
// of every point with a width (1 for the others), their trace gases at the
// amounts of `gases` and ozone's lines (if any) at uo3 (DU, <= 0: the
// profile's).
int line_two_way(const LutConfig& base, float pressure_hpa, const GasAtmosphere& g, const float* wl,
                 const float* width, int n, const GasChoice& gases, float uo3,
                 std::vector<float>& two)
{
    // Points without a width, or all points when width is null, keep this 1.
    two.assign(static_cast<size_t>(std::max(n, 0)), 1.0f);
    std::vector<LineInterval> iv;
    std::vector<int> where;
    for (int i = 0; i < n; i++) {
        if (!(width && width[i] > 0.0f)) continue;
        // Wavelength edges become wavenumbers, so the longer edge gives the lower bound. A point
        // at 2.0 um, 0.01 um wide, runs from 4987.5 to 5012.5 cm-1, an interval 25 cm-1 wide.
        const double lo = 1e4 / (static_cast<double>(wl[i]) + 0.5 * width[i]);
        const double hi = 1e4 / (static_cast<double>(wl[i]) - 0.5 * width[i]);
        iv.push_back({0.5 * (lo + hi), hi - lo});
        where.push_back(i);
    }
    if (iv.empty()) return 0;
    LutConfig at = base;
    // The caller's pressure and ozone replace those of base, because the curve function is asked
    // for other values than the scene's.
    at.surface_pressure = pressure_hpa;
    at.ozone_du = uo3;
    LineOptions o = band_line_options(&at, g.uo3_def, gases.traces);
    // Removes water's lines to match the gas mask above: its absorption already comes from the
    // band model.
    o.molecules &= ~line_molecule_bit(1);
    std::vector<float> sun, t2;
    if (band_line_transmittance_cases(base.atmosphere, pressure_hpa, base.altitude_km, g.mu_s,
                                      g.mu_v, iv, o, {1.0}, &sun, &t2) != 0)
        return -1;
    // Results come back in the order of the intervals; where[k] leads each to its point.
    for (size_t k = 0; k < where.size(); k++) two[static_cast<size_t>(where[k])] = t2[k];
    return 0;
}

// Two-way factors of the added absorption at the fine wavelengths wl[n]
// for the water column uw (g/cm2): the water-vapour continuum at uw (*T)
// and at uw / 2 (*R, the 6S convention for the path reflectance), the
// collision-induced absorption, and the band model's trace gases at their
// amounts over its own (the gases the lines supply excepted).
void added_factors(const GasAtmosphere& g, const GasChoice& gases, bool lines, float uw, float uo3,
                   const float* wl, int n, float* T, float* R)
{
    const bool mt_ckd = gases.continuum == KORVEX_CONTINUUM_MT_CKD;
    const uint32_t what = (mt_ckd ? CONTINUUM_H2O : 0u) | (gases.cia ? CONTINUUM_CIA : 0u);
    const bool view = g.alt_code != 0;
    ContinuumDepths all, below;
    if (what != 0 && n > 0) {
        // The bands' points follow each other in no overall wavelength order, so the whole list is
        // scanned for the wavenumber range.
        double lo = 1e4 / wl[0], hi = lo;
        for (int i = 0; i < n; i++) {
            lo = std::min(lo, 1e4 / double(wl[i]));
            hi = std::max(hi, 1e4 / double(wl[i]));
        }
        continuum_depths(&g.st->atm, lo, hi, what, &all);
        // An aircraft looks down through only the layers below it, while sunlight crosses the full
        // column, hence two sets of depths.
        if (g.alt_code == 2) continuum_depths(&g.st->atm_below, lo, hi, what, &below);
    }
    const ContinuumDepths& vd = g.alt_code == 2 ? below : all;
    double sw = 0.0, weff = 0.0;
    sixs_gas_request_columns(g.st.get(), uw, uo3, 0, &sw, nullptr, &weff, nullptr);
    // The band model's own continuum (2350-3000 cm-1) gives way to MT_CKD's:
    // its water path, sun and view.
    const double w_view = g.alt_code == 2 ? g.st->uw_below * sw : g.alt_code == 4 ? weff : 0.0;
    // Slant water path in g/cm2: a column of 2 with mu_s = 0.8 and a satellite at mu_v = 1 gives
    // 2.5 + 2 = 4.5.
    const double own_path = weff / g.mu_s + (view ? w_view / g.mu_v : 0.0);
    uint32_t traces = 0u;
    for (int32_t gas : {2, 5, 6})
        if (trace_gas_scale(gas, gases.traces) != 1.0) traces |= 1u << (gas - 1);
    // The line transmittances were computed with the requested trace amounts already, so scaling
    // these gases here would apply the change twice.
    if (lines) traces &= ~retrieval_line_gases();
    for (int i = 0; i < n; i++) {
        const double nu = 1e4 / double(wl[i]);
        double t = 0.0, h = 0.0;
        if (mt_ckd) {
            t = continuum_h2o_tau(all, nu, sw) / g.mu_s;
            // Evaluated anew at half the water rather than taken as t / 2, because the
            // self-continuum grows faster than linearly with the column.
            h = continuum_h2o_tau(all, nu, 0.5 * sw) / g.mu_s;
            if (view) {
                t += continuum_h2o_tau(vd, nu, sw) / g.mu_v;
                h += continuum_h2o_tau(vd, nu, 0.5 * sw) / g.mu_v;
            }
        }
        double c = 0.0;
        if (gases.cia)
            c = continuum_cia_tau(all, nu) / g.mu_s +
                (view ? continuum_cia_tau(vd, nu) / g.mu_v : 0.0);
        double tr = 1.0;
        if (traces != 0u) {
            // b0 has the band model's own amounts and b1 the requested ones. Their ratio swaps one
            // for the other in a product that already holds b0: 0.80 and 0.76 give 0.95. Where b0
            // is practically zero the ratio stays 1.
            const float b0 = sixs_gas_transmittance_masked(g.st.get(), g.alt_code, wl[i], g.mu_s,
                                                           g.mu_v, uw, uo3, traces, SIXS_PATH_BOTH);
            const float b1 =
                sixs_gas_transmittance_traces(g.st.get(), g.alt_code, wl[i], g.mu_s, g.mu_v, uw,
                                              uo3, traces, SIXS_PATH_BOTH, gases.traces);
            tr = b0 > 1e-20f ? double(b1) / double(b0) : 1.0;
        }
        if (mt_ckd) {
            GasSpectralInfo info{};
            sixs_gas_spectral_info(wl[i], &info);
            if (info.continuum != 0.0f) {
                // Takes the band model's continuum back out of the exponent, since the LUT already
                // contains it. The net depth may turn negative and the factor exceed 1; clamping
                // it would leave part of the old continuum in place.
                t -= double(info.continuum) * own_path / 10.0;
                h -= double(info.continuum) * 0.5 * own_path / 10.0;
            }
        }
        T[i] = float(std::exp(-(t + c)) * tr);
        R[i] = float(std::exp(-(h + c)) * tr);
    }
}

// Appends the cell [lo, hi] (um) cut at the edges of the gas model's 5 cm-1
// intervals: one point at the middle of each piece, with the piece's width.
// Pieces narrower than a fiftieth of the cell stay with their neighbour.
void split_at_gas_intervals(double lo, double hi, std::vector<float>& wl, std::vector<float>& width)
{
    constexpr double DNU = 5.0;
    const double min_piece = 0.02 * (hi - lo);
    // The cut list starts at lo and grows in ascending wavelength as m counts down. For the cell
    // 2.000-2.004 um, m = 1000 falls on lo itself and is dropped, m = 999 (4995 cm-1) cuts at
    // 2.002 um, and m = 998 lies beyond hi, which leaves two pieces.
    std::vector<double> cut{lo};
    // Interval edges, in ascending wavelength.
    for (double m = std::floor(1e4 / lo / DNU); m * DNU > 1e4 / hi; m -= 1.0) {
        const double e = 1e4 / (m * DNU);
        // Tests the distance to the last accepted cut and to hi, so no sliver arises at either
        // end; the pieces' widths still add up to the cell.
        if (e - cut.back() >= min_piece && hi - e >= min_piece) cut.push_back(e);
    }
    cut.push_back(hi);
    for (size_t p = 0; p + 1 < cut.size(); p++) {
        wl.push_back(static_cast<float>(0.5 * (cut[p] + cut[p + 1])));
        width.push_back(static_cast<float>(cut[p + 1] - cut[p]));
    }
}

}  // namespace

// Lays out the fine points of every band, weights them by response and sunlight, runs the LUT on
// them, then stores correction factors for added absorption and line gases beside it. The LUT
// arrays themselves stay uncorrected; band_terms multiplies the factors in. Returns 0, the LUT's
// own error code, or -5 when a gas step fails.
int build_fine_lut(const LutConfig& base, const std::vector<SensorBand>& bands,
                   const std::vector<float>& aod, const std::vector<float>& h2o, FineLut& lut,
                   float step_um, const RetrievalSpectra& spectra, FineGrid grid)
{
    lut = FineLut{};
    lut.spectra = spectra;
    for (const SensorBand& b : bands) {
        lut.first.push_back(static_cast<int>(lut.wl.size()));
        if (b.fwhm > 0.0f) {
            // Rounded up, so the grid reaches at least the wanted distance on both sides: 4.2
            // steps give half = 5 and 11 cells.
            const int half = static_cast<int>(std::ceil(FINE_HALF_FWHM * b.fwhm / step_um));
            for (int k = -half; k <= half; k++) {
                const float c = b.wl + static_cast<float>(k) * step_um;
                if (grid == FINE_GRID_REGULAR) {
                    lut.wl.push_back(c);
                    lut.width.push_back(step_um);
                    continue;
                }
                split_at_gas_intervals(static_cast<double>(c) - 0.5 * step_um,
                                       static_cast<double>(c) + 0.5 * step_um, lut.wl, lut.width);
            }
        } else {
            // A band without a width is one monochromatic point. Its width of 0 later keeps it on
            // the band model, even when lines are chosen.
            lut.wl.push_back(b.wl);
            lut.width.push_back(0.0f);
        }
        lut.count.push_back(static_cast<int>(lut.wl.size()) - lut.first.back());
    }
    lut.weight.assign(lut.wl.size(), 0.0);
    for (size_t b = 0; b < bands.size(); b++) {
        // Zero for a band without a width; the response below is then 1 instead of a division by
        // zero.
        const double sigma = bands[b].fwhm / FWHM_PER_SIGMA;
        double sum_w = 0.0, sum_we = 0.0;
        for (int k = 0; k < lut.count[b]; k++) {
            const size_t i = static_cast<size_t>(lut.first[b] + k);
            const double d = static_cast<double>(lut.wl[i]) - bands[b].wl;
            // A piece of a cut cell counts by its width.
            const double r = (sigma > 0.0 ? std::exp(-0.5 * d * d / (sigma * sigma)) : 1.0) *
                             (grid == FINE_GRID_INTERVALS && lut.width[i] > 0.0f
                                  ? static_cast<double>(lut.width[i]) / step_um
                                  : 1.0);
            const double e = band_spectrum_E0(spectra.solar, lut.wl[i]);
            lut.weight[i] = r * e;
            sum_w += r;
            sum_we += r * e;
        }
        // Makes each band's weights sum to 1, so a spectrally flat term passes through unchanged.
        // With responses 1 and 0.5 and irradiances 2 and 1 the weights are 0.8 and 0.2, and the
        // band irradiance e0 is 2.5 / 1.5 = 1.67.
        for (int k = 0; k < lut.count[b]; k++)
            lut.weight[static_cast<size_t>(lut.first[b] + k)] /= sum_we;
        lut.e0.push_back(static_cast<float>(sum_we / sum_w));
    }
    lut.aod = aod;
    lut.h2o = h2o;
    const size_t n = lut.aod.size() * lut.h2o.size() * lut.wl.size();
    lut.R.assign(n, 0.0f);
    lut.Td.assign(n, 1.0f);
    lut.Tu.assign(n, 1.0f);
    lut.s.assign(n, 0.0f);
    lut.config = base;
    // The config borrows the struct's own vectors. Resizing them, or copying the struct, leaves
    // these pointers aimed at the old storage.
    lut.config.wl = lut.wl.data();
    lut.config.n_wl = static_cast<int32_t>(lut.wl.size());
    lut.config.aod = lut.aod.data();
    lut.config.n_aod = static_cast<int32_t>(lut.aod.size());
    lut.config.h2o = lut.h2o.data();
    lut.config.n_h2o = static_cast<int32_t>(lut.h2o.size());
    lut.config.polarized = 0;
    LutArrays arrays{};
    arrays.R_atm = lut.R.data();
    arrays.T_down = lut.Td.data();
    arrays.T_up = lut.Tu.data();
    arrays.s_alb = lut.s.data();
    const int rc = korvex_compute_lut(&lut.config, &arrays);
    if (rc != 0) return rc;
    const GasChoice& gc = spectra.gases;
    const bool lines = spectra.absorption == KORVEX_ABSORPTION_LINES;
    // When nothing is added the two factor arrays stay empty, which band_terms reads as a factor
    // of 1.
    if (gc.continuum != KORVEX_CONTINUUM_NONE || gc.cia || trace_gas_scale(2, gc.traces) != 1.0 ||
        trace_gas_scale(5, gc.traces) != 1.0 || trace_gas_scale(6, gc.traces) != 1.0) {
        GasAtmosphere g;
        if (gas_atmosphere(base, base.surface_pressure, g) != 0) return -5;
        const size_t nwl = lut.wl.size();
        // One row of wavelengths per water value and no AOD axis, since these gas factors do not
        // depend on aerosol.
        lut.added_T.assign(lut.h2o.size() * nwl, 1.0f);
        lut.added_R.assign(lut.h2o.size() * nwl, 1.0f);
        const float uo3 = base.ozone_du > 0.0f ? base.ozone_du : g.uo3_def;
        for (size_t j = 0; j < lut.h2o.size(); j++) {
            const float uw = lut.h2o[j] > 0.0f ? lut.h2o[j] : g.uw_def;
            added_factors(g, gc, lines, uw, uo3, lut.wl.data(), static_cast<int>(nwl),
                          lut.added_T.data() + j * nwl, lut.added_R.data() + j * nwl);
        }
    }
    if (!lines) return 0;

    // The LUT holds the band model's O2 and CO; the lines take their place.
    GasAtmosphere g;
    if (gas_atmosphere(base, base.surface_pressure, g) != 0) return -5;
    std::vector<float> two;
    const int nwl = static_cast<int>(lut.wl.size());
    if (line_two_way(base, base.surface_pressure, g, lut.wl.data(), lut.width.data(), nwl, gc,
                     base.ozone_du, two) != 0)
        return -5;
    const uint32_t line_gases = retrieval_line_gases();
    lut.gas.assign(lut.wl.size(), 1.0f);
    for (int i = 0; i < nwl; i++) {
        if (!(lut.width[static_cast<size_t>(i)] > 0.0f)) continue;
        // Divides the band model's share of these gases out, so that multiplying by lut.gas leaves
        // the line result: 0.72 from the lines over 0.80 from the band model gives 0.9. Water is
        // not among them, so one factor serves every water value.
        const float bm = sixs_gas_transmittance_masked(
            g.st.get(), g.alt_code, lut.wl[static_cast<size_t>(i)], g.mu_s, g.mu_v, g.uw_def,
            g.uo3_def, line_gases, SIXS_PATH_BOTH);
        lut.gas[static_cast<size_t>(i)] = bm > 1e-20f ? two[static_cast<size_t>(i)] / bm : 1.0f;
    }
    return 0;
}

// Averages the fine terms of band b at one AOD and water node into path reflectance, two-way
// transmittance and spherical albedo. scale, when given, holds one factor for every fine point of
// the LUT, not just for this band's.
BandTerms band_terms(const FineLut& lut, int b, int i_aod, int i_h2o, const float* scale)
{
    const size_t nwl = lut.wl.size();
    const size_t base =
        (static_cast<size_t>(i_aod) * lut.h2o.size() + static_cast<size_t>(i_h2o)) * nwl;
    double R = 0.0, T = 0.0, s = 0.0;
    for (int k = 0; k < lut.count[static_cast<size_t>(b)]; k++) {
        const size_t i = static_cast<size_t>(lut.first[static_cast<size_t>(b)] + k);
        const double w = lut.weight[i];
        double f = scale ? static_cast<double>(scale[i]) : 1.0;
        if (!lut.gas.empty()) f *= lut.gas[i];
        double fT = f, fR = f;
        if (!lut.added_T.empty()) {
            const size_t a = static_cast<size_t>(i_h2o) * nwl + i;
            fT *= lut.added_T[a];
            fR *= lut.added_R[a];
        }
        R += w * fR * lut.R[base + i];
        // The product is formed at each wavelength before averaging. With two equal points where
        // both transmittances are 1 and then 0, the mean is 0.5; multiplying separate averages
        // would give 0.25.
        T += w * fT * static_cast<double>(lut.Td[base + i]) * lut.Tu[base + i];
        // Gas factors are left off the spherical albedo.
        s += w * lut.s[base + i];
    }
    return {static_cast<float>(R), static_cast<float>(T), static_cast<float>(s)};
}

int gas_transmittance_curve(const LutConfig& base, int32_t absorption, float pressure_hpa, float uw,
                            float uo3, const float* wl, const float* width, int n, float* out,
                            const GasChoice& gases)
{
    GasAtmosphere g;
    if (gas_atmosphere(base, pressure_hpa, g) != 0) return -1;
    LutConfig at_pressure = base;
    at_pressure.surface_pressure = pressure_hpa;
    // Converts the requested column into the amount the profile needs at this pressure, using the
    // same conversion functions as the LUT so that the two agree.
    const float w = lut_h2o_model_amount(uw, lut_h2o_model_factor(at_pressure), g.uw_def);
    const float o = uo3 > 0.0f ? uo3 : g.uo3_def;
    const bool lines = absorption == KORVEX_ABSORPTION_LINES && width;
    std::vector<float> two;
    if (lines && line_two_way(base, pressure_hpa, g, wl, width, n, gases, o, two) != 0) return -1;
    // The complement of the line gases: each gas enters the product below once, from the lines or
    // from the band model.
    const uint32_t others = SIXS_GAS_ALL & ~retrieval_line_gases();
    for (int i = 0; i < n; i++) {
        if (lines && width[i] > 0.0f)
            out[i] = sixs_gas_transmittance_masked(g.st.get(), g.alt_code, wl[i], g.mu_s, g.mu_v, w,
                                                   o, others, SIXS_PATH_BOTH) *
                     two[static_cast<size_t>(i)];
        else
            out[i] =
                sixs_gas_transmittance_total(g.st.get(), g.alt_code, wl[i], g.mu_s, g.mu_v, w, o);
    }
    if (gases.continuum != KORVEX_CONTINUUM_NONE || gases.cia ||
        trace_gas_scale(2, gases.traces) != 1.0 || trace_gas_scale(5, gases.traces) != 1.0 ||
        trace_gas_scale(6, gases.traces) != 1.0) {
        // Both factors are computed, but only the transmittance one is applied; r belongs to path
        // reflectance, which this curve does not contain.
        std::vector<float> t(static_cast<size_t>(std::max(n, 0))), r(t.size());
        added_factors(g, gases, lines, w, o, wl, n, t.data(), r.data());
        for (int i = 0; i < n; i++) out[i] *= t[static_cast<size_t>(i)];
    }
    return 0;
}

// Factor pi d2 / (E0 cos sza) that turns radiance into top-of-atmosphere reflectance: E0 = 1500,
// d2 = 1 and a sun at 60 degrees give about 0.0042. Radiance and e0 must share units, and the sun
// must be above the horizon.
float toa_factor(float e0, int doy, float sza)
{
    const double d2 = sixs_earth_sun_dist2(doy);
    const double mus = std::cos(static_cast<double>(sza) * DEG2RAD);
    return static_cast<float>(3.141592653589793 * d2 / (static_cast<double>(e0) * mus));
}
