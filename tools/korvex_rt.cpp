// korvex-rt: the radiative-transfer core for one configuration, printed as
// CSV.  table=discrete (the default) prints the results at the 20 discrete
// wavelengths; table=lut prints the gas-weighted LUT quantities at the
// wavelengths of wl= for the first AOD and water-vapour value; table=bands
// prints the band-effective LUT quantities of the bands wl=/fwhm=.  Every value
// is printed with nine significant digits, enough to recover the float32
// result exactly.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "core/records.h"
#include "driver/line_data.h"
#include "driver/resolve.h"
#include "driver/values.h"
#include "host/host.h"
#include "lut/band.h"
#include "lut/lut.h"
#include "rt/discom.h"
#include "rt/interp.h"
#include "rt/lines_io.h"

namespace {

// Builds a single-valued, optional option; a caller that needs a mandatory one sets required
// afterwards, as sza does. The default goes straight into answer, so after parsing an untouched
// option looks the same as one typed with its default value. The strings are stored as pointers
// here, so pass literals or text that outlives the parse.
HostOption* define(const char* key, int type, const char* def, const char* options,
                   const char* desc)
{
    HostOption* o = host_define_option();
    o->key = key;
    o->type = type;
    o->required = 0;
    o->multiple = 0;
    o->answer = def;
    o->options = options;
    o->description = _(desc);
    return o;
}

// True for a default as well as for typed text; null and the empty string both count as absent.
// Options defined with a null default are the ones for which this tells whether the user set them.
bool given(const HostOption* o)
{
    return o && o->answer && o->answer[0] != '\0';
}

// Ends the run when a check of values.h refused a value.
void refuse(const std::string& why)
{
    // The text goes through "%s" because it may quote user input, and a percent sign in it must
    // not be read as a format directive.
    if (!why.empty()) host_fatal("%s", why.c_str());
}

// The fallback applies only when the answer is null or empty. The result stays a double so that
// callers can check the value as typed before narrowing it to float.
double number(const HostOption* o, double fallback)
{
    return given(o) ? std::strtod(o->answer, nullptr) : fallback;
}

// The options and the flag of the point calculator.
struct RtOptions {
    // The answers behind these pointers are final only after host_parse has run; main fills the
    // struct before that and reads it after.
    HostOption *sza, *vza, *raa, *alt, *atm, *aer, *mr, *ms, *mn, *mk, *aod, *h2o, *o3, *p, *table,
        *fwhm, *abs, *solar, *cont, *cia, *co2, *ch4, *n2o, *lines, *wl, *tau, *depol;
    HostFlag* pol;
};

// Registers the module, its options and its flag.
RtOptions define_options()
{
    RtOptions o{};
    HostModule* module = host_define_module();
    module->description =
        _("Point calculator of the 6SV radiative-transfer core: discrete-wavelength results or "
          "LUT quantities for one configuration, as CSV.");
    module->keywords = {_("radiative transfer"), _("6SV"), _("LUT")};

    o.sza =
        define("sza", HOST_TYPE_DOUBLE, nullptr, nullptr, "Solar zenith angle in degrees (0-89)");
    // Overrides the 0 that define sets. checked_request tests sza again, which also catches an
    // empty answer.
    o.sza->required = 1;
    o.vza = define("vza", HOST_TYPE_DOUBLE, "0", nullptr, "View zenith angle in degrees (0-60)");
    o.raa = define("raa", HOST_TYPE_DOUBLE, "0", nullptr, "Relative azimuth angle in degrees");
    o.alt = define("altitude", HOST_TYPE_DOUBLE, "1000", nullptr,
                   "Sensor height above the ground in km (<=0 ground, 0-100 "
                   "aircraft, >=100 satellite)");
    o.atm = define("atmosphere", HOST_TYPE_STRING, DEFAULT_ATMOSPHERE,
                   "us62,midsum,midwin,tropical,subsum,subwin", "Standard atmosphere model");
    o.aer = define("aerosol", HOST_TYPE_STRING, DEFAULT_AEROSOL,
                   "none,continental,maritime,urban,desert,custom", "Aerosol model");
    o.mr = define("mie_r", HOST_TYPE_DOUBLE, "0.10", nullptr,
                  "Custom Mie: log-normal mode radius [um]");
    o.ms = define("mie_sigma", HOST_TYPE_DOUBLE, "1.50", nullptr,
                  "Custom Mie: geometric standard deviation");
    o.mn = define("mie_mr", HOST_TYPE_DOUBLE, "1.45", nullptr, "Custom Mie: real refractive index");
    o.mk = define("mie_mi", HOST_TYPE_DOUBLE, "0.005", nullptr,
                  "Custom Mie: imaginary refractive index");
    // A string rather than a double, because a comma-separated list is accepted; checked_request
    // parses it and keeps the first value. The same holds for h2o.
    o.aod = define("aod", HOST_TYPE_STRING, "0.1", nullptr,
                   "AOD at 550 nm (the first value of a comma-separated list is used)");
    o.h2o = define("h2o", HOST_TYPE_STRING, "2.0", nullptr,
                   "Column water vapour in g/cm2 (first value used; <=0 the atmosphere's default)");
    o.o3 = define("ozone", HOST_TYPE_DOUBLE, DEFAULT_OZONE_TEXT, nullptr,
                  "Total ozone column in DU (<=0 the atmosphere's default)");
    o.p = define("pressure", HOST_TYPE_DOUBLE, "0", nullptr,
                 "Surface pressure in hPa (0 keeps the standard profile)");
    o.table = define("table", HOST_TYPE_STRING, "discrete", "discrete,lut,bands",
                     "Output: discrete-wavelength results, LUT quantities at single "
                     "wavelengths, or band-effective LUT quantities of sensor bands");
    // No default, so given() is false until the user sets it, and read_widths then returns an
    // empty vector.
    o.fwhm = define("fwhm", HOST_TYPE_STRING, nullptr, nullptr,
                    "Band widths (FWHM, same unit as wl=) for table=bands, one per "
                    "wavelength; without it each band is its centre alone");
    o.abs = define("absorption", HOST_TYPE_STRING, "lines", "lines,bands",
                   "Gas absorption of table=bands: line-by-line O2 and CO with the "
                   "band model for the other gases, or the band model alone. With "
                   "line_data=, every gas of its line lists is done by lines too");
    o.solar = define("solar", HOST_TYPE_STRING, "tsis", "tsis,6s",
                     "Solar spectrum of table=bands: TSIS-1 reference (0.1 nm) or "
                     "the built-in 6S spectrum");
    o.cont = define("continuum", HOST_TYPE_STRING, "mt_ckd", "mt_ckd,none",
                    "Water-vapour continuum of table=bands: MT_CKD 4.3 on the "
                    "atmosphere's levels, or the band model's own");
    o.cia = define("cia", HOST_TYPE_STRING, "yes", "yes,no",
                   "Collision-induced absorption of O2 and N2 in table=bands");
    // The three trace gases have no default answer: checked_request leaves the amount in
    // BandOptions alone unless one is typed.
    o.co2 = define("co2", HOST_TYPE_DOUBLE, nullptr, nullptr,
                   "CO2 of table=bands, ppm (default: the band model's 330)");
    o.ch4 = define("ch4", HOST_TYPE_DOUBLE, nullptr, nullptr,
                   "CH4 of table=bands, ppm (default: the band model's 1.72)");
    o.n2o = define("n2o", HOST_TYPE_DOUBLE, nullptr, nullptr,
                   "N2O of table=bands, ppm (default: the band model's 0.31)");
    o.lines = line_data_define(nullptr);
    o.wl = define("wl", HOST_TYPE_STRING, nullptr, nullptr,
                  "Wavelengths for table=lut, comma-separated: nm, or um for "
                  "values up to 100");
    // This and depol change the setup of the point run only; print_band_table refuses both.
    o.tau = define("tau_ray", HOST_TYPE_DOUBLE, nullptr, nullptr,
                   "Expert: fixed Rayleigh optical depth at every wavelength");
    o.depol = define("depol", HOST_TYPE_DOUBLE, nullptr, nullptr,
                     "Expert: molecular depolarisation factor (default: 0.0279)");
    o.pol = host_define_flag();
    o.pol->key = 'P';
    o.pol->label = _("Enable vector (Stokes I,Q,U) radiative transfer");

    return o;
}

// The checked configuration of one run.
struct RtRequest {
    // h2o and ozone keep their value at or below 0 here; print_lut_table swaps in the atmosphere's
    // own column.
    float aod, h2o, ozone;
    AerosolModel aerosol;
    int32_t polarised;
    // lut_table is also true for table=bands, so code that tells the two apart must test
    // band_table first, as main does.
    bool band_table, lut_table;
    BandOptions band_opt;
    // Wavelengths, AOD, water vapour and ozone are not filled in here; print_band_table adds them
    // to its own copy.
    LutConfig config;        // the one-point LUT request
    DiscomPointSetup setup;  // its radiative-transfer setup, with the expert options
};

// Every value of the options, checked in the order the messages come.
RtRequest checked_request(const RtOptions& o)
{
    // A missing sza reads as 0 here, which is a valid angle, so the test for its presence has to
    // come before anything uses the number.
    const float sza = float(number(o.sza, 0.0));
    const float vza = float(number(o.vza, 0.0));
    const float raa = float(number(o.raa, 0.0));
    const float altitude = float(number(o.alt, 1000.0));
    if (!given(o.sza)) host_fatal(_("Required option <%s> not provided"), "sza");
    check_view_angles(sza, vza);
    refuse(finite_problem("raa", number(o.raa, 0.0), nullptr));
    refuse(finite_problem("altitude", number(o.alt, 1000.0), nullptr));

    const AtmosphereModel atmosphere = atmosphere_or_fatal(o.atm->answer);
    const AerosolModel aerosol = aerosol_or_fatal(o.aer->answer);
    const int32_t polarised = o.pol->answer ? 1 : 0;
    const double mie_r = number(o.mr, 0.1);
    const double mie_sigma = number(o.ms, 1.5);
    // These limits matter to the custom model alone; the finiteness checks further down cover the
    // Mie values for every aerosol, since all of them are copied into the LUT request.
    if (aerosol == AER_CUSTOM) check_custom_aerosol(mie_r, mie_sigma, polarised != 0);
    float aod = 0.0f;
    float h2o = 0.0f;
    // The loop tells the two options apart by pointer and stores into the matching float. With
    // aod=0.1,0.3 the whole list is parsed and 0.1 is kept.
    for (const HostOption* opt : {o.aod, o.h2o}) {
        std::vector<double> v;
        const std::string bad = parse_number_list(opt->key, opt->answer, &v);
        if (!bad.empty()) host_fatal("%s", bad.c_str());
        (opt == o.aod ? aod : h2o) = static_cast<float>(v.front());
    }
    // The value as given (the first of the list), so the message shows it.
    refuse(value_problem("aod", std::strtod(o.aod->answer, nullptr), AOD_RANGE, nullptr));
    // The calculation uses the float, so the range is checked once more after rounding; the check
    // above works on the double.
    refuse(value_problem("aod", aod, AOD_RANGE, nullptr));
    // A water vapour or ozone column at or below 0 stands for the
    // atmosphere's own; a surface pressure of 0 keeps the standard profile.
    refuse(h2o > 0.0f ? value_problem("h2o", h2o, H2O_RANGE, nullptr)
                      : finite_problem("h2o", h2o, nullptr));
    const float ozone = float(number(o.o3, DEFAULT_OZONE_DU));
    const float pressure = float(number(o.p, 0.0));
    // Tested on the double as typed. NaN compares false with > 0 and so lands in the finiteness
    // check instead of slipping past as "use the default".
    refuse(number(o.o3, DEFAULT_OZONE_DU) > 0.0
               ? value_problem("ozone", number(o.o3, DEFAULT_OZONE_DU), OZONE_RANGE, nullptr)
               : finite_problem("ozone", number(o.o3, DEFAULT_OZONE_DU), nullptr));
    // Only exactly 0 skips the range check. A negative pressure or NaN is unequal to 0 and is
    // therefore checked.
    if (number(o.p, 0.0) != 0.0)
        refuse(value_problem("pressure", number(o.p, 0.0), PRESSURE_RANGE, nullptr));
    refuse(finite_problem("mie_r", number(o.mr, 0.1), nullptr));
    refuse(finite_problem("mie_sigma", number(o.ms, 1.5), nullptr));
    refuse(finite_problem("mie_mr", number(o.mn, 1.45), nullptr));
    refuse(finite_problem("mie_mi", number(o.mk, 0.005), nullptr));
    const bool band_table = std::strcmp(o.table->answer, "bands") == 0;
    // Bands also need wl=, so table=bands switches on both flags and read_wavelengths runs for
    // either table.
    const bool lut_table = std::strcmp(o.table->answer, "lut") == 0 || band_table;
    BandOptions band_opt{};
    // The outcome is kept rather than acted on at once: an unknown name always ends the run, while
    // a choice this build lacks matters only to the band table. Both tests follow below.
    const ChoiceProblem absorption = absorption_choice(o.abs->answer, &band_opt.absorption);
    const ChoiceProblem solar = solar_choice(o.solar->answer, &band_opt.solar);
    band_opt.direct = 1;
    // ChoiceProblem::none means that nothing is wrong with the answer; it is unrelated to the
    // choice continuum=none, which is accepted.
    if (continuum_choice(o.cont->answer, &band_opt.gases.continuum) != ChoiceProblem::none)
        host_fatal(_("Unknown continuum: %s (mt_ckd or none)"), o.cont->answer);
    // Anything other than "no" leaves the absorption on.
    band_opt.gases.cia = std::strcmp(o.cia->answer, "no") != 0 ? 1 : 0;
    // Each tuple carries a pointer to its field, so although the tuples are copies, the write
    // through ppm reaches band_opt.
    for (auto [opt, ppm, max] : {std::tuple{o.co2, &band_opt.gases.traces.co2_ppm, CO2_MAX_PPM},
                                 std::tuple{o.ch4, &band_opt.gases.traces.ch4_ppm, CH4_MAX_PPM},
                                 std::tuple{o.n2o, &band_opt.gases.traces.n2o_ppm, N2O_MAX_PPM}}) {
        // Skipping keeps the value BandOptions{} started with, which is how the band model's own
        // amount stays in force.
        if (!given(opt)) continue;
        refuse(trace_gas_problem(opt->key, opt->answer, max));
        *ppm = static_cast<float>(number(opt, 0.0));
    }
    if (absorption == ChoiceProblem::unknown)
        host_fatal(_("Unknown absorption: %s (lines or bands)"), o.abs->answer);
    if (solar == ChoiceProblem::unknown)
        host_fatal(_("Unknown solar spectrum: %s (tsis or 6s)"), o.solar->answer);
    // Only the band table uses them.
    if (band_table && absorption == ChoiceProblem::not_built)
        host_fatal(
            _("absorption=lines: this build has no line-by-line absorption; use "
              "absorption=bands"));
    if (band_table && solar == ChoiceProblem::not_built)
        host_fatal(_("solar=tsis: this build has no reference solar spectrum; use solar=6s"));
    // The line lists are loaded into use even when this run ignores them, and the mismatch is only
    // a warning, so the run goes on. The test reads band_opt.absorption, which absorption_choice
    // must have set by now.
    if (given(o.lines)) {
        line_data_use(o.lines->answer);
        // Line lists act only where lines do.
        if (!band_table || band_opt.absorption != KORVEX_ABSORPTION_LINES)
            host_warning("%s", _("line_data= is not used: only table=bands with "
                                 "absorption=lines takes line lists"));
    }

    // The one-point LUT request, so both programs set up the same run.
    LutConfig config{};
    config.sza = sza;
    config.vza = vza;
    config.raa = raa;
    config.altitude_km = altitude;
    config.atmosphere = atmosphere;
    config.aerosol = aerosol;
    config.surface_pressure = pressure;
    config.mie_r_mode = float(mie_r);
    config.mie_sigma_g = float(mie_sigma);
    config.mie_n_r = float(number(o.mn, 1.45));
    config.mie_n_i = float(number(o.mk, 0.005));
    config.polarized = polarised;
    // Derived from config, so every field above has to be set first, and the expert overrides
    // below have to come after or they would be lost.
    DiscomPointSetup setup = lut_point_setup(config);
    if (given(o.tau)) {
        const double t = number(o.tau, 0.0);
        // Written as a negated comparison so that NaN is refused; infinity passes t >= 0 and needs
        // the separate test.
        if (!(t >= 0.0) || !std::isfinite(t))
            host_fatal(_("tau_ray must be a non-negative number"));
        // 0 is an accepted optical depth, so a flag, not the value, marks the override. The
        // depolarisation factor below works the same way.
        setup.fixed_tau_ray = 1;
        setup.tau_ray = float(t);
    }
    if (given(o.depol)) {
        const double d = number(o.depol, 0.0279);
        // 0 is allowed and 0.5 is not; the negation also refuses NaN.
        if (!(d >= 0.0 && d < 0.5)) host_fatal(_("depol must be in [0, 0.5)"));
        setup.fixed_depol = 1;
        setup.depol = float(d);
    }

    // Positional initialisation: the order must follow the members of RtRequest. Swapping
    // neighbours of the same type, such as aod and h2o, would still compile.
    return RtRequest{aod,        h2o,       ozone,    aerosol, polarised,
                     band_table, lut_table, band_opt, config,  setup};
}

// The wavelengths of wl= in micrometres, and which were given in nm.
struct RtWavelengths {
    // The two vectors run in parallel. The unit must be remembered because the wavelengths are
    // already converted when read_widths needs it.
    std::vector<float> wl;
    std::vector<char> wl_in_nm;
};

// For table=discrete both vectors come back empty and wl= is not looked at.
RtWavelengths read_wavelengths(const RtOptions& o, bool lut_table)
{
    std::vector<float> wl;
    std::vector<char> wl_in_nm;
    if (lut_table) {
        if (!given(o.wl))
            host_fatal(_("table=%s requires wl= (wavelengths in nm or um)"), o.table->answer);
        const size_t cap = 10000;
        wl.assign(cap, 0.0f);
        std::vector<double> v;
        const std::string bad = parse_number_list("wl", o.wl->answer, &v);
        if (!bad.empty()) host_fatal("%s", bad.c_str());
        // Has to precede the copy, since wl was allocated with exactly cap slots; it is shrunk to
        // the real count afterwards.
        if (v.size() > cap)
            host_fatal(_("wl= has %d values; at most %d are allowed"), int(v.size()), int(cap));
        const int n = static_cast<int>(v.size());
        for (int i = 0; i < n; ++i) wl[size_t(i)] = static_cast<float>(v[size_t(i)]);
        wl.resize(size_t(n));
        wl_in_nm.assign(wl.size(), 0);
        // Values above 100 are nanometres, as everywhere else in korvex.
        for (size_t i = 0; i < wl.size(); ++i) {
            float& w = wl[i];
            // Recorded before w is rewritten in micrometres, after which the unit could no longer
            // be told. 100 itself counts as micrometres.
            wl_in_nm[i] = w > 100.0f;
            if (!(w > 0.0f) || !std::isfinite(w)) host_fatal(_("wl= values must be positive"));
            // The range check works in nanometres for either unit: 550 stays 550, and 0.55 becomes
            // about 550. Only then is a nanometre value divided, so 550 is stored as 0.55.
            const double nm = w > 100.0f ? double(w) : double(w) * 1000.0;
            refuse(value_problem("wl", nm, WAVELENGTH_RANGE, nullptr));
            if (w > 100.0f) w = w / 1000.0f;
        }
    }

    return RtWavelengths{wl, wl_in_nm};
}

// The widths of fwhm= in micrometres, one per wavelength (empty without).
std::vector<float> read_widths(const RtOptions& o, bool band_table, const RtWavelengths& w)
{
    const std::vector<float>& wl = w.wl;
    const std::vector<char>& wl_in_nm = w.wl_in_nm;
    std::vector<float> fwhm;
    // fwhm= is read for table=bands alone; with the other tables it is ignored without a message.
    if (band_table && given(o.fwhm)) {
        std::vector<double> v;
        const std::string bad = parse_number_list("fwhm", o.fwhm->answer, &v);
        if (!bad.empty()) host_fatal("%s", bad.c_str());
        const int n = static_cast<int>(v.size());
        fwhm.assign(v.begin(), v.end());
        // Widths pair with wavelengths by position, so the counts must agree before wl_in_nm is
        // indexed below.
        if (n != int(wl.size()))
            host_fatal(_("fwhm= needs one width per wl= value (%d widths for %d wavelengths)"), n,
                       int(wl.size()));
        fwhm.resize(wl.size());
        // Each width is in the unit of its wavelength.
        for (size_t i = 0; i < fwhm.size(); ++i) {
            // A width of 0 is accepted; the negated test refuses negatives and NaN.
            if (!(fwhm[i] >= 0.0f) || !std::isfinite(fwhm[i]))
                host_fatal(_("fwhm= values must be >= 0"));
            // With wl=550,1.61 and fwhm=10,0.02 the first width becomes 0.01 and the second stays
            // 0.02.
            if (wl_in_nm[i]) fwhm[i] /= 1000.0f;
        }
    }
    return fwhm;
}

// The band-effective LUT quantities of the bands.
void print_band_table(const RtOptions& o, const RtRequest& req, const std::vector<float>& wl,
                      const std::vector<float>& fwhm)
{
    // Local copies, because cfg takes their addresses as one-element arrays; they must stay alive
    // until the band computation returns.
    float aod = req.aod, h2o = req.h2o;
    const BandOptions& band_opt = req.band_opt;
    const LutConfig& config = req.config;
    const float ozone = req.ozone;
    // One AOD and one water-vapour value; the request's range covers every band.
    float wl_range[2] = {0.0f, std::numeric_limits<float>::max()};
    LutConfig cfg = config;
    cfg.wl = wl_range;
    cfg.n_wl = 2;
    cfg.aod = &aod;
    cfg.n_aod = 1;
    cfg.h2o = &h2o;
    cfg.n_h2o = 1;
    cfg.ozone_du = ozone;
    // The overrides live in req.setup, which is not passed to korvex_compute_lut_bands, so
    // accepting them would drop them silently.
    if (given(o.tau) || given(o.depol))
        host_fatal(_("table=bands does not take the expert options tau_ray= and depol="));
    BandLut band;
    // A null width pointer stands for fwhm= not being given, in which case the table prints a
    // width of 0.
    const int rc =
        korvex_compute_lut_bands(&cfg, nullptr, wl.data(), fwhm.empty() ? nullptr : fwhm.data(),
                                 int32_t(wl.size()), &band_opt, &band);
    if (rc != 0) host_fatal(_("Radiative transfer failed (code %d)"), rc);
    // The header line records the settings in force. Each amount is the gas's scale times the band
    // model's reference, so a scale of 1 prints the reference itself; the indices 2, 6 and 5 pick
    // CO2, CH4 and N2O.
    std::printf("# absorption=%s solar=%s continuum=%s cia=%s co2=%g ch4=%g n2o=%g\n",
                band_absorption_name(band_opt.absorption), band_solar_name(band_opt.solar),
                band_continuum_name(band_opt.gases.continuum), band_opt.gases.cia ? "yes" : "no",
                trace_gas_scale(2, band_opt.gases.traces) * SIXS_CO2_PPM,
                trace_gas_scale(6, band_opt.gases.traces) * SIXS_CH4_PPM,
                trace_gas_scale(5, band_opt.gases.traces) * SIXS_N2O_PPM);
    if (given(o.lines) && band_opt.absorption == KORVEX_ABSORPTION_LINES)
        std::printf("# line_data: %s\n", line_set_active().description.c_str());
    std::printf("wl_um,fwhm_um,E0,R_atm,T_down,T_up,s_alb,T_down_dir,T_two_way\n");
    for (size_t b = 0; b < wl.size(); ++b) {
        // Bands and result rows are numbered separately: b indexes wl and fwhm, r the computed
        // arrays. A negative r marks a band without a row, so the CSV can have fewer lines than
        // wl= has values.
        const int32_t r = band.row_of_band[b];
        if (r < 0) continue;
        // The last column multiplies in double, where the product of two float32 values is exact,
        // so it is rounded only by the printing.
        std::printf("%.7g,%.7g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", wl[b],
                    fwhm.empty() ? 0.0f : fwhm[b], band.E0[size_t(r)], band.R_atm[size_t(r)],
                    band.T_down[size_t(r)], band.T_up[size_t(r)], band.s_alb[size_t(r)],
                    band.T_down_dir[size_t(r)],
                    double(band.T_down[size_t(r)]) * double(band.T_up[size_t(r)]));
    }
    std::fflush(stdout);
}

// The results at the discrete wavelengths.
void print_discrete_table(const RtState* state, float aod)
{
    const DiscreteRtResult& dc = state->disc;
    // Each entry points to a table of three rows by N_DISC wavelengths; the rows are the ray, mix
    // and aer cases of the CSV header.
    const float(*trans[4])[N_DISC] = {dc.t_down_dir, dc.t_down_dif, dc.t_up_dir, dc.t_up_dif};
    // All transmittances are checked before the first line is printed, so a refused configuration
    // leaves no partial table. The negated range test also catches NaN.
    for (int j = 0; j < N_DISC; ++j)
        for (const auto* r : trans)
            for (int c = 0; c < 3; ++c)
                if (!(r[c][j] >= 0.0f && r[c][j] <= 1.0f))
                    host_fatal(_("Transmittance %.9g at %.4g um is outside [0, 1]; the "
                                 "configuration is beyond what the radiative transfer "
                                 "covers"),
                               double(r[c][j]), double(dc.wavelength[j]));
    // The header has 29 columns: five scalars, then eight quantities with three cases each. It
    // must keep the order of the rows array below.
    std::printf(
        "wl_um,tau_ray,tau_ray_below,tau_aer,ssa_aer,rho_i_ray,rho_i_mix,rho_i_aer,"
        "rho_q_ray,rho_q_mix,rho_q_aer,rho_u_ray,rho_u_mix,rho_u_aer,t_down_dir_ray,"
        "t_down_dir_mix,t_down_dir_aer,t_down_dif_ray,t_down_dif_mix,t_down_dif_aer,"
        "t_up_dir_ray,t_up_dir_mix,t_up_dir_aer,t_up_dif_ray,t_up_dif_mix,t_up_dif_aer,"
        "s_alb_ray,s_alb_mix,s_alb_aer\n");
    const DiscreteRtResult& d = state->disc;
    for (int j = 0; j < N_DISC; ++j) {
        // The aerosol optical depth is the extinction at this wavelength scaled by the AOD: an ext
        // of 0.8 with aod=0.1 prints 0.08.
        std::printf("%.4g,%.9g,%.9g,%.9g,%.9g", d.wavelength[j], d.tau_ray[j], d.tau_ray_below[j],
                    state->aer.ext[j] * aod, state->aer.ssa[j]);
        const float(*rows[8])[N_DISC] = {d.rho_i,      d.rho_q,    d.rho_u,    d.t_down_dir,
                                         d.t_down_dif, d.t_up_dir, d.t_up_dif, d.s_alb};
        for (const auto* r : rows) std::printf(",%.9g,%.9g,%.9g", r[0][j], r[1][j], r[2][j]);
        std::printf("\n");
    }
}

// The gas-weighted LUT quantities at the wavelengths, for the first AOD and
// water-vapour value (a column at or below 0: the atmosphere's own).
void print_lut_table(RtState* state, const RtRequest& r, const std::vector<float>& wl, float uw_def,
                     float uo3_def)
{
    const float aod = r.aod, h2o = r.h2o, ozone = r.ozone;
    const DiscomPointSetup& setup = r.setup;
    const AerosolModel aerosol = r.aerosol;
    const int32_t polarised = r.polarised;
    // With h2o=0 the column that discom_run_point returned for the atmosphere is used; ozone
    // follows the same rule.
    const float uw = h2o > 0.0f ? h2o : uw_def;
    const float uo3 = ozone > 0.0f ? ozone : uo3_def;
    // Rows are computed and checked in full before any output, so a failure at a late wavelength
    // does not leave half a CSV.
    std::vector<LutElement> rows(wl.size());
    for (size_t i = 0; i < wl.size(); ++i) {
        LutElement& el = rows[i];
        // Altitude code and angles come from the same setup that discom_run_point used to fill
        // state; other values would not match the stored results.
        interp_lut_element(state, setup.alt_code, aerosol, wl[i], aod, setup.mu_s, setup.mu_v, uw,
                           uo3, 1, polarised, &el);
        // A transmittance above 1 is no physical result: fail rather
        // than print it.
        const float t[] = {el.T_down, el.T_up, el.T_down_dir, el.tgas_sun, el.tgas_total};
        for (float v : t)
            if (!(v >= 0.0f && v <= 1.0f))
                host_fatal(_("Transmittance %.9g at %.7g um is outside [0, 1]; the "
                             "configuration is beyond what the radiative transfer covers"),
                           double(v), double(wl[i]));
    }
    std::printf("wl_um,R_atm,T_down,T_up,s_alb,T_down_dir,tgas_sun,tgas_total\n");
    for (size_t i = 0; i < wl.size(); ++i) {
        const LutElement& el = rows[i];
        std::printf("%.7g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", wl[i], el.R_atm, el.T_down,
                    el.T_up, el.s_alb, el.T_down_dir, el.tgas_sun, el.tgas_total);
    }
}

}  // namespace

