// Closed-form spherical albedo of a molecular layer.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/csalbr.h"

#include <cmath>

float fintexp1(float x)
{
    static const float a[6] = {-0.5772157f, 0.99999193f,  -0.24991055f,
                               0.05519968f, -0.00976004f, 0.00107857f};
    float xx = 1.0f;
    float e1 = 0.0f;
    for (int i = 0; i < 6; ++i) {
        e1 += a[i] * xx;
        xx *= x;
    }
    return e1 - std::log(x);
}

float fintexp3(float x)
{
    // E1 diverges at 0 while E1(x) x^2 tends to 0: E3(0) = 1/2.
    if (x == 0.0f) return 0.5f;
    return (fintexp1(x) * x * x + std::exp(-x) * (1.0f - x)) / 2.0f;
}

void sixs_csalbr(float tau, float* albedo)
{
    if (!albedo) return;
    *albedo = (3.0f * tau - (2.0f * tau + 4.0f) * fintexp3(tau) + 2.0f * std::exp(-tau)) /
              (4.0f + 3.0f * tau);
}
