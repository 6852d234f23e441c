/*
 * Turns the key=value text printed by a child metadata tool into band arrays in micrometres and a
 * HyperMetadata record and, in the other direction, writes the JSON from which that tool derives
 * the metadata of an output. Reading is split in two: a start function launches the child and
 * returns a PendingMetadata, then finish_metadata() drains and closes its stream, and
 * parse_metadata_answer() interprets the collected lines. Units are converted only after the last
 * line, because the unit may follow the numbers. Writing streams nested JSON into a temporary file
 * whose path is handed to the child. The JSON writers return 0 or -1, while metadata without a
 * usable wavelength unit end the run.
 */
#include "driver/metadata.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "raster/raster.h"

namespace {

constexpr int MAP_ARG_BUFFER = 4096;

// N is deduced from the array, so the limit follows the declared size of the field, and a plain
// pointer does not compile here. Longer text is cut to N - 1 bytes.
template <size_t N>
void copy_text(char (&field)[N], const char* value)
{
    // strncpy() zero-fills the rest of a short value but writes no terminator once the value has N
    // - 1 bytes or more, hence the explicit one below.
    std::strncpy(field, value, N - 1);
    field[N - 1] = '\0';
}

// Converts the whole value as a double; false when nothing or not all of it
// was converted, or when it is not a finite number ("nan", "inf", or beyond
// single precision): such a scene value would reach the radiative transfer
// unchecked, so it counts as absent like any other value that is not a number.
bool full_double(const char* value, double* out)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(value, &end);
    // The first test catches text with no number at all, the empty text included; the second
    // catches anything left over, so "30" passes and "30deg" does not.
    if (end == value || *end != '\0') return false;
    // The second test is needed because the fields are floats: 1e39 is finite as a double but not
    // in single precision.
    if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return false;
    *out = v;
    return true;
}

