// Commits and temporary names.
//
// Every file of a new output is written inside a private folder that the
// run creates (mode 0700) in the output's own folder,
// "." + stem + ".part-<host>-<pid>-XXXXXX", under its final base name:
// nothing planted there by someone else can be written through, whatever
// the raster library adds beside the data file (auxiliary metadata,
// geolocation).  The run holds a lock on that folder for its whole life.
// A commit moves the files of one output, or of every output of the run
// when commits are deferred, to their names as one set under a lock on
// each output name: every name is checked first, the files they held are
// moved aside and put back if any later step fails, and are deleted only
// once the last rename has succeeded.  Every output still open for writing
// or waiting for its commit is deleted by the fatal-error path; part
// folders of processes that died without cleaning up (SIGKILL, power
// loss) are removed the next time the same output is written.  Also the
// checks of output paths.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace {

// Side files that belong to a raster stored in `path`; the header names
// only for an ENVI raster (another map may own "<stem>.hdr").
std::vector<std::string> side_files(const std::string& path, bool envi)
{
    std::vector<std::string> v{path + ".aux.xml", path + ".ovr", path + ".msk",
                               path + LONLAT_SUFFIX};
    if (envi) {
        v.push_back(path + ".hdr");
        v.push_back(replace_ext(path, ".hdr"));
        v.push_back(replace_ext(path, ".sta"));
    }
    return v;
}

}  // namespace

namespace raster_detail {

}  // namespace raster_detail

namespace {

// Whether commits wait for host_commit_outputs().
bool defer_commits = false;

}  // namespace

// This machine's name as it appears in part file names: letters, digits
// and dashes, at most 32 of them.
std::string host_label()
{
    char h[256] = {0};
    if (gethostname(h, sizeof h - 1) != 0) h[0] = '\0';
    std::string s;
    for (const char* p = h; *p && s.size() < 32; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-') s += *p;
    return s.empty() ? std::string("host") : s;
}

namespace raster_detail {

void remove_with_side_files(const std::string& path)
{
    unlink(path.c_str());
    for (const std::string& s : side_files(path, true)) unlink(s.c_str());
    unlink(host_metadata_document_path(path.c_str()).c_str());
}

}  // namespace raster_detail

namespace {

// Where a commit keeps a file an output name held until the commit is done.
constexpr const char* PREVIOUS_PREFIX = ".previous-";

// Removes the entries of a part folder, then the folder.  A previous file
// a failed commit could not put back stays, and with it the folder.
void remove_part_dir(const std::string& dir)
{
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                std::strncmp(e->d_name, PREVIOUS_PREFIX, std::strlen(PREVIOUS_PREFIX)) != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Removes the part folder at `path` when no live run holds its lock (runs
// of other PID namespaces are seen as well); the lock is held while the
// folder goes, so a run that takes the folder meanwhile finds it gone.
bool remove_unheld_part_dir(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) remove_part_dir(path);
    close(fd);
    return free;
}

// Removes the part folders that runs of this machine left for outputs of
// the same stem in `dir` when they died without cleaning up (SIGKILL
// cannot be caught): those of this user whose lock no run holds.  Part
// files of the earlier layout carry no lock: only those whose process is
// gone.
void remove_stale_parts(const std::string& dir, const std::string& prefix, const std::string& host)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> folders, files;
    const std::string mine = prefix + host + "-";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, mine.size(), mine) != 0) continue;
        size_t p = mine.size(), q = p;
        while (q < n.size() && std::isdigit(static_cast<unsigned char>(n[q]))) ++q;
        if (q == p || q >= n.size() || n[q] != '-' || q - p > 9) continue;
        pid_t pid = static_cast<pid_t>(std::atol(n.substr(p, q - p).c_str()));
        std::string path = dir == "." ? n : std::string(dir).append("/").append(n);
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0 || sb.st_uid != geteuid()) continue;
        if (S_ISDIR(sb.st_mode)) {
            folders.push_back(path);
        } else if (S_ISREG(sb.st_mode)) {
            if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
            files.push_back(path);
        }
    }
    closedir(d);
    int removed = 0;
    for (const std::string& path : folders) removed += remove_unheld_part_dir(path) ? 1 : 0;
    for (const std::string& path : files) removed += unlink(path.c_str()) == 0 ? 1 : 0;
    if (removed > 0)
        host_message(
            host_tr("Removed %d temporary files left in <%s> by an earlier run that was killed"),
            removed, dir.c_str());
}

