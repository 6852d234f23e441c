// The retrievals' gas terms with line lists read at run time: a trace gas
// with lines follows its co2=/ch4=/n2o= amount through the lines' mixing
// ratio, and the band model no longer scales it on top.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "correction/band_model.h"
#include "lut/band.h"
#include "lut/band_sources.h"
#include "rt/lines.h"
#include "rt/lines_io.h"

namespace {

namespace fs = std::filesystem;

// Strong CO2 lines inside the 2.0 um band (160-character records).
std::string co2_par()
{
    std::string t;
    for (int k = 0; k < 9; ++k) {
        char b[96];
        std::snprintf(b, sizeof b, " 21%12.6f%10.3E 1.000E-02.07120.090  100.00000.75-.005000",
                      4986.0 + 1.1 * k, (k % 2 ? 4.0e-22 : 1.5e-21));
        std::string r = b;
        t += r + std::string(160 - r.size(), ' ') + "\n";
    }
    return t;
}

// Restores the built-in line set whatever the test's outcome.
struct UseLines {
    explicit UseLines(const LineSet& s) { line_set_use(s); }
    ~UseLines() { line_set_use(line_set_builtin()); }
};

}  // namespace

TEST(RetrievalLines, TraceGasLinesFollowTheirAmount)
{
    const fs::path dir = fs::temp_directory_path() / ("korvex_co2_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "02_co2.par") << co2_par();
    LineSet set;
    ASSERT_EQ(line_set_read({dir.string()}, &set), "");
    fs::remove_all(dir);
    const UseLines use(set);

    LutConfig base{};
    base.sza = 35.0f;
    base.vza = 5.0f;
    base.raa = 100.0f;
    base.altitude_km = 1000.0f;
    base.atmosphere = 2;
    base.aerosol = 1;
    // Intervals of 0.5 nm across the lines.
    std::vector<float> wl, width;
    for (float w = 2.0025f; w < 2.0062f; w += 0.0005f) {
        wl.push_back(w);
        width.push_back(0.0005f);
    }
    const int n = static_cast<int>(wl.size());

    // The lines alone at a CO2 amount, as the band terms take them.
    auto lines_two = [&](float ppm) {
        TraceGases tg{ppm, 0.0f, 0.0f};
        LineOptions o = band_line_options(&base, 0.0f, tg);
        o.molecules &= ~line_molecule_bit(1);
        std::vector<LineInterval> iv;
        for (int i = 0; i < n; ++i) {
            const double lo = 1e4 / (double(wl[size_t(i)]) + 0.5 * double(width[size_t(i)]));
            const double hi = 1e4 / (double(wl[size_t(i)]) - 0.5 * double(width[size_t(i)]));
            iv.push_back({0.5 * (lo + hi), hi - lo});
        }
        std::vector<float> sun, two;
        EXPECT_EQ(band_line_transmittance_cases(
                      base.atmosphere, 0.0f, base.altitude_km, std::cos(35.0f * 0.017453292f),
                      std::cos(5.0f * 0.017453292f), iv, o, {1.0}, &sun, &two),
                  0);
        return two;
    };
    const std::vector<float> l400 = lines_two(400.0f), l800 = lines_two(800.0f);

    // The pressure and ozone axes' curve (-p, -e).
    GasChoice g400{}, g800{};
    g400.traces = {400.0f, 0.0f, 0.0f};
    g800.traces = {800.0f, 0.0f, 0.0f};
    std::vector<float> c400(wl.size()), c800(wl.size());
    ASSERT_EQ(gas_transmittance_curve(base, KORVEX_ABSORPTION_LINES, 0.0f, 0.0f, 0.0f, wl.data(),
                                      width.data(), n, c400.data(), g400),
              0);
    ASSERT_EQ(gas_transmittance_curve(base, KORVEX_ABSORPTION_LINES, 0.0f, 0.0f, 0.0f, wl.data(),
                                      width.data(), n, c800.data(), g800),
              0);
    int absorbing = 0;
    for (size_t i = 0; i < wl.size(); ++i) {
        const double expect = double(l800[i]) / double(l400[i]);
        if (expect < 0.98) ++absorbing;
        EXPECT_NEAR(double(c800[i]) / double(c400[i]), expect, 1e-4 * expect) << wl[i];
    }
    EXPECT_GT(absorbing, 3);

    // The water-vapour retrieval's fine LUT (-w): the lines' factor moves
    // with the amount, the band model's trace-gas factor stays out.
    const std::vector<SensorBand> band = {{2.004f, 0.0055f}};
    FineLut a, b;
    ASSERT_EQ(build_fine_lut(base, band, {0.1f}, {2.0f}, a, 0.0005f,
                             {KORVEX_ABSORPTION_LINES, KORVEX_SOLAR_6S, g400}),
              0);
    ASSERT_EQ(build_fine_lut(base, band, {0.1f}, {2.0f}, b, 0.0005f,
                             {KORVEX_ABSORPTION_LINES, KORVEX_SOLAR_6S, g800}),
              0);
    ASSERT_EQ(a.wl.size(), b.wl.size());
    ASSERT_EQ(a.added_T.size(), b.added_T.size());
    EXPECT_EQ(a.added_T, b.added_T);
    const BandTerms ta = band_terms(a, 0, 0, 0, nullptr), tb = band_terms(b, 0, 0, 0, nullptr);
    EXPECT_LT(tb.T, 0.98f * ta.T);
}
