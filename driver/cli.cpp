/*
 * Registers the program's command line from one constant table and answers simple questions about
 * what the user gave. cli_define walks the table in order, turns each row into a host option or
 * flag, and stores the handle in the CliOptions member the row points to. Small helper functions
 * build the rows and leave the fields that a row kind does not need neutral; cli_define tells the
 * kinds apart by the fields that are set. The query functions and cli_check_early read the answers
 * through the stored handles, so cli_define has to run first, and the command line has to be
 * parsed before the checks mean anything.
 */
#include "driver/cli.h"

#include <cstdlib>

#include "driver/line_data.h"

namespace {

// Keeps a missing text missing: null passes through instead of reaching the translation lookup.
// The define functions use it for texts that a row may leave out, such as the null labels of
// atmosphere= and ozone=.
const char* tr_or_null(const char* text)
{
    return text ? _(text) : nullptr;
}

// Builds an option from nothing, with its properties taken from the row. Only the label,
// description and section are translated; the key, default and allowed values are passed on as
// they stand, because they are what the user types and must be the same in every language.
HostOption* define_plain(const char* key, int type, const char* def, const char* allowed,
                         const char* label, const char* description, const char* section)
{
    HostOption* opt = host_define_option();
    opt->key = key;
    opt->type = type;
    // No option is marked as required, because what is needed depends on the others: output= needs
    // input=, while a run that only writes lut= does not. cli_check_early tests such combinations.
    opt->required = 0;
    opt->multiple = 0;
    // The default is stored as the answer itself, so code that reads the answer needs no separate
    // fallback. A null default leaves the answer null, which is how cli_given and cli_double
    // recognise an option without a value.
    opt->answer = def;
    opt->options = allowed;
    opt->label = tr_or_null(label);
    opt->description = tr_or_null(description);
    opt->guisection = tr_or_null(section);
    return opt;
}

// A standard raster option; `key` replaces the host's default key when not
// null, `description` the standard description when not null.
HostOption* define_raster(HostStandardOption role, const char* key, const char* label,
                          const char* description, const char* section)
{
    // This function receives no type, default or allowed values, so whatever the host's standard
    // option for the role carries in those fields stays in force.
    HostOption* opt = host_define_standard_option(role);
    // The input= and output= rows pass null and keep the host's key. The other raster rows need a
    // key of their own, because many of them share one role and would otherwise all be registered
    // under the same name.
    if (key) opt->key = key;
    // Set whatever the standard option says, so that raster options are optional and take a single
    // value like those of define_plain. Whether input= is needed is left to cli_check_early.
    opt->required = 0;
    opt->multiple = 0;
    // Unlike the description, the label is overwritten even by null, so a raster row has to bring
    // its own label if the listing is to show one.
    opt->label = tr_or_null(label);
    if (description) opt->description = _(description);
    opt->guisection = tr_or_null(section);
    return opt;
}

// The answer is not set here; code that reads flags, such as cli_any_retrieval, takes a nonzero
// answer as set. The key is one character and its case counts: 'p' and 'P' are two different flags
// in the table.
HostFlag* define_flag(char key, const char* label, const char* description, const char* section)
{
    HostFlag* flag = host_define_flag();
    flag->key = key;
    flag->label = tr_or_null(label);
    flag->description = tr_or_null(description);
    flag->guisection = tr_or_null(section);
    return flag;
}

// One option or flag of the command line, in the order of the help
// listing; the texts are translated when it is registered.
enum RowFlags : unsigned { FILE_VALUE = 1, REPEATED = 2, ANY_CASE = 4 };
// A row names its destination by pointer to member, so the table can be constant and needs no
// CliOptions object. It is a flag when flag is set, a shared option when define is set, and
// otherwise a raster or a plain option according to standard. The four row helpers fill the fields
// by position: a field added here has to be added at the same place in each of them, and since
// several neighbours are const char*, a slip can compile and merely swap texts.
struct OptionRow {
    HostOption* CliOptions::*option;  // null for a flag
    HostFlag* CliOptions::*flag;      // null for an option
    bool standard;                    // a standard raster option of `role`
    // Read only when standard is true; the other rows carry HOST_OPT_R_INPUT merely because the
    // field has to hold some value.
    HostStandardOption role;
    const char* key;  // a standard option's own key when null
    // The character typed after the dash; '\0' in rows that are not flags, where it is not read.
    char flag_key;
    // Read only for plain options. define_raster does not receive it, and a shared option's own
    // function decides its type.
    int type;
    // Text even for numeric options, since it becomes the answer. Null keeps "not given" distinct
    // from a typed value, which matters where the scene's metadata can supply the number, as for
    // sza= and ozone=.
    const char* def;
    // The choices separated by commas, as in "yes,no"; null where the value is free, such as a
    // number, a list or a file name.
    const char* allowed;
    const char* label;
    const char* description;  // a standard option's own when null
    const char* section;
    // RowFlags bits joined with |. They take effect for plain and raster rows only, because
    // cli_define has moved on to the next row before testing them for a flag or a shared option.
    unsigned flags;
    // An option the programs share, defined by its own module.
    HostOption* (*define)(const char* section);
};

// Short names that keep the table's rows narrow. They do not clash with CliOptions members of the
// same name, such as D, because the table reaches those through &CliOptions:: only.
constexpr int S = HOST_TYPE_STRING, D = HOST_TYPE_DOUBLE, I = HOST_TYPE_INTEGER;

// Makes the row of an option that define_plain registers. The bits come last and default to 0, so
// only rows that need one mention it: lut=, lut_in=, quicklook= and spectra= pass FILE_VALUE, and
// format= passes ANY_CASE.
constexpr OptionRow plain(HostOption* CliOptions::*option, const char* key, int type,
                          const char* def, const char* allowed, const char* label,
                          const char* description, const char* section, unsigned flags = 0)
{
    // The null flag and null define take the row past the first two branches of cli_define, and
    // the false for standard then selects define_plain. The role is a filler that is not read.
    return {option, nullptr, false, HOST_OPT_R_INPUT, key,     '\0',  type,
            def,    allowed, label, description,      section, flags, nullptr};
}

// Makes the row of a raster option built on one of the host's standard options. It accepts no
// default, allowed values or bits, since define_raster has no use for the first two; a null key or
// description means that the host's own is kept.
constexpr OptionRow raster(HostOption* CliOptions::*option, HostStandardOption role,
                           const char* key, const char* label, const char* description,
                           const char* section)
{
    // The true is what sends the row to define_raster. With the bits at 0, none of the bit tests
    // in cli_define changes the option afterwards.
    return {option,  nullptr, true,  role,        key,     '\0', HOST_TYPE_STRING,
            nullptr, nullptr, label, description, section, 0,    nullptr};
}

// Makes the row of a flag. The member pointer must not be null, because cli_define recognises a
// flag by it; a row without one would be taken for an option.
constexpr OptionRow flag(HostFlag* CliOptions::*flag, char key, const char* label,
                         const char* description, const char* section)
{
    // The null in the option field is not written through, because cli_define handles a row whose
    // flag is set and goes on to the next.
    return {nullptr, flag,    false, HOST_OPT_R_INPUT, nullptr, key, 0,
            nullptr, nullptr, label, description,      section, 0,   nullptr};
}

// Makes the row of an option that another module registers itself, so that its key and texts are
// written down once for all programs that offer it. Only the section and the receiving member are
// chosen here; line_data= enters the table this way.
constexpr OptionRow shared(HostOption* CliOptions::*option,
                           HostOption* (*define)(const char* section), const char* section)
{
    // The null key and texts are not read, because cli_define calls the define function before it
    // reaches the code that uses them.
    return {option,  nullptr, false,   HOST_OPT_R_INPUT, nullptr, '\0', HOST_TYPE_STRING,
            nullptr, nullptr, nullptr, nullptr,          section, 0,    define};
}

// korvex's options and flags.
const OptionRow OPTIONS[] = {
    raster(&CliOptions::input, HOST_OPT_R3_INPUT, nullptr, "Input radiance 3D raster map",
           "Top-of-atmosphere spectral radiance; band wavelengths (nm, µm or "
           "cm-1) and the radiance unit (e.g. uW cm-2 sr-1 nm-1, W m-2 sr-1 "
           "um-1) are read from the cube's metadata",
           "Main"),
    raster(&CliOptions::output, HOST_OPT_R3_OUTPUT, nullptr,
           "Output surface reflectance 3D raster map", nullptr, "Main"),
    plain(&CliOptions::lut, "lut", S, nullptr, nullptr, "Output LUT binary file",
          "Binary LUT (*.lut) with R_atm, T_down, T_up, s_alb on an "
          "[AOD × H2O × wavelength] grid",
          "LUT", FILE_VALUE),
    plain(&CliOptions::lut_in, "lut_in", S, nullptr, nullptr, "Input LUT binary file",
          "A LUT written by an earlier run (lut=), used instead of computing "
          "one; refused unless it was made for this run's geometry, "
          "atmosphere, aerosol, grids, options and bands",
          "LUT", FILE_VALUE),
    plain(&CliOptions::lut_record, "lut_record", S, "yes", "yes,no",
          "Record in the LUT file what it was made for",
          "yes: after the LUT, a record of the request and the "
          "band-effective terms, which lut_in= needs; no: the LUT alone",
          "LUT"),
    plain(&CliOptions::sza, "sza", D, nullptr, nullptr,
          "Solar zenith angle (0–89°, required if no metadata, overrides metadata)", nullptr,
          "Geometry"),
    plain(&CliOptions::vza, "vza", D, nullptr, nullptr,
          "View zenith angle (0–60°, default: 0, overrides metadata)", nullptr, "Geometry"),
    plain(&CliOptions::raa, "raa", D, nullptr, nullptr,
          "Relative azimuth angle (default: 0°, overrides metadata)", nullptr, "Geometry"),
    plain(&CliOptions::altitude, "altitude", D, nullptr, nullptr,
          "Sensor height above the ground in km (<=0 ground, 0–100 "
          "aircraft, >=100 satellite; default: 1000; overrides metadata)",
          nullptr, "Geometry"),
    plain(&CliOptions::atmosphere, "atmosphere", S, nullptr,
          "us62,midsum,midwin,tropical,subsum,subwin", nullptr,
          "Standard atmosphere model (default: us62)", "Main"),
    plain(&CliOptions::aerosol, "aerosol", S, nullptr,
          "none,continental,maritime,urban,desert,custom", nullptr,
          "Aerosol model (default: continental; use 'custom' with "
          "mie_r/mie_sigma/mie_mr/mie_mi)",
          "Main"),
    plain(&CliOptions::mie_r, "mie_r", D, "0.10", nullptr, nullptr,
          "Custom Mie: log-normal mode radius [µm] (AERONET fine-mode "
          "r_eff~0.10-0.15)",
          "Atmosphere"),
    plain(&CliOptions::mie_sigma, "mie_sigma", D, "1.50", nullptr, nullptr,
          "Custom Mie: geometric standard deviation σ_g (typical 1.4-1.8)", "Atmosphere"),
    plain(&CliOptions::mie_mr, "mie_mr", D, "1.45", nullptr, nullptr,
          "Custom Mie: real refractive index at 550 nm (dust~1.55, "
          "carbon~1.75, marine~1.38)",
          "Atmosphere"),
    plain(&CliOptions::mie_mi, "mie_mi", D, "0.005", nullptr, nullptr,
          "Custom Mie: imaginary refractive index at 550 nm (absorbing "
          "0.01-0.05, scattering <0.005)",
          "Atmosphere"),
    plain(&CliOptions::ozone, "ozone", D, nullptr, nullptr, nullptr,
          "Total ozone column in DU (0–1000; default: 300, overrides "
          "metadata)",
          "Atmosphere"),
    plain(&CliOptions::brdf, "brdf", S, "lambertian",
          "lambertian,rahman,roujean,hapke,ocean,walthall,minnaert,rosslimaignan", nullptr,
          "Surface BRDF model (default: lambertian)", "Surface"),
    plain(&CliOptions::brdf_params, "brdf_params", S, nullptr, nullptr,
          "BRDF model parameters (comma-separated floats)",
          "Up to 5 comma-separated floats for the chosen BRDF model:\n"
          "  lambertian: rho0\n"
          "  rahman:     rho0, af, k\n"
          "  roujean:    k0, k1, k2\n"
          "  hapke:      om, af, s0, h\n"
          "  ocean:      wspd_ms, azw_deg, sal_ppt, pcl_mgl\n"
          "  walthall:   a, ap, b, c\n"
          "  minnaert:   k, b\n"
          "  rosslimaignan: f_iso, f_vol, f_geo",
          "Surface"),
    plain(&CliOptions::aod, "aod", S, "0.0,0.05,0.1,0.2,0.4,0.8", nullptr,
          "AOD at 550 nm grid (comma-separated, 0–10, at most 64 values)", nullptr, "LUT"),
    plain(&CliOptions::h2o, "h2o", S, "0.5,1.0,1.5,2.0,3.5,5.0", nullptr,
          "Column water vapour grid in g/cm² (comma-separated, above 0 up "
          "to 20, at most 64 values)",
          nullptr, "LUT"),
    plain(&CliOptions::wl_min, "wl_min", D, nullptr, nullptr, nullptr,
          "Minimum wavelength (nm, 250–4000; default: the lowest band edge "
          "of the input cube, else 400)",
          "LUT"),
    plain(&CliOptions::wl_max, "wl_max", D, nullptr, nullptr, nullptr,
          "Maximum wavelength (nm, 250–4000; default: the highest band edge "
          "of the input cube, else 2500)",
          "LUT"),
    plain(&CliOptions::wl_step, "wl_step", D, "10", nullptr, nullptr,
          "Wavelength step (nm, default: 10)", "LUT"),
    plain(&CliOptions::absorption, "absorption", S, nullptr, "lines,bands",
          "Gas absorption of the band-effective terms",
          "lines: O2 and CO line by line, the other gases by the 6S band model, each band "
          "integrated over its response (default when every band has a width); bands: the 6S "
          "band model alone (default otherwise). With line_data=, every gas of its line lists "
          "is done by lines too",
          "LUT"),
    plain(&CliOptions::solar, "solar", S, nullptr, "tsis,6s", "Solar irradiance spectrum",
          "tsis: TSIS-1 reference spectrum (default); 6s: the built-in 6S "
          "spectrum. Integrated over each band's response when bands have "
          "widths",
          "LUT"),
    shared(&CliOptions::line_data, line_data_define, "LUT"),
    plain(&CliOptions::continuum, "continuum", S, "mt_ckd", "mt_ckd,none",
          "Water-vapour continuum of the band terms",
          "mt_ckd: the MT_CKD 4.3 self and foreign continuum on the atmosphere's levels, added to "
          "the band model or the H2O lines in every band-effective term and in the retrievals "
          "(default); none: the band model's own (2350-3000 cm-1 only)",
          "LUT"),
    plain(&CliOptions::cia, "cia", S, "yes", "yes,no", "Collision-induced absorption of O2 and N2",
          "yes: the O2 collision bands (1.27, 1.06, 0.92 um, A and B bands, 0.63, 0.577, 0.53, "
          "0.477 um; HITRAN O2-O2, MT_CKD O2-N2 and A band) and the N2 band at 2.16 um in every "
          "band-effective term and in the retrievals (default); no: none",
          "LUT"),
    plain(&CliOptions::co2, "co2", D, nullptr, nullptr,
          "CO2 mole fraction, ppm (default: the global mean of the acquisition "
          "date, else of the current year)",
          nullptr, "LUT"),
    plain(&CliOptions::ch4, "ch4", D, nullptr, nullptr,
          "CH4 mole fraction, ppm (default: the global mean of the acquisition "
          "date, else of the current year)",
          nullptr, "LUT"),
    plain(&CliOptions::n2o, "n2o", D, nullptr, nullptr,
          "N2O mole fraction, ppm (default: the global mean of the acquisition "
          "date, else of the current year)",
          nullptr, "LUT"),
    plain(&CliOptions::doy, "doy", I, nullptr, nullptr,
          "Day of year (1–366, default: 180, overrides metadata)", nullptr, "Atmosphere"),
    plain(&CliOptions::aod_val, "aod_val", D, nullptr, nullptr,
          "Scene AOD at 550 nm (0–10; default: 0.1, overrides metadata)", nullptr, "Atmosphere"),
    plain(&CliOptions::h2o_val, "h2o_val", D, nullptr, nullptr,
          "Column water vapour g/cm² (above 0 up to 20; default: 2.0, "
          "overrides metadata)",
          nullptr, "Atmosphere"),
    raster(&CliOptions::aod_map, HOST_OPT_R_INPUT, "aod_map",
           "Per-pixel AOD raster (overrides aod_val= where non-null)",
           "2-D raster of AOD at 550 nm", "Spatial"),
    raster(&CliOptions::h2o_map, HOST_OPT_R_INPUT, "h2o_map",
           "Per-pixel water vapour raster (overrides h2o_val= where non-null)",
           "2-D raster of column water vapour in g/cm²", "Spatial"),
    plain(&CliOptions::smooth, "smooth", D, "0", nullptr,
          "Gaussian smoothing σ in pixels (default: 0 = disabled)",
          "Spatially smooths aod_map= and h2o_map= before correction. "
          "0 = disabled. Typical value: 2–5 pixels.",
          "Spatial"),
    plain(&CliOptions::adj_psf, "adj_psf", D, "0", nullptr,
          "Adjacency PSF radius in km (default: 0 = disabled)",
          "Environment radius of the adjacency correction: the first-pass "
          "reflectance is split into the part transmitted directly "
          "(exp(-tau/mu_v)) and the part scattered in from a box "
          "neighbourhood of this radius, and the scattered part is removed. "
          "Typical value: 0.5–2 km. 0 = disabled.",
          "Spatial"),
    plain(&CliOptions::pixel_size, "pixel_size", D, "0", nullptr,
          "Pixel size in metres (default: 0 = auto-detect)", nullptr, "Spatial"),
    raster(&CliOptions::uncertainty, HOST_OPT_R3_OUTPUT, "uncertainty",
           "Output uncertainty 3D raster map (requires -u flag)", nullptr, "Surface"),
    plain(&CliOptions::nedl, "nedl", S, nullptr, nullptr,
          "Instrument noise-equivalent radiance (one value, or one per band)",
          "Noise model of the sensor for -u and -r, in the input's radiance "
          "unit: one value for every band or a comma-separated list with one "
          "value per band. Without it the noise of each band is estimated "
          "from the cube: each pixel against the straight line through its "
          "neighbouring bands, a robust spread over the pixels, smoothed "
          "across bands, which the scene's texture does not inflate.",
          "Surface"),
    flag(&CliOptions::u, 'u', "Compute per-band reflectance uncertainty",
         "Propagates instrument noise (nedl=, else estimated per band from each "
         "pixel's departure from its neighbouring bands, which the scene's "
         "texture does not inflate) and AOD uncertainty through the inversion. "
         "Stores σ_rfl per pixel per band. Write to a 3-D raster with uncertainty= "
         "option.",
         "Surface"),
    flag(&CliOptions::r, 'r', "Apply surface prior MAP regularisation",
         "After inverting all bands, takes out of each band the share of its "
         "departure from its neighbouring bands that is the band's instrument noise "
         "(white across bands, where surfaces are smooth; a band without noise "
         "stays exactly as it is), then takes the maximum-a-posteriori reflectance "
         "under a vegetation/soil/water class prior (brightness may vary, shape "
         "by the class spread), weighing each band by its instrument noise and "
         "each pixel by how well it fits its class; exact data and spectra far "
         "from every class stay as they are. Requires loading the full cube into "
         "memory.",
         "Surface"),
    flag(&CliOptions::a, 'a', "Retrieve AOD from Dark Dense Vegetation (DDV)",
         "Estimates per-pixel AOD at 550 nm from dark vegetated pixels (MODIS "
         "dark-target: 470/660/860/2130 nm bands). Updates aod_val= and provides a "
         "per-pixel AOD map. Requires input= with wavelength metadata.",
         "Retrieval"),
    flag(&CliOptions::w, 'w', "Retrieve column water vapour from 940 nm absorption",
         "Estimates per-pixel WVC [g/cm²] from the 940 nm band depth (continuum "
         "interpolation: 865/940/1040 nm). Provides a per-pixel H2O map for "
         "correction. Requires input= with wavelength metadata.",
         "Retrieval"),
    flag(&CliOptions::z, 'z', "Retrieve O3 column from Chappuis absorption",
         "Estimates scene-mean ozone [DU] from 600 nm band depth (continuum: "
         "540/600/680 nm). Updates the ozone= value used in LUT computation. "
         "Requires input= with wavelength metadata.",
         "Retrieval"),
    flag(&CliOptions::p, 'p', "Retrieve per-pixel surface pressure from O₂-A band (760 nm)",
         "Estimates per-pixel surface pressure [hPa] from the O₂-A band depth "
         "(continuum: 740/760/780 nm). Applies per-pixel Rayleigh scaling to "
         "R_atm, T_down, T_up. K_O2=0.25 calibrated to ~10 nm FWHM sensors. "
         "Requires input= with wavelength metadata. Runs before the other "
         "retrievals, which work at its scene pressure; it takes the place of a "
         "dem= pressure.",
         "Retrieval"),
    flag(&CliOptions::m, 'm', "Compute pre-correction cloud / shadow / water / snow bitmask",
         "Classifies each pixel on its reflectance with the molecular path of the "
         "scene geometry removed (cloud: blue>0.4, NDVI<0.25, bright SWIR, not "
         "snow; shadow: NIR and SWIR below half the scene median and dark; water: "
         "NIR<0.05, NDVI<-0.1; snow: NDSI>0.4). "
         "Output written to quality= map; the mask is diagnostic and is not used "
         "to filter atmospheric retrievals. Requires input= with wavelength "
         "metadata.",
         "Retrieval"),
    flag(&CliOptions::P, 'P', "Enable vector (Stokes I,Q,U) radiative transfer",
         "Use the vector successive-orders solver instead of the scalar one. "
         "Propagates "
         "all three Stokes components simultaneously, improving the atmospheric "
         "path reflectance R_atm by 1–5% in blue bands (Rayleigh polarisation "
         "feedback). Approximately 3× slower than scalar RT. Built-in aerosol "
         "models use their full 6SV I/Q/U phase matrices; aerosol=custom is "
         "scalar only.",
         "LUT"),
    flag(&CliOptions::e, 'e', "Joint AOD + H₂O optimal-estimation retrieval",
         "Per-pixel MAP grid-search inversion of AOD and column water vapour using "
         "spectral smoothness (VIS) and H₂O band-depth (NIR) constraints. "
         "Supersedes independent -a and -w retrievals when used together. "
         "Requires input= with wavelength metadata and a pre-computed LUT.",
         "Retrieval"),
    plain(&CliOptions::oe_sigma_aod, "oe_sigma_aod", D, "0.5", nullptr,
          "OE prior uncertainty for log(AOD)",
          "Controls how strongly the OE solution is pulled toward "
          "aod_val=. 0.5 = broad prior (±50% in log-AOD space); 0.2 = "
          "tight constraint.",
          "Retrieval"),
    plain(&CliOptions::oe_sigma_h2o, "oe_sigma_h2o", D, "1.0", nullptr,
          "OE prior uncertainty for H₂O [g/cm²]",
          "Controls H₂O prior strength. 1.0 = broad (±1 g/cm²); 0.5 = "
          "tight.",
          "Retrieval"),
    plain(&CliOptions::maiac_patch, "maiac_patch", I, "0", nullptr,
          "MAIAC patch size for AOD spatial regularization (pixels; "
          "0=disabled)",
          "After DDV retrieval (-a), divides the image into non-overlapping "
          "patches of this size and replaces each patch AOD with the patch "
          "median. Non-DDV patches are filled by inverse-distance "
          "weighting. Typical: 32 pixels for 30 m imagery; 16 for 5 m "
          "imagery.",
          "Retrieval"),
    raster(&CliOptions::quality, HOST_OPT_R_OUTPUT, "quality",
           "Output 2-D quality bitmask raster (requires -m flag)",
           "Per-pixel quality bitmask: bit 0=cloud, bit 1=shadow, bit 2=water, "
           "bit 3=snow/ice. Written as integer raster.",
           "Retrieval"),
    raster(&CliOptions::dem, HOST_OPT_R_INPUT, "dem", "DEM raster for surface pressure retrieval",
           "2-D elevation raster [m above sea level]. Scene-mean elevation → ISA "
           "pressure, overriding standard-atmosphere sea-level pressure in LUT "
           "computation. The retrievals (-z, -w, -a, -e) then work at that "
           "pressure. With -p as well, the O₂-A pressure (measured, weather "
           "included) wins and the DEM's is the fallback; a difference of more "
           "than 15 hPa is warned about.",
           "Terrain"),
    raster(&CliOptions::slope, HOST_OPT_R_INPUT, "slope", "Terrain slope raster [degrees]",
           "2-D raster of terrain slope in degrees. When combined with aspect=, "
           "enables per-pixel terrain illumination correction (Cosine model: "
           "direct irradiance scaled by cos_i/cos_sza, diffuse by the skyview "
           "factor, plus the light the surrounding terrain reflects onto the "
           "slope).",
           "Terrain"),
    raster(&CliOptions::aspect, HOST_OPT_R_INPUT, "aspect",
           "Terrain aspect raster [degrees, CW from North]",
           "2-D raster of terrain aspect in degrees clockwise from North. Must "
           "be provided together with slope=.",
           "Terrain"),
    plain(&CliOptions::sun_azimuth, "sun_azimuth", D, nullptr, nullptr,
          "Solar azimuth °CW from N (default: 180, overrides metadata)",
          "Used for terrain illumination (cos_incidence) and NBAR relative "
          "azimuth computation. Typically from the scene metadata.",
          "Terrain"),
    raster(&CliOptions::view_zenith, HOST_OPT_R_INPUT, "view_zenith",
           "Per-pixel view zenith angle raster [degrees]",
           "2-D raster of per-pixel view zenith angles. The path "
           "reflectance and upward transmittance are computed at five "
           "view zeniths over the map's range and interpolated per pixel "
           "(about one extra LUT point each). Falls back to scalar vza= "
           "when not provided.",
           "Terrain"),
    raster(&CliOptions::view_azimuth, HOST_OPT_R_INPUT, "view_azimuth",
           "Per-pixel view azimuth angle raster [degrees, CW from North]",
           "2-D raster of per-pixel view azimuth angles. Used to compute "
           "relative azimuth for NBAR normalization. The path "
           "reflectance and the transmittances follow each pixel's "
           "relative azimuth (sun azimuth minus view azimuth) as well.",
           "Terrain"),
    raster(&CliOptions::sun_zenith_map, HOST_OPT_R_INPUT, "sun_zenith_map",
           "Per-pixel sun zenith angle raster [degrees]",
           "2-D raster of per-pixel sun zenith angles, as swath "
           "products give them. The path reflectance, the "
           "transmittances and the top-of-atmosphere reflectance "
           "follow each pixel's own sun zenith; sza= stays the "
           "LUT's.",
           "Terrain"),
    raster(&CliOptions::sun_azimuth_map, HOST_OPT_R_INPUT, "sun_azimuth_map",
           "Per-pixel sun azimuth angle raster [degrees, CW from North]",
           "2-D raster of per-pixel sun azimuth angles; with "
           "view_azimuth= it gives each pixel's relative azimuth. "
           "Falls back to sun_azimuth= where null.",
           "Terrain"),
    raster(&CliOptions::brdf_fiso, HOST_OPT_R_INPUT, "brdf_fiso",
           "MCD43 f_iso kernel weight raster",
           "Ross-Li isotropic kernel weight from MODIS MCD43A1. When all "
           "three kernel weights (brdf_fiso=, brdf_fvol=, brdf_fgeo=) are "
           "provided, output reflectance is NBAR-normalized to nadir view "
           "using standard MODIS Ross-Thick + Li-Sparse kernels.",
           "BRDF"),
    raster(&CliOptions::brdf_fvol, HOST_OPT_R_INPUT, "brdf_fvol",
           "MCD43 f_vol kernel weight raster",
           "Ross-Thick volumetric kernel weight from MODIS MCD43A1.", "BRDF"),
    raster(&CliOptions::brdf_fgeo, HOST_OPT_R_INPUT, "brdf_fgeo",
           "MCD43 f_geo kernel weight raster",
           "Li-Sparse geometric kernel weight from MODIS MCD43A1.", "BRDF"),
    plain(&CliOptions::mcd43_fiso, "mcd43_fiso", S, nullptr, nullptr,
          "MCD43 f_iso at 7 MODIS bands (469,555,645,858,1240,1640,2130 nm)",
          "Seven comma-separated f_iso kernel weights from MCD43A1 at the 7 "
          "MODIS bands. Used to disaggregate the isotropic kernel weight to "
          "the full hyperspectral range via piecewise-linear interpolation "
          "+ Tikhonov smoothing (FlexBRDF).",
          "BRDF"),
    plain(&CliOptions::mcd43_fvol, "mcd43_fvol", S, nullptr, nullptr,
          "MCD43 f_vol at 7 MODIS bands",
          "Seven comma-separated f_vol (RossThick volumetric) kernel "
          "weights.",
          "BRDF"),
    plain(&CliOptions::mcd43_fgeo, "mcd43_fgeo", S, nullptr, nullptr,
          "MCD43 f_geo at 7 MODIS bands",
          "Seven comma-separated f_geo (LiSparse geometric) kernel weights.", "BRDF"),
    plain(&CliOptions::mcd43_alpha, "mcd43_alpha", D, "0.10", nullptr,
          "Tikhonov smoothing strength for MCD43 disaggregation",
          "Controls spectral smoothness of the disaggregated kernel "
          "weights. 0.0 = no smoothing (piecewise-linear only); ~0.1 = "
          "gentle smoothing (recommended). Larger values increase "
          "spectral smoothness.",
          "BRDF"),
    raster(&CliOptions::dasf, HOST_OPT_R_OUTPUT, "dasf",
           "Output 2-D DASF raster (requires -D flag)",
           "Directional Area Scattering Factor: regresses per-pixel corrected BRF "
           "against PROSPECT-D leaf albedo over 710–790 nm. Output range "
           "[0.01, 1.0]; NaN for non-vegetation (NDVI < 0.2). Reference: "
           "Knyazikhin et al. (2013), Hyperspectral remote sensing of foliar "
           "nitrogen content, PNAS 110(3), E185–E192.",
           "Retrieval"),
    flag(&CliOptions::D, 'D', "Retrieve DASF (canopy angular structure) to dasf= raster",
         "Accumulates per-pixel Directional Area Scattering Factor from corrected "
         "surface reflectance in the 710–790 nm NIR plateau. Output is written to "
         "the dasf= 2-D raster. Requires output= for per-pixel corrected BRF. "
         "Non-vegetation pixels (NDVI < 0.2) are masked to NaN.",
         "Retrieval"),
    // Format names are taken in any case, as the raster library's are.
    plain(&CliOptions::format, "format", S, nullptr, "GTiff,COG,ENVI,netCDF",
          "Format of the output cubes (default: from the file name's extension)",
          ".tif: GTiff, .img/.bsq/.bil/.bip: ENVI, .nc: netCDF; COG writes a "
          "cloud-optimised GeoTIFF",
          "Output", ANY_CASE),
    plain(&CliOptions::grid, "grid", S, "sensor", "sensor,glt", "Grid of the outputs",
          "sensor: the input's own cells (a product's cell longitude/latitude go to "
          "<output>.lonlat.tif); glt: the map grid of the product's geometry lookup table "
          "(glt_x/glt_y of an orbital netCDF), each map cell showing the corrected cell the "
          "table names, no data where it names none, with the table's geotransform and "
          "coordinate system; the uncertainty, quality and DASF outputs follow",
          "Output"),
    plain(&CliOptions::creation_options, "creation_options", S, nullptr, nullptr,
          "Creation options handed to the output format's driver",
          "Comma-separated KEY=VALUE pairs, e.g. COMPRESS=ZSTD,ZLEVEL=9; "
          "they replace the defaults of the same key",
          "Output"),
    plain(&CliOptions::type, "type", S, "float32", "float32,int16,float64",
          "Cell type of the output cubes",
          "int16 stores reflectance x 10000 with scale 0.0001 and nodata -32768", "Output"),
    plain(&CliOptions::quicklook, "quicklook", S, nullptr, nullptr,
          "Output PNG quick-look of the reflectance (RGB at 640/550/470 nm)",
          "one 2-98 % stretch for the three channels, so colours keep their balance", "Output",
          FILE_VALUE),
    plain(&CliOptions::stac, "stac", S, "no", "yes,no", "STAC item beside each output cube",
          "yes: a JSON item <cube>.stac.json with the bands (eo:bands), the "
          "footprint, the grid (proj:) and the provenance, for catalogues",
          "Output"),
    plain(&CliOptions::spectra, "spectra", S, nullptr, nullptr,
          "Output PNG plot of the reflectance spectra of the pixels= list", nullptr, "Output",
          FILE_VALUE),
    plain(&CliOptions::pixels, "pixels", S, nullptr, nullptr, "Pixels of the spectra plot",
          "row,col pairs separated by ';' (0-based), e.g. 10,20;30,40", "Output"),
};

}  // namespace

