// Molecular optical depth from the refractive index of standard air, the
// King correction for depolarisation and the layer number densities.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/rayleigh.h"

void sixs_odrayl(const RtState* state, float wavelength, float* tau)
{
    if (!tau) return;
    *tau = 0.0f;
    if (!state) return;
    const double lam = wavelength;
    const double sigma = 1.0 / lam;
    const double s2 = sigma * sigma;
    const double ns = 1.0 + (8342.13 + 2406030.0 / (130.0 - s2) + 15997.0 / (38.9 - s2)) * 1e-8;
    const double n2 = ns * ns;
    const double delta = state->depol;
    const double num = (n2 - 1.0) * (n2 - 1.0);
    const double den = (n2 + 2.0) * (n2 + 2.0);
    const double a = 744.1506403271956 * num * (6.0 + 3.0 * delta) / (6.0 - 7.0 * delta) / den;
    const double lam2 = lam * lam;
    const double lam4 = lam2 * lam2;
    const double n_air = double(2.54743e19f);
    const AtmosphereProfile& atm = state->atm;
    double t = 0.0;
    for (int k = 0; k < ATM_LEVELS - 1; ++k) {
        const float ratio = atm.p[k] / atm.t[k] + atm.p[k + 1] / atm.t[k + 1];
        const double dens = 0.28438193930421907 * double(ratio) / 2.0;
        const double sk = a * dens / lam4 / n_air * 1e16 * 1e5;
        const float dz = atm.z[k + 1] - atm.z[k];
        t += double(dz) * sk;
    }
    *tau = float(t);
}
