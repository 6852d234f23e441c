// Start-up, translation, messages, progress, the command-line parser,
// temporary files and child processes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/host_state.h"
#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern char** environ;

namespace {

constexpr const char* TEXT_DOMAIN = "velkamods";

}  // namespace

HostState& host_internal_state()
{
    static HostState s;
    return s;
}

namespace {

HostState& st()
{
    return host_internal_state();
}

void (*raster_init_hook)() = nullptr;
void (*raster_abort_hook)() = nullptr;

void abort_rasters()
{
    if (raster_abort_hook) raster_abort_hook();
}

std::string& last_error_text()
{
    thread_local std::string s;
    return s;
}

void remove_tempfiles()
{
    for (const auto& [p, slot] : st().tempfiles) {
        unlink(p.c_str());
        host_internal_unguard_path(slot);
    }
    st().tempfiles.clear();
}

// Signal-time cleanup: fixed slots that a handler can read safely.
constexpr int GUARD_SLOTS = 128;
struct GuardSlot {
    volatile sig_atomic_t used;
    char path[PATH_MAX];
};
GuardSlot guard_slots[GUARD_SLOTS];

// Signals that end the run: unfinished outputs are removed and a line
// says why, then the signal takes its default course (so the parent sees
// the process ended by it).  SIGPIPE comes from a closed reader of the
// messages ("korvex ... 2>&1 | head"), SIGXFSZ from a file size limit.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
char signal_lines[sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]][160];

void on_signal(int sig)
{
    int saved = errno;
    // Files first, then the part folders that held them.
    for (GuardSlot& g : guard_slots)
        if (g.used) unlink(g.path);
    for (GuardSlot& g : guard_slots)
        if (g.used) rmdir(g.path);
    for (size_t i = 0; i < sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]; ++i) {
        if (CLEANUP_SIGNALS[i] != sig) continue;
        // Best effort: for SIGPIPE the error stream may be the closed pipe.
        ssize_t r = write(STDERR_FILENO, signal_lines[i], std::strlen(signal_lines[i]));
        (void)r;
    }
    errno = saved;
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_cleanup()
{
    for (size_t i = 0; i < sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]; ++i) {
        int sig = CLEANUP_SIGNALS[i];
        const char* why = sig == SIGPIPE   ? "its output pipe was closed (SIGPIPE)"
                          : sig == SIGXFSZ ? "the file size limit was reached (SIGXFSZ)"
                          : sig == SIGINT  ? "interrupted (SIGINT)"
                          : sig == SIGTERM ? "terminated (SIGTERM)"
                                           : "hang-up (SIGHUP)";
        std::snprintf(signal_lines[i], sizeof signal_lines[i],
                      "\nERROR: %.40s stopped: %s; unfinished outputs removed\n",
                      st().program.c_str(), why);
    }
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void out_of_memory()
{
    static const char msg[] = "ERROR: Out of memory\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    abort_rasters();
    remove_tempfiles();
    _exit(1);
}

void print_prefixed(const char* prefix, const char* fmt, va_list ap)
{
    std::string text = host_internal_vformat(fmt, ap);
    // A message that ends an updating progress line starts on its own line.
    int& last = st().pct_last;
    if (last >= 0 && last < 100 && isatty(STDERR_FILENO)) std::fputc('\n', stderr);
    last = -1;
    std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
    std::fflush(stderr);
}

}  // namespace

// ------------------------------------------------------------ internals ---

std::string host_internal_vformat(const char* fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n <= 0) return std::string();
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

std::string host_internal_format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_internal_vformat(fmt, ap);
    va_end(ap);
    return s;
}

void host_internal_set_raster_hooks(void (*init)(), void (*abort)())
{
    raster_init_hook = init;
    raster_abort_hook = abort;
}

void host_internal_set_error(const std::string& text)
{
    last_error_text() = text;
}

int host_internal_guard_path(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < GUARD_SLOTS; ++i) {
        if (guard_slots[i].used) continue;
        std::memcpy(guard_slots[i].path, path.c_str(), path.size() + 1);
        guard_slots[i].used = 1;
        return i;
    }
    return -1;
}

void host_internal_unguard_path(int slot)
{
    if (slot >= 0 && slot < GUARD_SLOTS) guard_slots[slot].used = 0;
}

const char* host_last_error()
{
    return last_error_text().c_str();
}

