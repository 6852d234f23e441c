// Band-effective gas transmittance at 2.0-2.5 um against an independent
// line-by-line model: TAPAS transmission spectra at Paranal (2635 m) for a
// mid-latitude summer (0.715 g/cm2 of water) and winter (0.241 g/cm2)
// atmosphere at airmass 1.2989, convolved here with 5.5 nm Gaussian bands.
// The band model alone and with the continuum, the collision-induced
// absorption and the trace gases of the spectra's year are compared.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "lut/band.h"
#include "lut/band_sources.h"
#include "lut/lut.h"
#include "rt/atmosphere.h"
#include "rt/trace_gases.h"

namespace {

struct Spectrum {
    std::vector<double> wl_um, t;  // vacuum wavelength, ascending
};

// Reads a gzip-compressed TAPAS table (air wavelength in nm, descending).
bool read_tapas(const std::string& path, Spectrum* s)
{
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    char line[512];
    while (gzgets(f, line, sizeof line)) {
        if (line[0] == '\\' || line[0] == '|') continue;
        double w = 0.0, t = 0.0;
        if (std::sscanf(line, "%lf %lf", &w, &t) != 2) continue;
        // Standard air to vacuum (refractive index of air near 2.2 um).
        s->wl_um.push_back(w * 1.000273 / 1000.0);
        s->t.push_back(t);
    }
    gzclose(f);
    std::reverse(s->wl_um.begin(), s->wl_um.end());
    std::reverse(s->t.begin(), s->t.end());
    return !s->wl_um.empty();
}

// Pressure (hPa) at height z_km of standard atmosphere `model`.
float pressure_at(int32_t model, double z_km)
{
    RtState st{};
    sixs_init_atmosphere(&st, model);
    for (int k = 1; k < ATM_LEVELS; ++k)
        if (st.atm.z[k] >= z_km) {
            const double f = (z_km - st.atm.z[k - 1]) / (st.atm.z[k] - st.atm.z[k - 1]);
            return float(std::exp(std::log(st.atm.p[k - 1]) +
                                  f * (std::log(st.atm.p[k]) - std::log(st.atm.p[k - 1]))));
        }
    return 0.0f;
}

struct Stats {
    double rms = 0.0, max = 0.0;
};

}  // namespace

TEST(Telluric, BandModelWithTheAddedAbsorptionComesCloserToTheLineByLineSpectra)
{
    const double airmass = 1.298918, site_km = 2.635, fwhm_um = 0.0055;
    const struct {
        const char* file;
        int32_t atmosphere;
        float h2o;
    } cases[] = {{"tapas_paranal_summer1.ipac.gz", 2, 0.7147f},
                 {"tapas_paranal_winter1.ipac.gz", 3, 0.2411f}};
    std::vector<float> centre, fwhm;
    for (int k = 0; k <= 96; ++k) {
        centre.push_back(2.010f + 0.005f * float(k));
        fwhm.push_back(float(fwhm_um));
    }
    const double sigma = fwhm_um / 2.3548200450309493;
    for (const auto& c : cases) {
        Spectrum sp;
        ASSERT_TRUE(read_tapas(std::string(KORVEX_SOURCE_DIR) + "/data/telluric/" + c.file, &sp))
            << c.file;
        // The reference convolved with the bands, weighted as the band terms are.
        std::vector<double> ref(centre.size());
        for (size_t b = 0; b < centre.size(); ++b) {
            double sw = 0.0, st = 0.0;
            const auto lo =
                std::lower_bound(sp.wl_um.begin(), sp.wl_um.end(), centre[b] - 5 * sigma);
            for (auto it = lo; it != sp.wl_um.end() && *it <= centre[b] + 5 * sigma; ++it) {
                const size_t i = size_t(it - sp.wl_um.begin());
                const double d = (*it - centre[b]) / sigma;
                const double w =
                    std::exp(-0.5 * d * d) * band_spectrum_E0(KORVEX_SOLAR_TSIS, float(*it));
                sw += w;
                st += w * sp.t[i];
            }
            ref[b] = st / sw;
        }
        // The band-effective direct transmittance of the sun path from the
        // site, without aerosol (Rayleigh is below 1e-3 here).
        std::vector<float> aod{0.0f}, h2o{c.h2o}, wl{2.0f, 2.5f};
        LutConfig cfg{};
        cfg.sza = float(std::acos(1.0 / airmass) * 180.0 / M_PI);
        cfg.vza = 0.0f;
        cfg.altitude_km = 0.0f;
        cfg.atmosphere = c.atmosphere;
        cfg.aerosol = 1;
        cfg.surface_pressure = pressure_at(c.atmosphere, site_km);
        cfg.wl = wl.data();
        cfg.n_wl = 2;
        cfg.aod = aod.data();
        cfg.n_aod = 1;
        cfg.h2o = h2o.data();
        cfg.n_h2o = 1;
        GasChoice added{};
        added.continuum = KORVEX_CONTINUUM_MT_CKD;
        added.cia = 1;
        added.traces = trace_gases_at(2020.7);
        Stats stats[2];
        int i_choice = 0;
        for (const GasChoice& g : {GasChoice{}, added}) {
            std::vector<float> r(2), td(2), tu(2), s(2), dir(2);
            LutArrays arr{r.data(), td.data(), tu.data(), s.data(), dir.data(), nullptr, nullptr};
            BandLut band;
            BandOptions opt{KORVEX_ABSORPTION_BANDS, KORVEX_SOLAR_TSIS, 1, g};
            ASSERT_EQ(korvex_compute_lut_bands(&cfg, &arr, centre.data(), fwhm.data(),
                                               int32_t(centre.size()), &opt, &band),
                      0);
            double s2 = 0.0, mx = 0.0;
            for (size_t b = 0; b < centre.size(); ++b) {
                const double d = double(band.T_down_dir[size_t(band.row_of_band[b])]) - ref[b];
                s2 += d * d;
                mx = std::max(mx, std::fabs(d));
            }
            stats[i_choice].rms = std::sqrt(s2 / double(centre.size()));
            stats[i_choice].max = mx;
            ++i_choice;
        }
        std::printf(
            "[ measured ] %s, 2.01-2.49 um, 97 bands of 5.5 nm: transmittance difference "
            "RMS %.4f max %.4f (band model) -> RMS %.4f max %.4f (with the additions)\n",
            c.file, stats[0].rms, stats[0].max, stats[1].rms, stats[1].max);
        EXPECT_LT(stats[1].rms, stats[0].rms) << c.file;
    }
}
