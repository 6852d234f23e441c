// Scalar successive orders of scattering for the path radiance over a black
// surface, with the vertical layering shared by the other solvers.
// Every product and sum is rounded on its own: no fused multiply-add, even
// when the target offers one, so results do not depend on the build flags.
#pragma GCC optimize("fp-contract=off")
#include "rt/rt.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "rt/discre.h"
#include "rt/kernel.h"
#include "rt/vec4.h"

namespace {
// Solves the scattering of sunlight in a layered mix of molecules and aerosol, one Fourier term in
// azimuth at a time. Layers, attenuation factors and buffers are set up once per call. Each term
// then starts from the attenuated sun beam and alternates two steps: the radiance field gives a
// source at every level, and integrating that source along each direction gives the field of the
// next order. Orders are summed until they fade or their remainder can be closed as a geometric
// series. Direction arrays hold 2 * mu + 1 entries with the sun at position mu, downward
// directions below it and upward ones above it.
constexpr double EPS = 1e-20;
// Optical depth at or below which a component is ignored in the layering, provided the other
// component is thicker.
constexpr double EPS2 = 1e-3;
// Scale height of the molecules in km: their optical depth above altitude z is tr * exp(-z / 8).
constexpr double HR = 8.0;
constexpr double PI = 3.141592653589793;
}  // namespace

// Level 0 is the top of the column and h grows downwards, being the optical depth above each
// level. ydel is the molecular share of the extinction at a level, and xdel the aerosol share
// times the aerosol's single-scattering albedo. Returns -1 as soon as sixs_discre leaves an error
// in the state, with the levels only partly filled.
int sixs_os_layers(RtState* state, int32_t variant, const OsColumn& column, int32_t nt, double mu_s,
                   const OsLevels& levels, int32_t* nt_used, int32_t* iplane)
{
    const float tamoy = column.tamoy;
    const float trmoy = column.trmoy;
    const float pizmoy = column.pizmoy;
    const float tamoyp = column.tamoyp;
    const float trmoyp = column.trmoyp;
    const float palt = column.palt;
    double* const h = levels.h;
    double* const ch = levels.ch;
    double* const ydel = levels.ydel;
    double* const xdel = levels.xdel;
    const bool iso = variant == SIXS_LAYERS_ISO;
    // The vector variant drops the aerosol from exp(-20) on, the others beyond exp(-18), about
    // 1.5e-8 of the column. The comparison further down differs as well (<= against <), so the
    // variants cannot share one threshold.
    const double aer_cut = (variant == SIXS_LAYERS_VECTOR) ? -20.0 : -18.0;
    const double ta = tamoy;
    const double tr = trmoy;
    const double piz = pizmoy;
    // Optical depths above the sensor: the whole column less the part below it. Both differences
    // are formed in single precision before they are widened.
    const float taup_a = tamoy - tamoyp;
    const float taup_r = trmoy - trmoyp;
    double ha = 2.0;
    int32_t ntp = nt;
    // Only a sensor inside this altitude range gets a level of its own. For 0 or for more than 900
    // km the plane index stays 0, the top of the column.
    const bool plane = palt > 0.0f && palt <= 900.0f;
    if (plane) {
        // Solves taup_a = tamoy * exp(-palt / ha) for the aerosol scale height, so that the
        // exponential profile reproduces the depth above the sensor. With palt = 2 and a ratio of
        // 0.3679 the logarithm is -1 and ha = 2. With almost no aerosol above the sensor the
        // logarithm is not used and ha stays at 2 km.
        if (double(taup_a) > 1e-3)
            ha = -double(palt) / std::log(double(taup_a) / double(tamoy));
        else
            ha = 2.0;
        // Builds one level fewer, which keeps index nt free for the sensor level. The division by
        // ntp below therefore needs nt >= 2 when there is a sensor level.
        ntp = nt - 1;
    }
    for (int32_t k = 0; k <= nt; ++k) {
        h[k] = 0.0;
        ydel[k] = 0.0;
        xdel[k] = 0.0;
        if (ch) ch[k] = 0.0;
    }

    // With a single component the composition is uniform, so equal steps in optical depth are
    // enough and no altitude has to be found. For tr = 0.1 and ntp = 20 the levels lie 0.005
    // apart.
    if (ta <= EPS2 && tr > ta) {
        for (int32_t k = 0; k <= ntp; ++k) {
            h[k] = k * tr / ntp;
            ydel[k] = 1.0;
            xdel[k] = 0.0;
        }
    } else if (tr <= EPS2 && ta > tr) {
        for (int32_t k = 0; k <= ntp; ++k) {
            h[k] = k * ta / ntp;
            ydel[k] = 0.0;
            xdel[k] = piz;
        }
    } else {
        // With both components present the composition changes with height. Each level needs the
        // depth and molecular share of the level before it, so the loop has to run from the top
        // down.
        for (int32_t k = 0; k <= ntp; ++k) {
            const double hp = k > 0 ? h[k - 1] : 0.0;
            const double yp = k > 0 ? ydel[k - 1] : 0.0;
            double z = 0.0;
            sixs_discre(state, ta, ha, tr, HR, k, ntp, hp, yp, 300.0, 0.0, &z);
            if (state->rt_error) return -1;
            const double e = -z / ha;
            // Depth of each component above altitude z. Their sum is the level's total depth, so h
            // and the shares below come from the same two exponentials.
            double ca = ta * std::exp(e);
            if (variant == SIXS_LAYERS_VECTOR ? e <= aer_cut : e < aer_cut) ca = 0.0;
            const double cr = tr * std::exp(-z / HR);
            h[k] = ca + cr;
            const double crp = cr / HR;
            const double cap = ca / ha;
            // Local extinction of an exponential profile is the depth above divided by the scale
            // height. At z = 0 with tr = 0.1, ta = 0.2 and ha = 2 the molecules give 0.0125 and
            // the aerosol 0.1, so ydel is about 0.111. Where both vanish the share would be 0 / 0,
            // and 0.5 is used instead.
            ydel[k] = (crp + cap <= 0.0) ? 0.5 : crp / (crp + cap);
            xdel[k] = (1.0 - ydel[k]) * piz;
        }
    }
    // Direct sun beam at each level, with the factor 1/2 of the source function already included.
    // The isotropic variant passes no ch array, hence the test.
    if (ch)
        for (int32_t k = 0; k <= ntp; ++k) ch[k] = std::exp(-h[k] / mu_s) / 2.0;

    int32_t ip = 0;
    int32_t ntu = nt;
    // True only when a sensor level was reserved above.
    if (ntp == nt - 1) {
        const double taup = double(float(taup_a + taup_r));
        // Leaves ip at the last level whose depth does not exceed that of the sensor. Since ip is
        // at most nt - 1, reading h[ip + 1] stays inside the arrays.
        for (int32_t k = 0; k <= ntp; ++k)
            if (h[k] <= taup) ip = k;
        const double d1 = std::fabs(h[ip] - taup);
        const double d2 = std::fabs(h[ip + 1] - taup);
        // A level closer to the sensor than this is reused instead of adding another one. The
        // isotropic variant accepts a distance ten times larger.
        const double thr = iso ? 0.005 : 5e-4;
        if (d1 > thr && d2 > thr) {
            // Runs from the highest index down, so that each entry is copied before it is
            // overwritten. All level arrays move together to keep depth, beam and composition
            // matched.
            for (int32_t i = nt; i >= ip + 1; --i) {
                h[i] = h[i - 1];
                if (ch) ch[i] = ch[i - 1];
                ydel[i] = ydel[i - 1];
                xdel[i] = xdel[i - 1];
            }
        } else {
            // The nearer of the two neighbouring levels becomes the sensor level and the reserved
            // index stays unused. The caller must go on with nt - 1 layers, which it learns
            // through nt_used.
            ntu = ntp;
            if (d1 > d2) ip = ip + 1;
        }
        h[ip] = taup;
        // The isotropic variant keeps the depth taup and only refreshes the shares of a mixed
        // column. In a single-component column the shares are the same at every level and need no
        // change.
        if (iso) {
            if (tr > EPS2 && ta > EPS2) {
                const double ca = ta * std::exp(-double(palt) / ha);
                const double cr = tr * std::exp(-double(palt) / HR);
                ydel[ip] = (cr / HR) / ((cr / HR) + (ca / ha));
                xdel[ip] = (1.0 - ydel[ip]) * piz;
            }
        } else if (tr > EPS2 && ta > EPS2) {
            const double ca = ta * std::exp(-double(palt) / ha);
            const double cr = tr * std::exp(-double(palt) / HR);
            // For a mixed column the depth is taken from the two exponentials at the sensor
            // altitude, as for the other levels, and replaces taup. The beam value follows because
            // it depends on h.
            h[ip] = ca + cr;
            if (ch) ch[ip] = std::exp(-h[ip] / mu_s) / 2.0;
            ydel[ip] = (cr / HR) / ((cr / HR) + (ca / ha));
            xdel[ip] = (1.0 - ydel[ip]) * piz;
        } else if (tr > EPS2) {
            ydel[ip] = 1.0;
            xdel[ip] = 0.0;
        } else {
            ydel[ip] = 0.0;
            xdel[ip] = piz;
        }
    }
    if (nt_used) *nt_used = ntu;
    if (iplane) *iplane = ip;
    return 0;
}

