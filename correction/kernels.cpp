// Per-pixel correction kernels.
#include "correction/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <omp.h>

#include "core/codes.h"
#include "correction/spectral_brdf.h"
#include "correction/terrain.h"
#include "correction/view_angle.h"
#include "lut/lut.h"

float kernel_rho_toa(float L, double d2, float E0, float mu_s)
{
    float num = static_cast<float>(3.141592653589793 * static_cast<double>(L) * d2);
    return num / (E0 * mu_s);
}

namespace {

inline float pick(const float* map, int64_t i, float fallback)
{
    if (map) {
        float v = map[i];
        if (std::isfinite(v)) return v;
    }
    return fallback;
}

float full_pixel(const BandKernelInput& in, int64_t i)
{
    const float nan = std::nanf("");
    float L = in.radiance[i] * in.radiance_scale;
    if (!std::isfinite(L) || !(in.E0 > 0.0f)) return nan;

    float R_atm = in.R_atm, T_down = in.T_down, T_up = in.T_up, s_alb = in.s_alb;
    if (in.per_pixel_lut)
        korvex_lut_plane_pixel(*in.plane, *in.states, i, &R_atm, &T_down, &T_up, &s_alb);
    const float lut_sza = in.config->sza;
    const float lut_vza = in.config->vza;
    const float vza_i = pick(in.view_zenith, i, lut_vza);
    const float sza_i = pick(in.sun_zenith, i, lut_sza);
    const float saa_i = pick(in.sun_azimuth_map, i, in.sun_azimuth);
    const bool own_view = in.view != nullptr;
    if (own_view) {
        const float raa_i = in.view_azimuth && std::isfinite(in.view_azimuth[i])
                                ? view_relative_azimuth(saa_i, in.view_azimuth[i])
                                : in.config->raa;
        view_adjust(*in.view, sza_i, vza_i, raa_i, &R_atm, &T_down, &T_up);
    }
    const float mu_s_i = in.sun_zenith ? std::cos(sza_i * DEG2RAD_F) : in.mu_s;
    if (in.terrain) {
        float slope_i = pick(in.slope, i, 0.0f);
        float aspect_i = pick(in.aspect, i, 0.0f);
        float cos_i = cos_incidence(lut_sza, in.sun_azimuth, slope_i, aspect_i);
        float svf = skyview_factor(slope_i);
        T_down = korvex_terrain_T_down(T_down, in.T_dir, in.mu_s, cos_i, svf);
        T_down = korvex_terrain_T_down_reflected(T_down, svf, in.terrain_exitance);
        if (!own_view) T_up = korvex_terrain_T_up(T_up, in.mu_v, vza_i);
    }
    if (in.have_pressure_map && in.pressure && std::isfinite(in.pressure[i])) {
        float p = in.pressure[i];
        float delta = (p - in.scene_pressure) / in.scene_pressure;
        if (std::fabs(delta) > 0.001f) {
            float tau_r = 0.00877f * std::pow(in.wl, -4.05f);
            float mu_v_i = in.mu_v;
            if (in.view_zenith && std::isfinite(in.view_zenith[i]))
                mu_v_i = std::cos(in.view_zenith[i] * DEG2RAD_F);
            if (mu_v_i < 0.05f) mu_v_i = 0.05f;
            R_atm = R_atm * p / in.scene_pressure;
            T_down = T_down * std::exp(-tau_r * delta / in.mu_s);
            T_up = T_up * std::exp(-tau_r * delta / mu_v_i);
        }
    }
    float rho_toa = kernel_rho_toa(L, in.d2, in.E0, mu_s_i);
    float rho = in.brdf_surface
                    ? korvex_invert_brdf(rho_toa, R_atm, T_down, T_up, s_alb, in.brdf_albedo)
                    : korvex_invert(rho_toa, R_atm, T_down, T_up, s_alb);
    if ((in.kernel_maps || in.flexbrdf) && std::isfinite(rho)) {
        float f_iso = in.flexbrdf ? in.flex_fiso_858 : 1.0f;
        float f_vol = in.flexbrdf ? in.flex_fvol_858 : 0.0f;
        float f_geo = in.flexbrdf ? in.flex_fgeo_858 : 0.0f;
        if (in.kernel_maps) {
            f_iso = pick(in.f_iso, i, f_iso);
            f_vol = pick(in.f_vol, i, f_vol);
            f_geo = pick(in.f_geo, i, f_geo);
        }
        f_iso *= in.k_iso;
        f_vol *= in.k_vol;
        f_geo *= in.k_geo;
        // The pixel's relative azimuth, else the LUT's.
        const float raa_i = in.view_azimuth && std::isfinite(in.view_azimuth[i])
                                ? saa_i - in.view_azimuth[i]
                                : in.config->raa;
        rho = korvex_brdf_normalize(rho, f_iso, f_vol, f_geo, sza_i, vza_i, raa_i, lut_sza);
    }
    return rho;
}

}  // namespace