// Stores one key and its value. Text keys are tried first and return, so they never meet the
// numeric conversion below; a key that matches nothing is dropped silently. When a key is repeated
// the last usable value wins, except for the two fallback keys, which fill a field only while it
// is still unset.
void dispatch(HyperMetadata* meta, const char* key, const char* value, float* wl, float* fwhm,
              int capacity, int* n_wl, int* n_fwhm)
{
    // The values stay in the unit of the metadata here; parse_metadata_answer() converts them once
    // the unit is known.
    if (std::strcmp(key, "bands.wavelength") == 0) {
        *n_wl = parse_csv_floats(value, wl, capacity);
        return;
    }
    // A caller that wants no widths passes a null fwhm, and the count then stays 0.
    if (std::strcmp(key, "bands.fwhm") == 0) {
        *n_fwhm = fwhm ? parse_csv_floats(value, fwhm, capacity) : 0;
        return;
    }
    if (std::strcmp(key, "dataset_id") == 0) {
        copy_text(meta->dataset_id, value);
        return;
    }
    if (std::strcmp(key, "wavelength_units") == 0) {
        copy_text(meta->wavelength_units, value);
        return;
    }
    if (std::strcmp(key, "radiometric_quantity") == 0) {
        copy_text(meta->radiometric_quantity, value);
        return;
    }
    // The flag compares with the whole field size because the terminator needs a byte too: a text
    // of sizeof - 1 bytes fits, one byte more is cut.
    if (std::strcmp(key, "radiometric_units") == 0) {
        copy_text(meta->radiometric_units, value);
        // A unit cut short would read as another unit, or as none.
        meta->radiometric_units_too_long = std::strlen(value) >= sizeof(meta->radiometric_units);
        return;
    }
    // This key beats the shorter "atmosphere.model" in either order: it overwrites without looking
    // at the flag, while the other one writes only when the flag is still 0.
    if (std::strcmp(key, "extended_metadata.atmosphere.atmosphere_model") == 0) {
        copy_text(meta->atmosphere_model, value);
        meta->has_atmosphere_model = 1;
        return;
    }
    if (std::strcmp(key, "extended_metadata.atmosphere.model") == 0) {
        if (!meta->has_atmosphere_model) {
            copy_text(meta->atmosphere_model, value);
            meta->has_atmosphere_model = 1;
        }
        return;
    }
    if (std::strcmp(key, "extended_metadata.atmosphere.aerosol_model") == 0) {
        copy_text(meta->aerosol_model, value);
        meta->has_aerosol_model = 1;
        return;
    }

    double v = 0.0;
    const bool numeric = full_double(value, &v);
    // The table holds addresses inside *meta, so it is built anew for each call and cannot be
    // static. A new float item needs a row here and its key in numeric_keys below, or a bad value
    // would be dropped without a warning.
    const struct {
        const char* key;
        int32_t* present;
        float* field;
    } floats[] = {
        {"extended_metadata.geometry.sun_zenith_deg", &meta->has_sun_zenith_deg,
         &meta->sun_zenith_deg},
        {"extended_metadata.geometry.view_zenith_deg", &meta->has_view_zenith_deg,
         &meta->view_zenith_deg},
        {"extended_metadata.geometry.relative_azimuth_deg", &meta->has_relative_azimuth_deg,
         &meta->relative_azimuth_deg},
        {"extended_metadata.geometry.sun_azimuth_deg", &meta->has_sun_azimuth_deg,
         &meta->sun_azimuth_deg},
        {"extended_metadata.atmosphere.aod_550", &meta->has_aod_550, &meta->aod_550},
        {"extended_metadata.atmosphere.h2o_g_cm2", &meta->has_h2o_g_cm2, &meta->h2o_g_cm2},
        {"extended_metadata.atmosphere.ozone_du", &meta->has_ozone_du, &meta->ozone_du},
    };
    if (!numeric) {
        // A scene value that cannot be used is named, once per run, so that
        // a later "not in metadata" has its reason.
        static const char* const numeric_keys[] = {
            "extended_metadata.geometry.sun_zenith_deg",
            "extended_metadata.geometry.view_zenith_deg",
            "extended_metadata.geometry.relative_azimuth_deg",
            "extended_metadata.geometry.sun_azimuth_deg",
            "extended_metadata.atmosphere.aod_550",
            "extended_metadata.atmosphere.h2o_g_cm2",
            "extended_metadata.atmosphere.ozone_du",
            "extended_metadata.acquisition.day_of_year",
            "extended_metadata.geometry.sensor_altitude_m",
            "extended_metadata.sensor.sensor_altitude_km"};
        // The set outlives the call and is keyed by key and value together: the same bad value
        // read again stays quiet, while a different bad value of the same key is still reported.
        static std::set<std::pair<std::string, std::string>> warned;
        // Other keys with text values also arrive here, as their values do not convert; only those
        // in the list deserve a warning. The set is touched only after the key has matched.
        for (const char* k : numeric_keys)
            if (std::strcmp(key, k) == 0 && warned.emplace(key, value).second)
                host_warning(
                    _("Metadata value <%s> of <%s> is not a number (or beyond single precision); "
                      "it is ignored"),
                    value, key);
        return;
    }
    for (const auto& f : floats) {
        if (std::strcmp(key, f.key) == 0) {
            *f.field = static_cast<float>(v);
            *f.present = 1;
            return;
        }
    }
    if (std::strcmp(key, "extended_metadata.acquisition.day_of_year") == 0) {
        // Truncation toward zero; values beyond int32 saturate.
        double t = std::trunc(v);
        // The limits are applied before the cast because converting a double outside the int32
        // range is undefined. An ordinary value only loses its fraction: 172.9 becomes 172.
        if (t > 2147483647.0) t = 2147483647.0;
        if (t < -2147483648.0) t = -2147483648.0;
        meta->day_of_year = std::isnan(t) ? 0 : static_cast<int32_t>(t);
        meta->has_day_of_year = 1;
        return;
    }
    // The altitude in metres takes precedence over the one in kilometres below, whichever line
    // comes first. 705000 is stored as 705.
    if (std::strcmp(key, "extended_metadata.geometry.sensor_altitude_m") == 0) {
        meta->sensor_altitude_km = static_cast<float>(v / 1000.0);
        meta->has_sensor_altitude_km = 1;
        return;
    }
    if (std::strcmp(key, "extended_metadata.sensor.sensor_altitude_km") == 0) {
        if (!meta->has_sensor_altitude_km) {
            meta->sensor_altitude_km = static_cast<float>(v);
            meta->has_sensor_altitude_km = 1;
        }
        return;
    }
}

}  // namespace

