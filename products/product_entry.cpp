// The products layer's table in the raster layer's module.
#include "products/product_api.h"

extern "C" __attribute__((visibility("default"))) const ProductApi* korvex_product_api()
{
    static const ProductApi api{sizeof(ProductApi), KORVEX_VERSION, &host_find_companion_maps};
    return &api;
}
