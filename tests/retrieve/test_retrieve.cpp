// Standard-atmosphere pressure, patch medians and the quality bitmask on
// small synthetic inputs.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "correction/retrieve.h"
#include "rt/solar.h"

namespace {

// Checks pressure, patch filling and class masks against expected values that are typed in, worked
// out by hand or computed by a slow second implementation. maiac_reference takes its map by value,
// so a test calls it before retrieve_aod_maiac overwrites that map in place, and the two results
// are compared byte for byte. For the mask, radiance() turns chosen reflectances into input
// radiances, which requires the same sun angle and day in both calls. The last test repeats the
// patch fill and the mask with one and two OpenMP threads and expects identical bits.
const float NaN = std::nanf("");

// --------------------------------------------------------------- pressure

TEST(PressureIsa, ClampsToTroposphere) {
    // Heights in metres are held to 0..11000, so -50 gives the sea-level value and 20000 gives the
    // same pressure as 11000.
    EXPECT_EQ(retrieve_pressure_isa(-50.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(0.0f), 1013.25f);
    EXPECT_EQ(retrieve_pressure_isa(20000.0f), retrieve_pressure_isa(11000.0f));
    EXPECT_NEAR(retrieve_pressure_isa(1000.0f), 898.75f, 0.1f);
    EXPECT_NEAR(retrieve_pressure_isa(11000.0f), 226.3f, 0.2f);
}

// ------------------------------------------------------------------ helpers

// Radiance that gives TOA reflectance rho at wavelength wl for sza, doy.
float radiance(float rho, float wl, float sza, int doy) {
    const float d2 = static_cast<float>(sixs_earth_sun_dist2(doy));
    // The cosine is floored at 0.05, which takes effect beyond about 87 degrees; at the 40 degrees
    // used below it is 0.766 and the floor plays no part.
    const float mus = std::max(std::cos(sza * 0.0174532924f), 0.05f);
    // Inverts rho = pi * L * d2 / (E0 * mus), so a retrieval that applies this formula gets rho
    // back up to float rounding.
    return rho * sixs_E0(wl) * mus / (3.1415927f * d2);
}

// TOA reflectances; raw660/raw860 > 0 give those two radiances directly.
// ------------------------------------------------------- patch medians

// One-hole-at-a-time reference of the patch regularisation.
std::vector<float> maiac_reference(std::vector<float> map, int rows, int cols, int size) {
    if (size <= 1) size = 2;
    // Rounds up so that a partial patch at the bottom or right edge still counts: 5 columns in
    // patches of 2 give 3.
    const int PR = (rows + size - 1) / size, PC = (cols + size - 1) / size;
    std::vector<float> val(PR * PC), cr(PR * PC), cc(PR * PC);
    std::vector<int> ok(PR * PC);
    for (int i = 0; i < PR; i++)
        for (int j = 0; j < PC; j++) {
            const int r0 = i * size, r1 = std::min(r0 + size, rows);
            const int c0 = j * size, c1 = std::min(c0 + size, cols);
            const int p = i * PC + j;
            // The centre comes from the clipped extent, so the last patch of 5 columns spans 4..5
            // and has its centre at 4.5, not 5. This shifts the fill weights near the edges.
            cr[p] = 0.5f * (r0 + r1);
            cc[p] = 0.5f * (c0 + c1);
            std::vector<float> g;
            for (int r = r0; r < r1; r++)
                for (int c = c0; c < c1; c++) {
                    const float v = map[r * cols + c];
                    if (std::isfinite(v) && v >= 0.0f) g.push_back(v);
                }
            std::sort(g.begin(), g.end());
            ok[p] = !g.empty();
            // Upper median: four values give index 2, the third smallest. The -1 for an empty
            // patch is a placeholder that the fill skips through ok.
            val[p] = g.empty() ? -1.0f : g[g.size() / 2];
        }
    std::vector<float> filled = val;
    // Reads val and writes filled, so a filled patch never becomes a source for another hole and
    // the order of the holes does not matter.
    for (int p = 0; p < PR * PC; p++) {
        if (ok[p]) continue;
        double sw = 0.0, swv = 0.0;
        int nv = 0;
        for (int q = 0; q < PR * PC; q++) {
            if (!ok[q]) continue;
            const float dr = cr[p] - cr[q], dc = cc[p] - cc[q];
            const double d2 = static_cast<double>(dr) * dr + static_cast<double>(dc) * dc;
            // Inverse squared distance. Patches are at least 2 wide except where clipped to 1, so
            // two centres lie at least 1.5 apart and the floor of 1 does not change a weight.
            const double w = 1.0 / std::max(d2, 1.0);
            sw += w;
            swv += w * val[q];
            nv++;
        }
        // Without a valid patch sw would be 0, so the constant 0.1 replaces the division.
        filled[p] = nv ? static_cast<float>(swv / sw) : 0.1f;
    }
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) map[r * cols + c] = filled[(r / size) * PC + c / size];
    return map;
}

TEST(AodMaiac, PatchMediansOnUnevenEdges) {
    // 3 x 5 map, patches of 2: the bottom row and right column are 1 wide.
    std::vector<float> m = {
        0.1f, 0.4f, 0.5f, 0.5f, 0.9f,  //
        0.3f, 0.2f, 0.5f, NaN,  0.7f,  //
        1.0f, 2.0f, -1.0f, NaN, 0.8f,  //
    };
    // The reference has to be taken first, because the next call overwrites m.
    const std::vector<float> ref = maiac_reference(m, 3, 5, 2);
    retrieve_aod_maiac(m.data(), 3, 5, 2);
    // The two 0.0 entries stand for the filled patch, pixels 12 and 13, which the loop skips and
    // the weighted mean further down checks.
    const float expect[] = {
        0.3f, 0.3f, 0.5f, 0.5f, 0.9f,  // {0.1 0.2 0.3 0.4} -> 0.3; {0.5 0.5 0.5} -> 0.5
        0.3f, 0.3f, 0.5f, 0.5f, 0.9f,  // {0.9 0.7} -> upper median 0.9
        2.0f, 2.0f, 0.0f, 0.0f, 0.8f,  // {1 2} -> 2; bottom-middle patch filled below
    };
    for (int i = 0; i < 15; i++) {
        if (i == 12 || i == 13) continue;
        EXPECT_EQ(m[i], expect[i]) << "pixel " << i;
    }
    // The empty bottom-middle patch (centre 2.5, 3) is filled from the five
    // valid patches, centres (1,1) (1,3) (1,4.5) (2.5,1) (2.5,4.5).
    const double d2[] = {1.5 * 1.5 + 4, 1.5 * 1.5, 1.5 * 1.5 + 1.5 * 1.5, 4, 1.5 * 1.5};
    // Listed in row-major patch order to match d2. The squared distances are 6.25, 2.25, 4.5, 4
    // and 2.25, and the weighted mean comes to about 0.872.
    const double v[] = {0.3f, 0.5f, 0.9f, 2.0f, 0.8f};
    double sw = 0, swv = 0;
    for (int k = 0; k < 5; k++) {
        const double w = 1.0 / d2[k];
        sw += w;
        swv += w * v[k];
    }
    // Exact equality depends on summing in double in the same patch order and rounding to float
    // once at the end.
    EXPECT_EQ(m[12], static_cast<float>(swv / sw));
    EXPECT_EQ(m[13], m[12]);
    EXPECT_EQ(0, std::memcmp(m.data(), ref.data(), m.size() * sizeof(float)));

    // One patch larger than the map: its upper median everywhere.
    for (int size : {6, 1 << 30, 2147483647}) {
        // NaN and -2 are dropped, leaving 0.1, 0.2, 0.3, 0.4 with upper median 0.3. The largest
        // size is the top of int's range, where adding even one row to it would overflow.
        std::vector<float> one = {0.4f, NaN, 0.1f, 0.3f, -2.0f, 0.2f};
        retrieve_aod_maiac(one.data(), 2, 3, size);
        for (float v : one) EXPECT_EQ(v, 0.3f) << size;
    }
}

TEST(AodMaiac, FillMatchesDirectReference) {
    // Irregular sizes, many empty patches, and patch sizes 1 (raised to 2),
    // 3 and 7.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int size : {1, 3, 7}) {
        const int rows = 61, cols = 47;
        std::vector<float> m(rows * cols);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                // Blocks of 9 x 11 pixels leave whole patches empty, while the extra 5 percent of
                // single holes only thins out the medians. The fixed seed keeps the map the same
                // from run to run.
                const bool hole = ((r / 9) + (c / 11)) % 3 == 0 || u(rng) < 0.05f;
                // NaN and negative values are mixed because both must count as missing.
                m[r * cols + c] = hole ? (u(rng) < 0.5f ? NaN : -1.0f) : u(rng);
            }
        const std::vector<float> ref = maiac_reference(m, rows, cols, size);
        retrieve_aod_maiac(m.data(), rows, cols, size);
        EXPECT_EQ(0, std::memcmp(m.data(), ref.data(), m.size() * sizeof(float))) << size;
    }
    // No valid patch at all: 0.1 everywhere.
    std::vector<float> empty(12, NaN);
    retrieve_aod_maiac(empty.data(), 3, 4, 2);
    for (float v : empty) EXPECT_EQ(v, 0.1f);
}

