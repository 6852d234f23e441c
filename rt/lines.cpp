// Line-by-line optical depths of the HITRAN molecules on the standard
// atmospheres' levels.
#include "rt/lines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "rt/atmosphere.h"

namespace {

constexpr double c2 = 1.4387769;                   // second radiation constant, cm K
constexpr double t_ref = 296.0;                    // K
constexpr double p_ref = 1013.25;                  // hPa
constexpr double boltzmann = 1.380649e-23;         // J/K
constexpr double light_speed = 2.99792458e8;       // m/s
constexpr double atomic_mass = 1.66053906660e-27;  // kg
constexpr double avogadro = 6.02214076e23;         // 1/mol
constexpr double gas_constant = 8.314462618;       // J/(mol K)
constexpr double air_molar_mass = 28.9647e-3;      // kg/mol, dry air
constexpr double gravity = 9.80665;                // m s-2
constexpr double pi = 3.141592653589793;

// Points of the fine grid per coarse wing cell, and where the coarse wing
// takes over, in cells from the line centre: from 20 cells out (2 cm-1 in
// the O2 A band) linear interpolation of a 1/x^2 wing errs by 0.2 % at most.
constexpr int32_t coarse_cell = 10;
constexpr double coarse_from_cells = 20.0;
// The per-layer profiles are evaluated out to at least this many (Lorentz +
// Doppler + shift) half widths, where the Gaussian core has died out and the
// two-term wing expansion holds.
constexpr double near_widths = 5.0;
// Wing levels with per-layer zones: each level's cells are wing_ratio
// cells of the level below, a level taking over where its interpolation
// error falls below the tolerance.
constexpr int32_t wing_levels = 3;
constexpr int64_t wing_ratio = 4;

const LineMolecule* find_molecule(const LineSet& set, int32_t id)
{
    for (const LineMolecule& m : set.molecules)
        if (m.id == id) return &m;
    return nullptr;
}

// Volume mixing ratio from a density (g/m3) at p (hPa), T (K).
double density_vmr(double rho_g_m3, double molar_mass_g, double p_hpa, double t_k)
{
    if (!(p_hpa > 0.0) || !(t_k > 0.0)) return 0.0;
    return rho_g_m3 / molar_mass_g * gas_constant * t_k / (p_hpa * 100.0);
}

// Profile levels after the surface-pressure scaling, with the sensor plane
// (if any) inserted.  plane < 0: no plane.
struct Levels {
    std::vector<double> p, t, wh, wo;
    int32_t plane = -1;
};

int32_t load_levels(int32_t atmosphere, float surface_pressure_hpa, float altitude_km, Levels* lv)
{
    if (atmosphere < 1 || atmosphere > 6) return -1;
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    sixs_init_atmosphere(st.get(), atmosphere);
    if (!std::isfinite(surface_pressure_hpa)) return -1;
    if (surface_pressure_hpa > 0.0f && sixs_pressure_checked(st.get(), surface_pressure_hpa) != 0)
        return -2;
    const AtmosphereProfile& a = st->atm;
    const bool aircraft = std::isfinite(altitude_km) && altitude_km > 0.0f && altitude_km < 100.0f;
    if (std::isnan(altitude_km)) return -1;
    int32_t b = -1;
    if (aircraft) {
        if (sixs_presplane(st.get(), altitude_km) != 0) return -3;
        const float zp = a.z[0] + altitude_km;
        for (int k = 1; k <= 33; ++k)
            if (a.z[k] > zp) {
                b = k - 1;
                break;
            }
        if (b < 0) return -3;
    }
    for (int k = 0; k <= 32; ++k) {
        if (k == b + 1 && b >= 0) {
            const AtmosphereProfile& bp = st->atm_below;
            lv->plane = static_cast<int32_t>(lv->p.size());
            lv->p.push_back(bp.p[b + 1]);
            lv->t.push_back(bp.t[b + 1]);
            lv->wh.push_back(bp.wh[b + 1]);
            lv->wo.push_back(bp.wo[b + 1]);
        }
        lv->p.push_back(a.p[k]);
        lv->t.push_back(a.t[k]);
        lv->wh.push_back(a.wh[k]);
        lv->wo.push_back(a.wo[k]);
    }
    return 0;
}

// Four-point Lagrange interpolation in (xs, ys), n >= 4 ascending.
double lagrange4(const double* xs, const double* ys, int32_t n, double x)
{
    int32_t i = static_cast<int32_t>(std::upper_bound(xs, xs + n, x) - xs) - 1;
    const int32_t i0 = std::clamp(i - 1, 0, n - 4);
    double r = 0.0;
    for (int32_t j = i0; j < i0 + 4; ++j) {
        double w = 1.0;
        for (int32_t k = i0; k < i0 + 4; ++k)
            if (k != j) w *= (x - xs[k]) / (xs[j] - xs[k]);
        r += w * ys[j];
    }
    return r;
}

// Line parameters in one layer.
struct LayerLine {
    double a;       // integrated optical depth (cm-1)
    double centre;  // cm-1
    double sigma;   // Gaussian standard deviation (cm-1)
    double gamma;   // Lorentz HWHM (cm-1)
    double inv_s;   // 1 / (sigma sqrt 2)
    double y;       // gamma / (sigma sqrt 2)
    double scale;   // a / (sigma sqrt(2 pi))
    // With per-layer zones: this layer's own near-zone half width (cm-1)
    // and whether it lies below the sensor.
    double near;
    bool below;
    // With amount_slope: d gamma / d(vmr_scale) of an H2O line (0 otherwise).
    double dgamma;
};

// Summed asymptotic wing of a line about its unshifted centre:
// tau(x) = A/x^2 + 2C/x^3 + B/x^4 (the factors 1/pi folded in).
struct Wing {
    double A = 0.0, B = 0.0, C = 0.0;
    void add(const LayerLine& l, double nu0)
    {
        const double d = l.centre - nu0;
        const double ag = l.a * l.gamma / pi;
        A += ag;
        C += ag * d;
        B += ag * (3.0 * d * d + 3.0 * l.sigma * l.sigma - l.gamma * l.gamma);
    }
    double at(double x) const
    {
        const double r = 1.0 / x;
        const double r2 = r * r;
        return (A + r * (2.0 * C + r * B)) * r2;
    }
    // The profile is cut `cut` from the centre with its value there taken
    // off, so that it falls continuously to zero (no steps in the spectrum).
    double ped_lo = 0.0, ped_hi = 0.0;
    void set_cut(double cut)
    {
        ped_lo = at(-cut);
        ped_hi = at(cut);
    }
    double pedestal(double x) const { return x < 0.0 ? ped_lo : ped_hi; }
    double cut_at(double x) const { return std::max(at(x) - pedestal(x), 0.0); }
    // The same expansion differentiated along the layers' gamma changes
    // (dgamma), at fixed strengths: the wing of the amount slope.
    void add_slope(const LayerLine& l, double nu0)
    {
        const double d = l.centre - nu0;
        const double ag = l.a * l.dgamma / pi;
        A += ag;
        C += ag * d;
        B += ag * (3.0 * d * d + 3.0 * l.sigma * l.sigma - 3.0 * l.gamma * l.gamma);
    }
    // Slope wing out to the cut (none beyond, where the profile is cut).
    double slope_at(double x, double cut) const
    {
        return std::fabs(x) <= cut ? at(x) - pedestal(x) : 0.0;
    }
};

// Everything one line contributes: per-layer parameters (above-sensor
// layers first), the summed wings and the reach of each zone.
struct PreparedLine {
    double nu0;
    double near;      // per-layer zone half width (cm-1)
    int32_t first;    // into the LayerLine array
    int32_t n_below;  // layers below the sensor
    int32_t n_layers;
    int64_t mid0, mid1;  // cells on the fine grid (near zone and summed wing)
    int64_t far0, far1;  // cells of the coarse wing (outside mid0..mid1)
    // With per-layer zones the wing spans coarser levels further out: cells
    // of level L (wing_ratio^L coarse cells each) in far_lo[L]..far_hi[L]
    // outside in_lo[L]..in_hi[L] (level 0: mid0..mid1), and inside level
    // L+1's inner cells.
    int64_t in_lo[wing_levels], in_hi[wing_levels];
    int64_t far_lo[wing_levels], far_hi[wing_levels];
    Wing wing_all, wing_below;
    Wing slope_all, slope_below;  // with amount_slope
};

// The body of faddeeva_re, inlined into the spectrum loops.
inline double faddeeva_re_inline(double x, double y)
{
    // t = y - i x; four regions of |x| + y (Humlicek, JQSRT 27 (1982) 437).
    const double tr = y;
    const double ti = -x;
    const double s = std::fabs(x) + y;
    // Real part of num / den for complex numbers given as pairs.
    auto re_div = [](double nr, double ni, double dr, double di) {
        return (nr * dr + ni * di) / (dr * dr + di * di);
    };
    if (s >= 15.0) {
        // w = t * 0.5641896 / (0.5 + t^2)
        const double ur = tr * tr - ti * ti + 0.5;
        const double ui = 2.0 * tr * ti;
        return re_div(0.5641896 * tr, 0.5641896 * ti, ur, ui);
    }
    const double ur = tr * tr - ti * ti;  // u = t^2
    const double ui = 2.0 * tr * ti;
    if (s >= 5.5) {
        // w = t * (1.410474 + u * 0.5641896) / (0.75 + u * (3 + u))
        const double ar = 1.410474 + 0.5641896 * ur;
        const double ai = 0.5641896 * ui;
        const double nr = tr * ar - ti * ai;
        const double ni = tr * ai + ti * ar;
        const double br = 3.0 + ur;
        const double bi = ui;
        const double dr = 0.75 + (ur * br - ui * bi);
        const double di = ur * bi + ui * br;
        return re_div(nr, ni, dr, di);
    }
    // Horner evaluation of a complex polynomial in t or u.
    auto horner = [](const double* c, int n, double zr, double zi, double* rr, double* ri) {
        double pr = c[0], pi_ = 0.0;
        for (int k = 1; k < n; ++k) {
            const double qr = pr * zr - pi_ * zi + c[k];
            const double qi = pr * zi + pi_ * zr;
            pr = qr;
            pi_ = qi;
        }
        *rr = pr;
        *ri = pi_;
    };
    if (y >= 0.195 * std::fabs(x) - 0.176) {
        static const double num[5] = {0.5642236, 3.778987, 11.96482, 20.20933, 16.4955};
        static const double den[6] = {1.0, 6.699398, 21.69274, 39.27121, 38.82363, 16.4955};
        double nr, ni, dr, di;
        horner(num, 5, tr, ti, &nr, &ni);
        horner(den, 6, tr, ti, &dr, &di);
        return re_div(nr, ni, dr, di);
    }
    static const double num[7] = {-0.56419,  1.320522,  -35.76683, 219.0313,
                                  -1540.787, 3321.9905, -36183.31};
    static const double den[8] = {1.0,      -1.841439, 61.57037, -364.2191,
                                  2186.181, -9022.228, 24322.84, -32066.6};
    // w = exp(u) - t * P(u) / Q(u), P(u) = 36183.31 - u (3321.9905 - u (...)).
    double pr, pi_, qr, qi;
    horner(num, 7, ur, ui, &pr, &pi_);
    horner(den, 8, ur, ui, &qr, &qi);
    // The tables hold the coefficients of -P(u) and -Q(u) with alternating
    // signs folded in: P = -num(u) and Q = -den(u) up to the leading term.
    const double tpr = tr * pr - ti * pi_;
    const double tpi = tr * pi_ + ti * pr;
    const double e = std::exp(ur);
    return e * std::cos(ui) - re_div(tpr, tpi, qr, qi);
}

inline double voigt_at(const LayerLine& l, double nu)
{
    return l.scale * faddeeva_re_inline((nu - l.centre) * l.inv_s, l.y);
}

// Real part K of w(x + iy) and dK/dy, y >= 0, from Humlicek's regions: far
// out the derivative of the region's own rational form, closer in
// dK/dy = 2 (x L + y K) - 2 / sqrt(pi) with L the imaginary part.
inline void faddeeva_re_dy(double x, double y, double* k, double* dk)
{
    const double tr = y;
    const double ti = -x;
    const double s = std::fabs(x) + y;
    auto div = [](double nr, double ni, double dr, double di, double* qr, double* qi) {
        const double m = dr * dr + di * di;
        *qr = (nr * dr + ni * di) / m;
        *qi = (ni * dr - nr * di) / m;
    };
    const double ur = tr * tr - ti * ti;  // u = t^2
    const double ui = 2.0 * tr * ti;
    if (s >= 15.0) {
        // w = c t / (0.5 + u); dw/dy = c (0.5 - u) / (0.5 + u)^2
        constexpr double c = 0.5641896;
        double wr, wi;
        div(c * tr, c * ti, ur + 0.5, ui, &wr, &wi);
        *k = wr;
        const double br = ur + 0.5, bi = ui;
        double dr, di;
        div(c * (0.5 - ur), -c * ui, br * br - bi * bi, 2.0 * br * bi, &dr, &di);
        *dk = dr;
        return;
    }
    double wr, wi;
    auto horner = [](const double* cf, int n, double zr, double zi, double* rr, double* ri) {
        double pr = cf[0], pi_ = 0.0;
        for (int q = 1; q < n; ++q) {
            const double qr = pr * zr - pi_ * zi + cf[q];
            const double qi = pr * zi + pi_ * zr;
            pr = qr;
            pi_ = qi;
        }
        *rr = pr;
        *ri = pi_;
    };
    if (s >= 5.5) {
        const double ar = 1.410474 + 0.5641896 * ur;
        const double ai = 0.5641896 * ui;
        const double nr = tr * ar - ti * ai;
        const double ni = tr * ai + ti * ar;
        const double br = 3.0 + ur;
        const double bi = ui;
        const double dr = 0.75 + (ur * br - ui * bi);
        const double di = ur * bi + ui * br;
        div(nr, ni, dr, di, &wr, &wi);
    } else if (y >= 0.195 * std::fabs(x) - 0.176) {
        static const double num[5] = {0.5642236, 3.778987, 11.96482, 20.20933, 16.4955};
        static const double den[6] = {1.0, 6.699398, 21.69274, 39.27121, 38.82363, 16.4955};
        double nr, ni, dr, di;
        horner(num, 5, tr, ti, &nr, &ni);
        horner(den, 6, tr, ti, &dr, &di);
        div(nr, ni, dr, di, &wr, &wi);
    } else {
        static const double num[7] = {-0.56419,  1.320522,  -35.76683, 219.0313,
                                      -1540.787, 3321.9905, -36183.31};
        static const double den[8] = {1.0,      -1.841439, 61.57037, -364.2191,
                                      2186.181, -9022.228, 24322.84, -32066.6};
        double pr, pi_, qr, qi;
        horner(num, 7, ur, ui, &pr, &pi_);
        horner(den, 8, ur, ui, &qr, &qi);
        const double tpr = tr * pr - ti * pi_;
        const double tpi = tr * pi_ + ti * pr;
        double fr, fi;
        div(tpr, tpi, qr, qi, &fr, &fi);
        const double e = std::exp(ur);
        wr = e * std::cos(ui) - fr;
        wi = e * std::sin(ui) - fi;
    }
    *k = wr;
    *dk = 2.0 * (x * wi + y * wr) - 2.0 * 0.5641895835477563;
}

// Where the fine-grid sums of a line go: the optical depth of the whole
// column and below the sensor, and the same for the amount slope (null when
// not asked for).
struct FineSums {
    double* t;
    double* b;
    double* st;
    double* sb;
};

// Fine-grid points i0 .. i1-1 of one line with per-layer zones: at distance
// |x| the layers whose zone reaches |x| are evaluated one by one, the others
// by their summed wing (suffix[k]: the wings of layers k.., with the
// below-sensor ones apart).  *suffix is work space.
void per_layer_points(const PreparedLine& pl, const LayerLine* lay, double nu_min, double dnu,
                      double cut, int64_t i0, int64_t i1, std::vector<Wing>* suffix,
                      const FineSums& out)
{
    const int32_t nlay = pl.n_layers;
    const bool two = out.b != nullptr, slope = out.st != nullptr;
    std::vector<Wing>& sw = *suffix;
    sw.assign(4 * static_cast<size_t>(nlay + 1), Wing{});
    Wing* s_all = sw.data();
    Wing* s_below = s_all + nlay + 1;
    Wing* d_all = s_below + nlay + 1;
    Wing* d_below = d_all + nlay + 1;
    for (int32_t j = nlay - 1; j >= 0; --j) {
        s_all[j] = s_all[j + 1];
        s_all[j].add(lay[j], pl.nu0);
        s_below[j] = s_below[j + 1];
        if (lay[j].below) s_below[j].add(lay[j], pl.nu0);
        if (!slope) continue;
        d_all[j] = d_all[j + 1];
        d_all[j].add_slope(lay[j], pl.nu0);
        d_below[j] = d_below[j + 1];
        if (lay[j].below) d_below[j].add_slope(lay[j], pl.nu0);
    }
    int32_t k = 0;  // layers 0 .. k-1 reach the current point
    for (int64_t i = i0; i < i1; ++i) {
        const double nu = nu_min + static_cast<double>(i) * dnu;
        const double x = nu - pl.nu0;
        const double ax = std::fabs(x);
        if (ax > cut) continue;
        const size_t is = static_cast<size_t>(i);
        if (ax > pl.near) {
            out.t[is] += pl.wing_all.cut_at(x);
            if (two) out.b[is] += pl.wing_below.cut_at(x);
            if (slope) {
                out.st[is] += pl.slope_all.slope_at(x, cut);
                if (two) out.sb[is] += pl.slope_below.slope_at(x, cut);
            }
            continue;
        }
        while (k > 0 && lay[k - 1].near < ax) --k;
        while (k < nlay && lay[k].near >= ax) ++k;
        double above = 0.0, below = 0.0, d_above = 0.0, d_below_sum = 0.0;
        for (int32_t j = 0; j < k; ++j) {
            const LayerLine& l = lay[j];
            double v, dv = 0.0;
            if (slope && l.dgamma != 0.0) {
                double kk, dk;
                faddeeva_re_dy((nu - l.centre) * l.inv_s, l.y, &kk, &dk);
                v = l.scale * kk;
                dv = l.scale * l.inv_s * dk * l.dgamma;
            } else {
                v = voigt_at(l, nu);
            }
            if (l.below) {
                below += v;
                d_below_sum += dv;
            } else {
                above += v;
                d_above += dv;
            }
        }
        const double wing = k < nlay ? s_all[k].at(x) : 0.0;
        out.t[is] += std::max(above + below + wing - pl.wing_all.pedestal(x), 0.0);
        if (two) {
            const double wb = k < nlay ? s_below[k].at(x) : 0.0;
            out.b[is] += std::max(below + wb - pl.wing_below.pedestal(x), 0.0);
        }
        if (slope) {
            const double dw = k < nlay ? d_all[k].at(x) : 0.0;
            out.st[is] += d_above + d_below_sum + dw - pl.slope_all.pedestal(x);
            if (two) {
                const double dwb = k < nlay ? d_below[k].at(x) : 0.0;
                out.sb[is] += d_below_sum + dwb - pl.slope_below.pedestal(x);
            }
        }
    }
}

}  // namespace

