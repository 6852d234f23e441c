// Line-by-line absorption: line shape, line-strength scaling, the optical
// depth spectra of the standard profiles and the band-model gas selection.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <cerf.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "rt/atmosphere.h"
#include "rt/gas_abs.h"
#include "rt/lines.h"
#include "rt/solar_tsis.h"

namespace {

constexpr double kPi = 3.141592653589793;

double integral(const LineSpectrum& s, const std::vector<float>& tau)
{
    double sum = 0.0;
    for (size_t i = 0; i + 1 < tau.size(); ++i) sum += 0.5 * (tau[i] + tau[i + 1]) * s.dnu;
    return sum;
}

// Sum of S(T_layer) * N_layer over the lines of `molecule` centred in
// [lo, hi] and the unmerged layers of the profile.
double strength_sum(int32_t atmosphere, int32_t molecule, double lo, double hi)
{
    std::vector<LineLayer> layers;
    EXPECT_EQ(line_layers(atmosphere, 0.0f, 1000.0f, 0.0, &layers), 0);
    double sum = 0.0;
    for (int32_t i = 0; i < line_count; ++i) {
        const LineRecord& r = line_records[i];
        if (r.nu < lo || r.nu > hi || line_isotopologues[r.iso].molecule != molecule) continue;
        for (const LineLayer& l : layers)
            sum += line_strength(r, l.t_k) * line_vmr(molecule, l) * l.air_column;
    }
    return sum;
}

}  // namespace

TEST(LineShape, FaddeevaAgreesWithLibcerf)
{
    // From the Doppler core (y = 0) to the pressure-broadened far wings.
    for (double y : {0.0, 1e-3, 0.05, 0.3, 1.0, 3.0, 8.0, 20.0, 100.0}) {
        for (double x = 0.0; x <= 40.0; x += 0.173) {
            const double ref = re_w_of_z(x, y);
            EXPECT_NEAR(faddeeva_re(x, y), ref, std::max(1.2e-4 * ref, 4e-5))
                << "x " << x << " y " << y;
            EXPECT_EQ(faddeeva_re(-x, y), faddeeva_re(x, y));
        }
    }
}

TEST(LineShape, VoigtLimitsWidthAndNormalisation)
{
    // Doppler limit: the Gaussian.  Lorentz limit: the Lorentzian.
    const double sigma = 0.012, gamma = 0.05;
    for (double x : {0.0, 0.005, 0.012, 0.03}) {
        const double g = std::exp(-0.5 * x * x / (sigma * sigma)) / (sigma * std::sqrt(2.0 * kPi));
        EXPECT_NEAR(voigt_profile(x, sigma, 0.0), g, 1e-4 * g) << x;
        const double l = gamma / (kPi * (x * x + gamma * gamma));
        EXPECT_NEAR(voigt_profile(x, 1e-7, gamma), l, 1e-4 * l) << x;
    }
    struct Case {
        double sigma, gamma;
    };
    for (const Case c :
         {Case{0.012, 0.0005}, Case{0.012, 0.012}, Case{0.005, 0.05}, Case{0.014, 0.04}}) {
        // Full width at half maximum against Olivero and Longbothum's
        // approximation (accurate to 0.02 %).
        const double fg = 2.0 * std::sqrt(2.0 * std::log(2.0)) * c.sigma, fl = 2.0 * c.gamma;
        const double fv = 0.5346 * fl + std::sqrt(0.2166 * fl * fl + fg * fg);
        const double peak = voigt_profile(0.0, c.sigma, c.gamma);
        double lo = 0.0, hi = 10.0 * fv;
        for (int k = 0; k < 60; ++k) {
            const double m = 0.5 * (lo + hi);
            (voigt_profile(m, c.sigma, c.gamma) > 0.5 * peak ? lo : hi) = m;
        }
        EXPECT_NEAR(2.0 * lo, fv, 2e-3 * fv) << c.sigma << " " << c.gamma;
        // Unit area: trapezoid over +-X plus the Lorentz tails beyond.
        const double X = 400.0 * fv, h = std::min(c.sigma, c.gamma) / 4.0;
        double area = 0.0;
        for (double x = -X; x < X; x += h)
            area += 0.5 * h *
                    (voigt_profile(x, c.sigma, c.gamma) + voigt_profile(x + h, c.sigma, c.gamma));
        area += 2.0 * c.gamma / (kPi * X);
        EXPECT_NEAR(area, 1.0, 2e-4) << c.sigma << " " << c.gamma;
    }
}

