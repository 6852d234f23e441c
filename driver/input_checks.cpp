/*
 * Checks what a run was given against what the computation needs, and ends the run with a message
 * where it cannot go on. The band table is checked first: the InputBands it yields has a positive
 * centre for every band, and both the fit of the LUT wavelength grid and the brightness
 * measurement index it without further tests. The brightness of a few window bands, read from the
 * pixels, then decides whether the radiance unit is believable. The code after a host_fatal call
 * relies on that call not returning.
 */
#include "driver/input_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "driver/input.h"
#include "driver/metadata.h"
#include "driver/radiance_units.h"
#include "driver/run.h"
#include "driver/values.h"
#include "host/host.h"
#include "lut/lut.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/solar.h"

namespace {

// Turns 0-based band indices into text with 1-based numbers and nanometres: index 4 at 0.4523 um
// reads "5 (452.3 nm)". Each index must be valid for `wl`, which is read unchecked.
std::string band_list_text(const std::vector<int>& idx, const std::vector<float>& wl)
{
    std::string s;
    for (size_t k = 0; k < idx.size(); ++k) {
        // Eight bands are spelled out. The number closing a longer list is the total, not the
        // remainder: 10 bands give eight entries and then ", ... (10 bands)".
        if (k == 8) {
            s += ", ... (" + std::to_string(idx.size()) + " bands)";
            break;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%d (%.1f nm)", k ? ", " : "", idx[k] + 1,
                      static_cast<double>(wl[static_cast<size_t>(idx[k])]) * 1000.0);
        s += buf;
    }
    return s;
}

}  // namespace

// Copies the cube's band table once it is known to be complete. On return `count` lies in 1 to
// BAND_CAPACITY and `wl` holds a positive centre for each band, while `fwhm` may still hold zeros.
InputBands check_input_bands(const InputCube& cube)
{
    InputBands b;
    const char* input = cube.path;
    b.count = cube.bands;
    if (b.count < 1) host_fatal(_("3D raster <%s> holds no cells"), input);
    // Must come before the test of the centres: input_cube_of() leaves the table empty for a cube
    // above BAND_CAPACITY, so the later test would blame missing wavelengths instead.
    if (b.count > BAND_CAPACITY)
        host_fatal(_("3D raster <%s> has %d bands; at most %d are supported"), input, b.count,
                   BAND_CAPACITY);
    b.wl = cube.wl;
    b.fwhm = cube.fwhm;
    const int n = cube.listed;
    int valid = 0;
    for (float w : b.wl) valid += w > 0.0f;
    // Two counts are compared because either can fall short alone. `n` is what the metadata lists,
    // -1 for an unreadable list; `valid` also catches a listed centre that is zero, negative or
    // NaN. With 5 bands, 5 listed and one of them 0, `n` passes but `valid` is 4 and the run ends.
    if (n < b.count || valid < b.count) {
        const char* what =
            n <= 0 ? "has no band wavelengths" : "has fewer band wavelengths than bands";
        host_fatal(
            _("<%s> %s (%d of %d); korvex needs the centre of every band. Attach them "
              "with 'mervane map=%s operation=set key=bands.wavelength value=452.3,457.8,...' "
              "and 'key=wavelength_units value=nm', an ENVI header line 'wavelength = {...}' "
              "with 'wavelength units = Nanometers', or band descriptions such as "
              "\"452.3 nm\""),
            input, what, valid, b.count, input);
    }
    int widths = 0;
    for (float w : b.fwhm) widths += w > 0.0f;
    // A missing width is no reason to stop: band_wavelength_range() counts such a band with a half
    // width of 0.
    if (widths < b.count)
        host_warning(_("%d of the %d bands of <%s> have no width (FWHM): their terms are taken at "
                       "the band centre, which errs inside gas absorption bands. Attach the "
                       "widths with 'mervane map=%s operation=set key=bands.fwhm "
                       "value=5.1,5.2,...' (in the unit of the wavelengths) or an ENVI header "
                       "line 'fwhm = {...}'"),
                     b.count - widths, b.count, input, input);
    return b;
}