// Undoes the escaping in place. This works because an escape shrinks from two characters to one,
// so the write position never overtakes the read position. A backslash before a character other
// than n or r yields that character itself, so a doubled backslash becomes a single one.
void kv_unescape(char* text)
{
    if (!text) return;
    char* out = text;
    for (const char* in = text; *in; ++in) {
        // Looking at in[1] keeps the loop from stepping over the terminator: a lone backslash at
        // the end of the text is copied as it is.
        if (*in == '\\' && in[1] != '\0') {
            ++in;
            *out++ = *in == 'n' ? '\n' : *in == 'r' ? '\r' : *in;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// The match is exact and case-sensitive, so "Nanometers" or "NM" counts as unsupported, as does a
// null text.
int wavelength_unit_name(const char* text)
{
    if (!text) return WL_UNIT_UNSUPPORTED;
    if (std::strcmp(text, "nm") == 0) return WL_UNIT_NM;
    if (std::strcmp(text, "um") == 0) return WL_UNIT_UM;
    if (std::strcmp(text, "cm-1") == 0) return WL_UNIT_CM1;
    return WL_UNIT_UNSUPPORTED;
}

// Gives the wavelength in micrometres, or -1 when the input is NaN, zero, negative or in an
// unknown unit; a valid wavelength is positive, so the two cannot be confused. 450 nm gives 0.45,
// and 10000 cm-1 gives 1.
float wavelength_to_um(double x, int unit)
{
    if (std::isnan(x) || !(x > 0.0)) return -1.0f;
    switch (unit) {
        case WL_UNIT_NM:
            return static_cast<float>(0.001 * x);
        case WL_UNIT_UM:
            return static_cast<float>(x);
        case WL_UNIT_CM1:
            return static_cast<float>(10000.0 / x);
        default:
            return -1.0f;
    }
}

// Gives the width in micrometres, with 0 meaning that no width is known. The centre has to be in
// the same original unit as the width, not already converted, since the wavenumber case divides by
// its square.
float fwhm_to_um(double centre, double width, int unit)
{
    if (std::isnan(centre) || std::isnan(width) || !(centre > 0.0) || !(width > 0.0)) return 0.0f;
    switch (unit) {
        case WL_UNIT_NM:
            return static_cast<float>(0.001 * width);
        case WL_UNIT_UM:
            return static_cast<float>(width);
        case WL_UNIT_CM1:
            // The wavelength is 10000 / centre, so a small width scales with the derivative, 10000
            // / centre squared. At 5000 cm-1 a width of 10 gives 10 * 10000 / 25000000 = 0.004 um.
            return static_cast<float>(width * 10000.0 / (centre * centre));
        default:
            return 0.0f;
    }
}

namespace {

// Launches the tool and returns without reading its output. The map name is kept for the message
// finish_metadata() may need, and the reason of a failed start is stored at once, since it is
// reported only later.
PendingMetadata start_metadata_tool(const char* tool, const char* map)
{
    PendingMetadata pending;
    pending.map = map ? map : "";
    char map_arg[MAP_ARG_BUFFER];
    std::snprintf(map_arg, sizeof map_arg, "map=%s", pending.map.c_str());
    std::vector<std::string> args = {map_arg, "operation=resolved", "format=kv"};
    pending.stream = host_read_child_output(tool, args);
    if (!pending.stream) pending.error = host_last_error();
    return pending;
}

}  // namespace

MetadataAnswer finish_metadata(PendingMetadata& pending)
{
    MetadataAnswer answer;
    FILE* stream = pending.stream;
    // The stream is taken out of the record before use, so a second call on the same record finds
    // no stream and returns an answer that is not started, instead of reading a closed one.
    pending.stream = nullptr;
    // A tool that could not be started is not fatal here: the caller gets started == false with
    // the reason, and parse_metadata_answer() turns that into 0 bands.
    if (!stream) {
        answer.error = pending.error;
        return answer;
    }
    answer.started = true;
    // Whole lines of any length: a piece of a long line kept as a line of
    // its own could carry a key that is not there.
    char* line = nullptr;
    // getline() grows this one buffer as needed, so it is freed once, after the loop. The lines
    // keep their newline, which parse_metadata_answer() cuts off.
    size_t size = 0;
    while (getline(&line, &size, stream) >= 0)
        answer.lines.emplace_back(line);  // a line with a NUL byte ends at it, as a text does
    std::free(line);
    // A tool that ran but failed (a document it cannot read) ends the run
    // with its reason, not with a later consequence such as a missing unit.
    if (host_close_child_output(stream) != 0)
        host_fatal(_("The metadata of <%s> could not be read: %s"), pending.map.c_str(),
                   host_last_error());
    return answer;
}

MetadataAnswer ask_metadata_tool(const char* tool, const char* map)
{
    PendingMetadata pending = start_metadata_tool(tool, map);
    return finish_metadata(pending);
}

// Lets the caller do other work while the tool runs. The returned record has to go to
// finish_metadata(), which reads the stream and closes it.
PendingMetadata start_metadata(const char* map)
{
    std::string tool = host_find_tool("mervane");
    if (tool.empty()) tool = "mervane";  // not found: the start fails with that reason
    return start_metadata_tool(tool.c_str(), map);
}

MetadataAnswer ask_metadata(const char* map)
{
    PendingMetadata pending = start_metadata(map);
    return finish_metadata(pending);
}

// Returns the number of wavelengths parsed, counting those that became -1 in the conversion. When
// the tool did not start it returns 0 with *meta zeroed and the two arrays untouched; otherwise
// all `capacity` entries of wl, and of fwhm if given, are written.
int parse_metadata_answer(const MetadataAnswer& answer, float* wl, float* fwhm, int capacity,
                          HyperMetadata* meta)
{
    // Zeroing clears the has_ flags, which dispatch() relies on for its precedence rules, and
    // leaves every text empty, which is how a missing unit is recognised below.
    std::memset(meta, 0, sizeof *meta);
    if (!answer.started) return 0;

    int n_wl = 0, n_fwhm = 0;
    // Each line is copied on purpose: it is split and unescaped in place, and the answer itself is
    // const.
    for (std::string line : answer.lines) {
        // Only the first '=' separates, so a value may contain further ones: "a=b=c" gives the key
        // "a" and the value "b=c". A line without one is skipped.
        char* eq = std::strchr(line.data(), '=');
        if (!eq) continue;
        *eq = '\0';
        char* value = eq + 1;
        // The line end has to go before the unescaping. An escaped newline is still a backslash
        // and an n at this point and survives; in the other order the value would be cut there.
        value[std::strcspn(value, "\r\n")] = '\0';
        kv_unescape(value);
        dispatch(meta, line.data(), value, wl, fwhm, capacity, &n_wl, &n_fwhm);
    }

    // From here on the unit must be known. An absent unit and an unknown one get separate
    // messages, as the user has to act differently on them.
    int unit = wavelength_unit_name(meta->wavelength_units);
    if (unit == WL_UNIT_UNSUPPORTED && meta->wavelength_units[0] == '\0')
        host_fatal("%s", _("The cube's metadata give no band wavelengths with a unit "
                           "(wavelength_units). Attach them with 'mervane map=<cube> "
                           "operation=set key=bands.wavelength value=452.3,457.8,...' and "
                           "'key=wavelength_units value=nm', an ENVI header line 'wavelength = "
                           "{...}' with 'wavelength units = Nanometers', or band descriptions "
                           "such as \"452.3 nm\""));
    if (unit == WL_UNIT_UNSUPPORTED)
        host_fatal(_("Unsupported wavelength unit <%s>: use nm, um or cm-1 ('mervane "
                     "map=<cube> operation=set key=wavelength_units value=nm')"),
                   meta->wavelength_units);

    // The loop runs to the capacity, not to n_wl, so that entries past the last wavelength get -1
    // and a width of 0 instead of stale contents.
    for (int i = 0; i < capacity; ++i) {
        double v = i < n_wl ? static_cast<double>(wl[i]) : NAN;
        wl[i] = wavelength_to_um(v, unit);
        // The centre comes from v because wl[i] has just been overwritten with micrometres. Widths
        // beyond the number of wavelengths are ignored, and bands without a width get 0.
        if (fwhm) fwhm[i] = (i < n_fwhm && i < n_wl) ? fwhm_to_um(v, fwhm[i], unit) : 0.0f;
    }
    return n_wl;
}

// The same as read_hyper_metadata(), but with the tool named by the caller instead of looked up.
int read_hyper_metadata_with_tool(const char* tool, const char* map, float* wl, float* fwhm,
                                  int capacity, HyperMetadata* meta)
{
    return parse_metadata_answer(ask_metadata_tool(tool, map), wl, fwhm, capacity, meta);
}

int read_hyper_metadata(const char* map, float* wl, float* fwhm, int capacity, HyperMetadata* meta)
{
    return parse_metadata_answer(ask_metadata(map), wl, fwhm, capacity, meta);
}

// ------------------------------------------------------------- writing ---

int json_write_string(FILE* out, const char* text)
{
    if (std::fputc('"', out) == EOF) return -1;
    // A null text is written as the empty string. Reading the bytes as unsigned keeps those from
    // 0x80 up out of the control character branch, so UTF-8 text passes through unchanged.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;
         ++p) {
        int rc;
        switch (*p) {
            case '"':
                rc = std::fputs("\\\"", out);
                break;
            case '\\':
                rc = std::fputs("\\\\", out);
                break;
            case 0x08:
                rc = std::fputs("\\b", out);
                break;
            case 0x0C:
                rc = std::fputs("\\f", out);
                break;
            case 0x0A:
                rc = std::fputs("\\n", out);
                break;
            case 0x0D:
                rc = std::fputs("\\r", out);
                break;
            case 0x09:
                rc = std::fputs("\\t", out);
                break;
            default:
                if (*p < 0x20)
                    rc = std::fprintf(out, "\\u%04x", static_cast<unsigned>(*p)) < 0 ? EOF : 0;
                else
                    rc = std::fputc(*p, out);
                break;
        }
        if (rc == EOF) return -1;
    }
    return std::fputc('"', out) == EOF ? -1 : 0;
}

// The name is written without escaping, so it has to be plain text. No comma is written either:
// separators are left to the caller, as with put_number() and put_bool().
int write_json_member(FILE* out, const char* name, const char* text)
{
    if (std::fprintf(out, "\"%s\":", name) < 0) return -1;
    return json_write_string(out, text);
}

namespace {

int put(FILE* out, const char* text)
{
    return std::fputs(text, out) == EOF ? -1 : 0;
}

// Nine significant digits are enough to read back the same single-precision value, so 0.1f appears
// as 0.100000001. The value must be finite, as JSON has no number for nan or inf.
int put_number(FILE* out, const char* name, float value)
{
    return std::fprintf(out, "\"%s\":%.9g", name, static_cast<double>(value)) < 0 ? -1 : 0;
}

int put_bool(FILE* out, const char* name, int32_t value)
{
    return std::fprintf(out, "\"%s\":%s", name, value ? "true" : "false") < 0 ? -1 : 0;
}

}  // namespace

// Leaves the enclosing function with -1 at the first failed write, so it fits only functions that
// return an int status. The do/while makes it one statement, to be used with a semicolon like a
// call.
#define KV_TRY(expr)                \
    do {                            \
        if ((expr) != 0) return -1; \
    } while (0)

namespace {

// The stages that ran, each with its method, so an output tells how it was
// made.
int write_runtime_flags(FILE* out, const OutputMetadata& m)
{
    KV_TRY(put_bool(out, "polarized_rt", m.polarized_rt));
    KV_TRY(put(out, ","));
    KV_TRY(put_bool(out, "nbar", m.nbar));
    KV_TRY(put(out, ","));
    KV_TRY(put_bool(out, "adjacency", m.adjacency));
    KV_TRY(put(out, ","));
    KV_TRY(put_bool(out, "surface_prior", m.surface_prior));
    KV_TRY(put(out, ","));
    KV_TRY(put_bool(out, "uncertainty", m.uncertainty));
    KV_TRY(put(out, ","));
    KV_TRY(put_bool(out, "dasf", m.dasf));
    // The flags above are always written; each method below appears only if its stage ran and
    // brings its own leading comma, so the object never ends in one.
    if (m.adjacency) {
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "adjacency_method", "upward_direct_diffuse_split"));
    }
    if (m.surface_prior) {
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "surface_prior_method",
                                 "spectral_noise_shrinkage_then_map_class_membership"));
    }
    // Both stages use the noise estimate, so it is named when either of them ran.
    if (m.uncertainty || m.surface_prior) {
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "noise_estimate",
                                 m.noise_model ? "instrument_nedl" : "spectral_line_residual"));
    }
    if (m.dasf) {
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "dasf_method", "recollision_line_gas_bands_excluded"));
    }
    return 0;
}

