// Surface-pressure scaling of the standard profile and the profile below an
// airborne sensor.
#include "rt/pressure.h"

#include <cmath>

namespace {

// The five arrays of a profile, in storage order.
inline float* field(AtmosphereProfile& a, int f)
{
    switch (f) {
        case 0:
            return a.z;
        case 1:
            return a.p;
        case 2:
            return a.t;
        case 3:
            return a.wh;
        default:
            return a.wo;
    }
}

}  // namespace

int32_t sixs_pressure_checked(RtState* st, float p_surface)
{
    if (!st || !std::isfinite(p_surface)) return -1;
    if (p_surface == 0.0f) return 0;
    AtmosphereProfile& a = st->atm;
    const float P = p_surface;
    const float p0 = a.p[0];
    if (!std::isfinite(p0) || p0 <= 0.0f) return -2;
    if (P >= p0 && P - p0 >= p0) return -2;

    if (P <= p0) {
        int i = -1;
        for (int k = 0; k <= 32; ++k) {
            if (a.p[k] < P) {
                i = k;
                break;
            }
        }
        if (i < 0) return -2;
        const int b = i - 1;
        if (b < 0 || a.p[b] <= 0.0f || a.p[i] <= 0.0f) return -2;

        // Bottom level at the altitude of pressure P inside layer [b, i].
        const float H = (a.z[i] - a.z[b]) / std::log(a.p[i] / a.p[b]);
        const float zt = a.z[i] - std::log(a.p[i]) * H + std::log(P) * H;
        const float dz = a.z[i] - a.z[b];
        const float w = (dz > 0.0f) ? (zt - a.z[b]) / dz : 0.0f;
        const float t0 = a.t[b] + w * (a.t[i] - a.t[b]);
        const float wh0 = a.wh[b] + w * (a.wh[i] - a.wh[b]);
        const float wo0 = a.wo[b] + w * (a.wo[i] - a.wo[b]);
        a.z[0] = zt;
        a.p[0] = P;
        a.t[0] = t0;
        a.wh[0] = wh0;
        a.wo[0] = wo0;

        // Shift the levels above down, then refill the top on straight lines
        // between the last shifted level and the sentinel.
        for (int f = 0; f < 5; ++f) {
            float* v = field(a, f);
            for (int j = 1; j <= 32 - b; ++j) v[j] = v[b + j];
            const int l = 32 - b;
            for (int j = l + 1; j <= 32; ++j)
                v[j] =
                    v[l] + static_cast<float>(j - l) / static_cast<float>(33 - l) * (v[33] - v[l]);
        }
    }

    if (P >= p0) {
        const float dp = P - a.p[0];
        for (int j = 0; j <= 8; ++j) {
            if (!(a.p[j] > dp)) break;
            a.p[j] += dp;
        }
    }
    return 0;
}

int32_t sixs_presplane(RtState* st, float h_sensor_km)
{
    if (!st || !(h_sensor_km > 0.0f)) return -1;
    const AtmosphereProfile& a = st->atm;
    AtmosphereProfile& bp = st->atm_below;
    const float zp = a.z[0] + h_sensor_km;

    int i = -1;
    for (int k = 1; k <= 33; ++k) {
        if (a.z[k] > zp) {
            i = k;
            break;
        }
    }
    if (i < 0) return -2;
    const int b = i - 1;
    // A plane between the 100 km level and the sentinel has no usable
    // pressure (the sentinel has p = 0).
    if (!(a.p[i] > 0.0f) || !(a.p[b] > 0.0f)) return -2;

    const float H = (a.z[i] - a.z[b]) / std::log(a.p[i] / a.p[b]);
    const float c = a.z[i] - std::log(a.p[i]) * H;
    const float pp = std::exp((zp - c) / H);
    const float w = (zp - a.z[b]) / (a.z[i] - a.z[b]);
    if (!std::isfinite(pp) || !(pp > 0.0f)) return -2;

    for (int k = 0; k <= b; ++k) {
        bp.z[k] = a.z[k];
        bp.p[k] = a.p[k];
        bp.t[k] = a.t[k];
        bp.wh[k] = a.wh[k];
        bp.wo[k] = a.wo[k];
    }
    bp.z[b + 1] = zp;
    bp.p[b + 1] = pp;
    bp.t[b + 1] = a.t[b] + w * (a.t[i] - a.t[b]);
    bp.wh[b + 1] = a.wh[b] + w * (a.wh[i] - a.wh[b]);
    bp.wo[b + 1] = a.wo[b] + w * (a.wo[i] - a.wo[b]);
    for (int k = b + 2; k < ATM_LEVELS; ++k) {
        bp.z[k] = bp.z[b + 1];
        bp.p[k] = bp.p[b + 1];
        bp.t[k] = bp.t[b + 1];
        bp.wh[k] = bp.wh[b + 1];
        bp.wo[k] = bp.wo[b + 1];
    }

    // Share of the Rayleigh optical depth below the plane.
    double s_full = 0.0;
    double s_plane = 0.0;
    for (int k = 0; k <= 32; ++k) {
        s_full += (a.z[k + 1] - a.z[k]) * (a.p[k + 1] / a.t[k + 1] + a.p[k] / a.t[k]);
        s_plane += (bp.z[k + 1] - bp.z[k]) * (bp.p[k + 1] / bp.t[k + 1] + bp.p[k] / bp.t[k]);
    }
    st->ftray = (s_full != 0.0) ? static_cast<float>(s_plane / s_full) : 0.0f;

    // Water-vapour and ozone columns below the plane: air density of the
    // below-plane profile, gas densities of the full profile at the same level.
    float rw[ATM_LEVELS - 1];
    float ro[ATM_LEVELS - 1];
    for (int k = 0; k <= 32; ++k) {
        const float rho = 1.2930357f * 273.16f * bp.p[k] / (1013.25f * bp.t[k]);
        rw[k] = a.wh[k] / (1000.0f * rho);
        ro[k] = a.wo[k] / (1000.0f * rho);
    }
    double uw = 0.0;
    double uo = 0.0;
    const float pb0 = bp.p[0];
    for (int k = 1; k <= 32; ++k) {
        const float ds = (bp.p[k - 1] - bp.p[k]) / pb0;
        uw += ds * 0.5 * (rw[k - 1] + rw[k]);
        uo += ds * 0.5 * (ro[k - 1] + ro[k]);
    }
    st->uw_below = static_cast<float>(100.0 * pb0 / 98.1 * uw);
    st->uo3_below = static_cast<float>(1000.0 * (100.0 * pb0 / 98.1 * uo) / 2.1428573 * 1000.0);
    st->below_valid = 1;
    return 0;
}
