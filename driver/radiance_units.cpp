/*
 * Turns the text of a radiance unit into one multiplying factor, and judges whether a scene scaled
 * by such a factor is physically believable. The text is folded to ASCII and read by a
 * recursive-descent parser into a flat list of terms, where slashes and parentheses survive only
 * as exponent signs; parse_radiance_unit() then checks that list and computes the factor. The
 * other half works on brightness figures measured beforehand: judge_radiance_scale() tries a
 * multiplier on them, and suggest_radiance_unit() calls it for a table of common units to find the
 * best fit.
 */
#include "driver/radiance_units.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// UTF-8 forms folded to ASCII before parsing.
struct Fold {
    const char* from;
    const char* to;
};
constexpr Fold FOLDS[] = {
    {"\xc2\xb5", "u"},      // micro sign
    {"\xce\xbc", "u"},      // Greek mu
    {"\xc2\xb2", "2"},      // superscript two
    {"\xc2\xb9", "1"},      // superscript one
    {"\xc2\xb3", "3"},      // superscript three
    {"\xe2\x81\xbb", "-"},  // superscript minus
    {"\xe2\x88\x92", "-"},  // minus sign
    {"\xc2\xb7", "*"},      // middle dot
    {"\xe2\x8b\x85", "*"},  // dot operator
};

// Matches the table at the current byte and copies the byte unchanged when no entry fits. No entry
// is the beginning of another, so the table order does not matter. Superscripts become plain
// digits and signs, which lets exponent() read them like typed ones.
std::string fold_utf8(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool folded = false;
        for (const Fold& f : FOLDS) {
            size_t n = std::strlen(f.from);
            if (text.compare(i, n, f.from) == 0) {
                out += f.to;
                i += n;
                folded = true;
                break;
            }
        }
        if (!folded) out += text[i++];
    }
    return out;
}

enum class Kind { Power, Length, SolidAngle };

// The scale belongs to the unit before its exponent is applied: cm-2 is held as 1e-2 with exponent
// -2, not as 1e4.
struct Term {
    Kind kind;
    double scale;  // in W, m or sr
    int exponent;
};

struct Prefix {
    const char* name;
    double scale;
};
constexpr Prefix PREFIX_WORDS[] = {{"pico", 1e-12}, {"nano", 1e-9},  {"micro", 1e-6},
                                   {"milli", 1e-3}, {"centi", 1e-2}, {"kilo", 1e3}};