// ---------------------------------------------------------------- start ---

void host_init(const char* argv0)
{
    if (argv0 && *argv0) {
        const char* slash = std::strrchr(argv0, '/');
        st().program = slash ? slash + 1 : argv0;
    }
    std::set_new_handler(out_of_memory);
    install_signal_cleanup();
    // Only the message and character categories follow the environment;
    // numbers are always read and written with a decimal point.
    setlocale(LC_MESSAGES, "");
    setlocale(LC_CTYPE, "");
    const char* localedir = "/usr/share/locale";
    bindtextdomain(TEXT_DOMAIN, localedir);
    bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
    if (raster_init_hook) raster_init_hook();
}

const char* host_tr(const char* msgid)
{
    if (!msgid || !*msgid) return msgid;
    return dgettext(TEXT_DOMAIN, msgid);
}

// ------------------------------------------------------------ messages ---

void host_fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_prefixed("ERROR: ", fmt, ap);
    va_end(ap);
    abort_rasters();
    remove_tempfiles();
    std::exit(1);
}

void host_warning(const char* fmt, ...)
{
    // Shown at every verbosity: quiet mode silences information, not the
    // news that part of a request will not be carried out.
    va_list ap;
    va_start(ap, fmt);
    print_prefixed("WARNING: ", fmt, ap);
    va_end(ap);
}

void host_message(const char* fmt, ...)
{
    if (st().verbosity <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    print_prefixed("", fmt, ap);
    va_end(ap);
}

void host_verbose_message(const char* fmt, ...)
{
    if (st().verbosity < 3) return;
    va_list ap;
    va_start(ap, fmt);
    print_prefixed("", fmt, ap);
    va_end(ap);
}

int host_verbosity()
{
    return st().verbosity;
}
int host_standard_verbosity()
{
    return 2;
}
void host_set_verbosity(int level)
{
    st().verbosity = level < 0 ? 0 : (level > 3 ? 3 : level);
}

void host_progress(long long done, long long total, int step, void*)
{
    host_percent(done, total, step);
}

void host_percent(long long done, long long total, int step)
{
    if (st().verbosity <= 0 || total <= 0) return;
    if (step < 1) step = 1;
    long long p = done * 100 / total;
    int pct = static_cast<int>(p < 0 ? 0 : (p > 100 ? 100 : p));
    bool tty = isatty(STDERR_FILENO) != 0;
    // Without a terminal the lines are kept sparse: at most every 10 %.
    int every = tty ? step : (step < 10 ? 10 : step);
    int& last = st().pct_last;
    if (pct < last) last = -1;  // a new run of percentages
    if (last >= 0 && (last >= 100 || (pct < 100 && pct / every <= last / every))) return;
    if (tty) {
        std::fprintf(stderr, "\r%4d%%", pct);
        if (pct >= 100) std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "%d%%\n", pct);
    }
    std::fflush(stderr);
    last = pct;
}

// ---------------------------------------------------------- command line ---

HostModule* host_define_module()
{
    return &st().module;
}

HostOption* host_define_option()
{
    st().options.emplace_back();
    HostOption* o = &st().options.back();
    std::memset(o, 0, sizeof *o);
    o->type = HOST_TYPE_STRING;
    return o;
}

HostOption* host_define_standard_option(HostStandardOption role)
{
    HostOption* o = host_define_option();
    o->type = HOST_TYPE_STRING;
    o->required = 1;
    switch (role) {
        case HOST_OPT_R3_INPUT:
            o->key = "input";
            o->value_kind = HOST_VALUE_MAP;
            o->description = host_tr("Name of input 3D raster map");
            break;
        case HOST_OPT_R3_OUTPUT:
            o->key = "output";
            o->value_kind = HOST_VALUE_MAP;
            o->description = host_tr("Name for output 3D raster map");
            break;
        case HOST_OPT_R_INPUT:
            o->key = "input";
            o->value_kind = HOST_VALUE_MAP;
            o->description = host_tr("Name of input raster map");
            break;
        case HOST_OPT_R_OUTPUT:
            o->key = "output";
            o->value_kind = HOST_VALUE_MAP;
            o->description = host_tr("Name for output raster map");
            break;
    }
    return o;
}

