// The input cube's band table and spectrum interpolation.
#include "driver/cube_access.h"

int parse_band_wl(const MetadataAnswer& cube_metadata, float* wl, float* fwhm, int n)
{
    HyperMetadata md{};
    return parse_metadata_answer(cube_metadata, wl, fwhm, n, &md);
}

float interp_wl(const float* grid, const float* values, int n, float x)
{
    if (n < 1) return 0.0f;
    if (x <= grid[0]) return values[0];
    if (x >= grid[n - 1]) return values[n - 1];
    if (n < 2) return values[0];
    int i = 0;
    while (i < n - 2 && x >= grid[i + 1]) ++i;
    float t = (x - grid[i]) / (grid[i + 1] - grid[i]);
    return values[i] * (1.0f - t) + values[i + 1] * t;
}
