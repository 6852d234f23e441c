// LUT computation: request checks and their order, initial values, default
// gas columns, sensor altitude classes, small grids, thread independence and
// finite results for every atmosphere and aerosol model.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "lut/lut.h"

namespace {

// A request with its own grids and arrays.
struct Request {
    std::vector<float> wl{0.45f, 0.55f, 0.87f, 0.94f, 1.6f, 2.2f};
    std::vector<float> aod{0.2f};
    std::vector<float> h2o{2.0f};
    std::vector<float> r, td, tu, s, tdir, rq, ru;
    LutConfig cfg{};
    LutArrays arr{};

    Request()
    {
        cfg.sza = 30.0f;
        cfg.vza = 10.0f;
        cfg.raa = 90.0f;
        cfg.altitude_km = 1000.0f;
        cfg.atmosphere = 1;
        cfg.aerosol = 1;
        cfg.ozone_du = 300.0f;
        cfg.mie_r_mode = 0.1f;
        cfg.mie_sigma_g = 1.5f;
        cfg.mie_n_r = 1.45f;
        cfg.mie_n_i = 0.005f;
    }
    // Binds grids and (re)allocates the arrays, filled with `fillv`.
    void bind(bool optional = false, float fillv = 42.0f)
    {
        const size_t n = aod.size() * h2o.size() * wl.size();
        for (auto* v : {&r, &td, &tu, &s, &tdir, &rq, &ru}) v->assign(n, fillv);
        cfg.wl = wl.data();
        cfg.n_wl = int32_t(wl.size());
        cfg.aod = aod.data();
        cfg.n_aod = int32_t(aod.size());
        cfg.h2o = h2o.data();
        cfg.n_h2o = int32_t(h2o.size());
        arr = LutArrays{};
        arr.R_atm = r.data();
        arr.T_down = td.data();
        arr.T_up = tu.data();
        arr.s_alb = s.data();
        if (optional) {
            arr.T_down_dir = tdir.data();
            arr.R_atm_q = rq.data();
            arr.R_atm_u = ru.data();
        }
    }
    size_t at(size_t i, size_t j, size_t k) const { return (i * h2o.size() + j) * wl.size() + k; }
    bool untouched(float v) const
    {
        for (const auto* a : {&r, &td, &tu, &s})
            for (float x : *a)
                if (x != v) return false;
        return true;
    }
};

void expect_finite_and_physical(const Request& q, const char* what)
{
    for (size_t e = 0; e < q.r.size(); ++e) {
        ASSERT_TRUE(std::isfinite(q.r[e]) && std::isfinite(q.td[e]) && std::isfinite(q.tu[e]) &&
                    std::isfinite(q.s[e]))
            << what << " element " << e;
        EXPECT_GE(q.r[e], 0.0f) << what;
        EXPECT_GT(q.td[e], 0.0f) << what;
        EXPECT_LE(q.td[e], 1.0f) << what;
        EXPECT_GT(q.tu[e], 0.0f) << what;
        EXPECT_LE(q.tu[e], 1.0f) << what;
        EXPECT_GE(q.s[e], 0.0f) << what;
        EXPECT_LT(q.s[e], 1.0f) << what;
    }
}

// Every refusal in the documented order; nothing is written before the
// checks pass.
TEST(ComputeLut, ReturnCodesInOrder)
{
    struct Case {
        const char* name;
        void (*edit)(Request&);
        int code;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    static float s_nan;
    s_nan = nan;
    const Case cases[] = {
        {"null wl", [](Request& q) { q.cfg.wl = nullptr; }, -1},
        {"null aod", [](Request& q) { q.cfg.aod = nullptr; }, -1},
        {"null h2o", [](Request& q) { q.cfg.h2o = nullptr; }, -1},
        {"n_wl 0", [](Request& q) { q.cfg.n_wl = 0; }, -1},
        {"n_aod -1", [](Request& q) { q.cfg.n_aod = -1; }, -1},
        {"n_h2o 0", [](Request& q) { q.cfg.n_h2o = 0; }, -1},
        {"atmosphere 0", [](Request& q) { q.cfg.atmosphere = 0; }, -5},
        {"atmosphere 7", [](Request& q) { q.cfg.atmosphere = 7; }, -5},
        {"pressure NaN", [](Request& q) { q.cfg.surface_pressure = s_nan; }, -5},
        {"pressure inf", [](Request& q) { q.cfg.surface_pressure = INFINITY; }, -5},
        {"pressure negative", [](Request& q) { q.cfg.surface_pressure = -1.0f; }, -5},
        {"custom polarised",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.polarized = 1;
         },
         -4},
        {"custom polarised bad mie",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.polarized = 1;
             q.cfg.mie_r_mode = 0.0f;
         },
         -4},
        {"custom r 0",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.mie_r_mode = 0.0f;
         },
         -3},
        {"custom sigma 1",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.mie_sigma_g = 1.0f;
         },
         -3},
        {"custom sigma NaN",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.mie_sigma_g = s_nan;
         },
         -3},
        {"no R_atm", [](Request& q) { q.arr.R_atm = nullptr; }, -1},
        {"no T_down", [](Request& q) { q.arr.T_down = nullptr; }, -1},
        {"no T_up", [](Request& q) { q.arr.T_up = nullptr; }, -1},
        {"no s_alb", [](Request& q) { q.arr.s_alb = nullptr; }, -1},
        // Order: grids before atmosphere, atmosphere before the custom Mie
        // checks, those before the arrays.
        {"grid before atmosphere",
         [](Request& q) {
             q.cfg.n_wl = 0;
             q.cfg.atmosphere = 9;
         },
         -1},
        {"atmosphere before mie",
         [](Request& q) {
             q.cfg.atmosphere = 9;
             q.cfg.aerosol = 9;
             q.cfg.polarized = 1;
         },
         -5},
        {"mie before arrays",
         [](Request& q) {
             q.cfg.aerosol = 9;
             q.cfg.mie_sigma_g = 0.5f;
             q.arr.s_alb = nullptr;
         },
         -3},
        {"atmosphere before arrays",
         [](Request& q) {
             q.cfg.atmosphere = 0;
             q.arr.R_atm = nullptr;
         },
         -5},
    };
    for (const Case& c : cases) {
        Request q;
        q.bind(true);
        c.edit(q);
        EXPECT_EQ(korvex_compute_lut(&q.cfg, &q.arr), c.code) << c.name;
        EXPECT_TRUE(q.untouched(42.0f)) << c.name;
        for (float x : q.tdir) EXPECT_EQ(x, 42.0f) << c.name;
    }
    Request q;
    q.bind();
    EXPECT_EQ(korvex_compute_lut(nullptr, &q.arr), -1);
    EXPECT_EQ(korvex_compute_lut(&q.cfg, nullptr), -1);
    EXPECT_TRUE(q.untouched(42.0f));
}

