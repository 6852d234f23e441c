// Loading of the six built-in standard atmospheres.
#include "rt/atmosphere.h"

#include <cstring>

#include "rt/atmosphere_tables.h"

namespace {

// Borrowed pointers to one model's built-in profiles; nothing here owns or copies them, and the
// array lengths are lost.
struct AtmosphereTable {
    const float* z;
    const float* p;
    const float* t;
    const float* wh;
    const float* wo;
};

AtmosphereTable atmosphere_table(int32_t model)
{
    switch (model) {
        case ATM_MIDSUM:
            return {zms, pms, tms, whms, woms};
        case ATM_MIDWIN:
            return {zmw, pmw, tmw, whmw, womw};
        case ATM_TROPICAL:
            return {ztr, ptr, ttr, whtr, wotr};
        case ATM_SUBSUM:
            return {zss, pss, tss, whss, woss};
        case ATM_SUBWIN:
            return {zsw, psw, tsw, whsw, wosw};
        // ATM_US62 has no case of its own and lands here together with every unknown code; is_us62
        // is set from the code, so it stays 0 for the unknown ones.
        default:
            return {z6, p6, t6, wh6, wo6};
    }
}

}  // namespace

void sixs_init_atmosphere(RtState* st, int32_t model)
{
    if (!st) return;
    st->is_us62 = (model == ATM_US62) ? 1 : 0;
    const AtmosphereTable tab = atmosphere_table(model);
    // Sizes come from the destination, so each table must hold at least that many bytes.
    std::memcpy(st->atm.z, tab.z, sizeof st->atm.z);
    std::memcpy(st->atm.p, tab.p, sizeof st->atm.p);
    std::memcpy(st->atm.t, tab.t, sizeof st->atm.t);
    std::memcpy(st->atm.wh, tab.wh, sizeof st->atm.wh);
    std::memcpy(st->atm.wo, tab.wo, sizeof st->atm.wo);
    st->depol = 0.0279f;
    st->n_quad = N_QUAD;
    st->max_order = 20;
    st->rt_error = 0;
}