constexpr Prefix PREFIX_LETTERS[] = {{"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6},
                                     {"m", 1e-3},  {"c", 1e-2}, {"k", 1e3}};

bool base_word(const std::string& w, Kind* kind)
{
    for (const char* s : {"watt", "watts"})
        if (w == s) {
            *kind = Kind::Power;
            return true;
        }
    for (const char* s : {"meter", "meters", "metre", "metres"})
        if (w == s) {
            *kind = Kind::Length;
            return true;
        }
    for (const char* s : {"steradian", "steradians"})
        if (w == s) {
            *kind = Kind::SolidAngle;
            return true;
        }
    return false;
}

bool base_symbol(const std::string& s, Kind* kind)
{
    if (s == "w")
        *kind = Kind::Power;
    else if (s == "m")
        *kind = Kind::Length;
    else if (s == "sr")
        *kind = Kind::SolidAngle;
    else
        return false;
    return true;
}

// One unit name, lower case, without exponent.  `upper_m` tells that its
// first letter was an upper-case M in a text that also has lower-case
// letters, which would be mega, a prefix radiance never carries.
bool unit_of(const std::string& w, bool upper_m, Kind* kind, double* scale)
{
    // Needs its own case: the prefix loop below would split "micron" into "micro" and "n", and "n"
    // is no spelled-out unit.
    if (w == "micron" || w == "microns") {
        *kind = Kind::Length;
        *scale = 1e-6;
        return true;
    }
    if (base_word(w, kind)) {
        *scale = 1.0;
        return true;
    }
    // A spelled-out prefix needs a spelled-out unit after it, so "microwatt" passes and "microw"
    // does not.
    for (const Prefix& p : PREFIX_WORDS) {
        size_t n = std::strlen(p.name);
        if (w.size() > n && w.compare(0, n, p.name) == 0 && base_word(w.substr(n), kind)) {
            *scale = p.scale;
            return true;
        }
    }
    // The bare symbol is tried before the upper_m refusal, so a lone "M" in mixed-case text still
    // reads as metre, while "MW" there is refused. In text wholly in upper case "MW" reads as
    // milliwatt.
    if (base_symbol(w, kind)) {
        *scale = 1.0;
        return true;
    }
    if (upper_m) return false;
    for (const Prefix& p : PREFIX_LETTERS) {
        if (w.size() > 1 && w[0] == p.name[0] && base_symbol(w.substr(1), kind) &&
            *kind != Kind::SolidAngle) {
            *scale = p.scale;
            return true;
        }
    }
    return false;
}

// Holds the state of a single parse. pos only moves forward, and terms and why are not reset, so a
// new text needs a new Parser.
struct Parser {
    std::string text;
    size_t pos = 0;
    bool mixed_case = false;
    std::vector<Term> terms;
    std::string why;

    bool at_end() const { return pos >= text.size(); }
    // The null character at the end of the text is neither letter, digit nor sign, so the scanning
    // loops stop there without a bounds check of their own.
    char peek() const { return at_end() ? '\0' : text[pos]; }

    void skip_separators()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '.' || peek() == '*'))
            ++pos;
    }

    bool fail(const std::string& reason)
    {
        // Keeps the first reason. The false result lets a caller fail and return in one statement.
        if (why.empty()) why = reason;
        return false;
    }

    // An optional exponent after a unit name: [^][+|-]digits.
    bool exponent(int* e)
    {
        *e = 1;
        bool caret = peek() == '^';
        if (caret) ++pos;
        int sign = 1;
        if (peek() == '-' || peek() == '+') {
            sign = peek() == '-' ? -1 : 1;
            ++pos;
        }
        if (!std::isdigit(static_cast<unsigned char>(peek()))) {
            // A caret or a minus promises digits, so "m^" and "m-" are errors; a unit with nothing
            // after it keeps exponent 1.
            if (caret || sign < 0) return fail("an exponent has no digits");
            return true;
        }
        int v = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + (peek() - '0');
            ++pos;
            // Checked after each digit, so v never grows past two digits and cannot overflow.
            if (v > 9) return fail("an exponent is out of range");
        }
        *e = sign * v;
        return true;
    }

    // Reads one unit with its exponent and appends it with the sign of its surroundings. In "W/m2"
    // the m2 arrives with sign -1 and is stored with exponent -2, just as "W m-2" would be.
    bool term(int sign)
    {
        size_t start = pos;
        while (std::isalpha(static_cast<unsigned char>(peek()))) ++pos;
        if (pos == start) {
            if (at_end()) return fail("a unit is missing at the end");
            return fail(std::string("unexpected '") + peek() + "'");
        }
        std::string raw = text.substr(start, pos - start);
        std::string w = raw;
        for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        Kind kind;
        double scale;
        bool upper_m = mixed_case && raw[0] == 'M';
        if (!unit_of(w, upper_m, &kind, &scale)) return fail("unknown unit '" + raw + "'");
        int e = 1;
        if (!exponent(&e)) return false;
        if (e == 0) return fail("a zero exponent");
        terms.push_back({kind, scale, sign * e});
        return true;
    }

    // Terms up to the end of the text or the closing parenthesis, at most
    // MAX_GROUP_DEPTH groups deep (each group is one level of recursion).
    static constexpr int MAX_GROUP_DEPTH = 16;
    // Leaves a closing parenthesis unread for the caller, which checks and consumes it; that is
    // how a missing one is noticed. The sign passed in is that of the whole group.
    bool group(int sign, bool nested, int depth = 0)
    {
        if (depth > MAX_GROUP_DEPTH) return fail("parentheses nested too deep");
        bool any = false;
        for (;;) {
            skip_separators();
            if (at_end()) break;
            if (peek() == ')') {
                if (!nested) return fail("unbalanced ')'");
                break;
            }
            // Starts again from the group's sign for each term, so a slash covers only what
            // directly follows it. "W/m2/sr/um" gives -2, -1 and -1, but in "W/m2 sr um" sr and um
            // stay in the numerator and the unit is refused later. Inside a group already in the
            // denominator, a slash flips the sign back to positive.
            int s = sign;
            if (peek() == '/') {
                ++pos;
                skip_separators();
                s = -sign;
            } else if (!any && peek() == '1' && pos + 1 < text.size() && text[pos + 1] == '/') {
                // "1/(...)"
                pos += 2;
                skip_separators();
                s = -sign;
            }
            if (peek() == '(') {
                ++pos;
                if (!group(s, true, depth + 1)) return false;
                if (peek() != ')') return fail("unbalanced '('");
                ++pos;
                int e = 1;
                if (!exponent(&e)) return false;
                // The group's terms are already in the list with their own exponents, so a power
                // of the group could no longer be applied to them.
                if (e != 1) return fail("an exponent on a parenthesised group");
            } else if (!term(s)) {
                return false;
            }
            any = true;
        }
        if (!any) return fail(nested ? "an empty group" : "no unit given");
        return true;
    }
};

}  // namespace

