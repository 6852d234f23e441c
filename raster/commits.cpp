// Commits and temporary names.
//
// New rasters are created under a hidden temporary name in the target
// directory ("." + stem + ".part-<host>-<pid>-XXXXXX" + extension, created
// exclusively) and renamed, with their side files, to the requested name
// by a successful close, or at the end of the run when commits are
// deferred.  Every raster still open for writing or waiting for its commit
// is deleted by the fatal-error path; part files of processes that died
// without cleaning up (SIGKILL, power loss) are removed the next time the
// same output is written.  Also the checks of output paths.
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

// Removes the part files that processes of this machine left for outputs
// of the same stem in `dir` when they died without cleaning up (SIGKILL
// cannot be caught).  Only files of this user whose process is gone.
void remove_stale_parts(const std::string& dir, const std::string& prefix, const std::string& host)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    const std::string mine = prefix + host + "-";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, mine.size(), mine) != 0) continue;
        size_t p = mine.size(), q = p;
        while (q < n.size() && std::isdigit(static_cast<unsigned char>(n[q]))) ++q;
        if (q == p || q >= n.size() || n[q] != '-' || q - p > 9) continue;
        pid_t pid = static_cast<pid_t>(std::atol(n.substr(p, q - p).c_str()));
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::string path = (dir == "." ? std::string() : dir + "/") + n;
        struct stat sb;
        if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid())
            stale.push_back(path);
    }
    closedir(d);
    for (const std::string& path : stale) unlink(path.c_str());
    if (!stale.empty())
        host_message(
            host_tr("Removed %d temporary files left in <%s> by an earlier run that was killed"),
            static_cast<int>(stale.size()), dir.c_str());
}

mode_t creation_mode()
{
    mode_t m = umask(0);
    umask(m);
    return 0666 & ~m;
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
    // Keep the temporary name short enough for the file system.
    if (stem.size() > 150) stem.resize(150);
    std::string lead =
        dir == "." && f.name.find('/') == std::string::npos ? std::string() : dir + "/";
    std::string host = host_label();
    std::string prefix = "." + stem + ".part-";
    remove_stale_parts(dir, prefix, host);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string templ = lead + prefix + host + "-" + std::to_string(getpid()) + "-XXXXXX" + ext;
        int fd = mkostemps(templ.data(), static_cast<int>(ext.size()), O_CLOEXEC);
        if (fd < 0) {
            set_error(host_internal_format("%s: %s", name, std::strerror(errno)));
            return false;
        }
        fchmod(fd, creation_mode());
        close(fd);
        if (envi) {
            std::string hdr = replace_ext(templ, ".hdr");
            int h = open(hdr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (h < 0) {
                int err = errno;
                unlink(templ.c_str());
                if (err == EEXIST) continue;
                set_error(host_internal_format("%s: %s", hdr.c_str(), std::strerror(err)));
                return false;
            }
            close(h);
        }
        f.tmpname = templ;
        f.guards.push_back(host_internal_guard_path(f.tmpname));
        for (const std::string& s : side_files(f.tmpname, true))
            f.guards.push_back(host_internal_guard_path(s));
        f.guards.push_back(
            host_internal_guard_path(host_metadata_document_path(f.tmpname.c_str())));
        return true;
    }
    set_error(host_internal_format(host_tr("%s: no free temporary name"), name));
    return false;
}

void unguard(NewFile& f)
{
    for (int g : f.guards) host_internal_unguard_path(g);
    f.guards.clear();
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

// Moves a finished temporary raster, its side files and its metadata
// document to the final name.  The data file goes first: without
// --overwrite it is never put over an existing file, which makes it the
// claim on the name when several runs write the same output.  Stale side
// files of an earlier map of that name are removed.  On failure nothing of
// this run is left under the final name; the temporary files stay for the
// caller to remove.
bool commit_file(const NewFile& f, bool envi)
{
    const bool replace = host_overwrite() != 0;
    std::vector<std::string> from = side_files(f.tmpname, envi), to = side_files(f.name, envi);
    from.push_back(host_metadata_document_path(f.tmpname.c_str()));
    to.push_back(host_metadata_document_path(f.name.c_str()));
    // Everything reaches the disk before any name changes.
    if (int err = host_internal_fsync_path(f.tmpname)) {
        set_error(host_internal_format("%s: %s", f.name.c_str(), std::strerror(err)));
        return false;
    }
    for (const std::string& s : from) {
        if (!path_exists(s)) continue;
        if (envi && extension_of(s) == ".hdr" && !rewrite_header(s, f)) return false;
        if (int err = host_internal_fsync_path(s)) {
            set_error(host_internal_format("%s: %s", s.c_str(), std::strerror(err)));
            return false;
        }
    }
    struct stat sb;
    if (lstat(f.name.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        set_error(host_internal_format(
            host_tr("%s: exists and is not a regular file; not replaced"), f.name.c_str()));
        return false;
    }
    if (int err = host_internal_rename(f.tmpname, f.name, replace)) {
        set_error(err == EEXIST
                      ? host_internal_format(
                            host_tr("%s: created by another process while this run was writing it; "
                                    "left as it is"),
                            f.name.c_str())
                      : host_internal_format("%s: %s", f.name.c_str(), std::strerror(err)));
        return false;
    }
    for (size_t i = 0; i < from.size(); ++i) {
        if (path_exists(from[i])) {
            // The header "x.hdr" may belong to another map ("x.bsq").
            bool shared_header = envi && to[i] == replace_ext(f.name, ".hdr");
            if (int err = host_internal_rename(from[i], to[i], replace || !shared_header)) {
                set_error(host_internal_format("%s: %s", to[i].c_str(), std::strerror(err)));
                rename(f.name.c_str(), f.tmpname.c_str());
                return false;
            }
        } else if (to[i] != f.name && i + 1 < from.size()) {
            unlink(to[i].c_str());
        }
    }
    if (int err = host_internal_fsync_dir(dir_of(f.name))) {
        set_error(host_internal_format("%s: %s", dir_of(f.name).c_str(), std::strerror(err)));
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
        remove_with_side_files(file.tmpname);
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
    if (ok && defer_commits) {
        pending().push_back({std::move(file), envi});
        file = NewFile{};
        return true;
    }
    if (ok && !commit_file(file, envi)) ok = false;
    if (!ok) remove_with_side_files(file.tmpname);
    unguard(file);
    return ok;
}

}  // namespace raster_detail

void host_defer_commits(int on)
{
    defer_commits = on != 0;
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
    bool ok = true;
    for (Pending& p : list) {
        if (ok && !commit_file(p.file, p.envi)) ok = false;
        if (!ok) remove_with_side_files(p.file.tmpname);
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

void host_check_output_path(const char* name, const char* what)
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
    if (read_only_extension(ext) && !(cube_settings_set && (ext == ".nc" || ext == ".nc4")))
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