HostFlag* host_define_flag()
{
    st().flags.emplace_back();
    HostFlag* f = &st().flags.back();
    std::memset(f, 0, sizeof *f);
    return f;
}

int host_overwrite()
{
    return st().overwrite;
}

void host_parser_reset()
{
    HostState& s = st();
    s.module = HostModule{};
    s.options.clear();
    s.flags.clear();
    s.answers.clear();
    s.given.clear();
    s.overwrite = 0;
    s.verbosity = 2;
    s.parsed_overwrite = s.parsed_verbose = s.parsed_quiet = false;
}

namespace {

bool in_list(const char* list, const std::string& value)
{
    std::string l = list;
    size_t start = 0;
    while (start <= l.size()) {
        size_t end = l.find(',', start);
        if (end == std::string::npos) end = l.size();
        if (l.compare(start, end - start, value) == 0) return true;
        start = end + 1;
    }
    return false;
}

// `value` with each of its parts (comma-separated for an option taking
// several) that names an entry of `list` in another case spelt as the
// entry.
std::string canonical_choices(const char* list, const std::string& value, bool multiple)
{
    auto lower = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    auto canonical = [&](const std::string& part) {
        if (in_list(list, part)) return part;
        const std::string l = list, want = lower(part);
        size_t start = 0;
        while (start <= l.size()) {
            size_t end = l.find(',', start);
            if (end == std::string::npos) end = l.size();
            std::string entry = l.substr(start, end - start);
            if (lower(entry) == want) return entry;
            start = end + 1;
        }
        return part;
    };
    if (!multiple) return canonical(value);
    std::string out;
    size_t start = 0;
    while (true) {
        size_t end = value.find(',', start);
        out += canonical(
            value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += ',';
        start = end + 1;
    }
    return out;
}

bool parse_double_text(const std::string& s)
{
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && end != s.c_str() && std::isfinite(v);
}

bool parse_integer_text(const std::string& s)
{
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0' && end != s.c_str() && errno == 0 && v >= INT_MIN && v <= INT_MAX;
}

void parse_error(const std::string& text)
{
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    std::fprintf(stderr, host_tr("Run '%s --help' for the list of options.\n"),
                 st().program.c_str());
}

// Checks one answer of `o`; returns an empty text or the reason.
std::string check_answer(const HostOption& o, const std::string& value)
{
    std::vector<std::string> parts;
    if (o.multiple) {
        size_t start = 0;
        while (true) {
            size_t end = value.find(',', start);
            parts.push_back(
                value.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    } else {
        parts.push_back(value);
    }
    for (const std::string& v : parts) {
        if (o.type == HOST_TYPE_DOUBLE && !parse_double_text(v))
            return host_internal_format(host_tr("Option <%s>: <%s> is not a number"), o.key,
                                        v.c_str());
        if (o.type == HOST_TYPE_INTEGER && !parse_integer_text(v))
            return host_internal_format(host_tr("Option <%s>: <%s> is not an integer"), o.key,
                                        v.c_str());
        if (o.options && !in_list(o.options, v))
            return host_internal_format(
                host_tr("Option <%s>: <%s> is not an allowed value (options: %s)"), o.key,
                v.c_str(), o.options);
    }
    return std::string();
}

}  // namespace

const char* host_version()
{
#ifdef KORVEX_VERSION
    return KORVEX_VERSION;
#else
    return "unknown";
#endif
}

int host_parse(int argc, char** argv)
{
    HostState& s = st();
    (void)argc;
    s.given.assign(s.options.size(), 0);
    for (HostFlag& f : s.flags) f.answer = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--help" || arg == "-help" || arg == "help") {
            host_usage(stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        if (arg == "--version") {
            std::printf("%s %s\n", st().program.c_str(), host_version());
            std::fflush(stdout);
            std::exit(0);
        }
        // The manual page, made from the option table: --man="NAME LINE".
        if (arg.rfind("--man=", 0) == 0) {
            host_man_page(stdout, arg.substr(6).c_str());
            std::fflush(stdout);
            std::exit(0);
        }
        if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
            if (arg == "--overwrite" || arg == "--o") {
                s.overwrite = 1;
                s.parsed_overwrite = true;
            } else if (arg == "--verbose" || arg == "--v") {
                host_set_verbosity(3);
                s.parsed_verbose = true;
            } else if (arg == "--quiet" || arg == "--q") {
                host_set_verbosity(0);
                s.parsed_quiet = true;
            } else {
                parse_error(host_internal_format(host_tr("Unknown option <%s>"), arg.c_str()));
                return 1;
            }
            continue;
        }
        size_t eq = arg.find('=');
        if (!arg.empty() && arg[0] == '-' && eq == std::string::npos) {
            if (arg.size() == 1) {
                parse_error(host_internal_format(host_tr("Unknown option <%s>"), arg.c_str()));
                return 1;
            }
            for (size_t k = 1; k < arg.size(); ++k) {
                HostFlag* hit = nullptr;
                for (HostFlag& f : s.flags)
                    if (f.key == arg[k]) hit = &f;
                if (!hit) {
                    parse_error(host_internal_format(host_tr("Unknown flag <-%c>"), arg[k]));
                    return 1;
                }
                hit->answer = 1;
            }
            continue;
        }
        if (eq == std::string::npos || eq == 0) {
            parse_error(host_internal_format(
                host_tr("Unrecognised argument <%s>: expected key=value"), arg.c_str()));
            return 1;
        }
        std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        size_t idx = s.options.size();
        for (size_t k = 0; k < s.options.size(); ++k)
            if (s.options[k].key && key == s.options[k].key) idx = k;
        if (idx == s.options.size()) {
            parse_error(host_internal_format(host_tr("Unknown option <%s>"), key.c_str()));
            return 1;
        }
        HostOption& o = s.options[idx];
        if (s.given[idx]) {
            if (!o.multiple) {
                parse_error(
                    host_internal_format(host_tr("Option <%s> given more than once"), o.key));
                return 1;
            }
            value = std::string(o.answer).append(",").append(value);
        }
        s.answers.push_back(value);
        o.answer = s.answers.back().c_str();
        s.given[idx] = 1;
    }

    for (size_t k = 0; k < s.options.size(); ++k) {
        HostOption& o = s.options[k];
        if (!o.key) continue;
        if (o.answer) {
            if (o.options && o.options_any_case) {
                std::string c = canonical_choices(o.options, o.answer, o.multiple);
                if (c != o.answer) {
                    s.answers.push_back(c);
                    o.answer = s.answers.back().c_str();
                }
            }
            std::string why = check_answer(o, o.answer);
            if (!why.empty()) {
                parse_error(why);
                return 1;
            }
        } else if (o.required) {
            parse_error(
                host_internal_format(host_tr("Required option <%s> not set (%s)"), o.key,
                                     o.label ? o.label : (o.description ? o.description : "")));
            return 1;
        }
    }
    return 0;
}

namespace {

std::string shell_quote(const std::string& s)
{
    bool safe = !s.empty();
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("_-.,/:+@%=", c))) safe = false;
    if (safe) return s;
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

std::string host_recreate_command()
{
    HostState& s = st();
    std::string cmd = s.program;
    for (const HostFlag& f : s.flags)
        if (f.answer) {
            cmd += " -";
            cmd += f.key;
        }
    for (const HostOption& o : s.options)
        if (o.key && o.answer) cmd += " " + std::string(o.key) + "=" + shell_quote(o.answer);
    if (s.parsed_overwrite) cmd += " --overwrite";
    if (s.parsed_verbose) cmd += " --verbose";
    if (s.parsed_quiet) cmd += " --quiet";
    return cmd;
}

// ------------------------------------------------------------ processes ---

namespace {

bool is_executable_file(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(path.c_str(), X_OK) == 0;
}

// An anonymous file that takes a child's error stream, or -1.
int capture_file()
{
    int fd = memfd_create("child-errors", MFD_CLOEXEC);
    if (fd >= 0) return fd;
    FILE* f = std::tmpfile();
    if (!f) return -1;
    fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    std::fclose(f);
    return fd;
}

// What a child wrote on its error stream: replayed on ours when it
// succeeded (warnings stay visible); when it failed, its last error line
// becomes the reason of host_last_error() for the caller's message.
void finish_capture(int fd, int status, const char* tool)
{
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (status == 0) {
        if (!text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        return;
    }
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, 7, "ERROR: ") == 0)
            last = line.substr(7);
        else if (last.empty() && !line.empty())
            last = line;
        start = end + 1;
    }
    const char* base = tool ? std::strrchr(tool, '/') : nullptr;
    base = base ? base + 1 : (tool ? tool : "");
    if (last.empty())
        last = status > 128 ? host_internal_format(host_tr("ended by signal %d"), status - 128)
                            : host_internal_format(host_tr("ended with status %d"), status);
    host_internal_set_error(host_internal_format("%s: %s", base, last.c_str()));
}

// Starts the tool with stdout connected to `out_fd` (or inherited when < 0)
// and stderr to `err_fd` (or inherited when < 0).
pid_t spawn_tool(const char* tool, const std::vector<std::string>& args, int out_fd, int close_fd,
                 int err_fd = -1)
{
    std::string path = host_find_tool(tool);
    if (path.empty()) {
        host_internal_set_error(
            host_internal_format("%s: not found beside the program or on PATH", tool ? tool : ""));
        return -1;
    }
    std::vector<char*> av;
    av.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out_fd);
    }
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        host_internal_set_error(host_internal_format("%s: %s", path.c_str(), std::strerror(rc)));
        return -1;
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string host_find_tool(const char* tool)
{
    if (!tool || !*tool) return std::string();
    if (std::strchr(tool, '/')) return tool;
    char self[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            std::string cand = dir.substr(0, slash + 1) + tool;
            if (is_executable_file(cand)) return cand;
        }
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + tool;
        if (is_executable_file(cand)) return cand;
        start = end + 1;
    }
    // Not found: never fall back to the bare name, which the spawn would
    // resolve against the current directory.
    return std::string();
}