// The scene geometry the correction used.
int write_geometry_used(FILE* out, const OutputMetadata& m)
{
    KV_TRY(put_number(out, "sza", m.sza));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "vza", m.vza));
    KV_TRY(put(out, ","));
    // With a per-pixel map the scene value is the map's mean.
    if (m.view_zenith_map && *m.view_zenith_map) {
        KV_TRY(write_json_member(out, "vza_source", "map_mean"));
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "view_zenith_map", m.view_zenith_map));
        KV_TRY(put(out, ","));
    }
    // The optional members here end with a comma rather than begin with one, because "raa" always
    // follows them.
    if (m.view_azimuth_map && *m.view_azimuth_map) {
        KV_TRY(write_json_member(out, "view_azimuth_map", m.view_azimuth_map));
        KV_TRY(put(out, ","));
    }
    KV_TRY(put_number(out, "raa", m.raa));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "sun_azimuth", m.sun_azimuth));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "altitude_km", m.altitude_km));
    return 0;
}

// The atmosphere the correction used, and where its state came from.
int write_atmosphere_used(FILE* out, const OutputMetadata& m)
{
    KV_TRY(put_number(out, "aod_550", m.aod_550));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "h2o_g_cm2", m.h2o_g_cm2));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "h2o_column", "above_ground"));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "ozone_du", m.ozone_du));
    // fprintf() returns the number of characters written, which KV_TRY would take for a failure,
    // so the result is mapped to 0 or -1 first.
    KV_TRY(std::fprintf(out, ",\"doy\":%d,", static_cast<int>(m.doy)) < 0 ? -1 : 0);
    KV_TRY(write_json_member(out, "atmosphere_model", m.atmosphere_model));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "aerosol_model", m.aerosol_model));
    // Closes "atmosphere_used" and opens its sibling "state_sources", which this function leaves
    // open. The next closing brace in write_korvex_metadata() belongs to "state_sources", so the
    // two functions have to be changed together.
    KV_TRY(put(out, "},\"state_sources\":{"));
    KV_TRY(write_json_member(out, "aod", m.aod_source));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "h2o", m.h2o_source));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "surface_pressure",
                             m.pressure_source ? m.pressure_source : "scene"));
    return 0;
}

