// Access to a computed LUT: per-pixel trilinear lookup, the slice of all
// wavelengths at one (AOD, H2O) point, and the two inversion formulas.
#include <cmath>
#include <cstddef>

#include "lut/lut.h"

// Reads terms from a table over AOD, water vapour and wavelength, and inverts a measured
// reflectance with them. Each axis is reduced to a lower node, an upper node and a weight, which
// needs ascending grids. A pixel lookup blends along wavelength first, then over the four
// remaining corners, with log ratios along water vapour for the gas terms and linearly for s_alb.
// korvex_lut_pixel_states and korvex_lut_plane split that work into a part per pixel and a part
// per wavelength, so neither is repeated for the other. The slice brackets its point once and
// walks all wavelengths.
int32_t find_bracket(const float* v, int n, float x)
{
    if (n < 2) return 0;
    if (x <= v[0]) return 0;
    if (x >= v[n - 1]) return n - 2;
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (x >= v[mid])
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

namespace {

// Clamps x into the grid, brackets it and gives the lower index, the upper
// index and the weight of the upper one.  A single-value axis uses that value
// alone.
void axis_weight(const float* v, int n, float x, int* lo, int* hi, float* w)
{
    if (n < 2) {
        *lo = 0;
        *hi = 0;
        *w = 0.0f;
        return;
    }
    // Clamping first keeps the weight within 0 and 1. At the top node find_bracket gives n - 2, so
    // the weight is 1 and i + 1 stays inside the grid.
    if (x < v[0]) x = v[0];
    if (x > v[n - 1]) x = v[n - 1];
    int i = find_bracket(v, n, x);
    *lo = i;
    *hi = i + 1;
    float d = v[i + 1] - v[i];
    *w = d > 0.0f ? (x - v[i]) / d : 0.0f;
}

// axis_weight along water vapour: the weight of the upper node in sqrt(W).
void h2o_axis_weight(const float* v, int n, float x, int* lo, int* hi, float* w)
{
    axis_weight(v, n, x, lo, hi, w);
    // Replaces the linear weight but keeps the bracket. x is not clamped here, as lut_h2o_weight
    // gives 0 or 1 outside the nodes itself; a single-value axis keeps its weight of 0.
    if (*hi != *lo) *w = lut_h2o_weight(v[*lo], v[*hi], x);
}

inline size_t lut_index(const LutConfig* c, int ia, int ih, int iw)
{
    // Wavelength varies fastest, then water vapour. With n_h2o = 3 and n_wl = 10, node (1, 2, 4)
    // is at (1 * 3 + 2) * 10 + 4 = 54. The casts come before the products so that these cannot
    // overflow int.
    return (static_cast<size_t>(ia) * static_cast<size_t>(c->n_h2o) + static_cast<size_t>(ih)) *
               static_cast<size_t>(c->n_wl) +
           static_cast<size_t>(iw);
}

// The four (AOD, water vapour) corners of a term at one wavelength.
struct Corners {
    // The first digit is the AOD node, the second the water-vapour node, so q00 and q01 form one
    // log ratio.
    float q00, q01, q10, q11;
};

Corners wl_corners(const LutConfig* c, const float* q, int i0, int i1, int j0, int j1, int k0,
                   int k1, float cw)
{
    auto at = [&](int i, int j) {
        return (1.0f - cw) * q[lut_index(c, i, j, k0)] + cw * q[lut_index(c, i, j, k1)];
    };
    return {at(i0, j0), at(i0, j1), at(i1, j0), at(i1, j1)};
}

float blend_gas(const Corners& q, float a, float b)
{
    return lut_blend_gas(q.q00, q.q01, q.q10, q.q11, a, b, lut_log_ratio(q.q00, q.q01),
                         lut_log_ratio(q.q10, q.q11));
}

// Bracket for the slice: linear scan, weight clamped into [0, 1].
void slice_axis(const float* v, int n, float x, int* lo, int* hi, float* w)
{
    int i = 0;
    while (i < n - 2 && x >= v[i + 1]) ++i;
    // A single-value axis has no upper neighbour; both indices are then 0 and the division below
    // is skipped.
    int i1 = i < n - 1 ? i + 1 : i;
    float a = 0.0f;
    if (i1 != i) a = (x - v[i]) / (v[i1] - v[i]);
    if (a < 0.0f) a = 0.0f;
    if (a > 1.0f) a = 1.0f;
    *lo = i;
    *hi = i1;
    *w = a;
}

}  // namespace

float lut_h2o_weight(float h0, float h1, float h)
{
    if (!(h1 > h0)) return 0.0f;
    // The negated tests also catch NaN, which gets weight 0 and so the lower node.
    if (!(h > h0)) return 0.0f;
    if (!(h < h1)) return 1.0f;
    // The weight is linear when the lower node is not above zero: nodes 0 and 4 give 0.25 at 1,
    // where roots would give 0.5.
    if (!(h0 > 0.0f)) return (h - h0) / (h1 - h0);
    const float s0 = std::sqrt(h0);
    // Nodes 1 and 4 give (1.5 - 1) / (2 - 1) = 0.5 at 2.25.
    const float w = (std::sqrt(h) - s0) / (std::sqrt(h1) - s0);
    return w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
}

void korvex_lut_interp_pixel(const LutConfig* config, const LutArrays* arrays, float aod, float h2o,
                             float wl_um, float* R_atm, float* T_down, float* T_up, float* s_alb)
{
    int i0, i1, j0, j1, k0, k1;
    float a, b, c;
    axis_weight(config->aod, config->n_aod, aod, &i0, &i1, &a);
    h2o_axis_weight(config->h2o, config->n_h2o, h2o, &j0, &j1, &b);
    axis_weight(config->wl, config->n_wl, wl_um, &k0, &k1, &c);
    auto corners = [&](const float* q) { return wl_corners(config, q, i0, i1, j0, j1, k0, k1, c); };
    *R_atm = blend_gas(corners(arrays->R_atm), a, b);
    *T_down = blend_gas(corners(arrays->T_down), a, b);
    *T_up = blend_gas(corners(arrays->T_up), a, b);
    const Corners sq = corners(arrays->s_alb);
    *s_alb = lut_blend_linear(sq.q00, sq.q01, sq.q10, sq.q11, a, b);
}

void korvex_lut_pixel_states(const LutConfig* config, const float* aod, float scene_aod,
                             const float* h2o, float scene_h2o, int64_t npix, LutPixelStates* out)
{
    out->n_aod = config->n_aod;
    out->n_h2o = config->n_h2o;
    auto fill = [npix](const float* grid, int n, const float* map, float scene,
                       std::vector<uint16_t>& lo, std::vector<float>& w, auto weight) {
        // Without a map one entry from the scene value stands for all pixels, so a reader must
        // check the size before indexing by pixel.
        const size_t count = map ? static_cast<size_t>(npix) : 1;
        lo.resize(count);
        w.resize(count);
        for (size_t i = 0; i < count; ++i) {
            int l, h;
            weight(grid, n, map ? map[i] : scene, &l, &h, &w[i]);
            // The upper node is not stored: it is lo + 1, or lo on a single-value axis, which
            // n_aod and n_h2o tell apart. The index must fit 16 bits.
            lo[i] = static_cast<uint16_t>(l);
        }
    };
    fill(config->aod, config->n_aod, aod, scene_aod, out->aod_lo, out->aod_w, axis_weight);
    fill(config->h2o, config->n_h2o, h2o, scene_h2o, out->h2o_lo, out->h2o_w, h2o_axis_weight);
}

void korvex_lut_plane(const LutConfig* config, const LutArrays* arrays, float wl_um, LutPlane* out)
{
    int k0, k1;
    float cw;
    axis_weight(config->wl, config->n_wl, wl_um, &k0, &k1, &cw);
    const size_t n = static_cast<size_t>(config->n_aod) * static_cast<size_t>(config->n_h2o);
    auto plane = [&](const float* q, std::vector<float>& p) {
        p.resize(n);
        for (int ia = 0; ia < config->n_aod; ++ia)
            for (int ih = 0; ih < config->n_h2o; ++ih)
                p[static_cast<size_t>(ia) * static_cast<size_t>(config->n_h2o) +
                  static_cast<size_t>(ih)] = (1.0f - cw) * q[lut_index(config, ia, ih, k0)] +
                                             cw * q[lut_index(config, ia, ih, k1)];
    };
    plane(arrays->R_atm, out->R_atm);
    plane(arrays->T_down, out->T_down);
    plane(arrays->T_up, out->T_up);
    plane(arrays->s_alb, out->s_alb);
    const int nh = config->n_h2o;
    auto ratios = [&](const std::vector<float>& p, std::vector<float>& lr) {
        // The last water-vapour node of each AOD row has no upper neighbour and keeps NaN. The
        // ratios read the planes, so those must be filled first.
        lr.assign(n, std::nanf(""));
        for (size_t ia = 0; ia < static_cast<size_t>(config->n_aod); ++ia)
            for (int ih = 0; ih + 1 < nh; ++ih) {
                const size_t e = ia * static_cast<size_t>(nh) + static_cast<size_t>(ih);
                lr[e] = lut_log_ratio(p[e], p[e + 1]);
            }
    };
    ratios(out->R_atm, out->lr_R_atm);
    ratios(out->T_down, out->lr_T_down);
    ratios(out->T_up, out->lr_T_up);
}

void korvex_lut_slice(const LutConfig* config, const LutArrays* arrays, float aod, float h2o,
                      float* R_atm, float* T_down, float* T_up, float* s_alb, float* T_dir)
{
    int i, i1, j, j1;
    float a, b;
    slice_axis(config->aod, config->n_aod, aod, &i, &i1, &a);
    slice_axis(config->h2o, config->n_h2o, h2o, &j, &j1, &b);
    // Between water-vapour nodes the weight is taken in sqrt(W) and the
    // gas-holding terms are blended as their logarithm.
    const bool between = j1 != j && b > 0.0f && b < 1.0f;
    if (between) b = lut_h2o_weight(config->h2o[j], config->h2o[j1], h2o);
    const float ca = 1.0f - a;
    const float cb = 1.0f - b;
    const int n_wl = config->n_wl;
    // Each corner value is multiplied by its two weights in turn, left to
    // right (not by a precomputed product), as the slice has always been
    // evaluated.
    auto interp = [&](const float* q, int k) {
        return q[lut_index(config, i, j, k)] * ca * cb + q[lut_index(config, i1, j, k)] * a * cb +
               q[lut_index(config, i, j1, k)] * ca * b + q[lut_index(config, i1, j1, k)] * a * b;
    };
    auto gas = [&](const float* q, int k) {
        // On a node, or with one water-vapour value, the plain weighted sum is used and no
        // logarithm is taken.
        if (!between) return interp(q, k);
        const Corners c{q[lut_index(config, i, j, k)], q[lut_index(config, i, j1, k)],
                        q[lut_index(config, i1, j, k)], q[lut_index(config, i1, j1, k)]};
        return blend_gas(c, a, b);
    };
    for (int k = 0; k < n_wl; ++k) {
        R_atm[k] = gas(arrays->R_atm, k);
        T_down[k] = gas(arrays->T_down, k);
        T_up[k] = gas(arrays->T_up, k);
        s_alb[k] = interp(arrays->s_alb, k);
        // T_dir may be null. Without a direct table it repeats T_down, which must therefore be set
        // first.
        if (T_dir) T_dir[k] = arrays->T_down_dir ? gas(arrays->T_down_dir, k) : T_down[k];
    }
}

float korvex_invert(float rho_toa, float R_atm, float T_down, float T_up, float s_alb)
{
    // Undoes rho_toa = R_atm + T_down * T_up * rho / (1 - s_alb * rho). With rho_toa 0.2, R_atm
    // 0.1, a transmittance product of 0.5 and s_alb 0.25, y is 0.2 and the result 0.2 / 1.05,
    // about 0.19. The small term avoids dividing by zero when the product is 0.
    float y = (rho_toa - R_atm) / (1e-10f + T_down * T_up);
    return y / (s_alb * y + 1.0f + 1e-10f);
}

float korvex_invert_brdf(float rho_toa, float R_atm, float T_down, float T_up, float s_alb,
                         float rho_bar)
{
    float y = (rho_toa - R_atm) / (1e-10f + T_down * T_up);
    // Here rho_bar, not the result, enters the s_alb term, so the result is linear in y. If
    // rho_bar equals the value korvex_invert gives, both agree apart from rounding and the small
    // terms.
    return (1.0f - rho_bar * s_alb) * y;
}
