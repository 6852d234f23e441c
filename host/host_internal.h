// Internals shared by the host's source files and the layers on it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The raster layer's part of the process-wide steps: set up the raster
// library (from host_init) and drop every unfinished raster (on a fatal
// error, a signal or lack of memory).  The raster layer registers them
// when it is linked in, so a program that handles no raster (the point
// calculator) neither loads nor starts the raster library.
void host_internal_set_raster_hooks(void (*init)(), void (*abort)());
// Records a reason for host_last_error().
void host_internal_set_error(const std::string& text);
// printf-style formatting into a string.
std::string host_internal_vformat(const char* fmt, va_list ap);
std::string host_internal_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Paths deleted when the process is ended by SIGINT, SIGTERM or SIGHUP
// (unfinished outputs, temporary files).  guard returns a slot number, or
// -1 when every slot is taken or the path is too long; unguard frees it.
int host_internal_guard_path(const std::string& path);
void host_internal_unguard_path(int slot);
// fsync of a file or a directory; 0 or the errno value.
int host_internal_fsync_path(const std::string& path);
int host_internal_fsync_dir(const std::string& dir);
// Renames `from` to `to`; without `replace` an existing `to` is never
// replaced (EEXIST).  0 or the errno value.
int host_internal_rename(const std::string& from, const std::string& to, bool replace);
// Room left under the memory limits of the control groups listed in
// `proc_cgroup` (text of /proc/self/cgroup) below `sys_root`
// (/sys/fs/cgroup); UINT64_MAX when no limit applies.
uint64_t host_internal_cgroup_room(const std::string& proc_cgroup, const std::string& sys_root);
// MemAvailable of a /proc/meminfo text in bytes; UINT64_MAX when absent.
uint64_t host_internal_meminfo_available(const std::string& meminfo);
