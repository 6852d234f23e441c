// The LUT file: little-endian, magic 0x4C555400, version 1; three grids
// then R_atm, T_down, T_up and s_alb, wavelength fastest, AOD slowest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/records.h"
#include "host/host.h"
#include "lut/band.h"

constexpr uint32_t LUT_FILE_MAGIC = 0x4C555400u;
constexpr uint32_t LUT_FILE_VERSION = 1u;

void write_u32(FILE* out, uint32_t value);
void write_i32(FILE* out, int32_t value);
void write_f32a(FILE* out, const float* values, size_t count);

// Fatal when the name is a directory, a symbolic link, a device or a pipe,
// when the file exists and --overwrite is not set, or when its directory
// does not exist or is not writable.
void check_lut_path(const char* path);

// Size estimate of the message: (N + 16) * 16 / 1024 in 64 bits.
uint64_t lut_file_kb(uint64_t n_points);

// Writes the file under a temporary name in the same directory and renames
// it into place after a successful close.  Fatal "Cannot open ..." or
// "Error closing ..." on failure, leaving nothing under `path`.  With
// `hold` the complete file is kept under its temporary name, for the caller
// to hand to the output commits (host_commit_finished_file()).
void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays,
                    HostNewFile* hold = nullptr);

// ---------------------------------------------------------------------------
// The record of what a LUT was made for.
//
// After the s_alb array a written LUT carries, unless the run asks for the
// plain layout (lut_record=no), a versioned record; readers of the plain
// layout stop after s_alb and never see it, and the bytes up to there are
// those of the plain file.  The record:
//   u32 magic 0x4C555852, u32 record version (1), u32 text length L,
//   L bytes of JSON text {"made_for": {...}, "arrays": [[name, type, count], ...]},
//   the listed arrays (float32 "f32" or int32 "i32", little-endian) in order,
//   u32 CRC-32 of every byte of the file before it.
// The arrays are what the correction reads beyond the four of the plain
// layout: the direct downward transmittance and the band-effective terms.
struct BandLut;

constexpr uint32_t LUT_RECORD_MAGIC = 0x4C555852u;
constexpr uint32_t LUT_RECORD_VERSION = 1u;
// The longest record text read back (a record lists the cube's band table
// twice, some 50 bytes a band).
constexpr uint64_t LUT_RECORD_TEXT_MAX = 16u << 20;

// What a run asks of its LUT: the request, whether the direct downward
// transmittance is held, and the band set and options of the
// band-effective terms (`bands` false: a LUT without them).
struct LutMadeFor {
    LutConfig config;
    bool direct;
    bool bands;
    std::vector<float> band_wl, band_fwhm;  // the cube's band table, as given to the LUT
    int32_t absorption;                     // KORVEX_ABSORPTION_*
    int32_t solar;                          // KORVEX_SOLAR_*
    GasChoice gases{};                      // continuum, collision-induced absorption, trace gases
};

// A LUT read back from a file: the four arrays, the direct transmittance
// when the record lists it, and the band-effective terms (bound to
// `config` when `bands` holds).
struct LutFromFile {
    std::vector<float> r_atm, t_down, t_up, s_alb, t_down_dir;
    BandLut* band;  // filled when the request has bands; owned by the caller
};

// The LUT written with the record of `made_for`; `band` holds the
// band-effective terms when made_for.bands holds.
void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays,
                    const LutMadeFor& made_for, const BandLut* band, HostNewFile* hold = nullptr);

// Reads the LUT at `path` for the request `wanted` into `out`.  Returns the
// empty text on success; otherwise what is wrong, for a message naming the
// file: unreadable, truncated or corrupt, without a record, a record of a
// later version, or made for another request (naming the first item that
// differs, with the file's and the run's values), or holding a term that
// is not finite or is negative (naming the array and the index).  Only a
// regular file whose header fits the request is read.
std::string read_lut_file(const char* path, const LutMadeFor& wanted, LutFromFile& out);
