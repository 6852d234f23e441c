// Quick-look pictures of a reflectance cube, encoded by the raster
// library's PNG driver from an in-memory raster.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include "host/host.h"
#include "host/host_internal.h"

namespace {

// Band centres in nanometres from the band metadata (wavelength with its
// units, or the netCDF wavelength coordinate); NaN where unknown.
std::vector<double> band_centres_nm(GDALDatasetH ds)
{
    const int n = GDALGetRasterCount(ds);
    // Starting from NaN lets every skipped band stay "unknown" without a separate flag.
    std::vector<double> wl(static_cast<size_t>(n), NAN);
    for (int b = 0; b < n; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        const char* v = GDALGetMetadataItem(band, "wavelength", nullptr);
        if (!v) v = GDALGetMetadataItem(band, "NETCDF_DIM_wavelength", nullptr);
        if (!v) continue;
        double x = std::strtod(v, nullptr);
        const char* u = GDALGetMetadataItem(band, "wavelength_units", nullptr);
        std::string units = u ? u : "";
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        for (char& c : units) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Micrometres become nanometres, so 0.55 turns into 550. Without units, a value below 30
        // is taken as micrometres: 2.5 becomes 2500, while 400 is kept as it is.
        if (units == "um" || units == "micrometers" || units == "micrometres" || units == "µm" ||
            (units.empty() && x > 0 && x < 30))
            x *= 1000.0;
        // Text that does not parse yields 0 and leaves the band unknown.
        if (x > 0) wl[static_cast<size_t>(b)] = x;
    }
    return wl;
}

// Returns the 0-based index of the closest known centre, or -1 when no centre is finite. On a tie
// the lower index wins, because the comparison is strict.
int nearest_band(const std::vector<double>& wl, double target)
{
    int best = -1;
    double d = 1e300;
    for (size_t i = 0; i < wl.size(); ++i)
        if (std::isfinite(wl[i]) && std::fabs(wl[i] - target) < d) {
            d = std::fabs(wl[i] - target);
            best = static_cast<int>(i);
        }
    return best;
}

// Writes rows x cols RGB bytes (band-sequential) as a PNG.
bool write_png(const char* path, const std::vector<unsigned char>& rgb, int rows, int cols)
{
    GDALDriverH mem = GDALGetDriverByName("MEM");
    GDALDriverH png = GDALGetDriverByName("PNG");
    if (!mem || !png) {
        host_internal_set_error("the PNG or MEM driver of the raster library is not available");
        return false;
    }
    // GDAL's MEM driver holds the picture as a raster because the PNG driver here encodes by
    // copying an existing dataset.
    GDALDatasetH ds = GDALCreate(mem, "", cols, rows, 3, GDT_Byte, nullptr);
    if (!ds) return false;
    bool ok =
        GDALDatasetRasterIO(ds, GF_Write, 0, 0, cols, rows, const_cast<unsigned char*>(rgb.data()),
                            cols, rows, GDT_Byte, 3, nullptr, 0, 0, 0) == CE_None;
    if (ok) {
        // Encoded in memory, then written under a temporary name and renamed
        // into place, like every other output.
        const std::string mem_path =
            host_internal_format("/vsimem/korvex-quicklook-%p.png", static_cast<void*>(ds));
        // Clears older messages so that the text picked up on failure below does not come from an
        // earlier, unrelated call.
        CPLErrorReset();
        GDALDatasetH out =
            GDALCreateCopy(png, mem_path.c_str(), ds, FALSE, nullptr, nullptr, nullptr);
        ok = out != nullptr;
        // Closing the copy finishes the encoding, so this must come before the buffer is fetched.
        if (out) GDALClose(out);
        vsi_l_offset size = 0;
        // With FALSE the buffer still belongs to the in-memory file. It must be written out before
        // the VSIUnlink below frees it.
        GByte* bytes = ok ? VSIGetMemFileBuffer(mem_path.c_str(), &size, FALSE) : nullptr;
        ok = bytes != nullptr;
        if (ok) {
            HostNewFile file = host_create_file(path);
            ok = std::fwrite(bytes, 1, static_cast<size_t>(size), file.stream) ==
                 static_cast<size_t>(size);
            host_commit_file(file, path);
        }
        VSIUnlink(mem_path.c_str());
        // GDAL may leave a metadata sidecar next to the picture, which would otherwise stay in
        // memory until the process ends.
        VSIUnlink((mem_path + ".aux.xml").c_str());
    }
    if (!ok) {
        const char* m = CPLGetLastErrorMsg();
        host_internal_set_error(
            host_internal_format("%s: %s", path, m && *m ? m : "cannot write the PNG file"));
    }
    GDALClose(ds);
    return ok;
}

// Value at quantile q of the finite values (q in [0, 1]); NaN when none.
double quantile(std::vector<float> v, double q)
{
    // The vector was passed by value, so removing and reordering elements leaves the caller's
    // pixel order intact. NaN must go first, since it would break the ordering nth_element needs.
    v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return NAN;
    // Rounds to the nearest rank. With 5 values, q = 0.98 gives 3.92 + 0.5, so index 4, and q =
    // 0.02 gives index 0. For q up to 1 the index never passes the last element.
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// On success the caller owns the handle and must close it. On failure the reason is already
// recorded and null is returned.
GDALDatasetH open_cube(const char* cube)
{
    host_internal_gdal_init();
    GDALDatasetH ds =
        GDALOpenEx(cube, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) {
        const char* m = CPLGetLastErrorMsg();
        host_internal_set_error(host_internal_format("%s: %s", cube, m && *m ? m : "cannot open"));
    }
    return ds;
}

// Reads band b (0-based) as floats, nodata and scale applied.
std::vector<float> read_band(GDALDatasetH ds, int b)
{
    GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    std::vector<double> d(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    // A failed read returns this all-NaN band, which the callers treat like missing pixels.
    std::vector<float> out(d.size(), NAN);
    if (GDALRasterIO(band, GF_Read, 0, 0, cols, rows, d.data(), cols, rows, GDT_Float64, 0, 0) !=
        CE_None)
        return out;
    int has = 0, hs = 0, ho = 0;
    double nd = GDALGetRasterNoDataValue(band, &has);
    double scale = GDALGetRasterScale(band, &hs), offset = GDALGetRasterOffset(band, &ho);
    if (!hs) scale = 1.0;
    if (!ho) offset = 0.0;
    // Nodata is compared with the stored value, before scale and offset are applied. A NaN nodata
    // value never compares equal, but it stays NaN through the arithmetic.
    for (size_t i = 0; i < d.size(); ++i)
        out[i] = (has && d[i] == nd) ? NAN : static_cast<float>(d[i] * scale + offset);
    return out;
}

}  // namespace

int host_write_quicklook(const char* cube, const char* png)
{
    GDALDatasetH ds = open_cube(cube);
    if (!ds) return -1;
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds);
    std::vector<double> wl = band_centres_nm(ds);
    // Red, green and blue centres in nanometres, in the order of the picture's three bands.
    const double targets[3] = {640.0, 550.0, 470.0};
    std::vector<unsigned char> rgb(static_cast<size_t>(rows) * static_cast<size_t>(cols) * 3, 0);
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    for (int c = 0; c < 3; ++c) {
        int b = nearest_band(wl, targets[c]);
        // One band is thus used for all three colours and gives a grey picture; two bands are used
        // as 0, 1, 1.
        if (b < 0) b = std::min(c, GDALGetRasterCount(ds) - 1);  // no wavelengths: the first bands
        std::vector<float> v = read_band(ds, b);
        // Stretching between the 2 % and 98 % quantiles keeps a few extreme pixels from flattening
        // the contrast.
        double lo = quantile(v, 0.02), hi = quantile(v, 0.98);
        // A flat band would divide by zero below. Written as a negation, the test also catches NaN
        // from a band with no finite value.
        if (!(hi > lo)) hi = lo + 1e-6;
        for (size_t i = 0; i < plane; ++i) {
            // Missing pixels become 0 and so come out black in this colour.
            double t = std::isfinite(v[i]) ? (v[i] - lo) / (hi - lo) : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            // Each colour fills a whole plane, as write_png expects. In a 2 x 3 picture, pixel 4
            // of the second colour lands at 6 + 4 = 10.
            rgb[plane * static_cast<size_t>(c) + i] =
                static_cast<unsigned char>(std::lround(255.0 * t));
        }
    }
    GDALClose(ds);
    return write_png(png, rgb, rows, cols) ? 0 : -1;
}

// Pixels are 0-based (row, column) pairs. One outside the cube fails the whole call before any
// spectrum is read. Returns 0, or -1 with the reason recorded.
int host_write_spectra_plot(const char* cube, const std::vector<std::pair<int, int>>& pixels,
                            const char* png)
{
    GDALDatasetH ds = open_cube(cube);
    if (!ds) return -1;
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds),
              nb = GDALGetRasterCount(ds);
    for (const auto& [r, c] : pixels)
        if (r < 0 || c < 0 || r >= rows || c >= cols) {
            host_internal_set_error(host_internal_format(
                "pixel %d,%d lies outside the %d x %d cube", r, c, rows, cols));
            GDALClose(ds);
            return -1;
        }
    std::vector<double> wl = band_centres_nm(ds);
    // A band without a wavelength is placed at its index, so a cube with none is plotted over 0 to
    // nb - 1.
    for (int b = 0; b < nb; ++b)
        if (!std::isfinite(wl[static_cast<size_t>(b)])) wl[static_cast<size_t>(b)] = b;
    // Spectra: one pixel of every band.
    std::vector<std::vector<float>> spec(pixels.size(),
                                         std::vector<float>(static_cast<size_t>(nb), NAN));
    for (int b = 0; b < nb; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        int has = 0, hs = 0, ho = 0;
        double nd = GDALGetRasterNoDataValue(band, &has);
        double scale = GDALGetRasterScale(band, &hs), offset = GDALGetRasterOffset(band, &ho);
        for (size_t p = 0; p < pixels.size(); ++p) {
            double v = NAN;
            // GDAL takes the column offset before the row offset, hence `second` before `first`.
            // Reading single pixels avoids holding whole bands in memory.
            if (GDALRasterIO(band, GF_Read, pixels[p].second, pixels[p].first, 1, 1, &v, 1, 1,
                             GDT_Float64, 0, 0) == CE_None &&
                !(has && v == nd))
                spec[p][static_cast<size_t>(b)] =
                    static_cast<float>(v * (hs ? scale : 1.0) + (ho ? offset : 0.0));
        }
    }
    GDALClose(ds);
    // Axes: wavelength range across, reflectance 0 .. max (at least 0.1) up.
    const int W = 800, H = 500, L = 50, R = 20, T = 20, B = 40;
    double x0 = *std::min_element(wl.begin(), wl.end()),
           x1 = *std::max_element(wl.begin(), wl.end());
    // Keeps px from dividing by zero when all bands share one position, as in a single-band cube.
    if (!(x1 > x0)) x1 = x0 + 1;
    double ymax = 0.1;
    for (const auto& s : spec)
        for (float v : s)
            if (std::isfinite(v)) ymax = std::max(ymax, static_cast<double>(v));
    // Rounds up to the next tenth so the top of the plot falls on a grid line: a maximum of 0.37
    // gives 0.4.
    ymax = std::ceil(ymax * 10.0) / 10.0;
    std::vector<unsigned char> img(static_cast<size_t>(W) * H * 3, 255);
    // Points outside the picture are dropped, so callers need not clip. The planes are
    // band-sequential: x = 10, y = 2 in the second colour is (500 + 2) * 800 + 10 = 401610.
    auto put = [&](int x, int y, const unsigned char* col) {
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        for (int c = 0; c < 3; ++c)
            img[(static_cast<size_t>(c) * H + static_cast<size_t>(y)) * W +
                static_cast<size_t>(x)] = col[c];
    };
    auto line = [&](double xa, double ya, double xb, double yb, const unsigned char* col,
                    int thick) {
        // Uses one step more than the longer side, so neighbouring points are less than a pixel
        // apart and leave no gaps. It is at least 1, which keeps the division below valid for a
        // zero-length line.
        int n = static_cast<int>(std::max(std::fabs(xb - xa), std::fabs(yb - ya))) + 1;
        for (int i = 0; i <= n; ++i) {
            double t = static_cast<double>(i) / n;
            int x = static_cast<int>(std::lround(xa + (xb - xa) * t)),
                y = static_cast<int>(std::lround(ya + (yb - ya) * t));
            // Thickness grows right and down from the point, so the 2-pixel axis at y = 460 covers
            // rows 460 and 461.
            for (int dx = 0; dx < thick; ++dx)
                for (int dy = 0; dy < thick; ++dy) put(x + dx, y + dy, col);
        }
    };
    // Maps x0 to column 50 and x1 to column 780.
    auto px = [&](double w) { return L + (w - x0) / (x1 - x0) * (W - L - R); };
    // Rows count downwards, so 0 lies at row 460 and ymax at row 20. With ymax = 0.4, a value of
    // 0.1 is drawn at row 350.
    auto py = [&](double v) { return H - B - v / ymax * (H - T - B); };
    const unsigned char grid[3] = {220, 220, 220}, axis[3] = {0, 0, 0};
    // The small tolerance keeps the top line: adding 0.1 three times gives slightly more than 0.3.
    for (double g = 0.1; g < ymax + 1e-9; g += 0.1) line(L, py(g), W - R, py(g), grid, 1);
    // Starts at the first multiple of 500 inside the range, so x0 = 400 begins at 500.
    for (double w = std::ceil(x0 / 500.0) * 500.0; w <= x1; w += 500.0)
        line(px(w), T, px(w), H - B, grid, 1);
    // Later drawing overwrites earlier pixels, so the order is grid, axes, then spectra.
    line(L, H - B, W - R, H - B, axis, 2);
    line(L, T, L, H - B, axis, 2);
    static const unsigned char palette[][3] = {{31, 119, 180},  {214, 39, 40},   {44, 160, 44},
                                               {255, 127, 14},  {148, 103, 189}, {140, 86, 75},
                                               {227, 119, 194}, {23, 190, 207}};
    for (size_t p = 0; p < spec.size(); ++p) {
        // Colours repeat after eight spectra; the ninth gets the first colour again.
        const unsigned char* col = palette[p % 8];
        for (int b = 1; b < nb; ++b) {
            float a = spec[p][static_cast<size_t>(b - 1)], c = spec[p][static_cast<size_t>(b)];
            // A segment needs both ends, so missing bands leave a gap and a lone finite band draws
            // nothing. Negative values are drawn on the zero line.
            if (std::isfinite(a) && std::isfinite(c))
                line(px(wl[static_cast<size_t>(b - 1)]), py(std::max(0.0f, a)),
                     px(wl[static_cast<size_t>(b)]), py(std::max(0.0f, c)), col, 2);
        }
    }
    host_message(host_tr("Spectra plot <%s>: %.0f-%.0f nm across, reflectance 0-%.1f up (grid "
                         "every 500 nm and 0.1)"),
                 png, x0, x1, ymax);
    // write_png takes rows before columns, so the height comes first.
    return write_png(png, img, H, W) ? 0 : -1;
}
