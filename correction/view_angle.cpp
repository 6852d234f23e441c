// Per-pixel view zenith: the scene state at a few view zeniths beside the
// LUT, interpolated per pixel.
#include "correction/view_angle.h"

#include <algorithm>
#include <cmath>

#include "lut/lut.h"

int view_table_build(const LutConfig* config, float aod, float h2o, float vza_lo, float vza_hi,
                     int nodes, ViewTable* table)
{
    const float lo = std::min(vza_lo, config->vza);
    const float hi = std::max(vza_hi, config->vza);
    const int n = hi > lo ? std::max(nodes, 2) : 1;
    const int n_wl = config->n_wl;
    table->vza.resize(static_cast<size_t>(n));
    table->n_wl = n_wl;
    table->R_atm.assign(static_cast<size_t>(n) * n_wl, 0.0f);
    table->T_up.assign(static_cast<size_t>(n) * n_wl, 1.0f);
    std::vector<float> Td(static_cast<size_t>(n_wl)), S(static_cast<size_t>(n_wl));
    for (int k = 0; k < n; ++k) {
        const float v =
            n == 1 ? lo : lo + (hi - lo) * static_cast<float>(k) / static_cast<float>(n - 1);
        table->vza[static_cast<size_t>(k)] = v;
        LutConfig c = *config;
        c.vza = v;
        c.aod = &aod;
        c.n_aod = 1;
        c.h2o = &h2o;
        c.n_h2o = 1;
        c.polarized = 0;  // the view-zenith change of the path, not its polarisation
        LutArrays a{};
        a.R_atm = table->R_atm.data() + static_cast<size_t>(k) * n_wl;
        a.T_up = table->T_up.data() + static_cast<size_t>(k) * n_wl;
        a.T_down = Td.data();
        a.s_alb = S.data();
        const int rc = korvex_compute_lut(&c, &a);
        if (rc != 0) return rc;
    }
    return 0;
}

namespace {

float at_zenith(const float* nodes, const float* values, int n, float v)
{
    if (n <= 1 || v <= nodes[0]) return values[0];
    if (v >= nodes[n - 1]) return values[n - 1];
    int k = 0;
    while (k < n - 2 && v > nodes[k + 1]) ++k;
    const float t = (v - nodes[k]) / (nodes[k + 1] - nodes[k]);
    return values[k] + t * (values[k + 1] - values[k]);
}

}  // namespace

void view_adjust(const float* vza_nodes, const float* R_nodes, const float* Tu_nodes, int n,
                 float vza_lut, float vza, float* R_atm, float* T_up)
{
    if (n <= 0 || !std::isfinite(vza) || vza == vza_lut) return;
    const float tu_ref = at_zenith(vza_nodes, Tu_nodes, n, vza_lut);
    *R_atm += at_zenith(vza_nodes, R_nodes, n, vza) - at_zenith(vza_nodes, R_nodes, n, vza_lut);
    if (tu_ref > 0.0f) *T_up *= at_zenith(vza_nodes, Tu_nodes, n, vza) / tu_ref;
}
