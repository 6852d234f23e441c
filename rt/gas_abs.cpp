// Gaseous absorption: random band model (Goody for water vapour, Malkmus for
// the other gases) on 10 cm-1 bands, water-vapour continuum and ozone
// Chappuis/ultraviolet bands.
#include "rt/gas_abs.h"

#include <algorithm>
#include <cmath>

#include "core/codes.h"
#include "rt/gas_tables.h"

namespace {

// First 5 cm-1 index of each block. A block holds 256 bands of 10 cm-1, so neighbouring starts
// differ by 2560, the divisor spectral_position uses; the two must agree.
constexpr int32_t ivli[6] = {2500, 5060, 7620, 10180, 12740, 15300};

// Indexed by gas, block and band, all counted from 0 here, while the rest of the code counts them
// from 1; get_gas_coef does the shift.
const float (*const gas_tables[7])[256][8] = {gas_acr_wava, gas_acr_dica, gas_acr_oxyg,
                                              gas_acr_ozon, gas_acr_niox, gas_acr_meth,
                                              gas_acr_moca};

// Constant volume mixing ratios turned into mass mixing ratios (gases 2, 3,
// 5, 6, 7); gases 1 and 4 take theirs from the profile.
const float fixed_mixing[7] = {
    0.0f,
    3.3e-4f * 1.9642857f / 1.2930357f,
    0.20947f * 1.4285716f / 1.2930357f,
    0.0f,
    3.1e-7f * 1.9642857f / 1.2930357f,
    1.72e-6f * 0.7142858f / 1.2930357f,
    1e-9f * 1.2500001f / 1.2930357f,
};

// Ideal-gas scaling of 1.2930357 kg/m3 at 273.16 K and 1013.25 hPa, so p must be in hPa and t in
// kelvin.
inline float air_density(float p, float t)
{
    return 1.2930357f * 273.16f * p / (1013.25f * t);
}

// Mixing ratio of gas g (1..7) at level k; 0 where p, t or the air density
// is not positive.
inline float mixing_ratio(const AtmosphereProfile* atm, int32_t gas, int k)
{
    const float p = atm->p[k];
    const float t = atm->t[k];
    // The negated comparisons also catch NaN, so a bad level contributes no absorber instead of
    // spoiling the whole column sum.
    if (!(p > 0.0f) || !(t > 0.0f)) return 0.0f;
    const float rho = air_density(p, t);
    if (!(rho > 0.0f)) return 0.0f;
    // The factor 1000 turns the density from kg/m3 into g/m3, which makes the ratio of two
    // densities a dimensionless mass mixing ratio.
    if (gas == 1) return atm->wh[k] / (1000.0f * rho);
    if (gas == 4) return atm->wo[k] / (1000.0f * rho);
    return fixed_mixing[gas - 1];
}

// Spectral position of a wavelength: wavenumber, 5 cm-1 index, block, band.
struct SpectralPos {
    float nu;
    int32_t iv;
    int32_t block;
    int32_t band;
    bool in_tables;
};

// Example: 0.94 um gives nu = 10638.3 and iv = 10635, hence block 8135 / 2560 + 1 = 4 and band 455
// / 10 + 1 = 46. At 0.55 um iv is 18180 and the block comes out as 7, which is beyond the tables.
SpectralPos spectral_position(float wl_um)
{
    SpectralPos s{};
    s.nu = 10000.0f / wl_um;
    const float q = s.nu / 5.0f;
    // Wavelengths so short that the index leaves the int range only need
    // "very large": they lie beyond every table.
    s.iv = (q < 4.0e8f) ? 5 * static_cast<int32_t>(q) : 2000000000;
    // Integer division truncates toward zero, so wavenumbers well below 2500 still come out as
    // block 1. The band range test further down is what rejects them: iv = 2400 gives band -9.
    s.block = (s.iv - 2500) / 2560 + 1;
    s.band = 0;
    s.in_tables = false;
    if (s.block >= 1 && s.block <= 6) {
        s.band = (s.iv - ivli[s.block - 1]) / 10 + 1;
        s.in_tables = s.band >= 1 && s.band <= 256;
    }
    return s;
}

// Limits the band model to the spectral range used for each gas. Gases 1, 5, 6 and 7 pass
// everywhere, even outside the tables, so callers must test in_tables as well.
bool gas_admitted(int32_t gas, const SpectralPos& s)
{
    switch (gas) {
        case 2:
            return s.block <= 3 && s.iv <= 9620;
        case 3:
            return s.block >= 3 && s.iv <= 15920;
        case 4:
            return s.block == 1 && s.iv <= 3020;
        default:
            return true;
    }
}

// Water-vapour continuum coefficient (per g/cm2), 0 outside 2350..3000 cm-1.
float continuum_coef(const SpectralPos& s)
{
    if (s.iv < 2350 || s.iv > 3000) return 0.0f;
    const float x = 1.0f + (s.nu - 2350.0f) / 50.0f;
    // Linear interpolation on a 50 cm-1 grid starting at 2350, with i the 1-based upper node. At
    // nu = 2425, x is 2.5 and i is 3, so x - i = -0.5 and the result is the mean of entries [1]
    // and [2]. The extra 0.001 keeps a wavenumber on a node from falling into the wrong interval
    // through rounding.
    const int i = static_cast<int>(1.001f + x);
    if (i < 2 || i > 15) return 0.0f;
    return gas_cch2o[i - 1] + (gas_cch2o[i - 1] - gas_cch2o[i - 2]) * (x - static_cast<float>(i));
}

// Ozone Chappuis/ultraviolet coefficient (per cm-atm), 0 outside the bands.
float ozone_coef(const SpectralPos& s)
{
    if (!((s.iv >= 13000 && s.iv <= 23400) || s.iv >= 27500)) return 0.0f;
    // One table holds two grids: steps of 200 cm-1 from position 1 at 13000, and steps of 500 cm-1
    // from position 57 at 27500. At 0.55 um x is about 26.91 and i is 27, so entry [26] weighs
    // about 91 % and entry [25] about 9 %.
    const float x =
        (s.iv <= 23400) ? 1.0f + (s.nu - 13000.0f) / 200.0f : 57.0f + (s.nu - 27500.0f) / 500.0f;
    const float xi = 1.001f + x;
    // Tested before the cast, because converting a float beyond the int range is undefined and
    // very short wavelengths reach this point.
    if (!(xi < 103.0f)) return 0.0f;
    const int i = static_cast<int>(xi);
    if (i < 1 || i > 102) return 0.0f;
    const float prev = (i < 2) ? 0.0045f : gas_co3_ozon[i - 2];
    return gas_co3_ozon[i - 1] + (gas_co3_ozon[i - 1] - prev) * (x - static_cast<float>(i));
}

// Column amounts, reference columns and scale factors of one request.
struct Columns {
    double wp, op;  // profile columns (g/cm2, DU)
    double sw, so;  // scale factors of water vapour and ozone
    double weff;    // g/cm2 on the sun path
    double oeff;    // cm-atm on the sun path
};

// Turns requested columns into factors on the profile's own amounts. For us62 the reference is the
// fixed column, not the integrated one: uw = 2.848 gives sw = 2 and weff = 2 * wp. For other
// atmospheres the reference is wp itself, so weff equals the requested uw.
Columns scaled_columns(const RtState* st, float uw, float uo3, bool zero_is_default)
{
    Columns c{};
    profile_columns(&st->atm, &c.wp, &c.op);
    // Default columns (as default_columns, without integrating twice).
    const double wd = st->is_us62 ? static_cast<double>(us62_h2o_column) : c.wp;
    const double od = st->is_us62 ? static_cast<double>(us62_ozone_du) : c.op;
    // A NaN request fails either comparison and therefore takes the default column, like a
    // negative one.
    const bool uw_ok = zero_is_default ? (uw > 0.0f) : (uw >= 0.0f);
    const bool uo_ok = zero_is_default ? (uo3 > 0.0f) : (uo3 >= 0.0f);
    // A profile without the absorber cannot be scaled up to a requested amount, so the request is
    // dropped and the factor becomes 0.
    const double w_amount = (c.wp <= 1e-12) ? 0.0 : (uw_ok ? static_cast<double>(uw) : wd);
    const double o_amount = (c.op <= 1e-12) ? 0.0 : (uo_ok ? static_cast<double>(uo3) : od);
    const double w_ref = st->is_us62 ? static_cast<double>(us62_h2o_column) : c.wp;
    const double o_ref = st->is_us62 ? static_cast<double>(us62_ozone_du) : c.op;
    c.sw = column_scale(w_amount, w_ref);
    c.so = column_scale(o_amount, o_ref);
    c.weff = c.wp * c.sw;
    // Division by 1000 converts DU to cm-atm, the unit ozone_coef is given for: 344 DU is 0.344
    // cm-atm.
    c.oeff = c.so * c.op / 1000.0;
    return c;
}

inline double gas_scale(int32_t gas, const Columns& c)
{
    if (gas == 1) return c.sw;
    if (gas == 4) return c.so;
    return 1.0;
}

// Example: 420 ppm against the table's 330 ppm multiplies the absorber by about 1.27.
inline double ppm_scale(float ppm, float table_ppm)
{
    return ppm > 0.0f ? double(ppm) / double(table_ppm) : 1.0;
}

}  // namespace

