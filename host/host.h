// The host layer: the process.  Start-up, command line, messages and
// progress, translation, durable files, memory and child processes.
// Rasters are the raster layer's (raster/raster.h), sensor products the
// products layer's (products/products.h).
//
// Everything here is called from the driver's thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- start ---

// First call: remembers the program name, installs the out-of-memory
// handler (allocation failure is fatal) and binds the "velkamods" text domain.
void host_init(const char* argv0);

// Makes idle OpenMP threads sleep instead of spinning, unless the user chose a
// wait policy.  The OpenMP runtime reads its environment when it is loaded,
// before main, so the process restarts itself once with OMP_WAIT_POLICY set;
// the variable being set is what stops a second restart.  A process told to
// use one thread (OMP_NUM_THREADS=1) has no waiting workers and is not
// restarted.  Call first in main.  Returns only if no restart happened
// (policy already set, one thread, or exec failed).
void host_default_passive_wait(char** argv);

// --------------------------------------------------------- translation ---

// Translation lookup in the text domain "velkamods".
const char* host_tr(const char* msgid) __attribute__((format_arg(1)));
#ifndef _
#define _(s) host_tr(s)  // NOLINT(bugprone-reserved-identifier): the gettext name
#endif

// ------------------------------------------------------------ messages ---

// "ERROR: ..." on stderr, removes unfinished outputs and temporary files,
// exits with status 1.  Never returns.
[[noreturn]] void host_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "WARNING: ..." on stderr, at every verbosity (quiet mode included).
void host_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Plain message on stderr (standard level and above).
void host_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only at the verbose level.
void host_verbose_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Verbosity levels: 0 quiet, 2 standard, 3 verbose.
int host_verbosity();
int host_standard_verbosity();
void host_set_verbosity(int level);

// Percent progress of `done` out of `total`, printed every `step` percent:
// an updating line on a terminal, sparse lines otherwise, nothing when quiet.
void host_percent(long long done, long long total, int step);
// The same as a progress callback (`data` is not used).
void host_progress(long long done, long long total, int step, void* data);

// ---------------------------------------------------------------- files ---

// What a path names, following symbolic links.
enum HostPathKind { HOST_PATH_NONE = 0, HOST_PATH_FILE = 1, HOST_PATH_DIRECTORY = 2 };
HostPathKind host_path_kind(const char* path);

// A new plain file that appears under its name only once it is complete: it
// is written under a short temporary name in the same directory (removed
// should the run end early) and renamed into place by host_commit_file().
struct HostNewFile {
    FILE* stream;
    std::string tmp;
    int guard;
    int error;    // errno of the first failed write, set with host_write_file()
    bool failed;  // a write failed
};
// Writes `size` bytes to the new file, keeping the first failure's reason
// for host_commit_file().
void host_write_file(HostNewFile& file, const void* data, size_t size);
// Fatal "Cannot open '<path>': <reason>" when the file cannot be created (a
// directory in the way and a name too long included).
HostNewFile host_create_file(const char* path);
// Flushes, syncs, closes and renames into place; on any failure removes the
// temporary file and ends with "Error closing '<path>'".
void host_commit_file(HostNewFile& file, const char* path);
// For a file that must take its name only with the run's other outputs:
// host_finish_file flushes, syncs and closes it under its temporary name
// (still removed should the run end early), for the output commits to take
// (host_commit_finished_file); host_release_file then forgets it, its
// temporary name being gone.
void host_finish_file(HostNewFile& file, const char* path);
void host_release_file(HostNewFile& file);

// ------------------------------------------------------- process tuning ---

// Work that takes and gives back buffers over and over (one band at a time)
// reuses band-sized buffers from the heap and keeps larger ones as mapped
// memory, so the heap does not fragment, the resident size does not grow
// with the number of bands and memory is not faulted in again per band.
void host_reuse_work_buffers();

// Memory this process may still take, in bytes: the smaller of what the
// system reports as available and the room left under the memory limits
// of its control groups (version 1 and 2, as under Slurm or Kubernetes);
// 0 when neither can be told.
uint64_t host_memory_available();

// ---------------------------------------------------------- command line ---

enum HostOptionType { HOST_TYPE_STRING = 0, HOST_TYPE_DOUBLE = 1, HOST_TYPE_INTEGER = 2 };

