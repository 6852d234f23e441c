// Joint aerosol/water-vapour estimation on a 1000 x 1000 scene with the
// default 6 x 6 grid, and patch regularisation of a 4000 x 4000 AOD map.
// The LUT is filled with smooth plausible values, not computed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "correction/oe_invert.h"
#include "correction/retrieve.h"
#include "lut/lut.h"

namespace {

struct BenchLut {
    std::vector<float> wl, aod, h2o, R, Td, Tu, s;
    LutConfig config{};
    LutArrays arrays{};

    BenchLut() {
        for (int i = 0; i < 211; i++) wl.push_back(0.40f + 0.01f * static_cast<float>(i));
        aod = {0.01f, 0.05f, 0.1f, 0.2f, 0.4f, 0.8f};
        h2o = {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
        const size_t n = aod.size() * h2o.size() * wl.size();
        R.resize(n);
        Td.resize(n);
        Tu.resize(n);
        s.resize(n);
        for (size_t i = 0; i < aod.size(); i++)
            for (size_t j = 0; j < h2o.size(); j++)
                for (size_t k = 0; k < wl.size(); k++) {
                    const size_t e = (i * h2o.size() + j) * wl.size() + k;
                    const float x = std::pow(0.55f / wl[k], 1.3f);
                    const float ray = 0.008f * std::pow(0.55f / wl[k], 4.0f);
                    const float gas = std::exp(-0.02f * h2o[j] *
                                               std::exp(-std::pow((wl[k] - 0.94f) / 0.03f, 2.0f)));
                    R[e] = ray + 0.06f * aod[i] * x;
                    Td[e] = gas * std::exp(-(5.0f * ray + 0.6f * aod[i] * x));
                    Tu[e] = gas * std::exp(-(3.0f * ray + 0.4f * aod[i] * x));
                    s[e] = 0.05f + 0.08f * aod[i] * x;
                }
        config.wl = wl.data();
        config.n_wl = static_cast<int>(wl.size());
        config.aod = aod.data();
        config.n_aod = static_cast<int>(aod.size());
        config.h2o = h2o.data();
        config.n_h2o = static_cast<int>(h2o.size());
        arrays.R_atm = R.data();
        arrays.T_down = Td.data();
        arrays.T_up = Tu.data();
        arrays.s_alb = s.data();
    }
};

void BM_oe_invert_1000x1000(benchmark::State& state) {
    const BenchLut lut;
    const int npix = 1000 * 1000;
    const float vis[4] = {0.47f, 0.55f, 0.66f, 0.87f};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> rho(static_cast<size_t>(npix) * 4), l865(npix), l940(npix), l1040(npix);
    for (int p = 0; p < npix; p++) {
        const float tau = 0.05f + 0.5f * u(rng);
        const float s0 = 0.02f + 0.1f * u(rng), s1 = 0.3f * u(rng);
        for (int b = 0; b < 4; b++) {
            float r, td, tu, sa;
            korvex_lut_interp_pixel(&lut.config, &lut.arrays, tau, 2.0f, vis[b], &r, &td, &tu, &sa);
            const float sr = s0 + s1 * vis[b];
            rho[static_cast<size_t>(p) * 4 + b] = r + td * tu * sr / (1.0f - sa * sr);
        }
        l865[p] = 60.0f;
        l940[p] = 60.0f * (0.7f + 0.25f * u(rng));
        l1040[p] = 50.0f;
    }
    std::vector<float> aod(npix), h2o(npix);
    for (auto _ : state) {
        oe_invert_aod_h2o(&lut.config, &lut.arrays, rho.data(), npix, 4, vis, l865.data(),
                          l940.data(), l1040.data(), 30.0f, 5.0f, 0.1f, 2.0f, 0.5f, 1.0f, 0.01f,
                          0.0f, aod.data(), h2o.data());
        benchmark::DoNotOptimize(aod.data());
        benchmark::DoNotOptimize(h2o.data());
    }
    state.counters["px_per_s"] =
        benchmark::Counter(static_cast<double>(npix), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_oe_invert_1000x1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4000 x 4000 map, 16-pixel patches (62 500 patches); range(0) is the
// share of empty patches in percent.
void BM_aod_maiac_4000(benchmark::State& state) {
    const int rows = 4000, cols = 4000, size = 16;
    const int holes = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> base(static_cast<size_t>(rows) * cols);
    for (auto& v : base) v = 0.05f + 0.3f * u(rng);
    const int pc = cols / size;
    for (int pi = 0; pi < rows / size; pi++)
        for (int pj = 0; pj < pc; pj++) {
            if (static_cast<int>(u(rng) * 100.0f) >= holes) continue;
            for (int r = pi * size; r < (pi + 1) * size; r++)
                for (int c = pj * size; c < (pj + 1) * size; c++)
                    base[static_cast<size_t>(r) * cols + c] = std::nanf("");
        }
    std::vector<float> map;
    for (auto _ : state) {
        state.PauseTiming();
        map = base;
        state.ResumeTiming();
        retrieve_aod_maiac(map.data(), rows, cols, size);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_aod_maiac_4000)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
