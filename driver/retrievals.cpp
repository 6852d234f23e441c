// Orchestration of the scene retrievals: band picking and loading, the
// calls into the retrieval functions, the scene values and per-pixel
// products they yield, and their messages.  Runs on the driver's thread;
// the retrieval functions parallelise their own loops.
#include "driver/retrievals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/codes.h"
#include "correction/oe_invert.h"
#include "correction/retrieve.h"
#include "correction/scene_retrieval.h"
#include "host/host.h"
#include "lut/lut.h"
#include "raster/maps.h"
#include "raster/raster.h"
#include "rt/solar.h"
#include <nlohmann/json.hpp>

namespace {

constexpr int N_VIS = 4;

// Largest difference (hPa) between the O2-A and the elevation model's
// surface pressure that passes without a warning: weather moves the surface
// pressure by about this much around the standard atmosphere's.
constexpr float DEM_O2A_AGREEMENT_HPA = 15.0f;
// Targets in micrometres for the visible bands that run_joint_estimation picks and reports.
constexpr float VIS_TARGETS[N_VIS] = {0.47f, 0.55f, 0.66f, 0.87f};

// Water-vapour features: left shoulder, absorption band, right shoulder
// (nominal wavelengths, um).
constexpr float TRIPLETS[3][3] = {
    {0.70f, 0.72f, 0.74f},
    {0.865f, 0.94f, 1.04f},
    {1.10f, 1.135f, 1.175f},
};

// An open raster with its size. It is made by open_cube and must be handed to close_cube; npix is
// rows times cols, the length of one band.
struct Cube {
    HostRaster3d* map;
    int rows;
    int cols;
    int depths;
    size_t npix;
};

// `for_oe` changes the wording of the messages and nothing else.
Cube open_cube(const char* input, bool for_oe)
{
    Cube cube{};
    if (!host_raster3d_find(input)) {
        if (for_oe) host_fatal(_("Cannot find input cube <%s> for OE"), input);
        host_fatal(_("Cannot find input cube <%s> for retrieval"), input);
    }
    cube.map = host_raster3d_open_old(input);
    if (!cube.map) {
        if (for_oe) host_fatal(_("Cannot open input cube <%s> for OE"), input);
        host_fatal(_("Cannot open input cube <%s> for retrieval"), input);
    }
    host_raster3d_size(cube.map, &cube.rows, &cube.cols, &cube.depths);
    // Refusing empty cubes here lets later code cast the sizes to size_t and divide by npix
    // freely.
    if (cube.rows <= 0 || cube.cols <= 0 || cube.depths <= 0)
        host_fatal(_("Input cube <%s> is empty (%d rows x %d cols x %d bands)"), input, cube.rows,
                   cube.cols, cube.depths);
    // Both factors are widened before multiplying: 50000 x 50000 is 2.5 billion, which overflows
    // an int but is computed correctly here and then refused by the limit below. The later casts
    // of npix to int rest on that limit.
    cube.npix = static_cast<size_t>(cube.rows) * static_cast<size_t>(cube.cols);
    // The retrieval functions count pixels in 32 bits.
    if (cube.npix > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        host_fatal(_("Input cube <%s> has too many pixels for retrieval (%d rows x %d cols)"),
                   input, cube.rows, cube.cols);
    return cube;
}

void close_cube(Cube& cube, const char* input)
{
    // A null map is skipped and the pointer is cleared afterwards, so closing twice does nothing
    // the second time.
    if (cube.map && host_raster3d_close(cube.map) != 0)
        host_fatal(_("Cannot close input cube <%s>"), input);
    cube.map = nullptr;
}

// The per-pixel products are laid out as the cube's rows and columns, while
// the DEM and the quality raster go through the run's grid: the two must
// agree (no resampling is done).
void check_region_matches(const Cube& cube, const char* input, const RasterGrid& region)
{
    // A grid not marked valid is let through without a comparison.
    if (region.valid && (region.rows != cube.rows || region.cols != cube.cols))
        host_fatal(_("Current region (%d rows x %d cols) does not match input cube <%s> "
                     "(%d rows x %d cols); set the region to the cube"),
                   region.rows, region.cols, input, cube.rows, cube.cols);
}

// Band wavelength table of the cube, as the run read it.  Bands without a
// wavelength get +infinity, whose distance to any target is never the
// smallest, so they are never picked while any band has a wavelength.
// (NaN would not do: the closest-band search keeps band 0 when its
// distance is NaN, since no comparison with NaN counts as closer.)
struct BandTable {
    // Wavelengths in micrometres, indexed by band position in the raster, with one entry for each
    // depth after read_band_table.
    std::vector<float> wl;
    std::vector<float> fwhm;
    // Zero or less means the metadata listed no bands, and band_fwhm then reports no widths at
    // all.
    int n_band;
};

BandTable read_band_table(const InputCube& input_cube, int depths)
{
    BandTable t;
    t.wl = input_cube.wl;
    t.fwhm = input_cube.fwhm;
    // The resize works both ways: surplus entries are cut, and bands beyond the list get -1, which
    // the loop below turns into infinity. With 5 listed wavelengths and 7 depths, the last two
    // bands become unpickable.
    t.wl.resize(static_cast<size_t>(depths), -1.0f);
    t.fwhm.resize(static_cast<size_t>(depths), 0.0f);
    t.n_band = input_cube.listed;
    // The negated comparison also catches NaN, so zero, negative, NaN and infinite entries end up
    // as +infinity.
    for (auto& w : t.wl)
        if (!(w > 0.0f) || !std::isfinite(w)) w = std::numeric_limits<float>::infinity();
    return t;
}

// Returns the nearest band however far away it lies, and two targets can yield the same band.
// Callers that need a band really near the target, such as pick_swir_index_band and
// retrieve_quality, test the distance themselves.
int pick(const BandTable& t, float target)
{
    return find_closest_band(t.wl.data(), static_cast<int>(t.wl.size()), target);
}

// The band's wavelength in nanometres, for messages and labels.
double nm(const BandTable& t, int band)
{
    return static_cast<double>(t.wl[static_cast<size_t>(band)] * 1000.0f);
}

// Width of a picked band for the band-width correction: 0 when the
// metadata gives none.
float band_fwhm(const BandTable& t, int band)
{
    if (t.n_band <= 0) return 0.0f;
    const float w = t.fwhm[static_cast<size_t>(band)];
    // A negative or NaN width also becomes 0.
    return w > 0.0f ? w : 0.0f;
}

// The picked band as the retrievals see it: its own wavelength and width.
SensorBand sensor_band(const BandTable& t, int band)
{
    return {t.wl[static_cast<size_t>(band)], band_fwhm(t, band)};
}

// The run's atmosphere with the scene state known so far.
RetrievalContext retrieval_context(const LutConfig& config, const SceneState& state, int32_t doy,
                                   const RetrievalRequest& request)
{
    // Each retrieval gets a fresh context, which is how a value found by one reaches the next. The
    // context is a snapshot: changing `state` during a retrieval does not alter it.
    RetrievalContext ctx{};
    ctx.spectra.absorption = request.absorption;
    ctx.spectra.solar = request.solar;
    ctx.spectra.gases = request.gases;
    // A shallow copy: the array pointers inside still refer to the caller's configuration, so the
    // context must not outlive it. Ozone and pressure are then replaced by the scene's own values.
    ctx.base = config;
    ctx.base.ozone_du = state.ozone_du;
    ctx.base.surface_pressure = state.surface_pressure;
    // The scene AOD and water vapour travel beside the base configuration, whose aod and h2o
    // members are pointers to grids.
    ctx.aod = state.aod;
    ctx.h2o = state.h2o;
    ctx.doy = doy;
    return ctx;
}

// nb radiance bands of npix floats each, loaded through the cube helpers.
struct Bands {
    // Element i belongs to entry i of the list given to load_bands, not to band i of the cube.
    // Pointers taken from it die with this object, so callers use them inside the same block.
    std::vector<std::vector<float>> data;
    const float* operator[](size_t i) const { return data[i].data(); }
};

Bands load_bands(const Cube& cube, const std::vector<int>& list, float radiance_scale)
{
    Bands b;
    // The outer vector gets its full size before any address is taken; growing it band by band
    // would move things around while `out` is being filled.
    b.data.resize(list.size());
    std::vector<float*> out(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        b.data[i].resize(cube.npix);
        out[i] = b.data[i].data();
    }
    load_bands_from_cube(cube.map, list.data(), static_cast<int>(list.size()), cube.rows, cube.cols,
                         radiance_scale, out.data());
    return b;
}

float mean_or(const double sum, long long count, float none)
{
    // With a zero count the caller's `none` is returned, which avoids a division by zero; the
    // messages below use -1 for it.
    return count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : none;
}

// Sum and count of the values that are not NaN.
struct Total {
    double sum = 0.0;
    long long count = 0;
};

Total total_of_numbers(const std::vector<float>& values)
{
    Total t;
    for (float v : values) {
        // One NaN in the sum would turn the whole total into NaN.
        if (!std::isnan(v)) {
            t.sum += v;
            t.count++;
        }
    }
    return t;
}

float percent(long long count, size_t npix)
{
    return 100.0f * static_cast<float>(count) / static_cast<float>(npix);
}

void retrieve_ozone(const Cube& cube, const BandTable& t, float radiance_scale,
                    const RetrievalContext& ctx, SceneState& state)
{
    // The order is fixed: the same positions index the sensor bands and the loaded radiances.
    const std::vector<int> list = {pick(t, 0.54f), pick(t, 0.60f), pick(t, 0.68f)};
    host_message(_("Retrieving O3 from bands %.0f/%.0f/%.0f nm..."), nm(t, list[0]), nm(t, list[1]),
                 nm(t, list[2]));
    const SensorBand bands[3] = {sensor_band(t, list[0]), sensor_band(t, list[1]),
                                 sensor_band(t, list[2])};
    OzoneResult r;
    {
        // The inner block frees the three bands as soon as the retrieval is done.
        const Bands b = load_bands(cube, list, radiance_scale);
        r = retrieve_o3_band_curvature(ctx, bands, b[0], b[1], b[2], static_cast<int>(cube.npix));
    }
    // A failed call and an undetermined result are treated alike: the scene keeps its ozone value.
    // The messages differ because a value of 0 or less stands for the atmosphere's own column.
    if (r.rc != 0 || !r.determined) {
        if (state.ozone_du > 0.0f)
            host_warning(_("O3 not determined from the Chappuis band (%lld usable pixels); "
                           "keeping %.1f DU"),
                         r.n_used, static_cast<double>(state.ozone_du));
        else
            host_warning(_("O3 not determined from the Chappuis band (%lld usable pixels); "
                           "keeping the atmosphere's default column"),
                         r.n_used);
        return;
    }
    host_message(_("O3 retrieved: %.1f DU (scene mean, Chappuis band)"), static_cast<double>(r.du));
    state.ozone_du = r.du;
}

void retrieve_water_vapour(const Cube& cube, const BandTable& t, float radiance_scale,
                           const RetrievalContext& ctx, SceneState& state, SceneProducts& products)
{
    std::vector<int> list;
    // Nine bands in a flat list: entry 3 * s + k is position k of feature s. For s = 1 and k = 1
    // that is entry 4, the band nearest 0.94 um.
    for (const auto& tr : TRIPLETS)
        for (float w : tr) list.push_back(pick(t, w));
    host_message(_("Retrieving H2O from triplets %.0f/%.0f/%.0f, %.0f/%.0f/%.0f, "
                   "%.0f/%.0f/%.0f nm..."),
                 nm(t, list[0]), nm(t, list[1]), nm(t, list[2]), nm(t, list[3]), nm(t, list[4]),
                 nm(t, list[5]), nm(t, list[6]), nm(t, list[7]), nm(t, list[8]));
    const int n = static_cast<int>(cube.npix);
    AbsorptionFeature features[3];
    for (size_t s = 0; s < 3; s++)
        features[s] = {sensor_band(t, list[3 * s]), sensor_band(t, list[3 * s + 1]),
                       sensor_band(t, list[3 * s + 2])};
    // One plane per feature for its own estimates, apart from the consensus kept in the products.
    std::vector<std::vector<float>> wvc(3, std::vector<float>(cube.npix));
    long long at_end[3] = {0, 0, 0};
    products.h2o_pixels.assign(cube.npix, 0.0f);
    int rc;
    {
        const Bands b = load_bands(cube, list, radiance_scale);
        std::vector<const float*> L;
        for (size_t i = 0; i < list.size(); i++) L.push_back(b[i]);
        float* out[3] = {wvc[0].data(), wvc[1].data(), wvc[2].data()};
        rc = retrieve_h2o_band_ratio(ctx, features, 3, L.data(), n, out, products.h2o_pixels.data(),
                                     at_end);
    }
    double sum[3] = {0.0, 0.0, 0.0};
    long long count[3] = {0, 0, 0};
    // The return code sits in the loop condition, so after a failure the sums and counts stay 0
    // and the message reports -1 for each feature.
    for (size_t i = 0; rc == 0 && i < cube.npix; i++) {
        for (int s = 0; s < 3; s++) {
            // Pixels without an estimate for this feature are left out, so the three means may
            // cover different pixels.
            if (std::isfinite(wvc[s][i])) {
                sum[s] += wvc[s][i];
                count[s]++;
            }
        }
    }
    // Gives back the three planes as soon as their sums are taken.
    wvc.clear();
    // A feature at the end of its axis on a pixel is out of that pixel's
    // consensus: name it, and record every feature's own estimate.
    nlohmann::ordered_json features_json = nlohmann::ordered_json::object();
    for (int s = 0; rc == 0 && s < 3; s++) {
        const double band_nm = static_cast<double>(nm(t, list[3 * static_cast<size_t>(s) + 1]));
        // The share of the feature's own valid pixels, not of the scene: 25 at the end out of 100
        // valid gives 0.25, shown as 25%.
        const double share = count[s] > 0 ? double(at_end[s]) / double(count[s]) : 0.0;
        char key[32];
        // Labelled with the wavelength of the band actually picked, which can differ from the
        // nominal one in TRIPLETS.
        std::snprintf(key, sizeof key, "%.0f nm", band_nm);
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        // A feature without valid pixels gets a JSON null, so that it cannot be mistaken for a
        // measured 0.
        f["h2o_g_cm2"] = count[s] > 0 ? nlohmann::ordered_json(sum[s] / double(count[s]))
                                      : nlohmann::ordered_json();
        f["pixels"] = count[s];
        f["at_axis_end"] = share;
        // True when at least one valid pixel lies off the end of the axis.
        f["in_consensus"] = count[s] > at_end[s];
        features_json[key] = f;
        if (at_end[s] > 0)
            host_warning(_("H2O feature %.0f nm: its estimate sits at the end of the water axis "
                           "(%.2f-%.2f g/cm²) on %.0f%% of its pixels, which leave it out of "
                           "the consensus"),
                         band_nm, static_cast<double>(H2O_AXIS.front()),
                         static_cast<double>(H2O_AXIS.back()), 100.0 * share);
    }
    if (rc == 0) products.h2o_features = features_json.dump();
    // Pixels without an estimate (dark or saturated shoulders) take the mean
    // of the others.
    const FillResult fill =
        rc == 0 ? fill_missing_with_mean(products.h2o_pixels.data(), n) : FillResult{0.0, 0};
    // Multiplying by the count and dividing again gives the mean back; the detour through mean_or
    // supplies -1 when nothing was filled.
    const float mean_c = mean_or(fill.mean * static_cast<double>(fill.count), fill.count, -1.0f);
    host_message(_("H2O retrieved:  720nm=%.2f  940nm=%.2f  1135nm=%.2f  consensus=%.2f "
                   "g/cm² (%.0f%% valid pixels)"),
                 static_cast<double>(mean_or(sum[0], count[0], -1.0f)),
                 static_cast<double>(mean_or(sum[1], count[1], -1.0f)),
                 static_cast<double>(mean_or(sum[2], count[2], -1.0f)), static_cast<double>(mean_c),
                 static_cast<double>(percent(fill.count, cube.npix)));
    // The count is 0 both when the retrieval failed and when no pixel was usable. The scene value
    // and its source then stay as they were, and the map is emptied so that its zeros do not pass
    // for estimates.
    if (fill.count > 0) {
        state.h2o = mean_c;
        state.h2o_source = SOURCE_RETRIEVED;
    } else {
        host_warning(_("No pixel gives a water-vapour estimate; keeping %.2f g/cm²"),
                     static_cast<double>(state.h2o));
        products.h2o_pixels.clear();
    }
}

// The band for the short-wave vegetation index of the dark-target relations:
// the one nearest 1.24 um, else the one nearest 1.6 um, when within
// SWIR_INDEX_REACH of it; -1 when the cube has neither.
constexpr float SWIR_INDEX_REACH = 0.05f;
int pick_swir_index_band(const BandTable& t)
{
    // 1.24 um is tried first. A nearest band at 1.28 is accepted, being 0.04 away; one at 1.30 is
    // not, and the search moves on to 1.6. Bands without a wavelength fail through their infinite
    // distance.
    for (float target : {1.24f, 1.6f}) {
        const int b = pick(t, target);
        if (std::fabs(t.wl[static_cast<size_t>(b)] - target) <= SWIR_INDEX_REACH) return b;
    }
    return -1;
}

void retrieve_aerosol(const Cube& cube, const BandTable& t, const RetrievalRequest& request,
                      float radiance_scale, const RetrievalContext& ctx, SceneState& state,
                      SceneProducts& products)
{
    // Positions 0 to 3 are passed to the retrieval as b[0] to b[3], so the order must not change.
    std::vector<int> list = {pick(t, 0.47f), pick(t, 0.66f), pick(t, 0.86f), pick(t, 2.13f)};
    host_message(_("Retrieving AOD (DDV) from bands %.0f/%.0f/%.0f/%.0f nm..."), nm(t, list[0]),
                 nm(t, list[1]), nm(t, list[2]), nm(t, list[3]));
    const int swir = pick_swir_index_band(t);
    if (swir >= 0) {
        host_message(_("Short-wave vegetation index of the dark-target relations from bands "
                       "%.0f/%.0f nm"),
                     nm(t, swir), nm(t, list[3]));
        // Appended last, so it becomes b[4]. That element exists only in this case, and the call
        // below tests the same condition before using it.
        list.push_back(swir);
    } else {
        host_warning(_("No band near 1240 or 1600 nm for the short-wave vegetation index of "
                       "the dark-target relations; assuming a mid value of %.2f"),
                     static_cast<double>(DARK_TARGET_DEFAULT_NDVI_SWIR));
    }
    std::vector<SensorBand> bands;
    for (int b : list) bands.push_back(sensor_band(t, b));
    const int n = static_cast<int>(cube.npix);
    DarkTargetResult r;
    products.aod_pixels.assign(cube.npix, 0.0f);
    {
        const Bands b = load_bands(cube, list, radiance_scale);
        r = retrieve_aod_dark_target(ctx, bands.data(), b[0], b[1], b[2], b[3], n,
                                     products.aod_pixels.data(), swir >= 0 ? b[4] : nullptr);
    }
    // Tested before the gaps are filled, because too few dark pixels give no mean worth spreading
    // over the scene.
    if (r.rc != 0 || r.n_dark < MIN_DARK_PIXELS) {
        host_warning(_("Too few dark-vegetation pixels for the AOD (%lld, at least %lld needed); "
                       "keeping AOD %.3f"),
                     r.rc != 0 ? 0LL : r.n_dark, MIN_DARK_PIXELS, static_cast<double>(state.aod));
        // The retrieval ran and the cube told nothing: the value is its prior.
        state.aod_source = SOURCE_PRIOR;
        // An empty map shows that no per-pixel AOD is available; the scene value serves alone.
        products.aod_pixels.clear();
        return;
    }
    // Pixels that are not dark vegetation take the scene value.
    const FillResult fill = fill_missing_with_mean(products.aod_pixels.data(), n);
    state.aod = static_cast<float>(fill.mean);
    state.aod_source = SOURCE_RETRIEVED;
    host_message(_("AOD retrieved (DDV): %.3f scene mean at 550 nm"),
                 static_cast<double>(state.aod));
    // A pixel at the axis' first node is one whose blue is darker than the
    // relations allow even without aerosol: its AOD is a bound, not a value.
    if (r.n_at_lower_bound == r.n_dark) {
        host_warning(_("Every dark-vegetation pixel (%lld) gives the lowest AOD of the retrieval "
                       "grid (%.3f): the aerosol is below what the dark-target relations "
                       "resolve, or the canopy is darker in the blue than they predict; the "
                       "value is a lower bound"),
                     r.n_dark, static_cast<double>(AOD_AXIS.front()));
        // Replaces SOURCE_RETRIEVED set above, so later users can tell a bound from a measured
        // value.
        state.aod_source = SOURCE_LOWER_BOUND;
    } else if (2 * r.n_at_lower_bound >= r.n_dark) {
        // Doubling the count avoids integer division: 5 of 10 pixels bring the warning, 4 of 10 do
        // not. The source stays SOURCE_RETRIEVED.
        host_warning(_("%lld of %lld dark-vegetation pixels give the lowest AOD of the retrieval "
                       "grid (%.3f): the scene mean may be too high or too low by their share"),
                     r.n_at_lower_bound, r.n_dark, static_cast<double>(AOD_AXIS.front()));
    }

    const int patch = request.maiac_patch;
    // A patch size of 1 or less switches the step off.
    if (patch > 1) {
        host_message(_("MAIAC patch regularization (patch_sz=%d px)..."), patch);
        // Works in place on the map whose gaps were filled above, so the scene mean has to be
        // taken again afterwards.
        retrieve_aod_maiac(products.aod_pixels.data(), cube.rows, cube.cols, patch);
        double sum = 0.0;
        long long count = 0;
        for (float v : products.aod_pixels) {
            // Negative values are left out of the mean along with NaN.
            if (!std::isnan(v) && !(v < 0.0f)) {
                sum += v;
                count++;
            }
        }
        // Without a usable pixel the mean from before the patch step stands.
        if (count > 0) {
            state.aod = mean_or(sum, count, state.aod);
            host_message(_("AOD after MAIAC patch: %.3f scene mean"),
                         static_cast<double>(state.aod));
        }
    }
}

void retrieve_pressure(const Cube& cube, const BandTable& t, float radiance_scale,
                       const RetrievalContext& ctx, SceneState& state, SceneProducts& products)
{
    // These three serve the message and are the fallback when the window below is not usable.
    const std::vector<int> picks = {pick(t, 0.74f), pick(t, 0.76f), pick(t, 0.78f)};
    host_message(_("Retrieving surface pressure (O₂-A) from bands %.0f/%.0f/%.0f nm..."),
                 nm(t, picks[0]), nm(t, picks[1]), nm(t, picks[2]));
    // Every band of the window takes part, so that the continuum can follow
    // a curved surface (the red edge); a cube with fewer bands there gives
    // the three picked ones.
    std::vector<int> list;
    for (int b = 0; b < static_cast<int>(t.wl.size()); b++) {
        const float w = t.wl[static_cast<size_t>(b)];
        // Both ends are included, with a margin of 1e-6 um so that float rounding does not drop a
        // band lying exactly on a limit. An infinite wavelength fails the upper test.
        if (w >= O2A_WL_MIN - 1e-6f && w <= O2A_WL_MAX + 1e-6f) list.push_back(b);
    }
    // The cube's bands need not be in wavelength order. The sort is stable, so of two bands with
    // the same wavelength the one with the lower index stays first.
    std::stable_sort(list.begin(), list.end(), [&](int a, int b) {
        return t.wl[static_cast<size_t>(a)] < t.wl[static_cast<size_t>(b)];
    });
    // std::unique drops neighbours only, which is why the sort comes first. If bands 12 and 15
    // share a wavelength, band 12 is kept.
    list.erase(std::unique(list.begin(), list.end(),
                           [&](int a, int b) {
                               return t.wl[static_cast<size_t>(a)] == t.wl[static_cast<size_t>(b)];
                           }),
               list.end());
    // Fewer than 3 bands or more than 64 fall back to the three picks.
    if (list.size() < 3 || list.size() > 64) list = picks;
    std::vector<SensorBand> bands;
    bands.reserve(list.size());
    // Built from the final list, so that bands, radiances and the count passed below stay in step.
    for (int b : list) bands.push_back(sensor_band(t, b));
    const int n = static_cast<int>(cube.npix);
    long long clamped = 0;
    int rc;
    products.pressure_pixels.assign(cube.npix, 0.0f);
    {
        const Bands b = load_bands(cube, list, radiance_scale);
        std::vector<const float*> L;
        for (size_t i = 0; i < list.size(); i++) L.push_back(b[i]);
        rc = retrieve_pressure_o2a_band(ctx, bands.data(), static_cast<int>(bands.size()), L.data(),
                                        n, products.pressure_pixels.data(), &clamped);
    }
    // Limited pixels keep their place in the map and in the scene mean; the warning just reports
    // how many there are.
    if (rc == 0 && clamped > 0)
        host_warning(_("O₂-A surface pressure of %lld pixels limited to %.0f-%.0f hPa"), clamped,
                     static_cast<double>(O2A_P_MIN), static_cast<double>(O2A_P_MAX));
    // Pixels without an estimate (dark, or a red edge under the shoulders)
    // take the mean of the others.
    const FillResult fill =
        rc == 0 ? fill_missing_with_mean(products.pressure_pixels.data(), n) : FillResult{0.0, 0};
    // Zero after a failed call as well as when no pixel was usable, so both cases end in the
    // branch that keeps the earlier pressure.
    if (fill.count > 0) {
        const float o2a = static_cast<float>(fill.mean);
        host_message(_("O₂-A surface pressure: %.1f hPa (scene mean)"), static_cast<double>(o2a));
        // The O2-A pressure is measured in the scene, weather included; the
        // elevation model's is the standard atmosphere's at the mean height.
        if (state.pressure_source == SOURCE_DEM &&
            std::fabs(o2a - state.surface_pressure) > DEM_O2A_AGREEMENT_HPA)
            host_warning(_("The O₂-A surface pressure (%.1f hPa) and the DEM's (%.1f hPa) differ "
                           "by more than %.0f hPa; the O₂-A pressure is used"),
                         static_cast<double>(o2a), static_cast<double>(state.surface_pressure),
                         static_cast<double>(DEM_O2A_AGREEMENT_HPA));
        // Assigned after the comparison above, which still needs the elevation model's value in
        // `state`.
        state.surface_pressure = o2a;
        state.pressure_source = SOURCE_RETRIEVED;
    } else {
        if (state.pressure_source == SOURCE_DEM)
            host_warning(_("No pixel gives an O₂-A surface pressure; keeping the DEM's %.1f hPa"),
                         static_cast<double>(state.surface_pressure));
        else
            host_warning(
                "%s", _("No pixel gives an O₂-A surface pressure; keeping the surface pressure"));
        // Cleared so that the initial zeros are not taken for pressures.
        products.pressure_pixels.clear();
    }
}

// The atmosphere's terms at the quality mask's wavelengths for the scene
// state; the molecular layer alone when the radiative transfer fails.
QualityTerms quality_terms(const RetrievalContext& ctx, const QualityGeometry& geometry)
{
    const float wl[4] = {0.47f, 0.66f, 0.86f, 1.6f};
    // Locals whose addresses go into the configuration below; they must live until
    // korvex_compute_lut returns. A negative AOD is raised to 0.
    const float aod = std::max(ctx.aod, 0.0f), h2o = ctx.h2o;
    // A copy, so pointing it at these small grids leaves the run's configuration unchanged. One
    // AOD and one water-vapour node give a single value per wavelength.
    LutConfig c = ctx.base;
    c.wl = wl;
    c.n_wl = 4;
    c.aod = &aod;
    c.n_aod = 1;
    c.h2o = &h2o;
    c.n_h2o = 1;
    c.polarized = 0;
    QualityTerms q{};
    LutArrays a{};
    // The output pointers lead into `q`, so the computation fills the returned struct directly.
    a.R_atm = q.R_atm;
    a.T_down = q.T_down;
    a.T_up = q.T_up;
    a.s_alb = q.s_alb;
    a.T_down_dir = q.T_dir;
    // Whatever was written to `q` is dropped on failure, and the fallback depends on the geometry
    // alone.
    if (korvex_compute_lut(&c, &a) != 0) return quality_rayleigh_terms(geometry);
    return q;
}

void retrieve_quality(const Cube& cube, const BandTable& t, const char* input, float radiance_scale,
                      int32_t doy, float sza, float vza, float raa, float pressure,
                      const RetrievalContext& ctx, SceneProducts& products)
{
    std::vector<int> list = {pick(t, 0.47f), pick(t, 0.66f), pick(t, 0.86f)};
    const int swir = pick(t, 1.6f);
    const float swir_wl = t.wl[static_cast<size_t>(swir)];
    // pick returns some band even when none is near, so the window decides whether it counts. When
    // it does not, the list has three entries and b[3] must not be touched; the call below passes
    // null instead.
    const bool have_swir = swir_wl > 1.55f && swir_wl < 1.65f;
    if (have_swir) list.push_back(swir);

    host_message(_("Computing quality bitmask (cloud/shadow/water/snow)..."));
    {
        const Bands b = load_bands(cube, list, radiance_scale);
        products.quality.assign(cube.npix, 0);
        // Takes the pressure given by the caller, which run_retrieval_block reads after its own
        // pressure retrieval.
        const QualityGeometry geometry{sza, vza, raa, pressure};
        retrieve_quality_mask_terms(b[0], b[1], b[2], have_swir ? b[3] : nullptr,
                                    static_cast<int>(cube.npix), doy, geometry,
                                    quality_terms(ctx, geometry), products.quality.data());
    }

    // No-data: null in every band (zero or negative radiance counts as data).
    // The pass reads the bands once each, so the raster library's block
    // cache is held to a few bands; it stops once every pixel has data.
    products.nodata_mask.assign(cube.npix, 1);
    std::vector<double> band(cube.npix);
    // The larger of 32 MiB and four bands of doubles. For 1000 x 1000 pixels four bands are
    // 32,000,000 bytes, so 32 MiB (33,554,432) applies; for 2000 x 2000 the 128,000,000 bytes do.
    // The previous setting is returned and put back after the loop.
    const int64_t cache_before = host_bound_raster_cache(
        std::max<int64_t>(int64_t{32} << 20, 4 * static_cast<int64_t>(cube.npix) * 8));
    // Counts the pixels still marked, which lets the loop stop early. A scene with data everywhere
    // in its first band reads that band alone.
    size_t still_null = cube.npix;
    for (int z = 0; z < cube.depths && still_null > 0; z++) {
        if (host_raster3d_read_block(cube.map, 0, 0, z, cube.cols, cube.rows, 1, band.data()) != 0)
            host_fatal(_("Cannot read band %d of input cube <%s>: %s"), z, input,
                       host_last_error());
        // A pixel is cleared and counted once: the mask test keeps later bands from lowering the
        // counter again.
        for (size_t i = 0; i < cube.npix; i++)
            if (!std::isnan(band[i]) && products.nodata_mask[i]) {
                products.nodata_mask[i] = 0;
                --still_null;
            }
    }
    host_restore_raster_cache(cache_before);

    // A pixel can carry several bits and is then counted under each, so the four percentages may
    // add up to more than 100.
    long long n_bit[4] = {0, 0, 0, 0};
    for (uint8_t q : products.quality)
        for (int bit = 0; bit < 4; bit++)
            if (q & (1u << bit)) n_bit[bit]++;
    host_message(_("Quality mask: cloud=%.1f%% shadow=%.1f%% water=%.1f%% snow=%.1f%%"),
                 static_cast<double>(percent(n_bit[0], cube.npix)),
                 static_cast<double>(percent(n_bit[1], cube.npix)),
                 static_cast<double>(percent(n_bit[2], cube.npix)),
                 static_cast<double>(percent(n_bit[3], cube.npix)));
}

}  // namespace

// Works on a copy of the incoming state and returns it, while the maps go directly into
// `products`. Without an input path or a request it returns the state unchanged and opens nothing.
SceneState run_retrieval_block(const InputCube& input_cube, const RetrievalRequest& request,
                               int32_t doy, float sza, float vza, const LutConfig& config,
                               const SceneState& state_in, SceneProducts& products)
{
    const char* input = input_cube.path;
    const float radiance_scale = input_cube.radiance_scale;
    SceneState state = state_in;
    // The geometry reaches the retrievals through the LUT request.
    (void)vza;
    if (!input || !*input) return state;
    // A request for the joint estimation alone passes this test: the cube is opened, checked and
    // closed again, and none of the retrievals below runs.
    if (!(request.aod || request.h2o || request.ozone || request.pressure || request.quality ||
          request.joint))
        return state;

    Cube cube = open_cube(input, false);
    // Ozone is missing from this list because it yields a scene value and no map, so the region
    // does not matter for it.
    if (request.h2o || request.aod || request.pressure || request.quality)
        check_region_matches(cube, input, request.grid);
    {
        const BandTable t = read_band_table(input_cube, cube.depths);
        // Each retrieval inverts through the run's atmosphere with the scene
        // state known when it starts.  The surface pressure comes first: the
        // ozone, water-vapour and aerosol retrievals work at it.
        if (request.pressure)
            retrieve_pressure(cube, t, radiance_scale,
                              retrieval_context(config, state, doy, request), state, products);
        if (request.ozone)
            retrieve_ozone(cube, t, radiance_scale, retrieval_context(config, state, doy, request),
                           state);
        if (request.h2o)
            retrieve_water_vapour(cube, t, radiance_scale,
                                  retrieval_context(config, state, doy, request), state, products);
        // Runs after the water vapour, so its context holds the retrieved column when there is
        // one.
        if (request.aod)
            retrieve_aerosol(cube, t, request, radiance_scale,
                             retrieval_context(config, state, doy, request), state, products);
        // Comes last so that the mask is computed with the final pressure, water vapour and AOD of
        // this block.
        if (request.quality)
            retrieve_quality(cube, t, input, radiance_scale, doy, sza, vza, config.raa,
                             state.surface_pressure, retrieval_context(config, state, doy, request),
                             products);
    }
    close_cube(cube, input);
    return state;
}

SceneState run_dem_step(const char* dem, const RasterGrid& grid, const SceneState& state_in)
{
    SceneState state = state_in;
    if (!dem || !*dem) return state;
    // Missing elevations are asked for as NaN, which total_of_numbers leaves out of the mean.
    const std::vector<float> elev =
        load_raster2d(dem, grid, grid.rows, grid.cols, std::numeric_limits<float>::quiet_NaN());
    const Total total = total_of_numbers(elev);
    if (total.count > 0) {
        const float mean = mean_or(total.sum, total.count, 0.0f);
        // One pressure for the whole scene, taken at the mean elevation; it is not the mean of
        // per-pixel pressures.
        state.surface_pressure = retrieve_pressure_isa(mean);
        // retrieve_pressure tests for this source when it compares its result, so that comparison
        // happens only if this step ran earlier.
        state.pressure_source = SOURCE_DEM;
        host_message(_("Surface pressure from DEM: %.1f hPa (mean elev %.0f m)"),
                     static_cast<double>(state.surface_pressure), static_cast<double>(mean));
    } else {
        host_warning(_("DEM <%s> has no valid pixels; using standard atmosphere"), dem);
    }
    return state;
}

SceneState run_joint_estimation(const InputCube& input_cube, const RetrievalRequest& request,
                                int32_t doy, float sza, float vza, const LutConfig& config,
                                const LutArrays& arrays, const SceneState& state_in,
                                SceneProducts& products)
{
    const char* input = input_cube.path;
    const float radiance_scale = input_cube.radiance_scale;
    SceneState state = state_in;
    // The geometry reaches the estimation through the LUT request, and its
    // forward model is computed for the bands themselves.
    (void)sza;
    (void)vza;
    (void)arrays;
    // Returns before the cube is opened when the joint estimation was not asked for.
    if (!input || !*input || !request.joint) return state;

    Cube cube = open_cube(input, true);
    // Unconditional here, since the estimation produces AOD and water-vapour maps.
    check_region_matches(cube, input, request.grid);
    std::vector<int> vis(N_VIS);
    std::vector<int> wv(3);
    SensorBand bands[OE_NB];
    std::vector<int> list;
    {
        const BandTable t = read_band_table(input_cube, cube.depths);
        // Of these four, vis[0] and vis[2] enter the band list below; vis[1] and vis[3] appear in
        // the message alone.
        for (int v = 0; v < N_VIS; v++) vis[static_cast<size_t>(v)] = pick(t, VIS_TARGETS[v]);
        wv = {pick(t, 0.865f), pick(t, 0.94f), pick(t, 1.04f)};
        host_message(_("OE retrieval: VIS bands %.0f/%.0f/%.0f/%.0f nm; H2O bands "
                       "%.0f/%.0f/%.0f nm..."),
                     nm(t, vis[0]), nm(t, vis[1]), nm(t, vis[2]), nm(t, vis[3]), nm(t, wv[0]),
                     nm(t, wv[1]), nm(t, wv[2]));
        // The aerosol comes from the dark-vegetation surface ratios, so the
        // estimation also reads the 2.13 um band; the 1135 nm water feature
        // joins the 940 nm one.
        list = {vis[0],         vis[2],         wv[0],           wv[1],          wv[2],
                pick(t, 2.13f), pick(t, 1.10f), pick(t, 1.135f), pick(t, 1.175f)};
        // Copies wavelength and width out of the table, which ends with this block. The list must
        // hold at least OE_NB entries.
        for (int b = 0; b < OE_NB; b++) bands[b] = sensor_band(t, list[static_cast<size_t>(b)]);
    }
    const size_t npix = cube.npix;
    OeModel model;
    // Built before the radiances are loaded, so a failure here ends the run without reading them.
    const int rc = build_oe_model(retrieval_context(config, state, doy, request), bands, model);
    if (rc != 0)
        host_fatal(_("Cannot compute the radiative transfer of the OE retrieval (code %d)"), rc);
    products.aod_pixels.assign(npix, 0.0f);
    products.h2o_pixels.assign(npix, 0.0f);
    // Starts as NaN, so a pixel that gets no spread is not counted as measured further down.
    std::vector<float> h2o_sd(npix, std::numeric_limits<float>::quiet_NaN());
    long long n_dark = 0;
    {
        const Bands b = load_bands(cube, list, radiance_scale);
        const float* L[OE_NB];
        // Same order as `bands`, on which the model was built; changing one without the other
        // would mix up wavelengths and radiances.
        for (int i = 0; i < OE_NB; i++) L[i] = b[static_cast<size_t>(i)];
        OeSettings s{};
        // The scene state supplies the priors, so values found by earlier steps steer this
        // estimation.
        s.aod_prior = state.aod;
        s.h2o_prior = state.h2o;
        s.sigma_aod = request.oe_sigma_aod;
        s.sigma_h2o = request.oe_sigma_h2o;
        // Scatter of the summed dark-vegetation ratio departures.
        s.sigma_surface = 0.003f;
        n_dark =
            oe_retrieve_aod_h2o(model, L, static_cast<int>(npix), s, products.aod_pixels.data(),
                                products.h2o_pixels.data(), nullptr, h2o_sd.data());
    }
    // The radiances are in memory and used by now; the statistics below need just the product
    // maps.
    close_cube(cube, input);

    double sum_a = 0.0, sum_w = 0.0;
    long long count = 0;
    for (size_t i = 0; i < npix; i++) {
        const float a = products.aod_pixels[i], w = products.h2o_pixels[i];
        // Both values must be present, so that the two scene means cover the same pixels.
        if (!std::isnan(a) && !std::isnan(w)) {
            sum_a += a;
            sum_w += w;
            count++;
        }
    }
    // A pixel's water vapour is measured when its posterior spread is well
    // inside the prior's; its AOD when dark vegetation constrained it.
    long long n_wet = 0;
    // With a prior sigma of 1.0, a spread of 0.4 counts as measured and 0.5 does not, as the
    // comparison is strict.
    for (float sd : h2o_sd)
        if (std::isfinite(sd) && sd < 0.5f * request.oe_sigma_h2o) n_wet++;
    const bool aod_measured = n_dark >= MIN_DARK_PIXELS;
    const bool h2o_measured = n_wet >= MIN_DARK_PIXELS;
    // The two sources are decided separately, so one quantity may be marked as retrieved while the
    // other stays a prior.
    state.aod_source = aod_measured ? SOURCE_RETRIEVED : SOURCE_PRIOR;
    state.h2o_source = h2o_measured ? SOURCE_RETRIEVED : SOURCE_PRIOR;
    // Without a single complete pixel, the priors in `state` remain as the scene values.
    if (count > 0) {
        state.aod = static_cast<float>(sum_a / static_cast<double>(count));
        state.h2o = static_cast<float>(sum_w / static_cast<double>(count));
        host_message(_("OE retrieval complete: AOD=%.3f H₂O=%.2f g/cm² (scene means)"),
                     static_cast<double>(state.aod), static_cast<double>(state.h2o));
    }
    if (!aod_measured)
        host_warning(_("OE retrieval: no dark vegetation constrains the aerosol (%lld pixels, at "
                       "least %lld needed); the AOD is the prior %.3f"),
                     n_dark, MIN_DARK_PIXELS, static_cast<double>(state.aod));
    if (!h2o_measured)
        host_warning(_("OE retrieval: the water-vapour bands tell nothing over this surface (%lld "
                       "pixels measured, at least %lld needed); the water vapour is the prior "
                       "%.2f g/cm²"),
                     n_wet, MIN_DARK_PIXELS, static_cast<double>(state.h2o));
    return state;
}

void write_quality_raster(const char* quality, const RasterGrid& region,
                          const SceneProducts& products)
{
    // Without a map name or a computed mask there is nothing to write, and this is not an error.
    if (!quality || !*quality || products.quality.empty()) return;
    host_message(_("Writing quality bitmask to <%s>..."), quality);
    const size_t npix = static_cast<size_t>(region.rows) * static_cast<size_t>(region.cols);
    // The loops below index the mask by the region's size, so a mismatch has to stop here. It also
    // comes before the new map is created.
    if (!region.valid || npix != products.quality.size() ||
        (!products.nodata_mask.empty() && products.nodata_mask.size() != npix))
        host_fatal(_("Current region (%d rows x %d cols) does not match the quality bitmask "
                     "(%zu pixels) for <%s>"),
                   region.rows, region.cols, products.quality.size(), quality);

    HostRaster2d* map = host_raster2d_open_new(quality, HOST_INT32, region);
    if (!map) host_fatal(_("Cannot create raster map <%s>: %s"), quality, host_last_error());
    std::vector<int32_t> row(static_cast<size_t>(region.cols));
    // An empty mask means that no pixel is turned into no-data.
    const bool have_mask = !products.nodata_mask.empty();
    for (int r = 0; r < region.rows; r++) {
        // Row-major position of the row's first pixel: with 100 columns, row 2 and column 5 give
        // index 205.
        const size_t base = static_cast<size_t>(r) * static_cast<size_t>(region.cols);
        for (int c = 0; c < region.cols; c++) {
            const size_t i = base + static_cast<size_t>(c);
            // Keeps pixels without data apart from those with value 0, which have data and no bit
            // set.
            row[static_cast<size_t>(c)] =
                have_mask && products.nodata_mask[i] == 1 ? HOST_INT32_NODATA : products.quality[i];
        }
        if (host_raster2d_write_row_i(map, row.data()) != 0)
            host_fatal(_("Cannot write row %d of raster map <%s>: %s"), r, quality,
                       host_last_error());
    }

    std::vector<std::pair<int, std::string>> labels;
    labels.reserve(16);
    // One label for each combination of the four bits. Value 5 sets bits 0 and 2, that is cloud
    // and water.
    for (int v = 0; v < 16; v++) labels.emplace_back(v, quality_labels[v]);
    if (host_raster2d_set_categories(map, "Quality bitmask: cloud/shadow/water/snow", labels) != 0)
        host_fatal(_("Cannot write categories of raster map <%s>: %s"), quality, host_last_error());
    // The close result is checked as well, because a failure to finish the map can show up here
    // even after the rows were accepted.
    if (host_raster2d_close(map) != 0) host_fatal(_("Cannot close raster map <%s>"), quality);
    host_message(_("Quality bitmask written to <%s> (bit 0=cloud, 1=shadow, 2=water, 3=snow)"),
                 quality);
}