FILE* host_read_child_output(const char* tool, const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        host_internal_set_error(std::strerror(errno));
        return nullptr;
    }
    int err_fd = capture_file();
    pid_t pid = spawn_tool(tool, args, fds[1], fds[0], err_fd);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        if (err_fd >= 0) close(err_fd);
        return nullptr;
    }
    FILE* f = fdopen(fds[0], "r");
    if (!f) {
        close(fds[0]);
        finish_capture(err_fd, wait_status(pid), tool);
        return nullptr;
    }
    st().children[f] = {pid, err_fd, tool ? tool : ""};
    return f;
}

int host_close_child_output(FILE* stream)
{
    if (!stream) return -1;
    auto it = st().children.find(stream);
    pid_t pid = -1;
    int err_fd = -1;
    std::string tool;
    if (it != st().children.end()) {
        pid = it->second.pid;
        err_fd = it->second.err_fd;
        tool = it->second.tool;
        st().children.erase(it);
    }
    std::fclose(stream);
    if (pid < 0) return -1;
    int status = wait_status(pid);
    finish_capture(err_fd, status, tool.c_str());
    return status;
}

int host_run_child(const char* tool, const std::vector<std::string>& args)
{
    int err_fd = capture_file();
    pid_t pid = spawn_tool(tool, args, -1, -1, err_fd);
    if (pid < 0) {
        if (err_fd >= 0) close(err_fd);
        return -1;
    }
    int status = wait_status(pid);
    finish_capture(err_fd, status, tool);
    return status;
}

