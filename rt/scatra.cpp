// Scattering transmittances and spherical albedo from an azimuth-independent
// successive-orders solution for a unit upward radiance leaving the ground.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/scatra.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "rt/csalbr.h"
#include "rt/kernel.h"
#include "rt/rt.h"

namespace {
// Derives direct and diffuse transmittances and the spherical albedo from the radiance field of a
// unit upward source at the ground. sixs_scatra works in up to three passes, writing the sun or
// view cosine into a private copy of the direction grid before each solve. compute_iso layers the
// column, then alternates source and layer integration, one scattering order at a time. Diffuse
// terms are the solved or closed-form totals minus the exponential direct beam.
constexpr double EPS = 1e-20;
}  // namespace

// Sums the orders at the boundaries in T and at the sensor level, direction +mu, in R. The outputs
// may be null and are cleared first, so an early return on bad input or a failed workspace leaves
// zeros.
void compute_iso(RtState* state, float tamoy, float trmoy, float pizmoy, float tamoyp, float trmoyp,
                 float palt, int32_t nt, int32_t mu, const float* rm, const float* gb, float* x_m1,
                 float* x_0, float* x_1)
{
    if (x_m1) *x_m1 = 0.0f;
    if (x_0) *x_0 = 0.0f;
    if (x_1) *x_1 = 0.0f;
    if (!state || !rm || !gb || nt < 2 || mu < 2) return;
    const int32_t nq = state->n_quad;
    if (nq < 4 || nq > N_QUAD) return;
    if (tamoy <= 0.0f && trmoy <= 0.0f) {
        // An empty column transmits everything and reflects nothing.
        if (x_m1) *x_m1 = 1.0f;
        if (x_1) *x_1 = 1.0f;
        return;
    }
    const int32_t nd = 2 * mu + 1;
    const int64_t ksz = 2 * int64_t(mu) * mu;

    OsWorkspace w;
    const OsColumn column{tamoy, trmoy, pizmoy, tamoyp, trmoyp, palt};
    if (!sixs_os_workspace(w, state, SIXS_LAYERS_ISO, column, nt, mu, rm)) return;
    // Placing the sensor level can use one layer fewer, so every later index of the ground level
    // must come from the workspace's nt, not from the argument.
    nt = w.nt;
    const int32_t iplane = w.iplane;
    const double* h = w.h;
    const double* ydel = w.ydel;
    const double* xdel = w.xdel;
    double* I1 = w.I1;
    double* S = w.S;
    double* T = w.T;
    double* N = w.N;
    double* N1 = w.N1;
    double* N2 = w.N2;
    const double* fac = w.fac;
    double* X = w.X;
    double* P = w.P;
    double* B = w.B;
    double* kern = w.kern;
    double* scratch = w.scratch;
    const std::vector<int32_t>& kidx = w.kidx;

    const double delta = state->depol;
    // For depol = 0.0279, am is 0.01415, ron 0.9587 and beta2 0.4794.
    const double am = delta / (2.0 - delta);
    const double ron = (1.0 - am) / (1.0 + 2.0 * am);
    const double beta0 = 1.0;
    const double beta2 = 0.5 * ron;
    sixs_kernel_shared(state, 0, mu, rm, X, P, B);
    // Levels of one composition are consecutive and share a kernel, so it is built only where kidx
    // changes.
    for (int32_t i = 0; i <= nt; ++i)
        if (i == 0 || kidx[i] != kidx[i - 1])
            sixs_os_level_kernel(0, mu, B, X, beta0, beta2, xdel[i], ydel[i], kern + kidx[i] * ksz);

    // Unit upward radiance at the ground, attenuated to every level.
    const double tau_tot = double(tamoy) + double(trmoy);
    // Only upward directions are filled; the downward ones rely on the workspace starting at zero.
    for (int32_t j = 1; j <= mu; ++j) {
        const double m = rm[mu + j];
        I1[int64_t(nt) * nd + mu + j] = 1.0;
        for (int32_t k = nt - 1; k >= 0; --k)
            I1[int64_t(k) * nd + mu + j] = std::exp(-(tau_tot - h[k]) / m);
    }

    // Both pointers sit on direction 0 and take a signed j. They look into I1, so they show each
    // new order once sixs_os_li has overwritten it.
    const double* itop = I1 + mu;
    const double* ibot = I1 + int64_t(nt) * nd + mu;
    for (int32_t j = -mu; j <= mu; ++j) {
        if (j == 0) continue;
        const double v = j > 0 ? itop[j] : ibot[j];
        N1[mu + j] = v;
        N2[mu + j] = v;
        T[mu + j] = v;
    }
    double R = I1[int64_t(iplane) * nd + 2 * mu];
    double R2 = R;
    double R1 = 0.0;
    double R0 = 0.0;
    const int32_t max_order = state->max_order;

    int32_t n = 1;
    for (;;) {
        n = n + 1;
        // The source has to be formed first, because the integration replaces the field it is
        // computed from.
        sixs_os_source(nt, mu, gb, kern, kidx.data(), I1, S, scratch, 0);
        sixs_os_li(h, nt, mu, rm, fac, S, I1, 0);
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            N[mu + j] = j > 0 ? itop[j] : ibot[j];
        }
        R0 = I1[int64_t(iplane) * nd + 2 * mu];
        if (n >= 3) {
            double z = 0.0;
            if (R2 >= EPS && R1 >= EPS && R >= EPS) {
                // Tests whether successive orders already fall by a constant ratio. With R2 =
                // 0.04, R1 = 0.02, R0 = 0.0098 and R = 1 the ratios are 0.5 and 0.49, and z = 0.01
                // / 0.51^2 * 0.0098 = 3.8e-4, so another order is needed.
                const double y = 1.0 - R0 / R1;
                z = std::fabs((R0 / R1 - R1 / R2) / (y * y) * (R0 / R));
            }
            for (int32_t j = -mu; j <= mu; ++j) {
                if (j == 0) continue;
                const int32_t q = mu + j;
                if (N2[q] > EPS && N1[q] > EPS && T[q] > EPS) {
                    const double y = 1.0 - N[q] / N1[q];
                    z = std::max(
                        z, std::fabs((N[q] / N1[q] - N1[q] / N2[q]) / (y * y) * (N[q] / T[q])));
                }
            }
            if (z < 1e-4) {
                for (int32_t j = -mu; j <= mu; ++j) {
                    if (j == 0) continue;
                    const int32_t q = mu + j;
                    // Adds the present order and the geometric tail after it: N1 = 0.02 and N =
                    // 0.01 add 0.01 / (1 - 0.5) = 0.02. The loop must end here, or the order would
                    // be counted twice.
                    if (N1[q] != 0.0) T[q] += N[q] / (1.0 - N[q] / N1[q]);
                }
                if (R1 >= EPS && std::fabs(R0 - R1) >= EPS) R += R0 / (1.0 - R0 / R1);
                break;
            }
            // Skipped at n = 2, when N2 and R2 already hold the first order and N1 and R1 are
            // about to receive the second.
            for (int32_t q = 0; q < nd; ++q) N2[q] = N1[q];
            R2 = R1;
        }
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            const int32_t q = mu + j;
            N1[q] = N[q];
            T[q] += N[q];
        }
        R1 = R0;
        R += R0;
        double z = 0.0;
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            const int32_t q = mu + j;
            if (T[q] != 0.0) z = std::max(z, std::fabs(N[q] / T[q]));
        }
        // Ends the series without a tail when the last order is negligible at the boundaries. With
        // max_order 20, order 21 is the last one computed.
        if (z < 1e-5 || n > max_order) break;
    }

    // Cosine-weighted sum of the downward radiance at the ground. The running sum is rounded to
    // float at each step, so a wider accumulator would change the last digits.
    float flux = 0.0f;
    for (int32_t k = 1; k <= mu; ++k)
        flux = float(flux + double(rm[mu + k]) * double(gb[mu + k]) * T[mu - k]);
    if (x_m1) *x_m1 = float(R);
    if (x_0) *x_0 = flux;
    if (x_1) *x_1 = float(T[2 * mu]);
}