// Tabulates the exponentials of every layer and direction, which depend only on the layering and
// not on the Fourier term or the order. They are computed once, and every later integration only
// multiplies and adds.
void sixs_os_li_factors(const double* h, int32_t nt, int32_t mu, const float* rm, double* fac)
{
    // The six blocks are spaced by nt * mu. sixs_os_li finds them by the same rule, so it must be
    // given the same nt and mu as this call.
    const int64_t blk = int64_t(nt) * mu;
    double* cu = fac;
    double* du = cu + blk;
    double* xu = du + blk;
    double* cd = xu + blk;
    double* dd = cd + blk;
    double* xd = dd + blk;
    for (int32_t i = 0; i < nt; ++i) {
        const double f = h[i + 1] - h[i];
        for (int32_t q = 0; q < mu; ++q) {
            const double m = rm[mu + 1 + q];
            // Transmission of the layer along the slanted path. A layer of depth 0.1 seen at
            // cosine 0.5 gives exp(-0.2) = 0.8187, and du is then 0.1813.
            const double c = std::exp(-f / m);
            cu[i * mu + q] = c;
            du[i * mu + q] = 1.0 - c;
            // Together with du this is the exact integral of a source a * t + b over the layer: (b
            // + a * m) * du + a * xu.
            xu[i * mu + q] = h[i] - h[i + 1] * c;
        }
    }
    for (int32_t i = 1; i <= nt; ++i) {
        const double f = h[i] - h[i - 1];
        for (int32_t q = 0; q < mu; ++q) {
            const double m = rm[q];
            // Downward cosines are negative, so the exponent has no minus sign and c still lies
            // below 1 for a layer of positive depth.
            const double c = std::exp(f / m);
            cd[(i - 1) * mu + q] = c;
            dd[(i - 1) * mu + q] = 1.0 - c;
            xd[(i - 1) * mu + q] = h[i] - h[i - 1] * c;
        }
    }
}