// ---------------------------------------------------------- quality mask

TEST(QualityMask, ClassBits) {
    struct Case {
        float blue, red, nir, swir;  // TOA reflectances; swir < 0 = no radiance
        uint8_t with_swir, without_swir;
    };
    // Solves (nir - red) / (nir + red) = 0.1 for red: 0.02 * 0.9 / 1.1 is about 0.0164.
    const float red_ndvi01 = 0.02f * 0.9f / 1.1f;  // NDVI 0.1 with NIR 0.02
    // Expected masks add 1 for cloud, 2 for shadow, 4 for water and 8 for snow, so 6 is shadow
    // with water and 9 is cloud with snow.
    const Case cases[] = {
        {0.3f, red_ndvi01, 0.02f, 0.2f, 1, 1},         // cloud only
        {0.05f, 0.05f, 0.65f, 0.5f, 1, 1},             // bright NIR: cloud
        {0.03f, 0.0371f, 0.02f, 0.01f, 6, 6},          // dark water: shadow + water
        {0.8f, 0.55f, 0.5f, 0.1f, 9, 1},               // snow needs the SWIR band
        {0.2f, 0.1f, 0.4f, 0.3f, 0, 0},                // clear vegetation-ish
        {0.2f, NaN, 0.4f, 0.3f, 0, 0},                 // missing red
        {0.8f, 0.55f, 0.5f, -1.0f, 1, 1},              // non-positive SWIR: no snow test
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    const float sza = 40.0f;
    const int doy = 200;
    std::vector<float> b(n), r(n), ni(n), s(n);
    for (int i = 0; i < n; i++) {
        b[i] = radiance(cases[i].blue, 0.47f, sza, doy);
        r[i] = radiance(cases[i].red, 0.66f, sza, doy);
        ni[i] = radiance(cases[i].nir, 0.86f, sza, doy);
        s[i] = cases[i].swir < 0.0f ? 0.0f : radiance(cases[i].swir, 1.6f, sza, doy);
    }
    // The start value 99 matches no expected mask, so a pixel left unwritten by the first call
    // fails.
    std::vector<uint8_t> q(n, 99);
    EXPECT_EQ(retrieve_quality_mask(b.data(), r.data(), ni.data(), s.data(), n, doy, sza, q.data()), n);
    for (int i = 0; i < n; i++) EXPECT_EQ(q[i], cases[i].with_swir) << "case " << i;
    // A null SWIR pointer drops the snow test for the whole run; the snow case falls from 9 to 1
    // and the other masks stay as they were.
    retrieve_quality_mask(b.data(), r.data(), ni.data(), nullptr, n, doy, sza, q.data());
    for (int i = 0; i < n; i++) EXPECT_EQ(q[i], cases[i].without_swir) << "case " << i;
}

TEST(QualityMask, LabelsNameTheirBits) {
    const char* names[] = {"Cloud", "Shadow", "Water", "Snow / ice"};
    EXPECT_STREQ(quality_labels[0], "No class detected (clear)");
    EXPECT_STREQ(quality_labels[15], "All classes");
    for (int v = 1; v < 15; v++) {
        std::string expect;
        // Joins the names from the lowest bit up, so 6 must read "Shadow + Water". Masks 0 and 15
        // have wordings of their own and are checked above.
        for (int bit = 0; bit < 4; bit++)
            if (v & (1 << bit)) expect += (expect.empty() ? "" : " + ") + std::string(names[bit]);
        EXPECT_EQ(std::string(quality_labels[v]), expect) << v;
    }
}

// ------------------------------------------------- thread-count independence

TEST(Retrievals, SameBitsWithOneAndTwoThreads) {
    const int rows = 97, cols = 83, n = rows * cols;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<std::vector<float>> L(9, std::vector<float>(n));
    for (auto& band : L)
        for (auto& v : band) v = u(rng) < 0.03f ? NaN : 20.0f + 80.0f * u(rng);

    // Builds its inputs afresh on each call, since the patch fill works in place and a second run
    // would otherwise start from filled data.
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<float> res;
        std::vector<float> a(n);
        std::vector<uint8_t> q(n);
        for (int i = 0; i < n; i++) a[i] = 0.05f + 0.001f * L[6][i];
        for (int i = 0; i < n; i += 5) a[i] = NaN;  // holes for the fill
        for (int i = 0; i < rows * 40; i++) a[i] = -1.0f;
        retrieve_aod_maiac(a.data(), rows, cols, 4);
        retrieve_quality_mask(L[6].data(), L[7].data(), L[8].data(), L[0].data(), n, 100, 20.0f,
                              q.data());
        res.insert(res.end(), a.begin(), a.end());
        // A byte converts to float exactly, so the masks can share one buffer with the map and one
        // comparison.
        for (uint8_t x : q) res.push_back(x);
        return res;
    };
    // The thread setting outlives this test, so it is put back before the assertion that could
    // return early.
    const int saved = omp_get_max_threads();
    const std::vector<float> one = run(1);
    const std::vector<float> two = run(2);
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(float)));
}

}  // namespace