// Failing AOD values keep their initial values and give -2: a surface
// pressure of twice the profile's cannot be fitted into the atmosphere.
TEST(ComputeLut, FailedPointKeepsInitialValues)
{
    Request q;
    q.aod = {0.1f, 0.3f};
    q.cfg.surface_pressure = 2100.0f;
    q.bind(true);
    const int rc = korvex_compute_lut(&q.cfg, &q.arr);
    ASSERT_EQ(rc, -2);
    // A NaN AOD value fails only its own slice.
    Request n;
    n.aod = {0.1f, std::numeric_limits<float>::quiet_NaN()};
    n.bind();
    ASSERT_EQ(korvex_compute_lut(&n.cfg, &n.arr), -2);
    for (size_t k = 0; k < n.wl.size(); ++k) {
        EXPECT_GT(n.r[n.at(0, 0, k)], 0.0f);
        EXPECT_EQ(n.r[n.at(1, 0, k)], 0.0f);
        EXPECT_EQ(n.td[n.at(1, 0, k)], 1.0f);
    }
    for (size_t e = 0; e < q.r.size(); ++e) {
        EXPECT_EQ(q.r[e], 0.0f);
        EXPECT_EQ(q.td[e], 1.0f);
        EXPECT_EQ(q.tu[e], 1.0f);
        EXPECT_EQ(q.s[e], 0.0f);
        EXPECT_EQ(q.tdir[e], 1.0f);
        EXPECT_EQ(q.rq[e], 0.0f);
        EXPECT_EQ(q.ru[e], 0.0f);
    }
}

