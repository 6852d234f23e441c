// Scene retrievals through band-integrated LUT terms: water vapour, dark-
// target aerosol, O2-A pressure and Chappuis ozone.
#include "correction/scene_retrieval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Shoulder and continuum reflectances below this are too dark to carry a
// band depth.
constexpr float MIN_CONTINUUM = 0.005f;
// The ozone curvature is read only on spectrally flat surfaces: the
// reflectance at the ends of the Chappuis band may differ by this share.
constexpr float O3_MAX_SLOPE = 0.15f;

// Terms of nb bands at every node of one axis, node-major.
struct AxisModel {
    std::vector<float> x;
    int nb = 0;
    std::vector<BandTerms> t;
    const BandTerms& at(int k, int b) const { return t[static_cast<size_t>(k) * nb + b]; }
    // Terms of band b at an axis value, linear between the nodes.
    BandTerms at_value(float v, int b) const
    {
        const int m = static_cast<int>(x.size());
        if (m == 1 || v <= x[0]) return at(0, b);
        if (v >= x[m - 1]) return at(m - 1, b);
        int k = 0;
        while (k < m - 2 && v > x[k + 1]) k++;
        return lerp_terms(at(k, b), at(k + 1, b), (v - x[k]) / (x[k + 1] - x[k]));
    }
};

// Root of a monotone sampled function g over the nodes x, g(v) = target,
// linear between nodes.  *side: -1 below the first node, +1 beyond the
// last, 0 inside.  Also returns |dg/dx| of the bracketing interval.
float monotone_root(const std::vector<float>& x, const float* g, float target, int* side,
                    float* slope)
{
    const int m = static_cast<int>(x.size());
    const bool decreasing = g[m - 1] < g[0];
    auto before = [&](float a) { return decreasing ? a > target : a < target; };
    *side = 0;
    if (!before(g[0])) {
        *side = -1;
        *slope = std::fabs((g[1] - g[0]) / (x[1] - x[0]));
        return x[0];
    }
    if (before(g[m - 1])) {
        *side = 1;
        *slope = std::fabs((g[m - 1] - g[m - 2]) / (x[m - 1] - x[m - 2]));
        return x[m - 1];
    }
    int k = 0;
    while (k < m - 2 && before(g[k + 1])) k++;
    const float dg = g[k + 1] - g[k];
    *slope = std::fabs(dg / (x[k + 1] - x[k]));
    const float f = dg != 0.0f ? (target - g[k]) / dg : 0.0f;
    return x[k] + std::min(std::max(f, 0.0f), 1.0f) * (x[k + 1] - x[k]);
}

// Band depth of one feature against an absorber axis.  rl, ra, rr are the
// observed top-of-atmosphere reflectances of the left shoulder, the
// absorption band and the right shoulder.  The shoulders are inverted to
// surface reflectance at the current axis value, the continuum at the
// absorption band is their straight line in wavelength, and the axis value
// is the one at which the modelled absorption-band reflectance over that
// continuum matches the observation.  Returns NaN when the shoulders are
// unusable; *sens is |d rho_toa / dx| / rho_toa at the solution.
float invert_feature(const AxisModel& m, const float* wl, float rl, float ra, float rr, float x0,
                     float* sens, int* side, float* g_buf)
{
    float x = x0;
    const float frac = (wl[1] - wl[0]) / (wl[2] - wl[0]);
    const int nx = static_cast<int>(m.x.size());
    float* g = g_buf;
    for (int it = 0; it < 4; it++) {
        const float sl = surface_from_toa(rl, m.at_value(x, 0));
        const float sr = surface_from_toa(rr, m.at_value(x, 2));
        if (!(sl > MIN_CONTINUUM && sr > MIN_CONTINUUM) || !std::isfinite(sl + sr)) return NaN;
        const float rc = sl + frac * (sr - sl);
        if (!(rc > MIN_CONTINUUM)) return NaN;
        for (int k = 0; k < nx; k++) g[k] = toa_from_surface(rc, m.at(k, 1));
        float slope = 0.0f;
        const float xn = monotone_root(m.x, g, ra, side, &slope);
        *sens = slope / ra;
        const bool done = std::fabs(xn - x) <= 1e-4f * std::max(1.0f, std::fabs(xn));
        x = xn;
        if (done) break;
    }
    return x;
}