// Finds the span from the lowest to the highest band edge, in nanometres, from centres and widths
// in micrometres. Returns false and leaves both outputs untouched when no centre is positive.
// `fwhm` may be shorter than `wl`; bands past its end count as having no width.
bool band_wavelength_range(const std::vector<float>& wl, const std::vector<float>& fwhm,
                           double* min_nm, double* max_nm)
{
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (size_t i = 0; i < wl.size(); ++i) {
        // Written as a negated comparison so that a NaN centre is skipped along with zero and
        // negative ones.
        if (!(wl[i] > 0.0f)) continue;
        double c = static_cast<double>(wl[i]) * 1000.0;
        // The factor 500 is half of the 1000 that turns micrometres into nanometres: a FWHM of
        // 0.0051 um gives a half width of 2.55 nm.
        double half =
            i < fwhm.size() && fwhm[i] > 0.0f ? static_cast<double>(fwhm[i]) * 500.0 : 0.0;
        lo = any ? std::min(lo, c - half) : c - half;
        hi = any ? std::max(hi, c + half) : c + half;
        any = true;
    }
    // For one band at 452.3 nm with a half width of 2.55 nm, `lo` is 449.75 and `hi` 454.85, so
    // the outputs become 449 and 455 unless WAVELENGTH_RANGE cuts them.
    if (!any) return false;
    // Whole nanometres around the bands; a centre a hair above a whole
    // number (float32 micrometres) still gives that number.
    *min_nm = std::max(WAVELENGTH_RANGE.lo, std::floor(lo + 1e-3));
    *max_nm = std::min(WAVELENGTH_RANGE.hi, std::ceil(hi - 1e-3));
    return true;
}

// Returns the 0-based indices, in ascending order, of the bands beyond the ends of the grid. All
// values are in micrometres, so the tolerance of 1e-6 is 0.001 nm and absorbs float rounding at
// the end nodes.
std::vector<int> bands_outside_grid(const std::vector<float>& wl, float first, float last)
{
    std::vector<int> out;
    for (size_t i = 0; i < wl.size(); ++i)
        if (wl[i] < first - 1e-6f || wl[i] > last + 1e-6f) out.push_back(static_cast<int>(i));
    return out;
}

