// korvex-rt: the radiative-transfer core for one configuration, printed as
// CSV.  table=discrete (the default) prints the results at the 20 discrete
// wavelengths; table=lut prints the gas-weighted LUT quantities at the
// wavelengths of wl= for the first AOD and water-vapour value.  Every value
// is printed with nine significant digits, enough to recover the float32
// result exactly.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/records.h"
#include "driver/resolve.h"
#include "host/host.h"
#include "lut/lut.h"
#include "rt/discom.h"
#include "rt/interp.h"

namespace {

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

bool given(const HostOption* o) { return o && o->answer && o->answer[0] != '\0'; }

double number(const HostOption* o, double fallback)
{
    return given(o) ? std::strtod(o->answer, nullptr) : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    host_init(argv[0]);
    host_raster3d_defaults();
    HostModule* module = host_define_module();
    module->description =
        _("Point calculator of the 6SV radiative-transfer core: discrete-wavelength results or "
          "LUT quantities for one configuration, as CSV.");
    module->keywords = {_("radiative transfer"), _("6SV"), _("LUT")};

    HostOption* o_sza = define("sza", HOST_TYPE_DOUBLE, nullptr, nullptr,
                               "Solar zenith angle in degrees (0-89)");
    o_sza->required = 1;
    HostOption* o_vza = define("vza", HOST_TYPE_DOUBLE, "0", nullptr,
                               "View zenith angle in degrees (0-60)");
    HostOption* o_raa = define("raa", HOST_TYPE_DOUBLE, "0", nullptr,
                               "Relative azimuth angle in degrees");
    HostOption* o_alt = define("altitude", HOST_TYPE_DOUBLE, "1000", nullptr,
                               "Observer altitude in km (<=0 ground, 0-100 aircraft, >=100 satellite)");
    HostOption* o_atm = define("atmosphere", HOST_TYPE_STRING, "us62",
                               "us62,midsum,midwin,tropical,subsum,subwin",
                               "Standard atmosphere model");
    HostOption* o_aer = define("aerosol", HOST_TYPE_STRING, "continental",
                               "none,continental,maritime,urban,desert,custom", "Aerosol model");
    HostOption* o_mr = define("mie_r", HOST_TYPE_DOUBLE, "0.10", nullptr,
                              "Custom Mie: log-normal mode radius [um]");
    HostOption* o_ms = define("mie_sigma", HOST_TYPE_DOUBLE, "1.50", nullptr,
                              "Custom Mie: geometric standard deviation");
    HostOption* o_mn = define("mie_mr", HOST_TYPE_DOUBLE, "1.45", nullptr,
                              "Custom Mie: real refractive index");
    HostOption* o_mk = define("mie_mi", HOST_TYPE_DOUBLE, "0.005", nullptr,
                              "Custom Mie: imaginary refractive index");
    HostOption* o_aod = define("aod", HOST_TYPE_STRING, "0.1", nullptr,
                               "AOD at 550 nm (the first value of a comma-separated list is used)");
    HostOption* o_h2o = define("h2o", HOST_TYPE_STRING, "2.0", nullptr,
                               "Column water vapour in g/cm2 (first value used; <=0 the atmosphere's default)");
    HostOption* o_o3 = define("ozone", HOST_TYPE_DOUBLE, "300", nullptr,
                              "Total ozone column in DU (<=0 the atmosphere's default)");
    HostOption* o_p = define("pressure", HOST_TYPE_DOUBLE, "0", nullptr,
                             "Surface pressure in hPa (0 keeps the standard profile)");
    HostOption* o_table = define("table", HOST_TYPE_STRING, "discrete", "discrete,lut",
                                 "Output: discrete-wavelength results or LUT quantities");
    HostOption* o_wl = define("wl", HOST_TYPE_STRING, nullptr, nullptr,
                              "Wavelengths in um for table=lut (comma-separated)");
    HostOption* o_tau = define("tau_ray", HOST_TYPE_DOUBLE, nullptr, nullptr,
                               "Expert: fixed Rayleigh optical depth at every wavelength");
    HostOption* o_depol = define("depol", HOST_TYPE_DOUBLE, nullptr, nullptr,
                                 "Expert: molecular depolarisation factor (default: 0.0279)");
    HostFlag* f_pol = host_define_flag();
    f_pol->key = 'P';
    f_pol->label = _("Enable vector (Stokes I,Q,U) radiative transfer");

    if (host_parse(argc, argv) != 0) return 1;

    const float sza = float(number(o_sza, 0.0));
    const float vza = float(number(o_vza, 0.0));
    const float raa = float(number(o_raa, 0.0));
    const float altitude = float(number(o_alt, 1000.0));
    if (!given(o_sza)) host_fatal(_("Required option <%s> not provided"), "sza");
    check_view_angles(sza, vza);
    if (!std::isfinite(raa)) host_fatal(_("raa must be a finite number"));
    if (std::isnan(altitude)) host_fatal(_("altitude must be a number"));

    const AtmosphereModel atmosphere = atmosphere_or_fatal(o_atm->answer);
    const AerosolModel aerosol = aerosol_or_fatal(o_aer->answer);
    const int32_t polarised = f_pol->answer ? 1 : 0;
    const double mie_r = number(o_mr, 0.1);
    const double mie_sigma = number(o_ms, 1.5);
    if (aerosol == AER_CUSTOM)
        check_custom_aerosol(mie_r, mie_sigma, polarised != 0);
    float aod = 0.0f;
    float h2o = 0.0f;
    if (parse_csv_floats(o_aod->answer, &aod, 1) < 1) host_fatal(_("Cannot parse aod= values"));
    if (parse_csv_floats(o_h2o->answer, &h2o, 1) < 1) host_fatal(_("Cannot parse h2o= values"));
    if (!std::isfinite(aod)) host_fatal(_("Cannot parse aod= values"));
    if (!std::isfinite(h2o)) host_fatal(_("Cannot parse h2o= values"));
    const float ozone = float(number(o_o3, 300.0));
    const float pressure = float(number(o_p, 0.0));
    if (!std::isfinite(ozone)) host_fatal(_("ozone must be a finite number"));
    if (!(pressure >= 0.0f) || !std::isfinite(pressure))
        host_fatal(_("pressure must be a non-negative number of hPa"));
    const bool lut_table = std::strcmp(o_table->answer, "lut") == 0;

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
    config.mie_n_r = float(number(o_mn, 1.45));
    config.mie_n_i = float(number(o_mk, 0.005));
    config.polarized = polarised;
    DiscomPointSetup setup = lut_point_setup(config);
    if (given(o_tau)) {
        const double t = number(o_tau, 0.0);
        if (!(t >= 0.0) || !std::isfinite(t))
            host_fatal(_("tau_ray must be a non-negative number"));
        setup.fixed_tau_ray = 1;
        setup.tau_ray = float(t);
    }
    if (given(o_depol)) {
        const double d = number(o_depol, 0.0279);
        if (!(d >= 0.0 && d < 0.5)) host_fatal(_("depol must be in [0, 0.5)"));
        setup.fixed_depol = 1;
        setup.depol = float(d);
    }

    std::vector<float> wl;
    if (lut_table) {
        if (!given(o_wl)) host_fatal(_("table=lut requires wl= (wavelengths in micrometres)"));
        const size_t cap = 10000;
        wl.assign(cap, 0.0f);
        const int n = parse_csv_floats(o_wl->answer, wl.data(), int(cap));
        if (n < 1) host_fatal(_("Cannot parse wl= values"));
        wl.resize(size_t(n));
        for (float w : wl)
            if (!(w > 0.0f) || !std::isfinite(w)) host_fatal(_("wl= values must be positive"));
    }

    std::unique_ptr<RtState> state(new (std::nothrow) RtState{});
    if (!state) host_fatal(_("Out of memory"));
    float uw_def = 0.0f;
    float uo3_def = 0.0f;
    const int32_t rc = discom_run_point(state.get(), &setup, aod, &uw_def, &uo3_def);
    if (rc != 0) host_fatal(_("Radiative transfer failed (code %d)"), rc);

    if (!lut_table) {
        std::printf(
            "wl_um,tau_ray,tau_ray_below,tau_aer,ssa_aer,rho_i_ray,rho_i_mix,rho_i_aer,"
            "rho_q_ray,rho_q_mix,rho_q_aer,rho_u_ray,rho_u_mix,rho_u_aer,t_down_dir_ray,"
            "t_down_dir_mix,t_down_dir_aer,t_down_dif_ray,t_down_dif_mix,t_down_dif_aer,"
            "t_up_dir_ray,t_up_dir_mix,t_up_dir_aer,t_up_dif_ray,t_up_dif_mix,t_up_dif_aer,"
            "s_alb_ray,s_alb_mix,s_alb_aer\n");
        const DiscreteRtResult& d = state->disc;
        for (int j = 0; j < N_DISC; ++j) {
            std::printf("%.4g,%.9g,%.9g,%.9g,%.9g", d.wavelength[j], d.tau_ray[j],
                        d.tau_ray_below[j], state->aer.ext[j] * aod, state->aer.ssa[j]);
            const float (*rows[8])[N_DISC] = {d.rho_i, d.rho_q, d.rho_u, d.t_down_dir,
                                              d.t_down_dif, d.t_up_dir, d.t_up_dif, d.s_alb};
            for (const auto* r : rows)
                std::printf(",%.9g,%.9g,%.9g", r[0][j], r[1][j], r[2][j]);
            std::printf("\n");
        }
    } else {
        const float uw = h2o > 0.0f ? h2o : uw_def;
        const float uo3 = ozone > 0.0f ? ozone : uo3_def;
        std::printf("wl_um,R_atm,T_down,T_up,s_alb,T_down_dir,tgas_sun,tgas_total\n");
        for (float w : wl) {
            LutElement el{};
            interp_lut_element(state.get(), setup.alt_code, aerosol, w, aod, setup.mu_s,
                               setup.mu_v, uw, uo3, 1, polarised, &el);
            std::printf("%.7g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", w, el.R_atm, el.T_down,
                        el.T_up, el.s_alb, el.T_down_dir, el.tgas_sun, el.tgas_total);
        }
    }
    std::fflush(stdout);
    return 0;
}
