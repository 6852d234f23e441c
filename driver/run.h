// One run of korvex, resolved once from the command line, the input cube's
// metadata and the defaults, and the library entry that carries it out.
//
//   CliOptions --resolve_run()--> Run --korvex_run()--> LUT file, reflectance cube, ...
//
// Every decision (which stages run, which value comes from where, which
// files are written) is taken by resolve_run(); korvex_run() and the stages
// it calls only read the record.  The records handed to the lower layers
// (LutConfig, CorrectionOptions, OutputMetadata) are each built from the Run
// by one function below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codes.h"
#include "core/records.h"
#include "driver/cli.h"
#include "driver/input.h"
#include "driver/metadata.h"
#include "driver/resolve.h"
#include "lut/band.h"
#include "raster/raster.h"

// Sun and view geometry (degrees), with the cosines the correction uses.
struct RunGeometry {
    float sza;
    float vza;
    float raa;
    float sun_azimuth;  // degrees clockwise from north
    float mu_s;         // cos(sza), evaluated in double precision
    float mu_v;         // cos(vza), evaluated in single precision
    float altitude_km;  // sensor altitude as given (see altitude_placement)
    int32_t doy;
};

// Stages, each decided once.
struct RunStages {
    bool correction;     // input= and output= given
    bool terrain;        // slope= and aspect=
    bool nbar;           // brdf_fiso=, brdf_fvol=, brdf_fgeo=
    bool flexbrdf;       // the three MCD43 lists
    bool adjacency;      // adj_psf= > 0
    bool surface_prior;  // -r
    bool uncertainty;    // -u
    bool dasf;           // -D with dasf=
    bool quality;        // -m
    bool polarized;      // -P
    // Retrievals.
    bool ozone;          // -z
    bool h2o;            // -w
    bool aod;            // -a
    bool pressure;       // -p
    bool joint;          // -e
    bool any_retrieval;  // any of -a -w -z -p -m -e
};

// The LUT request, less the state values the retrievals may change.
struct LutRequest {
    std::vector<float> aod_grid;
    std::vector<float> h2o_grid;
    std::vector<float> wl_grid;  // micrometres, ascending
    AtmosphereModel atmosphere;
    const char* atmosphere_name;
    AerosolModel aerosol;
    const char* aerosol_name;
    float mie_r;  // custom aerosol only
    float mie_sigma;
    float mie_mr;
    float mie_mi;
    BrdfParams brdf;
    const char* brdf_name;  // brdf= as given, "" when absent
};

// Files read and written; null when absent.  Texts are borrowed from the
// command line.
struct RunFiles {
    const char* input;
    const char* output;
    const char* lut;
    const char* lut_in;       // a LUT to use instead of computing one
    const char* uncertainty;  // written only with -u
    const char* quality;      // written only with -m
    const char* dasf;         // written only with -D
    const char* dem;
    const char* aod_map;
    const char* h2o_map;
    const char* slope;
    const char* aspect;
    const char* view_zenith;
    const char* view_azimuth;
    const char* sun_zenith;  // per-pixel sun angles of a product
    const char* sun_azimuth;
    const char* brdf_fiso;
    const char* brdf_fvol;
    const char* brdf_fgeo;
};

// FlexBRDF: the MCD43 kernel weights of its seven bands as given, and
// disaggregated onto the LUT wavelengths with their values at 858 nm.
struct FlexBrdf {
    float mcd43_fiso[MCD43_N_BANDS], mcd43_fvol[MCD43_N_BANDS], mcd43_fgeo[MCD43_N_BANDS];
    std::vector<float> fiso, fvol, fgeo;  // one per LUT wavelength
    float fiso_858, fvol_858, fgeo_858;
    float alpha;
};

// A message decided while the run is resolved and shown where the run
// reaches the stage it concerns, so that messages keep their order.
struct PendingMessage {
    bool fatal;  // else a warning
    std::string text;
};

// Absorption, solar spectrum and gases of the band terms, decided from the
// options and the cube's bands; the retrievals share them with the
// correction.  `notes` are shown when the run starts on the bands; a fatal
// one ends it there.
struct SpectralTerms {
    bool used;  // the run works on the cube's bands (correction, or retrievals)
    BandOptions options;
    std::vector<PendingMessage> notes;
};

struct Run {
    RunFiles files;
    RunGeometry geometry;
    SceneState state;
    RunStages stages;
    LutRequest lut;
    FlexBrdf flex;
    float smooth;             // Gaussian width of the state maps, pixels
    std::vector<float> nedl;  // instrument noise model, input units (empty: estimated)
    float adj_psf;            // km
    float pixel_size;         // metres; <= 0 derive from the region
    int32_t maiac_patch;
    float oe_sigma_aod;
    float oe_sigma_h2o;
    const char* absorption;  // absorption= and solar= as given, null when absent
    const char* solar;
    const char* continuum;  // continuum=, cia=, co2=, ch4=, n2o= as given, null when absent
    const char* cia;
    const char* co2;
    const char* ch4;
    const char* n2o;
    SpectralTerms spectral;
    std::string acquisition_time;  // the metadata's acquisition date, "" when none
    bool lut_record;               // the LUT file records what it was made for
    std::string command;           // the command line, for provenance
    // The input cube, read once (path null without one); `files` borrows
    // the names of the maps beside it.
    InputCube input;
    Progress progress;
    OutputSpec output;                // format of the output cubes and the grid of every raster
    const char* quicklook = nullptr;  // PNG quick-look of the reflectance
    bool stac = false;                // STAC items beside the output cubes
    const char* spectra = nullptr;    // PNG plot of the spectra of
    std::vector<std::pair<int, int>> spectra_pixels;  // these (row, col) pixels
};

// Resolves the run from the parsed command line: takes the grid from the
// input cube (or a DEM without one), asks for its metadata once, resolves every value and applies
// every check (outputs that could not be written included).  Fatal errors
// end the process.  The Run borrows the command line's answers.
Run resolve_run(const CliOptions& cli);

// The records handed to the lower layers.  The LUT request borrows the
// Run's grids; the correction options borrow its files, FlexBRDF spectra
// and the retrieval products.
struct CorrectionOptions;
struct SceneProducts;
struct RetrievalRequest;
LutConfig make_lut_config(const Run& run, const SceneState& state);
RetrievalRequest make_retrieval_request(const Run& run);
CorrectionOptions make_correction_options(const Run& run, const SceneState& state,
                                          const SceneProducts& products);
OutputMetadata make_output_metadata(const Run& run, const SceneState& state);

// Carries out a resolved run: retrievals, LUT, LUT file, correction, output
// metadata and quality raster.  Fatal errors end the process.
void korvex_run(const Run& run);
