// Water-vapour continuum and collision-induced absorption on an
// atmosphere's levels.
#include "rt/continuum.h"

#include <algorithm>
#include <cmath>

#include "rt/continuum_tables.h"

namespace {

constexpr double kC2 = 1.4387752;            // cm K, second radiation constant
constexpr double kLoschmidt = 2.6867775e19;  // cm-3 at 273.15 K, 1013.25 hPa
constexpr double kBoltzmann = 1.380649e-23;  // J K-1
constexpr double kAvogadro = 6.02214076e23;  // mol-1
constexpr double kMassH2O = 18.01528;        // g mol-1
constexpr double kMassAir = 28.9644;         // g mol-1, dry air
constexpr double kFracO2 = 0.2095;           // dry-air volume fractions
constexpr double kFracN2 = 0.7808;
constexpr int kTop = 32;  // levels 0..kTop, as the band model integrates

// MT_CKD's radiation term over nu: tanh(c2 nu / 2T), with its small-x form.
double radiation_factor(double nu, double t)
{
    const double x = kC2 * nu / t;
    if (x <= 0.01) return 0.5 * x;
    const double e = std::exp(-x);
    return (1.0 - e) / (1.0 + e);
}

// MT_CKD's 4-point interpolation of node values y(i) at position x (in
// grid units, x = (nu - nu0) / step); node values outside 0..n-1 are 0.
template <class Node>
double cubic4(int32_t n, double x, Node y)
{
    const double fi = std::floor(x);
    const int32_t i = int32_t(fi);
    if (i < 0 || i > n - 1) return 0.0;
    const double p = x - fi;
    auto at = [&](int32_t k) { return (k >= 0 && k < n) ? y(k) : 0.0; };
    const double c = (3.0 - 2.0 * p) * p * p;
    const double b = 0.5 * p * (1.0 - p);
    return -at(i - 1) * b * (1.0 - p) + at(i) * (1.0 - c + b * p) +
           at(i + 1) * (c + b * (1.0 - p)) - at(i + 2) * b * p;
}

// Linear interpolation in a table, 0 outside it.
double table_at(const ContinuumTable& t, double nu)
{
    const double x = (nu - t.nu0) / t.step;
    if (!(x >= 0.0) || x > double(t.n - 1)) return 0.0;
    const int32_t i = std::min(int32_t(x), t.n - 2);
    const double f = x - double(i);
    return double(t.v[i]) + (double(t.v[i + 1]) - double(t.v[i])) * f;
}

bool covers(const ContinuumTable& t, double nu)
{
    return nu >= t.nu0 && nu <= t.nu0 + t.step * double(t.n - 1);
}

// HITRAN sets by band.  Sets of several temperatures are listed by rising
// temperature.  Set 3 (A band, O2-O2) is left out: the A band takes
// MT_CKD's O2-air value.
constexpr int kSingle[] = {0, 1, 2, 4};
constexpr int kRed[] = {5, 6, 7, 8};             // 0.63 um: 203, 233, 253, 287 K
constexpr int kVisible[] = {10, 12, 13, 11, 9};  // 203, 233, 253, 273, 293 K

// O2-O2 cross-section (cm5 molecule-2) of a group of sets at temperature
// t: linear in temperature between the sets that cover nu, the end sets
// held outside their range.
template <size_t N>
double group_sigma(const int (&sets)[N], double t, double nu)
{
    double t_lo = 0.0, s_lo = 0.0, t_hi = 0.0, s_hi = 0.0;
    bool lo = false, hi = false;
    for (int k : sets) {
        const CiaSet& c = cia_o2o2_sets[k];
        if (!covers(c.table, nu)) continue;
        const double s = table_at(c.table, nu);
        if (c.t <= t) {
            t_lo = c.t;
            s_lo = s;
            lo = true;
        } else if (!hi) {
            t_hi = c.t;
            s_hi = s;
            hi = true;
        }
    }
    double s = 0.0;
    if (lo && hi)
        s = s_lo + (s_hi - s_lo) * (t - t_lo) / (t_hi - t_lo);
    else if (lo)
        s = s_lo;
    else if (hi)
        s = s_hi;
    return s * cia_table_unit;
}

}  // namespace