double faddeeva_re(double x, double y)
{
    return faddeeva_re_inline(x, y);
}

double voigt_profile(double x, double sigma, double gamma)
{
    if (!(sigma > 0.0)) {
        // Pure Lorentzian.
        return gamma / (pi * (x * x + gamma * gamma));
    }
    const double k = 1.0 / (sigma * std::sqrt(2.0));
    return faddeeva_re(x * k, std::max(gamma, 0.0) * k) * k / std::sqrt(pi);
}

const LineSet& line_set_builtin()
{
    static const LineSet set = [] {
        LineSet s;
        s.molecules.assign(line_molecules, line_molecules + line_molecule_count);
        s.isotopologues.assign(line_isotopologues, line_isotopologues + line_isotopologue_count);
        s.q_temperature = line_q_temperature;
        s.q_value = line_q_value;
        s.records.assign(line_records, line_records + line_count);
        for (size_t k = 0; k < s.molecules.size(); ++k) {
            const LineMolecule& m = s.molecules[k];
            LineSource src{m.id, line_builtin_files[k].file, true, 0,
                           line_builtin_files[k].dropped};
            for (const LineRecord& r : s.records)
                if (s.isotopologues[static_cast<size_t>(r.iso)].molecule == m.id) ++src.lines;
            s.sources.push_back(src);
        }
        s.description = line_data_description;
        return s;
    }();
    return set;
}

