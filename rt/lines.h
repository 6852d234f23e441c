// Line-by-line absorption (O2, CO and any molecule with a HITRAN file in
// data/hitran) on the levels of the standard atmospheres: vertical optical
// depth spectra on a uniform wavenumber grid.
//
// Each line has a Voigt profile (Humlicek's rational approximation of the
// Faddeeva function) with the HITRAN temperature and pressure scaling.
// Near a line every layer is evaluated on the fine grid; further out the
// layers' Lorentz wings are summed into one asymptotic wing per line, and
// beyond 200 grid steps (2 cm-1 in the O2 A band) that wing is evaluated on
// a coarse grid and interpolated.
// Lines are cut 25 cm-1 from their centre, where their wing has fallen below
// 1e-5 of the peak and holds 0.1 % of the strength (the convention of
// line-by-line codes, whose continuum covers the far wings); the profile's
// value at the cut is taken off, so the spectrum has no steps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rt/line_tables.h"

// Where one molecule's lines come from, for provenance records.
struct LineSource {
    int32_t molecule;      // HITRAN number
    std::string files;     // the files read, ", "-separated (built in: its data file)
    bool builtin = false;  // from the built-in tables
    int64_t lines = 0;     // lines kept
    int64_t dropped = 0;   // lines under the strength cut
};

// A line list: molecules, their isotopologues with partition sums, and the
// lines, sorted by wavenumber (the built-in tables, or files read at run
// time, see rt/lines_io.h).
struct LineSet {
    std::vector<LineMolecule> molecules;
    std::vector<LineIsotopologue> isotopologues;
    const double* q_temperature = nullptr;  // partition-sum tables (static storage)
    const double* q_value = nullptr;
    std::vector<LineRecord> records;
    std::vector<LineSource> sources;  // one per molecule, ascending
    std::string description;          // one line for provenance records
};

// The built-in tables (data/hitran at build time) as a line set.
const LineSet& line_set_builtin();

// HITRAN molecule bits of a mask: bit m for molecule m.
constexpr uint32_t line_molecule_bit(int32_t molecule)
{
    return 1u << molecule;
}
constexpr uint32_t line_all_molecules = ~0u;

// Vertical optical depths on nu_min + i * dnu, i = 0 .. size-1 (cm-1).
struct LineSpectrum {
    double nu_min = 0.0;
    double dnu = 0.0;
    std::vector<float> tau_total;  // whole column
    std::vector<float>
        tau_below;  // surface to the sensor (all of it from a satellite, 0 on the ground)
    // With LineOptions::amount_slope: d tau / d vmr_scale[1] of the H2O
    // lines through their self broadening at fixed strengths, so that at
    // scale f near the computed scale s, tau(f) = f/s (tau + (f - s) slope).
    std::vector<float> slope_total, slope_below;
};

