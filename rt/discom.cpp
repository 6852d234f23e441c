// The radiative transfer at the discrete wavelengths for one AOD value, and
// the chain that prepares the state for it.
#include "rt/discom.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "rt/aerosol.h"
#include "rt/aerosol_tables.h"
#include "rt/atmosphere.h"
#include "rt/gas_abs.h"
#include "rt/gauss.h"
#include "rt/mie.h"
#include "rt/ospol.h"
#include "rt/ospol_internal.h"
#include "rt/rayleigh.h"
#include "rt/rt.h"
#include "rt/scatra.h"
#include "rt/trunca.h"

// Wavelengths in micrometres. The index j is shared with the aerosol tables, state->aer and
// state->disc, so order and length must stay in step with them; j = 7 is 0.55.
const float wldisc[N_DISC] = {0.35f, 0.40f,  0.412f, 0.443f, 0.47f,  0.488f, 0.515f,
                              0.55f, 0.59f,  0.633f, 0.67f,  0.694f, 0.76f,  0.86f,
                              1.24f, 1.536f, 1.65f,  1.95f,  2.25f,  3.75f};

// The component order here and in the three tables below must match the columns of aerosol_std_mix
// and the entries of aerosol_component_vi, which are read with the same index i.
const float* const comp_sca_d[4] = {aerosol_dust_sca, aerosol_wate_sca, aerosol_ocea_sca,
                                    aerosol_soot_sca};
// Indexed [component][wavelength][angle]; each entry points to rows of N_QUAD angles.
const float (*const comp_pha_d[4])[N_QUAD] = {aerosol_dust_pha, aerosol_wate_pha, aerosol_ocea_pha,
                                              aerosol_soot_pha};
const float (*const comp_qha_d[4])[N_QUAD] = {aerosol_dust_qha, aerosol_wate_qha, aerosol_ocea_qha,
                                              aerosol_soot_qha};
const float (*const comp_uha_d[4])[N_QUAD] = {aerosol_dust_uha, aerosol_wate_uha, aerosol_ocea_uha,
                                              aerosol_soot_uha};

// Fills state->phase for wavelength j by copying a tabulated or Mie matrix, or by averaging the
// four components weighted by their scattering. The first nq entries are cleared beforehand, so a
// model without aerosol or with a vanishing mixture leaves zeros.
void set_aerosol_phase_matrix(RtState* state, int32_t aerosol_model, int32_t j)
{
    if (!state || j < 0 || j >= N_DISC) return;
    PhaseMatrix& ph = state->phase;
    // An n_quad outside 1..N_QUAD falls back to N_QUAD, which keeps the loops inside the arrays.
    const int32_t nq = (state->n_quad > 0 && state->n_quad <= N_QUAD) ? state->n_quad : N_QUAD;
    for (int32_t k = 0; k < nq; ++k) {
        ph.pha[k] = 0.0f;
        ph.qha[k] = 0.0f;
        ph.uha[k] = 0.0f;
    }
    if (aerosol_model == AER_NONE) return;
    if (aerosol_model == AER_DESERT) {
        for (int32_t k = 0; k < nq; ++k) {
            ph.pha[k] = aerosol_bdm_pha[j][k];
            ph.qha[k] = aerosol_bdm_qha[j][k];
            ph.uha[k] = aerosol_bdm_uha[j][k];
        }
        return;
    }
    if (aerosol_model == AER_CUSTOM) {
        // Only pha is supplied for the custom model; qha and uha keep the zeros written above.
        for (int32_t k = 0; k < nq; ++k) ph.pha[k] = state->aer.mie_phase[j][k];
        return;
    }
    const int32_t r = aerosol_mix_row(aerosol_model);
    double sum = 0.0;
    for (int32_t i = 0; i < 4; ++i) {
        const double c = aerosol_std_mix[r][i];
        // Shares are divided by aerosol_component_vi and later normalised by sum. Shares of 0.5
        // and 0.5 with divisors 1 and 4 give 0.5 and 0.125, so the normalised shares are 0.8 and
        // 0.2.
        if (c > 0.0) sum += c / double(aerosol_component_vi[i]);
    }
    if (sum < 1e-10) return;
    double total = 0.0;
    for (int32_t i = 0; i < 4; ++i) {
        const double c = aerosol_std_mix[r][i];
        if (c > 0.0)
            total += double(comp_sca_d[i][j]) * (c / double(aerosol_component_vi[i]) / sum);
    }
    // total is the divisor of the weights below, so a mixture that hardly scatters returns with
    // the cleared matrix.
    if (total < 1e-10) return;
    for (int32_t i = 0; i < 4; ++i) {
        const double c = aerosol_std_mix[r][i];
        if (!(c > 0.0)) continue;
        // The weights add up to 1. Normalised shares 0.8 and 0.2 with scattering 1 and 2 give
        // total = 1.2 and weights 2/3 and 1/3.
        const double wi =
            double(comp_sca_d[i][j]) * (c / double(aerosol_component_vi[i]) / sum) / total;
        const float* p = comp_pha_d[i][j];
        const float* q = comp_qha_d[i][j];
        const float* u = comp_uha_d[i][j];
        for (int32_t k = 0; k < nq; ++k) {
            ph.pha[k] = float(ph.pha[k] + wi * p[k]);
            ph.qha[k] = float(ph.qha[k] + wi * q[k]);
            ph.uha[k] = float(ph.uha[k] + wi * u[k]);
        }
    }
}

