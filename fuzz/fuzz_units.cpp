// The radiance-unit parser on arbitrary unit texts, and the suggestion of
// a unit for a scene brightness read from the first bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/radiance_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SceneBrightness scene;
    for (double* x : {&scene.blue_median, &scene.blue_dark, &scene.visible, &scene.clear})
        if (size >= sizeof *x) {
            std::memcpy(x, data, sizeof *x);
            data += sizeof *x;
            size -= sizeof *x;
        }
    const std::string text(reinterpret_cast<const char*>(data), size);
    double factor = 0.0;
    std::string why;
    if (parse_radiance_unit(text, &factor, &why)) {
        // A unit taken gives a usable factor.
        if (!(std::isfinite(factor) && factor > 0.0)) __builtin_trap();
        double multiplier = 0.0;
        (void)suggest_radiance_unit(scene, factor, &multiplier);
    } else if (why.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
