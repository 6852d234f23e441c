// Joint aerosol/water-vapour estimation on a 500 x 500 scene (pixels per
// second), and patch regularisation of a 4000 x 4000 AOD map.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "correction/oe_invert.h"
#include "correction/retrieve.h"

namespace {

// The forward model of the joint estimation for 10 nm bands (computed once),
// and 500 x 500 pixels of vegetation-like surfaces under random aerosol and
// water vapour, made from that model.
struct OeScene {
    OeModel model;
    // A fixed 250 000 pixels. Each band's input array and both output arrays of the benchmark take
    // their length from here.
    int n = 500 * 500;
    std::vector<std::vector<float>> L;
    OeScene()
    {
        RetrievalContext ctx{};
        ctx.base.sza = 35.0f;
        ctx.base.vza = 5.0f;
        ctx.base.raa = 100.0f;
        ctx.base.altitude_km = 1000.0f;
        ctx.base.atmosphere = 2;
        ctx.base.aerosol = 1;
        ctx.aod = 0.1f;
        ctx.h2o = 2.0f;
        ctx.doy = 180;
        const SensorBand bands[OE_NB] = {{0.47f, 0.01f}, {0.66f, 0.01f},  {0.865f, 0.01f},
                                         {0.94f, 0.01f}, {1.04f, 0.01f},  {2.13f, 0.02f},
                                         {1.10f, 0.01f}, {1.135f, 0.01f}, {1.175f, 0.01f}};
        // The model must exist before the pixel loop, which reads its grid size, its band terms
        // and its factors. The pixels therefore follow the retrieval's own forward model without
        // added noise.
        build_oe_model(ctx, bands, model);
        // The fixed seed repeats the same draws in every run, so times stay comparable.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        L.assign(OE_NB, std::vector<float>(static_cast<size_t>(n)));
        const size_t nh = model.h2o.size();
        for (int p = 0; p < n; p++) {
            // Truncation gives node indices, k in 0..7 and j in 0..17: a draw of 0.5 gives k = 4
            // or j = 9. The model's grid must hold at least 8 AOD and 18 water-vapour nodes, or
            // the lookup below leaves the array.
            const int k = static_cast<int>(u(rng) * 8.0f), j = static_cast<int>(u(rng) * 18.0f);
            const float s2130 = 0.05f + 0.1f * u(rng);
            // Same order as the bands above. The two visible bands follow the 2.13 um value: 0.10
            // there gives 0.025 at 0.47 um and 0.05 at 0.66 um.
            const float srf[OE_NB] = {0.25f * s2130, 0.5f * s2130, 0.4f,  0.39f, 0.38f,
                                      s2130,         0.37f,        0.36f, 0.35f};
            for (int b = 0; b < OE_NB; b++) {
                const BandTerms& t =
                    model.t[(static_cast<size_t>(k) * nh + static_cast<size_t>(j)) * OE_NB +
                            static_cast<size_t>(b)];
                L[static_cast<size_t>(b)][static_cast<size_t>(p)] =
                    toa_from_surface(srf[b], t) / model.factor[b];
            }
        }
    }
};

void BM_oe_retrieve_500x500(benchmark::State& state)
{
    // Static, because the benchmark library may call this function several times while it settles
    // the iteration count; the costly model is then built once, outside the timed loop.
    static const OeScene scene;
    const float* L[OE_NB];
    for (int b = 0; b < OE_NB; b++) L[b] = scene.L[static_cast<size_t>(b)].data();
    const OeSettings s{0.1f, 2.0f, 0.5f, 1.0f, 0.01f};
    std::vector<float> aod(static_cast<size_t>(scene.n)), h2o(static_cast<size_t>(scene.n));
    for (auto _ : state) {
        oe_retrieve_aod_h2o(scene.model, L, scene.n, s, aod.data(), h2o.data(), nullptr, nullptr);
        benchmark::DoNotOptimize(aod.data());
        benchmark::DoNotOptimize(h2o.data());
    }
    // The library multiplies the count by the iterations and divides by the elapsed time: 0.5 s
    // per iteration reads as 500 000 pixels per second.
    state.counters["px_per_s"] = benchmark::Counter(static_cast<double>(scene.n),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_oe_retrieve_500x500)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4000 x 4000 map, 16-pixel patches (62 500 patches); range(0) is the
// share of empty patches in percent.
void BM_aod_maiac_4000(benchmark::State& state)
{
    const int rows = 4000, cols = 4000, size = 16;
    const int holes = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> base(static_cast<size_t>(rows) * cols);
    for (auto& v : base) v = 0.05f + 0.3f * u(rng);
    const int pc = cols / size;
    for (int pi = 0; pi < rows / size; pi++)
        for (int pj = 0; pj < pc; pj++) {
            // Empties whole patches: with holes = 10, draws that truncate to 0..9 fall through,
            // about a tenth of them, and with 0 none does.
            if (static_cast<int>(u(rng) * 100.0f) >= holes) continue;
            for (int r = pi * size; r < (pi + 1) * size; r++)
                for (int c = pj * size; c < (pj + 1) * size; c++)
                    base[static_cast<size_t>(r) * cols + c] = std::nanf("");
        }
    std::vector<float> map;
    for (auto _ : state) {
        // The regularisation works in place, so each iteration needs a fresh copy of the map; the
        // copy stays off the clock.
        state.PauseTiming();
        map = base;
        state.ResumeTiming();
        retrieve_aod_maiac(map.data(), rows, cols, size);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_aod_maiac_4000)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
