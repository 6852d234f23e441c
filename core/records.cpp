/*
 * Small stateless helpers that parse number lists, find the nearest wavelength, name the source of
 * a state value and interpolate in a table.
 */
#include "core/records.h"

#include <cmath>
#include <cstdlib>
#include <string>

int parse_csv_floats(const char* text, float* out, int m)
{
    if (!text || !out) return 0;
    std::string copy(text);
    int count = 0;
    size_t pos = 0;
    // A trailing comma leaves pos at the text's end, which yields one last empty field:
    // "0.1,,0.3," stores two values.
    while (pos <= copy.size() && count < m) {
        size_t comma = copy.find(',', pos);
        if (comma == std::string::npos) comma = copy.size();
        if (comma > pos) {
            std::string field = copy.substr(pos, comma - pos);
            char* end = nullptr;
            double v = std::strtod(field.c_str(), &end);
            // Only the start of a field must be a number: "0.5um" gives 0.5, while "um" or a lone
            // blank fails the whole list.
            if (end == field.c_str()) return -1;
            out[count++] = static_cast<float>(v);
        }
        pos = comma + 1;
    }
    return count;
}

int find_closest_band(const float* wl, int n, float target)
{
    int best = 0;
    // Reads the first element unchecked, so n must be at least 1.
    float best_d = std::fabs(wl[0] - target);
    for (int i = 1; i < n; ++i) {
        float d = std::fabs(wl[i] - target);
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

const char* state_source_name(StateSource source)
{
    switch (source) {
        case SOURCE_RETRIEVED:
            return "retrieved";
        case SOURCE_PRIOR:
            return "prior";
        case SOURCE_DEM:
            return "dem";
        case SOURCE_LOWER_BOUND:
            return "lower_bound";
        case SOURCE_MAP:
            return "map";
        default:
            return "scene";
    }
}

float interp_clamped(const float* grid, const float* values, int n, float x)
{
    if (n < 1) return 0.0f;
    if (x <= grid[0]) return values[0];
    if (x >= grid[n - 1]) return values[n - 1];
    if (n < 2) return values[0];
    // Stopping at n - 2 keeps i + 1 inside the grid. For grid {1, 2, 4} and x = 3, i is 1 and t is
    // 0.5.
    int i = 0;
    while (i < n - 2 && x >= grid[i + 1]) ++i;
    float t = (x - grid[i]) / (grid[i + 1] - grid[i]);
    return values[i] * (1.0f - t) + values[i + 1] * t;
}