namespace {
// CUT: values below 1e-20 become 0.  A template argument, so that the test
// is not part of every element's dependency chain.
template <bool CUT>
__attribute__((always_inline)) inline void li_sweeps(const double* h, int32_t nt, int32_t mu,
                                                     const float* rm, const double* fac,
                                                     const double* S, double* I1)
{
    const int32_t nd = 2 * mu + 1;
    const int64_t blk = int64_t(nt) * mu;
    const double* cu = fac;
    const double* du = cu + blk;
    const double* xu = du + blk;
    const double* cd = xu + blk;
    const double* dd = cd + blk;
    const double* xd = dd + blk;
    double rup[64];
    double rdn[64];
    std::vector<double> rbuf;
    double* mup = rup;
    double* mdn = rdn;
    // The stack buffers serve up to 64 directions. Beyond that both halves come from one heap
    // block.
    if (mu > 64) {
        rbuf.resize(size_t(2) * size_t(mu));
        mup = rbuf.data();
        mdn = mup + mu;
    }
    for (int32_t q = 0; q < mu; ++q) {
        // Cosines are widened to double once here, so that the inner loops read plain double
        // arrays.
        mup[q] = rm[mu + 1 + q];
        mdn[q] = rm[q];
    }

    // Upward directions j = 1..mu (positions mu+1 .. 2mu) from the ground
    // up, and downward ones j = -mu..-1 (positions 0 .. mu-1) from the top
    // down.  The two sweeps do not depend on each other: they advance
    // together, a layer of each per step, so that one's work fills the
    // other's wait on its previous layer.
    double* top = I1 + int64_t(nt) * nd + mu + 1;
    // Boundary conditions of the diffuse field: nothing comes up from the black surface, and
    // nothing but the direct beam enters at the top.
    for (int32_t q = 0; q < mu; ++q) top[q] = 0.0;
    double* first = I1;
    for (int32_t q = 0; q < mu; ++q) first[q] = 0.0;
    for (int32_t t = 0; t < nt; ++t) {
        {
            const int32_t i = nt - 1 - t;
            const double f = h[i + 1] - h[i];
            const double hi = h[i];
            const double* s1 = S + int64_t(i + 1) * nd + mu + 1;
            const double* s0 = S + int64_t(i) * nd + mu + 1;
            const double* prev = I1 + int64_t(i + 1) * nd + mu + 1;
            double* out = I1 + int64_t(i) * nd + mu + 1;
            const double* c = cu + int64_t(i) * mu;
            const double* d = du + int64_t(i) * mu;
            const double* x = xu + int64_t(i) * mu;
#pragma omp simd
            for (int32_t q = 0; q < mu; ++q) {
                // The source is taken as linear between the two levels, a being its slope and b
                // its value extended to depth 0. The slope divides by f, so neighbouring levels
                // must differ in depth.
                const double a = (s1[q] - s0[q]) / f;
                const double b = s0[q] - a * hi;
                // Radiance from the level below, attenuated, plus the layer's own emission. For a
                // constant source s the slope is 0 and the layer adds s * d / 2.
                double v = c[q] * prev[q] + ((b + a * mup[q]) * d[q] + a * x[q]) / 2.0;
                if (CUT && std::fabs(v) < 1e-20) v = 0.0;
                out[q] = v;
            }
        }
        {
            const int32_t i = t + 1;
            const double f = h[i] - h[i - 1];
            const double hi = h[i];
            const double* s1 = S + int64_t(i) * nd;
            const double* s0 = S + int64_t(i - 1) * nd;
            const double* prev = I1 + int64_t(i - 1) * nd;
            double* out = I1 + int64_t(i) * nd;
            const double* c = cd + int64_t(i - 1) * mu;
            const double* d = dd + int64_t(i - 1) * mu;
            const double* x = xd + int64_t(i - 1) * mu;
#pragma omp simd
            for (int32_t q = 0; q < mu; ++q) {
                const double a = (s1[q] - s0[q]) / f;
                // The intercept is taken at the lower level here, because hi is that level's depth
                // in this sweep. The result describes the same straight line as in the upward
                // sweep.
                const double b = s1[q] - a * hi;
                double v = c[q] * prev[q] + ((b + a * mdn[q]) * d[q] + a * x[q]) / 2.0;
                if (CUT && std::fabs(v) < 1e-20) v = 0.0;
                out[q] = v;
            }
        }
    }
}

// Forced inlining lets each wrapper below compile the loops for its own instruction set. The
// run-time flag is turned into the template argument here, once per call.
__attribute__((always_inline)) inline void li_body(const double* h, int32_t nt, int32_t mu,
                                                   const float* rm, const double* fac,
                                                   const double* S, double* I1, int32_t cut)
{
    if (cut)
        li_sweeps<true>(h, nt, mu, rm, fac, S, I1);
    else
        li_sweeps<false>(h, nt, mu, rm, fac, S, I1);
}

__attribute__((target("avx512f,prefer-vector-width=512"))) void li_avx512(
    const double* h, int32_t nt, int32_t mu, const float* rm, const double* fac, const double* S,
    double* I1, int32_t cut)
{
    li_body(h, nt, mu, rm, fac, S, I1, cut);
}

__attribute__((target("avx2"))) void li_avx2(const double* h, int32_t nt, int32_t mu,
                                             const float* rm, const double* fac, const double* S,
                                             double* I1, int32_t cut)
{
    li_body(h, nt, mu, rm, fac, S, I1, cut);
}

void li_base(const double* h, int32_t nt, int32_t mu, const float* rm, const double* fac,
             const double* S, double* I1, int32_t cut)
{
    li_body(h, nt, mu, rm, fac, S, I1, cut);
}
}  // namespace

