// An imaging-spectrometer scene (425 bands of 5.5 nm, 377-2497 nm) whose
// atmosphere holds the water-vapour continuum, the O2/N2 collision-induced
// absorption and the trace gases of its date, forward-modelled on a 0.05 nm
// grid with those integrated in height over the profile's levels (not the
// correction's pressure sums) and band responses applied to the radiance,
// truths off the LUT's nodes.  Corrected with the added absorption (the
// default) and without it, with the water column fixed and with -w.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../correction/forward_scene.h"
#include "rt/trace_gases.h"
#include "support/kit.h"

namespace {

// The nodes bracket the truths without hitting them: AOD 0.13 lies between 0.1 and 0.2, and water
// 1.75 between 1.5 and 2.0, so interpolation is part of what is tested. The wavelength limits
// enclose the band centres, 377 to 2497 nm.
const std::string GRID =
    " aod=0.0,0.05,0.1,0.2,0.4,0.8 h2o=0.5,1.0,1.5,2.0,3.5,5.0 wl_min=370 wl_max=2500";

class AddedAbsorption : public kit::ProgramTest {
  protected:
    AddedAbsorption() : ProgramTest("added", GRID, "") {}
};

// Reads the number after the first occurrence of `key`; strtod skips leading blanks. A missing key
// gives NaN, which fails the comparisons made with it later.
double number_after(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

constexpr int NB = 425;
// Band centre in micrometres, counted from zero: band 424 is at 0.377 + 2.12 = 2.497. The centres
// are 5 nm apart, slightly closer than the 5.5 nm band width.
float band_um(int b)
{
    return 0.377f + 0.005f * float(b);
}

}  // namespace

// Builds one scene with a known surface, corrects it four ways and compares each result with that
// surface. The assertions are mostly relative: a run with the added absorption must beat its
// partner without it.
TEST_F(AddedAbsorption, WindowsAndWaterOfAnImagingSpectrometerScene)
{
    const int rows = 4, cols = 8;
    std::vector<SensorBand> bands;
    // The width is in micrometres and must agree with the 5.5 nm fwhm written to the metadata
    // below.
    for (int b = 0; b < NB; b++) bands.push_back({band_um(b), 0.0055f});
    fwd::Truth truth{0.13f, 1.75f};
    truth.added = true;
    // Mid-2017 matches the acquisition date in the metadata, from which the program derives its
    // own gas amounts; the CO2 check below relies on the two agreeing.
    truth.traces = trace_gases_at(2017.5);
    // The order matters: index 0 fills the left four columns and index 1 the right four, and the
    // error sum below picks its truth by the same split.
    const std::vector<fwd::Surface> surf = {fwd::vegetation(), fwd::soil()};
    const auto L = fwd::band_radiances(truth, bands, surf);
    std::vector<double> v(static_cast<size_t>(NB) * rows * cols);
    // Band-major layout: band 1, row 2, column 3 goes to (1 * 4 + 2) * 8 + 3 = 51.
    for (int b = 0; b < NB; b++)
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++)
                v[(static_cast<size_t>(b) * rows + r) * cols + c] =
                    L[c < cols / 2 ? 0 : 1][static_cast<size_t>(b)];
    const std::string rad = dir + "/rad.tif";
    ASSERT_TRUE(kit::write_cube(rad, rows, cols, NB, v));
    {
        const std::string meta = dir + "/meta.json";
        FILE* f = std::fopen(meta.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "{\"dataset_id\": \"added\", \"wavelength_units\": \"nm\", "
                     "\"radiometric_quantity\": \"radiance\", "
                     "\"radiometric_units\": \"W m-2 sr-1 um-1\", \"bands\": {\"wavelength\": [");
        for (int b = 0; b < NB; b++) std::fprintf(f, "%s%.4f", b ? "," : "", 1000.0 * band_um(b));
        std::fprintf(f, "], \"fwhm\": [");
        for (int b = 0; b < NB; b++) std::fprintf(f, "%s5.5", b ? "," : "");
        // The angles come from the forward model's own configuration, so the correction sees the
        // geometry the radiances were made with.
        const LutConfig c = fwd::base_config(truth);
        std::fprintf(f,
                     "]}, \"extended_metadata\": {\"geometry\": {\"sun_zenith_deg\": %g, "
                     "\"view_zenith_deg\": %g, \"relative_azimuth_deg\": %g, "
                     "\"sun_azimuth_deg\": 150, \"sensor_altitude_m\": 1000000}, "
                     "\"acquisition\": {\"day_of_year\": %d, \"time\": \"2017-07-02\"}, "
                     "\"atmosphere\": {\"atmosphere_model\": \"midsum\", "
                     "\"aerosol_model\": \"continental\"}}}\n",
                     static_cast<double>(c.sza), static_cast<double>(c.vza),
                     static_cast<double>(c.raa), fwd::DOY);
        // Closing flushes the text, which must be on disk before the import reads it in another
        // process.
        std::fclose(f);
        auto r = kit::run(kit::exe("mervane") + " map=" + rad + " operation=import file=" + meta);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string plain = " continuum=none cia=no co2=330 ch4=1.72 n2o=0.31";
    struct Case {
        const char* name;
        std::string args;
        double h2o = NAN;
        kit::Cube out{};
    };
    // The order is relied on below: 0 and 1 are a pair with water fixed, 2 and 3 a pair with -w,
    // each with the added absorption first. The -w runs are given 2.0 rather than the true 1.75,
    // so handing back that value would miss the 5 % tolerance.
    std::vector<Case> cases = {
        {"added, water fixed", " aod_val=0.13 h2o_val=1.75"},
        {"band model alone, water fixed", " aod_val=0.13 h2o_val=1.75" + plain},
        {"added, -w", " aod_val=0.13 h2o_val=2.0 -w"},
        {"band model alone, -w", " aod_val=0.13 h2o_val=2.0 -w" + plain}};
    for (size_t k = 0; k < cases.size(); k++) {
        Case& c = cases[k];
        const std::string out = dir + "/out" + std::to_string(k) + ".tif";
        // The forward model's sun is the 6S spectrum.
        auto r = korvex("input=" + rad + " output=" + out + " solar=6s" + c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        // With -w the column is the one the program prints; otherwise it is the fixed input.
        c.h2o = c.args.find("-w") != std::string::npos ? number_after(r.out, "consensus=") : 1.75;
        c.out = kit::read_cube(out);
        ASSERT_EQ(c.out.bands, NB);
        // Case 2 has both the added absorption and the water retrieval, so its provenance can be
        // checked for both.
        if (k == 2) {
            // The provenance names each gas's model and additions, and
            // every water feature's own estimate.
            auto show = kit::run(kit::exe("mervane") + " map=" + out + " operation=show");
            ASSERT_EQ(show.status, 0) << show.out;
            for (const char* key :
                 {"\"gas_absorption\"", "MT_CKD 4.3", "HITRAN O2-O2", "\"N2\"", "\"CO2\"",
                  "\"ppm_from\"", "at 2017-07-02", "\"h2o_features\"", "\"in_consensus\""})
                EXPECT_NE(show.out.find(key), std::string::npos) << key << "\n" << show.out;
            // Counts occurrences of the key, one for each water feature listed.
            size_t features = 0;
            for (size_t at = show.out.find("\"in_consensus\""); at != std::string::npos;
                 at = show.out.find("\"in_consensus\"", at + 1))
                features++;
            EXPECT_EQ(features, 3u) << show.out;
            // Cutting the text at CO2 first keeps the search from picking up the ppm of a gas
            // listed earlier.
            const double co2 = number_after(show.out.substr(show.out.find("\"CO2\"")), "\"ppm\": ");
            EXPECT_NEAR(co2, truth.traces.co2_ppm, 0.05);
        }
    }
    // Windows away from the strong gas bands, and the water bands.
    struct Range {
        const char* name;
        float lo, hi;  // nm
    };
    const Range windows[] = {{"", 450, 680},   {"", 780, 890},   {"", 1000, 1085},
                             {"", 1220, 1300}, {"", 1520, 1750}, {"", 2100, 2290}};
    const Range water[] = {{"940 nm", 900, 985}, {"1135 nm", 1100, 1160}};
    // Root mean square error against the true reflectance, pooled over the pixels of bands whose
    // centre lies in one of the ranges, ends included. The 940 nm range takes bands 105 to 121
    // (902 to 982 nm), 17 * 32 = 544 values. Non-finite pixels are skipped, and NaN is returned if
    // none remain, which makes the comparisons below fail.
    auto rms = [&](const kit::Cube& o, const Range* rs, size_t nr) {
        double sum = 0.0;
        long n = 0;
        for (int b = 0; b < NB; b++) {
            const float nm = 1000.0f * band_um(b);
            bool in = false;
            for (size_t i = 0; i < nr; i++) in = in || (nm >= rs[i].lo && nm <= rs[i].hi);
            if (!in) continue;
            for (int r = 0; r < rows; r++)
                for (int c = 0; c < cols; c++) {
                    const double t = surf[c < cols / 2 ? 0 : 1].at(band_um(b));
                    const double x = o.at(b, r, c);
                    if (!std::isfinite(x)) continue;
                    sum += (x - t) * (x - t);
                    n++;
                }
        }
        return n > 0 ? std::sqrt(sum / double(n)) : NAN;
    };
    double win[4], wat[4][2];
    for (size_t k = 0; k < cases.size(); k++) {
        win[k] = rms(cases[k].out, windows, 6);
        // Passes a single range at a time, so each water band gets its own error.
        for (int w = 0; w < 2; w++) wat[k][w] = rms(cases[k].out, &water[w], 1);
        std::printf(
            "[ measured ] %-30s water %.2f g/cm2: window RMSE %.4f, 940 nm %.4f, 1135 nm "
            "%.4f\n",
            cases[k].name, cases[k].h2o, win[k], wat[k][0], wat[k][1]);
    }
    // The added absorption brings the windows and the water bands closer,
    // with the column fixed and with -w, and -w finds the column.
    EXPECT_LT(win[0], win[1]);
    EXPECT_LT(win[2], win[3]);
    for (int w = 0; w < 2; w++) {
        EXPECT_LT(wat[0][w], wat[1][w]) << water[w].name;
        EXPECT_LT(wat[2][w], wat[3][w]) << water[w].name;
    }
    // Five percent allows 1.6625 to 1.8375 g/cm2.
    EXPECT_NEAR(cases[2].h2o, 1.75, 0.05 * 1.75);
    EXPECT_GT(std::fabs(cases[3].h2o - 1.75), std::fabs(cases[2].h2o - 1.75));
}