// Builds the LUT grid around the bands when the user gave neither end of the range, then checks
// the bands against whichever grid `lut` holds. With an explicit range the grid already in `lut`
// is kept; it must not be empty, since its first and last nodes are read.
void fit_wavelength_range(const CliOptions& cli, const InputBands& bands, LutRequest& lut)
{
    const float wl_step_um = wl_option_um(cli.wl_step);
    const bool explicit_range = cli_given(cli.wl_min) || cli_given(cli.wl_max);
    double min_nm = 0.0, max_nm = 0.0;
    if (!explicit_range && band_wavelength_range(bands.wl, bands.fwhm, &min_nm, &max_nm)) {
        // The grid starts at the lowest band edge and takes as many steps as
        // it needs to reach the highest one.
        double step_nm = static_cast<double>(wl_step_um) * 1000.0;
        // The step is a float32 in micrometres: a step count a hair above a
        // whole number is that number, and one more step is taken only when
        // the grid would stop short of the last band.
        double steps = std::ceil((max_nm - min_nm) / step_nm - 1e-3);
        // At least one step, so the grid has two nodes or more at this point. For 449 to 455 nm at
        // a 2.5 nm step, 6 / 2.5 = 2.4 rounds up to 3 steps, hence 4 nodes, the last at 456.5 nm.
        if (steps < 1.0) steps = 1.0;
        float min_um = static_cast<float>(min_nm) / 1000.0f;
        int64_t n = static_cast<int64_t>(steps) + 1;
        // The size is capped one above the limit: a tiny step cannot ask for a huge allocation,
        // yet the grid stays recognisably too large for the size test further down, which reports
        // the full count `n`.
        std::vector<float> grid(static_cast<size_t>(std::min<int64_t>(n, KORVEX_MAX_WL + 1)));
        build_wavelength_grid(min_um, wl_step_um, static_cast<int>(grid.size()), grid.data());
        // The allowance in the step count can leave the grid slightly short. With a 2.5 nm step
        // and a ratio of 2.0008, two steps are taken and the end misses by 0.002 nm; that exceeds
        // the 0.001 nm accepted here, so one node is added.
        if (static_cast<int>(grid.size()) <= KORVEX_MAX_WL &&
            static_cast<double>(grid.back()) * 1000.0 < max_nm - 1e-3) {
            grid.resize(grid.size() + 1);
            build_wavelength_grid(min_um, wl_step_um, static_cast<int>(grid.size()), grid.data());
        }
        // The last step can overshoot the highest wavelength the radiative transfer covers, so
        // nodes beyond it are dropped. A grid above the size limit is left alone, as trimming it
        // would hide the excess from the next test.
        while (static_cast<int64_t>(grid.size()) <= KORVEX_MAX_WL &&
               grid.back() * 1000.0f > static_cast<float>(WAVELENGTH_RANGE.hi) + 1e-3f) {
            grid.pop_back();
        }
        if (static_cast<int>(grid.size()) > KORVEX_MAX_WL)
            host_fatal(_("Wavelength grid size %d out of valid range"), static_cast<int>(n));
        lut.wl_grid = grid;
        host_verbose_message(_("LUT wavelengths %.1f-%.1f nm cover every band"),
                             static_cast<double>(grid.front()) * 1000.0,
                             static_cast<double>(grid.back()) * 1000.0);
    }
    // Runs for both kinds of grid, because a user's range may leave bands out and a fitted one is
    // cut at WAVELENGTH_RANGE.
    std::vector<int> outside =
        bands_outside_grid(bands.wl, lut.wl_grid.front(), lut.wl_grid.back());
    if (outside.empty()) return;
    if (static_cast<int>(outside.size()) == bands.count) {
        const auto [lo, hi] = std::minmax_element(bands.wl.begin(), bands.wl.end());
        host_fatal(_("The LUT wavelengths %.1f-%.1f nm (wl_min=, wl_max=) lie outside every band "
                     "of the cube (%.1f-%.1f nm): nothing would be corrected. Set a range that "
                     "covers the bands, or leave wl_min= and wl_max= out to cover them all"),
                   static_cast<double>(lut.wl_grid.front()) * 1000.0,
                   static_cast<double>(lut.wl_grid.back()) * 1000.0,
                   static_cast<double>(*lo) * 1000.0, static_cast<double>(*hi) * 1000.0);
    }
    std::string names = band_list_text(outside, bands.wl);
    // The two cases differ in who chose the range. A fitted grid that misses bands ends the run,
    // so that bands are not lost unasked; with wl_min= or wl_max= given, the loss is the user's
    // choice and only a warning follows.
    if (!explicit_range)
        host_fatal(_("Bands outside the wavelength range the radiative transfer covers (%.0f-%.0f "
                     "nm): %s. Set wl_min= and wl_max= to correct the other bands; these are "
                     "then written as null"),
                   WAVELENGTH_RANGE.lo, WAVELENGTH_RANGE.hi, names.c_str());
    host_warning(_("Bands outside the LUT wavelengths %.1f-%.1f nm are written as null: %s"),
                 static_cast<double>(lut.wl_grid.front()) * 1000.0,
                 static_cast<double>(lut.wl_grid.back()) * 1000.0, names.c_str());
}

// Median of the finite values, NaN when there are none. It removes the non-finite entries from the
// caller's vector and reorders the rest, so positions in `v` mean nothing afterwards.
double median_of(std::vector<double>& v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }),
            v.end());
    if (v.empty()) return std::nan("");
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    // nth_element leaves the smaller values, unsorted, before `mid`, so the lower middle value is
    // their maximum. For {4, 1, 3, 2}, `mid` is 2 and `m` is 3; the maximum below is 2 and the
    // result 2.5.
    if (v.size() % 2 == 0) {
        double below = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        m = 0.5 * (m + below);
    }
    return m;
}

