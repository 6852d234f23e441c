// Gauss-Legendre quadrature and the fixed angular grids.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/gauss.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Finds the roots of the Legendre polynomial of degree n by Newton iteration, maps them to [x1,
// x2] and hands the result to the grid builders further down. sixs_gauss puts a small per-thread
// cache in front of this computation, and both grid builders call it on [-1, 1]. Each builder then
// places the points around a few extra directions whose weight is 0, so weighted sums over a grid
// gain nothing from them.
void gauss_nodes(float x1, float x2, float* nodes, float* weights, int32_t n)
{
    const double pi = 3.141592653589793;
    const double xm = 0.5 * double(float(x1 + x2));
    const double xl = 0.5 * double(float(x2 - x1));
    const int32_t half = (n + 1) / 2;
    for (int32_t i = 1; i <= half; ++i) {
        double z = std::cos(pi * (i - 0.25) / (n + 0.5));
        double z1 = 0.0;
        double pp = 0.0;
        do {
            double p1 = 1.0;
            double p2 = 0.0;
            // Three-term recurrence: after the loop p1 is the polynomial of degree n at z and p2
            // that of degree n - 1, which together give the derivative pp for the Newton step.
            for (int32_t j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / j;
            }
            pp = n * (z * p1 - p2) / (z * z - 1.0);
            z1 = z;
            z = z1 - p1 / pp;
        } while (std::fabs(z - z1) > 3e-14);
        // For odd n the middle root is 0 up to rounding. Snapping it puts that node at xm, and
        // both assignments below then write the same index.
        if (std::fabs(z) < 3e-14) z = 0.0;
        nodes[i - 1] = float(xm - xl * z);
        nodes[n - i] = float(xm + xl * z);
        const double w = 2.0 * xl / ((1.0 - z * z) * pp * pp);
        weights[i - 1] = float(w);
        weights[n - i] = float(w);
    }
}

// The last few node sets computed on this thread: the solvers ask for the
// same few sets for every wavelength and AOD value.
struct GaussSet {
    float x1, x2;
    int32_t n;
    std::vector<float> nodes, weights;
};

}  // namespace

void sixs_gauss(float x1, float x2, float* nodes, float* weights, int32_t n)
{
    if (n <= 0 || !nodes || !weights) return;
    thread_local std::vector<GaussSet> sets;
    for (const GaussSet& g : sets)
        if (g.n == n && std::memcmp(&g.x1, &x1, sizeof x1) == 0 &&
            std::memcmp(&g.x2, &x2, sizeof x2) == 0) {
            std::copy(g.nodes.begin(), g.nodes.end(), nodes);
            std::copy(g.weights.begin(), g.weights.end(), weights);
            return;
        }
    gauss_nodes(x1, x2, nodes, weights, n);
    // The entry inserted first is dropped; a hit does not renew an entry.
    if (sets.size() >= 8) sets.erase(sets.begin());
    sets.push_back(GaussSet{x1, x2, n, std::vector<float>(nodes, nodes + n),
                            std::vector<float>(weights, weights + n)});
}

void sixs_gauss_setup(int32_t n, float* nodes, float* weights)
{
    if (n < 3 || !nodes || !weights) return;
    const int32_t g = n - 3;
    const int32_t k = g / 2;
    std::vector<float> x(size_t(g > 0 ? g : 1)), w(size_t(g > 0 ? g : 1));
    if (g > 0) sixs_gauss(-1.0f, 1.0f, x.data(), w.data(), g);
    nodes[0] = -1.0f;
    weights[0] = 0.0f;
    // With n = 83, g is 80 and k is 40: points 0..39 go to 1..40, the added 0 to 41, and points
    // 40..79 to 42..81.
    for (int32_t i = 0; i < k; ++i) {
        nodes[i + 1] = x[size_t(i)];
        weights[i + 1] = w[size_t(i)];
    }
    nodes[k + 1] = 0.0f;
    weights[k + 1] = 0.0f;
    for (int32_t i = k; i < g; ++i) {
        nodes[i + 2] = x[size_t(i)];
        weights[i + 2] = w[size_t(i)];
    }
    nodes[n - 1] = 1.0f;
    weights[n - 1] = 0.0f;
}

void setup_rm_gb(float mu_s, float mu_v, int32_t mu, float* rm, float* gb)
{
    if (mu < 1 || !rm || !gb) return;
    for (int32_t j = 0; j < 2 * mu + 1; ++j) {
        rm[j] = 0.0f;
        gb[j] = 0.0f;
    }
    const int32_t g = 2 * (mu - 1);
    if (g > 0) {
        std::vector<float> x(static_cast<size_t>(g)), w(static_cast<size_t>(g));
        sixs_gauss(-1.0f, 1.0f, x.data(), w.data(), g);
        // x ascends, so for mu = 3 (g = 4) rm[4] and rm[5] take x[3] and x[2], while rm[2] and
        // rm[1] take x[0] and x[1].
        for (int32_t j = 1; j <= mu - 1; ++j) {
            rm[mu + j] = x[size_t(g - j)];
            rm[mu - j] = x[size_t(j - 1)];
            gb[mu + j] = w[size_t(g - j)];
            gb[mu - j] = w[size_t(j - 1)];
        }
    }
    rm[mu] = -mu_s;
    rm[2 * mu] = mu_v;
    rm[0] = -mu_v;
    gb[mu] = 0.0f;
    gb[2 * mu] = 0.0f;
    gb[0] = 0.0f;
}
