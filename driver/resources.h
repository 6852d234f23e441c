// Memory and disk space a correction run needs, checked before any LUT
// work so that a run that cannot finish ends at once.
#pragma once

#include <cstdint>

struct CorrectionFootprint {
    int64_t rows = 0, cols = 0, bands = 0;
    int maps_2d = 0;             // per-pixel 2-D maps held while correcting
    bool uncertainty = false;    // -u: a band of uncertainties beside each band
    bool dasf = false;           // -D: four accumulation planes
    bool surface_prior = false;  // -r: the whole cube (and uncertainties) in memory
};

// Bytes of memory the correction holds at its peak.
uint64_t correction_memory_bytes(const CorrectionFootprint& f);
// Bytes of one output cube of double cells.
uint64_t correction_output_bytes(const CorrectionFootprint& f);

// Fatal when the memory the correction needs exceeds what the system and
// the job's memory limit leave, or when an output's file system lacks the
// room for it.  `uncertainty` may be null.
void check_correction_resources(const CorrectionFootprint& f, const char* output,
                                const char* uncertainty);