mode_t creation_mode()
{
    mode_t m = umask(0);
    umask(m);
    return 0666 & ~m;
}

// Creates `path` exclusively, never through a link.  0 or the errno.
int create_exclusive(const std::string& path)
{
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode());
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

}  // namespace

namespace raster_detail {

bool reserve_new_file(const char* name, bool envi, NewFile& f)
{
    f = NewFile{};
    f.name = name;
    std::string dir = dir_of(f.name), base = base_of(f.name);
    std::string ext = extension_of(base);
    std::string stem = base.substr(0, base.size() - ext.size());
    // Keep the temporary names short enough for the file system.
    if (stem.size() > 150) stem.resize(150);
    std::string lead =
        dir == "." && f.name.find('/') == std::string::npos ? std::string() : dir + "/";
    std::string host = host_label();
    std::string prefix = "." + stem + ".part-";
    remove_stale_parts(dir, prefix, host);
    // The folder is locked, and still the one of that name, before anything
    // goes in: another run's clean-up may remove it between its creation
    // and the lock, and then a new one is made.
    for (int attempt = 0;; ++attempt) {
        std::string folder = lead;
        folder.append(prefix).append(host).append("-").append(std::to_string(getpid()));
        folder.append("-XXXXXX");
        if (!mkdtemp(folder.data())) {
            set_error(host_internal_format("%s: %s", name, std::strerror(errno)));
            return false;
        }
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat a, b;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &a) == 0 &&
            lstat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            f.part_dir = folder;
            f.lock_fd = fd;
            break;
        }
        const int err = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        if (attempt == 99 || (err && err != ENOENT)) {
            set_error(host_internal_format("%s: %s", folder.c_str(),
                                           std::strerror(err ? err : EWOULDBLOCK)));
            return false;
        }
    }
    // The folder is guarded first: the signal-time cleanup removes the
    // files, then the folder.
    f.guards.push_back(host_internal_guard_path(f.part_dir));
    f.tmpname = f.part_dir + "/" + stem + ext;
    int err = create_exclusive(f.tmpname);
    const std::string hdr = replace_ext(f.tmpname, ".hdr");
    if (!err && envi) err = create_exclusive(hdr);
    if (err) {
        set_error(host_internal_format("%s: %s", name, std::strerror(err)));
        discard_new(f);
        unguard(f);
        return false;
    }
    f.guards.push_back(host_internal_guard_path(f.tmpname));
    for (const std::string& s : side_files(f.tmpname, true))
        f.guards.push_back(host_internal_guard_path(s));
    f.guards.push_back(host_internal_guard_path(host_metadata_document_path(f.tmpname.c_str())));
    return true;
}

void unguard(NewFile& f)
{
    for (int g : f.guards) host_internal_unguard_path(g);
    f.guards.clear();
}

void discard_new(NewFile& f)
{
    if (f.part_dir.empty())
        remove_with_side_files(f.tmpname);
    else
        remove_part_dir(f.part_dir);
    release_part_lock(f);
}

void release_part_lock(NewFile& f)
{
    if (f.lock_fd >= 0) close(f.lock_fd);
    f.lock_fd = -1;
}

}  // namespace raster_detail

namespace {

// Replaces every occurrence of the temporary name in an ENVI header by the
// final name; the header is rewritten completely or the commit fails.
bool rewrite_header(const std::string& hdr, const NewFile& f)
{
    std::ifstream in(hdr, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        set_error(host_internal_format("%s: %s", hdr.c_str(), host_tr("read error")));
        return false;
    }
    std::string text = ss.str();
    bool changed = false;
    for (size_t p = text.find(f.tmpname); p != std::string::npos;
         p = text.find(f.tmpname, p + f.name.size())) {
        text.replace(p, f.tmpname.size(), f.name);
        changed = true;
    }
    if (!changed) return true;
    FILE* out = std::fopen(hdr.c_str(), "wb");
    int err = out ? 0 : errno;
    if (out) {
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) err = errno ? errno : EIO;
        if (std::fclose(out) != 0 && !err) err = errno ? errno : EIO;
    }
    if (err) set_error(host_internal_format("%s: %s", hdr.c_str(), std::strerror(err)));
    return err == 0;
}