void mt_ckd_h2o_cross_sections(double p_hpa, double t_k, double q, double nu, double* k_self,
                               double* k_foreign)
{
    const ContinuumTable& cs = mt_ckd_h2o_self;
    const double x = (nu - cs.nu0) / cs.step;
    const double tf = 296.0 / t_k;
    const double self = cubic4(cs.n, x, [&](int32_t i) {
        return double(cs.v[i]) * std::pow(tf, double(mt_ckd_h2o_self_texp.v[i]));
    });
    const double foreign =
        cubic4(mt_ckd_h2o_foreign.n, x, [&](int32_t i) { return double(mt_ckd_h2o_foreign.v[i]); });
    const double rho = (p_hpa / 1013.0) * tf;
    const double r = nu * radiation_factor(nu, t_k);
    if (k_self) *k_self = self * q * rho * r;
    if (k_foreign) *k_foreign = foreign * (1.0 - q) * rho * r;
}

double cia_absorption(double n_o2, double n_n2, double n_h2o, double t_k, double nu)
{
    double a = 0.0;
    for (int k : kSingle)
        if (covers(cia_o2o2_sets[k].table, nu))
            a += table_at(cia_o2o2_sets[k].table, nu) * cia_table_unit * n_o2 * n_o2;
    const ContinuumTable& red = cia_o2o2_sets[kRed[0]].table;
    if (nu >= red.nu0 && nu <= 16664.0)
        a += group_sigma(kRed, t_k, nu) * n_o2 * n_o2;
    else if (nu > 16664.0)
        a += group_sigma(kVisible, t_k, nu) * n_o2 * n_o2;
    const double l2 = kLoschmidt * kLoschmidt;
    // O2-N2 at 1.27 um: 0.3 times MT_CKD's O2-O2 efficiency, o2_inf1 being
    // per (x_O2 / 0.446) of O2-air pairs.
    if (covers(mt_ckd_o2_inf1, nu))
        a += 0.3 * table_at(mt_ckd_o2_inf1, nu) / (0.446 * l2) * n_o2 * n_n2;
    if (covers(mt_ckd_o2_inf3, nu))
        a += table_at(mt_ckd_o2_inf3, nu) / l2 * n_o2 * (n_o2 + n_n2 + n_h2o);
    if (covers(mt_ckd_n2_overtone, nu))
        a += table_at(mt_ckd_n2_overtone, nu) / l2 * n_n2 * (n_n2 + n_o2 + n_h2o) *
             radiation_factor(nu, t_k);
    return a;
}