// The order is fixed: options are defined before host_parse fills them, and every value is checked
// before the radiative transfer starts. The band table takes its own path and returns before the
// point state is allocated.
int main(int argc, char** argv)
{
    host_init(argv[0]);
    const RtOptions o = define_options();
    if (host_parse(argc, argv) != 0) return 1;
    const RtRequest r = checked_request(o);
    const RtWavelengths w = read_wavelengths(o, r.lut_table);
    const std::vector<float> fwhm = read_widths(o, r.band_table, w);
    if (r.band_table) {
        print_band_table(o, r, w.wl, fwhm);
        return 0;
    }

    // The nothrow form returns null when memory runs out, which lets the next line end the run
    // with a message instead of an exception.
    std::unique_ptr<RtState> state(new (std::nothrow) RtState{});
    if (!state) host_fatal(_("Out of memory"));
    float uw_def = 0.0f;
    float uo3_def = 0.0f;
    // Fills state and the atmosphere's own water-vapour and ozone columns, so it must succeed
    // before either table is printed.
    const int32_t rc = discom_run_point(state.get(), &r.setup, r.aod, &uw_def, &uo3_def);
    if (rc != 0) host_fatal(_("Radiative transfer failed (code %d)"), rc);
    if (!r.lut_table)
        print_discrete_table(state.get(), r.aod);
    else
        print_lut_table(state.get(), r, w.wl, uw_def, uo3_def);
    std::fflush(stdout);
    return 0;
}
