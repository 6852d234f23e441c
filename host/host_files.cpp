// Durable and exclusive file operations, free space and memory queries.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"

#ifndef RENAME_NOREPLACE
// Supplies the kernel's flag bit when the C library headers do not define it, so the renameat2
// call below still compiles.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// An unreadable file and an empty one both come back as an empty string, which the callers take as
// "nothing known". The stream is read to its end instead of by file size, because files under
// /proc report a size of zero.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A number of bytes from a control-group file; UINT64_MAX for "max" or an
// unreadable file.
uint64_t cgroup_value(const std::string& path)
{
    std::string t = read_text(path);
    // Only the first three characters are compared, since the kernel ends the value with a newline
    // ("max\n").
    if (t.empty() || t.compare(0, 3, "max") == 0) return UINT64_MAX;
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    if (end == t.c_str() || errno != 0) return UINT64_MAX;
    return v;
}

// Repeated calls climb to the root and stay there: "/a/b" gives "/a", then "/", then "/" again.
// room_below relies on this to end its loop.
std::string parent_of(const std::string& p)
{
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return p.substr(0, slash);
}

// Room under the limits of the group `group` (a path below `root`) and of
// every group above it: min over the levels of (limit - usage).
uint64_t room_below(const std::string& root, std::string group, const char* limit_file,
                    const char* usage_file)
{
    uint64_t room = UINT64_MAX;
    bool any_level = false;
    while (true) {
        // The root group adds nothing to `root`, which avoids a trailing slash before the file
        // name is appended.
        std::string dir = root + (group == "/" ? std::string() : group);
        struct stat sb;
        if (stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            any_level = true;
            uint64_t limit = cgroup_value(dir + "/" + limit_file);
            // Version 1 writes "no limit" as a huge page-aligned number.
            if (limit != UINT64_MAX && limit < (uint64_t(1) << 62)) {
                uint64_t used = cgroup_value(dir + "/" + usage_file);
                // With an unreadable usage file the whole limit counts as room.
                if (used == UINT64_MAX) used = 0;
                // The values are unsigned, so usage above the limit must be caught or the
                // difference would wrap to a huge number. With 8 GiB limit and 3 GiB used this
                // level leaves 5 GiB; a parent with 6 GiB and 4 GiB used then lowers the result to
                // 2 GiB.
                uint64_t r = limit > used ? limit - used : 0;
                if (r < room) room = r;
            }
        }
        if (group == "/" || group.empty()) break;
        group = parent_of(group);
    }
    if (!any_level) {
        // Inside a container the group's own directory is mounted as the root.
        uint64_t limit = cgroup_value(root + "/" + limit_file);
        if (limit != UINT64_MAX && limit < (uint64_t(1) << 62)) {
            uint64_t used = cgroup_value(root + "/" + usage_file);
            if (used == UINT64_MAX) used = 0;
            room = limit > used ? limit - used : 0;
        }
    }
    return room;
}

}  // namespace

// ------------------------------------------------------------ internals ---

int host_internal_fsync_path(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A read-only
    // descriptor is enough for fsync.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int err = 0;
    // EINVAL and EROFS mean that this file cannot be synced at all, so they do not count as lost
    // data. The errno value is saved before close can change it.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    close(fd);
    return err;
}

// Syncing a directory makes new or renamed entries in it durable, which syncing the file alone
// does not guarantee.
int host_internal_fsync_dir(const std::string& dir)
{
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    // Some file systems cannot sync a directory; that is no write error.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) err = errno;
    close(fd);
    return err;
}

int host_internal_rename(const std::string& from, const std::string& to, bool replace)
{
    if (replace) return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // Only errors that can mean "flag not supported" go on to the fallback. EEXIST and the rest
    // are returned at once.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the flag: a hard link fails on an existing name.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    // The old name goes only after the new one exists, so the file has a name throughout.
    unlink(from.c_str());
    return 0;
}

uint64_t host_internal_cgroup_room(const std::string& proc_cgroup, const std::string& sys_root)
{
    uint64_t room = UINT64_MAX;
    std::istringstream in(proc_cgroup);
    std::string line;
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"
        size_t a = line.find(':');
        // For "4:memory:/jobs/a" the colons are at 1 and 8, giving "memory" and "/jobs/a". Later
        // colons stay part of the path.
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        uint64_t r = UINT64_MAX;
        // Id 0 with an empty controller list, as in "0::/user", marks the version 2 hierarchy.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            r = room_below(sys_root, path, "memory.max", "memory.current");
        } else {
            // A version 1 line may name several controllers, such as "cpu,memory". Whole names are
            // compared, so a longer name containing "memory" does not match.
            bool memory = false;
            std::istringstream cs(controllers);
            std::string c;
            while (std::getline(cs, c, ',')) memory = memory || c == "memory";
            if (memory)
                r = room_below(sys_root + "/memory", path, "memory.limit_in_bytes",
                               "memory.usage_in_bytes");
        }
        // Both hierarchy versions may be listed together, so the tightest limit wins.
        if (r < room) room = r;
    }
    return room;
}

uint64_t host_internal_meminfo_available(const std::string& meminfo)
{
    std::istringstream in(meminfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 13, "MemAvailable:") != 0) continue;
        // strtoull skips the padding blanks and stops at the "kB" unit.
        unsigned long long kb = std::strtoull(line.c_str() + 13, nullptr, 10);
        return kb == 0 ? UINT64_MAX : uint64_t(kb) * 1024u;
    }
    return UINT64_MAX;
}

// ------------------------------------------------------------ resources ---

uint64_t host_memory_available()
{
    uint64_t sys = host_internal_meminfo_available(read_text("/proc/meminfo"));
    uint64_t grp = host_internal_cgroup_room(read_text("/proc/self/cgroup"), "/sys/fs/cgroup");
    uint64_t m = sys < grp ? sys : grp;
    // Internally UINT64_MAX stands for "no limit known"; callers of this function get 0 for that
    // case.
    return m == UINT64_MAX ? 0 : m;
}

void host_check_free_space(const char* name, uint64_t bytes, const char* what)
{
    if (!name || !*name || bytes == 0) return;
    std::string n = name;
    size_t slash = n.rfind('/');
    // The output may not exist yet, so its directory is queried: "out.img" gives ".", "/out.img"
    // gives "/" and "/data/out.img" gives "/data".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0) {
        host_fatal(host_tr("Cannot tell the free space for %s <%s>: %s"), what, name,
                   std::strerror(errno));
    }
    // f_bavail is counted in f_frsize units; f_bsize only steps in when that field is zero.
    uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // Free blocks for an unprivileged writer; a limit on the number of
    // files is not what runs out here.
    unsigned __int128 avail = static_cast<unsigned __int128>(vfs.f_bavail) * block;
    // The product was formed in 128 bits, so a huge file system cannot wrap it to a small number
    // here.
    if (avail < bytes) {
        host_fatal(host_tr("%s <%s> needs about %.1f MB but only %.1f MB are free in <%s>: %s"),
                   what, name, double(bytes) / 1048576.0, double(avail) / 1048576.0, dir.c_str(),
                   std::strerror(ENOSPC));
    }
}
