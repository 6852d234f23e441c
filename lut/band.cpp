// Band-effective LUT terms: a fine wavenumber grid under every band,
// scattering terms interpolated onto it, gas transmittances of the band
// model (and of the lines) on it, and the solar-weighted response sums.
#include "lut/band.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "lut/band_sources.h"
#include "lut/lut.h"
#include "lut/lut_runs.h"
#include "rt/atmosphere.h"
#include "rt/continuum.h"
#include "rt/gas_abs.h"
#include "rt/interp.h"
#include "rt/lines.h"
#include "rt/lines_io.h"
#include "rt/pressure.h"

namespace {

constexpr double kStep = 1.0;                        // cm-1, shared fine grid
// The Gaussian has fallen to exp(-8), about 3.4e-4 of its peak, at 4 standard deviations, so the
// tails cut off here carry very little weight.
constexpr double kSpanSigma = 4.0;                   // response cut-off, in standard deviations
// With the 1 cm-1 shared step, a band needs a FWHM of at least 8 cm-1 to use the shared grid. A
// narrower one gets its own step of FWHM / 8.
constexpr double kPointsPerFwhm = 8.0;               // minimum sampling of a band
constexpr double kNodeStep = 10.0;                   // cm-1, scattering nodes (band-model bins)
constexpr double kFwhmToSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

// A point of the fine grid: the interval [nu - h/2, nu + h/2].
struct FinePoint {
    double nu;
    double h;
    float wl;      // um
    // Holds the absolute node number m, so readers of node_w and node_wl must subtract
    // Plan::node_m0 before indexing.
    int32_t node;  // scattering node below nu
    float node_w;  // weight of the node above
    // Set first to iv / 5 and then rebased to start at 0 over the slots in use, both inside
    // build_plan. Later code can index slot_used with it directly.
    int32_t slot;  // band-model slot, -1 outside the tables
    float kc;      // water-vapour continuum coefficient
    float ko;      // ozone coefficient
    float E0;
};

// The bands' points and weights.  Row r uses idx[first[r] .. first[r] +
// count[r]) with the weights wt (R dlambda E0) and rdl (R dlambda).
struct Plan {
    // A shared point is stored once even when several rows use it, so gas and scattering terms are
    // computed once per point and the rows refer to them through idx.
    std::vector<FinePoint> pts;
    std::vector<int64_t> first;
    // A count of 0 marks a row without a width. band_terms skips such rows and centre_terms fills
    // exactly those, so the two never write the same element.
    std::vector<int32_t> count;
    std::vector<int32_t> idx;
    std::vector<double> wt;
    std::vector<double> rdl;
    int32_t node_m0 = 0;
    std::vector<float> node_wl;
    int32_t slot_iv0 = 0;            // iv / 5 of slot 0
    std::vector<int32_t> slot_used;  // slot -> 1 when a point uses it
};

// Peak value 1, not normalised: half a FWHM from the centre x is 0.5 and the result is exp(-ln 2)
// = 0.5. Callers divide by the sum of their weights, so the missing norm cancels. fwhm must not be
// zero.
double gaussian(double wl, double centre, double fwhm)
{
    const double x = (wl - centre) / fwhm;
    return std::exp(-4.0 * std::log(2.0) * x * x);
}

// Builds the fine points of every row (rows with fwhm <= 0 get none).
void build_plan(const std::vector<float>& wl, const std::vector<float>& fwhm, int32_t solar,
                Plan* plan)
{
    const size_t n = wl.size();
    plan->first.assign(n, 0);
    plan->count.assign(n, 0);
    // Shared points: index k is the interval centred on (k + 0.5) kStep.
    struct Range {
        double nu_lo, nu_hi;
        bool shared;
        double h;
    };
    std::vector<Range> ranges(n);
    // These start values describe an empty range: if no row uses the shared grid, k_max stays
    // below k_min and no index table is made.
    int64_t k_min = std::numeric_limits<int64_t>::max(), k_max = -1;
    for (size_t r = 0; r < n; ++r) {
        const double c = wl[r], f = fwhm[r];
        // Written as a negation so that a NaN width is skipped along with zero and negative ones.
        if (!(f > 0.0)) continue;
        const double sigma = f / kFwhmToSigma;
        // The floor at 5 % of the centre keeps the lower wavelength positive for very wide bands.
        // With fwhm = centre, 4 sigma is 1.70 times the centre and the plain difference would be
        // negative, giving a meaningless wavenumber below.
        const double lo = std::max(c - kSpanSigma * sigma, 0.05 * c);
        const double hi = c + kSpanSigma * sigma;
        Range& q = ranges[r];
        // Wavenumber runs against wavelength, so the upper wavelength limit gives the lower
        // wavenumber limit.
        q.nu_lo = 1e4 / hi;
        q.nu_hi = 1e4 / lo;
        // Width in wavenumber from the derivative of 1e4 / wl. A width of 0.01 um at 0.55 um gives
        // 1e4 * 0.01 / 0.3025 = 331 cm-1, well above the 8 cm-1 needed for the shared grid.
        const double fwhm_cm = 1e4 * f / (c * c);
        q.shared = fwhm_cm >= kPointsPerFwhm * kStep;
        q.h = q.shared ? kStep : fwhm_cm / kPointsPerFwhm;
        if (q.shared) {
            k_min = std::min<int64_t>(k_min, int64_t(std::floor(q.nu_lo / kStep)));
            k_max = std::max<int64_t>(k_max, int64_t(std::floor(q.nu_hi / kStep)));
        }
    }
    // Maps k - k_min to the point's position in pts, with -1 for a point not made yet. Its size
    // depends on the ranges of all rows, which is why they are found in a separate pass first.
    std::vector<int32_t> shared_index;
    if (k_max >= k_min) shared_index.assign(size_t(k_max - k_min + 1), -1);
    // Only position and width are set here. Nodes, slots, coefficients and E0 follow in one loop
    // over all points once the list is complete.
    auto add_point = [&](double nu, double h) {
        FinePoint p{};
        p.nu = nu;
        p.h = h;
        p.wl = float(1e4 / nu);
        plan->pts.push_back(p);
        return int32_t(plan->pts.size() - 1);
    };
    for (size_t r = 0; r < n; ++r) {
        if (!(fwhm[r] > 0.0f)) continue;
        const Range& q = ranges[r];
        plan->first[r] = int64_t(plan->idx.size());
        // Adds one point to the current row. The rows are built one after another, so a row's
        // entries in idx and rdl are contiguous, as first and count require.
        auto push = [&](int32_t p) {
            const FinePoint& fp = plan->pts[size_t(p)];
            const double w = double(fp.wl);
            const double resp = gaussian(w, wl[r], fwhm[r]);
            // Converts the interval from wavenumber to wavelength: at nu = 10000 cm-1 and h = 1
            // cm-1 it covers 1e4 / 1e8 = 1e-4 um. Without this factor the long-wave side of a band
            // would be underweighted.
            const double dl = 1e4 / (fp.nu * fp.nu) * fp.h;
            plan->idx.push_back(p);
            plan->rdl.push_back(resp * dl);
        };
        if (q.shared) {
            const int64_t k0 = int64_t(std::floor(q.nu_lo / kStep));
            const int64_t k1 = int64_t(std::floor(q.nu_hi / kStep));
            for (int64_t k = k0; k <= k1; ++k) {
                // The first row to reach an interval creates its point; later overlapping rows
                // find the index here and reuse it.
                int32_t& s = shared_index[size_t(k - k_min)];
                if (s < 0) s = add_point((double(k) + 0.5) * kStep, kStep);
                push(s);
            }
        } else {
            // A narrow band gets private points laid out from its own centre, with j = 0 exactly
            // on it. The cut-offs lie about 13.6 steps away on each side, so rounding outwards
            // gives j = -14 .. 14, that is 29 points.
            const double nu_c = 1e4 / wl[r];
            const int64_t j0 = int64_t(std::floor((q.nu_lo - nu_c) / q.h));
            const int64_t j1 = int64_t(std::ceil((q.nu_hi - nu_c) / q.h));
            for (int64_t j = j0; j <= j1; ++j) push(add_point(nu_c + double(j) * q.h, q.h));
        }
        plan->count[r] = int32_t(int64_t(plan->idx.size()) - plan->first[r]);
    }

    // Scattering nodes at the band-model bin centres 10 m + 5.
    int32_t m_lo = std::numeric_limits<int32_t>::max(), m_hi = std::numeric_limits<int32_t>::min();
    int32_t s_lo = std::numeric_limits<int32_t>::max(), s_hi = std::numeric_limits<int32_t>::min();
    for (FinePoint& p : plan->pts) {
        // For nu = 18182 the node is floor(18177 / 10) = 1817, centred at 18175, and the weight of
        // node 1818 is 7 / 10 = 0.7.
        const int32_t m = int32_t(std::floor((p.nu - 5.0) / kNodeStep));
        p.node = m;
        p.node_w = float((p.nu - (kNodeStep * m + 5.0)) / kNodeStep);
        m_lo = std::min(m_lo, m);
        // The node above is counted too, because lerp reads m + 1 for every point, even when its
        // weight is 0.
        m_hi = std::max(m_hi, m + 1);
        GasSpectralInfo g{};
        sixs_gas_spectral_info(p.wl, &g);
        p.kc = g.continuum;
        p.ko = g.ozone;
        // Integer division turns the table position iv into a slot number; build_gas multiplies by
        // 5 to come back to it.
        p.slot = g.in_tables ? g.iv / 5 : -1;
        if (g.in_tables) {
            s_lo = std::min(s_lo, p.slot);
            s_hi = std::max(s_hi, p.slot);
        }
        p.E0 = band_spectrum_E0(solar, p.wl);
    }
    if (!plan->pts.empty()) {
        // node_wl covers every node from the lowest to the highest, including any that no point
        // needs, so that a node's index is simply m - node_m0. Its wavelengths decrease with the
        // index.
        plan->node_m0 = m_lo;
        plan->node_wl.resize(size_t(m_hi - m_lo + 1));
        for (int32_t m = m_lo; m <= m_hi; ++m)
            plan->node_wl[size_t(m - m_lo)] = float(1e4 / (kNodeStep * m + 5.0));
    }
    // Skipped when no point lies inside the tables; slot_used is then empty and every slot stays
    // -1.
    if (s_hi >= s_lo) {
        plan->slot_iv0 = s_lo;
        plan->slot_used.assign(size_t(s_hi - s_lo + 1), 0);
        for (FinePoint& p : plan->pts)
            if (p.slot >= 0) {
                p.slot -= s_lo;
                plan->slot_used[size_t(p.slot)] = 1;
            }
    }
    // The solar weights can only be formed now, after E0 has been filled in for the points.
    plan->wt.resize(plan->idx.size());
    for (size_t i = 0; i < plan->idx.size(); ++i)
        plan->wt[i] = plan->rdl[i] * double(plan->pts[size_t(plan->idx[i])].E0);
}

// One gas of a band-model slot: its coefficients and its vertical sums
// along the whole profile (su, sup) and below an airborne sensor (sv, svp).
struct SlotGas {
    int32_t gas;
    const float* coef;
    double su, sup, sv, svp;
};

struct Slot {
    // Water is kept apart from the product of the other gases because its transmittance must be
    // evaluated again for each water value of the grid.
    std::vector<SlotGas> water;  // at most one
    double dry_sun = 1.0;        // product of the other gases, sun path
    double dry_two = 1.0;        // sun and view paths
};

// Gas transmittances on the fine points for every water-vapour value.
struct GasTables {
    // Of the four tables, sun is the sun path and tot the sun and view paths together; dry and
    // half cover the same two paths as tot, with no water and with half the water. Without a view
    // path those three hold the sun path alone.
    int32_t n_h2o = 0;
    size_t n_pts = 0;
    // [j * n_pts + p]
    std::vector<float> sun, tot, dry, half;
};

// The atmosphere of a request without its radiative transfer: profile,
// surface pressure and the part below an airborne sensor.
int32_t gas_state(const DiscomPointSetup* setup, RtState* st, float* uw_def, float* uo3_def)
{
    // The steps build on each other: the profile is loaded, the surface pressure applied to it,
    // and only then the part below an airborne sensor worked out. A failure in either of the last
    // two returns -5 and leaves the default columns unset.
    sixs_init_atmosphere(st, setup->atmosphere);
    if (setup->surface_pressure > 0.0f && sixs_pressure_checked(st, setup->surface_pressure) != 0)
        return -5;
    if (setup->alt_code == 2 && sixs_presplane(st, setup->altitude_km) != 0) return -5;
    float uw = 0.0f, uo3 = 0.0f;
    // Read after the pressure steps. For ATM_US62 the result is replaced by fixed column
    // constants, whatever the surface pressure.
    sixs_gas_profile_columns(st, &uw, &uo3);
    if (setup->atmosphere == ATM_US62) {
        uw = us62_h2o_column;
        uo3 = us62_ozone_du;
    }
    *uw_def = uw;
    *uo3_def = uo3;
    return 0;
}

// The line-by-line transmittance of the gases the band model leaves out, on
// the plan's points (empty without lines): one block of points when the
// lines hold no H2O; otherwise block 0 without the H2O lines, blocks 1..n
// with them at each water value of the grid and blocks n+1..2n at half of it.
struct LineFactors {
    std::vector<float> sun, two;
    // Chooses the layout of sun and two: false means a single block used for every water value,
    // true means 1 + 2 n blocks.
    bool water = false;
};

// Builds the gas tables, with the lines' factors when `lines` is set.
void build_gas(const Plan& plan, const RtState* st, const DiscomPointSetup* setup,
               const LutConfig* config, float uw_def, float uo3_def, bool lines,
               const GasChoice& choice, const LineFactors& lf, GasTables* out)
{
    const std::vector<float>& line_sun = lf.sun;
    const std::vector<float>& line_two = lf.two;
    const float mu_s = setup->mu_s, mu_v = setup->mu_v;
    // The code uses three cases: 0 has no view path, 4 views through the whole profile, and 2
    // views only through the part below an airborne sensor.
    const int32_t alt = setup->alt_code;
    const bool has_view = alt != 0;
    const float uo3 = config->ozone_du > 0.0f ? config->ozone_du : uo3_def;
    // Ozone scale factors (so) and effective columns (oeff), once for the sun path alone and once
    // for the sun and view paths together. The water outputs are not requested here, since water
    // is handled per grid value further down.
    double so_sun = 0.0, oeff_sun = 0.0, so_two = 0.0, oeff_two = 0.0;
    sixs_gas_request_columns(st, uw_def, uo3, 1, nullptr, &so_sun, nullptr, &oeff_sun);
    sixs_gas_request_columns(st, uw_def, uo3, 0, nullptr, &so_two, nullptr, &oeff_two);

    // Gases the lines supply are left out of the band model.
    const uint32_t line_gases = lines ? line_band_model_gases(line_set_active()) : 0u;

    // Slots: the water entry and the product of the other gases.
    std::vector<Slot> slots(plan.slot_used.size());
    for (size_t s = 0; s < slots.size(); ++s) {
        // An unused slot keeps its defaults, no water entry and products of 1. No point refers to
        // it, so the column sums are spared.
        if (!plan.slot_used[s]) continue;
        const int32_t iv = (plan.slot_iv0 + int32_t(s)) * 5;
        // A wavelength inside the slot gives its band-model position.
        GasSpectralInfo g{};
        // The middle of the slot's 5 cm-1 is used so that rounding in the conversion to a float
        // wavelength does not land in a neighbouring slot.
        sixs_gas_spectral_info(float(1e4 / (double(iv) + 2.5)), &g);
        if (!g.in_tables) continue;
        Slot& slot = slots[s];
        for (int32_t gas = 1; gas <= 7; ++gas) {
            if (!g.admitted[gas - 1]) continue;
            // Bit gas - 1 of the mask stands for gas. A gas supplied by the lines must be skipped
            // here, or its absorption would be counted twice.
            if (lines && ((line_gases >> (gas - 1)) & 1u)) continue;
            const float* coef = get_gas_coef(gas, g.block, g.band);
            if (coef[0] == 0.0f) continue;
            SlotGas sg{gas, coef, 0.0, 0.0, 0.0, 0.0};
            // The sums are taken for a unit amount of the gas and scaled afterwards, so one
            // vertical integration serves the sun path, the view path and every water value.
            compute_column(&st->atm, gas, coef, 1.0f, &sg.su, &sg.sup);
            if (alt == 2) compute_column(&st->atm_below, gas, coef, 1.0f, &sg.sv, &sg.svp);
            if (gas == 1) {
                slot.water.push_back(sg);
                continue;
            }
            // Ozone is scaled by its requested column, the other gases by their trace-gas factor.
            const double trace = trace_gas_scale(gas, choice.traces);
            const double sc_sun = gas == 4 ? so_sun : trace;
            const double sc_two = gas == 4 ? so_two : trace;
            // Dividing the vertical sums by the cosine of the zenith angle gives the slant path.
            const double us = sg.su / mu_s, ups = sg.sup / mu_s;
            double uv = 0.0, upv = 0.0;
            if (alt == 4) {
                uv = sg.su / mu_v;
                upv = sg.sup / mu_v;
            } else if (alt == 2) {
                uv = sg.sv / mu_v;
                upv = sg.svp / mu_v;
            }
            // A zero scale means that none of the gas is present, so its factor stays 1 and the
            // transmittance routine is not called with empty paths.
            if (sc_sun != 0.0)
                slot.dry_sun *= compute_gas_trans(gas, coef, us * sc_sun, ups * sc_sun);
            // The two paths are added before the transmittance is taken. Band-averaged
            // transmittances do not multiply along a path as monochromatic ones do, so a product
            // of the sun and view values would be wrong.
            if (sc_two != 0.0)
                slot.dry_two *=
                    compute_gas_trans(gas, coef, sc_two * (us + uv), sc_two * (ups + upv));
        }
    }

    // Ozone on each point (the column is the same for every value of the grid).
    const size_t np = plan.pts.size();
    std::vector<float> o3_sun(np, 1.0f), o3_two(np, 1.0f);
    {
        // The vertical ozone amount seen by the view path. The sensor case scales the column below
        // it and divides by 1000 to go from Dobson units to atm-cm, so 300 becomes 0.3.
        const float ov = alt == 2   ? float(so_two * st->uo3_below / 1000.0)
                         : alt == 4 ? float(oeff_two)
                                    : 0.0f;
        for (size_t p = 0; p < np; ++p) {
            const float ko = plan.pts[p].ko;
            if (ko == 0.0f) continue;
            // The cap keeps the result a normal float: exp(-86) is about 4.5e-38, just above the
            // smallest normal value of 1.2e-38.
            o3_sun[p] = std::exp(-std::min(ko * float(oeff_sun) / mu_s, 86.0f));
            const float path =
                has_view ? ov / mu_v + float(oeff_two) / mu_s : float(oeff_two) / mu_s;
            o3_two[p] = std::exp(-std::min(ko * path, 86.0f));
        }
    }

    // The water-vapour continuum and the collision-induced absorption: vertical
    // depths of the whole profile and of the part below an airborne sensor.
    const bool mt_ckd = choice.continuum == KORVEX_CONTINUUM_MT_CKD;
    const uint32_t what = (mt_ckd ? CONTINUUM_H2O : 0u) | (choice.cia ? CONTINUUM_CIA : 0u);
    // Per point: water depth = a2 s^2 + a1 s for s times the profile's water,
    // on the whole profile (sun, satellite view) and below the sensor.
    std::vector<double> h2o_a2, h2o_a1, h2o_b2, h2o_b1;
    std::vector<float> cia_sun(np, 1.0f), cia_two(np, 1.0f);
    if (what != 0 && np > 0) {
        // The points are in order of creation, not of wavenumber, so both ends of the range have
        // to be searched for. The depths are then prepared once for the whole range.
        double nu_lo = plan.pts[0].nu, nu_hi = nu_lo;
        for (const FinePoint& fp : plan.pts) {
            nu_lo = std::min(nu_lo, fp.nu);
            nu_hi = std::max(nu_hi, fp.nu);
        }
        ContinuumDepths all, below;
        continuum_depths(&st->atm, nu_lo, nu_hi, what, &all);
        if (alt == 2) continuum_depths(&st->atm_below, nu_lo, nu_hi, what, &below);
        // Without a view path this refers to the whole profile as well, but has_view guards every
        // use of it.
        const ContinuumDepths& view = alt == 2 ? below : all;
        if (mt_ckd) {
            h2o_a2.resize(np);
            h2o_a1.resize(np);
            h2o_b2.resize(np);
            h2o_b1.resize(np);
        }
        for (size_t p = 0; p < np; ++p) {
            const double nu = plan.pts[p].nu;
            if (mt_ckd) {
                continuum_h2o_terms(all, nu, &h2o_a2[p], &h2o_a1[p]);
                // Without a view path h2o_b2 and h2o_b1 stay at the zeros that resize gave them.
                if (has_view) continuum_h2o_terms(view, nu, &h2o_b2[p], &h2o_b1[p]);
            }
            if (choice.cia) {
                // The collision-induced part does not depend on the water value, so its
                // transmittances are finished here and only multiplied in later.
                const double ts = continuum_cia_tau(all, nu) / mu_s;
                const double tv = has_view ? continuum_cia_tau(view, nu) / mu_v : 0.0;
                cia_sun[p] = float(std::exp(-ts));
                cia_two[p] = float(std::exp(-(ts + tv)));
            }
        }
    }

    const int32_t n_h2o = config->n_h2o;
    out->n_h2o = n_h2o;
    out->n_pts = np;
    out->sun.assign(size_t(n_h2o) * np, 1.0f);
    out->tot.assign(size_t(n_h2o) * np, 1.0f);
    out->dry.assign(size_t(n_h2o) * np, 1.0f);
    out->half.assign(size_t(n_h2o) * np, 1.0f);
    // Water transmittance per slot, overwritten for each water value.
    std::vector<double> w_sun(slots.size()), w_tot(slots.size()), w_half(slots.size());
    const float h2o_factor = lut_h2o_model_factor(*config);
    for (int32_t j = 0; j < n_h2o; ++j) {
        const float uw = lut_h2o_model_amount(config->h2o[j], h2o_factor, uw_def);
        double sw_sun = 0.0, weff_sun = 0.0, sw_tot = 0.0, weff_tot = 0.0, sw_half = 0.0,
               weff_half = 0.0;
        // Three water amounts per grid value: the sun path, both paths, and both paths with half
        // the water. The half case needs its own columns and transmittances, as it cannot be
        // derived from the full one: absorption is not linear in the amount.
        sixs_gas_request_columns(st, uw, uo3, 1, &sw_sun, nullptr, &weff_sun, nullptr);
        sixs_gas_request_columns(st, uw, uo3, 0, &sw_tot, nullptr, &weff_tot, nullptr);
        sixs_gas_request_columns(st, 0.5f * uw, uo3, 0, &sw_half, nullptr, &weff_half, nullptr);
        for (size_t s = 0; s < slots.size(); ++s) {
            // The reset is needed for every water value. A slot without water, or a column scale
            // of 0, leaves these untouched below, and they would otherwise keep the previous
            // value's result.
            w_sun[s] = w_tot[s] = w_half[s] = 1.0;
            for (const SlotGas& g : slots[s].water) {
                const double us = g.su / mu_s, ups = g.sup / mu_s;
                double uv = 0.0, upv = 0.0;
                if (alt == 4) {
                    uv = g.su / mu_v;
                    upv = g.sup / mu_v;
                } else if (alt == 2) {
                    uv = g.sv / mu_v;
                    upv = g.svp / mu_v;
                }
                if (sw_sun != 0.0)
                    w_sun[s] = compute_gas_trans(1, g.coef, us * sw_sun, ups * sw_sun);
                if (sw_tot != 0.0)
                    w_tot[s] =
                        compute_gas_trans(1, g.coef, sw_tot * (us + uv), sw_tot * (ups + upv));
                if (sw_half != 0.0)
                    w_half[s] =
                        compute_gas_trans(1, g.coef, sw_half * (us + uv), sw_half * (ups + upv));
            }
        }
        // Continuum paths of the three water columns.
        auto view_w = [&](double sw, double weff) {
            return alt == 2 ? float(st->uw_below * sw) : alt == 4 ? float(weff) : 0.0f;
        };
        const float wv_tot = view_w(sw_tot, weff_tot), wv_half = view_w(sw_half, weff_half);
        const size_t off = size_t(j) * np;
        for (size_t p = 0; p < np; ++p) {
            const FinePoint& fp = plan.pts[p];
            double bs = 1.0, bt = 1.0, bd = 1.0, bh = 1.0;
            // A point outside the tables starts from 1 for every factor but still receives ozone,
            // continuum and line absorption below.
            if (fp.slot >= 0) {
                const Slot& sl = slots[size_t(fp.slot)];
                bs = w_sun[size_t(fp.slot)] * sl.dry_sun;
                bt = w_tot[size_t(fp.slot)] * sl.dry_two;
                bd = sl.dry_two;
                bh = w_half[size_t(fp.slot)] * sl.dry_two;
            }
            // The band model's own continuum (2350-3000 cm-1) gives way to
            // MT_CKD's.
            if (fp.kc != 0.0f && !mt_ckd) {
                // The dry factor bd is left out of this block and the next one, because both
                // continua belong to water vapour.
                bs *= std::exp(-fp.kc * float(weff_sun) / (10.0f * mu_s));
                const float pt =
                    has_view ? wv_tot / mu_v + float(weff_tot) / mu_s : float(weff_tot) / mu_s;
                const float ph =
                    has_view ? wv_half / mu_v + float(weff_half) / mu_s : float(weff_half) / mu_s;
                bt *= std::exp(-fp.kc * pt / 10.0f);
                bh *= std::exp(-fp.kc * ph / 10.0f);
            }
            if (mt_ckd) {
                // The quadratic term makes the depth nonlinear in the water amount. With a2 = 0.2
                // and a1 = 0.4, s = 1 gives 0.6 but s = 0.5 gives 0.25, less than half. The lower
                // bound of 0 keeps a transmittance from exceeding 1.
                auto depth = [](double a2, double a1, double sw) {
                    return std::max(0.0, (a2 * sw + a1) * sw);
                };
                const double vs = depth(h2o_a2[p], h2o_a1[p], sw_sun) / mu_s;
                double vt = depth(h2o_a2[p], h2o_a1[p], sw_tot) / mu_s;
                double vh = depth(h2o_a2[p], h2o_a1[p], sw_half) / mu_s;
                if (has_view) {
                    vt += depth(h2o_b2[p], h2o_b1[p], sw_tot) / mu_v;
                    vh += depth(h2o_b2[p], h2o_b1[p], sw_half) / mu_v;
                }
                bs *= std::exp(-vs);
                bt *= std::exp(-vt);
                bh *= std::exp(-vh);
            }
            if (choice.cia) {
                bs *= cia_sun[p];
                bt *= cia_two[p];
                bd *= cia_two[p];
                bh *= cia_two[p];
            }
            // Picks the block laid out by line_factors. With n_h2o = 3 and j = 1, sun and tot read
            // block 2, half reads block 1 + 3 + 1 = 5 and dry always reads block 0. Without H2O
            // lines all of them read block 0.
            const double ls = line_sun.empty() ? 1.0 : line_sun[(lf.water ? 1 + j : 0) * np + p];
            const double lt = line_two.empty() ? 1.0 : line_two[(lf.water ? 1 + j : 0) * np + p];
            const double ld = line_two.empty() ? 1.0 : line_two[p];
            const double lh =
                line_two.empty() ? 1.0 : line_two[(lf.water ? 1 + n_h2o + j : 0) * np + p];
            // Ozone is applied to all four tables, with the sun path for sun and the two-way path
            // for the others.
            out->sun[off + p] = float(bs * o3_sun[p] * ls);
            out->tot[off + p] = float(bt * o3_two[p] * lt);
            out->dry[off + p] = float(bd * o3_two[p] * ld);
            out->half[off + p] = float(bh * o3_two[p] * lh);
        }
    }
}

// Scattering terms of one AOD value at the nodes.
struct NodeTerms {
    std::vector<float> romix, rorayl, td, tu, s, tdir, qmix, umix, qray, uray;
};

// Evaluates the smooth scattering terms at the 10 cm-1 nodes only; band_terms interpolates them to
// the much denser points. The polarised arrays stay empty unless asked for, so they must not be
// read otherwise.
void node_terms(const Plan& plan, const RtState* st, int32_t aerosol, float aod, bool polarised,
                NodeTerms* t)
{
    const size_t n = plan.node_wl.size();
    for (auto* v : {&t->romix, &t->rorayl, &t->td, &t->tu, &t->s, &t->tdir}) v->assign(n, 0.0f);
    if (polarised)
        for (auto* v : {&t->qmix, &t->umix, &t->qray, &t->uray}) v->assign(n, 0.0f);
    for (size_t m = 0; m < n; ++m) {
        sixs_interp_components(st, aerosol, plan.node_wl[m], aod, &t->romix[m], &t->rorayl[m],
                               &t->td[m], &t->tu[m], &t->s[m], nullptr, nullptr, &t->tdir[m]);
        if (polarised)
            sixs_interp_polar_components(st, plan.node_wl[m], &t->qmix[m], &t->umix[m], &t->qray[m],
                                         &t->uray[m]);
    }
}

// Reads v[m + 1], so m must not be the last node; build_plan always adds the node above. Values
// 0.10 and 0.20 with w = 0.7 give 0.17.
inline double lerp(const std::vector<float>& v, size_t m, double w)
{
    return double(v[m]) + (double(v[m + 1]) - double(v[m])) * w;
}

// The band-effective terms of the rows with points, for one AOD value and
// every water-vapour value, written into the band arrays.
struct BandJob {
    // The plan, tables and configuration are borrowed: the job must not outlive them. They are
    // only read during the run, while band or fine receives the results.
    const Plan* plan;
    const GasTables* gas;
    const LutConfig* config;
    BandLut* band;
    bool want_dir;
    bool polarised;
    FineBandTerms* fine;  // fine-term output instead (one AOD, one H2O)
};

// Runs once per AOD value. It interpolates the scattering terms to the points, combines them with
// the gas tables, and then either hands out the single points or sums them into rows.
void band_terms(const BandJob& job, int32_t i_aod, const RtState* st, const DiscomPointSetup* setup,
                float uw_def, float uo3_def)
{
    const Plan& plan = *job.plan;
    const LutConfig* config = job.config;
    NodeTerms nt;
    node_terms(plan, st, config->aerosol, config->aod[i_aod], job.polarised, &nt);
    const size_t np = plan.pts.size();
    // Scattering terms on the points.
    std::vector<float> romix(np), rorayl(np), td(np), tu(np), s(np), tdir(np), qm, um, qr, ur;
    if (job.polarised) {
        qm.resize(np);
        um.resize(np);
        qr.resize(np);
        ur.resize(np);
    }
    for (size_t p = 0; p < np; ++p) {
        const FinePoint& fp = plan.pts[p];
        // Turns the absolute node number into an index of the node arrays.
        const size_t m = size_t(fp.node - plan.node_m0);
        const double w = fp.node_w;
        romix[p] = float(lerp(nt.romix, m, w));
        rorayl[p] = float(lerp(nt.rorayl, m, w));
        td[p] = float(lerp(nt.td, m, w));
        tu[p] = float(lerp(nt.tu, m, w));
        s[p] = float(lerp(nt.s, m, w));
        tdir[p] = float(lerp(nt.tdir, m, w));
        if (job.polarised) {
            qm[p] = float(lerp(nt.qmix, m, w));
            um[p] = float(lerp(nt.umix, m, w));
            qr[p] = float(lerp(nt.qray, m, w));
            ur[p] = float(lerp(nt.uray, m, w));
        }
    }
    const GasTables& gas = *job.gas;
    const int32_t n_h2o = config->n_h2o;

    // The offsets for water and AOD are left out in this branch, so it is valid only for one value
    // of each; korvex_fine_band_terms checks that.
    if (job.fine) {
        FineBandTerms& f = *job.fine;
        f.wl.resize(np);
        f.E0.resize(np);
        f.R_atm.resize(np);
        f.T_down.resize(np);
        f.T_up.resize(np);
        f.s_alb.resize(np);
        for (size_t p = 0; p < np; ++p) {
            const float gs = gas.sun[p], gt = gas.tot[p];
            f.wl[p] = plan.pts[p].wl;
            f.E0[p] = plan.pts[p].E0;
            // The Rayleigh part is attenuated by the dry gases alone, and the remainder, which the
            // aerosol adds, by the gases with half the water.
            f.R_atm[p] = rorayl[p] * gas.dry[p] + (romix[p] - rorayl[p]) * gas.half[p];
            f.T_down[p] = td[p] * gs;
            // T_up is the two-way value divided by the sun-path one, so that T_down * T_up gives
            // td * tu * gt. The floor avoids a division by zero where the sun path is opaque.
            f.T_up[p] = tu[p] * gt / std::max(gs, 1e-20f);
            f.s_alb[p] = s[p];
        }
        (void)setup;
        (void)uw_def;
        (void)uo3_def;
        return;
    }

    BandLut& b = *job.band;
    const size_t n_rows = b.wl.size();
    for (int32_t j = 0; j < n_h2o; ++j) {
        const size_t off = size_t(j) * gas.n_pts;
        for (size_t r = 0; r < n_rows; ++r) {
            const int32_t cnt = plan.count[r];
            if (cnt == 0) continue;
            // W is the sum of the weights and each other sum is divided by it, or by a related
            // sum, so the response needs no normalisation.
            double W = 0.0, sR = 0.0, sTT = 0.0, sTd = 0.0, sTTs = 0.0, sDir = 0.0, sQ = 0.0,
                   sU = 0.0;
            for (int64_t q = plan.first[r]; q < plan.first[r] + cnt; ++q) {
                const size_t p = size_t(plan.idx[size_t(q)]);
                const double w = plan.wt[size_t(q)];
                const double gd = gas.dry[off + p], gh = gas.half[off + p];
                const double gs = gas.sun[off + p], gt = gas.tot[off + p];
                // Scattering and gas transmittance are multiplied at each point before summing.
                // Averaging them separately would lose their correlation inside the band.
                const double tt = double(td[p]) * tu[p] * gt;
                W += w;
                sR += w * (rorayl[p] * gd + (double(romix[p]) - rorayl[p]) * gh);
                sTT += w * tt;
                sTd += w * td[p] * gs;
                sTTs += w * tt * s[p];
                sDir += w * tdir[p] * gs;
                if (job.polarised) {
                    sQ += w * (qr[p] * gd + (double(qm[p]) - qr[p]) * gh);
                    sU += w * (ur[p] * gd + (double(um[p]) - ur[p]) * gh);
                }
            }
            // Elements run over AOD first, then water, then row. With 3 water values and 10 rows,
            // AOD 1, water 2 and row 4 give (1 * 3 + 2) * 10 + 4 = 54. centre_terms uses the same
            // order.
            const size_t e = (size_t(i_aod) * size_t(n_h2o) + size_t(j)) * n_rows + r;
            // A row without any solar weight keeps the preset values of korvex_compute_lut_bands:
            // 0 for the reflectances and albedo, 1 for the transmittances.
            if (!(W > 0.0)) continue;
            const double Td = sTd / W, TT = sTT / W;
            b.R_atm[e] = float(sR / W);
            b.T_down[e] = float(Td);
            // T_up is defined through the band mean of the two-way product, not as a mean of its
            // own: TT = 0.42 and Td = 0.70 give 0.60. T_down * T_up then reproduces the two-way
            // value.
            b.T_up[e] = float(TT / std::max(Td, 1e-20));
            // The spherical albedo couples with the two-way transmittance.
            double sa = 0.0;
            if (sTT > 0.0) {
                sa = sTTs / sTT;
            } else {
                // With no two-way transmittance at all there is nothing to couple with, so the
                // albedo falls back to the plain solar-weighted mean.
                double ss = 0.0;
                for (int64_t q = plan.first[r]; q < plan.first[r] + cnt; ++q)
                    ss += plan.wt[size_t(q)] * s[size_t(plan.idx[size_t(q)])];
                sa = ss / W;
            }
            b.s_alb[e] = float(sa);
            if (job.want_dir) b.T_down_dir[e] = float(sDir / W);
            if (job.polarised) {
                b.R_atm_q[e] = float(sQ / W);
                b.R_atm_u[e] = float(sU / W);
            }
        }
    }
}

// Rows with the centre alone: the LUT element at the centre.
void centre_terms(const BandJob& job, int32_t i_aod, const RtState* st,
                  const DiscomPointSetup* setup, float uw_def, float uo3_def)
{
    // Treats a row without a width as monochromatic and takes every term from interp_lut_element
    // at its centre. Water and ozone are chosen as in build_gas, so both kinds of row describe the
    // same atmosphere.
    BandLut& b = *job.band;
    const LutConfig* config = job.config;
    const size_t n_rows = b.wl.size();
    const float aod = config->aod[i_aod];
    const float uo3 = config->ozone_du > 0.0f ? config->ozone_du : uo3_def;
    const float h2o_factor = lut_h2o_model_factor(*config);
    for (int32_t j = 0; j < config->n_h2o; ++j) {
        const float uw = lut_h2o_model_amount(config->h2o[j], h2o_factor, uw_def);
        for (size_t r = 0; r < n_rows; ++r) {
            // The counterpart of the test in band_terms: rows with points are already done.
            if (job.plan->count[r] != 0) continue;
            LutElement el{};
            interp_lut_element(st, setup->alt_code, config->aerosol, b.wl[r], aod, setup->mu_s,
                               setup->mu_v, uw, uo3, job.want_dir, setup->polarised, &el);
            const size_t e = (size_t(i_aod) * size_t(config->n_h2o) + size_t(j)) * n_rows + r;
            b.R_atm[e] = el.R_atm;
            b.T_down[e] = el.T_down;
            b.T_up[e] = el.T_up;
            b.s_alb[e] = el.s_alb;
            if (job.want_dir) b.T_down_dir[e] = el.T_down_dir;
            if (job.polarised) {
                b.R_atm_q[e] = el.R_atm_q;
                b.R_atm_u[e] = el.R_atm_u;
            }
        }
    }
}

// Called with the state computed for one AOD value. Each call writes only the elements of its own
// i_aod, and the plan and gas tables are shared read-only between calls.
int32_t run_hook(void* context, int32_t i_aod, const RtState* state, const DiscomPointSetup* setup,
                 float uw_def, float uo3_def)
{
    const BandJob& job = *static_cast<const BandJob*>(context);
    band_terms(job, i_aod, state, setup, uw_def, uo3_def);
    // A fine-term job has no band to write to: its band pointer is null and centre_terms would
    // dereference it.
    if (!job.fine) centre_terms(job, i_aod, state, setup, uw_def, uo3_def);
    return 0;
}

}  // namespace

