// LUT lookups at arbitrary points (NaN, infinities and values off the grid
// included) on a small table with irregular, descending-AOD grids.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lut/lut.h"

// Builds a 60-entry table in memory and sends one query, the first 12 bytes of the input, through
// the point lookup, the slice, the bracket search and the inversion. The point lookup runs first
// because the inversion takes the four terms it fills in. No result is compared with anything, so
// only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 * sizeof(float)) return 0;
    float q[3];
    std::memcpy(q, data, sizeof q);
    static const float wl[] = {0.4f, 0.55f, 0.7f, 1.2f, 2.5f};
    static const float aod[] = {0.6f, 0.0f, 0.2f};
    static const float h2o[] = {0.5f, 2.0f, 4.5f, 6.0f};
    const int n = 5 * 3 * 4;
    std::vector<float> r(n), td(n), tu(n), s(n);
    for (int i = 0; i < n; ++i) {
        r[i] = 0.01f * static_cast<float>(i % 7);
        td[i] = 1.0f - 0.01f * static_cast<float>(i % 5);
        tu[i] = 1.0f - 0.02f * static_cast<float>(i % 3);
        s[i] = 0.05f + 0.001f * static_cast<float>(i);
    }
    // Value-initialised, so fields not set here, such as the direct transmittance pointer, stay
    // null or zero.
    LutConfig config{};
    config.wl = wl;
    config.n_wl = 5;
    config.aod = aod;
    config.n_aod = 3;
    config.h2o = h2o;
    config.n_h2o = 4;
    LutArrays arrays{};
    arrays.R_atm = r.data();
    arrays.T_down = td.data();
    arrays.T_up = tu.data();
    arrays.s_alb = s.data();
    float R, Td, Tu, S;
    korvex_lut_interp_pixel(&config, &arrays, q[0], q[1], q[2], &R, &Td, &Tu, &S);
    // Five floats per term, one for each wavelength of `wl`.
    float sl[4][5], dir[5];
    korvex_lut_slice(&config, &arrays, q[0], q[1], sl[0], sl[1], sl[2], sl[3], dir);
    (void)find_bracket(wl, 5, q[2]);
    (void)korvex_invert(q[0], R, Td, Tu, S);
    return 0;
}