// Gas-transmittance ratios of every fine wavelength for each node of an
// axis, relative to the LUT's own state.
int gas_ratio_table(const FineLut& lut, const std::vector<float>& nodes, bool pressure_axis,
                    float p_ref, float uw, float o3_ref, std::vector<float>& ratio)
{
    const int nwl = static_cast<int>(lut.wl.size());
    std::vector<float> ref(static_cast<size_t>(nwl));
    const int32_t absorption = lut.spectra.absorption;
    const float* width = lut.width.data();
    if (gas_transmittance_curve(lut.config, absorption, p_ref, uw, o3_ref, lut.wl.data(), width,
                                nwl, ref.data(), lut.spectra.gases) != 0)
        return -5;
    ratio.assign(nodes.size() * static_cast<size_t>(nwl), 1.0f);
    for (size_t k = 0; k < nodes.size(); k++) {
        float* r = ratio.data() + k * static_cast<size_t>(nwl);
        const float p = pressure_axis ? nodes[k] : p_ref;
        const float o = pressure_axis ? o3_ref : nodes[k];
        if (gas_transmittance_curve(lut.config, absorption, p, uw, o, lut.wl.data(), width, nwl, r,
                                    lut.spectra.gases) != 0)
            return -5;
        for (int i = 0; i < nwl; i++)
            r[i] = ref[static_cast<size_t>(i)] > 1e-20f ? r[i] / ref[static_cast<size_t>(i)] : 1.0f;
    }
    return 0;
}

float toa(float L, float factor)
{
    return L * factor;
}

}  // namespace

const std::vector<float> H2O_AXIS = {0.1f,  0.25f, 0.4f, 0.6f, 0.8f, 1.0f, 1.25f, 1.5f,
                                     1.75f, 2.0f,  2.3f, 2.6f, 3.0f, 3.4f, 3.8f,  4.2f,
                                     4.6f,  5.0f,  5.5f, 6.0f, 6.5f, 7.0f, 8.0f};
const std::vector<float> AOD_AXIS = {0.0f,  0.06f, 0.13f, 0.22f, 0.33f, 0.47f,
                                     0.65f, 0.9f,  1.25f, 1.8f,  3.0f};