// Builds the scale factors for the line calculation so that it uses the same gas amounts as the
// band model. The result points at the active line set instead of copying it, so that set must
// stay in place while the options are in use.
LineOptions band_line_options(const LutConfig* config, float uo3_def, const TraceGases& traces)
{
    LineOptions o;
    // HITRAN molecules 2, 4 and 6 are the band model's gases 2, 5 and 6.
    o.vmr_scale[2] = trace_gas_scale(2, traces);
    o.vmr_scale[4] = trace_gas_scale(5, traces);
    o.vmr_scale[6] = trace_gas_scale(6, traces);
    o.lines = &line_set_active();
    constexpr double dobson = 2.6867e16;  // molecules cm-2 per DU
    // The ozone column that the lines' profile holds by itself, in molecules per cm2.
    const double o3_lines = line_column(*o.lines, 3, config->atmosphere, config->surface_pressure);
    const float uo3 = config->ozone_du > 0.0f ? config->ozone_du : uo3_def;
    // 300 DU are 8.06e18 molecules cm-2; over a profile column of 9.0e18 the factor is about 0.90.
    // With no ozone column the default scale is kept, which also avoids dividing by zero.
    if (o3_lines > 0.0) o.vmr_scale[3] = double(uo3) * dobson / o3_lines;
    return o;
}

