// The input cube's band table.
#pragma once

#include "driver/metadata.h"

// Band wavelengths and FWHM (micrometres) of the cube from the metadata
// tool's answer about it, into wl[n] and fwhm[n].  Returns the count of
// wavelengths found (0 none, -1 malformed list); entries at or past the count
// hold wavelength -1.
int parse_band_wl(const MetadataAnswer& cube_metadata, float* wl, float* fwhm, int n);