namespace {

// Percentile q (0..1) of the finite values, NaN when there is none;
// reorders `v`.
double percentile_of(std::vector<double>& v, double q)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }),
            v.end());
    if (v.empty()) return std::nan("");
    // The index is rounded down with no interpolation: with 4 values, q = 0.5 gives 1.5 and so
    // index 1, the lower middle value, where median_of() would average the two.
    const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// The molecular path reflectance of the scene's geometry at AOD 0 at each
// wavelength (um): a LUT of one point, which takes milliseconds.  Empty
// when it cannot be computed.
std::vector<float> molecular_path(const Run& run, const std::vector<float>& wl)
{
    const RunGeometry& g = run.geometry;
    const float aod = 0.0f, h2o = run.state.h2o;
    LutConfig c{};
    // The configuration only borrows these pointers, including those to the local `aod` and `h2o`,
    // so they must stay alive until the LUT call returns.
    c.wl = wl.data();
    c.n_wl = static_cast<int32_t>(wl.size());
    c.aod = &aod;
    c.n_aod = 1;
    c.h2o = &h2o;
    c.n_h2o = 1;
    c.sza = g.sza;
    c.vza = g.vza;
    c.raa = g.raa;
    c.altitude_km = g.altitude_km;
    c.atmosphere = run.lut.atmosphere;
    c.aerosol = 0;
    c.ozone_du = run.state.ozone_du;
    const size_t n = wl.size();
    // With one AOD and one water-vapour value, each array needs just one element per wavelength,
    // and R comes back in the order of `wl`.
    std::vector<float> R(n), Td(n), Tu(n), S(n);
    LutArrays a{R.data(), Td.data(), Tu.data(), S.data(), nullptr, nullptr, nullptr};
    if (korvex_compute_lut(&c, &a) != 0) return {};
    return R;
}

}  // namespace

