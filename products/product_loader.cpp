// korvex's side of the products layer: each call is forwarded to the
// raster layer's module, which holds the products layer and is loaded on
// the first call.
#include <string>

#include "host/host.h"
#include "products/product_api.h"
#include "raster/raster_api.h"

namespace {

const ProductApi& api()
{
    static const ProductApi* const loaded = [] {
        auto entry =
            reinterpret_cast<const ProductApi* (*)()>(raster_module_symbol("korvex_product_api"));
        const ProductApi* a = entry ? entry() : nullptr;
        if (a == nullptr || a->size != sizeof(ProductApi) ||
            std::string(a->version) != host_version())
            host_fatal(host_tr("The raster layer does not belong to this korvex (%s); "
                               "reinstall korvex"),
                       host_version());
        return a;
    }();
    return *loaded;
}

}  // namespace

HostCompanionMaps host_find_companion_maps(const char* input)
{
    return api().host_find_companion_maps(input);
}
