// The input cube's band table.
#include "driver/cube_access.h"

int parse_band_wl(const MetadataAnswer& cube_metadata, float* wl, float* fwhm, int n)
{
    HyperMetadata md{};
    return parse_metadata_answer(cube_metadata, wl, fwhm, n, &md);
}