// One name a commit changes: the new file `from` takes the name `to`, or,
// without `from`, a stale side file of an earlier map of that name goes.
// What the name held waits under `aside` until the commit is done.
struct Move {
    std::string from, to;
    bool claim;         // never put over an existing file
    std::string aside;  // where the file the name held waits
    bool placed = false;
};

// Locks on the output names for the length of a commit, so that of runs
// committing the same outputs one set lands whole after the other: the
// lock file ".<name>.lock" beside each output.  Every run takes them in
// one order whatever the spelling of the names ("./a", "a", "x/../a", a
// linked folder): each is keyed by the real path of the output's folder
// and the file name, and the keys are sorted.
struct NameLocks {
    std::vector<std::pair<std::string, int>> held;
    ~NameLocks()
    {
        for (auto& [path, fd] : held) {
            unlink(path.c_str());
            close(fd);
        }
    }
    // The lock file of output `name`, under its folder's real path; the
    // name as given when the folder cannot be resolved (the lock's open
    // then reports why).
    static std::string lock_path(const std::string& name)
    {
        const std::string dir = dir_of(name);
        std::string real = dir;
        if (char* r = realpath(dir.c_str(), nullptr)) {
            real = r;
            std::free(r);
        }
        return (real == "/" ? real : real + "/") + "." + base_of(name) + ".lock";
    }
    // 0, or the errno with the lock file's name in `failed`.
    int take(const std::vector<std::string>& names, std::string& failed)
    {
        std::vector<std::string> paths;
        paths.reserve(names.size());
        for (const std::string& n : names) paths.push_back(lock_path(n));
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        for (const std::string& path : paths) {
            for (;;) {
                const int fd =
                    open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                    const int err = errno;
                    if (fd >= 0) close(fd);
                    failed = path;
                    return err;
                }
                // The holder before removes the file as it lets go: a lock
                // on a file no longer under that name is no lock.
                struct stat a, b;
                if (fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino) {
                    held.emplace_back(path, fd);
                    break;
                }
                close(fd);
            }
        }
        return 0;
    }
};

// Everything of a finished output reaches the disk, its ENVI header names
// the final file, before any name changes.
bool prepare(const NewFile& f, bool envi)
{
    if (int err = host_internal_fsync_path(f.tmpname)) {
        set_error(host_internal_format("%s: %s", f.name.c_str(), std::strerror(err)));
        return false;
    }
    std::vector<std::string> from = side_files(f.tmpname, envi);
    from.push_back(host_metadata_document_path(f.tmpname.c_str()));
    for (const std::string& s : from) {
        if (!path_exists(s)) continue;
        if (envi && extension_of(s) == ".hdr" && !rewrite_header(s, f)) return false;
        if (int err = host_internal_fsync_path(s)) {
            set_error(host_internal_format("%s: %s", s.c_str(), std::strerror(err)));
            return false;
        }
    }
    return true;
}

// The names one output changes.  The data file comes first: without
// --overwrite it is never put over an existing file, which makes it the
// claim on the name when several runs write the same output.
void moves_of(const Pending& p, std::vector<Move>& moves)
{
    const NewFile& f = p.file;
    const bool envi = p.envi;
    const bool replace = host_overwrite() != 0;
    moves.push_back({f.tmpname, f.name, !replace, std::string()});
    if (p.plain) return;
    std::vector<std::string> from = side_files(f.tmpname, envi), to = side_files(f.name, envi);
    from.push_back(host_metadata_document_path(f.tmpname.c_str()));
    to.push_back(host_metadata_document_path(f.name.c_str()));
    for (size_t i = 0; i < from.size(); ++i) {
        // One name listed twice ("x" + ".hdr" is the header of "x" too).
        if (std::find(to.begin(), to.begin() + static_cast<long>(i), to[i]) !=
            to.begin() + static_cast<long>(i))
            continue;
        if (path_exists(from[i])) {
            // The header "x.hdr" may belong to another map ("x.bsq").
            const bool shared_header = envi && to[i] == replace_ext(f.name, ".hdr");
            moves.push_back({from[i], to[i], !replace && shared_header, std::string()});
        } else if (to[i] != f.name && i + 1 < from.size()) {
            moves.push_back({std::string(), to[i], false, std::string()});
        }
    }
}