double line_partition_sum(const LineSet& set, int32_t iso, double t_k)
{
    const LineIsotopologue& i = set.isotopologues[static_cast<size_t>(iso)];
    return lagrange4(set.q_temperature + i.q_first, set.q_value + i.q_first, i.q_count, t_k);
}

double line_partition_sum(int32_t iso, double t_k)
{
    return line_partition_sum(line_set_builtin(), iso, t_k);
}

double line_strength(const LineSet& set, const LineRecord& line, double t_k)
{
    const double q_ratio = set.isotopologues[static_cast<size_t>(line.iso)].q296 /
                           line_partition_sum(set, line.iso, t_k);
    const double el = line.elower;
    const double boltz = std::exp(-c2 * el / t_k) / std::exp(-c2 * el / t_ref);
    const double stim =
        (1.0 - std::exp(-c2 * line.nu / t_k)) / (1.0 - std::exp(-c2 * line.nu / t_ref));
    return static_cast<double>(line.s296) * q_ratio * boltz * stim;
}

double line_strength(const LineRecord& line, double t_k)
{
    return line_strength(line_set_builtin(), line, t_k);
}

double line_doppler_hwhm(const LineSet& set, const LineRecord& line, double t_k)
{
    const double m = set.isotopologues[static_cast<size_t>(line.iso)].molar_mass * atomic_mass;
    return line.nu / light_speed * std::sqrt(2.0 * std::log(2.0) * boltzmann * t_k / m);
}