TEST(LineStrength, PartitionSumsAndTemperatureScaling)
{
    // Q(296 K) of the main isotopologues as HITRAN publishes them.
    for (int32_t i = 0; i < line_isotopologue_count; ++i) {
        const LineIsotopologue& iso = line_isotopologues[i];
        if (iso.local_id != 1) continue;
        const double q = (iso.molecule == 7) ? 215.7345 : (iso.molecule == 5) ? 107.4198 : 0.0;
        if (q > 0.0) {
            EXPECT_NEAR(line_partition_sum(i, 296.0), q, 2e-6 * q) << iso.molecule;
        }
    }
    // At 296 K the strength is the catalogue's; at 220 K single lines change
    // by factors from 0.01 to 1.3, but the O2 A band's total strength is a
    // sum over rotational populations that add up to one: it stays put.
    double s220 = 0.0, s296 = 0.0, rmin = 1e9, rmax = 0.0;
    for (int32_t i = 0; i < line_count; ++i) {
        const LineRecord& r = line_records[i];
        const LineIsotopologue& iso = line_isotopologues[r.iso];
        if (iso.molecule != 7 || iso.local_id != 1 || r.nu < 12950.0 || r.nu > 13200.0) continue;
        EXPECT_NEAR(line_strength(r, 296.0), r.s296, 1e-9 * r.s296);
        const double ratio = line_strength(r, 220.0) / line_strength(r, 296.0);
        rmin = std::min(rmin, ratio);
        rmax = std::max(rmax, ratio);
        s220 += line_strength(r, 220.0);
        s296 += line_strength(r, 296.0);
    }
    EXPECT_LT(rmin, 0.05);
    EXPECT_GT(rmax, 1.25);
    EXPECT_NEAR(s220 / s296, 1.0, 0.01);
    // Doppler half width of O2 at 13000 cm-1 and 296 K.
    for (int32_t i = 0; i < line_isotopologue_count; ++i) {
        if (line_isotopologues[i].molecule != 7 || line_isotopologues[i].local_id != 1) continue;
        const LineRecord r{13000.0, 1e-23f, 0.04f, 0.04f, 0.0f, 0.7f, 0.0f, i};
        EXPECT_NEAR(line_doppler_hwhm(r, 296.0), 0.01416, 5e-5);
    }
}

TEST(LineSpectrum, IntegratedOpticalDepthOfTheBands)
{
    // The O2 A band, the O2 1.27 um band and the CO 2.3 um band.  No line
    // lies within 25 cm-1 of either end of a range: the integral holds the
    // whole of every line centred inside.
    struct Band {
        double lo, hi;
        int32_t molecule;
    };
    for (const Band b :
         {Band{12500.0, 13600.0, 7}, Band{7500.0, 8300.0, 7}, Band{4000.0, 4450.0, 5}}) {
        LineSpectrum s;
        ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, b.lo, b.hi, &s), 0);
        const double ref = strength_sum(ATM_US62, b.molecule, b.lo, b.hi);
        EXPECT_NEAR(integral(s, s.tau_total) / ref, 1.0, 0.01) << b.lo;
    }
    LineSpectrum s;
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 12800.0, 13300.0, &s), 0);
    EXPECT_NEAR(s.dnu, 0.01, 0.001);
    // The A band is saturated at its strong lines.
    EXPECT_GT(*std::max_element(s.tau_total.begin(), s.tau_total.end()), 50.0f);

    // Merging thin layers and the summed wings cost little transmittance,
    // against every layer evaluated with a per-layer profile out to 10 cm-1.
    LineOptions exact;
    exact.merge_fraction = 0.0;
    exact.wing_tolerance = 1e-13;
    LineSpectrum e;
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 12900.0, 13200.0, &e, &exact), 0);
    LineSpectrum d;
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 12900.0, 13200.0, &d), 0);
    ASSERT_EQ(e.tau_total.size(), d.tau_total.size());
    double worst = 0.0, mean_e = 0.0, mean_d = 0.0;
    for (size_t i = 0; i < d.tau_total.size(); ++i) {
        const double te = std::exp(-3.0 * e.tau_total[i]), td = std::exp(-3.0 * d.tau_total[i]);
        worst = std::max(worst, std::fabs(te - td));
        mean_e += te;
        mean_d += td;
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(mean_d / mean_e, 1.0, 2e-4);
}