// Fills the handles of c, and has to run before anything reads them. A new option takes a member
// in CliOptions and a row in OPTIONS: a member without a row is not set here, and if two rows name
// the same member, the handle of the later row replaces the earlier one, whose answer can then no
// longer be reached through c.
void cli_define(CliOptions& c)
{
    HostModule* module = host_define_module();
    module->description =
        _("Atmospheric correction of hyperspectral 3D raster radiance imagery "
          "using the 6SV2.1 radiative transfer algorithm.");
    // Each keyword is translated on its own, so a translation catalogue needs single phrases and
    // not one joined list.
    module->keywords = {
        _("imagery"), _("atmospheric correction"), _("radiative transfer"), _("6SV"),
        _("LUT"),     _("hyperspectral")};

    // Each row registers one option or flag and fills one member. The order of the tests in the
    // loop matters, because each branch relies on the row kinds before it having been dealt with.
    for (const OptionRow& row : OPTIONS) {
        // Tested first because the option pointer of a flag row is null, and writing through a
        // null pointer to member is undefined behaviour.
        if (row.flag) {
            // This reads as c.*(row.flag), since the dot binds tighter than .*: the row picks the
            // member and c supplies the object. For the row of 'u' the handle lands in c.u.
            c.*row.flag = define_flag(row.flag_key, row.label, row.description, row.section);
            continue;
        }
        // Has to come before the general case: a shared row has a null key and standard false, so
        // define_plain would register an option without a name.
        if (row.define) {
            // The bits tested further down are not applied to a shared option; any such property
            // has to be set by the function that defines it.
            c.*row.option = row.define(row.section);
            continue;
        }
        // The output= row, for example, has standard true and a null key and description, so
        // define_raster keeps both from the host and replaces the label and section. The aod= row
        // has standard false and goes to define_plain with its six grid values as the default
        // text.
        HostOption* opt =
            row.standard ? define_raster(row.role, row.key, row.label, row.description, row.section)
                         : define_plain(row.key, row.type, row.def, row.allowed, row.label,
                                        row.description, row.section);
        // A clear bit changes nothing and leaves the value that the host's define call gave. For
        // lut= the bits are 1, so this test passes, while 1 & 2 and 1 & 4 are both 0.
        if (row.flags & FILE_VALUE) opt->value_kind = HOST_VALUE_FILE;
        if (row.flags & REPEATED) opt->multiple = 1;
        // Set for format=, whose bits are 4, so that a name such as gtiff can match the listed
        // GTiff. Options without the bit keep the host's usual matching.
        if (row.flags & ANY_CASE) opt->options_any_case = 1;
        c.*row.option = opt;
    }
}

