// The radiance-unit parser on arbitrary unit texts, and the suggestion of
// a unit for a median apparent reflectance read from the first bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/radiance_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    double median = 0.0;
    if (size >= sizeof median) {
        std::memcpy(&median, data, sizeof median);
        data += sizeof median;
        size -= sizeof median;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    double factor = 0.0;
    std::string why;
    if (parse_radiance_unit(text, &factor, &why)) {
        // A unit taken gives a usable factor.
        if (!(std::isfinite(factor) && factor > 0.0)) __builtin_trap();
        (void)suggest_radiance_unit(median, factor);
    } else if (why.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
