// Metadata exchange with the sibling tool `mervane`: reading a cube's
// resolved metadata as key=value lines, and writing the provenance
// document of every 3-D output through the tool's derive mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/records.h"

enum WavelengthUnit {
    WL_UNIT_UNSUPPORTED = 0,
    WL_UNIT_NM = 1,
    WL_UNIT_UM = 2,
    WL_UNIT_CM1 = 3,  // wavenumber in cm-1
};

// Provenance of one 3-D output; texts are borrowed.
struct OutputMetadata {
    const char* radiometric_quantity;
    const char* output_type;
    const char* source_radiance_map;
    const char* lut_output_file;
    const char* brdf_mode;
    const char* atmosphere_model;
    const char* aerosol_model;
    const char* aod_source;
    const char* h2o_source;
    const char* pressure_source;  // state_source_name of the surface pressure
    int32_t noise_model;          // nonzero: the instrument noise was given (nedl=)
    float surface_pressure_hpa;
    float radiance_factor;  // input radiance times this is W m-2 sr-1 um-1
    float sza;
    float vza;
    float raa;
    float sun_azimuth;
    float altitude_km;
    float aod_550;
    float h2o_g_cm2;
    float ozone_du;
    int32_t doy;
    int32_t polarized_rt;
    int32_t nbar;
    int32_t adjacency;
    int32_t surface_prior;
    int32_t uncertainty;
    int32_t dasf;
    // Spectral response of the correction: null (none recorded), "centre"
    // (terms sampled at the band centres) or "band_effective"; with the gas
    // absorption ("lines" or "bands") and the solar spectrum ("tsis", "6s").
    const char* spectral_response;
    const char* absorption;
    const char* solar;
    // How each gas was taken (JSON object text: gas -> {"model": "lines" or
    // "band", and for lines the file}), or null.
    const char* gas_absorption;
    // -w: each water feature's own estimate (JSON object text), or null.
    const char* h2o_features;
    // Per-pixel view geometry maps (null when none was used); with a view
    // zenith map `vza` holds the map's mean.
    const char* view_zenith_map;
    const char* view_azimuth_map;
    // The map grid of the output when it is not the input's sensor geometry
    // (e.g. "geometry lookup table of <input>"), or null.
    const char* output_grid;
};

// The metadata tool's answer about one map, as it printed it.  A run asks
// about its input cube once and parses the answer wherever it needs it.
struct MetadataAnswer {
    bool started = false;            // the tool could be run
    std::vector<std::string> lines;  // key=value lines, escaped
    std::string error;               // why the tool could not be run
};

// Runs `mervane map=<name> operation=resolved format=kv` (the sibling tool,
// or `tool`) and keeps its answer, lines of any length whole.  Fatal, with
// the tool's reason, when the tool ran but failed.
MetadataAnswer ask_metadata(const char* map);
MetadataAnswer ask_metadata_tool(const char* tool, const char* map);

// The same question asked ahead: the tool starts at once and runs beside
// the caller, and its answer is taken (and its messages said) by
// finish_metadata(), where ask_metadata() would have been called.
struct PendingMetadata {
    std::string map;
    FILE* stream = nullptr;  // null: the tool could not be started
    std::string error;       // why, when it could not
};
PendingMetadata start_metadata(const char* map);
MetadataAnswer finish_metadata(PendingMetadata& pending);

// Fills `meta` and the band arrays from an answer (capacity entries each,
// micrometres; -1 / 0 where there is no value).  `fwhm` may be null.
// Returns the wavelength count: 0 when none or the tool did not start, -1
// for a malformed list.  Fatal for an unsupported wavelength unit.
int parse_metadata_answer(const MetadataAnswer& answer, float* wl, float* fwhm, int capacity,
                          HyperMetadata* meta);

// Asks and parses in one go:
// runs `mervane map=<name> operation=resolved format=kv` and fills `meta`
// and the band arrays (capacity entries each, micrometres; -1 / 0 where
// there is no value).  `fwhm` may be null.  Returns the wavelength count:
// 0 when none or the tool did not start, -1 for a malformed list.
// Fatal for an unsupported wavelength unit, and when the tool ran but
// failed (its reason in the message).
int read_hyper_metadata(const char* map, float* wl, float* fwhm, int capacity, HyperMetadata* meta);
// The same with an explicit tool path.
int read_hyper_metadata_with_tool(const char* tool, const char* map, float* wl, float* fwhm,
                                  int capacity, HyperMetadata* meta);

// Undoes the backslash escapes of a value, in place.
void kv_unescape(char* text);

int wavelength_unit_name(const char* text);
float wavelength_to_um(double x, int unit);
float fwhm_to_um(double centre, double width, int unit);

// JSON writers: 0 on success, -1 on a failed write.
int json_write_string(FILE* out, const char* text);
int write_json_member(FILE* out, const char* name, const char* text);
int write_korvex_metadata(FILE* out, const OutputMetadata& meta);

// Writes the overrides document to a temporary file and runs the tool's
// derive mode.  0 on success, -1 when the document could not be written,
// else the tool's exit status.  The temporary file is always removed.
int derive_hyper_metadata(const char* output, const char* source, const char* command,
                          const OutputMetadata& meta);
int derive_hyper_metadata_with_tool(const char* tool, const char* output, const char* source,
                                    const char* command, const OutputMetadata& meta);

// Removes an incomplete 3-D output (warning when that fails).
void remove_raster3d_output(const char* name);
