// NaN-aware, edge-clamped box and Gaussian filters.
//
// Every pass is one parallel loop over the pixels written as a device
// offloadable teams/threads loop; without an accelerator the region runs on
// the host threads.  Each iteration writes only its own output pixel.
//
// The box filter is computed from running (prefix) sums of the valid values
// and of the valid counts along each line, so that its cost does not depend
// on the radius.  Edge clamping repeats the first and last pixel of the
// line: a window that reaches k positions beyond an end counts that end
// pixel k more times.  Lines holding an infinite value are averaged directly
// over the window instead, because a prefix difference across an infinity
// would give NaN where the plain sum gives the infinity.
#include "correction/spatial.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace {

// Clamped window [i - r, i + r] of a line of n values: the in-line part
// [lo, hi] and how many positions reach beyond each end.
struct Window {
    int lo, hi;
    int64_t extra_lo, extra_hi;
};

inline Window clamp_window(int n, int i, int r)
{
    int64_t lo = static_cast<int64_t>(i) - r;
    int64_t hi = static_cast<int64_t>(i) + r;
    Window w{0, n - 1, 0, 0};
    if (lo < 0)
        w.extra_lo = -lo;
    else
        w.lo = static_cast<int>(lo);
    if (hi > n - 1)
        w.extra_hi = hi - (n - 1);
    else
        w.hi = static_cast<int>(hi);
    return w;
}

// Mean of the clamped window from the prefix sums s[k * ps], k = 0..n (the
// sum of the valid values among the first k) and valid counts c[k * ps] of
// a line whose end values are first and last.  own is the pass input at i.
inline float prefix_window_mean(const double* s, const int32_t* c, int64_t ps, int n, int i, int r,
                                float own, float first, float last)
{
    const Window w = clamp_window(n, i, r);
    double sum = s[(w.hi + 1) * ps] - s[w.lo * ps];
    int64_t count = c[(w.hi + 1) * ps] - c[w.lo * ps];
    if (w.extra_lo > 0 && c[ps] - c[0] > 0) {
        sum += static_cast<double>(w.extra_lo) * static_cast<double>(first);
        count += w.extra_lo;
    }
    if (w.extra_hi > 0 && c[n * ps] - c[(n - 1) * ps] > 0) {
        sum += static_cast<double>(w.extra_hi) * static_cast<double>(last);
        count += w.extra_hi;
    }
    if (count <= 0) return own;
    return static_cast<float>(sum / static_cast<double>(count));
}

// The same mean summed directly over the window: element k at base[k * stride].
inline float direct_window_mean(const float* base, int64_t stride, int n, int i, int r)
{
    const Window w = clamp_window(n, i, r);
    double sum = 0.0;
    int64_t count = 0;
    const float first = base[0];
    const float last = base[static_cast<int64_t>(n - 1) * stride];
    if (w.extra_lo > 0 && !std::isnan(first)) {
        sum += static_cast<double>(w.extra_lo) * static_cast<double>(first);
        count += w.extra_lo;
    }
    for (int k = w.lo; k <= w.hi; ++k) {
        const float v = base[k * stride];
        if (std::isnan(v)) continue;
        sum += static_cast<double>(v);
        ++count;
    }
    if (w.extra_hi > 0 && !std::isnan(last)) {
        sum += static_cast<double>(w.extra_hi) * static_cast<double>(last);
        count += w.extra_hi;
    }
    if (count == 0) return base[static_cast<int64_t>(i) * stride];
    return static_cast<float>(sum / static_cast<double>(count));
}

