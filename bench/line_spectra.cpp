// Cost of the line-by-line terms of a 425-band imaging spectrometer
// (380-2500 nm): the optical depth spectra over every range where O2 and CO
// lines act, and with them the solar-weighted sun, view and two-way band
// transmittances.  BM_AodPoint is the reference in the same run: the default
// LUT computes six of those (one per AOD value).
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "rt/discom.h"
#include "rt/lines.h"
#include "rt/solar_tsis.h"

namespace {

std::vector<LineSpectrum> spectra(float altitude_km)
{
    std::vector<LineSpectrum> out;
    line_spectra_compute(1, 0.0f, altitude_km, line_active_ranges(1e4 / 2.5, 1e4 / 0.38), &out);
    return out;
}

// Ranges one after the other, each range's grid shared among the threads.
std::vector<LineSpectrum> spectra_in_turn(float altitude_km)
{
    std::vector<LineSpectrum> out;
    for (const auto& r : line_active_ranges(1e4 / 2.5, 1e4 / 0.38)) {
        out.emplace_back();
        line_spectrum_compute(1, 0.0f, altitude_km, r.first, r.second, &out.back());
    }
    return out;
}

void BM_LineSpectra(benchmark::State& bs)
{
    const float altitude = static_cast<float>(bs.range(0));
    for (auto _ : bs) benchmark::DoNotOptimize(spectra(altitude));
}
BENCHMARK(BM_LineSpectra)
    ->ArgName("altitude_km")
    ->Arg(1000)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LineSpectraInTurn(benchmark::State& bs)
{
    const float altitude = static_cast<float>(bs.range(0));
    for (auto _ : bs) benchmark::DoNotOptimize(spectra_in_turn(altitude));
}
BENCHMARK(BM_LineSpectraInTurn)
    ->ArgName("altitude_km")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Spectra plus three solar-weighted band integrals for each of 425 Gaussian
// bands (5 nm apart, 5.5 nm FWHM) that meet a line range.  Monochromatic
// transmittances multiply, so the two-way term needs no exponential of its
// own; the solar weight and the one-way exponentials are taken once per
// grid point, the response once per point and band.
void BM_BandTerms425(benchmark::State& bs)
{
    const double mu_s = 0.8, mu_v = 0.95;
    for (auto _ : bs) {
        const std::vector<LineSpectrum> sp = spectra(1000.0f);
        double acc = 0.0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : acc)
        for (size_t k = 0; k < sp.size(); ++k) {
            const LineSpectrum& s = sp[k];
            const size_t n = s.tau_total.size();
            std::vector<double> e0(n), ts(n), tv(n), lam(n);
            for (size_t i = 0; i < n; ++i) {
                lam[i] = 1e4 / (s.nu_min + s.dnu * static_cast<double>(i));
                e0[i] = tsis_E0(static_cast<float>(lam[i])) * lam[i] * lam[i];
                ts[i] = std::exp(-s.tau_total[i] / mu_s);
                tv[i] = std::exp(-s.tau_below[i] / mu_v);
            }
            const double s_hi = s.nu_min + s.dnu * static_cast<double>(n - 1);
            for (int b = 0; b < 425; ++b) {
                const double wl = 0.38 + 0.005 * b, fwhm = 0.0055;
                const double sigma = fwhm / 2.3548200450309493;
                const double nu_lo = 1e4 / (wl + 3.0 * fwhm), nu_hi = 1e4 / (wl - 3.0 * fwhm);
                if (s.nu_min > nu_hi || s_hi < nu_lo) continue;
                double w_sum = 0.0, t_sun = 0.0, t_view = 0.0, t_two = 0.0;
                const size_t i0 =
                    static_cast<size_t>(std::max(0.0, std::ceil((nu_lo - s.nu_min) / s.dnu)));
                const size_t i1 = std::min(n, static_cast<size_t>((nu_hi - s.nu_min) / s.dnu) + 1);
                for (size_t i = i0; i < i1; ++i) {
                    const double d = (lam[i] - wl) / sigma;
                    const double w = std::exp(-0.5 * d * d) * e0[i];
                    w_sum += w;
                    t_sun += w * ts[i];
                    t_view += w * tv[i];
                    t_two += w * ts[i] * tv[i];
                }
                acc += (t_sun + t_view + t_two) / (w_sum > 0.0 ? w_sum : 1.0);
            }
        }
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_BandTerms425)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: one AOD point of the default LUT (us62, continental, scalar).
void BM_AodPoint(benchmark::State& bs)
{
    DiscomPointSetup s{};
    s.atmosphere = 1;
    s.alt_code = 4;
    s.altitude_km = 1000.0f;
    s.aerosol = 1;
    s.mu_s = std::cos(30.0f * 3.1415927f / 180.0f);
    s.mu_v = 1.0f;
    for (auto _ : bs) {
        auto st = std::make_unique<RtState>();
        float uw, uo3;
        benchmark::DoNotOptimize(discom_run_point(st.get(), &s, 0.1f, &uw, &uo3));
    }
}
BENCHMARK(BM_AodPoint)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