// Turns the source S into the radiance field I1 at all levels. The entry at position mu, the sun
// direction, is neither read nor written.
void sixs_os_li(const double* h, int32_t nt, int32_t mu, const float* rm, const double* fac,
                const double* S, double* I1, int32_t cut)
{
    const int32_t lanes = vec_lanes();
    if (lanes >= 8)
        li_avx512(h, nt, mu, rm, fac, S, I1, cut);
    else if (lanes >= 4)
        li_avx2(h, nt, mu, rm, fac, S, I1, cut);
    else
        li_base(h, nt, mu, rm, fac, S, I1, cut);
}

namespace {
// Writes two mu x mu blocks: scattering between directions of the same sign, then between
// directions of opposite sign. By symmetry these two cover all four combinations of up and down. x
// weights the aerosol kernel B, and y the molecular one.
__attribute__((always_inline)) inline void level_kernel_body(int32_t s, int32_t mu, const double* B,
                                                             const double* X, double beta0,
                                                             double beta2, double x, double y,
                                                             double* K)
{
    const int32_t nd = 2 * mu + 1;
    double* kp = K;
    double* km = K + int64_t(mu) * mu;
    for (int32_t j = 1; j <= mu; ++j) {
        const double* bj = B + int64_t(j) * nd + mu;  // B(j, k) at bj[k]
        // The pointers are moved back by one so that k can run from 1 to mu, as in B and X.
        double* pj = kp + int64_t(j - 1) * mu - 1;    // k = 1..mu
        double* mj = km + int64_t(j - 1) * mu - 1;
        // The molecular phase function ends at degree 2, so terms above s = 2 have only the
        // aerosol part.
        if (s <= 2) {
            const double xj = beta2 * X[mu + j];
#pragma omp simd
            for (int32_t k = 1; k <= mu; ++k) {
                pj[k] = bj[k] * x + y * (beta0 + xj * X[mu + k]);
                mj[k] = bj[-k] * x + y * (beta0 + xj * X[mu - k]);
            }
        } else {
#pragma omp simd
            for (int32_t k = 1; k <= mu; ++k) {
                pj[k] = bj[k] * x;
                mj[k] = bj[-k] * x;
            }
        }
    }
}

__attribute__((target("avx512f,prefer-vector-width=512"))) void level_kernel_avx512(
    int32_t s, int32_t mu, const double* B, const double* X, double beta0, double beta2, double x,
    double y, double* K)
{
    level_kernel_body(s, mu, B, X, beta0, beta2, x, y, K);
}

__attribute__((target("avx2"))) void level_kernel_avx2(int32_t s, int32_t mu, const double* B,
                                                       const double* X, double beta0, double beta2,
                                                       double x, double y, double* K)
{
    level_kernel_body(s, mu, B, X, beta0, beta2, x, y, K);
}

void level_kernel_base(int32_t s, int32_t mu, const double* B, const double* X, double beta0,
                       double beta2, double x, double y, double* K)
{
    level_kernel_body(s, mu, B, X, beta0, beta2, x, y, K);
}
}  // namespace

void sixs_os_level_kernel(int32_t s, int32_t mu, const double* B, const double* X, double beta0,
                          double beta2, double x, double y, double* K)
{
    const int32_t lanes = vec_lanes();
    if (lanes >= 8)
        level_kernel_avx512(s, mu, B, X, beta0, beta2, x, y, K);
    else if (lanes >= 4)
        level_kernel_avx2(s, mu, B, X, beta0, beta2, x, y, K);
    else
        level_kernel_base(s, mu, B, X, beta0, beta2, x, y, K);
}

