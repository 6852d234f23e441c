// Spectral interpolation of the discrete-wavelength results and the
// gas-weighted LUT element.
#include "rt/interp.h"

#include <algorithm>
#include <cmath>

#include "rt/aerosol.h"
#include "rt/gas_abs.h"

// Turns results stored at discrete wavelengths into one LUT element at a requested wavelength.
// interp_interval picks the pair of nodes, log_interp or signed_interp evaluates between them, and
// interp_components gathers the intensity quantities while sixs_interp_polar_components handles Q
// and U. lut_element_gas supplies the gas transmittances and lut_element_with_gas multiplies them
// in; interp_lut_element runs these two in that order. In the result arrays with two cases, index
// 0 is the molecular atmosphere and index 1 the mixture. Wavelengths outside the table are
// extrapolated from the end interval.
int32_t interp_interval(const float* wavelength, float wl)
{
    int32_t g = 0;
    for (int32_t i = 0; i < N_DISC - 1; ++i) {
        if (wavelength[i] < wl && wl <= wavelength[i + 1]) {
            g = i;
            break;
        }
    }
    if (wl > wavelength[N_DISC - 1]) g = N_DISC - 2;
    return g;
}

float log_interp(float a, float b, float wl1, float L, float wl)
{
    // The logarithm of b / a needs both nodes positive, hence the linear fallback. L must be the
    // nonzero ln(wl2 / wl1).
    if (a <= 1e-30f || b <= 1e-30f) return a + (b - a) * std::log(wl / wl1) / L;
    // Example: a = 0.4 at 0.4 um and b = 0.1 at 0.8 um give p = -2, so 0.6 um yields 0.4 * 1.5^-2,
    // about 0.178.
    const float p = std::log(b / a) / L;
    return std::pow(wl, p) * (a / std::pow(wl1, p));
}

float signed_interp(float a, float b, float wl1, float wl2, float wl)
{
    // A sign change would make the logarithm undefined, and a node near zero would give an extreme
    // exponent. Two negative nodes still take the power law: their ratio is positive and the
    // factor a restores the sign.
    if (std::fabs(a) < 0.001f || std::fabs(b) < 0.001f || a * b < 0.0f)
        return a + (b - a) * (wl - wl1) / (wl2 - wl1);
    const float p = std::log(b / a) / std::log(wl2 / wl1);
    return a * std::pow(wl / wl1, p);
}

namespace {

// Power-law interpolation of the ratio mixed/molecular total transmittance,
// times the interpolated molecular total.
float transmittance(const float* dir_r, const float* dif_r, const float* dir_m, const float* dif_m,
                    int32_t g, float wl1, float L, float wl)
{
    const float tr_a = dir_r[g] + dif_r[g];
    const float tr_b = dir_r[g + 1] + dif_r[g + 1];
    const float tm_a = dir_m[g] + dif_m[g];
    const float tm_b = dir_m[g + 1] + dif_m[g + 1];
    const float t = log_interp(tr_a, tr_b, wl1, L, wl);
    float k = 1.0f;
    if (tr_a > 1e-10f && tr_b > 1e-10f && tm_a > 0.0f && tm_b > 0.0f) {
        // p is the exponent of the mixture/molecular ratio between the nodes, so k equals tm_a /
        // tr_a at wl1 and tm_b / tr_b at the upper node. If the logarithm cannot be formed, the
        // ratio at the lower node is held constant, or 1 is used.
        const float p = std::log((tm_b * tr_a) / (tm_a * tr_b)) / L;
        k = std::pow(wl, p) * ((tm_a / tr_a) / std::pow(wl1, p));
    } else if (tr_a > 0.0f) {
        k = tm_a / tr_a;
    }
    return k * t;
}

void interp_components(const RtState* state, int32_t aerosol_model, float wl, float aod550,
                       float* rho_mix, float* rho_ray, float* t_down, float* t_up, float* s_alb,
                       float* tau_ray, float* tau_aer, float* t_down_dir)
{
    // With a null state these neutral values are the result: no scattering and full transmission.
    // rho_ray and t_down_dir are not touched then, so the caller's initial values stand.
    if (rho_mix) *rho_mix = 0.0f;
    if (t_down) *t_down = 1.0f;
    if (t_up) *t_up = 1.0f;
    if (s_alb) *s_alb = 0.0f;
    if (tau_ray) *tau_ray = 0.0f;
    if (tau_aer) *tau_aer = 0.0f;
    if (!state) return;
    const DiscreteRtResult& d = state->disc;
    const int32_t g = interp_interval(d.wavelength, wl);
    const float wl1 = d.wavelength[g];
    const float L = std::log(d.wavelength[g + 1] / wl1);

    if (rho_mix) *rho_mix = log_interp(d.rho_i[1][g], d.rho_i[1][g + 1], wl1, L, wl);
    if (rho_ray) *rho_ray = log_interp(d.rho_i[0][g], d.rho_i[0][g + 1], wl1, L, wl);
    if (tau_ray) *tau_ray = log_interp(d.tau_ray[g], d.tau_ray[g + 1], wl1, L, wl);
    // Extinction relative to node 7 scales aod550: with aod550 = 0.2 and an interpolated ratio of
    // 1.5 the depth is 0.3. The test on ext[7] prevents a division by zero and leaves the depth at
    // 0.
    if (tau_aer && aerosol_model != AER_NONE && state->aer.ext[7] > 0.0f) {
        const float* e = state->aer.ext;
        *tau_aer = aod550 * log_interp(e[g], e[g + 1], wl1, L, wl) / e[7];
    }
    if (t_down)
        *t_down = transmittance(d.t_down_dir[0], d.t_down_dif[0], d.t_down_dir[1], d.t_down_dif[1],
                                g, wl1, L, wl);
    if (t_up)
        *t_up = transmittance(d.t_up_dir[0], d.t_up_dif[0], d.t_up_dir[1], d.t_up_dif[1], g, wl1, L,
                              wl);
    if (s_alb) *s_alb = log_interp(d.s_alb[1][g], d.s_alb[1][g + 1], wl1, L, wl);
    if (t_down_dir)
        *t_down_dir = log_interp(d.t_down_dir[1][g], d.t_down_dir[1][g + 1], wl1, L, wl);
}

}  // namespace

