// The products layer's entry points as korvex calls them.  The products
// layer is part of the raster layer's module (raster/raster_api.h); korvex
// reaches it through this table, found in the module by its loader.
#pragma once

#include <cstdint>

#include "products/products.h"

struct ProductApi {
    uint32_t size;        // sizeof(ProductApi) of the module
    const char* version;  // the program version the module was built for
    HostCompanionMaps (*host_find_companion_maps)(const char* input);
};

// The table's entry point in the module.
extern "C" const ProductApi* korvex_product_api();