// Water vapour and ozone values <= 0 use the atmosphere's default columns:
// 1.424 g/cm2 and 344 DU for us62.
TEST(ComputeLut, DefaultGasColumns)
{
    Request q;
    q.h2o = {0.0f, -1.0f, 1.424f};
    q.cfg.ozone_du = 0.0f;
    q.bind();
    ASSERT_EQ(korvex_compute_lut(&q.cfg, &q.arr), 0);
    Request p;
    p.h2o = {1.424f};
    p.cfg.ozone_du = 344.0f;
    p.bind();
    ASSERT_EQ(korvex_compute_lut(&p.cfg, &p.arr), 0);
    for (size_t k = 0; k < q.wl.size(); ++k)
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(q.r[q.at(0, j, k)], p.r[k]);
            EXPECT_EQ(q.td[q.at(0, j, k)], p.td[k]);
            EXPECT_EQ(q.tu[q.at(0, j, k)], p.tu[k]);
        }
    // In the 0.94 um band more water means less transmittance.
    Request w;
    w.h2o = {0.5f, 4.0f};
    w.bind();
    ASSERT_EQ(korvex_compute_lut(&w.cfg, &w.arr), 0);
    EXPECT_LT(w.td[w.at(0, 1, 3)], w.td[w.at(0, 0, 3)]);
    EXPECT_EQ(w.s[w.at(0, 1, 3)], w.s[w.at(0, 0, 3)]);
}

// A water-vapour value asked for as the column above the ground is the
// column in the path at any surface pressure: the water band's depth
// (0.94 um against its 0.87 um shoulder, which takes out the scattering)
// stays that of sea level under a lowered surface, where a sea-level
// profile's column cut at the surface keeps only part of its absorber.
// Without a surface pressure the request is the same bit for bit.
TEST(ComputeLut, WaterVapourIsTheColumnAboveTheGround)
{
    auto band_depth = [](int32_t atmosphere, float pressure, int32_t above_ground) {
        Request q;
        q.cfg.atmosphere = atmosphere;
        q.cfg.surface_pressure = pressure;
        q.cfg.h2o_above_ground = above_ground;
        q.bind();
        EXPECT_EQ(korvex_compute_lut(&q.cfg, &q.arr), 0);
        const double t87 = double(q.td[q.at(0, 0, 2)]) * q.tu[q.at(0, 0, 2)];
        const double t94 = double(q.td[q.at(0, 0, 3)]) * q.tu[q.at(0, 0, 3)];
        return std::log(t94 / t87);
    };
    struct Case {
        int32_t atmosphere;
        float pressure;
    };
    for (const Case& c : {Case{1, 900.0f}, Case{1, 800.0f}, Case{2, 850.0f}}) {
        SCOPED_TRACE(testing::Message()
                     << "atmosphere " << c.atmosphere << ", " << c.pressure << " hPa");
        const double sea = band_depth(c.atmosphere, 0.0f, 1);
        // Pressure broadening alone: a few percent of the depth.
        EXPECT_NEAR(band_depth(c.atmosphere, c.pressure, 1) / sea, 1.0, 0.08);
    }
    // The sea-level profile's column cut at 800 hPa: a third of it is gone.
    EXPECT_LT(band_depth(1, 800.0f, 0) / band_depth(1, 0.0f, 0), 0.8);

    Request a, b;
    b.cfg.h2o_above_ground = 1;
    a.bind();
    b.bind();
    ASSERT_EQ(korvex_compute_lut(&a.cfg, &a.arr), 0);
    ASSERT_EQ(korvex_compute_lut(&b.cfg, &b.arr), 0);
    EXPECT_EQ(std::memcmp(a.td.data(), b.td.data(), a.td.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.tu.data(), b.tu.data(), a.tu.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.r.data(), b.r.data(), a.r.size() * sizeof(float)), 0);
    EXPECT_EQ(lut_h2o_model_factor(b.cfg), 1.0f);
}

