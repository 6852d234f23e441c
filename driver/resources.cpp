/*
 * Estimates the memory and disk space of a correction from its footprint and ends the run when
 * either falls short. Both estimates use saturating arithmetic, so an enormous cube counts as too
 * large instead of wrapping to a small number.
 */
#include "driver/resources.h"

#include "host/host.h"

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

uint64_t correction_memory_bytes(const CorrectionFootprint& f)
{
    // An empty footprint needs nothing.
    if (f.rows <= 0 || f.cols <= 0 || f.bands <= 0) return 0;
    const uint64_t npix =
        saturating_mul(static_cast<uint64_t>(f.rows), static_cast<uint64_t>(f.cols));
    // Per pixel: the double read scratch, the radiance and reflectance
    // bands, and what the options add.
    uint64_t per_pixel = 8 + 4 + 4;
    // Without options a pixel takes 16 bytes, so 1000 x 1000 pixels need 16 million.
    if (f.uncertainty) per_pixel += 4;
    if (f.dasf) per_pixel += 4 * 4;
    per_pixel += 4 * static_cast<uint64_t>(f.maps_2d > 0 ? f.maps_2d : 0);
    uint64_t need = saturating_mul(npix, per_pixel);
    // The cube held for the prior grows with the bands: 1000 x 1000 x 200 adds 800 million bytes,
    // or three times that with uncertainties.
    if (f.surface_prior) {
        uint64_t cube = saturating_mul(saturating_mul(npix, static_cast<uint64_t>(f.bands)),
                                       f.uncertainty ? 12u : 4u);
        need = saturating_add(need, cube);
    }
    return need;
}

uint64_t correction_output_bytes(const CorrectionFootprint& f)
{
    if (f.rows <= 0 || f.cols <= 0 || f.bands <= 0) return 0;
    return saturating_mul(
        saturating_mul(static_cast<uint64_t>(f.rows), static_cast<uint64_t>(f.cols)),
        saturating_mul(static_cast<uint64_t>(f.bands), 8u));
}

void check_correction_resources(const CorrectionFootprint& f, const char* output,
                                const char* uncertainty)
{
    const uint64_t need = correction_memory_bytes(f);
    const uint64_t avail = host_memory_available();
    // Zero available memory is read as unknown and skips the test.
    if (avail > 0 && need > avail)
        host_fatal(
            _("The correction of a %lld x %lld x %lld cube needs about %.1f MB of memory but only "
              "%.1f MB are available (the job's memory limit included)"),
            static_cast<long long>(f.rows), static_cast<long long>(f.cols),
            static_cast<long long>(f.bands), static_cast<double>(need) / 1048576.0,
            static_cast<double>(avail) / 1048576.0);
    // The uncertainty cube has the output's size, so one figure serves both checks.
    const uint64_t bytes = correction_output_bytes(f);
    if (output) host_check_free_space(output, bytes, "output");
    if (uncertainty) host_check_free_space(uncertainty, bytes, "uncertainty");
}