namespace {

inline bool finite_lane(float v)
{
    // Branch-free isfinite: false for NaN and for both infinities.
    return std::fabs(v) <= std::numeric_limits<float>::max();
}

// a where keep holds, else b, as a bit select: the compiler keeps the
// arithmetic that feeds it unconditional, so the loop stays in vector lanes.
inline float pick_bits(bool keep, float a, float b)
{
    const uint32_t m = 0u - static_cast<uint32_t>(keep);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & m) |
                                (std::bit_cast<uint32_t>(b) & ~m));
}

// The clamp of one value: finite values to [-0.01, 1.5], others unchanged.
inline float clamp_lane(float v)
{
    const float c = v < -0.01f ? -0.01f : (v > 1.5f ? 1.5f : v);
    return finite_lane(v) ? c : v;
}

// The band's constants of the plain kernel, each computed once exactly as
// the per-pixel expressions compute it.
struct PlainTerms {
    float scale;
    double d2;
    float sun;  // E0 mu_s
    float R;
    float den;  // 1e-10 + T_down T_up
    float S;
    float brdf_factor;  // 1 - albedo S
};

// One span of pixels: apparent reflectance, inversion and clamp in one pass,
// in float lanes with the apparent reflectance's product in double.  Every
// operation and its order are those of kernel_rho_toa, korvex_invert and
// korvex_invert_brdf, so the result is the same to the bit.
template <bool Brdf>
void plain_span(const PlainTerms& t, const float* rad, float* out, int64_t n)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float scale = t.scale, sun = t.sun, R = t.R, den = t.den, S = t.S;
    const float brdf_factor = t.brdf_factor;
    const double d2 = t.d2;
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) {
        // A missing radiance enters as the NaN the pixel is to become, which
        // every operation below carries through unchanged.
        const float L0 = rad[i] * scale;
        const float L = pick_bits(finite_lane(L0), L0, nan);
        const float num = static_cast<float>(3.141592653589793 * static_cast<double>(L) * d2);
        const float rho_toa = num / sun;
        const float y = (rho_toa - R) / den;
        const float rho = Brdf ? brdf_factor * y : y / (S * y + 1.0f + 1e-10f);
        out[i] = clamp_lane(rho);
    }
}

// Runs body(begin, end) over a static split of [0, n) into one contiguous
// block per thread.
template <class Body>
void split_static(int64_t n, const Body& body)
{
#pragma omp parallel
    {
        const int64_t nt = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        const int64_t begin = n * t / nt, end = n * (t + 1) / nt;
        if (end > begin) body(begin, end);
    }
}

}  // namespace

void kernel_full(const BandKernelInput* in, float* out)
{
    const BandKernelInput& k = *in;
    const int64_t n = k.npix;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) out[i] = clamp_lane(full_pixel(k, i));
}

void kernel_plain(const BandKernelInput* in, float* out)
{
    const int64_t n = in->npix;
    if (!(in->E0 > 0.0f)) {
        std::fill(out, out + n, std::numeric_limits<float>::quiet_NaN());
        return;
    }
    PlainTerms t{};
    t.scale = in->radiance_scale;
    t.d2 = in->d2;
    t.sun = in->E0 * in->mu_s;
    t.R = in->R_atm;
    t.den = 1e-10f + in->T_down * in->T_up;
    t.S = in->s_alb;
    t.brdf_factor = 1.0f - in->brdf_albedo * in->s_alb;
    const float* rad = in->radiance;
    const bool brdf = in->brdf_surface != 0;
    split_static(n, [&](int64_t begin, int64_t end) {
        if (brdf)
            plain_span<true>(t, rad + begin, out + begin, end - begin);
        else
            plain_span<false>(t, rad + begin, out + begin, end - begin);
    });
}

void kernel_clamp(float* data, int64_t n)
{
    split_static(n, [&](int64_t begin, int64_t end) {
        float* d = data + begin;
        const int64_t m = end - begin;
#pragma omp simd
        for (int64_t i = 0; i < m; ++i) d[i] = clamp_lane(d[i]);
    });
}
