// The cube correction: radiance cube in, surface reflectance cube out.
#pragma once

#include <cstdint>

#include "driver/records.h"

// Corrects `input` into a new 3-D raster `output` with the LUT, the scene
// state and the optional stages of `options` (null switches them all off).
// Failures end the process with a fatal message.
void correct_raster3d(const char* input, const char* output,
                      const LutConfig* config, const LutArrays* arrays,
                      float aod, float h2o, int32_t doy, float sza,
                      float radiance_scale, const CorrectionOptions* options);