int retrieve_h2o_band_ratio(const RetrievalContext& ctx, const AbsorptionFeature* features, int nf,
                            const float* const* L, int n, float* const* feature_wvc,
                            float* combined, long long* at_end)
{
    std::vector<SensorBand> bands;
    for (int f = 0; f < nf; f++) {
        bands.push_back(features[f].left);
        bands.push_back(features[f].abs);
        bands.push_back(features[f].right);
    }
    FineLut lut;
    const int rc = build_fine_lut(ctx.base, bands, {std::max(ctx.aod, 0.0f)}, H2O_AXIS, lut,
                                  FINE_STEP_UM, ctx.spectra);
    if (rc != 0) return rc;

    const int nb = 3 * nf;
    AxisModel m;
    m.x = H2O_AXIS;
    m.nb = nb;
    for (size_t k = 0; k < H2O_AXIS.size(); k++)
        for (int b = 0; b < nb; b++) m.t.push_back(band_terms(lut, b, 0, static_cast<int>(k)));
    std::vector<float> factor(static_cast<size_t>(nb));
    for (int b = 0; b < nb; b++)
        factor[static_cast<size_t>(b)] =
            toa_factor(lut.e0[static_cast<size_t>(b)], ctx.doy, ctx.base.sza);
    // One model per feature, over its own three bands.
    std::vector<AxisModel> fm(static_cast<size_t>(nf));
    for (int f = 0; f < nf; f++) {
        fm[static_cast<size_t>(f)].x = H2O_AXIS;
        fm[static_cast<size_t>(f)].nb = 3;
        for (size_t k = 0; k < H2O_AXIS.size(); k++)
            for (int b = 0; b < 3; b++)
                fm[static_cast<size_t>(f)].t.push_back(m.at(static_cast<int>(k), 3 * f + b));
    }
    const float x0 = ctx.h2o > 0.0f ? ctx.h2o : 2.0f;

    std::vector<long long> ends(static_cast<size_t>(nf), 0);
#pragma omp parallel
    {
        std::vector<float> g(H2O_AXIS.size());
        std::vector<long long> my_ends(static_cast<size_t>(nf), 0);
        std::vector<int> end_of(static_cast<size_t>(nf));
        std::vector<float> sens_of(static_cast<size_t>(nf));
#pragma omp for schedule(static)
        for (int i = 0; i < n; i++) {
            bool any_inside = false;
            for (int f = 0; f < nf; f++) {
                const float wl[3] = {features[f].left.wl, features[f].abs.wl, features[f].right.wl};
                const float l0 = L[3 * f][i], l1 = L[3 * f + 1][i], l2 = L[3 * f + 2][i];
                float w = NaN, sens = 0.0f;
                int side = 0;
                if (l0 > 0.0f && l1 > 0.0f && l2 > 0.0f) {
                    w = invert_feature(fm[static_cast<size_t>(f)], wl,
                                       toa(l0, factor[3 * static_cast<size_t>(f)]),
                                       toa(l1, factor[3 * static_cast<size_t>(f) + 1]),
                                       toa(l2, factor[3 * static_cast<size_t>(f) + 2]), x0, &sens,
                                       &side, g.data());
                }
                feature_wvc[f][i] = w;
                sens_of[static_cast<size_t>(f)] = sens;
                end_of[static_cast<size_t>(f)] = std::isfinite(w) && side != 0;
                if (std::isfinite(w) && side == 0 && sens > 0.0f) any_inside = true;
            }
            double sw = 0.0, swx = 0.0;
            for (int f = 0; f < nf; f++) {
                const float w = feature_wvc[f][i];
                const float sens = sens_of[static_cast<size_t>(f)];
                if (!std::isfinite(w) || !(sens > 0.0f)) continue;
                if (end_of[static_cast<size_t>(f)]) {
                    my_ends[static_cast<size_t>(f)]++;
                    if (any_inside) continue;
                }
                const double wt = static_cast<double>(sens) * sens;
                sw += wt;
                swx += wt * w;
            }
            combined[i] = sw > 0.0 ? static_cast<float>(swx / sw) : NaN;
        }
#pragma omp critical
        for (int f = 0; f < nf; f++)
            ends[static_cast<size_t>(f)] += my_ends[static_cast<size_t>(f)];
    }
    if (at_end)
        for (int f = 0; f < nf; f++) at_end[f] = ends[static_cast<size_t>(f)];
    return 0;
}

namespace {

// Surface reflectance of dark vegetation in the visible, predicted from its
// 2.13 um reflectance.  Green canopies are dark at 470 and 660 nm
// (chlorophyll) and at 2.13 um (leaf water), each through the canopy's
// shadows, so the bands follow each other; how closely depends on the
// canopy and on the geometry.  The red-to-2.13 um slope grows with the
// vegetation index of the short-wave infrared, NDVI_SWIR = (rho_1.24 -
// rho_2.13) / (rho_1.24 + rho_2.13), which the aerosol hardly touches, and
// with the scattering angle (shadow hiding towards the backscatter
// direction); the blue follows the red.  The coefficients are the published
// empirical ones of the dark-target land relations, fitted to
// atmospherically corrected scenes over a wide range of vegetation.
struct DarkSurfaceRelation {
    float red_slope_offset;  // scattering-angle part of the red slope
    float red_intercept;
    // The red slope at low and high NDVI_SWIR, and the index range between
    // which it moves linearly.
    float slope_low = 0.48f;
    float slope_high = 0.58f;
    float ndvi_low = 0.25f;
    float ndvi_high = 0.75f;
    float blue_slope = 0.49f;
    float blue_intercept = 0.005f;

    float red_slope(float ndvi_swir) const
    {
        const float f = std::clamp((ndvi_swir - ndvi_low) / (ndvi_high - ndvi_low), 0.0f, 1.0f);
        return slope_low + f * (slope_high - slope_low) + red_slope_offset;
    }
};

DarkSurfaceRelation dark_surface_relation(float scattering_angle_deg)
{
    DarkSurfaceRelation r{};
    r.red_slope_offset = 0.002f * scattering_angle_deg - 0.27f;
    r.red_intercept = 0.033f - 0.00025f * scattering_angle_deg;
    return r;
}

}  // namespace

