// The LUT file: little-endian, magic 0x4C555400, version 1; three grids
// then R_atm, T_down, T_up and s_alb, wavelength fastest, AOD slowest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/records.h"

constexpr uint32_t LUT_FILE_MAGIC = 0x4C555400u;
constexpr uint32_t LUT_FILE_VERSION = 1u;

void write_u32(FILE* out, uint32_t value);
void write_i32(FILE* out, int32_t value);
void write_f32a(FILE* out, const float* values, size_t count);

// Fatal when the file exists and --overwrite is not set.  Every other
// problem with the path (missing or read-only directory, a directory in
// the way) is reported by write_lut_file() when it opens the file.
void check_lut_path(const char* path);

// Size estimate of the message: (N + 16) * 16 / 1024 in 64 bits.
uint64_t lut_file_kb(uint64_t n_points);

// Writes the file under a temporary name in the same directory and renames
// it into place after a successful close.  Fatal "Cannot open ..." or
// "Error closing ..." on failure, leaving nothing under `path`.
void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays);