namespace {

// Sizes and zeroes the work arrays, then sets up the directions, which depend on geometry but not
// on wavelength, so one call serves a whole run. Callers check np >= 1 first, as rp[0] is written.
// Returns -1 if memory runs out.
int32_t discom_work_init(DiscomWork& w, const DiscomArgs& a)
{
    // One entry for each direction -mu..mu, including 0.
    const int32_t nd = 2 * a.mu + 1;
    try {
        w.rm.assign(size_t(nd), 0.0f);
        w.gb.assign(size_t(nd), 0.0f);
        w.rp.assign(size_t(a.np), 0.0f);
        w.xl.assign(size_t(nd) * a.np, 0.0f);
        // The Q and U arrays are needed by the polarised solver alone, so a scalar run does not
        // allocate them.
        if (a.polarised) {
            w.xq.assign(size_t(nd) * a.np, 0.0f);
            w.xu.assign(size_t(nd) * a.np, 0.0f);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    setup_rm_gb(a.mu_s, a.mu_v, a.mu, w.rm.data(), w.gb.data());
    w.rp[0] = a.raa_rad;
    return 0;
}

// Discrete wavelength j: its phase matrix, path reflectances and scattering
// terms into state->disc at j.
void discom_wavelength(RtState* state, DiscomWork& w, const DiscomArgs& a, int32_t j)
{
    DiscreteRtResult& d = state->disc;
    const float mu_s = a.mu_s;
    // One path-radiance run on cleared arrays: I, Q, U at the sensor over mu_s.
    auto path = [&](float ta, float tr, float piz, float tap, float trp, float out[3]) {
        std::fill(w.xl.begin(), w.xl.end(), 0.0f);
        if (a.polarised) {
            std::fill(w.xq.begin(), w.xq.end(), 0.0f);
            std::fill(w.xu.begin(), w.xu.end(), 0.0f);
            ospol_run(state, {ta, tr, piz, tap, trp, a.z_s}, a.nt,
                      {a.raa_rad, a.mu, a.np, w.rm.data(), w.gb.data(), w.rp.data()},
                      {w.xl.data(), w.xq.data(), w.xu.data()}, w.ospol);
            out[0] = w.xl[0] / mu_s;
            out[1] = w.xq[0] / mu_s;
            out[2] = w.xu[0] / mu_s;
        } else {
            sixs_os(state, {ta, tr, piz, tap, trp, a.z_s}, a.nt,
                    {a.raa_rad, a.mu, a.np, w.rm.data(), w.gb.data(), w.rp.data()}, w.xl.data());
            out[0] = w.xl[0] / mu_s;
            out[1] = 0.0f;
            out[2] = 0.0f;
        }
    };

    d.wavelength[j] = wldisc[j];
    const float wl = wldisc[j];
    float tr = 0.0f;
    // A fixed molecular depth is used unchanged at every wavelength.
    if (state->tau_ray_fixed)
        tr = state->tau_ray_value;
    else
        sixs_odrayl(state, wl, &tr);
    // Molecular depth between ground and sensor: all of tr from a satellite, none at the ground,
    // and the share ftray from an aircraft, so tr = 0.1 with ftray = 0.7 gives 0.07.
    float trp;
    if (a.alt_code == ALT_SATELLITE)
        trp = tr;
    else if (a.alt_code == ALT_GROUND)
        trp = 0.0f;
    else
        trp = tr * a.ftray;
    d.tau_ray[j] = tr;
    d.tau_ray_below[j] = trp;

    // Aerosol depth at wavelength j before truncation, kept apart from ta because the 1e-6 test
    // further down uses it. ext[j] = 1.5 with aod550 = 0.2 gives 0.3.
    const float tau_aer550 = state->aer.ext[j] * a.aod550;
    float ta = tau_aer550;
    float tap = state->aer.ext[j] * a.aod550_below;
    float piz = state->aer.ssa[j];
    if (a.aerosol_model != AER_NONE) {
        // The matrix for this j has to be in state->phase before the truncation, which yields the
        // fraction coeff removed from the forward peak.
        set_aerosol_phase_matrix(state, a.aerosol_model, j);
        float coeff = 0.0f;
        sixs_trunca(state, a.polarised, &coeff);
        // Rescales depth and albedo so that the absorption depth stays the same. With coeff = 0.4
        // and piz = 0.9, e = 0.64: a depth of 0.5 becomes 0.32 and piz 0.844, and absorption is
        // 0.05 both before and after.
        const float e = 1.0f - coeff * piz;
        ta = e * ta;
        tap = e * tap;
        // Skipped when e is near 0, which needs coeff and piz both near 1; piz then keeps its
        // value.
        if (std::fabs(e) > 1e-10f) piz = (1.0f - coeff) * piz / e;
    } else {
        // No phase matrix: the path reflectance ignores aerosol, but the
        // depth ext[j] * aod550 (aod550 at 0.55 um, where the record keeps
        // unit extinction with ssa 0) still reaches the transmittances.
        const int32_t nl = state->n_quad - 3;
        for (int32_t l = 0; l <= nl && l < N_COEF; ++l) state->phase.beta_coef[l] = 0.0f;
        state->phase.beta_coef[0] = 1.0f;
        state->phase.beta_coef[2] = 0.1f;
    }

    float ray[3] = {0.0f, 0.0f, 0.0f};
    float mix[3] = {0.0f, 0.0f, 0.0f};
    float aer[3] = {0.0f, 0.0f, 0.0f};
    // At the ground there is no path below the sensor, so the path reflectances stay 0; the
    // transmittances are still computed below.
    if (a.alt_code != ALT_GROUND) {
        // The molecular-only path depends on no AOD: a table run solves it
        // once and hands it to the other AOD values.
        if (a.rayleigh_from != nullptr) {
            // Row 0 of the earlier result must already hold this j for the same geometry and
            // molecular atmosphere, as nothing here checks it.
            ray[0] = a.rayleigh_from->rho_i[0][j];
            ray[1] = a.rayleigh_from->rho_q[0][j];
            ray[2] = a.rayleigh_from->rho_u[0][j];
        } else {
            // Zero aerosol depths leave molecules as the only scatterers.
            path(0.0f, tr, piz, 0.0f, trp, ray);
        }
        // Without aerosol the mixture equals the molecular path, so it is copied and no second
        // solver run is made.
        if (a.rayleigh_only) {
            for (int c = 0; c < 3; ++c) mix[c] = ray[c];
        } else if (a.aerosol_model != AER_NONE && tau_aer550 > 1e-6f) {
            // When the aerosol-only run is skipped, row 2 of the reflectances is written as 0.
            if (!a.skip_aerosol_only) path(ta, 0.0f, piz, tap, 0.0f, aer);
            path(ta, tr, piz, tap, trp, mix);
        } else {
            for (int c = 0; c < 3; ++c) mix[c] = ray[c];
        }
    }
    d.rho_i[0][j] = ray[0];
    d.rho_i[1][j] = mix[0];
    d.rho_i[2][j] = aer[0];
    d.rho_q[0][j] = ray[1];
    d.rho_q[1][j] = mix[1];
    d.rho_q[2][j] = aer[1];
    d.rho_u[0][j] = ray[2];
    d.rho_u[1][j] = mix[2];
    d.rho_u[2][j] = aer[2];
    // Leaves before the scattering terms, so a molecular-only run does not write the
    // transmittances and spherical albedos at j.
    if (a.rayleigh_only) return;

    // Takes the truncated ta, tap and piz, consistent with the path runs above. The last argument
    // says whether the aerosol-only set is wanted.
    const ScatteringSets sets =
        sixs_scatra(state, ta, tap, tr, trp, piz, a.z_s, a.nt, a.mu, w.rm.data(), w.gb.data(), mu_s,
                    a.mu_v, !a.skip_aerosol_only);
    // Rows of the discrete results: 0 molecules, 1 mixture, 2 aerosol.
    const ScatteringTerms* rows[3] = {&sets.molecular, &sets.mixed, &sets.aerosol};
    for (int r = 0; r < 3; ++r) {
        d.t_down_dir[r][j] = rows[r]->down_dir;
        d.t_down_dif[r][j] = rows[r]->down_dif;
        d.t_up_dir[r][j] = rows[r]->up_dir;
        d.t_up_dif[r][j] = rows[r]->up_dif;
        d.s_alb[r][j] = rows[r]->sph_alb;
    }
}

}  // namespace

// Runs all discrete wavelengths on a state whose atmosphere and aerosol are already prepared, and
// writes state->disc. Returns -1 for bad arguments or lack of memory; state->rt_error is left for
// the caller to examine.
int32_t sixs_discom(RtState* state, const DiscomArgs& args)
{
    if (!state || args.mu < 2 || args.np < 1 || args.nt < 1) return -1;
    // The polarised solver keeps its working storage across the runs.
    DiscomWork work;
    if (discom_work_init(work, args) != 0) return -1;
    for (int32_t j = 0; j < N_DISC; ++j) discom_wavelength(state, work, args, j);
    return 0;
}

// Runs part of the wavelength list, so a caller can split the work. j_first must be >= 0; the
// upper end is clipped, so j_first = 18 with j_count = 5 runs 18 and 19.
int32_t discom_wavelengths(RtState* state, const DiscomArgs* args, int32_t j_first, int32_t j_count,
                           DiscomWork* work)
{
    if (!state || !args || args->mu < 2 || args->np < 1 || args->nt < 1) return -1;
    DiscomWork own;
    // A work object passed in is initialised again on each call but can reuse its storage; with
    // null a local one is used.
    DiscomWork& w = work ? *work : own;
    if (discom_work_init(w, *args) != 0) return -1;
    for (int32_t j = j_first; j < j_first + j_count && j < N_DISC; ++j)
        discom_wavelength(state, w, *args, j);
    return 0;
}

// Builds the state and the arguments for one AOD value, in an order that matters: profile,
// pressure changes, gas columns, then aerosol. Returns -1 for a null pointer, -2 if the surface
// pressure step fails and -3 if the aircraft level fails; on failure args is not written.
int32_t discom_point_prepare(RtState* state, const DiscomPointSetup* setup, float aod,
                             float* uw_def, float* uo3_def, DiscomArgs* args)
{
    if (!state || !setup || !args) return -1;
    state->n_quad = N_QUAD;
    state->max_order = 20;
    state->rt_error = 0;
    sixs_init_atmosphere(state, setup->atmosphere);
    // Has to follow sixs_init_atmosphere, which resets depol to 0.0279.
    if (setup->fixed_depol) state->depol = setup->depol;
    state->tau_ray_fixed = setup->fixed_tau_ray ? 1 : 0;
    state->tau_ray_value = setup->fixed_tau_ray ? setup->tau_ray : 0.0f;

    // A pressure of 0 or less means the model's own surface pressure is kept. The adjustment comes
    // before the aircraft step, so that step sees the adjusted profile.
    if (setup->surface_pressure > 0.0f &&
        sixs_pressure_checked(state, setup->surface_pressure) != 0)
        return -2;
    if (setup->alt_code == ALT_AIRCRAFT && sixs_presplane(state, setup->altitude_km) != 0)
        return -3;

    float uw = 0.0f;
    float uo3 = 0.0f;
    sixs_gas_profile_columns(state, &uw, &uo3);
    // For us62 the fixed column constants replace the integrated values.
    if (setup->atmosphere == ATM_US62) {
        uw = us62_h2o_column;
        uo3 = us62_ozone_du;
    }
    if (uw_def) *uw_def = uw;
    if (uo3_def) *uo3_def = uo3;

    // The Mie run precedes sixs_aerosol_init and is made only for a custom aerosol with a positive
    // mode radius and a width above 1.
    if (setup->aerosol == AER_CUSTOM && setup->mie_r_mode > 0.0 && setup->mie_sigma_g > 1.0)
        sixs_mie_init(state, setup->mie_r_mode, setup->mie_sigma_g, setup->mie_n_r, setup->mie_n_i);
    sixs_aerosol_init(state, setup->aerosol, aod);

    // Both stay 0 for a sensor at the ground.
    float ftray = 0.0f;
    float aod_p = 0.0f;
    if (setup->alt_code == ALT_SATELLITE) {
        ftray = 1.0f;
        aod_p = aod;
    } else if (setup->alt_code == ALT_AIRCRAFT) {
        ftray = state->ftray;
        // Share of the aerosol below the aircraft, for an exponential profile with a 2 km scale
        // height: at 2 km it is 1 - 1/e = 0.632, so an AOD of 0.3 gives 0.19.
        aod_p = aod * (1.0f - std::exp(-setup->altitude_km / 2.0f));
    }
    *args = DiscomArgs{setup->alt_code,
                       setup->aerosol,
                       setup->mu_s,
                       setup->mu_v,
                       aod,
                       aod_p,
                       setup->altitude_km,
                       setup->raa_rad,
                       30,
                       25,
                       1,
                       ftray,
                       setup->polarised,
                       setup->skip_aerosol_only,
                       setup->rayleigh_only,
                       setup->rayleigh_from};
    return 0;
}

// Prepares the state and runs every wavelength for one AOD value. Preparation errors -1 to -3 are
// passed on, and -4 reports a solver error.
int32_t discom_run_point(RtState* state, const DiscomPointSetup* setup, float aod, float* uw_def,
                         float* uo3_def)
{
    if (!state || !setup) return -1;
    DiscomArgs args{};
    const int32_t rc = discom_point_prepare(state, setup, aod, uw_def, uo3_def, &args);
    if (rc != 0) return rc;
    if (discom_wavelengths(state, &args, 0, N_DISC, nullptr) != 0) return -1;
    // The flag was cleared during preparation, so a nonzero value belongs to this point.
    // state->disc has been written by then and must not be used after -4.
    if (state->rt_error) return -4;
    return 0;
}