// One box pass.  horizontal: lines are rows (length cols), else columns
// (length rows).  The prefix arrays hold (length + 1) entries per line:
// row by row for the horizontal pass (entry (line l, k) at l * (cols + 1) + k)
// and as (rows + 1) x cols for the vertical one (at k * cols + l), so that
// both are filled and read along contiguous memory.
void box_pass(const float* in, float* out, int rows, int cols, int r, bool horizontal, double* s,
              int32_t* c, uint8_t* has_inf)
{
    const int nlines = horizontal ? rows : cols;
    const int len = horizontal ? cols : rows;
    const int64_t step = horizontal ? 1 : cols;       // along the line, in the image
    const int64_t line_step = horizontal ? cols : 1;  // between lines, in the image
    const int64_t pstep = horizontal ? 1 : cols;      // along the line, in the prefix
    const int64_t pline = horizontal ? static_cast<int64_t>(cols) + 1 : 1;
    const int64_t npix = static_cast<int64_t>(rows) * cols;
    const int64_t nprefix = npix + nlines;

    if (horizontal) {
#pragma omp target teams distribute parallel for map(to             \
                                                     : in [0:npix]) \
    map(from                                                        \
        : s [0:nprefix], c [0:nprefix], has_inf [0:nlines])
        for (int l = 0; l < nlines; ++l) {
            const float* line = in + static_cast<int64_t>(l) * line_step;
            double* sl = s + static_cast<int64_t>(l) * pline;
            int32_t* cl = c + static_cast<int64_t>(l) * pline;
            double acc = 0.0;
            int32_t cnt = 0;
            uint8_t inf = 0;
            sl[0] = 0.0;
            cl[0] = 0;
            for (int k = 0; k < len; ++k) {
                const float v = line[k];
                if (!std::isnan(v)) {
                    if (std::isinf(v)) inf = 1;
                    acc += static_cast<double>(v);
                    ++cnt;
                }
                sl[k + 1] = acc;
                cl[k + 1] = cnt;
            }
            has_inf[l] = inf;
        }
    } else {
        // Columns in blocks, each block walked down the rows.  Blocks of 32
        // columns (a few cache lines of each array per row) give every
        // thread several blocks even on narrow scenes.
        constexpr int BLOCK = 32;
        const int nblocks = (cols + BLOCK - 1) / BLOCK;
#pragma omp target teams distribute parallel for map(to             \
                                                     : in [0:npix]) \
    map(from                                                        \
        : s [0:nprefix], c [0:nprefix], has_inf [0:nlines])
        for (int blk = 0; blk < nblocks; ++blk) {
            const int x0 = blk * BLOCK;
            const int x1 = x0 + BLOCK < cols ? x0 + BLOCK : cols;
            for (int x = x0; x < x1; ++x) {
                s[x] = 0.0;
                c[x] = 0;
                has_inf[x] = 0;
            }
            for (int k = 0; k < len; ++k) {
                const float* row = in + static_cast<int64_t>(k) * cols;
                const double* sp = s + static_cast<int64_t>(k) * cols;
                const int32_t* cp = c + static_cast<int64_t>(k) * cols;
                double* sn = s + static_cast<int64_t>(k + 1) * cols;
                int32_t* cn = c + static_cast<int64_t>(k + 1) * cols;
                for (int x = x0; x < x1; ++x) {
                    const float v = row[x];
                    if (std::isnan(v)) {
                        sn[x] = sp[x];
                        cn[x] = cp[x];
                    } else {
                        if (std::isinf(v)) has_inf[x] = 1;
                        sn[x] = sp[x] + static_cast<double>(v);
                        cn[x] = cp[x] + 1;
                    }
                }
            }
        }
    }

#pragma omp target teams distribute parallel for map(to                                           \
                                                     : in [0:npix], s [0:nprefix], c [0:nprefix], \
                                                       has_inf [0:nlines]) map(from               \
                                                                               : out [0:npix])
    for (int64_t p = 0; p < npix; ++p) {
        const int y = static_cast<int>(p / cols);
        const int x = static_cast<int>(p % cols);
        const int l = horizontal ? y : x;
        const int i = horizontal ? x : y;
        const float* line = in + static_cast<int64_t>(l) * line_step;
        if (has_inf[l]) {
            out[p] = direct_window_mean(line, step, len, i, r);
        } else {
            out[p] = prefix_window_mean(s + static_cast<int64_t>(l) * pline,
                                        c + static_cast<int64_t>(l) * pline, pstep, len, i, r,
                                        in[p], line[0], line[(len - 1) * step]);
        }
    }
}