// Reads a few window bands and reduces each to a median apparent reflectance, then takes the
// median over the bands of a group so that one odd band carries little weight. `scale` turns the
// cube's values into W m-2 sr-1 um-1. A group without usable bands gives NaN.
SceneBrightness measure_scene_brightness(const char* input, const InputBands& bands, float scale,
                                         const Run& run)
{
    // Window bands away from gas absorption: below 500 nm, in the visible,
    // and in the other windows (each range [lo, hi) in um).
    const float blue_targets[] = {0.41f, 0.43f, 0.45f, 0.47f, 0.49f};
    const float visible_targets[] = {0.47f, 0.55f, 0.65f};
    const float clear_targets[] = {0.47f, 0.55f, 0.65f, 0.86f, 1.65f, 2.2f};
    // Takes the band closest to each target, and keeps it if it is near enough, inside [lo, hi)
    // and not yet picked. If the blue end has only bands at 0.4423 and 0.4623 um, the targets 0.45
    // and 0.47 each find one 0.0077 away; 0.41, 0.43 and 0.49 lie more than 0.01 from both and are
    // dropped.
    auto pick = [&](const float* t, size_t n, float within, float lo, float hi) {
        std::vector<int> picked;
        for (size_t i = 0; i < n; ++i) {
            int k = find_closest_band(bands.wl.data(), bands.count, t[i]);
            const float w = bands.wl[static_cast<size_t>(k)];
            if (std::fabs(w - t[i]) <= within && w >= lo && w < hi &&
                std::find(picked.begin(), picked.end(), k) == picked.end())
                picked.push_back(k);
        }
        return picked;
    };
    const std::vector<int> blue = pick(blue_targets, std::size(blue_targets), 0.01f, 0.4f, 0.5f);
    const std::vector<int> visible =
        pick(visible_targets, std::size(visible_targets), 0.02f, 0.45f, 0.7f);
    const std::vector<int> clear =
        pick(clear_targets, std::size(clear_targets), 0.02f, 0.0f, 100.0f);

    // The red band: where the surface's light is compared with the blue's.
    const std::vector<int> red = pick(visible_targets + 2, 1, 0.02f, 0.6f, 0.7f);
    SceneBrightness out;
    // One band can serve several groups. Merging them into a sorted list without duplicates means
    // each slice is read once.
    std::vector<int> all = blue;
    for (int k : visible) all.push_back(k);
    for (int k : red) all.push_back(k);
    for (int k : clear) all.push_back(k);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.empty()) return out;

    // The order matters: blue bands first, red last. The loop below looks up a blue band's path by
    // its position in `blue`, and the red path is the last element.
    std::vector<float> path_wl;
    path_wl.reserve(blue.size() + 1);
    for (int k : blue) path_wl.push_back(bands.wl[static_cast<size_t>(k)]);
    for (int k : red) path_wl.push_back(bands.wl[static_cast<size_t>(k)]);
    const std::vector<float> path =
        blue.empty() ? std::vector<float>{} : molecular_path(run, path_wl);
    // The size test fails when there are no blue bands or the LUT call failed, since `path` is
    // then empty and has no last element to read.
    if (!red.empty() && path.size() == blue.size() + 1)
        out.red_path = static_cast<double>(path.back());

    HostRaster3d* map = host_raster3d_open_old(input);
    if (!map) host_fatal(_("Cannot open 3D raster <%s>: %s"), input, host_last_error());
    int rows = 0, cols = 0, nb = 0;
    host_raster3d_size(map, &rows, &cols, &nb);
    const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::vector<double> scratch(npix);
    std::vector<float> band(npix);
    const double d2 = sixs_earth_sun_dist2(run.geometry.doy);
    const double mu = std::cos(static_cast<double>(run.geometry.sza) * DEG2RAD);
    std::vector<double> blue_median, blue_dark, blue_dark_abs, visible_median, clear_median;
    std::vector<double> blue_median_abs, blue_path;
    std::vector<double> v;
    v.reserve(npix);
    for (int k : all) {
        extract_z_slice(map, k, rows, cols, scratch.data(), band.data());
        v.clear();
        const double e0 = sixs_E0(bands.wl[static_cast<size_t>(k)]);
        for (float x : band)
            v.push_back(apparent_reflectance(static_cast<double>(x) * scale, e0, d2, mu));
        const double median = percentile_of(v, 0.5);
        // A band without a finite value has a NaN median and is left out of every group.
        if (!std::isfinite(median)) continue;
        const auto b = std::find(blue.begin(), blue.end(), k);
        if (b != blue.end() && !path.empty()) {
            const double r = path[static_cast<size_t>(b - blue.begin())];
            // A sensor on the ground sees no path radiance: no bound there.
            if (r > 1e-3) {
                // The earlier percentile call has already reordered `v` and removed its non-finite
                // values; that does no harm, as a percentile depends only on the set of values.
                const double dark = percentile_of(v, 0.05);
                // Ratios to the molecular path: with r = 0.08, a median of 0.12 gives 1.5, and a
                // dark value of 0.06 gives 0.75, darker than the air alone. The five vectors are
                // filled together, so their medians cover the same bands.
                blue_median.push_back(median / r);
                blue_dark.push_back(dark / r);
                blue_dark_abs.push_back(dark);
                blue_median_abs.push_back(median);
                blue_path.push_back(r);
            }
        }
        if (!red.empty() && k == red[0]) out.red = median;
        if (std::find(visible.begin(), visible.end(), k) != visible.end())
            visible_median.push_back(median);
        if (std::find(clear.begin(), clear.end(), k) != clear.end()) clear_median.push_back(median);
    }
    host_raster3d_close(map);
    out.blue_median = median_of(blue_median);
    out.blue_dark = median_of(blue_dark);
    out.blue_dark_abs = median_of(blue_dark_abs);
    out.visible = median_of(visible_median);
    out.clear = median_of(clear_median);
    out.blue_median_abs = median_of(blue_median_abs);
    out.blue_path = median_of(blue_path);
    // Red is meant to be compared with blue, so without any blue path it is withdrawn; NaN makes
    // later comparisons with it false.
    if (blue_path.empty()) out.red = NAN;
    return out;
}