std::string host_tempfile()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    std::string templ = dir + "/" + st().program + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        host_internal_set_error(
            host_internal_format("%s: %s", templ.c_str(), std::strerror(errno)));
        return std::string();
    }
    close(fd);
    // Entries whose file is gone already are forgotten.
    auto& list = st().tempfiles;
    for (size_t i = 0; i < list.size();) {
        struct stat sb;
        if (stat(list[i].first.c_str(), &sb) != 0) {
            host_internal_unguard_path(list[i].second);
            list.erase(list.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    list.emplace_back(buf.data(), host_internal_guard_path(buf.data()));
    return buf.data();
}

// ---------------------------------------------------------------- files ---

HostPathKind host_path_kind(const char* path)
{
    struct stat sb;
    if (!path || stat(path, &sb) != 0) return HOST_PATH_NONE;
    return S_ISDIR(sb.st_mode) ? HOST_PATH_DIRECTORY : HOST_PATH_FILE;
}

HostNewFile host_create_file(const char* path)
{
    // A directory in the way fails like an open would, before any data are
    // written.
    if (host_path_kind(path) == HOST_PATH_DIRECTORY)
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(EISDIR));
    // The temporary name is short so that any valid final name works.
    std::string target(path);
    size_t slash = target.rfind('/');
    // A name the file system cannot hold fails like an open would, too.
    size_t base_len = target.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (base_len > NAME_MAX || target.size() >= PATH_MAX)
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(ENAMETOOLONG));
    HostNewFile file{};
    file.tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
               ".korvex-lut.XXXXXX";
    int fd = mkstemp(file.tmp.data());
    if (fd < 0) host_fatal(_("Cannot open '%s': %s"), path, std::strerror(errno));
    // An interrupted run leaves no temporary file behind.
    file.guard = host_internal_guard_path(file.tmp);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file.stream = fdopen(fd, "wb");
    if (!file.stream) {
        int err = errno;
        close(fd);
        unlink(file.tmp.c_str());
        host_internal_unguard_path(file.guard);
        host_fatal(_("Cannot open '%s': %s"), path, std::strerror(err));
    }
    return file;
}

