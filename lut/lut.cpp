// LUT computation: one radiative-transfer run per AOD grid value, combined
// with gas transmittances at every (water vapour, wavelength) pair.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "core/codes.h"
#include "lut/lut.h"
#include "lut/lut_runs.h"
#include "rt/discom.h"
#include "rt/interp.h"

namespace {

// Request checks in their fixed order; 0 when the request can be computed.
int32_t check_request(const LutConfig* config, const LutArrays* arrays, bool no_arrays)
{
    if (config == nullptr || arrays == nullptr)
        return -1;
    if ((config->wl == nullptr && !no_arrays) || config->aod == nullptr || config->h2o == nullptr)
        return -1;
    if ((config->n_wl <= 0 && !no_arrays) || config->n_aod <= 0 || config->n_h2o <= 0)
        return -1;
    if (config->atmosphere < 1 || config->atmosphere > 6)
        return -5;
    if (!std::isfinite(config->surface_pressure) || config->surface_pressure < 0.0f)
        return -5;
    if (config->aerosol == AER_CUSTOM) {
        if (config->polarized)
            return -4;
        if (!(config->mie_r_mode > 0.0f) || !(config->mie_sigma_g > 1.0f))
            return -3;
    }
    if (!no_arrays && (arrays->R_atm == nullptr || arrays->T_down == nullptr ||
                       arrays->T_up == nullptr || arrays->s_alb == nullptr))
        return -1;
    return 0;
}

void fill(float* a, int64_t n, float v)
{
    if (a == nullptr)
        return;
    for (int64_t i = 0; i < n; ++i)
        a[i] = v;
}

void (*lut_progress)(int done, int total) = nullptr;

}  // namespace

void korvex_lut_set_progress(void (*report)(int done, int total)) { lut_progress = report; }

DiscomPointSetup lut_point_setup(const LutConfig& config)
{
    // Geometry and fixed parameters, in single precision.
    DiscomPointSetup setup{};
    setup.atmosphere = config.atmosphere;
    setup.surface_pressure = config.surface_pressure;
    setup.aerosol = config.aerosol;
    setup.mie_r_mode = config.mie_r_mode;
    setup.mie_sigma_g = config.mie_sigma_g;
    setup.mie_n_r = config.mie_n_r;
    setup.mie_n_i = config.mie_n_i;
    setup.mu_s = std::cos(config.sza * PI_F / 180.0f);
    setup.mu_v = std::cos(config.vza * PI_F / 180.0f);
    setup.raa_rad = config.raa * PI_F / 180.0f;
    setup.polarised = config.polarized ? 1 : 0;
    const AltitudePlacement placement = altitude_placement(config.altitude_km);
    setup.alt_code = placement.kind;
    setup.altitude_km = placement.km;
    return setup;
}

int korvex_compute_lut(const LutConfig* config, LutArrays* arrays)
{
    if (arrays == nullptr)
        return -1;
    return lut_compute_runs(config, arrays, nullptr);
}

int lut_compute_runs(const LutConfig* config, LutArrays* arrays, const LutRunHook* hook)
{
    LutArrays none{};
    const int32_t rc = check_request(config, arrays ? arrays : &none, arrays == nullptr);
    if (rc != 0)
        return rc;
    const int64_t n_wl = arrays ? config->n_wl : 0;
    const int64_t n_h2o = config->n_h2o;
    if (arrays) {
        const int64_t n = int64_t(config->n_aod) * n_h2o * n_wl;
        fill(arrays->R_atm, n, 0.0f);
        fill(arrays->T_down, n, 1.0f);
        fill(arrays->T_up, n, 1.0f);
        fill(arrays->s_alb, n, 0.0f);
        fill(arrays->T_down_dir, n, 1.0f);
        fill(arrays->R_atm_q, n, 0.0f);
        fill(arrays->R_atm_u, n, 0.0f);
    }

    DiscomPointSetup setup = lut_point_setup(*config);
    setup.skip_aerosol_only = 1;

    // Seen from space the molecular-only path reflectance is the same for
    // every AOD value: solve it once, on its own, and let each AOD value take
    // it from there.  Below an aircraft the solver's layering carries over
    // from the aerosol runs, so there each AOD value keeps its own.
    const bool share_rayleigh = setup.alt_code == ALT_SATELLITE && std::isfinite(config->aod[0]);
    std::unique_ptr<RtState> rayleigh(share_rayleigh ? new (std::nothrow) RtState{} : nullptr);
    if (rayleigh) {
        DiscomPointSetup ray_setup = setup;
        ray_setup.rayleigh_only = 1;
        float uw_unused = 0.0f;
        float uo3_unused = 0.0f;
        if (discom_run_point(rayleigh.get(), &ray_setup, config->aod[0], &uw_unused, &uo3_unused) == 0)
            setup.rayleigh_from = &rayleigh->disc;
    }

    int32_t failed = 0;
    const int32_t n_aod = config->n_aod;
    int done_points = 0;
    if (lut_progress) lut_progress(0, n_aod);
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < n_aod; ++i) {
        const float aod = config->aod[i];
        // A non-finite AOD has no radiative transfer: that value fails.
        std::unique_ptr<RtState> state(std::isfinite(aod) ? new (std::nothrow) RtState{}
                                                           : nullptr);
        if (!state) {
#pragma omp atomic write
            failed = 1;
            continue;
        }
        float uw_def = 0.0f;
        float uo3_def = 0.0f;
        if (discom_run_point(state.get(), &setup, aod, &uw_def, &uo3_def) != 0) {
#pragma omp atomic write
            failed = 1;
            continue;
        }
        const float uo3 = config->ozone_du > 0.0f ? config->ozone_du : uo3_def;
        for (int64_t j = 0; j < n_h2o && arrays; ++j) {
            const float uw = config->h2o[j] > 0.0f ? config->h2o[j] : uw_def;
            for (int64_t k = 0; k < n_wl; ++k) {
                const int64_t e = (int64_t(i) * n_h2o + j) * n_wl + k;
                LutElement el{};
                interp_lut_element(state.get(), setup.alt_code, config->aerosol, config->wl[k],
                                   aod, setup.mu_s, setup.mu_v, uw, uo3,
                                   arrays->T_down_dir != nullptr, setup.polarised, &el);
                arrays->R_atm[e] = el.R_atm;
                arrays->T_down[e] = el.T_down;
                arrays->T_up[e] = el.T_up;
                arrays->s_alb[e] = el.s_alb;
                if (arrays->T_down_dir) arrays->T_down_dir[e] = el.T_down_dir;
                if (setup.polarised) {
                    if (arrays->R_atm_q) arrays->R_atm_q[e] = el.R_atm_q;
                    if (arrays->R_atm_u) arrays->R_atm_u[e] = el.R_atm_u;
                }
            }
        }
        if (hook && hook->run(hook->context, i, state.get(), &setup, uw_def, uo3_def) != 0) {
#pragma omp atomic write
            failed = 1;
        }
        if (lut_progress) {
#pragma omp critical(korvex_lut_progress)
            lut_progress(++done_points, n_aod);
        }
    }
    return failed ? -2 : 0;
}