TEST(LineSpectrum, SensorHeightSurfacePressureAndErrors)
{
    const double lo = 12950.0, hi = 13200.0;
    LineSpectrum sat, ground, plane, low;
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, lo, hi, &sat), 0);
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 0.0f, lo, hi, &ground), 0);
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 3.0f, lo, hi, &plane), 0);
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 800.0f, 1000.0f, lo, hi, &low), 0);
    EXPECT_EQ(sat.tau_below, sat.tau_total);
    EXPECT_EQ(ground.tau_total, sat.tau_total);
    EXPECT_TRUE(std::all_of(ground.tau_below.begin(), ground.tau_below.end(),
                            [](float v) { return v == 0.0f; }));
    // Below a sensor at 3 km lies the air between 1013.25 and 701.2 hPa.
    const double share = integral(plane, plane.tau_below) / integral(plane, plane.tau_total);
    EXPECT_NEAR(share, (1013.25 - 701.2) / 1013.25, 0.01);
    for (size_t i = 0; i < plane.tau_total.size(); ++i)
        ASSERT_LE(plane.tau_below[i], plane.tau_total[i] * 1.000001f);
    // The column scales with the surface pressure.
    EXPECT_NEAR(integral(low, low.tau_total) / integral(sat, sat.tau_total), 800.0 / 1013.25, 0.01);

    LineSpectrum x;
    EXPECT_EQ(line_spectrum_compute(0, 0.0f, 1000.0f, lo, hi, &x), -1);
    EXPECT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, hi, lo, &x), -1);
    EXPECT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, lo, hi, nullptr), -1);
    EXPECT_EQ(line_spectrum_compute(ATM_US62, NAN, 1000.0f, lo, hi, &x), -1);
    EXPECT_EQ(line_spectrum_compute(ATM_US62, 5000.0f, 1000.0f, lo, hi, &x), -2);
    LineOptions tiny_step;
    tiny_step.dnu = 1e-4;
    EXPECT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 4000.0, 26000.0, &x, &tiny_step), -1);
    // No lines in range: a clear spectrum.
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 20000.0, 20010.0, &x), 0);
    EXPECT_TRUE(
        std::all_of(x.tau_total.begin(), x.tau_total.end(), [](float v) { return v == 0.0f; }));
}