namespace {

// The line-by-line factors on the plan's points (see LineFactors).
int32_t line_factors(const Plan& plan, const LutConfig* config, const DiscomPointSetup* setup,
                     float uw_def, float uo3_def, const TraceGases& traces, LineFactors* lf)
{
    std::vector<LineInterval> iv(plan.pts.size());
    // The intervals follow the order of pts, so build_gas can index a block of the result by the
    // point number.
    for (size_t p = 0; p < plan.pts.size(); ++p) iv[p] = {plan.pts[p].nu, plan.pts[p].h};
    const LineOptions o = band_line_options(config, uo3_def, traces);
    // One case at the profile's own amounts; this is the whole list when the lines hold no H2O.
    std::vector<double> scales{1.0};
    const double h2o_lines = line_column(*o.lines, 1, config->atmosphere, config->surface_pressure);
    lf->water = h2o_lines > 0.0;
    if (lf->water) {
        // Water columns (g cm-2) as factors on the profile's own.
        constexpr double h2o_g_per_molecule = 18.01528 / 6.02214076e23;
        const double own = h2o_lines * h2o_g_per_molecule;
        // Entry 0 stays at 0 and gives the block without water. For water values 1 and 3 on a
        // profile of 2 g cm-2 the list becomes 0, 0.5, 1.5, 0.25, 0.75. build_gas relies on this
        // order.
        scales.assign(size_t(1 + 2 * config->n_h2o), 0.0);
        for (int32_t j = 0; j < config->n_h2o; ++j) {
            // A water value of 0 or less stands for the atmosphere's default column.
            const float uw = config->h2o[j] > 0.0f ? config->h2o[j] : uw_def;
            scales[size_t(1 + j)] = double(uw) / own;
            scales[size_t(1 + config->n_h2o + j)] = 0.5 * double(uw) / own;
        }
    }
    return band_line_transmittance_cases(config->atmosphere, config->surface_pressure,
                                         config->altitude_km, setup->mu_s, setup->mu_v, iv, o,
                                         scales, &lf->sun, &lf->two);
}

// Distinct (centre, FWHM) rows of the bands inside the request's range.
void make_rows(const LutConfig* config, const float* centre, const float* fwhm, int32_t n,
               BandLut* band)
{
    // Without a wavelength list every positive finite centre is accepted. The list is taken to be
    // ascending, since only its first and last entries are read.
    float lo = 0.0f, hi = std::numeric_limits<float>::max();
    if (config->wl && config->n_wl > 0) {
        lo = config->wl[0];
        hi = config->wl[config->n_wl - 1];
    }
    std::vector<std::pair<float, float>> rows;
    for (int32_t b = 0; b < n; ++b) {
        const float c = centre[b];
        // A missing, NaN, infinite or non-positive width becomes 0, the mark of a band given by
        // its centre alone.
        const float f = fwhm && std::isfinite(fwhm[b]) && fwhm[b] > 0.0f ? fwhm[b] : 0.0f;
        if (!(c > 0.0f) || !std::isfinite(c) || c < lo - 1e-6f || c > hi + 1e-6f) continue;
        rows.emplace_back(c, f);
    }
    // Sorting by centre and then width puts equal pairs next to each other for std::unique, and
    // the lookup by std::lower_bound below needs the same order.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    band->wl.clear();
    band->fwhm.clear();
    for (const auto& [c, f] : rows) {
        band->wl.push_back(c);
        band->fwhm.push_back(f);
    }
    // A band that was dropped keeps -1. Bands (0.66, 0.01), (0.55, 0.02), (0.66, 0.01) give two
    // rows and the map 1, 0, 1.
    band->row_of_band.assign(size_t(std::max(n, 0)), -1);
    for (int32_t b = 0; b < n; ++b) {
        const float c = centre[b];
        // The width must be cleaned exactly as in the first loop, or the exact comparison of the
        // pair would miss its row.
        const float f = fwhm && std::isfinite(fwhm[b]) && fwhm[b] > 0.0f ? fwhm[b] : 0.0f;
        auto it = std::lower_bound(rows.begin(), rows.end(), std::make_pair(c, f));
        if (it != rows.end() && it->first == c && it->second == f)
            band->row_of_band[size_t(b)] = int32_t(it - rows.begin());
    }
}

// Gas tables on the plan's points from the atmosphere alone (they do not
// depend on the AOD), with the line-by-line factors when asked for.
int band_gas_tables(const Plan& plan, const LutConfig* config, const BandOptions& options,
                    GasTables* gas)
{
    // Returns -1 when the state cannot be allocated, -5 when the atmosphere cannot be set up and
    // -6 when the line calculation fails.
    const DiscomPointSetup setup = lut_point_setup(*config);
    std::unique_ptr<RtState> st(new (std::nothrow) RtState{});
    if (!st) return -1;
    float uw_def = 0.0f, uo3_def = 0.0f;
    if (gas_state(&setup, st.get(), &uw_def, &uo3_def) != 0) return -5;
    const bool lines = options.absorption == KORVEX_ABSORPTION_LINES;
    // Stays empty for the band model, which build_gas reads as factors of 1.
    LineFactors lf;
    if (lines && config->n_h2o > 0 && config->h2o &&
        line_factors(plan, config, &setup, uw_def, uo3_def, options.gases.traces, &lf) != 0)
        return -6;
    // With no water values the tables stay empty and no gas work is done.
    if (config->n_h2o > 0 && config->h2o)
        build_gas(plan, st.get(), &setup, config, uw_def, uo3_def, lines, options.gases, lf, gas);
    return 0;
}

bool options_ok(const BandOptions& o)
{
    // Checks the data as well as the codes: lines and the TSIS spectrum are refused when their
    // data are not available.
    if (o.absorption == KORVEX_ABSORPTION_LINES && !band_lines_available()) return false;
    if (o.solar == KORVEX_SOLAR_TSIS && !band_tsis_available()) return false;
    return (o.absorption == KORVEX_ABSORPTION_BANDS || o.absorption == KORVEX_ABSORPTION_LINES) &&
           (o.solar == KORVEX_SOLAR_6S || o.solar == KORVEX_SOLAR_TSIS) &&
           (o.gases.continuum == KORVEX_CONTINUUM_NONE ||
            o.gases.continuum == KORVEX_CONTINUUM_MT_CKD);
}

}  // namespace