namespace {
// Sums of one block of NV vectors of directions k from q0 on, over
// j = 1..mu in ascending order.
// With SCALED the kernel values are those of kp and km times x, formed as
// they are read (the products the level kernel would have stored).
template <class V, int32_t NV, bool SCALED>
__attribute__((always_inline)) inline void source_block(int32_t mu, const float* gb,
                                                        const double* kp, const double* km,
                                                        double x, const double* irow, int32_t q0,
                                                        double* __restrict up,
                                                        double* __restrict dn)
{
    constexpr int32_t W = int32_t(sizeof(V) / sizeof(double));
    V u[NV], d[NV];
#pragma GCC unroll 8
    // Accumulators are cleared one by one, since the vectors are otherwise uninitialised.
    for (int32_t v = 0; v < NV; ++v) {
        u[v] = V{};
        d[v] = V{};
    }
    for (int32_t j = 1; j <= mu; ++j) {
        const double g = gb[mu + j];
        if (g == 0.0) continue;  // would add exact zeros
        const double ip = irow[j];
        const double im = irow[-j];
        const double* pj = kp + int64_t(j - 1) * mu + q0;
        const double* mj = km + int64_t(j - 1) * mu + q0;
#pragma GCC unroll 8
        for (int32_t v = 0; v < NV; ++v) {
            V pv, mv;
            vload(pv, pj + v * W);
            vload(mv, mj + v * W);
            if constexpr (SCALED) {
                pv = pv * x;
                mv = mv * x;
            }
            // Upward light at k comes from upward j through the same-sign kernel and from downward
            // j through the opposite-sign one. For downward k the two kernels swap roles, so one
            // pass over j serves both hemispheres.
            u[v] += g * (ip * pv + im * mv);
            d[v] += g * (ip * mv + im * pv);
        }
    }
#pragma GCC unroll 8
    for (int32_t v = 0; v < NV; ++v) {
        vstore(up + q0 + v * W, u[v]);
        vstore(dn + q0 + v * W, d[v]);
    }
}

// Directions k are taken NV vectors at a time, then one vector at a time,
// then one by one; every element is the same sum whatever block holds it.
// With `scale` (one value per level) every level uses the one kernel at
// kern, times its level's value; otherwise level i uses kernel kidx[i].
template <class V, int32_t NV>
__attribute__((always_inline)) inline void source_body(int32_t nt, int32_t mu, const float* gb,
                                                       const double* kern, const int32_t* kidx,
                                                       const double* scale, const double* I1,
                                                       double* S, double* scratch, int32_t cut)
{
    const int32_t nd = 2 * mu + 1;
    const int64_t ksz = 2 * int64_t(mu) * mu;
    double* __restrict up = scratch;
    double* __restrict dn = scratch + mu;
    constexpr int32_t W = int32_t(sizeof(V) / sizeof(double));
    for (int32_t i = 0; i <= nt; ++i) {
        // kidx is not read when scale is given. All levels then start from the first kernel, and x
        // brings in the level's share.
        const double* kp = kern + (scale ? 0 : kidx[i] * ksz);
        const double* km = kp + int64_t(mu) * mu;
        const double* irow = I1 + int64_t(i) * nd + mu;
        const double x = scale ? scale[i] : 1.0;
        int32_t q0 = 0;
        if (scale) {
            // With eight lanes and NV = 3 a block covers 24 directions. For mu = 25 that leaves
            // one direction, too few for a single vector, which the scalar loop takes.
            for (; q0 + NV * W <= mu; q0 += NV * W)
                source_block<V, NV, true>(mu, gb, kp, km, x, irow, q0, up, dn);
            if constexpr (NV > 1)
                for (; q0 + W <= mu; q0 += W)
                    source_block<V, 1, true>(mu, gb, kp, km, x, irow, q0, up, dn);
        } else {
            for (; q0 + NV * W <= mu; q0 += NV * W)
                source_block<V, NV, false>(mu, gb, kp, km, x, irow, q0, up, dn);
            if constexpr (NV > 1)
                for (; q0 + W <= mu; q0 += W)
                    source_block<V, 1, false>(mu, gb, kp, km, x, irow, q0, up, dn);
        }
        // The last directions one by one, each sum held in a register.
        for (int32_t q = q0; q < mu; ++q) {
            double u = 0.0;
            double d = 0.0;
            for (int32_t j = 1; j <= mu; ++j) {
                const double g = gb[mu + j];
                if (g == 0.0) continue;
                const double ip = irow[j];
                const double im = irow[-j];
                double p = kp[int64_t(j - 1) * mu + q];
                double m = km[int64_t(j - 1) * mu + q];
                if (scale) {
                    p = p * x;
                    m = m * x;
                }
                u += g * (ip * p + im * m);
                d += g * (ip * m + im * p);
            }
            up[q] = u;
            dn[q] = d;
        }
        double* srow = S + int64_t(i) * nd + mu;
        for (int32_t k = 1; k <= mu; ++k) {
            double u = up[k - 1];
            double d = dn[k - 1];
            // Tiny sums are cleared so that high orders do not carry vanishing values on. The
            // limit is lower than the 1e-20 used for the radiances.
            if (cut) {
                if (std::fabs(u) < 1e-30) u = 0.0;
                if (std::fabs(d) < 1e-30) d = 0.0;
            }
            // The sums are gathered in scratch and stored in mirrored order, because downward
            // directions run backwards from position mu. The entry at mu itself is left alone.
            srow[k] = u;
            srow[-k] = d;
        }
    }
}

__attribute__((target("avx512f"))) void source_avx512(int32_t nt, int32_t mu, const float* gb,
                                                      const double* kern, const int32_t* kidx,
                                                      const double* scale, const double* I1,
                                                      double* S, double* scratch, int32_t cut)
{
    source_body<v8d, 3>(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
}

__attribute__((target("avx2"))) void source_avx2(int32_t nt, int32_t mu, const float* gb,
                                                 const double* kern, const int32_t* kidx,
                                                 const double* scale, const double* I1, double* S,
                                                 double* scratch, int32_t cut)
{
    source_body<v4d, 2>(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
}

void source_base(int32_t nt, int32_t mu, const float* gb, const double* kern, const int32_t* kidx,
                 const double* scale, const double* I1, double* S, double* scratch, int32_t cut)
{
    source_body<v2d, 4>(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
}
}  // namespace

// The wide-vector path performs the same IEEE operations in the same order
// (no fused multiply-add), so the results do not depend on the path taken.
void sixs_os_source(int32_t nt, int32_t mu, const float* gb, const double* kern,
                    const int32_t* kidx, const double* I1, double* S, double* scratch, int32_t cut,
                    const double* scale)
{
    const int32_t lanes = vec_lanes();
    if (lanes >= 8)
        source_avx512(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
    else if (lanes >= 4)
        source_avx2(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
    else
        source_base(nt, mu, gb, kern, kidx, scale, I1, S, scratch, cut);
}

// Lays all work arrays in one zeroed block, sized for the requested nt, and fills the layering and
// its factors. Returns false if memory runs out or the layering fails. The pointers refer to
// w.block, so they hold only while that vector is not resized.
bool sixs_os_workspace(OsWorkspace& w, RtState* state, int32_t variant, const OsColumn& column,
                       int32_t nt, int32_t mu, const float* rm)
{
    const int32_t nq = state->n_quad;
    const int32_t nd = 2 * mu + 1;
    const int64_t nlev = int64_t(nt) + 1;
    const int64_t ksz = 2 * int64_t(mu) * mu;
    const int64_t n_lev4 = 4 * nlev;
    const int64_t n_field = 2 * nlev * nd;
    const int64_t n_bound = 5 * int64_t(nd);
    const int64_t n_fac = 6 * int64_t(nt) * mu;
    const int64_t n_ker = int64_t(nd) + sixs_kernel_p_size(nq, mu) + sixs_kernel_b_size(mu);
    const int64_t n_lk = nlev * ksz;
    try {
        w.block.assign(size_t(n_lev4 + n_field + n_bound + n_fac + n_ker + n_lk + 2 * mu), 0.0);
        w.kidx.assign(size_t(nlev), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The arrays follow each other in the order of the size terms above. A new array needs its
    // share in the total and its place in this chain.
    w.h = w.block.data();
    w.ch = w.h + nlev;
    w.ydel = w.ch + nlev;
    w.xdel = w.ydel + nlev;
    w.I1 = w.xdel + nlev;
    w.S = w.I1 + nlev * nd;
    w.T = w.S + nlev * nd;
    w.N = w.T + nd;
    w.N1 = w.N + nd;
    w.N2 = w.N1 + nd;
    w.F = w.N2 + nd;
    w.fac = w.F + nd;
    w.X = w.fac + n_fac;
    w.P = w.X + nd;
    w.B = w.P + sixs_kernel_p_size(nq, mu);
    w.kern = w.B + sixs_kernel_b_size(mu);
    w.scratch = w.kern + n_lk;

    // The sun's cosine is stored with a negative sign at the middle position.
    const double mu_s = -double(rm[mu]);
    int32_t ntu = nt;
    w.iplane = 0;
    double* ch = variant == SIXS_LAYERS_ISO ? nullptr : w.ch;
    if (sixs_os_layers(state, variant, column, nt, mu_s, {w.h, ch, w.ydel, w.xdel}, &ntu,
                       &w.iplane) != 0)
        return false;
    w.nt = ntu;
    // Must follow the layering and use w.nt, which may be nt - 1, because the blocks of factors
    // are spaced by it.
    sixs_os_li_factors(w.h, w.nt, mu, rm, w.fac);

    // Levels sharing the same composition share one combined kernel.
    int32_t nkern = 0;
    for (int32_t i = 0; i <= w.nt; ++i) {
        // Exact comparison with the level before is enough: in a single-component column all
        // levels hold identical shares and end up with kernel 0, while a mixed column mostly gets
        // one kernel per level.
        if (i > 0 && w.xdel[i] == w.xdel[i - 1] && w.ydel[i] == w.ydel[i - 1])
            w.kidx[i] = w.kidx[i - 1];
        else
            w.kidx[i] = nkern++;
    }
    return true;
}

namespace {
// The sums of one Fourier term as its orders add up: the boundary values
// T and the sensor-level value R, with the last orders' values.
struct OsOrderSums {
    double* T;
    double* N;   // the new order's boundary values
    double* N1;  // those of the order before
    double* N2;  // and the one before that
    double R;
    double R2;
    // Not read before the second order has set it, because the series test starts with the third.
    double R1 = 0.0;
};

// Adds the new order (boundary values o.N, sensor value R0) to the sums.
// From the third order on (`series`), when the orders decrease
// geometrically enough the rest of the series is added instead and true is
// returned.  True also when the order no longer changes the sums.
bool os_add_order(OsOrderSums& o, int32_t mu, double R0, bool series)
{
    const int32_t nd = 2 * mu + 1;
    double* T = o.T;
    const double* N = o.N;
    double* N1 = o.N1;
    double* N2 = o.N2;
    if (series) {
        double z = 0.0;
        if (o.R2 >= EPS && o.R1 >= EPS && o.R >= EPS) {
            const double y = 1.0 - R0 / o.R1;
            // Relative change of the extrapolated sum caused by the last change in ratio. Orders
            // 0.2, 0.1, 0.05 have ratios 0.5 and 0.5, so z = 0 and the series counts as geometric.
            z = std::fabs((R0 / o.R1 - o.R1 / o.R2) / (y * y) * (R0 / o.R));
        }
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            const int32_t q = mu + j;
            // Only directions whose values are above 1e-20 are judged, which also keeps the
            // divisions away from zero.
            if (N2[q] > EPS && N1[q] > EPS && T[q] > EPS) {
                const double y = 1.0 - N[q] / N1[q];
                const double zj =
                    std::fabs((N[q] / N1[q] - N1[q] / N2[q]) / (y * y) * (N[q] / T[q]));
                z = std::max(z, zj);
            }
        }
        if (z < 1e-4) {
            for (int32_t j = -mu; j <= mu; ++j) {
                if (j == 0) continue;
                const int32_t q = mu + j;
                // Sum of the remaining geometric series, this order included. With N1 = 0.1 and N
                // = 0.05 it adds 0.05 / (1 - 0.5) = 0.1. Equal orders would make the denominator
                // zero and are skipped.
                if (N1[q] > EPS && std::fabs(N[q] - N1[q]) > EPS)
                    T[q] += N[q] / (1.0 - N[q] / N1[q]);
            }
            if (o.R1 >= EPS && std::fabs(R0 - o.R1) >= EPS) o.R += R0 / (1.0 - R0 / o.R1);
            return true;
        }
        // The history must move on before N1 receives the new order below, or both would hold the
        // same values.
        for (int32_t q = 0; q < nd; ++q) N2[q] = N1[q];
        o.R2 = o.R1;
    }
    for (int32_t j = -mu; j <= mu; ++j) {
        if (j == 0) continue;
        const int32_t q = mu + j;
        N1[q] = N[q];
        T[q] += N[q];
    }
    o.R1 = R0;
    o.R += R0;
    // Largest relative contribution of this order. A term whose sums are all below 1e-20 leaves z
    // at 0 and ends here.
    double z = 0.0;
    for (int32_t j = -mu; j <= mu; ++j) {
        if (j == 0) continue;
        const int32_t q = mu + j;
        if (std::fabs(T[q]) >= EPS) z = std::max(z, std::fabs(N[q] / T[q]));
    }
    return z < 1e-5;
}
// Radiances of Fourier term s (boundary sums T, sensor sum R) added to xl
// in the output precision.
void os_add_term_radiances(int32_t s, int32_t mu, int32_t np, const float* rp, double phi,
                           const float* rm, const float* gb, const double* T, double R, float* xl)
{
    // In a cosine series the terms +s and -s are folded together, so each term above 0 counts
    // twice.
    const double w = (s == 0) ? 1.0 : 2.0;
    for (int32_t a = 0; a < np; ++a) {
        const double phia = rp[a];
        const double cdn = std::cos(s * phia);
        const double cup = std::cos(s * (phia + PI));
        // The outermost positions -mu and mu are left out, as they belong to the viewing direction
        // and are treated separately below. Upward directions use the azimuth turned by pi.
        for (int32_t m = -(mu - 1); m <= mu - 1; ++m) {
            float& o = xl[int64_t(m + mu) * np + a];
            o = float(o + w * T[mu + m] * (m <= 0 ? cdn : cup));
        }
    }
    const double cv = std::cos(s * (phi + PI));
    // Only column 0 of the first and last rows is used: the last row takes the radiance leaving
    // the top in the viewing direction, the first row the one at the sensor level.
    xl[int64_t(2 * mu) * np] = float(xl[int64_t(2 * mu) * np] + w * T[2 * mu] * cv);
    xl[0] = float(xl[0] + w * R * cv);
    if (s == 0) {
        // Downward flux at the ground, from the azimuth-independent term only. It can go into
        // column 0 of the middle row because T is 0 at the sun position, so the loop above adds
        // nothing there.
        double flux = 0.0;
        for (int32_t k = 1; k <= mu - 1; ++k)
            flux += double(rm[mu + k]) * double(gb[mu + k]) * T[mu - k];
        xl[int64_t(mu) * np] = float(xl[int64_t(mu) * np] + flux);
    }
}
}  // namespace

// NOLINTNEXTLINE(readability-function-size): over 120 lines, the Fourier-term loop is one piece
void sixs_os(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
             float* xl)
{
    const float tamoy = column.tamoy;
    const float trmoy = column.trmoy;
    const float phirad = dirs.phirad;
    const int32_t mu = dirs.mu;
    const int32_t np = dirs.np;
    const float* const rm = dirs.rm;
    const float* const gb = dirs.gb;
    const float* const rp = dirs.rp;
    // On unusable arguments the function returns without touching xl, and the same holds if the
    // workspace cannot be set up.
    if (!state || !rm || !gb || !rp || !xl || nt < 2 || mu < 2 || np < 1) return;
    const int32_t nq = state->n_quad;
    if (nq < 4 || nq > N_QUAD) return;
    if (tamoy <= 0.0f && trmoy <= 0.0f) {
        // An empty column scatters nothing (and has no layers to integrate).
        for (int64_t i = 0; i < int64_t(2 * mu + 1) * np; ++i) xl[i] = 0.0f;
        return;
    }
    const int32_t nd = 2 * mu + 1;
    const int64_t ksz = 2 * int64_t(mu) * mu;

    OsWorkspace w;
    if (!sixs_os_workspace(w, state, SIXS_LAYERS_SCALAR, column, nt, mu, rm)) return;
    // From here on nt is the number of layers really built. The factors and kernel indices were
    // made for this value.
    nt = w.nt;
    const int32_t iplane = w.iplane;
    const double* h = w.h;
    const double* ch = w.ch;
    const double* ydel = w.ydel;
    const double* xdel = w.xdel;
    double* I1 = w.I1;
    double* S = w.S;
    double* T = w.T;
    double* N = w.N;
    double* N1 = w.N1;
    double* N2 = w.N2;
    double* F = w.F;
    const double* fac = w.fac;
    double* X = w.X;
    double* P = w.P;
    double* B = w.B;
    double* kern = w.kern;
    double* scratch = w.scratch;
    const std::vector<int32_t>& kidx = w.kidx;
    const double mu_s = -double(rm[mu]);

    const double delta = state->depol;
    // Depolarisation weakens the anisotropic part of the molecular phase function. For delta = 0,
    // am is 0, ron is 1 and beta2 is 0.5; for delta = 0.0279 they are about 0.0141, 0.9587 and
    // 0.4794.
    const double am = delta / (2.0 - delta);
    const double ron = (1.0 - am) / (1.0 + 2.0 * am);
    double beta0 = 1.0;
    const double beta2 = 0.5 * ron;

    for (int64_t i = 0; i < int64_t(nd) * np; ++i) xl[i] = 0.0f;
    for (int32_t j = 0; j < nd; ++j) F[j] = 0.0;

    int32_t iborm = nq - 3;
    // With the sun at the zenith the field does not depend on azimuth, so the term s = 0 is
    // enough.
    if (std::fabs(mu_s - 1.0) < 1e-6) iborm = 0;
    const int32_t max_order = state->max_order;
    const double phi = phirad;

    for (int32_t s = 0; s <= iborm; ++s) {
        double R = 0.0, R2 = 0.0;
        for (int32_t j = 0; j < nd; ++j) T[j] = 0.0;
        // The isotropic part of molecular scattering has no azimuth dependence and counts in the
        // first term only.
        if (s > 0) beta0 = 0.0;
        sixs_kernel_shared(state, s, mu, rm, X, P, B);

        // Primary scattering of the attenuated sun beam.
        const double* b0 = B + mu;  // B(0, j) at b0[j]
        for (int32_t k = 0; k <= nt; ++k) {
            double* srow = S + int64_t(k) * nd + mu;
            for (int32_t j = -mu; j <= mu; ++j) {
                const double sa1 = (s <= 2) ? beta0 + beta2 * X[mu + j] * X[mu] : 0.0;
                // Beam intensity times the phase functions from the sun into direction j, weighted
                // by the aerosol and molecular shares of the level.
                srow[j] = ch[k] * (b0[j] * xdel[k] + sa1 * ydel[k]);
            }
        }
        sixs_os_li(h, nt, mu, rm, fac, S, I1, 0);

        // These pointers stay valid for the whole term, since every order is written into the same
        // I1.
        const double* itop = I1 + mu;
        const double* ibot = I1 + int64_t(nt) * nd + mu;
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            // Upward radiance is taken where it leaves the top, downward radiance where it reaches
            // the ground.
            const double v = j > 0 ? itop[j] : ibot[j];
            N1[mu + j] = v;
            N2[mu + j] = v;
            T[mu + j] = v;
        }
        R2 = I1[int64_t(iplane) * nd + 2 * mu];
        R = R2;

        // Beyond the second term the molecules no longer scatter into the
        // term, and every level's kernel is the aerosol kernel times the
        // level's aerosol share: the source forms those products itself
        // from the one kernel B (the kernel at share 1, B * 1 = B).
        const bool scaled = s > 2;
        if (scaled)
            sixs_os_level_kernel(s, mu, B, X, beta0, beta2, 1.0, 0.0, kern);
        else
            for (int32_t i = 0; i <= nt; ++i)
                if (i == 0 || kidx[i] != kidx[i - 1])
                    sixs_os_level_kernel(s, mu, B, X, beta0, beta2, xdel[i], ydel[i],
                                         kern + kidx[i] * ksz);

        OsOrderSums sums{T, N, N1, N2, R, R2};
        int32_t n = 1;
        for (;;) {
            n = n + 1;
            // The source must be finished before the integration, which overwrites the field it
            // was computed from.
            sixs_os_source(nt, mu, gb, kern, kidx.data(), I1, S, scratch, 1,
                           scaled ? xdel : nullptr);
            sixs_os_li(h, nt, mu, rm, fac, S, I1, 1);
            for (int32_t j = -mu; j <= mu; ++j) {
                if (j == 0) continue;
                N[mu + j] = j > 0 ? itop[j] : ibot[j];
            }
            // The order is added before the limit is tested, so with max_order = 20 the last order
            // that can enter the sums is 21.
            if (os_add_order(sums, mu, I1[int64_t(iplane) * nd + 2 * mu], n >= 3) || n > max_order)
                break;
        }
        R = sums.R;

        const double w = (s == 0) ? 1.0 : 2.0;
        // F serves only the convergence test below and carries the same weights as the output.
        for (int32_t q = 0; q < nd; ++q) F[q] += w * T[q];

        os_add_term_radiances(s, mu, np, rp, phi, rm, gb, T, R, xl);

        double z = 0.0;
        for (int32_t q = 0; q < nd; ++q)
            if (std::fabs(F[q]) >= EPS) z = std::max(z, std::fabs(T[q] / F[q]));
        // Stops once no direction changes by more than 0.1 percent. For s = 0, F equals T and z is
        // 1, so the loop goes on unless the field is practically zero.
        if (z <= 0.001) break;
    }
}