double line_doppler_hwhm(const LineRecord& line, double t_k)
{
    return line_doppler_hwhm(line_set_builtin(), line, t_k);
}

double line_vmr(const LineSet& set, int32_t molecule, const LineLayer& layer)
{
    const LineMolecule* m = find_molecule(set, molecule);
    if (!m) return 0.0;
    // Fixed mixing ratios are dry-air mole fractions.
    if (m->vmr >= 0.0) return m->vmr * (1.0 - layer.vmr_h2o);
    if (molecule == 1) return layer.vmr_h2o;
    if (molecule == 3) return layer.vmr_o3;
    return 0.0;
}

double line_vmr(int32_t molecule, const LineLayer& layer)
{
    return line_vmr(line_set_builtin(), molecule, layer);
}

int32_t line_band_model_gas(int32_t molecule)
{
    // HITRAN molecule number -> band-model gas number.
    static const int32_t band_gas[8] = {0, 1, 2, 4, 5, 7, 6, 3};
    return molecule >= 1 && molecule <= 7 ? band_gas[molecule] : 0;
}

uint32_t line_band_model_gases(const LineSet& set)
{
    uint32_t mask = 0;
    for (const LineMolecule& m : set.molecules) {
        const int32_t g = line_band_model_gas(m.id);
        if (g > 0) mask |= 1u << (g - 1);
    }
    return mask;
}

uint32_t line_band_model_gases()
{
    return line_band_model_gases(line_set_builtin());
}

std::vector<std::pair<double, double>> line_active_ranges(const LineSet& set, uint32_t molecules,
                                                          double nu_min, double nu_max,
                                                          double reach, double max_width)
{
    std::vector<std::pair<double, double>> r;
    if (!(nu_max >= nu_min) || !(reach >= 0.0)) return r;
    for (const LineRecord& rec : set.records) {
        if (!(molecules & line_molecule_bit(set.isotopologues[size_t(rec.iso)].molecule))) continue;
        const double lo = std::max(rec.nu - reach, nu_min);
        const double hi = std::min(rec.nu + reach, nu_max);
        if (lo > hi) continue;
        if (!r.empty() && lo <= r.back().second + reach)
            r.back().second = std::max(r.back().second, hi);
        else
            r.emplace_back(lo, hi);
    }
    if (!(max_width > 0.0)) return r;
    std::vector<std::pair<double, double>> pieces;
    for (const auto& [lo, hi] : r) {
        const int64_t k = std::max<int64_t>(1, int64_t(std::ceil((hi - lo) / max_width)));
        const double w = (hi - lo) / double(k);
        double a = lo;
        for (int64_t i = 0; i < k; ++i) {
            const double b = i + 1 == k ? hi : lo + double(i + 1) * w;
            pieces.emplace_back(a, b);
            // The next piece starts one of its own default steps further.
            a = b * (1.0 + 7.5e-7);
        }
    }
    return pieces;
}

std::vector<std::pair<double, double>> line_active_ranges(double nu_min, double nu_max,
                                                          double reach)
{
    return line_active_ranges(line_set_builtin(), line_all_molecules, nu_min, nu_max, reach, 0.0);
}