// The match is exact and case-sensitive; a null or unknown name gives -1.
int32_t band_absorption_code(const char* name)
{
    if (!name) return -1;
    if (std::strcmp(name, "lines") == 0) return KORVEX_ABSORPTION_LINES;
    if (std::strcmp(name, "bands") == 0) return KORVEX_ABSORPTION_BANDS;
    return -1;
}

int32_t band_solar_code(const char* name)
{
    if (!name) return -1;
    if (std::strcmp(name, "tsis") == 0) return KORVEX_SOLAR_TSIS;
    if (std::strcmp(name, "6s") == 0) return KORVEX_SOLAR_6S;
    return -1;
}

// Every code other than the lines reads as "bands", so an invalid code is not reported here. The
// continuum and solar name functions fall back in the same way.
const char* band_absorption_name(int32_t code)
{
    return code == KORVEX_ABSORPTION_LINES ? "lines" : "bands";
}

int32_t band_continuum_code(const char* name)
{
    if (!name) return -1;
    if (std::strcmp(name, "mt_ckd") == 0) return KORVEX_CONTINUUM_MT_CKD;
    if (std::strcmp(name, "none") == 0) return KORVEX_CONTINUUM_NONE;
    return -1;
}

const char* band_continuum_name(int32_t code)
{
    return code == KORVEX_CONTINUUM_MT_CKD ? "mt_ckd" : "none";
}

