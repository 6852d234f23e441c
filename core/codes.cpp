/*
 * Translates model names to numeric codes and back by scanning small constant tables, and sorts a
 * sensor altitude into ground, aircraft or satellite. Two templates do the searching in either
 * direction; the public functions pick the table and the answer for a name that is not found.
 * Nothing here changes at run time, so calls need no order.
 */
#include "core/codes.h"

#include <cstddef>
#include <cstring>

namespace {

struct NamedCode {
    const char* name;
    int32_t code;
};

constexpr NamedCode ATMOSPHERE_NAMES[] = {{"us62", ATM_US62},     {"midsum", ATM_MIDSUM},
                                          {"midwin", ATM_MIDWIN}, {"tropical", ATM_TROPICAL},
                                          {"subsum", ATM_SUBSUM}, {"subwin", ATM_SUBWIN}};
constexpr NamedCode AEROSOL_NAMES[] = {{"none", AER_NONE},         {"continental", AER_CONTINENTAL},
                                       {"maritime", AER_MARITIME}, {"urban", AER_URBAN},
                                       {"desert", AER_DESERT},     {"custom", AER_CUSTOM}};
constexpr NamedCode BRDF_NAMES[] = {
    {"lambertian", BRDF_LAMBERTIAN}, {"rahman", BRDF_RAHMAN},
    {"roujean", BRDF_ROUJEAN},       {"hapke", BRDF_HAPKE},
    {"ocean", BRDF_OCEAN},           {"walthall", BRDF_WALTHALL},
    {"minnaert", BRDF_MINNAERT},     {"rosslimaignan", BRDF_ROSSLIMAIGNAN}};

template <size_t N>
int32_t lookup(const NamedCode (&table)[N], const char* name, int32_t missing)
{
    // Null counts as unknown, since strcmp must not receive it. The match is case-sensitive:
    // "US62" is not found.
    if (!name) return missing;
    for (const NamedCode& entry : table)
        if (std::strcmp(entry.name, name) == 0) return entry.code;
    return missing;
}

template <size_t N>
const char* name_of(const NamedCode (&table)[N], int32_t code)
{
    for (const NamedCode& entry : table)
        if (entry.code == code) return entry.name;
    return "";
}

}  // namespace

const char* atmosphere_name_of(int32_t code)
{
    return name_of(ATMOSPHERE_NAMES, code);
}

const char* aerosol_name_of(int32_t code)
{
    return name_of(AEROSOL_NAMES, code);
}

int32_t atmosphere_code_of(const char* name)
{
    return lookup(ATMOSPHERE_NAMES, name, -1);
}

int32_t aerosol_code_of(const char* name)
{
    return lookup(AEROSOL_NAMES, name, -1);
}

BrdfModel brdf_code_of(const char* name)
{
    // The fallback is silent: a misspelt name and "lambertian" give the same code.
    return static_cast<BrdfModel>(lookup(BRDF_NAMES, name, BRDF_LAMBERTIAN));
}

AltitudePlacement altitude_placement(float altitude_km)
{
    // 100 km becomes a satellite at 1000 km, 99 km an aircraft at 99 km. Ground keeps the given
    // value, even a negative one.
    if (altitude_km >= 100.0f) return {ALT_SATELLITE, 1000.0f};
    if (altitude_km > 0.0f) return {ALT_AIRCRAFT, altitude_km};
    return {ALT_GROUND, altitude_km};
}