TEST(LineSpectrum, GaussianBandsConserveTheMeanTransmittance)
{
    // 1 nm (17 cm-1) Gaussian bands every 0.1 nm across the A band: their
    // transmittances average to the monochromatic mean over the window,
    // however strongly the lines vary inside each band.
    LineSpectrum s;
    ASSERT_EQ(line_spectrum_compute(ATM_MIDSUM, 0.0f, 1000.0f, 12700.0, 13400.0, &s), 0);
    std::vector<float> t(s.tau_total.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::exp(-2.0f * s.tau_total[i]);
    const int32_t n = static_cast<int32_t>(t.size());
    const double w0 = 12850.0, w1 = 13250.0;  // window, transmittance ~1 at both ends
    double mono = 0.0, bands = 0.0;
    int32_t nm = 0, nb = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double nu = s.nu_min + i * s.dnu;
        if (nu >= w0 && nu < w1) {
            mono += t[static_cast<size_t>(i)];
            ++nm;
        }
    }
    const double step = 1.7;
    for (double c = w0; c < w1 - 1e-9; c += step) {
        bands += gaussian_band_mean(t.data(), n, s.nu_min, s.dnu, c + 0.5 * step, 17.0);
        ++nb;
    }
    mono /= nm;
    bands /= nb;
    EXPECT_LT(mono, 0.9);
    EXPECT_NEAR(bands, mono, 1e-3);
}

TEST(BandModel, GasAndPathSelection)
{
    auto st = std::make_unique<RtState>();
    std::memset(st.get(), 0, sizeof(RtState));
    sixs_init_atmosphere(st.get(), ATM_MIDSUM);
    ASSERT_EQ(sixs_presplane(st.get(), 3.0f), 0);
    EXPECT_EQ(line_band_model_gases(), (1u << 2) | (1u << 6));  // O2 and CO

    for (int32_t alt : {0, 2, 4}) {
        for (float wl : {0.55f, 0.762f, 0.94f, 1.27f, 2.33f}) {
            const float mu_s = 0.7f, mu_v = 0.9f, uw = 2.0f, uo3 = 300.0f;
            const float all = sixs_gas_transmittance_total(st.get(), alt, wl, mu_s, mu_v, uw, uo3);
            EXPECT_EQ(sixs_gas_transmittance_masked(st.get(), alt, wl, mu_s, mu_v, uw, uo3,
                                                    SIXS_GAS_ALL, SIXS_PATH_BOTH),
                      all);
            // Gases multiply: one gas at a time gives the same product.
            float prod = 1.0f;
            for (int g = 0; g < 7; ++g)
                prod *= sixs_gas_transmittance_masked(st.get(), alt, wl, mu_s, mu_v, uw, uo3,
                                                      1u << g, SIXS_PATH_BOTH);
            EXPECT_NEAR(prod, all, 1e-6f) << alt << " " << wl;
            const float sun = sixs_gas_transmittance_masked(st.get(), alt, wl, mu_s, mu_v, uw, uo3,
                                                            SIXS_GAS_ALL, SIXS_PATH_SUN);
            const float view = sixs_gas_transmittance_masked(st.get(), alt, wl, mu_s, mu_v, uw, uo3,
                                                             SIXS_GAS_ALL, SIXS_PATH_VIEW);
            if (alt == 0) {
                EXPECT_EQ(view, 1.0f);
                EXPECT_EQ(sun, all);
            } else {
                // Absorption saturates: the two-way term exceeds the product.
                EXPECT_GE(all, sun * view * (1.0f - 1e-6f)) << alt << " " << wl;
            }
        }
    }
    // Without O2 the band model leaves the A band almost clear.
    const float full = sixs_gas_transmittance_total(st.get(), 4, 0.762f, 0.7f, 0.9f, 2.0f, 300.0f);
    const float no_o2 =
        sixs_gas_transmittance_masked(st.get(), 4, 0.762f, 0.7f, 0.9f, 2.0f, 300.0f,
                                      SIXS_GAS_ALL & ~line_band_model_gases(), SIXS_PATH_BOTH);
    EXPECT_LT(full, 0.75f);
    EXPECT_GT(no_o2, 0.98f);
    // Satellite, same cosine on both paths: sun and view alone agree.
    EXPECT_EQ(sixs_gas_transmittance_masked(st.get(), 4, 0.762f, 0.8f, 0.8f, 2.0f, 300.0f,
                                            SIXS_GAS_ALL, SIXS_PATH_SUN),
              sixs_gas_transmittance_masked(st.get(), 4, 0.762f, 0.8f, 0.8f, 2.0f, 300.0f,
                                            SIXS_GAS_ALL, SIXS_PATH_VIEW));
}

