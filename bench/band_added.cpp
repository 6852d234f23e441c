// Cost of the absorption added to the band-effective terms: the LUT with the
// band terms of a 425-band imaging spectrometer (377-2497 nm every 5 nm,
// 5.5 nm FWHM; 6 AOD x 6 H2O x 214 wavelengths, satellite, band model and
// 6S spectrum), without (0) and with (1) the MT_CKD continuum, the
// collision-induced absorption and other trace-gas amounts, and the
// continuum's vertical depths alone (2).  Run with OMP_NUM_THREADS=1 and
// compare the times of the same run.
#include <vector>

#include <benchmark/benchmark.h>

#include "lut/band.h"
#include "lut/lut.h"
#include "rt/atmosphere.h"
#include "rt/continuum.h"

namespace {

struct Request {
    std::vector<float> aod{0.0f, 0.05f, 0.1f, 0.2f, 0.4f, 0.8f};
    std::vector<float> h2o{0.5f, 1.0f, 1.5f, 2.0f, 3.5f, 5.0f};
    std::vector<float> wl, centre, fwhm;
    LutConfig cfg{};
    Request()
    {
        for (int k = 0; k < 214; ++k) wl.push_back(0.370f + 0.010f * float(k));
        for (int b = 0; b < 425; ++b) {
            centre.push_back(0.377f + 0.005f * float(b));
            fwhm.push_back(0.0055f);
        }
        cfg.sza = 35.0f;
        cfg.vza = 5.0f;
        cfg.raa = 120.0f;
        cfg.altitude_km = 1000.0f;
        cfg.atmosphere = 2;
        cfg.aerosol = 1;
        cfg.wl = wl.data();
        cfg.n_wl = int32_t(wl.size());
        cfg.aod = aod.data();
        cfg.n_aod = int32_t(aod.size());
        cfg.h2o = h2o.data();
        cfg.n_h2o = int32_t(h2o.size());
    }
};

void BM_BandLut(benchmark::State& bs)
{
    Request q;
    BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_6S, 0};
    if (bs.range(0) == 1) {
        opt.gases.continuum = KORVEX_CONTINUUM_MT_CKD;
        opt.gases.cia = 1;
        opt.gases.traces = {410.0f, 1.87f, 0.33f};
    }
    const size_t n = q.aod.size() * q.h2o.size() * q.wl.size();
    std::vector<float> r(n), td(n), tu(n), s(n);
    for (auto _ : bs) {
        LutArrays arr{r.data(), td.data(), tu.data(), s.data(), nullptr, nullptr, nullptr};
        BandLut band;
        benchmark::DoNotOptimize(korvex_compute_lut_bands(&q.cfg, &arr, q.centre.data(),
                                                          q.fwhm.data(), 425, &opt, &band));
        benchmark::DoNotOptimize(band.T_up.data());
    }
}
BENCHMARK(BM_BandLut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ContinuumDepths(benchmark::State& bs)
{
    RtState st{};
    sixs_init_atmosphere(&st, 2);
    for (auto _ : bs) {
        ContinuumDepths d;
        continuum_depths(&st.atm, 4000.0, 26600.0, CONTINUUM_H2O | CONTINUUM_CIA, &d);
        benchmark::DoNotOptimize(d.cia.data());
    }
}
BENCHMARK(BM_ContinuumDepths)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
