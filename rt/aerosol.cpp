// Built-in aerosol models: extinction and single-scattering albedo of the
// standard mixtures and of the background desert model.
#include "rt/aerosol.h"

#include <cstring>

#include "rt/aerosol_tables.h"

namespace {

// Component c has the same position here, in aerosol_component_vi and in the columns of
// aerosol_std_mix; reordering one list alone would mix the wrong data.
const float* const component_ext[4] = {aerosol_dust_ext, aerosol_wate_ext, aerosol_ocea_ext,
                                       aerosol_soot_ext};
const float* const component_sca[4] = {aerosol_dust_sca, aerosol_wate_sca, aerosol_ocea_sca,
                                       aerosol_soot_sca};

}  // namespace

int32_t aerosol_mix_row(int32_t model)
{
    if (model == AER_MARITIME) return 1;
    if (model == AER_URBAN) return 2;
    return 0;
}

void aerosol_number_fractions(int32_t model, double f[4])
{
    const float* mix = aerosol_std_mix[aerosol_mix_row(model)];
    double n[4];
    double total = 0.0;
    for (int c = 0; c < 4; ++c) {
        // A volume share divided by the volume per particle gives a relative particle count; zero
        // shares skip the division.
        n[c] = (mix[c] > 0.0f) ? static_cast<double>(mix[c]) / aerosol_component_vi[c] : 0.0;
        total += n[c];
    }
    // With no component present the fractions come out as 0 instead of 0/0.
    if (total == 0.0) total = 1.0;
    for (int c = 0; c < 4; ++c) f[c] = n[c] / total;
}

void sixs_aerosol_init(RtState* st, int32_t model, float aod)
{
    if (!st) return;
    AerosolOptics& ao = st->aer;
    // The negated test also catches a NaN aod. It runs before the AER_CUSTOM return, so a custom
    // record is cleared too when aod is not positive.
    if (model == AER_NONE || !(aod > 0.0f)) {
        std::memset(&ao, 0, sizeof ao);
        ao.ext[7] = 1.0f;
        return;
    }
    if (model == AER_CUSTOM) return;

    if (model == AER_DESERT) {
        for (int j = 0; j < N_DISC; ++j) {
            ao.ext[j] = aerosol_bdm_ext[j] / aerosol_bdm_ext[7];
            ao.ssa[j] =
                (aerosol_bdm_ext[j] > 0.0f) ? aerosol_bdm_sca[j] / aerosol_bdm_ext[j] : 0.0f;
        }
        return;
    }

    double f[4];
    aerosol_number_fractions(model, f);
    float e550 = 0.0f;
    for (int c = 0; c < 4; ++c)
        if (f[c] != 0.0) e550 += static_cast<float>(f[c] * component_ext[c][7]);
    // Scaling by the mixture's extinction at index 7 makes ext[7] 1. With sums of 2 there and e =
    // 1, s = 0.8 at j, ext[j] is 0.5 and ssa[j] 0.8.
    const float scale = (e550 > 0.0f) ? 1.0f / e550 : 1.0f;
    for (int j = 0; j < N_DISC; ++j) {
        float e = 0.0f;
        float s = 0.0f;
        for (int c = 0; c < 4; ++c) {
            if (f[c] == 0.0) continue;
            e += static_cast<float>(f[c] * component_ext[c][j]);
            s += static_cast<float>(f[c] * component_sca[c][j]);
        }
        ao.ext[j] = scale * e;
        ao.ssa[j] = (scale * e > 0.0f) ? s / e : 0.0f;
    }
}