// Returns quietly when the measured brightness fits the unit, and otherwise ends the run, naming a
// better unit if one is found. `scale` is the factor already applied for `units`, which may be
// null or empty.
void check_radiance_plausibility(const char* input, const InputBands& bands, float scale,
                                 const char* units, const Run& run)
{
    const SceneBrightness s = measure_scene_brightness(input, bands, scale, run);
    host_verbose_message(_("Median apparent reflectance of the clear bands: %.4f"), s.clear);
    if (std::isfinite(s.blue_median))
        host_verbose_message(_("Below 500 nm the scene's median is %.2f and its darkest pixels "
                               "%.2f times the molecular path radiance"),
                             s.blue_median, s.blue_dark);
    // Besides skipping NaN, this keeps the divisor of the share positive. With blue 0.12 over a
    // path of 0.08 and red 0.10 over 0.02, the share is 0.04 / 0.08 = 0.50 and red/blue is 0.83.
    if (std::isfinite(s.red_path) && s.red > s.red_path)
        host_verbose_message(_("The surface's light above the molecular path is %.3f below 500 "
                               "nm and %.3f at 650 nm (share %.2f; red/blue %.2f)"),
                             s.blue_median_abs - s.blue_path, s.red - s.red_path,
                             (s.blue_median_abs - s.blue_path) / (s.red - s.red_path),
                             s.red / s.blue_median_abs);
    std::string why;
    // The factor 1.0 judges the radiance as already scaled; `why` is passed on to both messages
    // below.
    if (judge_radiance_scale(s, 1.0, &why) == ScaleVerdict::plausible) return;
    const std::string unit_text =
        units && *units ? std::string(units) : std::string("none; W m-2 sr-1 um-1 assumed");
    double k = 1.0;
    const std::string suggestion = suggest_radiance_unit(s, scale, &k);
    if (suggestion.empty())
        host_fatal(_("The radiance of <%s> is implausible with the unit <%s>: %s; no common "
                     "radiance unit makes it plausible: check the data and its unit"),
                   input, unit_text.c_str(), why.c_str());
    host_fatal(_("The radiance of <%s> is implausible with the unit <%s>: %s; it looks like "
                 "\"%s\" (%g times the radiance). Set the unit with 'mervane map=%s "
                 "operation=set key=radiometric_units value=\"%s\"'"),
               input, unit_text.c_str(), why.c_str(), suggestion.c_str(), k, input,
               suggestion.c_str());
}

// Opens and closes each map the run would use, so that an unreadable one is reported by its option
// name. A map given on the command line wins over the companion beside the cube, and options with
// neither are skipped.
void check_map_inputs(const CliOptions& c, const CompanionMaps& beside, const RasterGrid& grid)
{
    // A named string is needed because the pairs below hold references: a temporary in its place
    // would be gone before the loop reads it.
    const std::string none;
    const std::pair<const HostOption*, const std::string&> maps[] = {
        {c.aod_map, none},
        {c.h2o_map, none},
        {c.dem, beside.dem},
        {c.slope, beside.slope},
        {c.aspect, beside.aspect},
        {c.view_zenith, beside.view_zenith},
        {c.view_azimuth, beside.view_azimuth},
        {c.brdf_fiso, none},
        {c.brdf_fvol, none},
        {c.brdf_fgeo, none},
        {c.sun_zenith_map, beside.sun_zenith},
        {c.sun_azimuth_map, beside.sun_azimuth}};
    for (const auto& [o, companion] : maps) {
        const char* given = map_option(o, companion);
        if (!given) continue;
        std::string name = given;
        if (!host_raster2d_find(name.c_str()))
            host_fatal(_("%s= <%s> cannot be read: %s"), o->key, given, host_last_error());
        // Opening checks the size against the cube's grid.
        HostRaster2d* m = host_raster2d_open_old(name.c_str(), grid);
        if (!m) host_fatal(_("%s= <%s> cannot be read: %s"), o->key, given, host_last_error());
        host_raster2d_close(m);
    }
}