// How the band terms were made.
int write_spectral_response(FILE* out, const OutputMetadata& m)
{
    // A null or empty name means that no correction was made, and a reason is then written in
    // place of the absorption and solar choices.
    if (m.spectral_response && *m.spectral_response) {
        KV_TRY(write_json_member(out, "correction", m.spectral_response));
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "absorption", m.absorption ? m.absorption : ""));
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "solar", m.solar ? m.solar : ""));
    } else {
        KV_TRY(write_json_member(out, "correction", "disabled"));
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "reason",
                                 "effective_coefficients_require_joint_path_gas_convolution"));
    }
    return 0;
}

// What the output is, where it came from and on which grid it lies.
int write_output_facts(FILE* out, const OutputMetadata& m)
{
    KV_TRY(write_json_member(out, "source_radiance_map", m.source_radiance_map));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "input_radiance_to_w_m2_sr_um", m.radiance_factor));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "output_type", m.output_type));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "output_units", "unitless"));
    // An output on a map grid says which, and from what.
    if (m.output_grid && *m.output_grid) {
        KV_TRY(put(out, ","));
        KV_TRY(write_json_member(out, "output_grid", m.output_grid));
    }
    // The range is fixed text and does not follow anything in `m`.
    KV_TRY(put(out, ",\"output_valid_range\":[-0.01,1.5],"));
    KV_TRY(write_json_member(out, "lut_output_file", m.lut_output_file));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "coefficient_semantics", "gas_weighted_effective_6sv"));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "brdf_mode", m.brdf_mode));
    KV_TRY(put(out, ","));
    KV_TRY(put_number(out, "surface_pressure_hpa", m.surface_pressure_hpa));
    return 0;
}

}  // namespace

