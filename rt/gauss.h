// Gauss-Legendre quadrature and the two fixed angular grids of the
// radiative-transfer core: the 83-cosine phase-function grid and the
// radiance direction grid (offset storage, index -mu..mu at j + mu).
#pragma once

#include <cstdint>

// n Gauss-Legendre nodes (ascending) and weights on [x1, x2].
void sixs_gauss(float x1, float x2, float* nodes, float* weights, int32_t n);

// Phase-function grid of n entries: -1, the first (n-3)/2 Gauss points, 0,
// the remaining Gauss points, +1; the three added nodes have weight 0.
void sixs_gauss_setup(int32_t n, float* nodes, float* weights);

// Radiance direction grid, arrays of 2*mu+1 entries, element j at [j + mu]:
// rm(1..mu-1) the positive Gauss cosines of degree 2*(mu-1) from the largest
// down, rm(-j) = -rm(j), rm(0) = -mu_s, rm(mu) = mu_v, rm(-mu) = -mu_v;
// gb holds the Gauss weights and 0 at j = 0, mu, -mu.
void setup_rm_gb(float mu_s, float mu_v, int32_t mu, float* rm, float* gb);