// Altitude classes: 100 km is a satellite (as 1000 km), 99.9 km an aircraft
// and 0 a ground-level sensor without path reflectance.
TEST(ComputeLut, SensorAltitudeClasses)
{
    auto run = [](float alt, int32_t pol) {
        Request q;
        q.cfg.altitude_km = alt;
        q.cfg.polarized = pol;
        q.wl = {0.45f, 0.55f, 0.87f};
        q.bind(true);
        EXPECT_EQ(korvex_compute_lut(&q.cfg, &q.arr), 0) << alt;
        return q;
    };
    const Request sat = run(1000.0f, 0);
    const Request s100 = run(100.0f, 0);
    const Request air = run(99.9f, 0);
    const Request ground = run(0.0f, 0);
    EXPECT_EQ(sat.r, s100.r);
    EXPECT_EQ(sat.tu, s100.tu);
    EXPECT_NE(sat.r, air.r);
    for (size_t e = 0; e < sat.r.size(); ++e) {
        EXPECT_GT(sat.r[e], 0.0f);
        EXPECT_EQ(ground.r[e], 0.0f);
        EXPECT_GT(ground.td[e], 0.0f);
        EXPECT_TRUE(std::isfinite(air.r[e]));
    }
    const Request gp = run(0.0f, 1);
    for (size_t e = 0; e < gp.r.size(); ++e) {
        EXPECT_EQ(gp.r[e], 0.0f);
        EXPECT_EQ(gp.rq[e], 0.0f);
        EXPECT_EQ(gp.ru[e], 0.0f);
    }
}

// Single-value grids, optional arrays, and AOD order kept as given.
TEST(ComputeLut, SingleValuesAndOrder)
{
    Request one;
    one.wl = {0.55f};
    one.aod = {0.0f};
    one.h2o = {2.0f};
    one.bind(true);
    ASSERT_EQ(korvex_compute_lut(&one.cfg, &one.arr), 0);
    expect_finite_and_physical(one, "single");
    EXPECT_LT(one.tdir[0], one.td[0] + 1e-6f);

    Request q;
    q.aod = {0.4f, 0.0f, 0.1f};
    q.bind();
    ASSERT_EQ(korvex_compute_lut(&q.cfg, &q.arr), 0);
    for (size_t k = 0; k < q.wl.size(); ++k) {
        EXPECT_GT(q.r[q.at(0, 0, k)], q.r[q.at(2, 0, k)]);
        EXPECT_GT(q.r[q.at(2, 0, k)], q.r[q.at(1, 0, k)]);
    }
    // AOD 0 equals the Rayleigh-only atmosphere.
    Request none;
    none.aod = {0.0f};
    none.cfg.aerosol = 0;
    none.bind();
    ASSERT_EQ(korvex_compute_lut(&none.cfg, &none.arr), 0);
    for (size_t k = 0; k < q.wl.size(); ++k) EXPECT_EQ(q.r[q.at(1, 0, k)], none.r[k]);

    // Without an aerosol model the AOD leaves the path reflectance alone; the
    // transmittances see it only at 0.55 um, as a purely absorbing layer of
    // that depth (unit extinction, ssa 0 there, no extinction elsewhere).
    Request flat;
    flat.aod = {0.0f, 0.8f};
    flat.cfg.aerosol = 0;
    flat.bind(true);
    ASSERT_EQ(korvex_compute_lut(&flat.cfg, &flat.arr), 0);
    const double mu_s = std::cos(30.0 * 3.141592653589793 / 180.0);
    for (size_t k = 0; k < flat.wl.size(); ++k) {
        const size_t a0 = flat.at(0, 0, k), a1 = flat.at(1, 0, k);
        EXPECT_EQ(flat.r[a0], flat.r[a1]) << flat.wl[k];
        if (flat.wl[k] != 0.55f) {
            EXPECT_EQ(flat.td[a0], flat.td[a1]) << flat.wl[k];
            EXPECT_EQ(flat.tu[a0], flat.tu[a1]) << flat.wl[k];
            EXPECT_EQ(flat.s[a0], flat.s[a1]) << flat.wl[k];
            EXPECT_EQ(flat.tdir[a0], flat.tdir[a1]) << flat.wl[k];
            continue;
        }
        EXPECT_NEAR(flat.tdir[a1] / flat.tdir[a0], std::exp(-0.8 / mu_s), 1e-4);
        EXPECT_LT(flat.td[a1], flat.td[a0]);
        EXPECT_LT(flat.tu[a1], flat.tu[a0]);
    }
}