const char* band_solar_name(int32_t code)
{
    return code == KORVEX_SOLAR_TSIS ? "tsis" : "6s";
}

// Points config.wl and the arrays at the band's own vectors. It has to run again after any of them
// is resized or the BandLut is copied, as the old pointers would then refer to other storage.
// Optional terms that were not computed become null.
void band_lut_bind(BandLut* band)
{
    band->config.wl = band->wl.data();
    band->config.n_wl = int32_t(band->wl.size());
    band->arrays = LutArrays{};
    band->arrays.R_atm = band->R_atm.data();
    band->arrays.T_down = band->T_down.data();
    band->arrays.T_up = band->T_up.data();
    band->arrays.s_alb = band->s_alb.data();
    band->arrays.T_down_dir = band->T_down_dir.empty() ? nullptr : band->T_down_dir.data();
    band->arrays.R_atm_q = band->R_atm_q.empty() ? nullptr : band->R_atm_q.data();
    band->arrays.R_atm_u = band->R_atm_u.empty() ? nullptr : band->R_atm_u.data();
}

// The response-weighted mean of the solar spectrum, as the ratio of the sums with and without E0.
// A band without a width, or with no response sum, takes the spectrum at its centre.
float band_solar_E0(int32_t solar, float centre_um, float fwhm_um)
{
    if (!(fwhm_um > 0.0f)) return band_spectrum_E0(solar, centre_um);
    Plan plan;
    build_plan({centre_um}, {fwhm_um}, solar, &plan);
    double se = 0.0, sr = 0.0;
    for (int64_t q = 0; q < plan.count[0]; ++q) {
        se += plan.wt[size_t(q)];
        sr += plan.rdl[size_t(q)];
    }
    return sr > 0.0 ? float(se / sr) : band_spectrum_E0(solar, centre_um);
}