// The range check keeps the 1-based arguments inside the tables. Callers that have already seen
// in_tables set may use the result without a null test.
const float* get_gas_coef(int32_t gas, int32_t block, int32_t band)
{
    if (gas < 1 || gas > 7 || block < 1 || block > 6 || band < 1 || band > 256) return nullptr;
    return gas_tables[gas - 1][block - 1][band - 1];
}

namespace {

// Path amounts of one gas along the vertical (before the division by the
// path cosine): absorber amount and pressure-weighted amount.
void column_sums(const AtmosphereProfile* atm, int32_t gas, const float* coef, double* u,
                 double* up)
{
    float r2[ATM_LEVELS - 1];
    float r3[ATM_LEVELS - 1];
    for (int k = 0; k <= 32; ++k) {
        const float r = mixing_ratio(atm, gas, k);
        // The temperature is the mean of levels k and k + 1, so the last pass reads level 33 and
        // the profile must hold at least 34 levels.
        const float tm = (atm->t[k] + atm->t[k + 1]) / 2.0f;
        const float d = tm - 250.0f;
        // Both amounts are corrected for the departure from 250 K, each with its own coefficient
        // pair: [2] and [3] for the absorber amount, [4] and [5] for the pressure-weighted one. At
        // 250 K both factors are 1.
        r2[k] = r * std::exp(coef[2] * d + coef[3] * d * d);
        r3[k] = r * std::exp(coef[4] * d + coef[5] * d * d);
    }
    const float p0 = atm->p[0];
    double su = 0.0;
    double sup = 0.0;
    for (int k = 1; k <= 32; ++k) {
        // ds is the layer's share of the surface pressure. ds2 is the same share times the layer's
        // mean pressure over 1013.25, since (p1*p1 - p2*p2) / 2 equals (p1 - p2) times the mean.
        const float ds = (atm->p[k - 1] - atm->p[k]) / p0;
        const float ds2 =
            (atm->p[k - 1] * atm->p[k - 1] - atm->p[k] * atm->p[k]) / (p0 * 2.0f * 1013.25f);
        su += ds * 0.5 * (r2[k - 1] + r2[k]);
        sup += ds2 * 0.5 * (r3[k - 1] + r3[k]);
    }
    // Mass of the air column in g/cm2 from a surface pressure in hPa: 1013.25 gives about 1033. It
    // also restores the p0 divided out in ds and ds2.
    const double f = 100.0 * p0 / 98.1;
    *u = su * f;
    *up = sup * f;
}

}  // namespace