// Puts back what a failed commit changed: the new files to their
// temporary names, the old ones to their names.
void roll_back(std::vector<Move>& moves)
{
    for (auto m = moves.rbegin(); m != moves.rend(); ++m)
        if (m->placed) rename(m->to.c_str(), m->from.c_str());
    for (auto m = moves.rbegin(); m != moves.rend(); ++m)
        if (!m->aside.empty() && rename(m->aside.c_str(), m->to.c_str()) != 0)
            host_warning(host_tr("%s could not be put back (%s); it is kept as <%s>"),
                         m->to.c_str(), std::strerror(errno), m->aside.c_str());
}

// Moves every file of `outputs` to its name, as one set: on failure every
// name holds what it held before, the error is set, and the new files are
// still under their temporary names for the caller to remove.
bool commit_set(const std::vector<Pending>& outputs)
{
    for (const Pending& p : outputs)
        if (!prepare(p.file, p.envi)) return false;
    std::vector<Move> moves;
    std::vector<size_t> owner;  // the output each move belongs to
    std::vector<std::string> names;
    for (size_t k = 0; k < outputs.size(); ++k) {
        moves_of(outputs[k], moves);
        owner.resize(moves.size(), k);
        names.push_back(outputs[k].file.name);
    }
    NameLocks locks;
    std::string lock_file;
    if (int err = locks.take(names, lock_file)) {
        set_error(host_internal_format("%s: %s", lock_file.c_str(), std::strerror(err)));
        return false;
    }
    // Every name is checked before any changes.
    for (size_t i = 0; i < moves.size(); ++i) {
        const Move& m = moves[i];
        struct stat sb;
        if (lstat(m.to.c_str(), &sb) != 0) continue;
        const bool data_file = m.to == outputs[owner[i]].file.name;
        if (m.from.empty()) continue;
        if (S_ISDIR(sb.st_mode) || (data_file && !S_ISREG(sb.st_mode))) {
            set_error(host_internal_format(
                host_tr("%s: exists and is not a regular file; not replaced"), m.to.c_str()));
            return false;
        }
        if (m.claim) {
            set_error(data_file
                          ? host_internal_format(
                                host_tr("%s: created by another process while this run was "
                                        "writing it; left as it is"),
                                m.to.c_str())
                          : host_internal_format("%s: %s", m.to.c_str(), std::strerror(EEXIST)));
            return false;
        }
    }
    // What the names hold waits in the output's part folder (the same file
    // system) until the last new file is in place.
    for (size_t i = 0; i < moves.size(); ++i) {
        Move& m = moves[i];
        struct stat sb;
        // A claim is never moved aside: the name must stay free up to the
        // rename that fails if another run took it meanwhile.
        if (m.claim || lstat(m.to.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
        const std::string aside =
            outputs[owner[i]].file.part_dir + "/" + PREVIOUS_PREFIX + std::to_string(i);
        if (rename(m.to.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            set_error(host_internal_format("%s: %s", m.to.c_str(), std::strerror(err)));
            roll_back(moves);
            return false;
        }
        m.aside = aside;
    }
    for (Move& m : moves) {
        if (m.from.empty()) continue;
        if (int err = host_internal_rename(m.from, m.to, !m.claim)) {
            set_error(err == EEXIST && m.to == outputs[owner[&m - moves.data()]].file.name
                          ? host_internal_format(
                                host_tr("%s: created by another process while this run was "
                                        "writing it; left as it is"),
                                m.to.c_str())
                          : host_internal_format("%s: %s", m.to.c_str(), std::strerror(err)));
            roll_back(moves);
            return false;
        }
        m.placed = true;
    }
    std::vector<std::string> dirs;
    dirs.reserve(outputs.size());
    for (const Pending& p : outputs) dirs.push_back(dir_of(p.file.name));
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const Move& m : moves)
        if (!m.aside.empty()) unlink(m.aside.c_str());
    for (const std::string& d : dirs)
        if (int err = host_internal_fsync_dir(d)) {
            set_error(host_internal_format("%s: %s", d.c_str(), std::strerror(err)));
            return false;
        }
    return true;
}

}  // namespace

namespace raster_detail {

GDALDatasetH create_new(const char* name, const Format& fmt, int cols, int rows, int bands,
                        GDALDataType dt, NewFile& file)
{
    if (!fmt.driver) {
        set_error(host_internal_format(
            host_tr("%s: this format is read only; write .tif or .img files"), name));
        return nullptr;
    }
    GDALDriverH drv = GDALGetDriverByName(fmt.driver);
    if (!drv) {
        set_error(
            host_internal_format(host_tr("%s: the %s driver is not available"), name, fmt.driver));
        return nullptr;
    }
    if (!reserve_new_file(name, fmt.envi, file)) return nullptr;
    std::vector<const char*> opts;
    for (const std::string& o : fmt.options) opts.push_back(o.c_str());
    opts.push_back(nullptr);
    CPLErrorReset();
    GDALDatasetH ds = GDALCreate(drv, file.tmpname.c_str(), cols, rows, bands, dt,
                                 const_cast<char**>(opts.data()));
    if (!ds) {
        set_error(host_internal_format("%s: %s", name,
                                       gdal_reason(host_tr("cannot create the file")).c_str()));
        discard_new(file);
        unguard(file);
    }
    return ds;
}

std::vector<Pending>& pending()
{
    static std::vector<Pending> v;
    return v;
}

bool finish_new(GDALDatasetH& ds, NewFile& file, bool envi, bool ok)
{
    CPLErrorReset();
    gdal_last().clear();
    GDALClose(ds);
    ds = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure || !gdal_last().empty()) {
        set_error(
            host_internal_format("%s: %s", file.name.c_str(), gdal_reason("write error").c_str()));
        ok = false;
    }
    // The disk starts writing the file now; the sync before its commit
    // then waits for less.
    if (ok) start_writeback(file.tmpname);
    if (ok && defer_commits) {
        pending().push_back({std::move(file), envi});
        file = NewFile{};
        return true;
    }
    if (ok && !commit_set({Pending{file, envi}})) ok = false;
    discard_new(file);
    unguard(file);
    return ok;
}

bool write_new_file(const char* name, const void* data, size_t size)
{
    NewFile f;
    if (!reserve_new_file(name, false, f)) return false;
    int err = 0;
    const int fd = open(f.tmpname.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) err = errno;
    const auto* p = static_cast<const char*>(data);
    for (size_t done = 0; fd >= 0 && !err && done < size;) {
        const ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && !err && fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (fd >= 0 && close(fd) != 0 && !err) err = errno;
    if (err) {
        set_error(host_internal_format("%s: %s", name, std::strerror(err)));
        discard_new(f);
        unguard(f);
        return false;
    }
    if (defer_commits) {
        pending().push_back({std::move(f), false});
        return true;
    }
    const bool ok = commit_set({Pending{f, false}});
    discard_new(f);
    unguard(f);
    return ok;
}

}  // namespace raster_detail

void host_defer_commits(int on)
{
    defer_commits = on != 0;
}

int host_commit_finished_file(const char* finished, const char* name)
{
    NewFile f;
    if (!finished || !name || !reserve_new_file(name, false, f)) return -1;
    // The finished file lies in the output's folder, as the part folder
    // does: the move stays on one file system.
    if (rename(finished, f.tmpname.c_str()) != 0) {
        set_error(host_internal_format("%s: %s", name, std::strerror(errno)));
        discard_new(f);
        unguard(f);
        return -1;
    }
    Pending p{std::move(f), false, true};
    if (defer_commits) {
        pending().push_back(std::move(p));
        return 0;
    }
    const bool ok = commit_set({p});
    discard_new(p.file);
    unguard(p.file);
    return ok ? 0 : -1;
}

std::string host_pending_path(const char* name)
{
    if (!name) return std::string();
    for (const Pending& p : pending())
        if (p.file.name == name) return p.file.tmpname;
    return std::string();
}

int host_commit_outputs()
{
    std::vector<Pending> list;
    list.swap(pending());
    const bool ok = list.empty() || commit_set(list);
    // Committed or not, the part folders go: on failure with the new files.
    for (Pending& p : list) {
        discard_new(p.file);
        unguard(p.file);
    }
    return ok ? 0 : -1;
}

std::string host_metadata_document_path(const char* map)
{
    return std::string(map ? map : "") + ".mervane.json";
}

std::vector<std::string> host_map_files(const char* name)
{
    std::vector<std::string> files;
    if (!name || !*name) return files;
    files.emplace_back(name);
    struct stat sb;
    if (stat(name, &sb) == 0 && S_ISREG(sb.st_mode)) {
        CPLErrorReset();
        GDALDatasetH ds =
            GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        if (ds) {
            char** list = GDALGetFileList(ds);
            for (int i = 0; list && list[i]; ++i) files.emplace_back(list[i]);
            CSLDestroy(list);
            GDALClose(ds);
        }
        CPLErrorReset();
    }
    if (format_for(name, 1, 1, 1).envi) {
        files.push_back(replace_ext(name, ".hdr"));
        files.push_back(std::string(name) + ".hdr");
    }
    return files;
}

void host_check_output_path(const char* name, const char* what, const OutputSpec& target)
{
    const char* role = what && *what ? what : host_tr("output");
    if (!name || !*name) host_fatal(host_tr("Empty name for %s"), role);
    std::string n = name;
    std::string base = base_of(n);
    // Room for the longest side file name (".mervane.json").
    if (n.size() >= PATH_MAX - 32 || base.size() > NAME_MAX - 13)
        host_fatal(host_tr("Name of %s <%s> is too long"), role, name);
    if (base.empty() || base == "." || base == "..")
        host_fatal(host_tr("%s <%s> is a directory"), role, name);
    const std::string ext = extension_of(base);
    if (read_only_extension(ext) && !(target.format && (ext == ".nc" || ext == ".nc4")))
        host_fatal(host_tr("%s <%s>: this format is read only; write .tif or .img files"), role,
                   name);
    struct stat sb;
    if (lstat(name, &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) host_fatal(host_tr("%s <%s> is a directory"), role, name);
        // The output replaces a file; a link, a device or a pipe would be
        // replaced by a file or, read as a target, written through.
        if (!S_ISREG(sb.st_mode))
            host_fatal(
                host_tr(
                    "%s <%s> exists and is not a regular file (a symbolic link, device or pipe); "
                    "name a new file or a regular one"),
                role, name);
        if (!host_overwrite())
            host_fatal(host_tr("%s <%s> already exists. To overwrite, use the --overwrite flag"),
                       role, name);
    } else if (errno != ENOENT) {
        host_fatal(host_tr("Cannot use %s <%s>: %s"), role, name, std::strerror(errno));
    } else if (!host_overwrite() && format_for(n, 1, 1, 1).envi) {
        // The header name may belong to another map ("x.hdr" of "x.bsq").
        std::string hdr = replace_ext(n, ".hdr");
        if (path_exists(hdr))
            host_fatal(host_tr("%s <%s>: its header file <%s> already exists. To overwrite, use "
                               "the --overwrite flag"),
                       role, name, hdr.c_str());
    }
    // The metadata document of the output is replaced with it.
    std::string doc = host_metadata_document_path(name);
    if (lstat(doc.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
        host_fatal(host_tr("%s <%s>: its metadata document <%s> exists and is not a regular file"),
                   role, name, doc.c_str());
    std::string dir = dir_of(n);
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        host_fatal(host_tr("Directory <%s> of %s <%s> does not exist"), dir.c_str(), role, name);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        host_fatal(host_tr("Directory <%s> of %s <%s> is not writable"), dir.c_str(), role, name);
    // Permission bits do not tell everything (read-only or special file
    // systems, quotas): try to create a file there.
    std::string probe = (dir == "/" ? dir : dir + "/") + ".korvex-probe.XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        host_fatal(host_tr("Cannot write in directory <%s> of %s <%s>: %s"), dir.c_str(), role,
                   name, std::strerror(errno));
    close(fd);
    unlink(probe.c_str());
}
