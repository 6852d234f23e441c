// Polarised successive orders of scattering: the Stokes components I, Q and U
// of the path radiance over a black surface, carried together through the
// orders of scattering one Fourier term at a time.
#include "rt/ospol.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "rt/kernel.h"
#include "rt/kernelpol_internal.h"
#include "rt/ospol_internal.h"
#include "rt/rt.h"
#include "rt/vec4.h"

namespace {

constexpr double EPS = 1e-20;
constexpr double PI = 3.141592653589793;

inline double cut30(double v)
{
    return std::fabs(v) < 1e-30 ? 0.0 : v;
}

// Kernel families of the source terms.
enum Kern { K_BP = 0, K_GR, K_GT, K_ARR, K_ART, K_ATT };
// Stokes components.
enum Comp { C_I = 0, C_Q = 1, C_U = 2 };

// One term of the vector source: the contribution of input component
// in_c at direction in_s * j to output component out_c at direction
// out_s * k is sign * kernel(first, second), with first = j (first_k = 0)
// or k (first_k = 1), and second the other index with sign sec_s.
struct SourceTerm {
    int8_t out_c, out_s, in_c, in_s;
    int8_t sign, kern, first_k, sec_s;
};

constexpr SourceTerm TERMS[36] = {
    // S_I(+k)
    {C_I, +1, C_I, +1, +1, K_BP, 0, +1},
    {C_I, +1, C_I, -1, +1, K_BP, 0, -1},
    {C_I, +1, C_Q, +1, +1, K_GR, 1, +1},
    {C_I, +1, C_Q, -1, +1, K_GR, 1, -1},
    {C_I, +1, C_U, +1, -1, K_GT, 1, +1},
    {C_I, +1, C_U, -1, -1, K_GT, 1, -1},
    // S_I(-k)
    {C_I, -1, C_I, +1, +1, K_BP, 0, -1},
    {C_I, -1, C_I, -1, +1, K_BP, 0, +1},
    {C_I, -1, C_Q, +1, +1, K_GR, 1, -1},
    {C_I, -1, C_Q, -1, +1, K_GR, 1, +1},
    {C_I, -1, C_U, +1, +1, K_GT, 1, -1},
    {C_I, -1, C_U, -1, +1, K_GT, 1, +1},
    // S_Q(+k)
    {C_Q, +1, C_I, +1, +1, K_GR, 0, +1},
    {C_Q, +1, C_I, -1, +1, K_GR, 0, -1},
    {C_Q, +1, C_Q, +1, +1, K_ARR, 0, +1},
    {C_Q, +1, C_Q, -1, +1, K_ARR, 0, -1},
    {C_Q, +1, C_U, +1, -1, K_ART, 0, +1},
    {C_Q, +1, C_U, -1, +1, K_ART, 0, -1},
    // S_Q(-k)
    {C_Q, -1, C_I, +1, +1, K_GR, 0, -1},
    {C_Q, -1, C_I, -1, +1, K_GR, 0, +1},
    {C_Q, -1, C_Q, +1, +1, K_ARR, 0, -1},
    {C_Q, -1, C_Q, -1, +1, K_ARR, 0, +1},
    {C_Q, -1, C_U, +1, -1, K_ART, 0, -1},
    {C_Q, -1, C_U, -1, +1, K_ART, 0, +1},
    // S_U(+k), the bracket taken with a minus sign
    {C_U, +1, C_I, +1, -1, K_GT, 0, +1},
    {C_U, +1, C_I, -1, +1, K_GT, 0, -1},
    {C_U, +1, C_Q, +1, -1, K_ART, 1, +1},
    {C_U, +1, C_Q, -1, -1, K_ART, 1, -1},
    {C_U, +1, C_U, +1, +1, K_ATT, 0, +1},
    {C_U, +1, C_U, -1, +1, K_ATT, 0, -1},
    // S_U(-k)
    {C_U, -1, C_I, +1, -1, K_GT, 0, -1},
    {C_U, -1, C_I, -1, +1, K_GT, 0, +1},
    {C_U, -1, C_Q, +1, +1, K_ART, 1, -1},
    {C_U, -1, C_Q, -1, +1, K_ART, 1, +1},
    {C_U, -1, C_U, +1, +1, K_ATT, 0, -1},
    {C_U, -1, C_U, -1, +1, K_ATT, 0, +1},
};

// Block index of a (component, sign) pair in the packed source vectors.
constexpr int32_t blk(int32_t c, int32_t sgn)
{
    return 2 * c + (sgn < 0 ? 1 : 0);
}

// Each group of six terms reads the six input blocks in order: term ti
// reads block ti % 6.
constexpr bool inputs_cycle()
{
    for (int32_t ti = 0; ti < 36; ++ti)
        if (blk(TERMS[ti].in_c, TERMS[ti].in_s) != ti % 6) return false;
    return true;
}
static_assert(inputs_cycle(), "each group of six terms reads the six input blocks in order");

void li_factors(const double* h, int32_t nt, int32_t mu, const float* rm, OspolLiFactors& f)
{
    const size_t n = size_t(nt) * mu;
    f.c_up.assign(n, 0.0);
    f.d_up.assign(n, 0.0);
    f.x_up.assign(n, 0.0);
    f.c_dn.assign(n, 0.0);
    f.d_dn.assign(n, 0.0);
    f.x_dn.assign(n, 0.0);
    f.m_up.assign(size_t(mu), 0.0);
    f.m_dn.assign(size_t(mu), 0.0);
    for (int32_t q = 0; q < mu; ++q) {
        f.m_up[size_t(q)] = rm[mu + q + 1];
        f.m_dn[size_t(q)] = rm[q];
    }
    for (int32_t i = 0; i < nt; ++i) {
        const double fl = h[i + 1] - h[i];
        for (int32_t q = 0; q < mu; ++q) {
            const double m = f.m_up[size_t(q)];
            const double c = std::exp(-fl / m);
            f.c_up[size_t(i) * mu + q] = c;
            f.d_up[size_t(i) * mu + q] = 1.0 - c;
            f.x_up[size_t(i) * mu + q] = h[i] - h[i + 1] * c;
        }
    }
    for (int32_t i = 1; i <= nt; ++i) {
        const double fl = h[i] - h[i - 1];
        for (int32_t q = 0; q < mu; ++q) {
            const double m = f.m_dn[size_t(q)];
            const double c = std::exp(fl / m);
            f.c_dn[size_t(i - 1) * mu + q] = c;
            f.d_dn[size_t(i - 1) * mu + q] = 1.0 - c;
            f.x_dn[size_t(i - 1) * mu + q] = h[i] - h[i - 1] * c;
        }
    }
}

// One layer of formula LI for n directions stored contiguously: the value
// `prev` carried in from the far level, the sources at the upper and lower
// level, factors c, d, x and cosines m.  `base` is the source the linear
// form is anchored at (the upper level going up, the lower level going
// down), at depth hb.
struct LiRow {
    const double* s_up;  // source at the upper level (smaller index)
    const double* s_lo;  // source at the lower level
    const double* base;  // s_up (upward directions) or s_lo (downward)
    const double* prev;
    const double* c;
    const double* d;
    const double* x;
    const double* m;
    double* out;
    double fl;  // signed layer depth used by the slope
    double hb;
    int32_t n;
    bool cut;
};

typedef long long v2l __attribute__((vector_size(16)));
typedef long long v4l __attribute__((vector_size(32)));

inline double li_one(const LiRow& r, int32_t q, double diff)
{
    const double a = diff / r.fl;
    const double b = r.base[q] - a * r.hb;
    double v = r.c[q] * r.prev[q] + ((b + a * r.m[q]) * r.d[q] + a * r.x[q]) / 2.0;
    if (r.cut && std::fabs(v) < 1e-20) v = 0.0;
    return v;
}

// The same arithmetic, element by element, several directions at a time.
template <typename V, typename VL, int W>
__attribute__((always_inline)) inline void li_row_vec(const LiRow& r)
{
    int32_t q = 0;
    const V fl = V{} + r.fl;
    const V hb = V{} + r.hb;
    const V two = V{} + 2.0;
    const V lim = V{} + 1e-20;
    for (; q + W <= r.n; q += W) {
        V su, sl, base, prev, c, d, x, m;
        std::memcpy(&su, r.s_up + q, sizeof su);
        std::memcpy(&sl, r.s_lo + q, sizeof sl);
        std::memcpy(&base, r.base + q, sizeof base);
        std::memcpy(&prev, r.prev + q, sizeof prev);
        std::memcpy(&c, r.c + q, sizeof c);
        std::memcpy(&d, r.d + q, sizeof d);
        std::memcpy(&x, r.x + q, sizeof x);
        std::memcpy(&m, r.m + q, sizeof m);
        const V diff = sl - su;
        const V a = diff / fl;
        const V b = base - a * hb;
        V v = c * prev + ((b + a * m) * d + a * x) / two;
        if (r.cut) {
            const VL small = (v < lim) & (v > -lim);
            v = (V)((VL)v & ~small);
        }
        std::memcpy(r.out + q, &v, sizeof v);
    }
    for (; q < r.n; ++q) r.out[q] = li_one(r, q, r.s_lo[q] - r.s_up[q]);
}

void li_row_v2(const LiRow& r)
{
    li_row_vec<v2d, v2l, 2>(r);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void li_row_v4(const LiRow& r)
{
    li_row_vec<v4d, v4l, 4>(r);
}

// The same arithmetic as a loop the compiler vectorises: the explicit
// vector form above would have its comparisons split into single lanes
// before it reaches the 512-bit target.
__attribute__((target("avx512f,avx512dq,prefer-vector-width=512"))) void li_row_v8(const LiRow& r)
{
    const double* __restrict s_up = r.s_up;
    const double* __restrict s_lo = r.s_lo;
    const double* __restrict base = r.base;
    const double* __restrict prev = r.prev;
    const double* __restrict c = r.c;
    const double* __restrict d = r.d;
    const double* __restrict x = r.x;
    const double* __restrict m = r.m;
    double* __restrict out = r.out;
    const double fl = r.fl;
    const double hb = r.hb;
    if (r.cut) {
#pragma omp simd
        for (int32_t q = 0; q < r.n; ++q) {
            const double a = (s_lo[q] - s_up[q]) / fl;
            const double b = base[q] - a * hb;
            double v = c[q] * prev[q] + ((b + a * m[q]) * d[q] + a * x[q]) / 2.0;
            if (std::fabs(v) < 1e-20) v = 0.0;
            out[q] = v;
        }
    } else {
#pragma omp simd
        for (int32_t q = 0; q < r.n; ++q) {
            const double a = (s_lo[q] - s_up[q]) / fl;
            const double b = base[q] - a * hb;
            out[q] = c[q] * prev[q] + ((b + a * m[q]) * d[q] + a * x[q]) / 2.0;
        }
    }
}
#endif

// Fields of one order of the three components from their sources, for
// sources linear in optical depth across each layer (S, I1 level-major,
// element (k, j) at k * nd + j + mu).  The six sweeps (three components,
// upward and downward) do not depend on each other: they advance together,
// a layer of each per step, so that their waits on the previous layer
// overlap.
void li(const double* h, int32_t nt, int32_t mu, const OspolLiFactors& f, double* const* S,
        double* const* I1, bool cut)
{
    const int32_t nd = 2 * mu + 1;
    auto run = [&](const LiRow& r) {
#if defined(__x86_64__) || defined(__i386__)
        const int32_t lanes = vec_lanes();
        if (lanes >= 8) {
            li_row_v8(r);
            return;
        }
        if (lanes >= 4) {
            li_row_v4(r);
            return;
        }
#endif
        li_row_v2(r);
    };
    for (int c = 0; c < 3; ++c) {
        double* top = I1[c] + int64_t(nt) * nd + mu;
        for (int32_t q = 1; q <= mu; ++q) top[q] = 0.0;
        double* first = I1[c];
        for (int32_t q = 0; q < mu; ++q) first[q] = 0.0;
    }
    for (int32_t t = 0; t < nt; ++t) {
        const int32_t iu = nt - 1 - t;  // upward sweep: layer iu .. iu + 1
        const int32_t id = t + 1;       // downward sweep: layer id - 1 .. id
        for (int c = 0; c < 3; ++c) {
            LiRow r;
            r.s_up = S[c] + int64_t(iu) * nd + mu + 1;
            r.s_lo = S[c] + int64_t(iu + 1) * nd + mu + 1;
            r.base = r.s_up;
            r.prev = I1[c] + int64_t(iu + 1) * nd + mu + 1;
            r.c = f.c_up.data() + int64_t(iu) * mu;
            r.d = f.d_up.data() + int64_t(iu) * mu;
            r.x = f.x_up.data() + int64_t(iu) * mu;
            r.m = f.m_up.data();
            r.out = I1[c] + int64_t(iu) * nd + mu + 1;
            r.fl = h[iu + 1] - h[iu];
            r.hb = h[iu];
            r.n = mu;
            r.cut = cut;
            run(r);
            r.s_up = S[c] + int64_t(id - 1) * nd;
            r.s_lo = S[c] + int64_t(id) * nd;
            r.base = r.s_lo;
            r.prev = I1[c] + int64_t(id - 1) * nd;
            r.c = f.c_dn.data() + int64_t(id - 1) * mu;
            r.d = f.d_dn.data() + int64_t(id - 1) * mu;
            r.x = f.x_dn.data() + int64_t(id - 1) * mu;
            r.m = f.m_dn.data();
            r.out = I1[c] + int64_t(id) * nd;
            r.fl = h[id] - h[id - 1];
            r.hb = h[id];
            run(r);
        }
    }
}

void allocate(OspolWork& w, int32_t nt, int32_t mu, int32_t nq, const OspolDims& dm)
{
    const int32_t nd = 2 * mu + 1;
    const size_t nlev = size_t(nt) + 1;
    w.h.assign(nlev, 0.0);
    w.ch.assign(nlev, 0.0);
    w.ydel.assign(nlev, 0.0);
    w.xdel.assign(nlev, 0.0);
    for (int c = 0; c < 3; ++c) {
        w.I1[c].assign(nlev * nd, 0.0);
        w.S[c].assign(nlev * nd, 0.0);
        w.T[c].assign(nd, 0.0);
        w.N[c].assign(nd, 0.0);
        w.N1[c].assign(nd, 0.0);
        w.N2[c].assign(nd, 0.0);
        w.F[c].assign(nd, 0.0);
    }
    w.X.assign(nd, 0.0);
    w.Xr.assign(nd, 0.0);
    w.Xt.assign(nd, 0.0);
    const size_t np_ = size_t(sixs_kernel_p_size(nq, mu));
    w.P.assign(np_, 0.0);
    w.R.assign(np_, 0.0);
    w.Tf.assign(np_, 0.0);
    for (auto& k : w.ker) k.assign(size_t(sixs_kernel_b_size(mu)), 0.0);
    const size_t m6 = size_t(6) * mu;
    const size_t nrow = size_t(3) * dm.nin;
    w.ksum.assign(nrow * dm.ncol, 0.0);
    w.kdif.assign(nrow * dm.ncol, 0.0);
    w.usum.assign(size_t(dm.nlev_pad) * nrow, 0.0);
    w.udif.assign(size_t(dm.nlev_pad) * nrow, 0.0);
    w.ssum.assign(size_t(dm.nlev_pad) * dm.ncol, 0.0);
    w.sdif.assign(size_t(dm.nlev_pad) * dm.ncol, 0.0);
    w.vin.assign(m6, 0.0);
    w.smol.assign(m6, 0.0);
    w.sdn.assign(size_t(mu), 0.0);
    w.mol_in.assign(size_t(36) * mu, 0.0);
    w.mol_out.assign(size_t(36) * mu, 0.0);
    w.kscratch.assign(kernelpol_scratch_size(mu, nq), 0.0);
}

// Whether a and b hold the same n values bit for bit (the same bits give
// the same kernels; equal values of other bits, such as 0 and -0, may not).
bool same_bits(const float* a, const float* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

// Whether the cache holds kernels of this phase matrix and grid; when not,
// it is emptied and keyed to them.
void key_kernel_cache(const RtState* state, int32_t mu, int32_t nq, const float* rm,
                      OspolKernelCache& c)
{
    const PhaseMatrix& ph = state->phase;
    const size_t nd = size_t(2) * size_t(mu) + 1;
    const size_t coef = sizeof(float) * N_COEF;
    if (c.keyed && c.mu == mu && c.nq == nq && c.rm.size() == nd &&
        same_bits(c.rm.data(), rm, nd) && same_bits(c.alpha, ph.alpha_coef, N_COEF) &&
        same_bits(c.beta, ph.beta_coef, N_COEF) && same_bits(c.gamma, ph.gamma_coef, N_COEF) &&
        same_bits(c.zeta, ph.zeta_coef, N_COEF))
        return;
    c.keyed = false;
    c.mu = mu;
    c.nq = nq;
    c.rm.assign(rm, rm + nd);
    std::memcpy(c.alpha, ph.alpha_coef, coef);
    std::memcpy(c.beta, ph.beta_coef, coef);
    std::memcpy(c.gamma, ph.gamma_coef, coef);
    std::memcpy(c.zeta, ph.zeta_coef, coef);
    c.have.assign(size_t(nq), 0);
    c.mats.assign(size_t(nq), {});
    c.mats_nin = -1;
    c.values.resize(size_t(nq) * (3 * nd + 6 * size_t(sixs_kernel_b_size(mu))));
    c.keyed = true;
}

// The kernels of term s into w.X, w.Xr, w.Xt and w.ker: from the cache when
// it holds them, else computed (and kept when the aerosol sums are in them).
// Returns whether the cache holds the term's kernels.
bool term_kernels(const RtState* state, int32_t s, int32_t mu, int32_t nq, const float* rm,
                  bool any_aer, OspolWork& w)
{
    OspolKernelCache& c = w.kernels;
    const bool use_cache = any_aer && c.enabled;
    if (use_cache) {
        try {
            key_kernel_cache(state, mu, nq, rm, c);
        } catch (const std::bad_alloc&) {
            c.keyed = false;
        }
    }
    const bool cached = use_cache && c.keyed && s < nq;
    const size_t nd = size_t(2) * size_t(mu) + 1;
    const size_t nb = size_t(sixs_kernel_b_size(mu));
    double* slot = cached ? c.values.data() + size_t(s) * (3 * nd + 6 * nb) : nullptr;
    double* parts[9] = {w.X.data(),      w.Xr.data(),     w.Xt.data(),
                        w.ker[0].data(), w.ker[1].data(), w.ker[2].data(),
                        w.ker[3].data(), w.ker[4].data(), w.ker[5].data()};
    auto part_size = [&](int k) { return k < 3 ? nd : nb; };
    if (cached && c.have[size_t(s)]) {
        for (int k = 0; k < 9; ++k) {
            std::memcpy(parts[k], slot, part_size(k) * sizeof(double));
            slot += part_size(k);
        }
        return true;
    }
    const KernelPolArrays arrays{w.X.data(),          w.Xr.data(),         w.Xt.data(),
                                 w.P.data(),          w.R.data(),          w.Tf.data(),
                                 w.ker[K_BP].data(),  w.ker[K_GR].data(),  w.ker[K_GT].data(),
                                 w.ker[K_ARR].data(), w.ker[K_ART].data(), w.ker[K_ATT].data()};
    kernelpol_compute(state, s, mu, rm, arrays, any_aer ? 1 : 0, w.kscratch);
    if (!cached) return false;
    for (int k = 0; k < 9; ++k) {
        std::memcpy(slot, parts[k], part_size(k) * sizeof(double));
        slot += part_size(k);
    }
    c.have[size_t(s)] = 1;
    return true;
}

}  // namespace

void sixs_ospol(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
                const OspolStokes& out)
{
    OspolWork w;
    ospol_run(state, column, nt, dirs, out, w);
}

namespace {

// Storage sized for this grid; false when it cannot be had.
bool ensure_storage(OspolWork& w, int32_t nt, int32_t mu, int32_t nq, int32_t nin)
{
    if (w.nt == nt && w.mu == mu && w.nq == nq && w.nin == nin) return true;
    OspolDims dm;
    dm.nin = nin;
    dm.ncol = (3 * mu + 7) / 8 * 8;
    dm.nlev_pad = (nt + 1 + 3) / 4 * 4;
    try {
        allocate(w, nt, mu, nq, dm);
    } catch (const std::bad_alloc&) {
        w.nt = 0;
        return false;
    }
    w.dm = dm;
    w.nt = nt;
    w.mu = mu;
    w.nq = nq;
    w.nin = nin;
    return true;
}

// Molecular scattering matrix of the depolarisation factor.
struct MolecularMatrix {
    double beta2, gamma2, alpha2;
};

MolecularMatrix molecular_matrix(double delta)
{
    const double am = delta / (2.0 - delta);
    const double ron = (1.0 - am) / (1.0 + 2.0 * am);
    return {0.5 * ron, -1.224744871391589 * ron, 3.0 * ron};
}

// Everything one solver run shares between its steps: the layering, the
// grid and the working planes of the three Stokes components.
struct OspolRun {
    OspolWork& w;
    const double* h;
    const double* ch;
    const double* ydel;
    const double* xdel;
    int32_t nt, mu, nd, iplane;
    bool any_aer, any_mol;
    MolecularMatrix mm;
    const float* gb;
    double* T[3];
    double* N[3];
    double* N1[3];
    double* N2[3];
    double* F[3];
    double* I1[3];
    double* S[3];
    const double* X;  // w.X, w.Xr and w.Xt from direction 0
    const double* Xr;
    const double* Xt;
    const double* ksum = nullptr;  // the aerosol source matrices of the term
    const double* kdif = nullptr;

    // ker(a, b) for a = 0..mu, b = -mu..mu.
    double ker(int32_t kind, int32_t a, int32_t b) const
    {
        return w.ker[kind][size_t(a) * nd + size_t(b + mu)];
    }
};

// Sensor-level and boundary sums of one term as the orders add up.
struct TermSums {
    double R[3] = {0.0, 0.0, 0.0}, R0[3] = {0.0, 0.0, 0.0};
    double R1[3] = {0.0, 0.0, 0.0}, R2[3] = {0.0, 0.0, 0.0};
};

// First order of term s: sources from the attenuated sun beam, integrated
// through the layers; the boundary values start the sums.
void primary_order(OspolRun& r, int32_t s, double beta0, TermSums& t)
{
    const int32_t mu = r.mu, nd = r.nd;
    for (int32_t k = 0; k <= r.nt; ++k) {
        const double x = r.xdel[k];
        const double y = r.ydel[k];
        double* si = r.S[C_I] + int64_t(k) * nd + mu;
        double* sq = r.S[C_Q] + int64_t(k) * nd + mu;
        double* su = r.S[C_U] + int64_t(k) * nd + mu;
        for (int32_t j = -mu; j <= mu; ++j) {
            double bpv = r.ker(K_BP, 0, j) * x;
            double grv = r.ker(K_GR, 0, j) * x;
            double gtv = r.ker(K_GT, 0, j) * x;
            if (s <= 2) {
                bpv += y * (beta0 + r.mm.beta2 * r.X[0] * r.X[j]);
                grv += y * r.mm.gamma2 * r.X[0] * r.Xr[j];
                gtv += y * r.mm.gamma2 * r.X[0] * r.Xt[j];
            }
            si[j] = r.ch[k] * bpv;
            sq[j] = r.ch[k] * grv;
            su[j] = -r.ch[k] * gtv;
        }
    }
    li(r.h, r.nt, mu, r.w.fac, r.S, r.I1, false);

    for (int c = 0; c < 3; ++c) {
        const double* itop = r.I1[c] + mu;
        const double* ibot = r.I1[c] + int64_t(r.nt) * nd + mu;
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            const double v = j > 0 ? itop[j] : ibot[j];
            r.N1[c][mu + j] = v;
            r.N2[c][mu + j] = v;
            r.T[c][mu + j] = v;
        }
        t.R2[c] = r.I1[c][int64_t(r.iplane) * nd + 2 * mu];
        t.R[c] = t.R2[c];
    }
}

// Aerosol source matrices of this term.  With the opposite-hemisphere U
// values taken with a minus sign (input and output), every block couples
// the two hemispheres symmetrically: S(+k) = A x + B y and S(-k) = B x + A y.
// So the sums (A + B)(x + y) and differences (A - B)(x - y) give both
// hemispheres at half the cost.  Rows: input (component, j - 1); columns:
// output (component, k - 1).
void aerosol_source_matrices(OspolRun& r)
{
    OspolWork& w = r.w;
    const OspolDims& dm = w.dm;
    const int32_t mu = r.mu;
    const int32_t nin = dm.nin;
    for (int32_t ti = 0; ti < 36; ++ti) {
        const SourceTerm& ta = TERMS[ti];
        if (ta.out_s != 1 || ta.in_s != 1) continue;
        const SourceTerm* tb = nullptr;
        for (const SourceTerm& t : TERMS)
            if (t.out_c == ta.out_c && t.out_s == 1 && t.in_c == ta.in_c && t.in_s == -1) tb = &t;
        const double flip = (ta.in_c == C_U) ? -1.0 : 1.0;
        for (int32_t j = 1; j <= nin; ++j) {
            const size_t row = size_t(ta.in_c) * nin + (j - 1);
            double* ps = w.ksum.data() + row * dm.ncol + size_t(ta.out_c) * mu;
            double* pd = w.kdif.data() + row * dm.ncol + size_t(ta.out_c) * mu;
            for (int32_t k = 1; k <= mu; ++k) {
                const double a = ta.sign * (ta.first_k ? r.ker(ta.kern, k, ta.sec_s * j)
                                                       : r.ker(ta.kern, j, ta.sec_s * k));
                const double b = flip * tb->sign *
                                 (tb->first_k ? r.ker(tb->kern, k, tb->sec_s * j)
                                              : r.ker(tb->kern, j, tb->sec_s * k));
                ps[k - 1] = a + b;
                pd[k - 1] = a - b;
            }
        }
    }
}

// The aerosol source matrices of term s for r.ksum and r.kdif.  When the
// term's kernels are those of the cache (`cached`), so are the matrices made
// from them: the first run of a wavelength makes and keeps them, and the
// runs of its other AOD values take them.
void term_source_matrices(OspolRun& r, int32_t s, bool cached)
{
    OspolWork& w = r.w;
    OspolKernelCache& c = w.kernels;
    const size_t n = size_t(3) * w.dm.nin * w.dm.ncol;
    if (cached && c.mats_nin == w.dm.nin && c.mats[size_t(s)].size() == 2 * n) {
        r.ksum = c.mats[size_t(s)].data();
        r.kdif = r.ksum + n;
        return;
    }
    aerosol_source_matrices(r);
    r.ksum = w.ksum.data();
    r.kdif = w.kdif.data();
    if (!cached) return;
    try {
        if (c.mats_nin != w.dm.nin) {
            for (auto& m : c.mats) m.clear();
            c.mats_nin = w.dm.nin;
        }
        std::vector<double>& m = c.mats[size_t(s)];
        m.resize(2 * n);
        std::copy(w.ksum.begin(), w.ksum.end(), m.begin());
        std::copy(w.kdif.begin(), w.kdif.end(), m.begin() + std::ptrdiff_t(n));
    } catch (const std::bad_alloc&) {
        c.mats[size_t(s)].clear();
    }
}

// Molecular part: every kernel is c0 + coef * fa(first) * fb(second), so
// each term reduces to a projection of the input over j and a factor over k.
void molecular_projections(OspolRun& r)
{
    const int32_t mu = r.mu;
    const double* X = r.X;
    const double* Xr = r.Xr;
    const double* Xt = r.Xt;
    for (int32_t ti = 0; ti < 36; ++ti) {
        const SourceTerm& t = TERMS[ti];
        const double* fa = X;
        const double* fb = X;
        double coef = r.mm.beta2;
        switch (t.kern) {
            case K_BP:
                fa = X;
                fb = X;
                coef = r.mm.beta2;
                break;
            case K_GR:
                fa = X;
                fb = Xr;
                coef = r.mm.gamma2;
                break;
            case K_GT:
                fa = X;
                fb = Xt;
                coef = r.mm.gamma2;
                break;
            case K_ARR:
                fa = Xr;
                fb = Xr;
                coef = r.mm.alpha2;
                break;
            case K_ART:
                fa = Xt;
                fb = Xr;
                coef = r.mm.alpha2;
                break;
            case K_ATT:
                fa = Xt;
                fb = Xt;
                coef = r.mm.alpha2;
                break;
        }
        // Input weights by direction, the 36 terms of a direction side by side.
        double* pin = r.w.mol_in.data() + ti;
        double* pout = r.w.mol_out.data() + size_t(ti) * mu;
        for (int32_t q = 1; q <= mu; ++q) {
            if (t.first_k) {
                pin[size_t(q - 1) * 36] = fb[t.sec_s * q];
                pout[q - 1] = t.sign * coef * fa[q];
            } else {
                pin[size_t(q - 1) * 36] = fa[q];
                pout[q - 1] = t.sign * coef * fb[t.sec_s * q];
            }
        }
    }
}

// Source of the next order from the field of the last one: the aerosol part
// for all levels at once, then the molecular part and the level weights.
__attribute__((always_inline)) inline void next_order_sources_body(OspolRun& r, bool mol_on,
                                                                   double beta0)
{
    OspolWork& w = r.w;
    const OspolDims& dm = w.dm;
    const int32_t mu = r.mu, nd = r.nd, m6 = 6 * mu;
    const float* gb = r.gb;
    if (r.any_aer) {
        const int32_t nin = dm.nin;
        const int32_t nrow = 3 * nin;
        for (int32_t i = 0; i <= r.nt; ++i) {
            double* us = w.usum.data() + size_t(i) * nrow;
            double* ud = w.udif.data() + size_t(i) * nrow;
            for (int c = 0; c < 3; ++c) {
                const double* irow = r.I1[c] + int64_t(i) * nd + mu;
                const double flip = (c == C_U) ? -1.0 : 1.0;
                for (int32_t j = 1; j <= nin; ++j) {
                    const double g = gb[mu + j];
                    const double xp = g * irow[j];
                    const double ym = flip * (g * irow[-j]);
                    us[c * nin + j - 1] = xp + ym;
                    ud[c * nin + j - 1] = xp - ym;
                }
            }
        }
        kp_gemm(w.usum.data(), nrow, r.ksum, dm.ncol, w.ssum.data(), dm.ncol, dm.nlev_pad, dm.ncol,
                nrow);
        kp_gemm(w.udif.data(), nrow, r.kdif, dm.ncol, w.sdif.data(), dm.ncol, dm.nlev_pad, dm.ncol,
                nrow);
    }
    for (int32_t i = 0; i <= r.nt; ++i) {
        const double x = r.xdel[i];
        const double y = r.ydel[i];
        double* vin = w.vin.data();
        double* smol = w.smol.data();
        std::fill(smol, smol + m6, 0.0);
        if (mol_on && y != 0.0) {
            for (int c = 0; c < 3; ++c) {
                const double* irow = r.I1[c] + int64_t(i) * nd + mu;
                double* vp = vin + blk(c, +1) * mu;
                double* vm = vin + blk(c, -1) * mu;
                for (int32_t j = 1; j <= mu; ++j) {
                    const double g = gb[mu + j];
                    vp[j - 1] = g * irow[j];
                    vm[j - 1] = g * irow[-j];
                }
            }
            // The six block sums and the 36 projections are independent
            // sums, each over q in ascending order; they advance together so
            // that their additions overlap instead of waiting on each other.
            double vsum[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            double proj[36];
            for (int32_t ti = 0; ti < 36; ++ti) proj[ti] = 0.0;
            for (int32_t q = 0; q < mu; ++q) {
                double vq[6];
                for (int32_t b = 0; b < 6; ++b) {
                    vq[b] = vin[b * mu + q];
                    vsum[b] += vq[b];
                }
                // Term g * 6 + b reads input block b.
                const double* pin = w.mol_in.data() + size_t(q) * 36;
                for (int32_t g = 0; g < 6; ++g)
                    for (int32_t b = 0; b < 6; ++b) proj[g * 6 + b] += vq[b] * pin[g * 6 + b];
            }
            for (int32_t ti = 0; ti < 36; ++ti) {
                const SourceTerm& t = TERMS[ti];
                const int32_t bi = ti % 6;
                const double* __restrict pout = w.mol_out.data() + size_t(ti) * mu;
                const double p = proj[ti];
                const double cst = (t.kern == K_BP) ? t.sign * beta0 * vsum[bi] : 0.0;
                double* __restrict o = smol + blk(t.out_c, t.out_s) * mu;
#pragma omp simd
                for (int32_t q = 0; q < mu; ++q) o[q] += cst + pout[q] * p;
            }
        }
        const double* ss = w.ssum.data() + size_t(i) * dm.ncol;
        const double* sd = w.sdif.data() + size_t(i) * dm.ncol;
        for (int c = 0; c < 3; ++c) {
            double* srow = r.S[c] + int64_t(i) * nd + mu;
            const int32_t bp_ = blk(c, +1) * mu;
            const int32_t bm_ = blk(c, -1) * mu;
            const double flip = (c == C_U) ? -1.0 : 1.0;
            const double* __restrict mp = smol + bp_;
            const double* __restrict mm = smol + bm_;
            double* __restrict up = srow + 1;
            double* __restrict dn = w.sdn.data();
            if (r.any_aer) {
                const double* __restrict sp = ss + c * mu;
                const double* __restrict sm = sd + c * mu;
#pragma omp simd
                for (int32_t q = 0; q < mu; ++q) {
                    const double ap = 0.5 * (sp[q] + sm[q]);
                    const double am_ = flip * (0.5 * (sp[q] - sm[q]));
                    up[q] = cut30(x * ap + y * mp[q]);
                    dn[q] = cut30(x * am_ + y * mm[q]);
                }
            } else {
#pragma omp simd
                for (int32_t q = 0; q < mu; ++q) {
                    up[q] = cut30(x * 0.0 + y * mp[q]);
                    dn[q] = cut30(x * 0.0 + y * mm[q]);
                }
            }
            for (int32_t k = 1; k <= mu; ++k) srow[-k] = dn[k - 1];
        }
    }
}

// Its element-wise loops vectorise as wide as the processor allows; they
// are the same operations on every path.
void next_order_sources_base(OspolRun& r, bool mol_on, double beta0)
{
    next_order_sources_body(r, mol_on, beta0);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void next_order_sources_avx2(OspolRun& r, bool mol_on, double beta0)
{
    next_order_sources_body(r, mol_on, beta0);
}
__attribute__((target("avx512f,avx512dq,prefer-vector-width=512"))) void next_order_sources_avx512(
    OspolRun& r, bool mol_on, double beta0)
{
    next_order_sources_body(r, mol_on, beta0);
}
#endif

void next_order_sources(OspolRun& r, bool mol_on, double beta0)
{
#if defined(__x86_64__) || defined(__i386__)
    const int32_t lanes = vec_lanes();
    if (lanes >= 8) {
        next_order_sources_avx512(r, mol_on, beta0);
        return;
    }
    if (lanes >= 4) {
        next_order_sources_avx2(r, mol_on, beta0);
        return;
    }
#endif
    next_order_sources_base(r, mol_on, beta0);
}

// The field of the new order through the layers, and its boundary values.
void integrate_order(OspolRun& r, TermSums& t)
{
    const int32_t mu = r.mu, nd = r.nd;
    li(r.h, r.nt, mu, r.w.fac, r.S, r.I1, true);
    for (int c = 0; c < 3; ++c) {
        const double* itop = r.I1[c] + mu;
        const double* ibot = r.I1[c] + int64_t(r.nt) * nd + mu;
        for (int32_t j = -mu; j <= mu; ++j) {
            if (j == 0) continue;
            r.N[c][mu + j] = j > 0 ? itop[j] : ibot[j];
        }
        t.R0[c] = r.I1[c][int64_t(r.iplane) * nd + 2 * mu];
    }
}

// Geometric-series test over the sensor sums and the boundary values of all
// three components (from the third order on).  When the orders decrease
// geometrically enough, the remaining ones are added as the series' rest
// and true is returned; otherwise the history moves on by one order.
bool series_ends(OspolRun& r, TermSums& t)
{
    const int32_t nd = r.nd, mu = r.mu;
    double z = 0.0;
    for (int c = 0; c < 3; ++c) {
        const bool ok = (c == C_I) ? (t.R2[c] >= EPS && t.R1[c] >= EPS && t.R[c] >= EPS)
                                   : (std::fabs(t.R2[c]) >= EPS && std::fabs(t.R1[c]) >= EPS &&
                                      std::fabs(t.R[c]) >= EPS);
        if (ok) {
            const double yy = 1.0 - t.R0[c] / t.R1[c];
            z = std::max(z, std::fabs((t.R0[c] / t.R1[c] - t.R1[c] / t.R2[c]) / (yy * yy) *
                                      (t.R0[c] / t.R[c])));
        }
    }
    for (int c = 0; c < 3; ++c) {
        const double* N = r.N[c];
        const double* N1 = r.N1[c];
        for (int32_t q = 0; q < nd; ++q) {
            if (q == mu) continue;
            if (std::fabs(r.N2[c][q]) >= EPS && std::fabs(N1[q]) >= EPS &&
                std::fabs(r.T[c][q]) >= EPS) {
                const double yy = 1.0 - N[q] / N1[q];
                z = std::max(z, std::fabs((N[q] / N1[q] - N1[q] / r.N2[c][q]) / (yy * yy) *
                                          (N[q] / r.T[c][q])));
            }
        }
    }
    if (z < 0.01) {
        for (int c = 0; c < 3; ++c) {
            for (int32_t q = 0; q < nd; ++q) {
                if (q == mu) continue;
                if (std::fabs(r.N1[c][q]) > EPS && std::fabs(r.N[c][q] - r.N1[c][q]) > EPS)
                    r.T[c][q] += r.N[c][q] / (1.0 - r.N[c][q] / r.N1[c][q]);
            }
            if (std::fabs(t.R1[c]) >= EPS && std::fabs(t.R0[c] - t.R1[c]) >= EPS)
                t.R[c] += t.R0[c] / (1.0 - t.R0[c] / t.R1[c]);
        }
        return true;
    }
    for (int c = 0; c < 3; ++c) {
        for (int32_t q = 0; q < nd; ++q) r.N2[c][q] = r.N1[c][q];
        t.R2[c] = t.R1[c];
    }
    return false;
}

// Adds the new order to the sums; true when it no longer changes them.
bool add_order(OspolRun& r, TermSums& t)
{
    const int32_t nd = r.nd, mu = r.mu;
    double z = 0.0;
    for (int c = 0; c < 3; ++c) {
        for (int32_t q = 0; q < nd; ++q) {
            if (q == mu) continue;
            r.N1[c][q] = r.N[c][q];
            r.T[c][q] += r.N[c][q];
        }
        t.R1[c] = t.R0[c];
        t.R[c] += t.R0[c];
    }
    for (int c = 0; c < 3; ++c)
        for (int32_t q = 0; q < nd; ++q) {
            if (q == mu) continue;
            if (std::fabs(r.T[c][q]) >= EPS) z = std::max(z, std::fabs(r.N[c][q] / r.T[c][q]));
        }
    return z < 1e-8;
}

// Radiances of Fourier term s, added in the output precision; returns
// whether the term was small enough to stop the Fourier series.
bool add_term_radiances(OspolRun& r, int32_t s, const TermSums& t, const float* rm, const float* rp,
                        int32_t np, double phi, float* xl_i, float* xl_q, float* xl_u)
{
    const int32_t mu = r.mu, nd = r.nd;
    double* const* T = r.T;
    double* const* F = r.F;
    const double wgt = (s == 0) ? 1.0 : 2.0;
    for (int32_t q = 0; q < nd; ++q) {
        F[C_I][q] += std::fabs(wgt * T[C_I][q]);
        F[C_Q][q] += std::fabs(T[C_Q][q]);
        F[C_U][q] += std::fabs(T[C_U][q]);
    }

    for (int32_t a = 0; a < np; ++a) {
        const double phia = rp[a];
        const double cdn = std::cos(s * phia), sdn = std::sin(s * phia);
        const double cup = std::cos(s * (phia + PI)), sup = std::sin(s * (phia + PI));
        for (int32_t m = -(mu - 1); m <= mu - 1; ++m) {
            const int64_t e = int64_t(m + mu) * np + a;
            const double c = m <= 0 ? cdn : cup;
            const double sn = m <= 0 ? sdn : sup;
            xl_i[e] = float(xl_i[e] + wgt * T[C_I][mu + m] * c);
            if (xl_q) xl_q[e] = float(xl_q[e] + wgt * T[C_Q][mu + m] * c);
            if (xl_u) xl_u[e] = float(xl_u[e] + wgt * T[C_U][mu + m] * sn);
        }
    }
    const double cv = std::cos(s * (phi + PI));
    const double sv = std::sin(s * (phi + PI));
    const int64_t ev = int64_t(2 * mu) * np;
    xl_i[ev] = float(xl_i[ev] + wgt * T[C_I][2 * mu] * cv);
    xl_i[0] = float(xl_i[0] + wgt * t.R[C_I] * cv);
    if (xl_q) {
        xl_q[ev] = float(xl_q[ev] + wgt * T[C_Q][2 * mu] * cv);
        xl_q[0] = float(xl_q[0] + wgt * t.R[C_Q] * cv);
    }
    if (xl_u) {
        xl_u[ev] = float(xl_u[ev] + wgt * T[C_U][2 * mu] * sv);
        xl_u[0] = float(xl_u[0] + wgt * t.R[C_U] * sv);
    }
    if (s == 0) {
        double flux = 0.0;
        for (int32_t k = 1; k <= mu - 1; ++k)
            flux += double(rm[mu + k]) * double(r.gb[mu + k]) * T[C_I][mu - k];
        const int64_t e0 = int64_t(mu) * np;
        xl_i[e0] = float(xl_i[e0] + flux);
    }

    // Fourier stop.
    double z = 0.0;
    for (int32_t q = 0; q < nd; ++q) {
        if (std::fabs(F[C_I][q]) >= EPS) z = std::max(z, std::fabs(wgt * T[C_I][q] / F[C_I][q]));
        if (std::fabs(F[C_Q][q]) >= EPS) z = std::max(z, std::fabs(T[C_Q][q] / F[C_Q][q]));
        if (std::fabs(F[C_U][q]) >= EPS) z = std::max(z, std::fabs(T[C_U][q] / F[C_U][q]));
    }
    return z <= 5e-4;
}

}  // namespace

void ospol_run(RtState* state, const OsColumn& column, int32_t nt, const OsDirections& dirs,
               const OspolStokes& out, OspolWork& w)
{
    const float phirad = dirs.phirad;
    const int32_t mu = dirs.mu;
    const int32_t np = dirs.np;
    const float* const rm = dirs.rm;
    const float* const gb = dirs.gb;
    const float* const rp = dirs.rp;
    float* const xl_i = out.xl_i;
    float* const xl_q = out.xl_q;
    float* const xl_u = out.xl_u;
    if (!state || !rm || !gb || !rp || !xl_i || nt < 1 || mu < 2 || np < 1) return;
    const int32_t nq = state->n_quad;
    if (nq < 4) return;
    const int32_t nd = 2 * mu + 1;
    if (!ensure_storage(w, nt, mu, nq, (gb[2 * mu] == 0.0f) ? mu - 1 : mu)) return;

    // The layering of the optical depths.
    const double mu_s = -double(rm[mu]);
    int32_t ntu = nt;
    int32_t iplane = 0;
    const OsLevels levels{w.h.data(), w.ch.data(), w.ydel.data(), w.xdel.data()};
    if (sixs_os_layers(state, SIXS_LAYERS_VECTOR, column, nt, mu_s, levels, &ntu, &iplane) != 0)
        return;
    nt = ntu;
    try {
        li_factors(w.h.data(), nt, mu, rm, w.fac);
    } catch (const std::bad_alloc&) {
        return;
    }
    OspolRun r{w,
               w.h.data(),
               w.ch.data(),
               w.ydel.data(),
               w.xdel.data(),
               nt,
               mu,
               nd,
               iplane,
               false,
               false,
               molecular_matrix(state->depol),
               gb,
               {},
               {},
               {},
               {},
               {},
               {},
               {},
               w.X.data() + mu,
               w.Xr.data() + mu,
               w.Xt.data() + mu};
    for (int32_t i = 0; i <= nt; ++i) {
        if (r.xdel[i] != 0.0) r.any_aer = true;
        if (r.ydel[i] != 0.0) r.any_mol = true;
    }
    for (int c = 0; c < 3; ++c) {
        r.T[c] = w.T[c].data();
        r.N[c] = w.N[c].data();
        r.N1[c] = w.N1[c].data();
        r.N2[c] = w.N2[c].data();
        r.F[c] = w.F[c].data();
        r.I1[c] = w.I1[c].data();
        r.S[c] = w.S[c].data();
    }

    float* xl[3] = {xl_i, xl_q, xl_u};
    for (int c = 0; c < 3; ++c) {
        std::fill(w.F[c].begin(), w.F[c].end(), 0.0);
        if (!xl[c]) continue;
        for (int64_t i = 0; i < int64_t(nd) * np; ++i) xl[c][i] = 0.0f;
    }

    int32_t iborm = nq - 3;
    if (std::fabs(mu_s - 1.0) < 1e-6) iborm = 0;
    const int32_t max_order = state->max_order;
    double beta0 = 1.0;

    // Fourier terms, each summed over the orders of scattering.
    for (int32_t s = 0; s <= iborm; ++s) {
        TermSums t;
        for (int c = 0; c < 3; ++c) std::fill(r.T[c], r.T[c] + nd, 0.0);
        if (s > 0) beta0 = 0.0;
        const bool cached = term_kernels(state, s, mu, nq, rm, r.any_aer, w);
        const bool mol_on = r.any_mol && s <= 2;
        primary_order(r, s, beta0, t);
        if (r.any_aer) term_source_matrices(r, s, cached);
        if (mol_on) molecular_projections(r);
        for (int32_t n = 2;; ++n) {
            next_order_sources(r, mol_on, beta0);
            integrate_order(r, t);
            if (n >= 3 && series_ends(r, t)) break;
            if (add_order(r, t) || n > max_order) break;
        }
        if (add_term_radiances(r, s, t, rm, rp, np, phirad, xl_i, xl_q, xl_u)) break;
    }
}
