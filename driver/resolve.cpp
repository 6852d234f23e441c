/*
 * Merges command-line answers, cube metadata and built-in defaults into the checked values of a
 * run. resolve_scene drives it in a fixed order: scalar values, map switches, models, grids, then
 * the MCD43 lists. The order matters because the grid step needs the wavelength range returned by
 * the first step and the aerosol code stored by the model step. Results go straight into the Run
 * passed by reference, and no state is kept between calls. Bad input ends in host_fatal, and the
 * code after such a call relies on it not returning.
 */
#include "driver/resolve.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/input.h"
#include "driver/radiance_units.h"
#include "driver/run.h"
#include "driver/values.h"
#include "host/host.h"
#include "lut/band.h"

float resolve_float_opt(const HostOption* opt, float meta_value, int32_t meta_present, float def,
                        int required)
{
    // strtod gets no end pointer, so text that is not a number reads as 0 and anything after a
    // leading number is ignored: "12abc" gives 12. Range checks are left to the caller.
    if (opt && opt->answer) return static_cast<float>(std::strtod(opt->answer, nullptr));
    if (meta_present) return meta_value;
    // Reached with neither an answer nor metadata. A null option, or one without a key, is named
    // "?" in the message.
    if (required)
        host_fatal(_("Required option <%s> not provided and not in metadata"),
                   opt && opt->key ? opt->key : "?");
    return def;
}

const char* resolve_str_opt(const HostOption* opt, const char* meta_text, int32_t meta_present,
                            const char* def)
{
    if (opt && opt->answer) return opt->answer;
    // Empty metadata text counts as absent, while an empty option answer is returned as it stands.
    // The pointer belongs to the option, the metadata or the caller's default, so it is good for
    // as long as that owner lives.
    if (meta_present && meta_text && meta_text[0] != '\0') return meta_text;
    return def;
}