bool parse_radiance_unit(const std::string& text, double* factor, std::string* why)
{
    Parser p;
    p.text = fold_utf8(text);
    bool lower = false, upper = false;
    for (char ch : p.text) {
        lower = lower || std::islower(static_cast<unsigned char>(ch));
        upper = upper || std::isupper(static_cast<unsigned char>(ch));
    }
    // Case is only a clue when both kinds occur; see unit_of() for how a capital M is then read.
    p.mixed_case = lower && upper;
    if (!p.group(1, false)) {
        if (why) *why = p.why;
        return false;
    }

    int power_e = 0, sr_e = 0;
    double power_scale = 1.0;
    // These point into p.terms, which must not grow from here on. The lengths are told apart by
    // exponent alone, so their order in the text is free.
    const Term* area = nullptr;
    const Term* wavelength = nullptr;
    int n_power = 0;
    for (const Term& t : p.terms) {
        switch (t.kind) {
            case Kind::Power:
                power_e += t.exponent;
                power_scale *= std::pow(t.scale, t.exponent);
                ++n_power;
                break;
            case Kind::SolidAngle:
                sr_e += t.exponent;
                break;
            case Kind::Length:
                // A second area or wavelength, or a length with another exponent, ends in the
                // refusal below.
                if (t.exponent == -2 && !area)
                    area = &t;
                else if (t.exponent == -1 && !wavelength)
                    wavelength = &t;
                else {
                    if (why) *why = "the lengths are not one area and one wavelength";
                    return false;
                }
                break;
        }
    }
    const char* missing = nullptr;
    // The term count matters beside the sum: "W2 W-1" adds up to exponent 1 but is still refused.
    if (power_e != 1 || n_power != 1)
        missing = "a power in watts";
    else if (!area)
        missing = "per area (m-2 or cm-2)";
    else if (sr_e != -1)
        missing = "per steradian (sr-1)";
    else if (!wavelength)
        missing = "per wavelength (nm-1 or um-1)";
    if (missing) {
        if (why) *why = std::string("not a spectral radiance: needs ") + missing;
        return false;
    }
    // Radiance in the given unit times this factor is W m-2 sr-1 um-1.
    *factor = power_scale / (area->scale * area->scale) / wavelength->scale * 1e-6;
    // For uW cm-2 sr-1 nm-1, 1e-6 / (1e-2 squared) is 1e-2, and dividing by 1e-9 gives 1e7 per
    // metre of wavelength; the last 1e-6 makes that per micrometre, leaving 10. The factor is
    // written only on success.
    return true;
}

double apparent_reflectance(double radiance, double e0, double d2, double cos_sza)
{
    return std::numbers::pi * radiance * d2 / (e0 * cos_sza);
}