// Prepares everything that does not depend on the AOD (rows, fine points, gas tables), then lets
// lut_compute_runs do the radiative transfer and call run_hook for the band terms. Returns -1 for
// bad arguments, -6 for unusable options, or the code of the step that failed.
int korvex_compute_lut_bands(const LutConfig* config, LutArrays* arrays, const float* centre_um,
                             const float* fwhm_um, int32_t n_bands, const BandOptions* options,
                             BandLut* band)
{
    if (!config || !band || !options || (n_bands > 0 && !centre_um) || n_bands < 0) return -1;
    if (!options_ok(*options)) return -6;
    band->options = *options;
    make_rows(config, centre_um, fwhm_um, n_bands, band);
    const size_t rows = band->wl.size();
    // Negative counts are treated as 0, so a bad request cannot turn into a huge allocation here.
    const size_t n = size_t(std::max(config->n_aod, 0)) * size_t(std::max(config->n_h2o, 0)) * rows;
    // The direct transmittance is produced when the caller's own arrays ask for it or the options
    // do.
    const bool want_dir = (arrays && arrays->T_down_dir) || options->direct != 0;
    const bool polarised = config->polarized != 0;
    // Reflectances and albedo start at 0 and transmittances at 1, the values of an absent
    // atmosphere. Elements that no later step writes keep them.
    band->R_atm.assign(n, 0.0f);
    band->T_down.assign(n, 1.0f);
    band->T_up.assign(n, 1.0f);
    band->s_alb.assign(n, 0.0f);
    band->T_down_dir.assign(want_dir ? n : 0, 1.0f);
    band->R_atm_q.assign(polarised ? n : 0, 0.0f);
    band->R_atm_u.assign(polarised ? n : 0, 0.0f);
    band->config = *config;
    band->config.progress = Progress{};  // the request is kept, not its progress
    // Must follow both the sizing of the vectors and the copy of the configuration, since it
    // overwrites the wavelength pointer that was just copied.
    band_lut_bind(band);

    Plan plan;
    build_plan(band->wl, band->fwhm, options->solar, &plan);
    band->E0.resize(rows);
    for (size_t r = 0; r < rows; ++r) {
        double se = 0.0, sr = 0.0;
        for (int64_t q = plan.first[r]; q < plan.first[r] + plan.count[r]; ++q) {
            se += plan.wt[size_t(q)];
            sr += plan.rdl[size_t(q)];
        }
        // A row without a width has no points, so both sums are 0 and the spectrum is read at its
        // centre.
        band->E0[r] = sr > 0.0 ? float(se / sr) : band_spectrum_E0(options->solar, band->wl[r]);
    }

    // Tested before the gas tables are built, because they would load this atmosphere. The negated
    // comparison also catches a NaN pressure.
    if (config->atmosphere < 1 || config->atmosphere > 6 || !(config->surface_pressure >= 0.0f) ||
        !std::isfinite(config->surface_pressure))
        return lut_compute_runs(config, arrays, nullptr);  // reports the request's error
    GasTables gas;
    if (const int rc = band_gas_tables(plan, config, *options, &gas); rc != 0) return rc;

    // The job and hook live on this stack frame and are used only until lut_compute_runs returns.
    BandJob job{&plan, &gas, config, band, want_dir, polarised, nullptr};
    LutRunHook hook{&job, run_hook};
    return lut_compute_runs(config, arrays, &hook);
}