// Lists, in a single warning, the defaults that shape the result; it changes no value. The figures
// are fixed texts, not read from where the defaults are set, so a changed default has to be
// changed here too.
void warn_answer_changing_defaults(const CliOptions& c, const HyperMetadata& meta)
{
    const bool terrain = cli_given(c.slope) && cli_given(c.aspect);
    // cli_given() comes first so that strcmp() does not read the answer of an option that was not
    // given. With "none" chosen, the default AOD is not reported.
    const bool no_aerosol = cli_given(c.aerosol) && std::strcmp(c.aerosol->answer, "none") == 0;
    // Each value that neither the command line nor the metadata gives, when
    // the run uses it: what was taken and the option that sets it.
    const struct {
        bool from_default;
        const char* text;
    } values[] = {
        {!meta.has_view_zenith_deg && !cli_given(c.vza) && !cli_given(c.view_zenith),
         "view zenith 0 deg (vza= or view_zenith=)"},
        // With a view azimuth map each pixel's relative azimuth comes from
        // it and the sun azimuth.
        {!meta.has_relative_azimuth_deg && !cli_given(c.raa) && !cli_given(c.view_azimuth),
         "relative azimuth 0 deg (raa=)"},
        // The sun azimuth lights slopes and turns view azimuths into
        // relative ones; elsewhere it is not used.
        {!meta.has_sun_azimuth_deg && !cli_given(c.sun_azimuth) && !cli_given(c.sun_azimuth_map) &&
             (terrain || cli_given(c.view_azimuth)),
         "sun azimuth 180 deg (sun_azimuth= or sun_azimuth_map=)"},
        {!meta.has_sensor_altitude_km && !cli_given(c.altitude),
         "sensor altitude 1000 km (altitude=)"},
        {!meta.has_day_of_year && !cli_given(c.doy), "day of year 180 (doy=)"},
        {!meta.has_ozone_du && !cli_given(c.ozone) && !c.z->answer, "ozone 300 DU (ozone=)"},
        {!meta.has_aod_550 && !cli_given(c.aod_val) && !cli_given(c.aod_map) && !c.a->answer &&
             !c.e->answer && !no_aerosol,
         "AOD 0.1 at 550 nm (aod_val=)"},
        {!meta.has_h2o_g_cm2 && !cli_given(c.h2o_val) && !cli_given(c.h2o_map) && !c.w->answer &&
             !c.e->answer,
         "water vapour 2 g/cm2 (h2o_val=)"},
        {!meta.has_atmosphere_model && !cli_given(c.atmosphere), "atmosphere us62 (atmosphere=)"},
        {!meta.has_aerosol_model && !cli_given(c.aerosol) && !no_aerosol,
         "aerosol continental (aerosol=)"},
    };
    std::string used;
    for (const auto& v : values)
        if (v.from_default) used += std::string(used.empty() ? "" : ", ") + v.text;
    if (!used.empty())
        host_warning(_("Neither the command line nor the metadata gives these; defaults used: %s"),
                     used.c_str());
}

// Limits `value` to the range of the LUT axis and warns when that changes it: 1.4 on a grid from
// 0.05 to 1.0 becomes 1.0. The grid need not be sorted. `what` is used only as the name in the
// message.
float clamp_to_grid(const char* what, float value, const std::vector<float>& grid)
{
    // An empty grid has no limits to apply, and a NaN or infinite value is handed back as it is,
    // without a warning.
    if (grid.empty() || !std::isfinite(value)) return value;
    float lo = *std::min_element(grid.begin(), grid.end());
    float hi = *std::max_element(grid.begin(), grid.end());
    float used = std::min(std::max(value, lo), hi);
    if (used != value)
        host_warning(_("%s %.4g lies outside the LUT grid [%.4g, %.4g]; %.4g is used"), what,
                     static_cast<double>(value), static_cast<double>(lo), static_cast<double>(hi),
                     static_cast<double>(used));
    return used;
}
