// Level placement for a mixed molecule + aerosol atmosphere: each level is
// put where the optical depth from the top reaches the next step, the step
// being halved until the molecular share changes by at most 95 % between
// neighbouring levels.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/discre.h"

#include <cmath>
#include <cstdio>

void sixs_discre(RtState* state, double ta, double ha, double tr, double hr, int32_t k, int32_t ntp,
                 double h_prev, double ydel_prev, double z_top, double z_bottom, double* z)
{
    if (ha >= 7.0) {
        std::fputs("korvex: check aerosol measurements or plane altitude\n", stderr);
        if (state) state->rt_error = 1;
        return;
    }
    double dd = (k == 0) ? 1e-17 : 2.0 * (ta + tr - h_prev) / (ntp - k + 1);
    double y = 0.0;
    // A level that still cannot be placed after this many halvings never
    // will be (the step is far below double resolution): the point fails.
    constexpr int MAX_HALVINGS = 200;
    for (int halvings = 0;; ++halvings) {
        if (halvings == MAX_HALVINGS) {
            std::fputs(
                "korvex: aerosol and molecular layers cannot be placed; check the "
                "aerosol optical depth\n",
                stderr);
            if (state) state->rt_error = 1;
            return;
        }
        dd = dd / 2.0;
        const double target = h_prev + dd;
        double hi = z_top;
        double lo = z_bottom;
        for (;;) {
            y = (hi + lo) / 2.0;
            double x;
            if (-y / ha < -18.0)
                x = tr * std::exp(-y / hr);
            else
                x = ta * std::exp(-y / ha) + tr * std::exp(-y / hr);
            if (std::fabs(target - x) < 1e-5) break;
            // The interval cannot shrink any further: a target outside the
            // column would otherwise never be met.
            if (y == lo || y == hi) break;
            if (target - x < 0.0)
                lo = y;
            else
                hi = y;
        }
        const double r =
            1.0 / (1.0 + (ta * hr) / (tr * ha) * std::exp((y - z_bottom) * (1.0 / hr - 1.0 / ha)));
        double q = (ydel_prev == 0.0) ? 0.0 : std::fabs((ydel_prev - r) / ydel_prev);
        // A column without any depth gives an undefined share (0/0); accept
        // the level rather than halving the step forever.
        if (std::isnan(q)) q = 0.0;
        if (k == 0 || q <= 0.95) break;
    }
    if (z) *z = y;
}
