#include "driver/lut_file.h"

#include <bit>
#include <string>

#include "host/host.h"

void write_u32(FILE* out, uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 24)};
    std::fwrite(b, 1, 4, out);
}

void write_i32(FILE* out, int32_t value)
{
    write_u32(out, static_cast<uint32_t>(value));
}

void write_f32a(FILE* out, const float* values, size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::fwrite(values, sizeof(float), count, out);
    } else {
        for (size_t i = 0; i < count; ++i)
            write_u32(out, std::bit_cast<uint32_t>(values[i]));
    }
}

void check_lut_path(const char* path)
{
    if (host_path_kind(path) == HOST_PATH_FILE && !host_overwrite())
        host_fatal(_("%s <%s> already exists. To overwrite, use the --overwrite flag"), "lut", path);
}

uint64_t lut_file_kb(uint64_t n_points)
{
    return (n_points + 16u) * 16u / 1024u;
}

void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays)
{
    // The file appears under its name only once it is complete.
    HostNewFile file = host_create_file(path);
    FILE* out = file.stream;

    uint64_t n = static_cast<uint64_t>(config.n_aod) * static_cast<uint64_t>(config.n_h2o) *
                 static_cast<uint64_t>(config.n_wl);
    write_u32(out, LUT_FILE_MAGIC);
    write_u32(out, LUT_FILE_VERSION);
    write_i32(out, config.n_aod);
    write_i32(out, config.n_h2o);
    write_i32(out, config.n_wl);
    write_f32a(out, config.aod, static_cast<size_t>(config.n_aod));
    write_f32a(out, config.h2o, static_cast<size_t>(config.n_h2o));
    write_f32a(out, config.wl, static_cast<size_t>(config.n_wl));
    write_f32a(out, arrays.R_atm, n);
    write_f32a(out, arrays.T_down, n);
    write_f32a(out, arrays.T_up, n);
    write_f32a(out, arrays.s_alb, n);

    host_commit_file(file, path);
    host_message(_("LUT written to '%s' (%zu KB)"), path, static_cast<size_t>(lut_file_kb(n)));
}