void continuum_depths(const AtmosphereProfile* atm, double nu_lo, double nu_hi, uint32_t what,
                      ContinuumDepths* out)
{
    *out = ContinuumDepths{};
    out->what = what;
    if (!atm || !(nu_hi >= nu_lo)) return;
    // Level quantities; levels without a positive pressure or temperature
    // contribute nothing, as in the band model.
    struct Level {
        bool ok;
        double p, t, q, r, n_air, n_h2o;
    };
    Level lv[kTop + 1];
    for (int k = 0; k <= kTop; ++k) {
        Level& l = lv[k];
        l = Level{};
        l.p = atm->p[k];
        l.t = atm->t[k];
        l.ok = l.p > 0.0 && l.t > 0.0;
        if (!l.ok) continue;
        l.n_air = l.p * 100.0 / (kBoltzmann * l.t) * 1e-6;
        l.n_h2o = std::max(0.0, double(atm->wh[k])) / kMassH2O * kAvogadro * 1e-6;
        l.q = l.n_h2o / l.n_air;
        // The band model's mass mixing ratio of water, for its column.
        const double rho_6s = 1.2930357 * 273.16 * l.p / (1013.25 * l.t);
        l.r = std::max(0.0, double(atm->wh[k])) / (1000.0 * rho_6s);
    }
    // Air mass of each layer (g cm-2), from its pressure difference.
    double mass[kTop + 1] = {};
    for (int k = 1; k <= kTop; ++k)
        mass[k] = (double(atm->p[k - 1]) - double(atm->p[k])) * 100.0 / 98.1;

    if (what & CONTINUUM_H2O) {
        const ContinuumTable& cs = mt_ckd_h2o_self;
        // Nodes whose 4-point stencils reach nu_lo..nu_hi.
        const int32_t i0 = std::max(0, int32_t(std::floor((nu_lo - cs.nu0) / cs.step)) - 1);
        const int32_t i1 = std::min(cs.n - 1, int32_t(std::ceil((nu_hi - cs.nu0) / cs.step)) + 2);
        out->h2o_nu0 = cs.nu0 + cs.step * i0;
        out->h2o_step = cs.step;
        const size_t n = i1 >= i0 ? size_t(i1 - i0 + 1) : 0;
        out->self.assign(n, 0.0);
        out->foreign.assign(n, 0.0);
        out->foreign_q.assign(n, 0.0);
        // Per node and level: the cross-sections over the radiation term's
        // nu (applied at the wavenumber asked for), times the water mass
        // mixing ratio; the layers' trapezoid sums in pressure.
        const double per_gram = kAvogadro / kMassH2O;
        for (size_t j = 0; j < n; ++j) {
            const int32_t i = i0 + int32_t(j);
            const double nu = cs.nu0 + cs.step * i;
            double es[kTop + 1], ef[kTop + 1], eq[kTop + 1];
            for (int k = 0; k <= kTop; ++k) {
                es[k] = ef[k] = eq[k] = 0.0;
                const Level& l = lv[k];
                if (!l.ok) continue;
                const double tf = 296.0 / l.t;
                const double rho = (l.p / 1013.0) * tf;
                const double rad = radiation_factor(nu, l.t);
                es[k] = double(cs.v[i]) * std::pow(tf, double(mt_ckd_h2o_self_texp.v[i])) * l.q *
                        rho * rad * l.r;
                ef[k] = double(mt_ckd_h2o_foreign.v[i]) * rho * rad * l.r;
                eq[k] = ef[k] * l.q;
            }
            double ss = 0.0, sf = 0.0, sq = 0.0;
            for (int k = 1; k <= kTop; ++k) {
                ss += mass[k] * 0.5 * (es[k - 1] + es[k]);
                sf += mass[k] * 0.5 * (ef[k - 1] + ef[k]);
                sq += mass[k] * 0.5 * (eq[k - 1] + eq[k]);
            }
            out->self[j] = ss * per_gram;
            out->foreign[j] = sf * per_gram;
            out->foreign_q[j] = sq * per_gram;
        }
    }

    if (what & CONTINUUM_CIA) {
        const double g0 = std::floor(nu_lo), g1 = std::ceil(nu_hi);
        out->cia_nu0 = g0;
        out->cia_step = 1.0;
        const size_t n = size_t(g1 - g0) + 1;
        out->cia.assign(n, 0.0);
        const double per_gram = kAvogadro / kMassAir;
        std::vector<double> prev(n, 0.0), cur(n, 0.0);
        for (int k = 0; k <= kTop; ++k) {
            const Level& l = lv[k];
            std::fill(cur.begin(), cur.end(), 0.0);
            if (l.ok) {
                const double n_dry = l.n_air - l.n_h2o;
                const double n_o2 = kFracO2 * n_dry, n_n2 = kFracN2 * n_dry;
                for (size_t j = 0; j < n; ++j)
                    cur[j] = cia_absorption(n_o2, n_n2, l.n_h2o, l.t, g0 + double(j)) / l.n_air;
            }
            if (k > 0)
                for (size_t j = 0; j < n; ++j)
                    out->cia[j] += mass[k] * per_gram * 0.5 * (prev[j] + cur[j]);
            std::swap(prev, cur);
        }
    }
}

void continuum_h2o_terms(const ContinuumDepths& d, double nu, double* a2, double* a1)
{
    *a2 = *a1 = 0.0;
    if (d.self.empty()) return;
    const int32_t n = int32_t(d.self.size());
    const double x = (nu - d.h2o_nu0) / d.h2o_step;
    const double ss = cubic4(n, x, [&](int32_t i) { return d.self[size_t(i)]; });
    const double sf = cubic4(n, x, [&](int32_t i) { return d.foreign[size_t(i)]; });
    const double sq = cubic4(n, x, [&](int32_t i) { return d.foreign_q[size_t(i)]; });
    *a2 = nu * (ss - sq);
    *a1 = nu * sf;
}

double continuum_h2o_tau(const ContinuumDepths& d, double nu, double s)
{
    double a2 = 0.0, a1 = 0.0;
    continuum_h2o_terms(d, nu, &a2, &a1);
    const double tau = (a2 * s + a1) * s;
    return tau > 0.0 ? tau : 0.0;
}

double continuum_cia_tau(const ContinuumDepths& d, double nu)
{
    const size_t n = d.cia.size();
    if (n < 2) return 0.0;
    const double x = (nu - d.cia_nu0) / d.cia_step;
    if (!(x >= 0.0) || x > double(n - 1)) return 0.0;
    const size_t i = std::min(size_t(x), n - 2);
    const double f = x - double(i);
    const double tau = d.cia[i] + (d.cia[i + 1] - d.cia[i]) * f;
    // Negative values are measurement noise in the wings.
    return tau > 0.0 ? tau : 0.0;
}
