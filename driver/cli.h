// Command line of korvex: registration of the module, its options and
// flags with the host parser, and the consistency checks that need no
// metadata (the checks that follow the scene resolution live in resolve.*).
#pragma once

#include "host/host.h"

// The registered options and flags, in definition order.  The pointers are
// owned by the host; after host_parse() each `answer` holds the value.
struct CliOptions {
    HostOption* input;
    HostOption* output;
    HostOption* lut;
    HostOption* lut_in;
    HostOption* lut_record;
    HostOption* sza;
    HostOption* vza;
    HostOption* raa;
    HostOption* altitude;
    HostOption* atmosphere;
    HostOption* aerosol;
    HostOption* mie_r;
    HostOption* mie_sigma;
    HostOption* mie_mr;
    HostOption* mie_mi;
    HostOption* ozone;
    HostOption* brdf;
    HostOption* brdf_params;
    HostOption* aod;
    HostOption* h2o;
    HostOption* wl_min;
    HostOption* wl_max;
    HostOption* wl_step;
    HostOption* doy;
    HostOption* aod_val;
    HostOption* h2o_val;
    HostOption* aod_map;
    HostOption* h2o_map;
    HostOption* smooth;
    HostOption* adj_psf;
    HostOption* pixel_size;
    HostOption* uncertainty;
    HostOption* nedl;
    HostOption* oe_sigma_aod;
    HostOption* oe_sigma_h2o;
    HostOption* maiac_patch;
    HostOption* quality;
    HostOption* dem;
    HostOption* slope;
    HostOption* aspect;
    HostOption* sun_azimuth;
    HostOption* view_zenith;
    HostOption* view_azimuth;
    HostOption* sun_zenith_map;
    HostOption* sun_azimuth_map;
    HostOption* brdf_fiso;
    HostOption* brdf_fvol;
    HostOption* brdf_fgeo;
    HostOption* mcd43_fiso;
    HostOption* mcd43_fvol;
    HostOption* mcd43_fgeo;
    HostOption* mcd43_alpha;
    HostOption* dasf;
    HostOption* absorption;
    HostOption* solar;
    HostOption* continuum;
    HostOption* cia;
    HostOption* co2;
    HostOption* ch4;
    HostOption* n2o;
    HostOption* line_data;
    HostFlag* u;
    HostFlag* r;
    HostFlag* a;
    HostFlag* w;
    HostFlag* z;
    HostFlag* p;
    HostFlag* m;
    HostFlag* P;
    HostFlag* e;
    HostFlag* D;
    // Output product options.
    HostOption* format;
    HostOption* grid;
    HostOption* creation_options;
    HostOption* type;
    HostOption* quicklook;
    HostOption* stac;
    HostOption* spectra;
    HostOption* pixels;
};

// Registers the module description, keywords, the 50 options and the 10
// flags with the host parser, in the order of the help listing.
void cli_define(CliOptions& cli);

// An option is given when it has a non-empty answer after parsing.
bool cli_given(const HostOption* opt);

// The answer of an option converted as a double (0 when absent).
double cli_double(const HostOption* opt);

// The checks that need no metadata: output combinations, flag/option pairs
// and the MCD43 lists being complete.  Fatal errors end the process; warnings continue.
void cli_check_early(const CliOptions& cli);

// Any of -a, -w, -z, -p, -m, -e set.
bool cli_any_retrieval(const CliOptions& cli);