TEST(LineSpectrum, ResultDoesNotDependOnTheThreadCount)
{
    LineSpectrum one, two;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    ASSERT_EQ(line_spectrum_compute(ATM_TROPICAL, 950.0f, 2.5f, 7800.0, 8000.0, &one), 0);
    omp_set_num_threads(3);
    ASSERT_EQ(line_spectrum_compute(ATM_TROPICAL, 950.0f, 2.5f, 7800.0, 8000.0, &two), 0);
    EXPECT_EQ(one.tau_total, two.tau_total);
    EXPECT_EQ(one.tau_below, two.tau_below);
    // Several ranges at once, shared among the threads: the same spectra.
    std::vector<LineSpectrum> many;
    ASSERT_EQ(line_spectra_compute(ATM_TROPICAL, 950.0f, 2.5f, {{4200.0, 4300.0}, {7800.0, 8000.0}},
                                   &many),
              0);
    omp_set_num_threads(saved);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[1].tau_total, one.tau_total);
    EXPECT_EQ(many[1].tau_below, one.tau_below);
    EXPECT_GT(many[0].tau_total.size(), 0u);
    EXPECT_EQ(line_spectra_compute(0, 0.0f, 0.0f, {{4200.0, 4300.0}}, &many), -1);
}

TEST(LineSpectrum, DefaultGridResolvesTheLines)
{
    // 1 nm (17 cm-1) Gaussian band transmittances across the A band barely
    // move when the grid is refined fourfold.
    LineOptions fine;
    fine.dnu = 0.0025;
    LineSpectrum a, b;
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 12900.0, 13250.0, &a), 0);
    ASSERT_EQ(line_spectrum_compute(ATM_US62, 0.0f, 1000.0f, 12900.0, 13250.0, &b, &fine), 0);
    auto transmittance = [](const LineSpectrum& s) {
        std::vector<float> t(s.tau_total.size());
        for (size_t i = 0; i < t.size(); ++i) t[i] = std::exp(-3.0f * s.tau_total[i]);
        return t;
    };
    const std::vector<float> ta = transmittance(a), tb = transmittance(b);
    for (double c = 12950.0; c <= 13200.0; c += 3.3) {
        const double x = gaussian_band_mean(ta.data(), static_cast<int32_t>(ta.size()), a.nu_min,
                                            a.dnu, c, 17.0);
        const double y = gaussian_band_mean(tb.data(), static_cast<int32_t>(tb.size()), b.nu_min,
                                            b.dnu, c, 17.0);
        EXPECT_NEAR(x, y, 2e-4) << c;
    }
}

TEST(LineSpectrum, OxygenColumnIsThatOfTheDryAir)
{
    // 0.2095 of the dry-air molecules: surface pressure over g less the
    // profile's water column (4.1 g/cm2 in the tropics, 0.4 % of the mass).
    for (int32_t atm : {ATM_US62, ATM_TROPICAL, ATM_SUBWIN}) {
        std::vector<LineLayer> layers;
        ASSERT_EQ(line_layers(atm, 0.0f, 1000.0f, 0.0, &layers), 0);
        double o2 = 0.0;
        for (const LineLayer& l : layers) o2 += line_vmr(7, l) * l.air_column;
        auto st = std::make_unique<RtState>();
        std::memset(st.get(), 0, sizeof(RtState));
        sixs_init_atmosphere(st.get(), atm);
        float uw = 0.0f, uo3 = 0.0f;
        sixs_gas_profile_columns(st.get(), &uw, &uo3);
        const double dry_kg_m2 = st->atm.p[0] * 100.0 / 9.80665 - uw * 10.0;
        const double expected = 0.2095 * dry_kg_m2 / 28.9647e-3 * 6.02214076e23 * 1e-4;
        EXPECT_NEAR(o2 / expected, 1.0, 3e-4) << atm;
    }
}
