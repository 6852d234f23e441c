// Line lists read at run time: HITRAN's 160-character `.par` records and
// HAPI's `.data` tables (with their `.header`), whichever molecules they
// hold, merged with the built-in tables into one line set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rt/lines.h"

// A line is kept when its vertical-column integrated optical depth,
// S(296 K) * nominal mixing ratio * 2.15e25 cm-2, reaches this (cm-1): the
// cut of the built-in tables.
constexpr double line_strength_cut = 1e-5;

// What reading a set of files met besides the lines it kept.
struct LineReadNotes {
    // Lines of molecules or isotopologues without partition sums here
    // (HITRAN molecules 1..7 are covered), per file: "FILE: N lines of
    // molecule M skipped (...)".
    std::vector<std::string> skipped;
};

// Reads the line lists in `paths` (directories: every `*.par` and `*.data`
// file in them, by name; or single files) into *out.  A molecule found in
// the files replaces the built-in lines of that molecule; the built-in
// molecules the files do not hold stay.  Returns "" or an error naming the
// file (and line) and the problem; *out is then untouched.
std::string line_set_read(const std::vector<std::string>& paths, LineSet* out,
                          LineReadNotes* notes = nullptr);

// The lines of one file (160-character records, or a HAPI table with the
// layout of its `.header` when there is one), appended to *records with iso
// indexing line_tips_isotopologues.  With `dropped`, lines under the
// strength cut are left out and counted there per molecule; without it all
// are kept.  Returns "" or the error.
std::string line_file_read(const std::string& path, std::vector<LineRecord>* records,
                           std::map<int32_t, int64_t>* dropped = nullptr,
                           LineReadNotes* notes = nullptr);

// The line set the band-effective terms use: the built-in tables unless
// line_set_use gave another (line_set_use(line_set_builtin()) returns to
// them).  Set it before any LUT is computed.
const LineSet& line_set_active();
void line_set_use(const LineSet& set);

// Name of HITRAN molecule 1..7 ("H2O", "CO2", "O3", "N2O", "CO", "CH4",
// "O2"); null otherwise.
const char* line_molecule_name(int32_t molecule);

// Provenance of the gas absorption, as a JSON object: for each band-model
// gas {"model": "lines", "file": ..., "lines": N} when `lines` is set and
// the set has its lines, else {"model": "band"}.
std::string line_gas_absorption_json(const LineSet& set, bool lines);
