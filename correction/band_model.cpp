// Band-integrated atmospheric terms on a fine wavelength grid, and the gas
// transmittance curve behind the pressure and ozone axes.
#include "correction/band_model.h"

#include <cmath>
#include <memory>
#include <new>

#include "core/codes.h"
#include "lut/lut.h"
#include "rt/atmosphere.h"
#include "rt/gas_abs.h"
#include "rt/pressure.h"
#include "rt/rt_state.h"
#include "rt/solar.h"

namespace {

// FWHM of a Gaussian in units of its standard deviation.
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;

}  // namespace

int build_fine_lut(const LutConfig& base, const std::vector<SensorBand>& bands,
                   const std::vector<float>& aod, const std::vector<float>& h2o, FineLut& lut,
                   float step_um) {
    lut = FineLut{};
    for (const SensorBand& b : bands) {
        lut.first.push_back(static_cast<int>(lut.wl.size()));
        if (b.fwhm > 0.0f) {
            const int half = static_cast<int>(std::ceil(FINE_HALF_FWHM * b.fwhm / step_um));
            for (int k = -half; k <= half; k++)
                lut.wl.push_back(b.wl + static_cast<float>(k) * step_um);
        } else {
            lut.wl.push_back(b.wl);
        }
        lut.count.push_back(static_cast<int>(lut.wl.size()) - lut.first.back());
    }
    lut.weight.assign(lut.wl.size(), 0.0);
    for (size_t b = 0; b < bands.size(); b++) {
        const double sigma = bands[b].fwhm / FWHM_PER_SIGMA;
        double sum_w = 0.0, sum_we = 0.0;
        for (int k = 0; k < lut.count[b]; k++) {
            const size_t i = static_cast<size_t>(lut.first[b] + k);
            const double d = static_cast<double>(lut.wl[i]) - bands[b].wl;
            const double r = sigma > 0.0 ? std::exp(-0.5 * d * d / (sigma * sigma)) : 1.0;
            const double e = sixs_E0(lut.wl[i]);
            lut.weight[i] = r * e;
            sum_w += r;
            sum_we += r * e;
        }
        for (int k = 0; k < lut.count[b]; k++)
            lut.weight[static_cast<size_t>(lut.first[b] + k)] /= sum_we;
        lut.e0.push_back(static_cast<float>(sum_we / sum_w));
    }
    lut.aod = aod;
    lut.h2o = h2o;
    const size_t n = lut.aod.size() * lut.h2o.size() * lut.wl.size();
    lut.R.assign(n, 0.0f);
    lut.Td.assign(n, 1.0f);
    lut.Tu.assign(n, 1.0f);
    lut.s.assign(n, 0.0f);
    lut.config = base;
    lut.config.wl = lut.wl.data();
    lut.config.n_wl = static_cast<int32_t>(lut.wl.size());
    lut.config.aod = lut.aod.data();
    lut.config.n_aod = static_cast<int32_t>(lut.aod.size());
    lut.config.h2o = lut.h2o.data();
    lut.config.n_h2o = static_cast<int32_t>(lut.h2o.size());
    lut.config.polarized = 0;
    LutArrays arrays{};
    arrays.R_atm = lut.R.data();
    arrays.T_down = lut.Td.data();
    arrays.T_up = lut.Tu.data();
    arrays.s_alb = lut.s.data();
    return korvex_compute_lut(&lut.config, &arrays);
}

BandTerms band_terms(const FineLut& lut, int b, int i_aod, int i_h2o, const float* scale) {
    const size_t nwl = lut.wl.size();
    const size_t base = (static_cast<size_t>(i_aod) * lut.h2o.size() + static_cast<size_t>(i_h2o)) * nwl;
    double R = 0.0, T = 0.0, s = 0.0;
    for (int k = 0; k < lut.count[static_cast<size_t>(b)]; k++) {
        const size_t i = static_cast<size_t>(lut.first[static_cast<size_t>(b)] + k);
        const double w = lut.weight[i];
        const double f = scale ? static_cast<double>(scale[i]) : 1.0;
        R += w * f * lut.R[base + i];
        T += w * f * static_cast<double>(lut.Td[base + i]) * lut.Tu[base + i];
        s += w * lut.s[base + i];
    }
    return {static_cast<float>(R), static_cast<float>(T), static_cast<float>(s)};
}

int gas_transmittance_curve(const LutConfig& base, float pressure_hpa, float uw, float uo3,
                            const float* wl, int n, float* out) {
    std::unique_ptr<RtState> st(new RtState{});
    sixs_init_atmosphere(st.get(), base.atmosphere);
    if (pressure_hpa > 0.0f && sixs_pressure_checked(st.get(), pressure_hpa) != 0) return -1;
    int32_t alt_code = 0;
    if (base.altitude_km >= 100.0f) {
        alt_code = 4;
    } else if (base.altitude_km > 0.0f) {
        alt_code = 2;
        if (sixs_presplane(st.get(), base.altitude_km) != 0) return -1;
    }
    float uw_def = 0.0f, uo3_def = 0.0f;
    sixs_gas_profile_columns(st.get(), &uw_def, &uo3_def);
    if (base.atmosphere == ATM_US62 || base.atmosphere < 1 || base.atmosphere > 6) {
        uw_def = us62_h2o_column;
        uo3_def = us62_ozone_du;
    }
    const float mu_s = std::cos(base.sza * DEG2RAD_F);
    const float mu_v = std::cos(base.vza * DEG2RAD_F);
    const float w = uw > 0.0f ? uw : uw_def;
    const float o = uo3 > 0.0f ? uo3 : uo3_def;
    for (int i = 0; i < n; i++)
        out[i] = sixs_gas_transmittance_total(st.get(), alt_code, wl[i], mu_s, mu_v, w, o);
    return 0;
}

float toa_factor(float e0, int doy, float sza) {
    const double d2 = sixs_earth_sun_dist2(doy);
    const double mus = std::cos(static_cast<double>(sza) * 0.017453292519943295);
    return static_cast<float>(3.141592653589793 * d2 / (static_cast<double>(e0) * mus));
}