int32_t line_layers(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                    double merge_fraction, std::vector<LineLayer>* out, bool by_water)
{
    if (!out) return -1;
    out->clear();
    Levels lv;
    const int32_t rc = load_levels(atmosphere, surface_pressure_hpa, altitude_km, &lv);
    if (rc != 0) return rc;
    const size_t n = lv.p.size();
    const double p_surface = lv.p[0];
    // Dry-air column of a pressure step (hPa -> molecules cm-2).
    const double column_per_hpa = 100.0 / gravity / air_molar_mass * avogadro * 1e-4;
    constexpr double h2o_molar_mass = 18.01528;
    std::vector<LineLayer> fine;
    for (size_t k = 0; k + 1 < n; ++k) {
        const double dp = lv.p[k] - lv.p[k + 1];
        // A sensor plane on a level leaves a layer of rounding thickness.
        if (!(dp > 1e-6 * p_surface) || !(lv.p[k + 1] > 0.0)) continue;
        LineLayer l{};
        l.p_hpa = 0.5 * (lv.p[k] + lv.p[k + 1]);
        l.t_k = 0.5 * (lv.t[k] + lv.t[k + 1]);
        l.vmr_h2o = 0.5 * (density_vmr(lv.wh[k], h2o_molar_mass, lv.p[k], lv.t[k]) +
                           density_vmr(lv.wh[k + 1], h2o_molar_mass, lv.p[k + 1], lv.t[k + 1]));
        // Moist air is lighter: the step holds more molecules, of which the
        // water-vapour share is not air of fixed composition.
        const double m_ratio =
            1.0 - l.vmr_h2o + l.vmr_h2o * h2o_molar_mass / (air_molar_mass * 1e3);
        l.air_column = dp * column_per_hpa / m_ratio;
        l.vmr_o3 = 0.5 * (density_vmr(lv.wo[k], 47.9982, lv.p[k], lv.t[k]) +
                          density_vmr(lv.wo[k + 1], 47.9982, lv.p[k + 1], lv.t[k + 1]));
        l.below = lv.plane >= 0 && static_cast<int32_t>(k) < lv.plane;
        fine.push_back(l);
    }
    if (by_water) {
        // Merged by the water-vapour column, pressure and temperature
        // weighted by it (the absorber's own Curtis-Godson means).
        double total = 0.0;
        for (const LineLayer& f : fine) total += f.vmr_h2o * f.air_column;
        const double limit = merge_fraction * total;
        for (size_t k = 0; k < fine.size();) {
            LineLayer m = fine[k];
            double wsum = m.vmr_h2o * m.air_column;
            double sp = m.p_hpa * wsum, st = m.t_k * wsum, so = m.vmr_o3 * m.air_column;
            size_t j = k + 1;
            while (j < fine.size() && fine[j].below == m.below &&
                   wsum + fine[j].vmr_h2o * fine[j].air_column <= limit) {
                const LineLayer& f = fine[j];
                const double w = f.vmr_h2o * f.air_column;
                m.air_column += f.air_column;
                wsum += w;
                sp += f.p_hpa * w;
                st += f.t_k * w;
                so += f.vmr_o3 * f.air_column;
                ++j;
            }
            if (wsum > 0.0) {
                m.p_hpa = sp / wsum;
                m.t_k = st / wsum;
            }
            m.vmr_h2o = wsum / m.air_column;
            m.vmr_o3 = so / m.air_column;
            out->push_back(m);
            k = j;
        }
        return 0;
    }
    // Merge consecutive thin layers (never across the sensor) into layers of
    // at most merge_fraction of the column, weighting by mass.
    const double limit = merge_fraction * p_surface * column_per_hpa;
    for (size_t k = 0; k < fine.size();) {
        LineLayer m = fine[k];
        double sp = m.p_hpa * m.air_column, st = m.t_k * m.air_column;
        double sh = m.vmr_h2o * m.air_column, so = m.vmr_o3 * m.air_column;
        size_t j = k + 1;
        while (j < fine.size() && fine[j].below == m.below &&
               m.air_column + fine[j].air_column <= limit) {
            const LineLayer& f = fine[j];
            m.air_column += f.air_column;
            sp += f.p_hpa * f.air_column;
            st += f.t_k * f.air_column;
            sh += f.vmr_h2o * f.air_column;
            so += f.vmr_o3 * f.air_column;
            ++j;
        }
        m.p_hpa = sp / m.air_column;
        m.t_k = st / m.air_column;
        m.vmr_h2o = sh / m.air_column;
        m.vmr_o3 = so / m.air_column;
        out->push_back(m);
        k = j;
    }
    return 0;
}

double line_column(const LineSet& set, int32_t molecule, int32_t atmosphere,
                   float surface_pressure_hpa)
{
    std::vector<LineLayer> layers;
    if (line_layers(atmosphere, surface_pressure_hpa, 1000.0f, 0.0, &layers) != 0) return -1.0;
    if (!find_molecule(set, molecule)) return 0.0;
    double column = 0.0;
    for (const LineLayer& l : layers) column += line_vmr(set, molecule, l) * l.air_column;
    return column;
}