// Plane-parallel slant path: both amounts grow as 1 / mu, so mu must be positive.
void compute_column(const AtmosphereProfile* atm, int32_t gas, const float* coef, float mu,
                    double* u, double* up)
{
    double su = 0.0, sup = 0.0;
    column_sums(atm, gas, coef, &su, &sup);
    *u = su / mu;
    *up = sup / mu;
}

float compute_gas_trans(int32_t gas, const float* coef, double u, double up)
{
    const double a0 = coef[0];
    const double a1 = coef[1];
    if (a0 == 0.0 && a1 == 0.0) return 1.0f;
    // Keeps u * u / up from becoming 0/0. The unit amounts generally do not give a transmittance
    // of 1, so callers must skip an absent absorber themselves, as the sc == 0 tests do.
    if (u == 0.0 && up == 0.0) {
        u = 1.0;
        up = 1.0;
    }
    double y;
    // Both forms tend to -a0 * u for weak absorption and differ once lines saturate. With a0 = a1
    // = 1, u = 2 and up = 4 the first gives -1.41 and the second -1.24.
    if (gas == 1)
        y = -a0 * u / std::sqrt(1.0 + (a0 / a1) * u * u / up);
    else
        y = -(a1 * up / (2.0 * u)) * (std::sqrt(1.0 + 4.0 * (a0 / a1) * u * u / up) - 1.0);
    // exp(-86) is about 4.5e-38, close to the smallest normal float, so anything beyond it is
    // returned as plain zero.
    if (y < -86.0) return 0.0f;
    return static_cast<float>(std::exp(y));
}

