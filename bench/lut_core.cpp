// One AOD grid point of the LUT: the radiative-transfer chain at the 20
// discrete wavelengths (scalar and polarised, continental and custom
// aerosol), and the gas-weighted interpolation of one default LUT slice.
#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>

#include "rt/discom.h"
#include "rt/interp.h"

namespace {

DiscomPointSetup setup_for(int32_t aerosol, int32_t polarised)
{
    DiscomPointSetup s{};
    s.atmosphere = 1;
    s.alt_code = 4;
    s.altitude_km = 1000.0f;
    s.aerosol = aerosol;
    s.mie_r_mode = 0.1;
    s.mie_sigma_g = 1.5;
    s.mie_n_r = 1.45;
    s.mie_n_i = 0.005;
    s.mu_s = std::cos(30.0f * 3.1415927f / 180.0f);
    s.mu_v = 1.0f;
    s.polarised = polarised;
    return s;
}

void BM_AodPoint(benchmark::State& bs)
{
    const DiscomPointSetup s = setup_for(int32_t(bs.range(0)), int32_t(bs.range(1)));
    for (auto _ : bs) {
        auto st = std::make_unique<RtState>();
        float uw, uo3;
        benchmark::DoNotOptimize(discom_run_point(st.get(), &s, 0.1f, &uw, &uo3));
        benchmark::DoNotOptimize(st->disc.rho_i[1][7]);
    }
}
BENCHMARK(BM_AodPoint)
    ->ArgNames({"aerosol", "polarised"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({9, 0})
    ->Unit(benchmark::kMillisecond);

// 6 water-vapour values x 211 wavelengths of one AOD value.
void BM_SliceInterpolation(benchmark::State& bs)
{
    const DiscomPointSetup s = setup_for(1, 0);
    auto st = std::make_unique<RtState>();
    float uw, uo3;
    discom_run_point(st.get(), &s, 0.1f, &uw, &uo3);
    const float h2o[6] = {0.5f, 1.0f, 1.5f, 2.0f, 3.5f, 5.0f};
    for (auto _ : bs) {
        for (float w : h2o)
            for (int k = 0; k < 211; ++k) {
                LutElement el{};
                interp_lut_element(st.get(), 4, 1, 0.4f + 0.01f * float(k), 0.1f, s.mu_s, s.mu_v, w,
                                   300.0f, 0, 0, &el);
                benchmark::DoNotOptimize(el.R_atm);
            }
    }
}
BENCHMARK(BM_SliceInterpolation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