// Gives the terms at the single fine points, for callers that do their own band averaging. Unlike
// korvex_compute_lut_bands it keeps the input bands as they are, so first and count are indexed by
// the band's position in the request.
int korvex_fine_band_terms(const LutConfig* config, const float* centre_um, const float* fwhm_um,
                           int32_t n_bands, const BandOptions* options, FineBandTerms* out)
{
    if (!config || !out || !options || n_bands < 0 || (n_bands > 0 && !centre_um)) return -1;
    if (config->n_aod != 1 || config->n_h2o != 1) return -1;
    if (!options_ok(*options)) return -6;
    // Every band gets points here: a band without a width is a narrow one.
    std::vector<float> wl(static_cast<size_t>(n_bands)), fw(static_cast<size_t>(n_bands));
    for (int32_t b = 0; b < n_bands; ++b) {
        wl[size_t(b)] = centre_um[b];
        const float f = fwhm_um ? fwhm_um[b] : 0.0f;
        // A band without a usable width gets 1e-4 of its centre. At 0.55 um that is 1 / 0.55 = 1.8
        // cm-1, below the shared-grid limit, so it receives its own set of points.
        fw[size_t(b)] = std::isfinite(f) && f > 0.0f ? f : 1e-4f * centre_um[b];
        // An invalid centre gets width 0 and so no points; its entry stays in the output with
        // count 0.
        if (!(centre_um[b] > 0.0f) || !std::isfinite(centre_um[b])) fw[size_t(b)] = 0.0f;
    }
    Plan plan;
    build_plan(wl, fw, options->solar, &plan);
    // The weight is the response times the wavelength step, without E0, which is returned
    // separately for each point.
    out->weight = plan.rdl;
    out->first = plan.first;
    out->count = plan.count;
    // Point lists are per band: expand the shared indices.
    std::vector<int32_t> order = plan.idx;

    if (config->atmosphere < 1 || config->atmosphere > 6) return -5;
    GasTables gas;
    if (const int rc = band_gas_tables(plan, config, *options, &gas); rc != 0) return rc;
    // Receives the terms once per distinct point, before they are spread over the bands.
    FineBandTerms pts;
    BandJob job{&plan, &gas, config, nullptr, false, false, &pts};
    LutRunHook hook{&job, run_hook};
    const int rc = lut_compute_runs(config, nullptr, &hook);
    if (rc != 0) return rc;
    // Per band, its own copy of each point's terms.
    const size_t m = order.size();
    for (auto* v : {&out->wl, &out->E0, &out->R_atm, &out->T_down, &out->T_up, &out->s_alb})
        v->resize(m);
    // Entry q of each output belongs to entry q of weight, so band b occupies first[b] up to
    // first[b] + count[b]. A point shared by two bands appears twice.
    for (size_t q = 0; q < m; ++q) {
        const size_t p = size_t(order[q]);
        out->wl[q] = pts.wl[p];
        out->E0[q] = pts.E0[p];
        out->R_atm[q] = pts.R_atm[p];
        out->T_down[q] = pts.T_down[p];
        out->T_up[q] = pts.T_up[p];
        out->s_alb[q] = pts.s_alb[p];
    }
    return 0;
}

// Averages f over the band with the weights of the LUT terms, response times wavelength step times
// E0. f is called once per point with a wavelength in um and receives context unchanged.
double band_mean(int32_t solar, float centre_um, float fwhm_um,
                 double (*f)(double wl_um, void* context), void* context)
{
    if (!(fwhm_um > 0.0f)) return f(double(centre_um), context);
    Plan plan;
    build_plan({centre_um}, {fwhm_um}, solar, &plan);
    double sw = 0.0, swf = 0.0;
    for (int64_t q = 0; q < plan.count[0]; ++q) {
        const double w = plan.wt[size_t(q)];
        sw += w;
        swf += w * f(double(plan.pts[size_t(plan.idx[size_t(q)])].wl), context);
    }
    // With no solar weight in the band the value at the centre is returned instead of dividing by
    // zero.
    return sw > 0.0 ? swf / sw : f(double(centre_um), context);
}