// The tests run in order and the first that fires gives both verdict and text. Figures that are
// NaN skip the tests guarded by isfinite, so a scene lacking those bands is not condemned for
// them.
ScaleVerdict judge_radiance_scale(const SceneBrightness& s, double k, std::string* why)
{
    char text[320] = "";
    ScaleVerdict v = ScaleVerdict::plausible;
    if (std::isfinite(s.blue_median) && s.blue_median * k < BLUE_MEDIAN_MIN) {
        std::snprintf(text, sizeof text,
                      "below 500 nm its median is %.2f times the molecular path radiance of the "
                      "scene's geometry at AOD 0, which no scene can lie below (at least %g)",
                      s.blue_median * k, BLUE_MEDIAN_MIN);
        v = ScaleVerdict::too_dark;
    } else if (const double blue_light = s.blue_median_abs * k - s.blue_path,
               red_light = s.red * k - s.red_path;
               red_light > 0.0 && !(blue_light >= BLUE_SHARE_MIN * red_light)) {
        // k scales the measured reflectances but not the path terms, which come from the geometry.
        // With blue 0.12 over a path of 0.08 and red 0.10 over 0.02, k = 1 leaves 0.04 against
        // 0.08, a share of 0.5. At k = 0.7 it is 0.004 against 0.05, a share of 0.08, and the
        // scene is too dark although its blue median is still 1.05 times the path.
        std::snprintf(text, sizeof text,
                      "below 500 nm the surface's light above the molecular path is %.3f, %.2f "
                      "of its light at 650 nm (%.3f), where every natural surface has at least "
                      "%g",
                      blue_light, blue_light / red_light, red_light, BLUE_SHARE_MIN);
        v = ScaleVerdict::too_dark;
    } else if (std::isfinite(s.visible) && s.visible * k > VISIBLE_MAX) {
        std::snprintf(text, sizeof text,
                      "its median visible apparent reflectance is %.2f, where a whole scene is "
                      "rarely above %g",
                      s.visible * k, VISIBLE_MAX);
        v = ScaleVerdict::too_bright;
    } else if (std::isfinite(s.blue_dark) && s.blue_dark * k > BLUE_DARK_MAX &&
               !(s.blue_dark_abs * k <= BLUE_DARK_ABS_MAX) &&
               !(s.red / s.blue_median_abs >= WHITE_MIN &&
                 s.red / s.blue_median_abs <= WHITE_MAX)) {
        // Reached only when the dark pixels are high against the path, not low in absolute
        // reflectance, and the scene is not white. k cancels out of the red to blue ratio, so
        // whiteness does not depend on the scale being tried.
        std::snprintf(text, sizeof text,
                      "below 500 nm even its darkest pixels are %.1f times the molecular path "
                      "radiance of the scene's geometry at AOD 0 (at most %g under thick haze), "
                      "an apparent reflectance of %.2f",
                      s.blue_dark * k, BLUE_DARK_MAX, s.blue_dark_abs * k);
        v = ScaleVerdict::too_bright;
    } else if (!std::isfinite(s.blue_median) && std::isfinite(s.clear) &&
               !(s.clear * k >= PLAUSIBLE_REFLECTANCE_MIN &&
                 s.clear * k <= PLAUSIBLE_REFLECTANCE_MAX)) {
        // The fallback for a scene without a usable blue median; where that exists, the clear
        // bands are not consulted.
        std::snprintf(text, sizeof text,
                      "its median apparent reflectance in the clear bands is %.3g (plausible: %g "
                      "to %g)",
                      s.clear * k, PLAUSIBLE_REFLECTANCE_MIN, PLAUSIBLE_REFLECTANCE_MAX);
        v = s.clear * k < PLAUSIBLE_REFLECTANCE_MIN ? ScaleVerdict::too_dark
                                                    : ScaleVerdict::too_bright;
    }
    // A plausible scene leaves the text empty, which also clears whatever the caller's string held
    // before.
    if (why) *why = text;
    return v;
}

std::string suggest_radiance_unit(const SceneBrightness& s, double factor, double* multiplier)
{
    const struct {
        const char* unit;
        double factor;
    } candidates[] = {
        {"W m-2 sr-1 um-1", 1.0},    {"W m-2 sr-1 nm-1", 1000.0}, {"uW cm-2 sr-1 nm-1", 10.0},
        {"mW cm-2 sr-1 um-1", 10.0}, {"uW cm-2 sr-1 um-1", 0.01}, {"mW m-2 sr-1 nm-1", 1.0},
        {"W cm-2 sr-1 um-1", 1e4},   {"mW cm-2 sr-1 nm-1", 1e4},  {"nW cm-2 sr-1 nm-1", 0.01},
    };
    // Written as a negation so that NaN is refused along with zero and negative factors. This
    // return and the one after the measure is chosen leave *multiplier untouched.
    if (!(factor > 0.0)) return std::string();
    // Where the scene would land: its darkest pixels a little above the
    // molecular path radiance, or a typical land reflectance without them.
    const bool ratios = std::isfinite(s.blue_dark);
    const double measure = ratios ? s.blue_dark : std::isfinite(s.visible) ? s.visible : s.clear;
    const double typical = ratios ? 1.5 : 0.15;
    if (!(measure > 0.0) || !std::isfinite(measure)) return std::string();
    std::string best;
    double best_distance = 0.0, best_k = 1.0;
    for (const auto& c : candidates) {
        // The figures already contain the old factor, so only the change is applied: from factor 1
        // to uW cm-2 sr-1 nm-1 is k = 10. Units with the same factor as the present one are
        // skipped next, since they would change nothing.
        const double k = c.factor / factor;
        if (std::fabs(k - 1.0) < 1e-9) continue;
        if (judge_radiance_scale(s, k, nullptr) != ScaleVerdict::plausible) continue;
        // The logarithm makes twice the target and half of it equally far. Darkest pixels at 0.15
        // of the path with k = 10 land on 1.5, a distance of 0.
        const double distance = std::fabs(std::log(measure * k / typical));
        // The small margin lets the earlier entry win a tie, so of two units with equal factors
        // the first in the table is named.
        if (best.empty() || distance < best_distance - 1e-9) {
            best = c.unit;
            best_distance = distance;
            best_k = k;
        }
    }
    if (multiplier) *multiplier = best_k;
    return best;
}
