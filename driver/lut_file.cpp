#include "driver/lut_file.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"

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
    struct stat sb;
    if (stat(path, &sb) == 0 && !S_ISDIR(sb.st_mode) && !host_overwrite())
        host_fatal(_("%s <%s> already exists. To overwrite, use the --overwrite flag"), "lut", path);
}

uint64_t lut_file_kb(uint64_t n_points)
{
    return (n_points + 16u) * 16u / 1024u;
}

void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays)
{
    // A directory in the way fails like an open would, before any data are
    // written.
    struct stat sb;
    if (stat(path, &sb) == 0 && S_ISDIR(sb.st_mode))
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(EISDIR));
    // The file appears under its name only once it is complete: write a
    // temporary file in the same directory and rename it into place.  The
    // temporary name is short so that any valid final name works.
    std::string target(path);
    size_t slash = target.rfind('/');
    // A name the file system cannot hold fails like an open would, too.
    size_t base_len = target.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (base_len > NAME_MAX || target.size() >= PATH_MAX)
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(ENAMETOOLONG));
    std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                      ".korvex-lut.XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(errno));
    // An interrupted run leaves no temporary file behind.
    int guard = host_internal_guard_path(tmp);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        host_internal_unguard_path(guard);
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(err));
    }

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

    bool failed = std::ferror(out) != 0;
    if (std::fflush(out) != 0 || fsync(fileno(out)) != 0)
        failed = true;
    if (std::fclose(out) != 0)
        failed = true;
    // Without --overwrite a file another run created meanwhile is kept.
    int err = failed ? EIO : host_internal_rename(tmp, path, host_overwrite() != 0);
    if (err) {
        unlink(tmp.c_str());
        host_internal_unguard_path(guard);
        host_fatal(_("Error closing '%s': %s"), path, std::strerror(err));
    }
    host_internal_unguard_path(guard);
    size_t dir_end = target.rfind('/');
    host_internal_fsync_dir(dir_end == std::string::npos ? "." : dir_end == 0 ? "/" : target.substr(0, dir_end));
    host_message(_("LUT written to '%s' (%zu KB)"), path, static_cast<size_t>(lut_file_kb(n)));
}