// True for a registered option whose answer is not empty; a null handle, a null answer and an
// empty text all count as not given. A default counts as given, because define_plain stores it as
// the answer: smooth= at its default "0" yields true. To learn whether such an option is switched
// on, read its value instead.
bool cli_given(const HostOption* opt)
{
    // The tests run from left to right and stop at the first failure, so the first character is
    // read only once the handle and the answer are known not to be null.
    return opt && opt->answer && opt->answer[0] != '\0';
}

// Reads an answer as a number, with 0.0 for a null handle or answer. That 0.0 looks the same as a
// typed 0, so where the difference matters, as for sza=, which the metadata can supply instead,
// cli_given has to be asked first.
double cli_double(const HostOption* opt)
{
    if (!opt || !opt->answer) return 0.0;
    // strtod converts the longest leading number and leaves the rest, and the null end pointer
    // means that the rest goes unreported. A list such as "0.3,0.4" therefore yields 0.3 alone
    // where the decimal sign is a point, and text that starts with no number yields 0.0.
    return std::strtod(opt->answer, nullptr);
}

// Tells whether a flag that works on the input cube is set; cli_check_early uses it to ask for
// input=. The mask flag -m is included, as it too reads the cube, while -u and -D are tested there
// against output= instead. The handles are used without a null test, unlike in cli_given, so
// cli_define must have filled c.
bool cli_any_retrieval(const CliOptions& c)
{
    // A new retrieval flag has to be added here and also named in the message that cli_check_early
    // gives, which lists the same six letters.
    return c.a->answer || c.w->answer || c.z->answer || c.p->answer || c.m->answer || c.e->answer;
}