// Writes the whole overrides document. The helpers write only members, without the braces around
// them; those are placed here. On failure the stream holds an unfinished document, which the
// caller has to discard.
int write_korvex_metadata(FILE* out, const OutputMetadata& m)
{
    KV_TRY(put(out, "{"));
    KV_TRY(write_json_member(out, "radiometric_quantity", m.radiometric_quantity));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "radiometric_units", "unitless"));
    KV_TRY(put(out, ",\"extended_metadata\":{\"radiometry\":{"));
    KV_TRY(write_json_member(out, "quantity", m.radiometric_quantity));
    KV_TRY(put(out, ","));
    KV_TRY(write_json_member(out, "units", "unitless"));
    KV_TRY(put(out, "},\"processing\":{\"korvex\":{"));
    KV_TRY(write_output_facts(out, m));
    KV_TRY(put(out, ",\"geometry_used\":{"));
    KV_TRY(write_geometry_used(out, m));
    KV_TRY(put(out, "},\"atmosphere_used\":{"));
    KV_TRY(write_atmosphere_used(out, m));
    KV_TRY(put(out, "},\"runtime_flags\":{"));
    KV_TRY(write_runtime_flags(out, m));
    KV_TRY(put(out, "},\"spectral_response\":{"));
    KV_TRY(write_spectral_response(out, m));
    // The trailing comma is right even when both optional blocks below are absent, because
    // "korvex_version" always comes last.
    KV_TRY(put(out, "},"));
    // This text, like h2o_features below, is copied in without quoting or escaping, so it must
    // already be a complete JSON value.
    if (m.gas_absorption && *m.gas_absorption) {
        KV_TRY(put(out, "\"gas_absorption\":"));
        KV_TRY(put(out, m.gas_absorption));
        KV_TRY(put(out, ","));
    }
    if (m.h2o_features && *m.h2o_features) {
        KV_TRY(put(out, "\"h2o_features\":"));
        KV_TRY(put(out, m.h2o_features));
        KV_TRY(put(out, ","));
    }
    KV_TRY(write_json_member(out, "korvex_version", host_version()));
    // The four braces close "korvex", "processing", "extended_metadata" and the document itself.
    KV_TRY(put(out, "}}}}"));