// Same trapezoidal sum over pressure as column_sums, but without the temperature factors, so it
// yields the true mass columns.
void profile_columns(const AtmosphereProfile* atm, double* water, double* ozone)
{
    float rw[ATM_LEVELS - 1];
    float ro[ATM_LEVELS - 1];
    for (int k = 0; k <= 32; ++k) {
        rw[k] = mixing_ratio(atm, 1, k);
        ro[k] = mixing_ratio(atm, 4, k);
    }
    const float p0 = atm->p[0];
    double w = 0.0;
    double o = 0.0;
    for (int k = 1; k <= 32; ++k) {
        const float ds = (atm->p[k - 1] - atm->p[k]) / p0;
        w += ds * 0.5 * (rw[k - 1] + rw[k]);
        o += ds * 0.5 * (ro[k - 1] + ro[k]);
    }
    if (water) *water = 100.0 * p0 / 98.1 * w;
    // Ozone mass per area is divided by the gas density 2.1428573 kg/m3 and expressed in DU:
    // 7.37e-4 g/cm2 gives about 344 DU.
    if (ozone) *ozone = 1e6 * (100.0 * p0 / 98.1 * o) / 2.1428573;
}

// scaled_columns repeats this choice of defaults inline, so a change here must be made there too.
void default_columns(const RtState* st, double* water, double* ozone)
{
    if (st->is_us62) {
        if (water) *water = us62_h2o_column;
        if (ozone) *ozone = us62_ozone_du;
        return;
    }
    profile_columns(&st->atm, water, ozone);
}

double column_scale(double amount, double reference)
{
    return (reference <= 1e-12) ? 0.0 : amount / reference;
}

// Reports the integrated columns even for us62, where the transmittances use the fixed reference
// columns instead.
void sixs_gas_profile_columns(const RtState* st, float* uw, float* uo3)
{
    if (!st) return;
    double w = 0.0, o = 0.0;
    profile_columns(&st->atm, &w, &o);
    if (uw) *uw = static_cast<float>(w);
    if (uo3) *uo3 = static_cast<float>(o);
}