int32_t line_spectrum_compute(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                              double nu_min, double nu_max, LineSpectrum* out,
                              const LineOptions* options)
{
    const LineOptions opt = options ? *options : LineOptions{};
    const LineSet& set = opt.lines ? *opt.lines : line_set_builtin();
    if (!out || !std::isfinite(nu_min) || !std::isfinite(nu_max) || !(nu_min > 0.0) ||
        !(nu_max >= nu_min) || !(opt.wing_cutoff > 0.0) || !(opt.merge_fraction >= 0.0) ||
        !(opt.wing_tolerance > 0.0))
        return -1;
    std::vector<LineLayer> layers;
    const int32_t rc = line_layers(atmosphere, surface_pressure_hpa, altitude_km,
                                   opt.merge_fraction, &layers, opt.merge_by_water);
    if (rc != 0) return rc;
    const bool satellite = !(altitude_km < 100.0f);
    const bool aircraft = !satellite && altitude_km > 0.0f;

    const double dnu =
        (opt.dnu > 0.0) ? opt.dnu : (opt.per_layer_zones ? line_grid_step_fast : 7.5e-7) * nu_min;
    const double span = (nu_max - nu_min) / dnu;
    // 2e7 points (some 300 MB of work arrays) is far beyond any absorption band.
    if (!(span < 2e7)) return -1;
    const int64_t n = static_cast<int64_t>(std::floor(span + 1e-9)) + 1;
    out->nu_min = nu_min;
    out->dnu = dnu;
    out->tau_total.assign(static_cast<size_t>(n), 0.0f);
    out->tau_below.assign(static_cast<size_t>(n), 0.0f);
    // The amount slope comes with the per-layer zones only.
    const bool slope = opt.amount_slope && opt.per_layer_zones;
    out->slope_total.assign(slope ? static_cast<size_t>(n) : 0, 0.0f);
    out->slope_below.assign(slope ? static_cast<size_t>(n) : 0, 0.0f);
    const double h = coarse_cell * dnu;
    const double mid = coarse_from_cells * h;
    const double cut = std::max(opt.wing_cutoff, mid + h);

    // Lines that reach the range; above-sensor layers first in each line.
    const double lo = nu_min - cut, hi = nu_max + cut;
    auto by_nu = [](const LineRecord& r, double v) { return r.nu < v; };
    const LineRecord* recs = set.records.data();
    const int32_t n_recs = static_cast<int32_t>(set.records.size());
    const int32_t l0 =
        static_cast<int32_t>(std::lower_bound(recs, recs + n_recs, lo, by_nu) - recs);
    const int32_t l1 =
        static_cast<int32_t>(std::lower_bound(recs, recs + n_recs, hi, by_nu) - recs);
    std::vector<const LineRecord*> picked;
    for (int32_t i = l0; i < l1; ++i)
        if (opt.molecules & line_molecule_bit(set.isotopologues[size_t(recs[i].iso)].molecule))
            picked.push_back(&recs[i]);
    const int32_t nl = static_cast<int32_t>(picked.size());
    const int32_t nlay = static_cast<int32_t>(layers.size());
    std::vector<int32_t> order;
    for (int32_t k = 0; k < nlay; ++k)
        if (!layers[k].below) order.push_back(k);
    for (int32_t k = 0; k < nlay; ++k)
        if (layers[k].below) order.push_back(k);
    const int32_t n_below = static_cast<int32_t>(
        std::count_if(layers.begin(), layers.end(), [](const LineLayer& l) { return l.below; }));
    std::vector<PreparedLine> lines(static_cast<size_t>(nl));
    std::vector<LayerLine> ll(static_cast<size_t>(nl) * static_cast<size_t>(nlay));

#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < nl; ++i) {
        const LineRecord& r = *picked[static_cast<size_t>(i)];
        const int32_t mol = set.isotopologues[static_cast<size_t>(r.iso)].molecule;
        const double scale = mol >= 1 && mol <= 7 ? opt.vmr_scale[mol] : 1.0;
        PreparedLine& pl = lines[static_cast<size_t>(i)];
        pl.nu0 = r.nu;
        pl.first = i * nlay;
        pl.n_layers = nlay;
        pl.n_below = n_below;
        double width = 0.0;
        double a_gamma = 0.0;
        for (int32_t j = 0; j < nlay; ++j) {
            const LineLayer& L = layers[static_cast<size_t>(order[static_cast<size_t>(j)])];
            const double vmr = scale == 1.0 ? line_vmr(set, mol, L) : line_vmr(set, mol, L) * scale;
            const double p = L.p_hpa / p_ref;
            const double ps = vmr * p;
            LayerLine& x = ll[static_cast<size_t>(pl.first + j)];
            x.a = line_strength(set, r, L.t_k) * vmr * L.air_column;
            x.centre = r.nu + static_cast<double>(r.delta_air) * p;
            x.gamma = std::pow(t_ref / L.t_k, static_cast<double>(r.n_air)) *
                      (static_cast<double>(r.gamma_air) * (p - ps) +
                       static_cast<double>(r.gamma_self) * ps);
            const double hwhm = line_doppler_hwhm(set, r, L.t_k);
            x.sigma = hwhm / std::sqrt(2.0 * std::log(2.0));
            x.inv_s = 1.0 / (x.sigma * std::sqrt(2.0));
            x.y = x.gamma * x.inv_s;
            x.scale = x.a * x.inv_s / std::sqrt(pi);
            const double w_j = x.gamma + hwhm + std::fabs(x.centre - r.nu);
            width = std::max(width, w_j);
            a_gamma += x.a * std::max(x.gamma, hwhm);
            x.below = j >= nlay - n_below;
            if (opt.per_layer_zones) {
                // This layer's share of the tolerance decides its own reach.
                const double w2 = w_j * w_j;
                const double reach = std::pow(15.0 * x.a * std::max(x.gamma, hwhm) * w2 * w2 /
                                                  (pi * opt.wing_tolerance / nlay),
                                              1.0 / 6.0);
                x.near = std::min(std::max({near_widths * w_j, reach, 3.0 * dnu}), cut);
            }
            // Self broadening grows with the amount: gamma is linear in it.
            x.dgamma = 0.0;
            if (slope && mol == 1 && scale > 0.0)
                x.dgamma = std::pow(t_ref / L.t_k, static_cast<double>(r.n_air)) *
                           (static_cast<double>(r.gamma_self) - static_cast<double>(r.gamma_air)) *
                           ps / scale;
            if (slope) {
                pl.slope_all.add_slope(x, r.nu);
                if (x.below) pl.slope_below.add_slope(x, r.nu);
            }
            pl.wing_all.add(x, r.nu);
            if (j >= nlay - n_below) pl.wing_below.add(x, r.nu);
        }
        pl.wing_all.set_cut(cut);
        pl.wing_below.set_cut(cut);
        pl.slope_all.set_cut(cut);
        pl.slope_below.set_cut(cut);
        // The first neglected term of the wing expansion is about
        // 15 a gamma w^4 / (pi x^6): the near zone ends where it falls below
        // the tolerance, strong lines reaching further out than weak ones.
        const double w2 = width * width;
        const double reach =
            std::pow(15.0 * a_gamma * w2 * w2 / (pi * opt.wing_tolerance), 1.0 / 6.0);
        pl.near = std::min(std::max({near_widths * width, reach, 3.0 * dnu}), cut);
        if (opt.per_layer_zones) {
            // Widest zones first: at any distance the layers still evaluated
            // one by one are a leading run.
            LayerLine* lay = &ll[static_cast<size_t>(pl.first)];
            std::stable_sort(lay, lay + nlay, [](const LayerLine& a, const LayerLine& b) {
                return a.near > b.near;
            });
            pl.near = lay[0].near;
        }
    }

    // Coarse wing cells: cell c spans fine points c*K .. (c+1)*K; its two
    // ends are kept apart (left[c], right[c+1]) so that a cell is either wholly
    // near a line (fine grid) or wholly in its wing (interpolated).
    const int64_t n_cells = (n - 1) / coarse_cell + 1;
    auto cell_of = [&](double nu) { return static_cast<int64_t>(std::floor((nu - nu_min) / h)); };
    auto node_nu = [&](int64_t c) { return nu_min + static_cast<double>(c) * h; };
    for (PreparedLine& pl : lines) {
        double m = std::max(mid, pl.near);
        // Linear interpolation of A/x^2 over a cell of width hl errs by
        // about 0.75 A hl^2 / x^4: with per-layer zones each wing level
        // takes over where that falls below the tolerance (close in for
        // weak lines).
        const double a = std::fabs(pl.wing_all.A);
        auto from = [&](double hl) {
            return std::sqrt(hl * std::sqrt(0.75 * a / opt.wing_tolerance));
        };
        if (opt.per_layer_zones) m = std::max({pl.near, from(h), 2.0 * h});
        pl.mid0 = cell_of(pl.nu0 - m);
        pl.mid1 = cell_of(pl.nu0 + m);
        pl.far0 = cell_of(pl.nu0 - cut);
        pl.far1 = cell_of(pl.nu0 + cut);
        if (!opt.per_layer_zones) continue;
        pl.in_lo[0] = pl.mid0;
        pl.in_hi[0] = pl.mid1;
        pl.far_lo[0] = pl.far0;
        pl.far_hi[0] = pl.far1;
        double x = m, hl = h;
        for (int32_t L = 1; L < wing_levels; ++L) {
            hl *= double(wing_ratio);
            x = std::max(x, from(hl));
            auto cell_l = [&](double nu) {
                return static_cast<int64_t>(std::floor((nu - nu_min) / hl));
            };
            pl.in_lo[L] = cell_l(pl.nu0 - x);
            pl.in_hi[L] = cell_l(pl.nu0 + x);
            pl.far_lo[L] = cell_l(pl.nu0 - cut);
            pl.far_hi[L] = cell_l(pl.nu0 + cut);
        }
        // The first cell any level reaches, in coarse cells.
        int64_t scale = 1;
        for (int32_t L = 0; L < wing_levels; ++L, scale *= wing_ratio)
            pl.far0 = std::min(pl.far0, pl.far_lo[L] * scale);
    }
    // Per-layer zones: the wing levels' cell ends (level 0 is left/right).
    const int32_t n_levels = opt.per_layer_zones ? wing_levels : 1;
    std::vector<std::vector<double>> lv_left(static_cast<size_t>(n_levels)),
        lv_right(static_cast<size_t>(n_levels));
    std::vector<std::vector<double>> lv_left_b(static_cast<size_t>(n_levels)),
        lv_right_b(static_cast<size_t>(n_levels));
    // The amount slope's cells (both ends, whole column and below the sensor), all levels.
    std::vector<std::vector<double>> sl_left(static_cast<size_t>(n_levels)),
        sl_right(static_cast<size_t>(n_levels)), sl_left_b(static_cast<size_t>(n_levels)),
        sl_right_b(static_cast<size_t>(n_levels));
    {
        int64_t scale = 1;
        for (int32_t L = 1; L < n_levels; ++L) {
            scale *= wing_ratio;
            const size_t m = static_cast<size_t>((n_cells - 1) / scale + 2);
            lv_left[size_t(L)].assign(m, 0.0);
            lv_right[size_t(L)].assign(m, 0.0);
            if (aircraft) {
                lv_left_b[size_t(L)].assign(m, 0.0);
                lv_right_b[size_t(L)].assign(m, 0.0);
            }
        }
        scale = 1;
        for (int32_t L = 0; L < n_levels && slope; ++L) {
            const size_t m = static_cast<size_t>((n_cells - 1) / scale + 2);
            sl_left[size_t(L)].assign(m, 0.0);
            sl_right[size_t(L)].assign(m, 0.0);
            if (aircraft) {
                sl_left_b[size_t(L)].assign(m, 0.0);
                sl_right_b[size_t(L)].assign(m, 0.0);
            }
            scale *= wing_ratio;
        }
    }
    const bool two = aircraft;
    std::vector<double> left(static_cast<size_t>(n_cells) + 1, 0.0), right(left.size(), 0.0);
    std::vector<double> left_b(two ? left.size() : 0, 0.0), right_b(two ? left.size() : 0, 0.0);
    std::vector<double> fine_t(static_cast<size_t>(n), 0.0),
        fine_b(two ? static_cast<size_t>(n) : 0, 0.0);
    std::vector<double> fine_s(slope ? static_cast<size_t>(n) : 0, 0.0),
        fine_sb(slope && two ? static_cast<size_t>(n) : 0, 0.0);

    // Work in blocks of cells; each block visits the lines that reach it.
    // A point's sum runs over the lines in the same order whatever the
    // number of threads, so results do not depend on it.
    constexpr int64_t block = 64;
    const int64_t n_blocks = (n_cells + block - 1) / block;
    // A level's far cell ends at most one of its cells past the cut.
    auto reach_extra = [&](int32_t L) {
        double hl = h;
        for (int32_t q = 0; q < L; ++q) hl *= double(wing_ratio);
        return 2.0 * hl;
    };
    auto lines_from = [&](int64_t c) {
        // First line whose far zone may reach cell c.
        double reach = cut + 2.0 * h;
        for (int32_t L = 1; L < n_levels; ++L) reach += reach_extra(L);
        const double v = node_nu(c) - reach;
        return static_cast<int32_t>(
            std::lower_bound(lines.begin(), lines.end(), v,
                             [](const PreparedLine& p, double x) { return p.nu0 < x; }) -
            lines.begin());
    };

    std::vector<Wing> suffix;
