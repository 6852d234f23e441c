/*
 * Turns option text and plain numbers into float32 values that are finite and in range. A refusal
 * is returned as message text and an empty string means accepted, so the caller decides whether it
 * is fatal. parse_grid() splits its text with parse_number_list() and passes each number to
 * value_problem(), which narrows it through finite_problem().
 */
#include "driver/values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The arguments have a fixed order (text, two doubles, text), so counts are passed as doubles and
// printed with %.0f.
std::string format(const char* fmt, const char* a, double b = 0.0, double c = 0.0,
                   const char* d = "")
{
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
    return buf;
}

// Shows the value as given, before narrowing, for example "h2o=0 is outside the range (0, 20]
// g/cm2". Without a unit the format leaves a trailing space, which is stripped.
std::string range_text(const char* key, double value, const ValueRange& r)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s=%.9g is outside the range %s%g, %g] %s", key, value,
                  r.lo_open ? "(" : "[", r.lo, r.hi, r.unit ? r.unit : "");
    std::string s = buf;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string finite_problem(const char* key, double value, float* out)
{
    // Narrowing comes before the test because a finite double can overflow: 1e39 becomes infinite
    // as a float32 and is refused.
    float f = static_cast<float>(value);
    if (!std::isfinite(f))
        return format("%s=%.9g is not a finite single-precision number", key, value);
    if (out) *out = f;
    return std::string();
}

std::string value_problem(const char* key, double value, const ValueRange& range, float* out)
{
    float f = 0.0f;
    std::string why = finite_problem(key, value, &f);
    if (!why.empty()) return why;
    // The narrowed value is compared, since that is what gets stored: 1e-50 becomes 0 and fails a
    // range open at 0.
    double v = f;
    bool above_lo = range.lo_open ? v > range.lo : v >= range.lo;
    if (!above_lo || !(v <= range.hi)) return range_text(key, value, range);
    if (out) *out = f;
    return std::string();
}

std::string parse_number_list(const char* key, const char* text, std::vector<double>* out)
{
    out->clear();
    const std::string all = text ? text : "";
    const std::string head = std::string("Cannot parse ") + key + "= values";
    size_t pos = 0;
    // With <= an empty text or a trailing comma still gives one last blank field, which is
    // skipped; pos then passes the end and the loop stops.
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string field = all.substr(pos, comma - pos);
        pos = comma + 1;
        size_t a = field.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        field = field.substr(a, field.find_last_not_of(" \t") - a + 1);
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(field.c_str(), &end);
        // The position counts accepted numbers, not fields: in "0.1,,x" the x is value 2.
        if (end == field.c_str() || *end != '\0')
            return head + ": <" + field + "> (value " + std::to_string(out->size() + 1) +
                   ") is not a number";
        out->push_back(v);
    }
    if (out->empty()) return head + ": none given";
    return std::string();
}

std::string parse_grid(const char* key, const char* text, int max_values, const ValueRange& range,
                       std::vector<float>* out, bool* reordered)
{
    // Cleared first and filled only at the end, so a refused grid leaves `out` empty.
    out->clear();
    *reordered = false;
    std::vector<double> given;
    std::string bad = parse_number_list(key, text, &given);
    if (!bad.empty()) return bad;
    std::vector<float> values;
    for (double v : given) {
        float f = 0.0f;
        std::string why = value_problem(key, v, range, &f);
        if (!why.empty()) return why;
        values.push_back(f);
    }
    if (static_cast<int>(values.size()) > max_values)
        return format("%s= has %.0f values; at most %.0f are allowed", key,
                      static_cast<double>(values.size()), static_cast<double>(max_values));
    *reordered = !std::is_sorted(values.begin(), values.end());
    std::sort(values.begin(), values.end());
    // Equal values are neighbours only after the sort. They are compared as float32, so 0.1 and
    // 0.1000000001 count as a repeat.
    auto dup = std::adjacent_find(values.begin(), values.end());
    if (dup != values.end())
        return format("%s= holds %.9g more than once", key, static_cast<double>(*dup));
    *out = std::move(values);
    return std::string();
}
