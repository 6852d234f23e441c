// Adjacency-effect correction: the first-pass reflectance is split into the
// part seen directly through the atmosphere and the part scattered in from
// the environment, and the environment part is removed.
#include "correction/adjacency.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "correction/spatial.h"
#include "lut/lut.h"
#include "rt/discom.h"
#include "rt/interp.h"

namespace {
// Largest radius used; wider windows only repeat the edge pixels further and
// the float-to-int conversion must stay defined.
constexpr float RADIUS_MAX = 1073741824.0f;
// Below this upward direct fraction the pixel's own signal is lost in the
// scattered light; the fraction is held there.
constexpr float DIRECT_FRACTION_MIN = 0.05f;
}  // namespace

void adjacency_r_env(const float* band, float* env, int rows, int cols, int radius)
{
    spatial_box_filter(band, env, rows, cols, radius);
}

void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float s_alb, float up_direct_fraction)
{
    AdjacencyWork work;
    adjacency_correct_band(band, rows, cols, psf_km, pixel_m, s_alb, up_direct_fraction, &work);
}

void adjacency_correct_band(float* band, int rows, int cols, float psf_km, float pixel_m,
                            float s_alb, float up_direct_fraction, AdjacencyWork* work)
{
    if (rows <= 0 || cols <= 0) return;
    if (!(up_direct_fraction < 1.0f)) return;  // nothing scattered: nothing to remove
    const float rf = 0.5f + 1000.0f * psf_km / pixel_m;
    int r = 1;
    if (rf >= RADIUS_MAX)
        r = static_cast<int>(RADIUS_MAX);
    else if (rf >= 1.0f)
        r = static_cast<int>(rf);

    const int64_t npix = static_cast<int64_t>(rows) * cols;
    std::vector<float>& env = work->env;
    try {
        if (env.size() < static_cast<size_t>(npix)) env.resize(static_cast<size_t>(npix));
    } catch (const std::bad_alloc&) {
        return;
    }
    spatial_box_filter(band, env.data(), rows, cols, r, &work->box);

    const float f_dir = std::fmax(up_direct_fraction, DIRECT_FRACTION_MIN);
    const float f_dif = 1.0f - f_dir;
    const float s = s_alb;
    const float* e = env.data();

#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < npix; ++i) {
        const float rho0 = band[i];
        const float rho_e = e[i];
        if (!std::isfinite(rho0) || !std::isfinite(rho_e)) continue;
        const float c0 = 1.0f - s * rho0;
        if (std::fabs(c0) < 1e-10f) continue;
        const float y = rho0 / c0 * (1.0f - s * rho_e);
        band[i] = (y - rho_e * f_dif) / f_dir;
    }
}

int adjacency_up_direct_fraction(const LutConfig* config, float aod, const float* wl, int n,
                                 float* out)
{
    for (int k = 0; k < n; ++k) out[k] = 1.0f;
    if (!config || !std::isfinite(aod)) return -1;
    DiscomPointSetup setup = lut_point_setup(*config);
    setup.polarised = 0;  // the transmittances are the same without polarisation
    std::unique_ptr<RtState> state(new (std::nothrow) RtState{});
    if (!state) return -1;
    float uw_def = 0.0f, uo3_def = 0.0f;
    if (discom_run_point(state.get(), &setup, aod, &uw_def, &uo3_def) != 0) return -1;
    const DiscreteRtResult& d = state->disc;
    for (int k = 0; k < n; ++k) {
        if (!(wl[k] > 0.0f)) continue;
        const int32_t g = interp_interval(d.wavelength, wl[k]);
        const float wl1 = d.wavelength[g];
        const float L = std::log(d.wavelength[g + 1] / wl1);
        const float t_dir = log_interp(d.t_up_dir[1][g], d.t_up_dir[1][g + 1], wl1, L, wl[k]);
        const float t_dif = log_interp(d.t_up_dif[1][g], d.t_up_dif[1][g + 1], wl1, L, wl[k]);
        const float t = t_dir + t_dif;
        if (t > 0.0f && std::isfinite(t)) out[k] = std::fmin(std::fmax(t_dir / t, 0.0f), 1.0f);
    }
    return 0;
}