// The table is bit-identical with one thread and with three (which share
// the AOD x wavelength tasks unevenly).
TEST(ComputeLut, ThreadIndependent)
{
    for (int32_t pol : {0, 1}) {
        std::vector<float> out[2];
        for (int t = 0; t < 2; ++t) {
            Request q;
            q.aod = pol ? std::vector<float>{0.1f, 0.5f} : std::vector<float>{0.0f, 0.1f, 0.4f};
            q.h2o = {1.0f, 3.0f};
            q.cfg.polarized = pol;
            q.bind(true);
            omp_set_num_threads(t == 0 ? 1 : 3);
            ASSERT_EQ(korvex_compute_lut(&q.cfg, &q.arr), 0);
            for (const auto* a : {&q.r, &q.td, &q.tu, &q.s, &q.tdir, &q.rq, &q.ru})
                out[t].insert(out[t].end(), a->begin(), a->end());
        }
        omp_set_num_threads(omp_get_num_procs());
        ASSERT_EQ(out[0].size(), out[1].size());
        EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0)
            << "polarised " << pol;
    }
}

// Each AOD value of a table has the bits it has when computed alone, though
// the values of one table share their wavelengths' work (and, polarised,
// the aerosol kernels).
TEST(ComputeLut, AodValuesTogetherAsAlone)
{
    for (int32_t pol : {0, 1}) {
        Request all;
        all.aod = {0.0f, 0.3f, 0.8f};
        all.cfg.polarized = pol;
        all.bind(true);
        ASSERT_EQ(korvex_compute_lut(&all.cfg, &all.arr), 0);
        for (size_t i = 0; i < all.aod.size(); ++i) {
            Request one;
            one.aod = {all.aod[i]};
            one.cfg.polarized = pol;
            one.bind(true);
            ASSERT_EQ(korvex_compute_lut(&one.cfg, &one.arr), 0);
            const size_t n = one.wl.size() * one.h2o.size();
            for (const auto& [a, b] : {std::pair{&all.r, &one.r},
                                       {&all.td, &one.td},
                                       {&all.tu, &one.tu},
                                       {&all.s, &one.s},
                                       {&all.tdir, &one.tdir},
                                       {&all.rq, &one.rq},
                                       {&all.ru, &one.ru}})
                EXPECT_EQ(std::memcmp(a->data() + i * n, b->data(), n * sizeof(float)), 0)
                    << "polarised " << pol << ", AOD " << all.aod[i];
        }
    }
}

// Finite, physical values for every atmosphere and aerosol model (scalar),
// every polarised aerosol model, and aircraft and ground sensors.  The
// requests are independent, so they run side by side.
TEST(ComputeLut, FiniteForEveryModel)
{
    struct Run {
        int32_t atm, aer, pol;
        float alt, pressure;
    };
    std::vector<Run> runs;
    for (int32_t atm = 1; atm <= 6; ++atm)
        for (int32_t aer : {0, 1, 2, 3, 5, 9}) runs.push_back({atm, aer, 0, 1000.0f, 0.0f});
    int32_t atm = 1;
    for (int32_t aer : {0, 1, 2, 3, 5}) runs.push_back({++atm, aer, 1, 1000.0f, 0.0f});
    for (float alt : {3.0f, 0.0f})
        for (int32_t pol : {0, 1}) runs.push_back({4, 1, pol, alt, 950.0f});

    std::vector<Request> done(runs.size());
    std::vector<int> rc(runs.size(), 99);
#pragma omp parallel for schedule(dynamic, 1)
    for (size_t i = 0; i < runs.size(); ++i) {
        Request& q = done[i];
        q.cfg.atmosphere = runs[i].atm;
        q.cfg.aerosol = runs[i].aer;
        q.cfg.polarized = runs[i].pol;
        q.cfg.altitude_km = runs[i].alt;
        q.cfg.surface_pressure = runs[i].pressure;
        q.bind(true);
        rc[i] = korvex_compute_lut(&q.cfg, &q.arr);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        const std::string what = "atmosphere " + std::to_string(r.atm) + " aerosol " +
                                 std::to_string(r.aer) + " polarised " + std::to_string(r.pol) +
                                 " altitude " + std::to_string(r.alt);
        ASSERT_EQ(rc[i], 0) << what;
        expect_finite_and_physical(done[i], what.c_str());
        for (size_t e = 0; e < done[i].r.size(); ++e)
            EXPECT_TRUE(std::isfinite(done[i].rq[e]) && std::isfinite(done[i].ru[e])) << what;
    }
}

}  // namespace