namespace {

// Null becomes an empty string. Just A to Z are changed, without the locale, so other bytes such
// as UTF-8 sequences pass through untouched.
std::string ascii_lower(const char* text)
{
    std::string s(text ? text : "");
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

bool contains(const std::string& s, const char* part)
{
    return s.find(part) != std::string::npos;
}

// A resolved value checked once narrowed: finite, and inside `range` when
// one is given.  The option's own text is checked when it was given, so the
// message shows what the user wrote.
void check_value(const HostOption* opt, float resolved, const ValueRange* range)
{
    // The answer is read again as a double, so the test sees the value before narrowing.
    // `resolved` counts when there is no answer, which is why callers may pass 0.0f for an option
    // they know was given.
    double v = opt && opt->answer ? std::strtod(opt->answer, nullptr) : resolved;
    const char* key = opt && opt->key ? opt->key : "?";
    std::string why =
        range ? value_problem(key, v, *range, nullptr) : finite_problem(key, v, nullptr);
    if (!why.empty()) host_fatal("%s", why.c_str());
}

}  // namespace

// The tests run from text that cannot be judged, through reflectance and missing units, to
// parsing. A reflectance quantity is therefore refused even when the units are blank, instead of
// getting the factor 1.
float radiance_um_factor(const HyperMetadata& meta)
{
    std::string quantity = ascii_lower(meta.radiometric_quantity);
    std::string units = ascii_lower(meta.radiometric_units);
    // Tested before the text is interpreted, because a unit cut at the field's size could read as
    // a different one.
    if (meta.radiometric_units_too_long)
        host_fatal(_("Unsupported radiometric units <%s...>: longer than %zu characters; give a "
                     "spectral radiance unit such as \"%s\" or \"W m-2 sr-1 um-1\""),
                   meta.radiometric_units, sizeof(meta.radiometric_units) - 1,
                   RADIANCE_UNIT_EXAMPLE);
    if (contains(quantity, "reflectance") || contains(units, "unitless"))
        host_fatal("%s", _("Input must contain radiance, not reflectance"));
    // True for an empty string as well as for one made of spaces and tabs.
    if (units.find_first_not_of(" \t") == std::string::npos) {
        host_warning("%s", _("Radiometric units are missing; assuming W m-2 sr-1 micrometre-1 "
                             "(checked against the scene's molecular path radiance and apparent "
                             "reflectance; set them with 'mervane map=<cube> operation=set "
                             "key=radiometric_units value=...')"));
        return 1.0f;
    }
    double factor = 0.0;
    std::string why;
    // The parser gets the original text, not the lowered copy: letter case separates SI prefixes
    // such as m and M.
    if (!parse_radiance_unit(meta.radiometric_units, &factor, &why))
        host_fatal(_("Unsupported radiometric units <%s>: %s; give a spectral radiance unit such "
                     "as \"%s\" or \"W m-2 sr-1 um-1\""),
                   meta.radiometric_units, why.c_str(), RADIANCE_UNIT_EXAMPLE);
    return static_cast<float>(factor);
}

ChoiceProblem absorption_choice(const char* name, int32_t* code)
{
    *code = band_absorption_code(name);
    if (*code < 0) return ChoiceProblem::unknown;
    // The code has already been stored when not_built is returned, so the caller can still tell
    // which known name was asked for. Availability is looked up just for the line-by-line choice.
    if (*code == KORVEX_ABSORPTION_LINES && !band_lines_available())
        return ChoiceProblem::not_built;
    return ChoiceProblem::none;
}

ChoiceProblem solar_choice(const char* name, int32_t* code)
{
    *code = band_solar_code(name);
    if (*code < 0) return ChoiceProblem::unknown;
    // As with absorption, a known name is told apart from one whose data is absent, and `*code`
    // stays non-negative in the second case.
    if (*code == KORVEX_SOLAR_TSIS && !band_tsis_available()) return ChoiceProblem::not_built;
    return ChoiceProblem::none;
}

ChoiceProblem continuum_choice(const char* name, int32_t* code)
{
    *code = band_continuum_code(name);
    return *code < 0 ? ChoiceProblem::unknown : ChoiceProblem::none;
}

std::string trace_gas_problem(const char* key, const char* text, double max_ppm)
{
    // Text that is not a number reads as 0 and fails the lower test, and a NaN fails both. With
    // max_ppm 5000, "5000" passes while "0" and "5000.1" are refused.
    const double v = std::strtod(text, nullptr);
    if (v > 0.0 && v <= max_ppm) return std::string();
    const char* fmt = _("%s=%s: must be a mole fraction in ppm above 0 up to %g");
    // The first snprintf writes nothing and returns the length, which sizes the string. The second
    // call may write one byte more, the terminator, which lands on the string's own closing null.
    std::string why(static_cast<size_t>(std::snprintf(nullptr, 0, fmt, key, text, max_ppm)), '\0');
    std::snprintf(why.data(), why.size() + 1, fmt, key, text, max_ppm);
    return why;
}

// With sza below 90 the solar cosine that resolve_values takes afterwards stays above zero; vza at
// its limit of 60 gives a cosine of about 0.5.
void check_view_angles(float sza, float vza)
{
    // The negated forms also refuse values that are not numbers.
    if (!(sza >= 0.0f && sza < 90.0f)) host_fatal("%s", _("sza must be in [0, 90)"));
    if (!(vza >= 0.0f && vza <= 60.0f)) host_fatal("%s", _("vza must be in [0, 60]"));
}

AtmosphereModel atmosphere_or_fatal(const char* name)
{
    const int32_t code = atmosphere_code_of(name);
    // The lookup reports an unknown name with a negative code, so the cast below sees known codes
    // only.
    if (code < 0) host_fatal(_("Unknown atmosphere model: %s"), name);
    return static_cast<AtmosphereModel>(code);
}

AerosolModel aerosol_or_fatal(const char* name)
{
    const int32_t code = aerosol_code_of(name);
    if (code < 0) host_fatal(_("Unknown aerosol model: %s"), name);
    return static_cast<AerosolModel>(code);
}

void check_custom_aerosol(double mie_r, double mie_sigma, bool polarized)
{
    // Written as negations so that a NaN is refused too. A mie_sigma of exactly 1.0 fails, as the
    // bound is strict.
    if (!(mie_r > 0.0) || !(mie_sigma > 1.0))
        host_fatal("%s", _("aerosol=custom requires mie_r > 0 and mie_sigma > 1.0"));
    if (polarized)
        host_fatal("%s", _("aerosol=custom does not provide polarized Q/U phase matrices; "
                           "remove -P or use a built-in aerosol model"));
}

void parse_brdf_params(const char* text, BrdfParams& brdf)
{
    // The defaults go in first, so a short list leaves the tail alone: "0.3,0.1" gives 0.3, 0.1,
    // 0, 0, 0, and null text keeps 1, 0, 0, 0, 0.
    brdf.p[0] = 1.0f;
    for (int i = 1; i < 5; ++i) brdf.p[i] = 0.0f;
    if (!text) return;
    // A value that is not a number, or a sixth value, would change the
    // surface without a word: both are refused.
    std::vector<double> v;
    const std::string bad = parse_number_list("brdf_params", text, &v);
    if (!bad.empty()) host_fatal("%s", bad.c_str());
    // Must come before the copy, which would otherwise run past the five elements set above.
    if (v.size() > 5)
        host_fatal(_("Cannot parse brdf_params= values: at most 5 are taken, %d given"),
                   static_cast<int>(v.size()));
    for (size_t k = 0; k < v.size(); ++k) brdf.p[k] = static_cast<float>(v[k]);
}

float wl_option_um(const HostOption* opt)
{
    // A missing answer gives 0 um, which resolve_values then refuses for the step. "550" becomes
    // 550.0f and then 0.55f; dividing after the narrowing is part of the float32 result that the
    // grid is built from.
    float nm = static_cast<float>(std::strtod(opt && opt->answer ? opt->answer : "0", nullptr));
    return nm / 1000.0f;
}

int64_t wavelength_grid_size(float min_um, float max_um, float step_um)
{
    // For 0.5 to 1.1 um in steps of 0.25 the quotient is about 2.4, cut to 2, so the count is 3
    // and the last wavelength is 1.0: a partial last step is dropped. Float rounding can also put
    // a quotient just under a whole number, which costs the last point.
    float span = max_um - min_um;
    float q = span / step_um;
    // Beyond int64 (or not a number) there is nothing meaningful to count.
    if (!(q < 9.0e18f)) return INT64_MAX;
    // Together with the test above this keeps the cast defined, since converting a float outside
    // the int64 range is undefined behaviour. A NaN has already left through the first test.
    if (!(q > -9.0e18f)) return INT64_MIN;
    return static_cast<int64_t>(std::trunc(q)) + 1;
}

void build_wavelength_grid(float min_um, float step_um, int n, float* out)
{
    for (int i = 0; i < n; ++i) {
        // Computed from the index rather than by adding the step repeatedly, so rounding errors do
        // not build up along the grid.
        float offset = static_cast<float>(i) * step_um;
        out[i] = offset + min_um;
    }
}

void flexbrdf_858(const float* wl, int n, const float* fiso, const float* fvol, const float* fgeo,
                  float* fiso_858, float* fvol_858, float* fgeo_858)
{
    // One index serves the three weight arrays, so they must run parallel to `wl` and n must be at
    // least 1. A NaN f_iso fails the comparison below and also becomes 1.
    int k = find_closest_band(wl, n, 0.858f);
    *fiso_858 = fiso[k] > 1e-6f ? fiso[k] : 1.0f;
    *fvol_858 = fvol[k];
    *fgeo_858 = fgeo[k];
}

namespace {

// The wavelength range and step of the LUT request, micrometres.
struct WavelengthRange {
    // Handed from resolve_values to resolve_grids, because the run itself keeps the finished grid
    // and not these limits.
    float min_um, max_um, step_um;
};

// The scene values (geometry, state, day) and the checks that need them.
WavelengthRange resolve_values(const CliOptions& c, const HyperMetadata& meta, Run& run)
{
    RunGeometry& g = run.geometry;
    SceneState& state = run.state;
    // The one value here that is required: without an option or metadata the run ends, while the
    // others below fall back to a default.
    g.sza = resolve_float_opt(c.sza, meta.sun_zenith_deg, meta.has_sun_zenith_deg, 0.0f, 1);
    g.vza = resolve_float_opt(c.vza, meta.view_zenith_deg, meta.has_view_zenith_deg, 0.0f, 0);
    g.raa =
        resolve_float_opt(c.raa, meta.relative_azimuth_deg, meta.has_relative_azimuth_deg, 0.0f, 0);
    g.altitude_km = resolve_float_opt(c.altitude, meta.sensor_altitude_km,
                                      meta.has_sensor_altitude_km, 1000.0f, 0);
    state.ozone_du =
        resolve_float_opt(c.ozone, meta.ozone_du, meta.has_ozone_du, DEFAULT_OZONE_DU, 0);
    state.aod = resolve_float_opt(c.aod_val, meta.aod_550, meta.has_aod_550, 0.1f, 0);
    state.h2o = resolve_float_opt(c.h2o_val, meta.h2o_g_cm2, meta.has_h2o_g_cm2, 2.0f, 0);
    float doy = resolve_float_opt(c.doy, static_cast<float>(meta.day_of_year), meta.has_day_of_year,
                                  180.0f, 0);
    // Out-of-range values must still fail the day-of-year check below.
    if (!(doy > -2147483520.0f && doy < 2147483520.0f)) doy = 0.0f;
    // The fraction is cut, so 180.9 becomes 180 and 0.5 becomes 0, which the range test refuses.
    // The guard above keeps the cast inside int32 and turns a NaN into 0.
    g.doy = static_cast<int32_t>(std::trunc(doy));
    // Without wl_min=/wl_max= the run fits the range to the cube's bands
    // later; these are the defaults without a cube.
    const float wl_min_um = cli_given(c.wl_min) ? wl_option_um(c.wl_min) : 0.4f;
    const float wl_max_um = cli_given(c.wl_max) ? wl_option_um(c.wl_max) : 2.5f;
    const float wl_step_um = wl_option_um(c.wl_step);
    // Tested just when given, since check_value would otherwise hold the 0.0f argument against the
    // range instead of the default limit.
    if (cli_given(c.wl_min)) check_value(c.wl_min, 0.0f, &WAVELENGTH_RANGE);
    if (cli_given(c.wl_max)) check_value(c.wl_max, 0.0f, &WAVELENGTH_RANGE);
    // Only finiteness is tested here; the sign of the step is tested below, where a missing answer
    // also fails because it resolves to 0.
    check_value(c.wl_step, 0.0f, nullptr);
    // The resolved value is passed along, so metadata and defaults must meet the same range as a
    // typed option.
    check_value(c.raa, g.raa, &ANGLE_RANGE);
    check_value(c.altitude, g.altitude_km, &ALTITUDE_RANGE);
    check_value(c.ozone, state.ozone_du, &OZONE_RANGE);
    check_value(c.aod_val, state.aod, &AOD_RANGE);
    check_value(c.h2o_val, state.h2o, &H2O_RANGE);
    for (const HostOption* o : {c.mie_r, c.mie_sigma, c.mie_mr, c.mie_mi, c.smooth, c.adj_psf,
                                c.pixel_size, c.oe_sigma_aod, c.oe_sigma_h2o, c.mcd43_alpha})
        if (cli_given(o)) check_value(o, 0.0f, nullptr);

    check_view_angles(g.sza, g.vza);
    // Equal limits are refused as well, so the grid size is worked out from a positive span and a
    // positive step.
    if (!(wl_step_um > 0.0f) || !(wl_min_um < wl_max_um))
        host_fatal("%s", _("Invalid wavelength range or step (values in nm)"));
    if (g.doy < 1 || g.doy > 366) host_fatal("%s", _("doy must be in [1, 366]"));

    g.sun_azimuth =
        resolve_float_opt(c.sun_azimuth, meta.sun_azimuth_deg, meta.has_sun_azimuth_deg, 180.0f, 0);
    check_value(c.sun_azimuth, g.sun_azimuth, &ANGLE_RANGE);
    // Taken after the angle checks. The solar cosine is computed in double and narrowed, the view
    // cosine in float32, so swapping the precision may change the last digits of results.
    g.mu_s = static_cast<float>(std::cos(static_cast<double>(g.sza) * DEG2RAD));
    g.mu_v = std::cos(g.vza * DEG2RAD_F);
    return WavelengthRange{wl_min_um, wl_max_um, wl_step_um};
}

// The terrain and NBAR switches: the maps they need, all or none.
void resolve_switches(const CliOptions& c, const CompanionMaps* companions, RunStages& stages)
{
    // A null pointer becomes an empty set of maps, which lets map_option be called the same way in
    // both cases.
    const CompanionMaps beside = companions ? *companions : CompanionMaps{};
    bool slope = map_option(c.slope, beside.slope) != nullptr,
         aspect = map_option(c.aspect, beside.aspect) != nullptr;
    if (slope != aspect)
        host_fatal("%s", _("slope= and aspect= must both be provided for terrain illumination "
                           "correction"));
    stages.terrain = slope && aspect;
    // The three tests add up to a count from 0 to 3; 1 or 2 means an incomplete set. Companion
    // maps play no part in this switch.
    int n_brdf = cli_given(c.brdf_fiso) + cli_given(c.brdf_fvol) + cli_given(c.brdf_fgeo);
    if (n_brdf > 0 && n_brdf < 3)
        host_fatal("%s", _("brdf_fiso=, brdf_fvol=, and brdf_fgeo= must all be provided for NBAR "
                           "normalization"));
    stages.nbar = n_brdf == 3;
}

// The atmosphere and aerosol models, the custom aerosol and the BRDF.
void resolve_models(const CliOptions& c, const HyperMetadata& meta, LutRequest& lut)
{
    lut.atmosphere = atmosphere_or_fatal(resolve_str_opt(
        c.atmosphere, meta.atmosphere_model, meta.has_atmosphere_model, DEFAULT_ATMOSPHERE));
    lut.aerosol = aerosol_or_fatal(
        resolve_str_opt(c.aerosol, meta.aerosol_model, meta.has_aerosol_model, DEFAULT_AEROSOL));
    // A name from the metadata lives in `meta`, which the run outlives: keep
    // the table's own text instead.
    lut.atmosphere_name = atmosphere_name_of(lut.atmosphere);
    lut.aerosol_name = aerosol_name_of(lut.aerosol);

    // The mie_* fields are written for the custom aerosol alone and keep their previous contents
    // for the other models. The check comes before they are stored.
    if (lut.aerosol == AER_CUSTOM) {
        double r = cli_double(c.mie_r), sigma = cli_double(c.mie_sigma);
        check_custom_aerosol(r, sigma, c.P->answer != 0);
        lut.mie_r = static_cast<float>(r);
        lut.mie_sigma = static_cast<float>(sigma);
        lut.mie_mr = static_cast<float>(cli_double(c.mie_mr));
        lut.mie_mi = static_cast<float>(cli_double(c.mie_mi));
    }

    lut.brdf.model = brdf_code_of(c.brdf->answer);
    parse_brdf_params(cli_given(c.brdf_params) ? c.brdf_params->answer : nullptr, lut.brdf);
}

// The AOD, water-vapour and wavelength grids.
void resolve_grids(const CliOptions& c, const WavelengthRange& wl, Run& run)
{
    SceneState& state = run.state;
    LutRequest& lut = run.lut;
    const float wl_min_um = wl.min_um, wl_max_um = wl.max_um, wl_step_um = wl.step_um;
    // The `out` members are references, so parse_grid fills the vectors of the LUT request
    // directly.
    const struct {
        const HostOption* opt;
        const ValueRange& range;
        std::vector<float>& out;
    } grids[] = {{c.aod, AOD_RANGE, lut.aod_grid}, {c.h2o, H2O_RANGE, lut.h2o_grid}};
    for (const auto& grid : grids) {
        bool reordered = false;
        std::string why = parse_grid(grid.opt->key, grid.opt->answer, KORVEX_MAX_GRID, grid.range,
                                     &grid.out, &reordered);
        if (!why.empty()) host_fatal("%s", why.c_str());
        if (reordered)
            host_verbose_message(_("%s= values sorted in ascending order"), grid.opt->key);
    }
    // Without an aerosol model there is no aerosol depth.
    if (lut.aerosol == 0) {
        // An AOD grid equal to this text counts as not given. The comparison is on characters, so
        // the same numbers written differently count as given and can bring up the warning.
        bool given =
            cli_given(c.aod_val) ||
            (cli_given(c.aod) && std::strcmp(c.aod->answer, "0.0,0.05,0.1,0.2,0.4,0.8") != 0);
        // back() is the largest grid value because the grid is in ascending order.
        bool any_above = state.aod > 0.0f || lut.aod_grid.back() > 0.0f;
        if (given && any_above)
            host_warning("%s", _("aerosol=none: the given AOD is ignored; the aerosol depth is 0 "
                                 "everywhere"));
        // The grid and the scene value are both set to 0 so that they agree, and the LUT gets a
        // single AOD node.
        lut.aod_grid.assign(1, 0.0f);
        state.aod = 0.0f;
    }

    int64_t n_wl = wavelength_grid_size(wl_min_um, wl_max_um, wl_step_um);
    if (n_wl < 1 || n_wl > KORVEX_MAX_WL) {
        // The 64-bit count is clamped to fit %d: INT64_MAX is shown as 2147483647.
        int shown = n_wl > INT32_MAX   ? INT32_MAX
                    : n_wl < INT32_MIN ? INT32_MIN
                                       : static_cast<int>(n_wl);
        host_fatal(_("Wavelength grid size %d out of valid range"), shown);
    }
    // Allocated after the size test, so a huge request fails with a message and not on memory.
    lut.wl_grid.assign(static_cast<size_t>(n_wl), 0.0f);
    build_wavelength_grid(wl_min_um, wl_step_um, static_cast<int>(n_wl), lut.wl_grid.data());
}

// The MCD43 weights of FlexBRDF, when all three lists are given.
void resolve_mcd43(const CliOptions& c, Run& run)
{
    FlexBrdf& flex = run.flex;
    // Switched off first, so giving one or two of the lists leaves FlexBRDF off with a weight of
    // 0.
    run.stages.flexbrdf = false;
    flex.alpha = 0.0f;
    if (cli_given(c.mcd43_fiso) && cli_given(c.mcd43_fvol) && cli_given(c.mcd43_fgeo)) {
        const struct {
            const HostOption* opt;
            float* out;
            const char* message;
        } lists[3] = {
            {c.mcd43_fiso, flex.mcd43_fiso, "mcd43_fiso= requires exactly 7 values, got %d"},
            {c.mcd43_fvol, flex.mcd43_fvol, "mcd43_fvol= requires exactly 7 values, got %d"},
            {c.mcd43_fgeo, flex.mcd43_fgeo, "mcd43_fgeo= requires exactly 7 values, got %d"},
        };
        for (const auto& list : lists) {
            // Every value is read, so a list that is too long is refused
            // rather than cut; a field that is not a number is named.
            std::vector<double> v;
            const std::string bad = parse_number_list(list.opt->key, list.opt->answer, &v);
            // A parse error is turned into -1, which can never equal the required count, so both
            // kinds of failure share the branch below.
            const int got = bad.empty() ? static_cast<int>(v.size()) : -1;
            if (got != MCD43_N_BANDS) {
                char head[128];
                // The parser's message must contain ": ", because substr throws when find returns
                // npos.
                std::snprintf(head, sizeof head, _(list.message), got);
                // The field after the list's own "Cannot parse" head.
                const std::string field = bad.empty() ? "" : bad.substr(bad.find(": "));
                host_fatal("%s%s", head, field.c_str());
            }
            for (int i = 0; i < MCD43_N_BANDS; ++i)
                list.out[i] = static_cast<float>(v[static_cast<size_t>(i)]);
        }
        // Set once the three lists have passed, so the stage does not run with partly filled
        // weights.
        run.stages.flexbrdf = true;
        flex.alpha = static_cast<float>(cli_double(c.mcd43_alpha));
    }
}

}  // namespace

void resolve_scene(const CliOptions& c, const HyperMetadata& meta, Run& run,
                   const CompanionMaps* companions)
{
    const WavelengthRange wl = resolve_values(c, meta, run);
    resolve_switches(c, companions, run.stages);
    resolve_models(c, meta, run.lut);
    resolve_grids(c, wl, run);
    resolve_mcd43(c, run);
}