float scattering_angle_deg(float sza, float vza, float raa)
{
    constexpr float DEG = 0.0174532924f;
    const float mus = std::cos(sza * DEG), muv = std::cos(vza * DEG);
    const float c = -mus * muv - std::sin(sza * DEG) * std::sin(vza * DEG) * std::cos(raa * DEG);
    return std::acos(std::clamp(c, -1.0f, 1.0f)) / DEG;
}

DarkTargetResult retrieve_aod_dark_target(const RetrievalContext& ctx, const SensorBand* bands,
                                          const float* L470, const float* L660, const float* L860,
                                          const float* L2130, int n, float* aod,
                                          const float* L_swir)
{
    DarkTargetResult res{0, 0, NaN, 0};
    const int nb = L_swir ? 5 : 4;
    const std::vector<SensorBand> bv(bands, bands + nb);
    FineLut lut;
    res.rc = build_fine_lut(ctx.base, bv, AOD_AXIS, {ctx.h2o}, lut, FINE_STEP_UM, ctx.spectra);
    if (res.rc != 0) return res;
    AxisModel m;
    m.x = AOD_AXIS;
    m.nb = nb;
    for (size_t k = 0; k < AOD_AXIS.size(); k++)
        for (int b = 0; b < nb; b++) m.t.push_back(band_terms(lut, b, static_cast<int>(k), 0));
    float factor[5];
    for (int b = 0; b < nb; b++)
        factor[b] = toa_factor(lut.e0[static_cast<size_t>(b)], ctx.doy, ctx.base.sza);
    const int nx = static_cast<int>(AOD_AXIS.size());
    const DarkSurfaceRelation rel =
        dark_surface_relation(scattering_angle_deg(ctx.base.sza, ctx.base.vza, ctx.base.raa));

    // Residual of the surface relations at an AOD (node k, or tau between
    // nodes when k < 0): the blue surface reflectance the LUT gives, minus
    // the one the relations predict from the 2.13 um reflectance and the
    // short-wave index it gives.  Decreasing in AOD.  The AOD rests on the
    // blue band, where the aerosol signal is largest and the relation
    // closest; the red prediction is only its intermediate, since the
    // red-to-2.13 um ratio of dense green canopies strays far more (a lawn's
    // is a third, the relation's about a half).
    auto residual = [&](const float* rho, int k, float tau, float* s2130) {
        auto surf = [&](int b) {
            return surface_from_toa(rho[b], k >= 0 ? m.at(k, b) : m.at_value(tau, b));
        };
        const float ss = surf(3);
        *s2130 = ss;
        float ndvi = DARK_TARGET_DEFAULT_NDVI_SWIR;
        if (nb == 5) {
            const float s1 = surf(4);
            ndvi = (s1 - ss) / (s1 + ss);
        }
        const float red = rel.red_slope(ndvi) * ss + rel.red_intercept;
        const float blue = rel.blue_slope * red + rel.blue_intercept;
        return surf(0) - blue;
    };

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float out = NaN;
        const float lb = L470[i], lr = L660[i], ln = L860[i], ls = L2130[i];
        const float l5 = L_swir ? L_swir[i] : 1.0f;
        if (lb > 0.0f && lr > 0.0f && ln > 0.0f && ls > 0.0f && l5 > 0.0f &&
            (ln - lr) / (ln + lr + 1e-10f) > 0.1f) {
            const float rho[5] = {lb * factor[0], lr * factor[1], ln * factor[2], ls * factor[3],
                                  nb == 5 ? l5 * factor[4] : 0.0f};
            float fk[32], s2130 = 0.0f;
            for (int k = 0; k < nx; k++) fk[k] = residual(rho, k, 0.0f, &s2130);
            float tau;
            if (!(fk[0] > 0.0f)) {
                tau = AOD_AXIS[0];
            } else if (fk[nx - 1] > 0.0f) {
                tau = AOD_AXIS[static_cast<size_t>(nx - 1)];
            } else {
                int k = 0;
                while (k < nx - 2 && fk[k + 1] > 0.0f) k++;
                // Regula falsi inside the bracket with terms interpolated in AOD.
                float a = AOD_AXIS[static_cast<size_t>(k)],
                      b = AOD_AXIS[static_cast<size_t>(k + 1)];
                float fa = fk[k], fb = fk[k + 1];
                tau = a + fa / (fa - fb) * (b - a);
                for (int it = 0; it < 4; it++) {
                    const float ft = residual(rho, -1, tau, &s2130);
                    if (ft > 0.0f) {
                        a = tau;
                        fa = ft;
                    } else {
                        b = tau;
                        fb = ft;
                    }
                    if (fa == fb) break;
                    tau = a + fa / (fa - fb) * (b - a);
                }
            }
            residual(rho, -1, tau, &s2130);
            if (s2130 >= 0.01f && s2130 <= 0.25f) out = tau;
        }
        aod[i] = out;
    }

    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        if (!std::isnan(aod[i])) {
            sum += aod[i];
            res.n_dark++;
            if (aod[i] <= AOD_AXIS[0]) res.n_at_lower_bound++;
        }
    }
    if (res.n_dark > 0) res.scene_aod = static_cast<float>(sum / static_cast<double>(res.n_dark));
    return res;
}