#undef KV_TRY
    return std::ferror(out) ? -1 : 0;
}

// Returns the exit status of the child, or -1 when the overrides file could not be made, in which
// case the child is not run. The temporary file is removed on every path.
int derive_hyper_metadata_with_tool(const char* tool, const char* output, const char* source,
                                    const char* command, const OutputMetadata& meta)
{
    std::string path = host_tempfile();
    if (path.empty()) return -1;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::remove(path.c_str());
        return -1;
    }
    int written = write_korvex_metadata(f, meta);
    int closed = std::fclose(f);
    // Both results count: buffered output may reach the disk only in fclose(), so a full disk can
    // show up there although every write before it succeeded.
    if (written != 0 || closed != 0) {
        std::remove(path.c_str());
        return -1;
    }

    std::vector<std::string> args;
    // The child is a separate program, so the overwrite setting of this run has to be passed on
    // explicitly.
    if (host_overwrite()) args.emplace_back("--overwrite");
    args.push_back(std::string("map=") + (output ? output : ""));
    args.push_back(std::string("source_map=") + (source ? source : ""));
    args.emplace_back("operation=derive");
    args.push_back(std::string("command=") + (command ? command : ""));
    args.push_back("overrides_file=" + path);
    // The overrides file is read by the child, so it may be removed only after this call has
    // returned.
    int status = host_run_child(tool, args);
    std::remove(path.c_str());
    return status;
}

int derive_hyper_metadata(const char* output, const char* source, const char* command,
                          const OutputMetadata& meta)
{
    std::string tool = host_find_tool("mervane");
    if (tool.empty()) tool = "mervane";  // not found: the start fails with that reason
    return derive_hyper_metadata_with_tool(tool.c_str(), output, source, command, meta);
}

// Meant for clean-up after a failure: a null name is ignored, and a removal that fails only warns,
// so it does not end the run itself.
void remove_raster3d_output(const char* name)
{
    if (!name) return;
    if (host_raster3d_remove(name) < 0)
        host_warning(_("Unable to remove incomplete 3-D raster output <%s>"), name);
}