float sixs_gas_transmittance(const RtState* st, float wl_um, float mu_s, float uw, float uo3)
{
    if (!st || !(wl_um > 0.0f)) return 1.0f;
    const SpectralPos s = spectral_position(wl_um);
    const Columns c = scaled_columns(st, uw, uo3, true);
    float tr = 1.0f;
    if (s.in_tables) {
        for (int32_t gas = 1; gas <= 7; ++gas) {
            if (!gas_admitted(gas, s)) continue;
            const float* coef = get_gas_coef(gas, s.block, s.band);
            // A zero first coefficient marks a band in which this gas contributes nothing, so the
            // column integration is saved.
            if (coef[0] == 0.0f) continue;
            const double sc = gas_scale(gas, c);
            // No absorber, no absorption.
            if (sc == 0.0) continue;
            double u = 0.0, up = 0.0;
            compute_column(&st->atm, gas, coef, mu_s, &u, &up);
            tr *= compute_gas_trans(gas, coef, u * sc, up * sc);
        }
    }
    const float kc = continuum_coef(s);
    if (kc != 0.0f) tr *= std::exp(-kc * static_cast<float>(c.weff) / (10.0f * mu_s));
    const float ko = ozone_coef(s);
    // The exponent is capped at 86, so strong ultraviolet absorption leaves a tiny positive value
    // rather than an underflow to zero.
    if (ko != 0.0f) tr *= std::exp(-std::min(ko * static_cast<float>(c.oeff) / mu_s, 86.0f));
    return tr;
}

namespace {

// Band-model transmittance of the gases in `gases` (bit g-1 for gas g) along
// the sun path, the view path or both.
float transmittance_paths(const RtState* st, int32_t alt_code, float wl_um, float mu_s, float mu_v,
                          float uw, float uo3, uint32_t gases, bool sun, bool view_path,
                          const TraceGases* traces = nullptr)
{
    if (!st || !(wl_um > 0.0f)) return 1.0f;
    const SpectralPos s = spectral_position(wl_um);
    const Columns c = scaled_columns(st, uw, uo3, false);
    const bool has_view = (alt_code != ALT_GROUND) && view_path;
    // From an aircraft the view path crosses only the air below the sensor, so it needs its own
    // profile.
    const AtmosphereProfile* view = (alt_code == ALT_AIRCRAFT) ? &st->atm_below : &st->atm;
    float tr = 1.0f;
    // Past this return, a missing sun path implies that a view path exists; the path selections
    // for continuum and ozone below rely on that.
    if (!sun && !has_view) return tr;
    if (s.in_tables) {
        for (int32_t gas = 1; gas <= 7; ++gas) {
            if (!(gases & (1u << (gas - 1)))) continue;
            if (!gas_admitted(gas, s)) continue;
            const float* coef = get_gas_coef(gas, s.block, s.band);
            if (coef[0] == 0.0f) continue;
            const double sc =
                traces ? gas_scale(gas, c) * trace_gas_scale(gas, *traces) : gas_scale(gas, c);
            if (sc == 0.0) continue;
            double vs = 0.0, vps = 0.0, us = 0.0, ups = 0.0, uv = 0.0, upv = 0.0;
            column_sums(&st->atm, gas, coef, &vs, &vps);
            if (sun) {
                us = vs / mu_s;
                ups = vps / mu_s;
            }
            if (alt_code == ALT_SATELLITE && has_view) {
                // The satellite's view path crosses the same profile.
                uv = vs / mu_v;
                upv = vps / mu_v;
            } else if (has_view) {
                compute_column(view, gas, coef, mu_v, &uv, &upv);
            }
            // The two paths are added before the band model is applied, because its transmittances
            // do not multiply. With a0 = a1 = 1 and u = up = 1 on each path, the second form gives
            // exp(-1) = 0.37 for the sum, whereas the product of the separate values would be
            // 0.29.
            tr *= compute_gas_trans(gas, coef, sc * (us + uv), sc * (ups + upv));
        }
    }
    float wv = 0.0f, ov = 0.0f;
    if (alt_code == ALT_AIRCRAFT) {
        // The partial columns take the same factors as the full ones, so a requested column
        // changes the air below the sensor in proportion.
        wv = static_cast<float>(st->uw_below * c.sw);
        ov = static_cast<float>(c.so * st->uo3_below / 1000.0);
    } else if (alt_code == ALT_SATELLITE) {
        wv = static_cast<float>(c.weff);
        ov = static_cast<float>(c.oeff);
    }
    const float weff = static_cast<float>(c.weff);
    const float oeff = static_cast<float>(c.oeff);
    const float kc = (gases & 1u) ? continuum_coef(s) : 0.0f;
    if (kc != 0.0f) {
        // The continuum is a smooth exponential law, so the slant columns of the chosen paths
        // simply add up in the exponent.
        const float path = !sun ? wv / mu_v : has_view ? wv / mu_v + weff / mu_s : weff / mu_s;
        tr *= std::exp(-kc * path / 10.0f);
    }
    const float ko = (gases & 8u) ? ozone_coef(s) : 0.0f;
    if (ko != 0.0f) {
        const float path = !sun ? ov / mu_v : has_view ? ov / mu_v + oeff / mu_s : oeff / mu_s;
        tr *= std::exp(-std::min(ko * path, 86.0f));
    }
    return tr;
}

}  // namespace