void sixs_interp_components(const RtState* state, int32_t aerosol_model, float wl, float aod550,
                            float* rho_mix, float* rho_ray, float* t_down, float* t_up,
                            float* s_alb, float* tau_ray, float* tau_aer, float* t_down_dir)
{
    interp_components(state, aerosol_model, wl, aod550, rho_mix, rho_ray, t_down, t_up, s_alb,
                      tau_ray, tau_aer, t_down_dir);
}

void sixs_interp_polar_components(const RtState* state, float wl, float* q_mix, float* u_mix,
                                  float* q_ray, float* u_ray)
{
    if (!state) return;
    const DiscreteRtResult& d = state->disc;
    const int32_t g = interp_interval(d.wavelength, wl);
    const float wl1 = d.wavelength[g];
    const float wl2 = d.wavelength[g + 1];
    // Q and U can have either sign, so they need signed_interp, which takes the upper wavelength
    // itself instead of L.
    if (q_mix) *q_mix = signed_interp(d.rho_q[1][g], d.rho_q[1][g + 1], wl1, wl2, wl);
    if (u_mix) *u_mix = signed_interp(d.rho_u[1][g], d.rho_u[1][g + 1], wl1, wl2, wl);
    if (q_ray) *q_ray = signed_interp(d.rho_q[0][g], d.rho_q[0][g + 1], wl1, wl2, wl);
    if (u_ray) *u_ray = signed_interp(d.rho_u[0][g], d.rho_u[0][g + 1], wl1, wl2, wl);
}

void lut_element_gas(const RtState* state, int32_t alt_code, float wl, float mu_s, float mu_v,
                     float uw, float uo3, LutElementGas* out)
{
    if (!out) return;
    out->sun = sixs_gas_transmittance(state, wl, mu_s, uw, uo3);
    // The three two-path calls differ only in the water column: full, none and half. Ozone stays
    // at uo3 in each of them.
    out->total = sixs_gas_transmittance_total(state, alt_code, wl, mu_s, mu_v, uw, uo3);
    out->dry = sixs_gas_transmittance_total(state, alt_code, wl, mu_s, mu_v, 0.0f, uo3);
    out->half = sixs_gas_transmittance_total(state, alt_code, wl, mu_s, mu_v, 0.5f * uw, uo3);
}

void lut_element_with_gas(const RtState* state, int32_t aerosol, float wl, float aod,
                          int32_t want_dir, int32_t polarised, const LutElementGas& gas,
                          LutElement* out)
{
    if (!out) return;
    float romix = 0.0f, rorayl = 0.0f, t_down = 1.0f, t_up = 1.0f, s = 0.0f, t_dir = 1.0f;
    // Without want_dir t_dir stays 1, so T_down_dir ends up as the gas transmittance of the sun
    // path alone.
    interp_components(state, aerosol, wl, aod, &romix, &rorayl, &t_down, &t_up, &s, nullptr,
                      nullptr, want_dir ? &t_dir : nullptr);
    const float tg_sun = gas.sun;
    const float tg_tot = gas.total;
    const float tg_dry = gas.dry;
    const float tg_half = gas.half;
    // The molecular part is dimmed without water vapour, the remainder with half the column.
    // Example: rorayl 0.10, romix 0.15, dry 0.9 and half 0.8 give 0.09 + 0.04 = 0.13.
    out->R_atm = rorayl * tg_dry + (romix - rorayl) * tg_half;
    out->T_down = t_down * tg_sun;
    // Dividing out the sun path makes T_down * T_up carry the two-path gas transmittance once: sun
    // 0.8 and total 0.6 give T_up a factor of 0.75. The floor avoids dividing by zero in a fully
    // absorbing band.
    out->T_up = t_up * tg_tot / std::max(tg_sun, 1e-20f);
    out->s_alb = s;
    out->T_down_dir = t_dir * tg_sun;
    out->R_atm_q = 0.0f;
    out->R_atm_u = 0.0f;
    if (polarised) {
        float q_mix = 0.0f, u_mix = 0.0f, q_ray = 0.0f, u_ray = 0.0f;
        sixs_interp_polar_components(state, wl, &q_mix, &u_mix, &q_ray, &u_ray);
        // Q and U use the same dry and half-column split as R_atm, so all three are dimmed
        // consistently.
        out->R_atm_q = q_ray * tg_dry + (q_mix - q_ray) * tg_half;
        out->R_atm_u = u_ray * tg_dry + (u_mix - u_ray) * tg_half;
    }
    out->tgas_sun = tg_sun;
    out->tgas_total = tg_tot;
}

void interp_lut_element(const RtState* state, int32_t alt_code, int32_t aerosol, float wl,
                        float aod, float mu_s, float mu_v, float uw, float uo3, int32_t want_dir,
                        int32_t polarised, LutElement* out)
{
    if (!out) return;
    LutElementGas gas{};
    lut_element_gas(state, alt_code, wl, mu_s, mu_v, uw, uo3, &gas);
    lut_element_with_gas(state, aerosol, wl, aod, want_dir, polarised, gas, out);
}
