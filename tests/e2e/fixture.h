// Small helpers shared by the cube tests: a scratch directory, GDAL rasters
// written and read directly, and runs of the built executables.
#pragma once

#include <gdal.h>
#include <cpl_conv.h>
#include <cpl_string.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>
#include <sys/wait.h>

namespace fixture {

inline std::string bin_dir() {
    const char* env = std::getenv("KORVEX_BIN_DIR");
    return env && *env ? env : KORVEX_BIN_DIR;
}

// A fresh directory under the system's temporary directory.
inline std::string scratch_dir(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

// Writes bands x rows x cols doubles (band-major) as a GeoTIFF or ENVI file
// with a 30 m UTM grid; `nodata` is set when finite.
inline bool write_cube(const std::string& path, int rows, int cols, int bands,
                       const std::vector<double>& values, double nodata = NAN,
                       GDALDataType type = GDT_Float64) {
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
        ok = ok && GDALRasterIO(h, GF_Write, 0, 0, cols, rows, band.data(), cols, rows,
                                GDT_Float64, 0, 0) == CE_None;
    }
    GDALClose(ds);
    return ok;
}

struct Cube {
    int rows = 0, cols = 0, bands = 0;
    std::vector<double> v;  // band-major; nodata cells as NaN
    double at(int b, int r, int c) const {
        return v[(static_cast<size_t>(b) * rows + r) * cols + c];
    }
};

inline Cube read_cube(const std::string& path) {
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
                         GDT_Float64, 0, 0) != CE_None)
            return Cube{};
        int has = 0;
        double nd = GDALGetRasterNoDataValue(h, &has);
        if (has)
            for (size_t i = 0; i < npix; ++i)
                if (dst[i] == nd || (std::isnan(nd) && std::isnan(dst[i]))) dst[i] = NAN;
    }
    GDALClose(ds);
    return cube;
}

struct Run {
    int status = -1;
    std::string out;  // stdout and stderr together
};

// Runs a shell command line built only from test-controlled text.
inline Run run(const std::string& cmd) {
    Run r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace fixture