// Tests which options occur together, not whether their values are in range. host_fatal is called
// where the request cannot be met, and host_warning where the run can go on and one option or flag
// merely has no effect. The flag handles are read without a null test, so this needs a c filled by
// cli_define, with the command line already parsed.
void cli_check_early(const CliOptions& c)
{
    // lut= alone is a complete request: the table can be computed from the options without any
    // cube. With neither of the two, nothing would be written.
    if (!cli_given(c.lut) && !cli_given(c.output))
        host_fatal("%s", _("Specify at least one output: lut= or output="));
    // This test and the next tie the pair together: a run that passes both has input= and output=
    // or has neither, and in the second case it only writes a LUT. Several tests below rest on
    // this.
    if (cli_given(c.output) && !cli_given(c.input)) host_fatal("%s", _("output= requires input="));
    // Giving lut= does not lift this rule: lut= with input= but no output= passes the first test
    // of this function and stops here.
    if (cli_given(c.input) && !cli_given(c.output)) host_fatal("%s", _("input= requires output="));
    // Only a warning, because the correction does not depend on the uncertainty; the reflectance
    // is still written and just the extra map is left out.
    if (cli_given(c.uncertainty) && !c.u->answer)
        host_warning("%s", _("uncertainty= output ignored without -u flag"));
    // After the pair tests, output= can only be absent in a run that just writes a LUT, so this
    // catches a request such as lut= together with -u, where no reflectance exists whose
    // uncertainty could be computed.
    if (c.u->answer && !cli_given(c.output))
        host_fatal("%s", _("-u requires output= (needs correction to run first)"));
    // The reverse of the earlier warning: here the flag is set but no map is named to receive the
    // result. With both given, or with neither, no warning appears.
    if (c.u->answer && !cli_given(c.uncertainty))
        host_warning("%s", _("-u flag has no effect without uncertainty= output option"));
    // With input= absent, output= is absent too after the pair tests, so this concerns runs that
    // only write a LUT, for example lut= with -a. There is then no cube to retrieve anything from.
    if (cli_any_retrieval(c) && !cli_given(c.input))
        host_fatal("%s", _("Flags -a, -w, -z, -p, -m, -e require input="));
    // The mask serves as a diagnostic and does not filter the retrievals, so without a map to hold
    // it the flag changes nothing in the corrected cube, and a warning is enough.
    if (c.m->answer && !cli_given(c.quality))
        host_warning("%s", _("-m flag has no effect without quality= output option"));
    // The reverse case: a map is named, but without -m no mask is asked for to fill it.
    if (cli_given(c.quality) && !c.m->answer)
        host_warning("%s", _("quality= output requires -m flag"));
    // DASF is derived from the corrected reflectance, so a run that only writes a LUT cannot
    // supply it. As with -u, this is fatal, while a missing destination map below is not.
    if (c.D->answer && !cli_given(c.output))
        host_fatal("%s", _("-D flag requires output= (corrected reflectance needed for DASF)"));
    // Flag and map go together as for -u and -m: either one without the other brings a warning,
    // and the correction itself goes on.
    if (c.D->answer && !cli_given(c.dasf))
        host_warning("%s", _("-D flag has no effect without dasf= output option"));
    if (cli_given(c.dasf) && !c.D->answer) host_warning("%s", _("dasf= output requires -D flag"));
    // Each cli_given result counts as 0 or 1, so the sum says how many of the three lists are
    // present. 0 means that the disaggregation was not asked for and 3 that it is complete; f_iso
    // and f_vol without f_geo give 2 and are refused. Only presence is counted, not whether a list
    // holds its seven values.
    int n_mcd43 = cli_given(c.mcd43_fiso) + cli_given(c.mcd43_fvol) + cli_given(c.mcd43_fgeo);
    if (n_mcd43 > 0 && n_mcd43 < 3)
        host_fatal("%s", _("mcd43_fiso=, mcd43_fvol=, and mcd43_fgeo= must all be provided for "
                           "FlexBRDF spectral disaggregation"));
}
