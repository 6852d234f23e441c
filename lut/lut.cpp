// LUT computation: one radiative-transfer run per AOD grid value, combined
// with gas transmittances at every (water vapour, wavelength) pair.
#include <cmath>
#include <cstdint>

#include "lut/lut.h"

namespace {

// Request checks in their fixed order; 0 when the request can be computed.
int32_t check_request(const LutConfig* config, const LutArrays* arrays)
{
    if (config == nullptr || arrays == nullptr)
        return -1;
    if (config->wl == nullptr || config->aod == nullptr || config->h2o == nullptr)
        return -1;
    if (config->n_wl <= 0 || config->n_aod <= 0 || config->n_h2o <= 0)
        return -1;
    if (config->atmosphere < 1 || config->atmosphere > 6)
        return -5;
    if (!std::isfinite(config->surface_pressure) || config->surface_pressure < 0.0f)
        return -5;
    if (config->aerosol == 9) {
        if (config->polarized)
            return -4;
        if (!(config->mie_r_mode > 0.0f) || !(config->mie_sigma_g > 1.0f))
            return -3;
    }
    if (arrays->R_atm == nullptr || arrays->T_down == nullptr || arrays->T_up == nullptr ||
        arrays->s_alb == nullptr)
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

}  // namespace

// Unfinished: checks and initial values only; the radiative transfer follows.
int korvex_compute_lut(const LutConfig* config, LutArrays* arrays)
{
    const int32_t rc = check_request(config, arrays);
    if (rc != 0)
        return rc;
    const int64_t n = int64_t(config->n_aod) * config->n_h2o * config->n_wl;
    fill(arrays->R_atm, n, 0.0f);
    fill(arrays->T_down, n, 1.0f);
    fill(arrays->T_up, n, 1.0f);
    fill(arrays->s_alb, n, 0.0f);
    fill(arrays->T_down_dir, n, 1.0f);
    fill(arrays->R_atm_q, n, 0.0f);
    fill(arrays->R_atm_u, n, 0.0f);
    return 0;
}