struct LineOptions {
    double dnu =
        0.0;  // grid step (cm-1); <= 0: 7.5e-7 * nu_min, about a Doppler width (0.01 at 760 nm)
    double merge_fraction =
        0.05;  // thin layers are merged up to this share of the column mass; 0 keeps all
    double wing_cutoff = 25.0;  // cm-1 from the line centre
    double wing_tolerance =
        1e-5;  // optical depth error allowed per line where its summed wing takes over
    // Layers merged by the water-vapour column (for H2O's lines alone: its
    // upper layers hold little of it), see line_layers.
    bool merge_by_water = false;
    // Long line lists (line_data=): each layer's profile is evaluated only
    // within its own near zone, its summed wing taking over beyond, and the
    // default grid step is grid_step_fast * nu_min (H2O's lines are wider
    // than O2's).  Off, every layer is evaluated across the line's widest
    // zone, as the built-in tables' results were made.
    bool per_layer_zones = false;
    // With per_layer_zones: the amount slope of H2O's lines too (LineSpectrum).
    bool amount_slope = false;
    const LineSet* lines = nullptr;           // null: the built-in tables
    uint32_t molecules = line_all_molecules;  // which molecules' lines are summed
    // Mixing-ratio factors per HITRAN molecule (index 1..7; 0 unused): the
    // profile's (H2O, O3) or fixed mixing ratio times this; trace-gas amounts
    // other than the built-in ones enter here.
    double vmr_scale[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
};

// Default grid step over nu_min with per_layer_zones.
constexpr double line_grid_step_fast = 1.5e-6;

// Optical depths of every line molecule for standard atmosphere `atmosphere`
// (1..6, as the band model), surface pressure `surface_pressure_hpa` (<= 0:
// the profile's own) and a sensor `altitude_km` above the surface (>= 100
// satellite, > 0 aircraft, otherwise on the ground), over [nu_min, nu_max].
// 0 success; -1 bad arguments (model, range, null output, more than 2e7
// grid points: ask per absorption band, see line_active_ranges); -2 the profile
// cannot take the surface pressure; -3 the sensor lies outside the profile.
int32_t line_spectrum_compute(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                              double nu_min, double nu_max, LineSpectrum* out,
                              const LineOptions* options = nullptr);

// Where lines act within [nu_min, nu_max]: the line centres +- reach (cm-1),
// merged where they come closer than reach, ascending.  A sensor's bands
// need line spectra only over these ranges (one call per range: the grid
// step follows the range's lower end, so keep ranges per absorption band).
std::vector<std::pair<double, double>> line_active_ranges(double nu_min, double nu_max,
                                                          double reach = 25.0);
// The same for the `molecules` of `set`, ranges wider than max_width
// (cm-1; <= 0 no limit) split into pieces of at most that width whose
// default grids follow one another without a shared point (a molecule whose
// lines cover the whole spectrum would otherwise have one grid step for
// thousands of cm-1).
std::vector<std::pair<double, double>> line_active_ranges(const LineSet& set, uint32_t molecules,
                                                          double nu_min, double nu_max,
                                                          double reach, double max_width);

// Column (molecules cm-2) of molecule `molecule` in the line layers of the
// profile (its mixing ratio as the lines take it, no scale factor); 0 when
// the set has no such molecule, < 0 on bad arguments.
double line_column(const LineSet& set, int32_t molecule, int32_t atmosphere,
                   float surface_pressure_hpa);

// line_spectrum_compute over several ranges (e.g. line_active_ranges), the
// ranges shared among the threads; out[k] holds range k.  0 or the most
// negative code of any range.
int32_t line_spectra_compute(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                             const std::vector<std::pair<double, double>>& ranges,
                             std::vector<LineSpectrum>* out, const LineOptions* options = nullptr);

// Band-model gases (bit g-1 for gas g: 1 H2O, 2 CO2, 3 O2, 4 O3, 5 N2O, 6 CH4,
// 7 CO) that the line data cover; the band model should leave them out.
uint32_t line_band_model_gases();
uint32_t line_band_model_gases(const LineSet& set);
// Band-model gas number of HITRAN molecule 1..7 (0 otherwise).
int32_t line_band_model_gas(int32_t molecule);

// --- building blocks, exposed for the tests -------------------------------

// One absorbing layer: Curtis-Godson pressure and temperature, air column.
struct LineLayer {
    double p_hpa;
    double t_k;
    double air_column;  // molecules cm-2, water vapour included
    double vmr_h2o;     // from the profile's densities
    double vmr_o3;
    bool below;  // between the surface and the sensor
};

// Layers of the loaded, pressure-scaled profile; same codes as
// line_spectrum_compute.  by_water: thin layers merged up to merge_fraction
// of the water-vapour column, with water-weighted pressure and temperature.
int32_t line_layers(int32_t atmosphere, float surface_pressure_hpa, float altitude_km,
                    double merge_fraction, std::vector<LineLayer>* out, bool by_water = false);

// Volume mixing ratio of molecule `molecule` (HITRAN number) in a layer of
// moist air (a fixed dry-air ratio times 1 - the water-vapour share); 0 when
// the molecule has no entry.
double line_vmr(int32_t molecule, const LineLayer& layer);
double line_vmr(const LineSet& set, int32_t molecule, const LineLayer& layer);

// Partition sum of isotopologue `iso` (index into line_isotopologues) at t
// (K), four-point Lagrange interpolation in the table.
double line_partition_sum(int32_t iso, double t_k);
double line_partition_sum(const LineSet& set, int32_t iso, double t_k);

// Line intensity at temperature t (cm-1 / (molecule cm-2)).
double line_strength(const LineRecord& line, double t_k);
double line_strength(const LineSet& set, const LineRecord& line, double t_k);

// Doppler half width at half maximum (cm-1) at temperature t.
double line_doppler_hwhm(const LineRecord& line, double t_k);
double line_doppler_hwhm(const LineSet& set, const LineRecord& line, double t_k);

// Voigt profile (cm) at distance x (cm-1) from the centre: Gaussian of
// standard deviation sigma, Lorentzian of half width gamma (cm-1).
double voigt_profile(double x, double sigma, double gamma);

// Real part of the Faddeeva function w(x + iy), y >= 0 (Humlicek 1982,
// relative accuracy about 1e-4).
double faddeeva_re(double x, double y);
