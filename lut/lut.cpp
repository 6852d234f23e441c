// LUT computation: one radiative-transfer run per AOD grid value, combined
// with gas transmittances at every (water vapour, wavelength) pair.
#include "lut/lut.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/codes.h"
#include "lut/lut_runs.h"
#include "rt/atmosphere.h"
#include "rt/discom.h"
#include "rt/gas_abs.h"
#include "rt/interp.h"
#include "rt/pressure.h"
#include "rt/rt_state.h"

namespace {

// Request checks in their fixed order; 0 when the request can be computed.
int32_t check_request(const LutConfig* config, const LutArrays* arrays, bool no_arrays)
{
    if (config == nullptr || arrays == nullptr) return -1;
    if ((config->wl == nullptr && !no_arrays) || config->aod == nullptr || config->h2o == nullptr)
        return -1;
    if ((config->n_wl <= 0 && !no_arrays) || config->n_aod <= 0 || config->n_h2o <= 0) return -1;
    if (config->atmosphere < 1 || config->atmosphere > 6) return -5;
    if (!std::isfinite(config->surface_pressure) || config->surface_pressure < 0.0f) return -5;
    if (config->aerosol == AER_CUSTOM) {
        if (config->polarized) return -4;
        if (!(config->mie_r_mode > 0.0f) || !(config->mie_sigma_g > 1.0f)) return -3;
    }
    if (!no_arrays && (arrays->R_atm == nullptr || arrays->T_down == nullptr ||
                       arrays->T_up == nullptr || arrays->s_alb == nullptr))
        return -1;
    return 0;
}

void fill(float* a, int64_t n, float v)
{
    if (a == nullptr) return;
    for (int64_t i = 0; i < n; ++i) a[i] = v;
}

// LUT progress is reported every 5 percent.
constexpr int PROGRESS_STEP = 5;

}  // namespace

float lut_h2o_model_factor(const LutConfig& config)
{
    if (!config.h2o_above_ground || !(config.surface_pressure > 0.0f)) return 1.0f;
    if (config.atmosphere != ATM_US62) return 1.0f;
    auto st = std::make_unique<RtState>();
    sixs_init_atmosphere(st.get(), config.atmosphere);
    float full = 0.0f, cut = 0.0f, o3 = 0.0f;
    sixs_gas_profile_columns(st.get(), &full, &o3);
    if (sixs_pressure_checked(st.get(), config.surface_pressure) != 0) return 1.0f;
    sixs_gas_profile_columns(st.get(), &cut, &o3);
    if (!(cut > 0.0f) || !(full > 0.0f)) return 1.0f;
    return static_cast<float>(static_cast<double>(full) / static_cast<double>(cut));
}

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
    if (arrays == nullptr) return -1;
    return lut_compute_runs(config, arrays, nullptr);
}

namespace {

// One AOD value of the request: its prepared state, which gathers the
// results of its wavelengths, and the arguments of their runs.
struct AodRun {
    std::unique_ptr<RtState> state;
    DiscomArgs args{};
    float uw_def = 0.0f;
    float uo3_def = 0.0f;
    bool ok = false;
};

// Discrete wavelength j of `from` into `to`.
void take_wavelength(const DiscreteRtResult& from, int32_t j, DiscreteRtResult& to)
{
    for (int r = 0; r < 3; ++r) {
        to.rho_i[r][j] = from.rho_i[r][j];
        to.rho_q[r][j] = from.rho_q[r][j];
        to.rho_u[r][j] = from.rho_u[r][j];
        to.t_down_dir[r][j] = from.t_down_dir[r][j];
        to.t_down_dif[r][j] = from.t_down_dif[r][j];
        to.t_up_dir[r][j] = from.t_up_dir[r][j];
        to.t_up_dif[r][j] = from.t_up_dif[r][j];
        to.s_alb[r][j] = from.s_alb[r][j];
    }
    to.wavelength[j] = from.wavelength[j];
    to.tau_ray[j] = from.tau_ray[j];
    to.tau_ray_below[j] = from.tau_ray_below[j];
}

}  // namespace

