// Built-in line data, generated at build time from data/hitran by
// scripts/gen_line_tables.py: every molecule whose HITRAN file lies in
// data/hitran, its isotopologues with their partition sums, and the lines
// strong enough to matter in the Earth's atmosphere (the cut is written in
// the generated file).
#pragma once

#include <cstdint>

struct LineMolecule {
    int32_t id;  // HITRAN molecule number
    const char* name;
    double vmr;  // volume mixing ratio; < 0: from the profile (1 H2O, 3 O3)
};

struct LineIsotopologue {
    int32_t molecule;   // HITRAN molecule number
    int32_t local_id;   // HITRAN isotopologue number within the molecule
    double molar_mass;  // g/mol
    double q296;        // partition sum at 296 K (from the table below)
    int32_t q_first;    // first row in line_q_temperature / line_q_value
    int32_t q_count;
};

// One line at 296 K and 1 atm (HITRAN fields).
struct LineRecord {
    double nu;         // cm-1
    float s296;        // cm-1 / (molecule cm-2), natural abundance included
    float gamma_air;   // cm-1 atm-1, HWHM
    float gamma_self;  // cm-1 atm-1, HWHM
    float elower;      // cm-1
    float n_air;       // temperature exponent of gamma_air
    float delta_air;   // cm-1 atm-1
    int32_t iso;       // index into line_isotopologues
};

// The data/hitran file of each molecule (line_molecules' order).
struct LineBuiltinFile {
    int32_t molecule;
    const char* file;
    int64_t dropped;  // lines of the file under the strength cut
};

// One line for provenance records: the data set, molecules and the cut.
extern const char* const line_data_description;
extern const int32_t line_molecule_count;
extern const LineMolecule line_molecules[];
extern const LineBuiltinFile line_builtin_files[];
extern const int32_t line_isotopologue_count;
extern const LineIsotopologue line_isotopologues[];
extern const double line_q_temperature[];  // K, ascending within each isotopologue
extern const double line_q_value[];
extern const int32_t line_count;
extern const LineRecord line_records[];  // sorted by nu

// Every isotopologue of HITRAN molecules 1..7 with its partition sums (same
// layout as above, q_first into line_tips_q_*), for line lists read at run
// time.
extern const int32_t line_tips_count;
extern const LineIsotopologue line_tips_isotopologues[];
extern const double line_tips_q_temperature[];
extern const double line_tips_q_value[];