float sixs_gas_transmittance_total(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                   float mu_v, float uw, float uo3)
{
    return transmittance_paths(st, alt_code, wl_um, mu_s, mu_v, uw, uo3, SIXS_GAS_ALL, true, true);
}

float sixs_gas_transmittance_masked(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                    float mu_v, float uw, float uo3, uint32_t gases, int32_t paths)
{
    // Bit 0 of paths selects the sun path and bit 1 the view path; with neither set the result is
    // 1.
    return transmittance_paths(st, alt_code, wl_um, mu_s, mu_v, uw, uo3, gases, (paths & 1) != 0,
                               (paths & 2) != 0);
}

double trace_gas_scale(int32_t gas, const TraceGases& traces)
{
    if (gas == 2) return ppm_scale(traces.co2_ppm, SIXS_CO2_PPM);
    if (gas == 5) return ppm_scale(traces.n2o_ppm, SIXS_N2O_PPM);
    if (gas == 6) return ppm_scale(traces.ch4_ppm, SIXS_CH4_PPM);
    return 1.0;
}

float sixs_gas_transmittance_traces(const RtState* st, int32_t alt_code, float wl_um, float mu_s,
                                    float mu_v, float uw, float uo3, uint32_t gases, int32_t paths,
                                    const TraceGases& traces)
{
    return transmittance_paths(st, alt_code, wl_um, mu_s, mu_v, uw, uo3, gases, (paths & 1) != 0,
                               (paths & 2) != 0, &traces);
}

void sixs_gas_spectral_info(float wl_um, GasSpectralInfo* out)
{
    if (!out) return;
    *out = GasSpectralInfo{};
    if (!(wl_um > 0.0f)) return;
    const SpectralPos s = spectral_position(wl_um);
    out->iv = s.iv;
    out->block = s.block;
    out->band = s.band;
    out->in_tables = s.in_tables ? 1 : 0;
    // Filled even when in_tables is 0: at 0.55 um gases 1, 5, 6 and 7 are admitted although no
    // table entry exists, so both fields must be checked.
    for (int32_t gas = 1; gas <= 7; ++gas) out->admitted[gas - 1] = gas_admitted(gas, s) ? 1 : 0;
    out->continuum = continuum_coef(s);
    out->ozone = ozone_coef(s);
}

void sixs_gas_request_columns(const RtState* st, float uw, float uo3, int32_t zero_is_default,
                              double* sw, double* so, double* weff, double* oeff)
{
    if (!st) return;
    const Columns c = scaled_columns(st, uw, uo3, zero_is_default != 0);
    if (sw) *sw = c.sw;
    if (so) *so = c.so;
    if (weff) *weff = c.weff;
    if (oeff) *oeff = c.oeff;
}
