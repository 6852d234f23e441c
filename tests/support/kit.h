// The tests' support kit: scratch directories, small files, GDAL rasters
// written and read directly, runs of the built programs, and a base fixture
// for tests that run them on demo scenes.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <dirent.h>
#include <fcntl.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kit {

// ---- Programs and files ----------------------------------------------------

inline std::string bin_dir()
{
    const char* env = std::getenv("KORVEX_BIN_DIR");
    return env && *env ? env : KORVEX_BIN_DIR;
}

// The path of a built program ("korvex", "mervane", "korvex-rt", "korvex-demo").
inline std::string exe(const char* name)
{
    return bin_dir() + "/" + name;
}

inline bool exists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text, bool executable = false)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (executable) chmod(path.c_str(), 0755);
}

// A fresh directory under $TMPDIR (or /tmp); "" when none could be made.
inline std::string scratch_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/korvex-" + tag + "-XXXXXX";
    char* made = mkdtemp(templ.data());
    return made ? std::string(made) : std::string();
}

// Names in `dir`, without "." and "..".
inline std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> s;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") s.insert(e->d_name);
    if (d) closedir(d);
    return s;
}

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // stdout; with run(), stdout and stderr together
    std::string err;  // stderr of run_exe()
};

// Runs `exe` with `args` (no shell), stdout and stderr captured in files of
// `scratch`.  `env_extra` entries (NAME=value) are added to the environment.
inline RunResult run_exe(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& scratch, const std::vector<std::string>& env_extra = {})
{
    RunResult r;
    std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const std::string& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// Runs a shell command line built only from test-controlled text; stdout and
// stderr together in `out`.
inline RunResult run(const std::string& cmd)
{
    RunResult r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Removes `dir` and everything below it, whatever the modes inside.
inline void remove_tree(const std::string& dir)
{
    if (dir.empty() || dir == "/") return;
    chmod(dir.c_str(), 0700);
    pid_t pid;
    const char* argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
    }
}

// ---- Rasters ---------------------------------------------------------------

// A 30 m UTM grid.
inline const double GT[6] = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};

// An empty GeoTIFF of rows x cols x bands cells with the geotransform `gt`
// in the CRS of EPSG code `epsg`: a reference grid for the host tests.
inline void write_georeferenced(const std::string& path, int rows, int cols, int bands = 1,
                                int epsg = 32633, const double* gt = GT,
                                GDALDataType type = GDT_Float32)
{
    GDALAllRegister();
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, bands, type, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(gt));
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    GDALClose(ds);
}

// Writes bands x rows x cols doubles (band-major) as a GeoTIFF, or ENVI for
// an ".img" name, on a 30 m UTM grid; `nodata` is set when finite.
inline bool write_cube(const std::string& path, int rows, int cols, int bands,
                       const std::vector<double>& values, double nodata = NAN,
                       GDALDataType type = GDT_Float64)
{
    GDALAllRegister();
    bool envi = path.size() > 4 && path.substr(path.size() - 4) == ".img";
    GDALDriverH drv = GDALGetDriverByName(envi ? "ENVI" : "GTiff");
    GDALDatasetH ds = GDALCreate(drv, path.c_str(), cols, rows, bands, type, nullptr);
    if (!ds) return false;
    double gt[6] = {500000.0, 30.0, 0.0, 5000000.0, 0.0, -30.0};
    GDALSetGeoTransform(ds, gt);
    bool ok = true;
    for (int b = 0; b < bands; ++b) {
        GDALRasterBandH h = GDALGetRasterBand(ds, b + 1);
        if (std::isfinite(nodata)) GDALSetRasterNoDataValue(h, nodata);
        std::vector<double> band(values.begin() + static_cast<long>(b) * rows * cols,
                                 values.begin() + static_cast<long>(b + 1) * rows * cols);
        ok = ok && GDALRasterIO(h, GF_Write, 0, 0, cols, rows, band.data(), cols, rows, GDT_Float64,
                                0, 0) == CE_None;
    }
    GDALClose(ds);
    return ok;
}

struct Cube {
    int rows = 0, cols = 0, bands = 0;
    std::vector<double> v;  // band-major; nodata cells as NaN
    double at(int b, int r, int c) const
    {
        return v[(static_cast<size_t>(b) * rows + r) * cols + c];
    }
};

// Reads a whole raster; an empty Cube when it cannot be read.
inline Cube read_cube(const std::string& path)
{
    GDALAllRegister();
    Cube cube;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return cube;
    cube.rows = GDALGetRasterYSize(ds);
    cube.cols = GDALGetRasterXSize(ds);
    cube.bands = GDALGetRasterCount(ds);
    const size_t npix = static_cast<size_t>(cube.rows) * cube.cols;
    cube.v.resize(npix * cube.bands);
    for (int b = 0; b < cube.bands; ++b) {
        GDALRasterBandH h = GDALGetRasterBand(ds, b + 1);
        double* dst = cube.v.data() + npix * b;
        if (GDALRasterIO(h, GF_Read, 0, 0, cube.cols, cube.rows, dst, cube.cols, cube.rows,
                         GDT_Float64, 0, 0) != CE_None) {
            GDALClose(ds);
            return Cube{};
        }
        int has = 0;
        double nd = GDALGetRasterNoDataValue(h, &has);
        if (has)
            for (size_t i = 0; i < npix; ++i)
                if (dst[i] == nd || (std::isnan(nd) && std::isnan(dst[i]))) dst[i] = NAN;
    }
    GDALClose(ds);
    return cube;
}

// ---- Runs of the programs on demo scenes ------------------------------------

// A scratch directory per test, and the demo generator and the correction
// run with the suite's LUT grid (`grid`) and scene size (`size`).  Skips
// when the programs are not built.
class ProgramTest : public ::testing::Test {
  protected:
    ProgramTest(const char* tag, std::string grid, std::string size)
        : tag_(tag), grid_(std::move(grid)), size_(std::move(size))
    {
    }
    void SetUp() override
    {
        for (const char* t : {"korvex", "mervane", "korvex-demo"})
            if (!exists(exe(t))) GTEST_SKIP() << t << " not built";
        dir = scratch_dir(tag_);
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_tree(dir); }
    RunResult demo(const std::string& args) const
    {
        return run(exe("korvex-demo") + " operation=create" + grid_ + size_ + args);
    }
    RunResult korvex(const std::string& args, const std::string& env = "") const
    {
        return run(env + exe("korvex") + grid_ + " " + args);
    }
    std::string dir;

  private:
    const char* tag_;
    std::string grid_, size_;
};

}  // namespace kit
