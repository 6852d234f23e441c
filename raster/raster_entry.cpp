// The entry point of the raster layer built as a module: the table of its
// functions that korvex's loader calls through.
#include "raster/raster_api.h"

extern "C" __attribute__((visibility("default"))) const RasterApi* korvex_raster_api()
{
#define KORVEX_RASTER_ENTRY(ret, name, params, args) &name,
    static const RasterApi api{sizeof(RasterApi), KORVEX_VERSION,
                               KORVEX_RASTER_API(KORVEX_RASTER_ENTRY)};
#undef KORVEX_RASTER_ENTRY
    return &api;
}