int lut_compute_runs(const LutConfig* config, LutArrays* arrays, const LutRunHook* hook)
{
    LutArrays none{};
    const int32_t rc = check_request(config, arrays ? arrays : &none, arrays == nullptr);
    if (rc != 0) return rc;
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

    const Progress progress = config->progress;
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
        if (discom_run_point(rayleigh.get(), &ray_setup, config->aod[0], &uw_unused, &uo3_unused) ==
            0)
            setup.rayleigh_from = &rayleigh->disc;
    }

    int32_t failed = 0;
    const int32_t n_aod = config->n_aod;
    std::vector<AodRun> runs(static_cast<size_t>(n_aod));
    // Progress in AOD points: the wavelengths of one point's worth of tasks.
    int done_tasks = 0;
    if (progress.report) progress.report(0, n_aod, PROGRESS_STEP, progress.data);

        // Each AOD value's prepared state: profiles, gas columns, aerosol optics.
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < n_aod; ++i) {
        AodRun& run = runs[static_cast<size_t>(i)];
        const float aod = config->aod[i];
        // A non-finite AOD has no radiative transfer: that value fails.
        run.state.reset(std::isfinite(aod) ? new (std::nothrow) RtState{} : nullptr);
        run.ok = run.state && discom_point_prepare(run.state.get(), &setup, aod, &run.uw_def,
                                                   &run.uo3_def, &run.args) == 0;
    }

    // The discrete wavelengths of all AOD values as one pool of tasks, each
    // on its own copy of its value's prepared state; every task writes its
    // own wavelength of its own value, so the result does not depend on the
    // number of threads or the order the tasks run in.
    const int32_t n_tasks = n_aod * N_DISC;
    std::vector<uint8_t> task_failed(static_cast<size_t>(n_tasks), 0);
#pragma omp parallel
    {
        std::unique_ptr<RtState> copy(new (std::nothrow) RtState{});
        DiscomWork work;
        // The AOD values of one wavelength share its aerosol kernels.
        work.ospol.kernels.enabled = n_aod > 1;
#pragma omp for schedule(dynamic, 1)
        for (int32_t t = 0; t < n_tasks; ++t) {
            // Wavelength-major: the tasks a thread takes in a row mostly
            // share a wavelength, so its solver reuses the aerosol kernels.
            const int32_t i = t % n_aod;
            const int32_t j = t / n_aod;
            AodRun& run = runs[static_cast<size_t>(i)];
            if (!run.ok) continue;
            const size_t task = static_cast<size_t>(i) * N_DISC + static_cast<size_t>(j);
            if (!copy) {
                task_failed[task] = 1;
                continue;
            }
            *copy = *run.state;
            if (discom_wavelengths(copy.get(), &run.args, j, 1, &work) != 0 || copy->rt_error)
                task_failed[task] = 1;
            take_wavelength(copy->disc, j, run.state->disc);
            if (progress.report) {
#pragma omp critical(korvex_lut_progress)
                {
                    ++done_tasks;
                    if (done_tasks % N_DISC == 0 && done_tasks / N_DISC < n_aod)
                        progress.report(done_tasks / N_DISC, n_aod, PROGRESS_STEP, progress.data);
                }
            }
        }
    }

    // The gas transmittances of every (water vapour, wavelength) element
    // do not depend on the AOD: they come from the first prepared value and
    // serve them all.
    const AodRun* first = nullptr;
    for (const AodRun& run : runs)
        if (run.ok && first == nullptr) first = &run;
    std::vector<LutElementGas> gas;
    if (arrays && first) {
        try {
            gas.resize(static_cast<size_t>(n_h2o * n_wl));
        } catch (const std::bad_alloc&) {
            return -2;
        }
        const float uo3 = config->ozone_du > 0.0f ? config->ozone_du : first->uo3_def;
        const float h2o_factor = lut_h2o_model_factor(*config);
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t j = 0; j < n_h2o; ++j) {
            const float uw = lut_h2o_model_amount(config->h2o[j], h2o_factor, first->uw_def);
            for (int64_t k = 0; k < n_wl; ++k)
                lut_element_gas(first->state.get(), setup.alt_code, config->wl[k], setup.mu_s,
                                setup.mu_v, uw, uo3, &gas[static_cast<size_t>(j * n_wl + k)]);
        }
    }

#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < n_aod; ++i) {
        AodRun& run = runs[static_cast<size_t>(i)];
        bool ok = run.ok;
        for (int32_t j = 0; j < N_DISC; ++j)
            ok = ok && !task_failed[static_cast<size_t>(i * N_DISC + j)];
        if (!ok) {
#pragma omp atomic write
            failed = 1;
            continue;
        }
        const float aod = config->aod[i];
        const RtState* state = run.state.get();
        for (int64_t j = 0; j < n_h2o && arrays; ++j) {
            for (int64_t k = 0; k < n_wl; ++k) {
                const int64_t e = (int64_t(i) * n_h2o + j) * n_wl + k;
                LutElement el{};
                lut_element_with_gas(state, config->aerosol, config->wl[k], aod,
                                     arrays->T_down_dir != nullptr, setup.polarised,
                                     gas[static_cast<size_t>(j * n_wl + k)], &el);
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
        if (hook && hook->run(hook->context, i, state, &setup, run.uw_def, run.uo3_def) != 0) {
#pragma omp atomic write
            failed = 1;
        }
    }
    if (progress.report) progress.report(n_aod, n_aod, PROGRESS_STEP, progress.data);
    return failed ? -2 : 0;
}