void host_write_file(HostNewFile& file, const void* data, size_t size)
{
    if (size == 0 || file.failed) return;
    errno = 0;
    if (std::fwrite(data, 1, size, file.stream) != size) {
        file.failed = true;
        file.error = errno;
    }
}

void host_commit_file(HostNewFile& file, const char* path)
{
    host_finish_file(file, path);
    // Without --overwrite a file another run created meanwhile is kept;
    // the fatal-error path removes the finished file.
    const int err = host_internal_rename(file.tmp, path, host_overwrite() != 0);
    if (err) host_fatal(_("Error closing '%s': %s"), path, std::strerror(err));
    host_release_file(file);
    std::string target(path);
    size_t slash = target.rfind('/');
    host_internal_fsync_dir(slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash));
}

void host_finish_file(HostNewFile& file, const char* path)
{
    FILE* out = file.stream;
    file.stream = nullptr;
    // The system's reason of the first failure; EIO only when the stream
    // failed without one.
    int err = file.error;
    const bool failed = file.failed || std::ferror(out) != 0;
    if (std::fflush(out) != 0 && !err) err = errno;
    if (fsync(fileno(out)) != 0 && !err) err = errno;
    if (std::fclose(out) != 0 && !err) err = errno;
    if (!err && failed) err = EIO;
    if (err) {
        unlink(file.tmp.c_str());
        host_internal_unguard_path(file.guard);
        host_fatal(_("Error closing '%s': %s"), path, std::strerror(err));
    }
    // Until it takes its name, a run that ends in an error removes it.
    st().tempfiles.emplace_back(file.tmp, file.guard);
}

void host_release_file(HostNewFile& file)
{
    auto& pending = st().tempfiles;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const auto& t) { return t.first == file.tmp; }),
                  pending.end());
    host_internal_unguard_path(file.guard);
    file.guard = -1;
}

// ------------------------------------------------------- process tuning ---

void host_reuse_work_buffers()
{
#if defined(__GLIBC__)
    // Buffers up to a band of a large scene (8 MB) and the raster library's
    // blocks are taken and given back for every band: they stay on the heap,
    // with up to 64 MB of free heap kept, so they are reused instead of being
    // mapped, faulted in and unmapped each time.  Larger buffers are mapped.
    // The thresholds are fixed: the adaptive one would move the large buffers
    // onto the heap too, where they fragment it.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void host_default_passive_wait(char** argv)
{
    if (argv == nullptr || argv[0] == nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    // With one thread no worker waits, and the restart would only double
    // the start-up.
    if (const char* n = std::getenv("OMP_NUM_THREADS"); n != nullptr) {
        char* end = nullptr;
        if (std::strtol(n, &end, 10) == 1 && end != n && (*end == '\0' || *end == ',')) return;
    }
    // The program is started again from its own file, not from
    // /proc/self/exe: the process keeps its name (ps, pgrep, killall), and
    // argv[0] stays as given.  A file no longer the running program
    // (replaced or deleted meanwhile) is not started.
    char self[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    if (n <= 0) return;
    self[n] = '\0';
    struct stat running, file;
    if (stat("/proc/self/exe", &running) != 0 || stat(self, &file) != 0 ||
        running.st_dev != file.st_dev || running.st_ino != file.st_ino)
        return;
    if (setenv("OMP_WAIT_POLICY", "passive", 0) != 0) return;
    execv(self, argv);
    // Exec failed: carry on with the runtime's default policy.
    unsetenv("OMP_WAIT_POLICY");
}