namespace {

// Shapes of the surface reflectance over the O2-A window, in x in [-1, 1]
// across it: with five bands or more a parabola and the approach of the red
// edge to the near-infrared plateau, a + b x + c exp(-k (x + 1) / 2) for a
// few rates k (which also hold flat, sloping and gently curved spectra);
// with fewer bands a straight line.
constexpr int O2A_SHAPES = 5;
constexpr float O2A_RATES[O2A_SHAPES - 1] = {2.0f, 4.0f, 7.0f, 12.0f};

// Basis functions of shape `m` at x (three values; the third is 0 for the
// straight line).
void o2a_basis(int m, bool line, double x, double* ph)
{
    ph[0] = 1.0;
    ph[1] = x;
    ph[2] = line ? 0.0 : m == 0 ? x * x : std::exp(-O2A_RATES[m - 1] * 0.5 * (x + 1.0));
}

// Weighted least-squares fits of the surface shapes to nb band reflectances,
// the weights fixed per band (T^2 of the band at the run's pressure, so the
// fit is about one in top-of-atmosphere reflectance): for shape m the
// coefficients are P[m] rho (P: 3 x nb, precomputed) and the fit at band b
// is phi[m][b] . coefficients.
struct O2aFit {
    int nb = 0;
    int shapes = 0;
    int np = 0;
    std::vector<double> w, phi, P;
};

O2aFit o2a_fit(const std::vector<double>& x, const std::vector<double>& w, bool line)
{
    O2aFit f;
    f.nb = static_cast<int>(x.size());
    f.shapes = line ? 1 : O2A_SHAPES;
    f.np = line ? 2 : 3;
    f.w = w;
    f.phi.assign(static_cast<size_t>(f.shapes) * f.nb * 3, 0.0);
    f.P.assign(static_cast<size_t>(f.shapes) * 3 * f.nb, 0.0);
    for (int m = 0; m < f.shapes; m++) {
        double* phi = f.phi.data() + static_cast<size_t>(m) * f.nb * 3;
        for (int b = 0; b < f.nb; b++) o2a_basis(m, line, x[static_cast<size_t>(b)], phi + b * 3);
        // Normal matrix, its inverse (at most 3 x 3, by cofactors), and P.
        double A[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        for (int b = 0; b < f.nb; b++)
            for (int i = 0; i < f.np; i++)
                for (int j = 0; j < f.np; j++)
                    A[i][j] += w[static_cast<size_t>(b)] * phi[b * 3 + i] * phi[b * 3 + j];
        double inv[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        if (f.np == 2) {
            const double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
            if (!(std::fabs(det) > 0.0)) continue;
            inv[0][0] = A[1][1] / det;
            inv[1][1] = A[0][0] / det;
            inv[0][1] = inv[1][0] = -A[0][1] / det;
        } else {
            const double c00 = A[1][1] * A[2][2] - A[1][2] * A[2][1];
            const double c01 = A[1][2] * A[2][0] - A[1][0] * A[2][2];
            const double c02 = A[1][0] * A[2][1] - A[1][1] * A[2][0];
            const double det = A[0][0] * c00 + A[0][1] * c01 + A[0][2] * c02;
            if (!(std::fabs(det) > 0.0)) continue;
            inv[0][0] = c00 / det;
            inv[1][0] = c01 / det;
            inv[2][0] = c02 / det;
            inv[0][1] = (A[0][2] * A[2][1] - A[0][1] * A[2][2]) / det;
            inv[1][1] = (A[0][0] * A[2][2] - A[0][2] * A[2][0]) / det;
            inv[2][1] = (A[0][1] * A[2][0] - A[0][0] * A[2][1]) / det;
            inv[0][2] = (A[0][1] * A[1][2] - A[0][2] * A[1][1]) / det;
            inv[1][2] = (A[0][2] * A[1][0] - A[0][0] * A[1][2]) / det;
            inv[2][2] = (A[0][0] * A[1][1] - A[0][1] * A[1][0]) / det;
        }
        double* P = f.P.data() + static_cast<size_t>(m) * 3 * f.nb;
        for (int i = 0; i < f.np; i++)
            for (int b = 0; b < f.nb; b++) {
                double v = 0.0;
                for (int j = 0; j < f.np; j++) v += inv[i][j] * phi[b * 3 + j];
                P[i * f.nb + b] = v * w[static_cast<size_t>(b)];
            }
    }
    return f;
}

// Misfit of the O2-A bands at one pressure: the observed top-of-atmosphere
// reflectances toa[b] inverted with the terms t[b] of that pressure and
// fitted by the surface shapes; the least weighted sum of squared residuals
// over the shapes.  *low is set when the best fit drops below the usable
// reflectance at any band.  +inf when a band cannot be inverted.
double o2a_misfit(const O2aFit& f, const float* toa, const BandTerms* t, bool* low)
{
    double rho[64];
    const int nb = f.nb;
    for (int b = 0; b < nb; b++) {
        const double r = surface_from_toa(toa[b], t[b]);
        if (!std::isfinite(r)) return std::numeric_limits<double>::infinity();
        rho[b] = r;
    }
    double best = std::numeric_limits<double>::infinity();
    bool best_low = false;
    for (int m = 0; m < f.shapes; m++) {
        const double* P = f.P.data() + static_cast<size_t>(m) * 3 * nb;
        const double* phi = f.phi.data() + static_cast<size_t>(m) * nb * 3;
        double c[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < f.np; i++)
            for (int b = 0; b < nb; b++) c[i] += P[i * nb + b] * rho[b];
        double ssr = 0.0;
        bool below = false;
        for (int b = 0; b < nb; b++) {
            const double fit = c[0] * phi[b * 3] + c[1] * phi[b * 3 + 1] + c[2] * phi[b * 3 + 2];
            if (fit < MIN_CONTINUUM) below = true;
            ssr += f.w[static_cast<size_t>(b)] * (rho[b] - fit) * (rho[b] - fit);
        }
        if (ssr < best) {
            best = ssr;
            best_low = below;
        }
    }
    if (low) *low = best_low;
    return best;
}

}  // namespace

int retrieve_pressure_o2a_band(const RetrievalContext& ctx, const SensorBand* bands, int nb,
                               const float* const* L, int n, float* pressure, long long* n_clamped)
{
    if (nb < 3 || nb > 64) return -1;
    // Scattering terms at the run's pressure; each pressure node scales them
    // with the gas transmittance of its own pressure over that of the run.
    // The band model's O2 needs the finer step for the band depth to
    // converge; the lines are averaged over each interval of the grid.
    const std::vector<SensorBand> bv(bands, bands + nb);
    const float step =
        ctx.spectra.absorption == KORVEX_ABSORPTION_LINES ? FINE_STEP_UM : FINE_STEP_O2_UM;
    FineLut lut;
    int rc =
        build_fine_lut(ctx.base, bv, {std::max(ctx.aod, 0.0f)}, {ctx.h2o}, lut, step, ctx.spectra);
    if (rc != 0) return rc;
    std::vector<float> nodes;
    for (float p = O2A_P_MIN; p <= O2A_P_MAX + 0.1f; p += 25.0f) nodes.push_back(p);
    std::vector<float> ratio;
    rc = gas_ratio_table(lut, nodes, true, ctx.base.surface_pressure, ctx.h2o, ctx.base.ozone_du,
                         ratio);
    if (rc != 0) return rc;
    AxisModel m;
    m.x = nodes;
    m.nb = nb;
    for (size_t k = 0; k < nodes.size(); k++)
        for (int b = 0; b < nb; b++)
            m.t.push_back(band_terms(lut, b, 0, 0, ratio.data() + k * lut.wl.size()));
    std::vector<float> factor(static_cast<size_t>(nb));
    for (int b = 0; b < nb; b++)
        factor[static_cast<size_t>(b)] =
            toa_factor(lut.e0[static_cast<size_t>(b)], ctx.doy, ctx.base.sza);
    // Wavelength scaled to the window, for a well-conditioned fit.
    std::vector<double> x(static_cast<size_t>(nb));
    const double wl_c = 0.5 * (static_cast<double>(bands[0].wl) + bands[nb - 1].wl);
    const double half = std::max(0.5 * (static_cast<double>(bands[nb - 1].wl) - bands[0].wl), 1e-3);
    for (int b = 0; b < nb; b++) x[static_cast<size_t>(b)] = (bands[b].wl - wl_c) / half;
    const bool line = nb < 5;
    // Weights from the node nearest the run's pressure.
    const float p_run = ctx.base.surface_pressure > 0.0f ? ctx.base.surface_pressure : 1013.25f;
    int k_run = 0;
    for (size_t k = 0; k < nodes.size(); k++)
        if (std::fabs(nodes[k] - p_run) < std::fabs(nodes[static_cast<size_t>(k_run)] - p_run))
            k_run = static_cast<int>(k);
    std::vector<double> wt(static_cast<size_t>(nb));
    for (int b = 0; b < nb; b++)
        wt[static_cast<size_t>(b)] = static_cast<double>(m.at(k_run, b).T) * m.at(k_run, b).T;
    const O2aFit fit = o2a_fit(x, wt, line);
    const int nx = static_cast<int>(nodes.size());
    long long clamped = 0;
#pragma omp parallel reduction(+ : clamped)
    {
        std::vector<float> toa(static_cast<size_t>(nb));
        std::vector<BandTerms> t(static_cast<size_t>(nb));
        std::vector<double> cost(static_cast<size_t>(nx));
        auto misfit_at = [&](float p, bool* low) {
            for (int b = 0; b < nb; b++) t[static_cast<size_t>(b)] = m.at_value(p, b);
            return o2a_misfit(fit, toa.data(), t.data(), low);
        };
#pragma omp for schedule(static)
        for (int i = 0; i < n; i++) {
            float p = NaN;
            bool usable = true;
            for (int b = 0; b < nb; b++) {
                const float l = L[b][i];
                if (!(l > 0.0f)) usable = false;
                toa[static_cast<size_t>(b)] = l * factor[static_cast<size_t>(b)];
            }
            if (usable) {
                int best = 0;
                for (int k = 0; k < nx; k++) {
                    for (int b = 0; b < nb; b++) t[static_cast<size_t>(b)] = m.at(k, b);
                    cost[static_cast<size_t>(k)] = o2a_misfit(fit, toa.data(), t.data(), nullptr);
                    if (cost[static_cast<size_t>(k)] < cost[static_cast<size_t>(best)]) best = k;
                }
                if (std::isfinite(cost[static_cast<size_t>(best)])) {
                    const bool at_end = best == 0 || best == nx - 1;
                    if (at_end) {
                        p = nodes[static_cast<size_t>(best)];
                    } else {
                        // Golden-section search between the neighbouring nodes.
                        constexpr double R = 0.6180339887498949;
                        double a = nodes[static_cast<size_t>(best - 1)],
                               d = nodes[static_cast<size_t>(best + 1)];
                        double b1 = d - R * (d - a), c1 = a + R * (d - a);
                        double fb = misfit_at(static_cast<float>(b1), nullptr);
                        double fc = misfit_at(static_cast<float>(c1), nullptr);
                        while (d - a > 0.1) {
                            if (fb <= fc) {
                                d = c1;
                                c1 = b1;
                                fc = fb;
                                b1 = d - R * (d - a);
                                fb = misfit_at(static_cast<float>(b1), nullptr);
                            } else {
                                a = b1;
                                b1 = c1;
                                fb = fc;
                                c1 = a + R * (d - a);
                                fc = misfit_at(static_cast<float>(c1), nullptr);
                            }
                        }
                        p = static_cast<float>(0.5 * (a + d));
                    }
                    bool low = false;
                    misfit_at(p, &low);
                    if (low)
                        p = NaN;
                    else if (at_end)
                        clamped++;
                }
            }
            pressure[i] = p;
        }
    }
    if (n_clamped) *n_clamped = clamped;
    return 0;
}

OzoneResult retrieve_o3_band_curvature(const RetrievalContext& ctx, const SensorBand* bands,
                                       const float* L540, const float* L600, const float* L680,
                                       int n)
{
    OzoneResult res{0, false, NaN, 0};
    const std::vector<SensorBand> b3(bands, bands + 3);
    FineLut lut;
    res.rc = build_fine_lut(ctx.base, b3, {std::max(ctx.aod, 0.0f)}, {ctx.h2o}, lut, FINE_STEP_UM,
                            ctx.spectra);
    if (res.rc != 0) return res;
    std::vector<float> nodes;
    for (float o = 100.0f; o <= 700.1f; o += 20.0f) nodes.push_back(o);
    std::vector<float> ratio;
    res.rc = gas_ratio_table(lut, nodes, false, ctx.base.surface_pressure, ctx.h2o,
                             ctx.base.ozone_du, ratio);
    if (res.rc != 0) return res;
    const int nx = static_cast<int>(nodes.size());
    AxisModel m;
    m.x = nodes;
    m.nb = 3;
    for (int k = 0; k < nx; k++)
        for (int b = 0; b < 3; b++)
            m.t.push_back(
                band_terms(lut, b, 0, 0, ratio.data() + static_cast<size_t>(k) * lut.wl.size()));
    float factor[3];
    for (int b = 0; b < 3; b++)
        factor[b] = toa_factor(lut.e0[static_cast<size_t>(b)], ctx.doy, ctx.base.sza);
    const float frac = (bands[1].wl - bands[0].wl) / (bands[2].wl - bands[0].wl);
    const int mid = nx / 2;

    std::vector<float> est(static_cast<size_t>(n), NaN);
#pragma omp parallel
    {
        std::vector<float> c(static_cast<size_t>(nx));
#pragma omp for schedule(static)
        for (int i = 0; i < n; i++) {
            const float a = L540[i], b = L600[i], d = L680[i];
            if (!(a > 0.0f && b > 0.0f && d > 0.0f)) continue;
            const float ra = a * factor[0], rb = b * factor[1], rd = d * factor[2];
            // Only spectrally flat, bright surfaces: vegetation, water and
            // soils carry curvature of their own over the band, as large as
            // the ozone's, and cannot show it.
            const float s0 = surface_from_toa(ra, m.at(mid, 0));
            const float s1 = surface_from_toa(rb, m.at(mid, 1));
            const float s2 = surface_from_toa(rd, m.at(mid, 2));
            if (!(s1 > 0.03f) || !(s0 > 0.0f) || !(std::fabs(s2 - s0) <= O3_MAX_SLOPE * s1))
                continue;
            for (int k = 0; k < nx; k++) {
                const float q0 = surface_from_toa(ra, m.at(k, 0));
                const float q2 = surface_from_toa(rd, m.at(k, 2));
                const float q1 = surface_from_toa(rb, m.at(k, 1));
                c[static_cast<size_t>(k)] = (q1 - (q0 + frac * (q2 - q0))) / q1;
            }
            int side = 0;
            float slope = 0.0f;
            const float o = monotone_root(nodes, c.data(), 0.0f, &side, &slope);
            if (side == 0) est[static_cast<size_t>(i)] = o;
        }
    }
    std::vector<float> ok;
    for (float v : est)
        if (!std::isnan(v)) ok.push_back(v);
    res.n_used = static_cast<long long>(ok.size());
    if (res.n_used >= MIN_DARK_PIXELS) {
        auto mid_it = ok.begin() + static_cast<long>(ok.size() / 2);
        std::nth_element(ok.begin(), mid_it, ok.end());
        res.du = *mid_it;
        res.determined = true;
    }
    return res;
}

FillResult fill_missing_with_mean(float* v, int n)
{
    FillResult r{0.0, 0};
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        if (std::isfinite(v[i])) {
            sum += v[i];
            r.count++;
        }
    }
    if (r.count == 0) return r;
    r.mean = sum / static_cast<double>(r.count);
    const float fill = static_cast<float>(r.mean);
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) v[i] = fill;
    return r;
}