// What an option's value names, for the help listing: a plain value, a map
// (raster file read or written), or a new plain file.
enum HostValueKind { HOST_VALUE_PLAIN = 0, HOST_VALUE_MAP = 1, HOST_VALUE_FILE = 2 };

// Standard raster option roles; each sets key, type, value kind and a
// standard description.  Keys: "input" for the existing rasters, "output" for new ones.
enum HostStandardOption {
    HOST_OPT_R3_INPUT = 0,   // existing 3-D raster
    HOST_OPT_R3_OUTPUT = 1,  // new 3-D raster
    HOST_OPT_R_INPUT = 2,    // existing 2-D raster
    HOST_OPT_R_OUTPUT = 3,   // new 2-D raster
};

// One option.  The program sets the definition fields after
// host_define_option(); host_parse() sets `answer` (null when absent; the
// default answer when given as `answer` before parsing and not overridden).
struct HostOption {
    const char* key;
    int type;  // HostOptionType
    int required;
    int multiple;
    const char* answer;   // default answer before parsing, value after
    const char* options;  // comma-separated allowed values, or null
    const char* label;
    const char* description;
    const char* guisection;
    int value_kind;  // HostValueKind
    // Nonzero: an answer matches `options` without regard to case and is
    // stored as the option's own spelling (format names, as the raster
    // library takes them).
    int options_any_case;
};

struct HostFlag {
    char key;
    int answer;  // set by host_parse() when present
    const char* label;
    const char* description;
    const char* guisection;
};

struct HostModule {
    const char* description;
    std::vector<const char*> keywords;
};

// Module description record, owned by the host.
HostModule* host_define_module();
// Zero-filled option owned by the host, in definition order.
HostOption* host_define_option();
HostOption* host_define_standard_option(HostStandardOption role);
HostFlag* host_define_flag();

// Parses key=value answers and -x flags; --help prints the usage and exits
// with status 0; --version prints the program name and version and exits
// with status 0; --overwrite, --verbose, --quiet are understood.  Returns 0
// on success, nonzero (after printing the parser's message) on failure: the
// caller then exits with status 1.
int host_parse(int argc, char** argv);

// The manual page (roff) of the program from its option table: NAME with
// `name_line`, SYNOPSIS, DESCRIPTION, every option with its choices and
// default, every flag.  host_parse() prints it for --man="NAME LINE".
void host_man_page(FILE* out, const char* name_line);

// The whole command line as one text (program name, flags, key=value
// answers, shell-quoted where needed).
std::string host_recreate_command();

// The version of korvex these programs belong to (also printed by --version).
const char* host_version();

// Whether outputs may replace existing maps (--overwrite).
int host_overwrite();

// Forgets every defined option, flag and the module description, and the
// settings the parser made (overwrite, verbosity), for a program that
// defines a second command line in the same process.
void host_parser_reset();

// Prints the usage (the --help text) to `out`.
void host_usage(FILE* out);

// Text of the last GDAL or system error seen by the host layer on the
// calling thread.
const char* host_last_error();

// Fatal when the file system of `name` has less than `bytes` free, with
// the sizes and the system's reason in the message.
void host_check_free_space(const char* name, uint64_t bytes, const char* what);

// ------------------------------------------------------------ processes ---

// Path of a sibling tool: beside the running executable first, then PATH.
std::string host_find_tool(const char* tool);

// Starts `tool` (posix_spawn, no shell) with `args` (not including argv[0])
// and returns a stream of its standard output, or null when it cannot start.
// The child's error stream is captured: passed on to ours when it succeeds;
// when it fails, its last error line is the reason host_last_error() gives
// after the close (or the run) for the caller's message.
FILE* host_read_child_output(const char* tool, const std::vector<std::string>& args);
// Closes such a stream and waits for the child; returns its exit status.
int host_close_child_output(FILE* stream);
// Runs `tool` with `args`, waits, returns its exit status (-1 when it could
// not be started).
int host_run_child(const char* tool, const std::vector<std::string>& args);

// A fresh temporary file path (created empty with mkstemp in $TMPDIR or
// /tmp).  Removed by host_fatal() if still present.
std::string host_tempfile();