ScatteringSets sixs_scatra(RtState* state, float tamoy, float tamoyp, float trmoy, float trmoyp,
                           float pizmoy, float palt, int32_t nt, int32_t mu, const float* rm,
                           const float* gb, float xmus, float xmuv, bool aerosol_alone)
{
    ScatteringSets sets;
    if (!state || !rm || !gb || mu < 2) return sets;
    std::vector<float> grid;
    try {
        grid.assign(rm, rm + (2 * mu + 1));
    } catch (const std::bad_alloc&) {
        return sets;
    }
    float* g = grid.data();
    // compute_iso reads its transmittances at entry 2 * mu, so the wanted cosine goes there and
    // its negative at entry 0. Both lambdas write the same grid; select it again before solving
    // for the other path.
    auto view_grid = [&]() {
        g[0] = -xmuv;
        g[2 * mu] = xmuv;
        g[mu] = xmus;
    };
    auto sun_grid = [&]() {
        g[0] = -xmus;
        g[2 * mu] = xmus;
        g[mu] = xmus;
    };

    // Working set: down direct, down diffuse, up direct, up diffuse, albedo.
    float ddir = 1.0f, ddif = 0.0f, udir = 1.0f, udif = 0.0f, sph = 0.0f;
    float xm1 = 0.0f, x0 = 0.0f, x1 = 0.0f;

    // Pass 1: molecules alone.
    if (palt > 900.0f) {
        // Closed-form total transmittance minus the direct beam. For xmuv = 1 and trmoy = 0.1 this
        // is 0.9524 - 0.9048 = 0.0475; at zero depth it is 1 - 1 = 0.
        udif = float(((2.0f / 3.0f + xmuv) + (2.0f / 3.0f - xmuv) * std::exp(-trmoy / xmuv)) /
                         (4.0f / 3.0f + trmoy) -
                     std::exp(-trmoy / xmuv));
        ddif = float(((2.0f / 3.0f + xmus) + (2.0f / 3.0f - xmus) * std::exp(-trmoy / xmus)) /
                         (4.0f / 3.0f + trmoy) -
                     std::exp(-trmoy / xmus));
        ddir = std::exp(-trmoy / xmus);
        udir = std::exp(-trmoy / xmuv);
        sixs_csalbr(trmoy, &sph);
    } else if (palt > 0.0f) {
        view_grid();
        // Only the view path depends on the sensor height, so the sun path and the albedo keep the
        // closed forms.
        compute_iso(state, 0.0f, trmoy, pizmoy, 0.0f, trmoyp, palt, nt, mu, g, gb, &xm1, &x0, &x1);
        udif = xm1 - std::exp(-trmoyp / xmuv);
        udir = std::exp(-trmoyp / xmuv);
        ddif = float(((2.0f / 3.0f + xmus) + (2.0f / 3.0f - xmus) * std::exp(-trmoy / xmus)) /
                         (4.0f / 3.0f + trmoy) -
                     std::exp(-trmoy / xmus));
        ddir = std::exp(-trmoy / xmus);
        sixs_csalbr(trmoy, &sph);
    } else {
        udif = 0.0f;
        udir = 1.0f;
    }
    sets.molecular = {ddir, ddif, udir, udif, sph};

    // Pass 2: aerosol alone.
    if (aerosol_alone && tamoy > 0.0f) {
        view_grid();
        compute_iso(state, tamoy, 0.0f, pizmoy, tamoyp, 0.0f, palt, nt, mu, g, gb, &xm1, &x0, &x1);
        udif = xm1 - std::exp(-tamoyp / xmuv);
        udir = std::exp(-tamoyp / xmuv);
        sun_grid();
        // The sun path crosses the whole column, hence the satellite altitude. By reciprocity the
        // upward transmittance in direction xmus serves as the downward one.
        compute_iso(state, tamoy, 0.0f, pizmoy, tamoyp, 0.0f, 999.0f, nt, mu, g, gb, &xm1, &x0,
                    &x1);
        ddir = std::exp(-tamoy / xmus);
        ddif = x1 - std::exp(-tamoy / xmus);
        // A unit isotropic radiance carries a cosine-weighted integral of 1/2, so doubling x0
        // gives the returned fraction.
        sph = 2.0f * x0;
        if (palt <= 0.0f) {
            udif = 0.0f;
            udir = 1.0f;
        }
        sets.aerosol = {ddir, ddif, udir, udif, sph};
    }

    // Pass 3: the mixed atmosphere.
    view_grid();
    compute_iso(state, tamoy, trmoy, pizmoy, tamoyp, trmoyp, palt, nt, mu, g, gb, &xm1, &x0, &x1);
    udir = std::exp(-(tamoyp + trmoyp) / xmuv);
    // xm1 has to be used before the sun run overwrites it.
    udif = xm1 - std::exp(-(tamoyp + trmoyp) / xmuv);
    sun_grid();
    compute_iso(state, tamoy, trmoy, pizmoy, tamoyp, trmoyp, 999.0f, nt, mu, g, gb, &xm1, &x0, &x1);
    ddif = x1 - std::exp(-(tamoy + trmoy) / xmus);
    ddir = std::exp(-(tamoy + trmoy) / xmus);
    sph = 2.0f * x0;
    if (palt <= 0.0f) {
        udif = 0.0f;
        udir = 1.0f;
    }
    sets.mixed = {ddir, ddif, udir, udif, sph};
    return sets;
}