#pragma omp parallel for schedule(dynamic, 1) firstprivate(suffix)
    for (int64_t bk = 0; bk < n_blocks; ++bk) {
        const int64_t c0 = bk * block;
        const int64_t c1 = std::min(c0 + block, n_cells) - 1;
        const int32_t first = lines_from(c0);
        for (int32_t li = first; li < nl; ++li) {
            const PreparedLine& pl = lines[static_cast<size_t>(li)];
            if (pl.far0 > c1) break;
            const LayerLine* lay = &ll[static_cast<size_t>(pl.first)];
            const int32_t nb0 = pl.n_layers - pl.n_below;
            // Coarse wing.
            const int64_t c_lo =
                n_levels > 1 ? std::max(pl.far_lo[0], pl.in_lo[1] * wing_ratio) : pl.far0;
            const int64_t c_hi =
                n_levels > 1 ? std::min(pl.far_hi[0], pl.in_hi[1] * wing_ratio + wing_ratio - 1)
                             : pl.far1;
            for (int64_t c = std::max(c0, c_lo); c <= std::min(c1, c_hi); ++c) {
                if (c >= pl.mid0 && c <= pl.mid1) {
                    c = pl.mid1;
                    continue;
                }
                const double xa = node_nu(c) - pl.nu0, xb = node_nu(c + 1) - pl.nu0;
                left[static_cast<size_t>(c)] += pl.wing_all.cut_at(xa);
                right[static_cast<size_t>(c + 1)] += pl.wing_all.cut_at(xb);
                if (two) {
                    left_b[static_cast<size_t>(c)] += pl.wing_below.cut_at(xa);
                    right_b[static_cast<size_t>(c + 1)] += pl.wing_below.cut_at(xb);
                }
                if (slope) {
                    sl_left[0][static_cast<size_t>(c)] += pl.slope_all.slope_at(xa, cut);
                    sl_right[0][static_cast<size_t>(c + 1)] += pl.slope_all.slope_at(xb, cut);
                    if (two) {
                        sl_left_b[0][static_cast<size_t>(c)] += pl.slope_below.slope_at(xa, cut);
                        sl_right_b[0][static_cast<size_t>(c + 1)] +=
                            pl.slope_below.slope_at(xb, cut);
                    }
                }
            }
            // Coarser wing levels (per-layer zones): cells whose start lies
            // in this block.
            {
                int64_t scale = 1;
                for (int32_t L = 1; L < n_levels; ++L) {
                    scale *= wing_ratio;
                    const double hl = h * double(scale);
                    const int64_t lo_c = std::max(c0 / scale, pl.far_lo[L]);
                    const int64_t hi_c = std::min(c1 / scale, pl.far_hi[L]);
                    const bool top = L + 1 == n_levels;
                    std::vector<double>& lf = lv_left[size_t(L)];
                    std::vector<double>& rt = lv_right[size_t(L)];
                    for (int64_t c = lo_c; c <= hi_c; ++c) {
                        if (c >= pl.in_lo[L] && c <= pl.in_hi[L]) {
                            c = pl.in_hi[L];
                            continue;
                        }
                        if (!top && (c < pl.in_lo[L + 1] * wing_ratio ||
                                     c > pl.in_hi[L + 1] * wing_ratio + wing_ratio - 1))
                            continue;
                        const double xa = nu_min + double(c) * hl - pl.nu0;
                        const double xb = xa + hl;
                        lf[size_t(c)] += pl.wing_all.cut_at(xa);
                        rt[size_t(c + 1)] += pl.wing_all.cut_at(xb);
                        if (two) {
                            lv_left_b[size_t(L)][size_t(c)] += pl.wing_below.cut_at(xa);
                            lv_right_b[size_t(L)][size_t(c + 1)] += pl.wing_below.cut_at(xb);
                        }
                        if (slope) {
                            sl_left[size_t(L)][size_t(c)] += pl.slope_all.slope_at(xa, cut);
                            sl_right[size_t(L)][size_t(c + 1)] += pl.slope_all.slope_at(xb, cut);
                            if (two) {
                                sl_left_b[size_t(L)][size_t(c)] += pl.slope_below.slope_at(xa, cut);
                                sl_right_b[size_t(L)][size_t(c + 1)] +=
                                    pl.slope_below.slope_at(xb, cut);
                            }
                        }
                    }
                }
            }
            // Fine grid: per-layer profiles near the centre, summed wing beyond.
            const int64_t f0 = std::max(c0, pl.mid0), f1 = std::min(c1, pl.mid1);
            if (f0 > f1) continue;
            const int64_t i0 = f0 * coarse_cell;
            const int64_t i1 = std::min((f1 + 1) * coarse_cell, n);
            if (opt.per_layer_zones) {
                const FineSums sums{fine_t.data(), two ? fine_b.data() : nullptr,
                                    slope ? fine_s.data() : nullptr,
                                    slope && two ? fine_sb.data() : nullptr};
                per_layer_points(pl, lay, nu_min, dnu, cut, i0, i1, &suffix, sums);
                continue;
            }
            for (int64_t i = i0; i < i1; ++i) {
                const double nu = nu_min + static_cast<double>(i) * dnu;
                const double x = nu - pl.nu0;
                if (std::fabs(x) > cut) continue;
                if (std::fabs(x) <= pl.near) {
                    double above = 0.0, below = 0.0;
                    for (int32_t j = 0; j < nb0; ++j) above += voigt_at(lay[j], nu);
                    for (int32_t j = nb0; j < pl.n_layers; ++j) below += voigt_at(lay[j], nu);
                    fine_t[static_cast<size_t>(i)] +=
                        std::max(above + below - pl.wing_all.pedestal(x), 0.0);
                    if (two)
                        fine_b[static_cast<size_t>(i)] +=
                            std::max(below - pl.wing_below.pedestal(x), 0.0);
                } else {
                    fine_t[static_cast<size_t>(i)] += pl.wing_all.cut_at(x);
                    if (two) fine_b[static_cast<size_t>(i)] += pl.wing_below.cut_at(x);
                }
            }
        }
    }

