// Forward model for the retrieval tests: band radiances of known surfaces
// under a known atmosphere, computed with korvex's radiative transfer on a
// 0.2 nm grid, coupled with the surface at every fine wavelength and then
// weighted with a Gaussian band response.  The retrievals under test use
// coarser band-integrated terms on nodes of their own and assume a surface
// that is flat or linear within a band, so the truths here (off their nodes,
// surfaces that vary inside the bands) are not built into them.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "correction/band_model.h"
#include "lut/lut.h"
#include "rt/atmosphere.h"
#include "rt/continuum.h"
#include "rt/gas_abs.h"
#include "rt/lines.h"
#include "rt/pressure.h"
#include "rt/rt_state.h"
#include "rt/solar.h"
#include "rt/solar_tsis.h"

namespace fwd {

// Surface reflectance spectra, piecewise linear through (um, reflectance).
struct Surface {
    std::string name;
    std::vector<std::pair<float, float>> nodes;
    float at(float wl) const
    {
        if (wl <= nodes.front().first) return nodes.front().second;
        for (size_t i = 1; i < nodes.size(); i++) {
            if (wl <= nodes[i].first) {
                const auto& a = nodes[i - 1];
                const auto& b = nodes[i];
                return a.second + (wl - a.first) / (b.first - a.first) * (b.second - a.second);
            }
        }
        return nodes.back().second;
    }
};

inline Surface vegetation()
{
    return {"vegetation",
            {{0.40f, 0.030f},
             {0.45f, 0.028f},
             {0.50f, 0.040f},
             {0.55f, 0.085f},
             {0.60f, 0.055f},
             {0.65f, 0.042f},
             {0.675f, 0.038f},
             {0.70f, 0.090f},
             // red edge: a logistic of inflection 718 nm and width 11 nm on the slope
             // of the near-infrared plateau, every 5 nm
             {0.705f, 0.1174f},
             {0.710f, 0.1531f},
             {0.715f, 0.1946f},
             {0.720f, 0.2387f},
             {0.725f, 0.2810f},
             {0.730f, 0.3180f},
             {0.735f, 0.3479f},
             {0.740f, 0.3704f},
             {0.745f, 0.3867f},
             {0.750f, 0.3982f},
             {0.755f, 0.4062f},
             {0.760f, 0.4118f},
             {0.765f, 0.4158f},
             {0.770f, 0.4188f},
             {0.775f, 0.4211f},
             {0.780f, 0.4229f},
             {0.785f, 0.4245f},
             {0.790f, 0.4259f},
             {0.795f, 0.4271f},
             {0.800f, 0.4283f},
             {0.90f, 0.450f},
             {0.96f, 0.430f},
             {1.00f, 0.440f},
             {1.10f, 0.420f},
             {1.20f, 0.380f},
             {1.30f, 0.360f},
             {1.60f, 0.250f},
             {2.00f, 0.080f},
             {2.13f, 0.095f},
             {2.25f, 0.080f}}};
}
// Canopies with the visible and short-wave reflectances of measured
// spectra: a dense green lawn (red about a third of its 2.13 um
// reflectance), a dark conifer forest (shadowed crowns, dark in every band;
// red half of 2.13 um) and a full-cover broadleaf crop (red 0.39 of
// 2.13 um), each with its green peak, chlorophyll well, red edge and leaf
// water bands.
inline Surface lawn()
{
    return {"lawn",
            {{0.40f, 0.034f}, {0.45f, 0.033f}, {0.47f, 0.035f}, {0.50f, 0.045f},  {0.55f, 0.095f},
             {0.60f, 0.060f}, {0.64f, 0.045f}, {0.66f, 0.040f}, {0.675f, 0.036f}, {0.69f, 0.050f},
             {0.70f, 0.080f}, {0.72f, 0.200f}, {0.74f, 0.310f}, {0.76f, 0.370f},  {0.80f, 0.390f},
             {0.86f, 0.400f}, {1.00f, 0.390f}, {1.10f, 0.370f}, {1.24f, 0.340f},  {1.30f, 0.310f},
             {1.45f, 0.150f}, {1.60f, 0.250f}, {1.80f, 0.200f}, {1.95f, 0.060f},  {2.13f, 0.120f},
             {2.20f, 0.110f}, {2.35f, 0.070f}}};
}
inline Surface conifer()
{
    return {"conifer",
            {{0.40f, 0.018f}, {0.47f, 0.018f},  {0.50f, 0.022f}, {0.55f, 0.040f}, {0.60f, 0.030f},
             {0.66f, 0.025f}, {0.675f, 0.021f}, {0.70f, 0.045f}, {0.72f, 0.100f}, {0.74f, 0.160f},
             {0.76f, 0.190f}, {0.80f, 0.210f},  {0.86f, 0.220f}, {1.00f, 0.210f}, {1.10f, 0.200f},
             {1.24f, 0.160f}, {1.45f, 0.060f},  {1.60f, 0.100f}, {1.80f, 0.080f}, {1.95f, 0.020f},
             {2.13f, 0.050f}, {2.20f, 0.045f},  {2.35f, 0.030f}}};
}
inline Surface crop()
{
    return {"crop",
            {{0.40f, 0.030f}, {0.47f, 0.030f},  {0.50f, 0.040f}, {0.55f, 0.100f}, {0.60f, 0.055f},
             {0.66f, 0.035f}, {0.675f, 0.030f}, {0.70f, 0.080f}, {0.72f, 0.220f}, {0.74f, 0.360f},
             {0.76f, 0.430f}, {0.80f, 0.460f},  {0.86f, 0.480f}, {1.00f, 0.470f}, {1.10f, 0.460f},
             {1.24f, 0.420f}, {1.45f, 0.200f},  {1.60f, 0.240f}, {1.80f, 0.180f}, {1.95f, 0.050f},
             {2.13f, 0.090f}, {2.20f, 0.080f},  {2.35f, 0.050f}}};
}
inline Surface soil()
{
    return {"soil",
            {{0.40f, 0.060f},
             {0.50f, 0.100f},
             {0.60f, 0.160f},
             {0.70f, 0.210f},
             {0.80f, 0.250f},
             {0.90f, 0.275f},
             {1.10f, 0.310f},
             {1.30f, 0.340f},
             {1.60f, 0.380f},
             {2.13f, 0.330f},
             {2.30f, 0.300f}}};
}
inline Surface grey()
{
    return {"bright grey", {{0.40f, 0.45f}, {2.5f, 0.45f}}};
}
inline Surface dark()
{
    return {"dark", {{0.40f, 0.045f}, {0.70f, 0.030f}, {1.00f, 0.022f}, {2.50f, 0.015f}}};
}

// The atmosphere of a case.
struct Truth {
    float aod;
    float h2o;           // g/cm2
    float pressure = 0;  // hPa, 0 = profile
    float ozone = 0;     // DU, 0 = default
    float sza = 35.0f;
    float vza = 5.0f;
    float raa = 100.0f;
    // The water-vapour continuum and the O2/N2 collision-induced absorption
    // (integrated here in height over the profile's levels) and CO2, CH4 and
    // N2O at these amounts (ppm; 0 = the band model's), as korvex adds them.
    bool added = false;
    TraceGases traces{};
};

inline LutConfig base_config(const Truth& t)
{
    LutConfig c{};
    c.sza = t.sza;
    c.vza = t.vza;
    c.raa = t.raa;
    c.altitude_km = 1000.0f;
    c.atmosphere = 2;  // midlatitude summer
    c.aerosol = 1;     // continental
    c.surface_pressure = t.pressure;
    c.ozone_du = t.ozone;
    return c;
}

constexpr int DOY = 180;

// Two-way factors of the added absorption at each wavelength for the
// satellite geometry of base_config: *T with the whole water column, *R
// with half of it (the path radiance's convention).  The depths are
// integrated in height between the levels (exponential in between), not
// with the code's trapezoid in pressure.
inline void added_two_way(const Truth& t, const std::vector<float>& wl, std::vector<double>* T,
                          std::vector<double>* R)
{
    T->assign(wl.size(), 1.0);
    R->assign(wl.size(), 1.0);
    if (!t.added) return;
    const LutConfig c = base_config(t);
    std::unique_ptr<RtState> st(new RtState{});
    sixs_init_atmosphere(st.get(), c.atmosphere);
    if (t.pressure > 0.0f) {
        EXPECT_EQ(sixs_pressure_checked(st.get(), t.pressure), 0);
    }
    const AtmosphereProfile& a = st->atm;
    double wp = 0.0;
    profile_columns(&a, &wp, nullptr);
    const double scale = t.h2o / wp;
    const double mus = std::cos(static_cast<double>(t.sza) * 0.017453292519943295);
    const double muv = std::cos(static_cast<double>(c.vza) * 0.017453292519943295);
    const double m = 1.0 / mus + 1.0 / muv;
    auto integral = [&](auto alpha) {
        double tau = 0.0;
        for (int k = 1; k <= 32; ++k) {
            const double a0 = alpha(k - 1), a1 = alpha(k);
            const double dz = (static_cast<double>(a.z[k]) - a.z[k - 1]) * 1e5;
            tau += (a0 > 0.0 && a1 > 0.0 && std::fabs(a0 - a1) > 1e-12 * a0)
                       ? dz * (a0 - a1) / std::log(a0 / a1)
                       : dz * 0.5 * (a0 + a1);
        }
        return tau;
    };
    for (size_t i = 0; i < wl.size(); i++) {
        const double nu = 1e4 / wl[i];
        auto water = [&](double s) {
            return integral([&](int k) {
                const double n_air = a.p[k] * 100.0 / (1.380649e-23 * a.t[k]) * 1e-6;
                const double n_h2o = s * a.wh[k] / 18.01528 * 6.02214076e23 * 1e-6;
                double ks = 0.0, kf = 0.0;
                mt_ckd_h2o_cross_sections(a.p[k], a.t[k], n_h2o / n_air, nu, &ks, &kf);
                return (ks + kf) * n_h2o;
            });
        };
        const double cia = integral([&](int k) {
            const double n_air = a.p[k] * 100.0 / (1.380649e-23 * a.t[k]) * 1e-6;
            const double n_h2o = a.wh[k] / 18.01528 * 6.02214076e23 * 1e-6;
            const double n_dry = n_air - n_h2o;
            return cia_absorption(0.2095 * n_dry, 0.7808 * n_dry, n_h2o, a.t[k], nu);
        });
        double tr = 1.0;
        const float b0 = sixs_gas_transmittance_masked(st.get(), 4, wl[i], float(mus), float(muv),
                                                       t.h2o, 300.0f, 0x32u, SIXS_PATH_BOTH);
        const float b1 =
            sixs_gas_transmittance_traces(st.get(), 4, wl[i], float(mus), float(muv), t.h2o, 300.0f,
                                          0x32u, SIXS_PATH_BOTH, t.traces);
        if (b0 > 1e-20f) tr = double(b1) / double(b0);
        (*T)[i] = std::exp(-(water(scale) + cia) * m) * tr;
        (*R)[i] = std::exp(-(water(0.5 * scale) + cia) * m) * tr;
    }
}

// Radiance (W m-2 sr-1 um-1) of each band for each surface; step is the
// spacing of the fine grid, um.
inline std::vector<std::vector<float>> band_radiances(const Truth& t,
                                                      const std::vector<SensorBand>& bands,
                                                      const std::vector<Surface>& surfaces,
                                                      float step = 0.00005f)
{
    std::vector<float> wl;
    std::vector<int> first, count;
    for (const SensorBand& b : bands) {
        first.push_back(static_cast<int>(wl.size()));
        const int half = static_cast<int>(std::ceil(2.0f * b.fwhm / step));
        for (int k = -half; k <= half; k++) wl.push_back(b.wl + static_cast<float>(k) * step);
        count.push_back(static_cast<int>(wl.size()) - first.back());
    }
    const float aod = t.aod, h2o = t.h2o;
    LutConfig c = base_config(t);
    c.wl = wl.data();
    c.n_wl = static_cast<int>(wl.size());
    c.aod = &aod;
    c.n_aod = 1;
    c.h2o = &h2o;
    c.n_h2o = 1;
    std::vector<float> R(wl.size()), Td(wl.size()), Tu(wl.size()), s(wl.size());
    LutArrays a{};
    a.R_atm = R.data();
    a.T_down = Td.data();
    a.T_up = Tu.data();
    a.s_alb = s.data();
    EXPECT_EQ(korvex_compute_lut(&c, &a), 0);
    std::vector<double> fT, fR;
    added_two_way(t, wl, &fT, &fR);
    const double d2 = sixs_earth_sun_dist2(DOY);
    const double mus = std::cos(static_cast<double>(t.sza) * 0.017453292519943295);
    std::vector<std::vector<float>> out(surfaces.size(), std::vector<float>(bands.size()));
    for (size_t si = 0; si < surfaces.size(); si++) {
        for (size_t b = 0; b < bands.size(); b++) {
            const double sigma = bands[b].fwhm / 2.3548200450309493;
            double sw = 0.0, swl = 0.0;
            for (int k = 0; k < count[b]; k++) {
                const size_t i = static_cast<size_t>(first[b] + k);
                const double d = static_cast<double>(wl[i]) - bands[b].wl;
                const double w = std::exp(-0.5 * d * d / (sigma * sigma));
                const double rho = surfaces[si].at(wl[i]);
                const double toa = fR[i] * R[i] + fT[i] * static_cast<double>(Td[i]) * Tu[i] * rho /
                                                      (1.0 - s[i] * rho);
                swl += w * toa * sixs_E0(wl[i]) * mus / (3.141592653589793 * d2);
                sw += w;
            }
            out[si][b] = static_cast<float>(swl / sw);
        }
    }
    return out;
}

// The same scene with O2 and CO line by line at the lines' own resolution
// (about 0.01 cm-1) and the reference solar spectrum: every monochromatic
// point couples its own two-way line transmittance exp(-tau (1/mu_s +
// 1/mu_v)) with the surface and the scattering terms, and only the radiance
// is weighted with the band response.  The scattering terms and the other
// gases come from korvex's radiative transfer on a 0.02 nm grid with the
// band model's O2 and CO divided out, interpolated linearly.
inline std::vector<std::vector<float>> band_radiances_lines(const Truth& t,
                                                            const std::vector<SensorBand>& bands,
                                                            const std::vector<Surface>& surfaces)
{
    const float step = 0.00002f;
    float lo = 1e9f, hi = 0.0f;
    for (const SensorBand& b : bands) {
        lo = std::min(lo, b.wl - 2.0f * b.fwhm);
        hi = std::max(hi, b.wl + 2.0f * b.fwhm);
    }
    lo -= 2.0f * step;
    hi += 2.0f * step;
    std::vector<float> wl;
    for (int k = 0; lo + static_cast<float>(k) * step <= hi; k++)
        wl.push_back(lo + static_cast<float>(k) * step);
    const float aod = t.aod, h2o = t.h2o;
    LutConfig c = base_config(t);
    c.wl = wl.data();
    c.n_wl = static_cast<int>(wl.size());
    c.aod = &aod;
    c.n_aod = 1;
    c.h2o = &h2o;
    c.n_h2o = 1;
    const size_t nw = wl.size();
    std::vector<float> R(nw), Td(nw), Tu(nw), s(nw);
    LutArrays a{};
    a.R_atm = R.data();
    a.T_down = Td.data();
    a.T_up = Tu.data();
    a.s_alb = s.data();
    EXPECT_EQ(korvex_compute_lut(&c, &a), 0);
    const double mus = std::cos(static_cast<double>(t.sza) * 0.017453292519943295);
    const double muv = std::cos(static_cast<double>(c.vza) * 0.017453292519943295);
    // The band model's share of the line gases, divided out.
    std::unique_ptr<RtState> st(new RtState{});
    sixs_init_atmosphere(st.get(), c.atmosphere);
    if (t.pressure > 0.0f) {
        EXPECT_EQ(sixs_pressure_checked(st.get(), t.pressure), 0);
    }
    std::vector<double> RR(nw), TT(nw);
    for (size_t i = 0; i < nw; i++) {
        const double bm = sixs_gas_transmittance_masked(st.get(), 4, wl[i], static_cast<float>(mus),
                                                        static_cast<float>(muv), 1.0f, 300.0f,
                                                        line_band_model_gases(), SIXS_PATH_BOTH);
        RR[i] = R[i] / bm;
        TT[i] = static_cast<double>(Td[i]) * Tu[i] / bm;
    }
    LineSpectrum ls;
    EXPECT_EQ(
        line_spectrum_compute(c.atmosphere, t.pressure, c.altitude_km, 1e4 / hi, 1e4 / lo, &ls), 0);
    const double d2 = sixs_earth_sun_dist2(DOY);
    std::vector<std::vector<float>> out(surfaces.size(), std::vector<float>(bands.size()));
    for (size_t b = 0; b < bands.size(); b++) {
        const double sigma = bands[b].fwhm / 2.3548200450309493;
        std::vector<double> sum(surfaces.size(), 0.0);
        double sw = 0.0;
        for (size_t k = 0; k < ls.tau_total.size(); k++) {
            const double nu = ls.nu_min + static_cast<double>(k) * ls.dnu;
            const double w = 1e4 / nu;
            const double d = w - bands[b].wl;
            if (std::fabs(d) > 2.0 * bands[b].fwhm) continue;
            const double r = std::exp(-0.5 * d * d / (sigma * sigma)) * 1e4 * ls.dnu / (nu * nu);
            const double tl = std::exp(-(static_cast<double>(ls.tau_total[k]) / mus +
                                         static_cast<double>(ls.tau_below[k]) / muv));
            const double x = (w - wl[0]) / step;
            const size_t i = std::min(static_cast<size_t>(x), nw - 2);
            const double f = x - static_cast<double>(i);
            const double rr = RR[i] + f * (RR[i + 1] - RR[i]);
            const double tt = TT[i] + f * (TT[i + 1] - TT[i]);
            const double ss = s[i] + f * (s[i + 1] - s[i]);
            const double e0 = tsis_E0(static_cast<float>(w));
            for (size_t si = 0; si < surfaces.size(); si++) {
                const double rho = surfaces[si].at(static_cast<float>(w));
                const double toa = tl * (rr + tt * rho / (1.0 - ss * rho));
                sum[si] += r * toa * e0 * mus / (3.141592653589793 * d2);
            }
            sw += r;
        }
        for (size_t si = 0; si < surfaces.size(); si++)
            out[si][b] = static_cast<float>(sum[si] / sw);
    }
    return out;
}

}  // namespace fwd