// One Gaussian pass with a normalised kernel k[0..2R], single precision.
void gauss_pass(const float* in, float* out, int rows, int cols, const float* k, int R,
                bool horizontal)
{
    const int64_t npix = static_cast<int64_t>(rows) * cols;
#pragma omp target teams distribute parallel for map(to                              \
                                                     : in [0:npix], k [0:2 * R + 1]) \
    map(from                                                                         \
        : out [0:npix])
    for (int64_t p = 0; p < npix; ++p) {
        const int y = static_cast<int>(p / cols);
        const int x = static_cast<int>(p % cols);
        float sum = 0.0f;
        float wsum = 0.0f;
        for (int d = -R; d <= R; ++d) {
            int64_t q;
            if (horizontal) {
                int xx = x + d;
                if (xx < 0) xx = 0;
                if (xx > cols - 1) xx = cols - 1;
                q = static_cast<int64_t>(y) * cols + xx;
            } else {
                int yy = y + d;
                if (yy < 0) yy = 0;
                if (yy > rows - 1) yy = rows - 1;
                q = static_cast<int64_t>(yy) * cols + x;
            }
            const float v = in[q];
            if (std::isnan(v)) continue;
            const float w = k[d + R];
            sum += w * v;
            wsum += w;
        }
        out[p] = wsum > 1e-6f ? sum / wsum : in[p];
    }
}

}  // namespace

void spatial_box_filter(const float* src, float* dst, int rows, int cols, int r)
{
    SpatialBoxWork work;
    spatial_box_filter(src, dst, rows, cols, r, &work);
}

void spatial_box_filter(const float* src, float* dst, int rows, int cols, int r,
                        SpatialBoxWork* work)
{
    if (rows <= 0 || cols <= 0) return;
    const int64_t npix = static_cast<int64_t>(rows) * cols;
    if (r < 1) {
        for (int64_t p = 0; p < npix; ++p) dst[p] = src[p];
        return;
    }
    // Every pass writes the prefix sums and flags before it reads them.
    const size_t nlines = static_cast<size_t>(rows > cols ? rows : cols);
    const size_t prefix = static_cast<size_t>(npix) + nlines;
    try {
        if (work->tmp.size() < static_cast<size_t>(npix)) work->tmp.resize(npix);
        if (work->s.size() < prefix) work->s.resize(prefix);
        if (work->c.size() < prefix) work->c.resize(prefix);
        if (work->has_inf.size() < nlines) work->has_inf.resize(nlines);
    } catch (const std::bad_alloc&) {
        return;
    }
    box_pass(src, work->tmp.data(), rows, cols, r, true, work->s.data(), work->c.data(),
             work->has_inf.data());
    box_pass(work->tmp.data(), dst, rows, cols, r, false, work->s.data(), work->c.data(),
             work->has_inf.data());
}

void spatial_gaussian_filter(float* img, int rows, int cols, float sigma)
{
    if (!(sigma > 0.0f) || rows <= 0 || cols <= 0) return;
    const float rf = 0.5f + 3.0f * sigma;
    if (rf >= 1073741824.0f) return;  // a kernel that size cannot be allocated
    int R = static_cast<int>(rf);
    if (R < 1) R = 1;
    std::vector<float> k;
    std::vector<float> tmp;
    try {
        k.resize(2 * static_cast<size_t>(R) + 1);
        tmp.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    } catch (const std::bad_alloc&) {
        return;
    }
    float ksum = 0.0f;
    for (int d = -R; d <= R; ++d) {
        k[d + R] = std::exp(-0.5f * static_cast<float>(d * d) / (sigma * sigma));
        ksum += k[d + R];
    }
    for (float& w : k) w /= ksum;
    gauss_pass(img, tmp.data(), rows, cols, k.data(), R, true);
    gauss_pass(tmp.data(), img, rows, cols, k.data(), R, false);
}