#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = i / coarse_cell;
        const double f = static_cast<double>(i - c * coarse_cell) / coarse_cell;
        const size_t ic = static_cast<size_t>(c), is = static_cast<size_t>(i);
        if (n_levels == 1) {
            out->tau_total[is] =
                static_cast<float>(fine_t[is] + (left[ic] * (1.0 - f) + right[ic + 1] * f));
            if (two)
                out->tau_below[is] =
                    static_cast<float>(fine_b[is] + (left_b[ic] * (1.0 - f) + right_b[ic + 1] * f));
            continue;
        }
        double t = fine_t[is] + (left[ic] * (1.0 - f) + right[ic + 1] * f);
        double b = two ? fine_b[is] + (left_b[ic] * (1.0 - f) + right_b[ic + 1] * f) : 0.0;
        int64_t per = coarse_cell;
        for (int32_t L = 1; L < n_levels; ++L) {
            per *= wing_ratio;
            const int64_t cl = i / per;
            const double g = static_cast<double>(i - cl * per) / static_cast<double>(per);
            const size_t il = static_cast<size_t>(cl);
            t += lv_left[size_t(L)][il] * (1.0 - g) + lv_right[size_t(L)][il + 1] * g;
            if (two) b += lv_left_b[size_t(L)][il] * (1.0 - g) + lv_right_b[size_t(L)][il + 1] * g;
        }
        out->tau_total[is] = static_cast<float>(t);
        if (two) out->tau_below[is] = static_cast<float>(b);
        if (!slope) continue;
        double st = fine_s[is], sb = two ? fine_sb[is] : 0.0;
        per = coarse_cell;
        for (int32_t L = 0; L < n_levels; ++L) {
            const int64_t cl = i / per;
            const double g = static_cast<double>(i - cl * per) / static_cast<double>(per);
            const size_t il = static_cast<size_t>(cl);
            st += sl_left[size_t(L)][il] * (1.0 - g) + sl_right[size_t(L)][il + 1] * g;
            if (two) sb += sl_left_b[size_t(L)][il] * (1.0 - g) + sl_right_b[size_t(L)][il + 1] * g;
            per *= wing_ratio;
        }
        out->slope_total[is] = static_cast<float>(st);
        if (two) out->slope_below[is] = static_cast<float>(sb);
    }
    if (satellite) {
        out->tau_below = out->tau_total;
        out->slope_below = out->slope_total;
    } else if (!aircraft) {
        std::fill(out->tau_below.begin(), out->tau_below.end(), 0.0f);
        std::fill(out->slope_below.begin(), out->slope_below.end(), 0.0f);
    }
    return 0;
}

int32_t line_spectra_compute(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                             const std::vector<std::pair<double, double>>& ranges,
                             std::vector<LineSpectrum>* out, const LineOptions* options)
{
    if (!out) return -1;
    out->assign(ranges.size(), LineSpectrum{});
    const int32_t n = static_cast<int32_t>(ranges.size());
    int32_t rc = 0;
    // One range per thread: the ranges' own loops then run on one thread
    // each, with no synchronisation inside a range.
#pragma omp parallel for schedule(dynamic, 1) reduction(min : rc)
    for (int32_t k = 0; k < n; ++k) {
        const size_t i = static_cast<size_t>(k);
        rc = std::min(
            rc, line_spectrum_compute(atmosphere, surface_pressure_hpa, altitude_km,
                                      ranges[i].first, ranges[i].second, &(*out)[i], options));
    }
    return rc;
}
