// Quick-look pictures of a reflectance cube: the RGB picture is encoded by
// the raster library's PNG driver from an in-memory raster; the spectra plot
// is drawn, lettered and encoded with cairo.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cairo.h>
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"
#include "raster/raster_internal.h"

namespace {

// Band centres in nanometres from the band metadata (wavelength with its
// units, or the netCDF wavelength coordinate); NaN where unknown.
std::vector<double> band_centres_nm(GDALDatasetH ds)
{
    const int n = GDALGetRasterCount(ds);
    std::vector<double> wl(static_cast<size_t>(n), NAN);
    for (int b = 0; b < n; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        const char* v = GDALGetMetadataItem(band, "wavelength", nullptr);
        if (!v) v = GDALGetMetadataItem(band, "NETCDF_DIM_wavelength", nullptr);
        if (!v) continue;
        double x = std::strtod(v, nullptr);
        const char* u = GDALGetMetadataItem(band, "wavelength_units", nullptr);
        std::string units = u ? u : "";
        for (char& c : units) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (units == "um" || units == "micrometers" || units == "micrometres" || units == "µm" ||
            (units.empty() && x > 0 && x < 30))
            x *= 1000.0;
        if (x > 0) wl[static_cast<size_t>(b)] = x;
    }
    return wl;
}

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
    GDALDatasetH ds = GDALCreate(mem, "", cols, rows, 3, GDT_Byte, nullptr);
    if (!ds) return false;
    bool write_failed = false;
    bool ok =
        GDALDatasetRasterIO(ds, GF_Write, 0, 0, cols, rows, const_cast<unsigned char*>(rgb.data()),
                            cols, rows, GDT_Byte, 3, nullptr, 0, 0, 0) == CE_None;
    if (ok) {
        // Encoded in memory, then written as a new output like every other.
        const std::string mem_path =
            host_internal_format("/vsimem/korvex-quicklook-%p.png", static_cast<void*>(ds));
        CPLErrorReset();
        GDALDatasetH out =
            GDALCreateCopy(png, mem_path.c_str(), ds, FALSE, nullptr, nullptr, nullptr);
        ok = out != nullptr;
        if (out) GDALClose(out);
        vsi_l_offset size = 0;
        GByte* bytes = ok ? VSIGetMemFileBuffer(mem_path.c_str(), &size, FALSE) : nullptr;
        ok = bytes != nullptr;
        if (ok) {
            ok = raster_detail::write_new_file(path, bytes, static_cast<size_t>(size));
            write_failed = !ok;  // its error, with the system's reason, stands
        }
        VSIUnlink(mem_path.c_str());
        VSIUnlink((mem_path + ".aux.xml").c_str());
    }
    if (!ok && !write_failed) {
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
    v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return NAN;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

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
    std::vector<float> out(d.size(), NAN);
    if (GDALRasterIO(band, GF_Read, 0, 0, cols, rows, d.data(), cols, rows, GDT_Float64, 0, 0) !=
        CE_None)
        return out;
    int has = 0, hs = 0, ho = 0;
    double nd = GDALGetRasterNoDataValue(band, &has);
    double scale = GDALGetRasterScale(band, &hs), offset = GDALGetRasterOffset(band, &ho);
    if (!hs) scale = 1.0;
    if (!ho) offset = 0.0;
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
    const double targets[3] = {640.0, 550.0, 470.0};
    std::vector<unsigned char> rgb(static_cast<size_t>(rows) * static_cast<size_t>(cols) * 3, 0);
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // One stretch for the three channels, from the 2 % and 98 % points of
    // their values together: stretched one by one, each channel would reach
    // white on its own and a bright surface lose its colour.
    std::vector<float> channel[3], all;
    all.reserve(plane * 3);
    for (int c = 0; c < 3; ++c) {
        int b = nearest_band(wl, targets[c]);
        if (b < 0) b = std::min(c, GDALGetRasterCount(ds) - 1);  // no wavelengths: the first bands
        channel[c] = read_band(ds, b);
        all.insert(all.end(), channel[c].begin(), channel[c].end());
    }
    double lo = quantile(all, 0.02), hi = quantile(all, 0.98);
    if (!(hi > lo)) hi = lo + 1e-6;
    for (int c = 0; c < 3; ++c) {
        const std::vector<float>& v = channel[c];
        for (size_t i = 0; i < plane; ++i) {
            double t = std::isfinite(v[i]) ? (v[i] - lo) / (hi - lo) : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            rgb[plane * static_cast<size_t>(c) + i] =
                static_cast<unsigned char>(std::lround(255.0 * t));
        }
    }
    GDALClose(ds);
    return write_png(png, rgb, rows, cols) ? 0 : -1;
}

namespace {

// One axis of the spectra plot: the value range shown and the tick spacing.
struct PlotAxis {
    double lo, hi, step;
};

// A tick spacing of 1, 2 or 5 times a power of ten giving about `ticks`
// intervals over [lo, hi].
double tick_step(double lo, double hi, int ticks)
{
    const double raw = (hi - lo) / ticks;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    return (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * mag;
}

// Tick label with as many decimals as the spacing needs.
std::string tick_label(double v, double step)
{
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    if (std::fabs(v) < step * 1e-6) v = 0.0;  // no "-0.0"
    return host_internal_format("%.*f", decimals, v);
}

// The spectra of some pixels of a cube.
struct Spectra {
    std::vector<double> wl;  // band centres (nm), or band numbers when unknown
    bool have_wl = true;
    std::vector<int> order;                  // bands in wavelength order
    std::vector<std::vector<float>> values;  // per pixel, per band; NaN without a value
};

// Reads the pixels' spectra; false with the error set when the cube cannot
// be opened or a pixel lies off it.
bool read_spectra(const char* cube, const std::vector<std::pair<int, int>>& pixels, Spectra& s)
{
    GDALDatasetH ds = open_cube(cube);
    if (!ds) return false;
    const int rows = GDALGetRasterYSize(ds), cols = GDALGetRasterXSize(ds),
              nb = GDALGetRasterCount(ds);
    for (const auto& [r, c] : pixels)
        if (r < 0 || c < 0 || r >= rows || c >= cols) {
            host_internal_set_error(host_internal_format(
                "pixel %d,%d lies outside the %d x %d cube", r, c, rows, cols));
            GDALClose(ds);
            return false;
        }
    s.wl = band_centres_nm(ds);
    s.have_wl = std::all_of(s.wl.begin(), s.wl.end(), [](double w) { return std::isfinite(w); });
    if (!s.have_wl)  // no wavelengths: band numbers across
        for (int b = 0; b < nb; ++b) s.wl[static_cast<size_t>(b)] = b + 1;
    s.values.assign(pixels.size(), std::vector<float>(static_cast<size_t>(nb), NAN));
    for (int b = 0; b < nb; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        int has = 0, hs = 0, ho = 0;
        double nd = GDALGetRasterNoDataValue(band, &has);
        double scale = GDALGetRasterScale(band, &hs), offset = GDALGetRasterOffset(band, &ho);
        for (size_t p = 0; p < pixels.size(); ++p) {
            double v = NAN;
            if (GDALRasterIO(band, GF_Read, pixels[p].second, pixels[p].first, 1, 1, &v, 1, 1,
                             GDT_Float64, 0, 0) == CE_None &&
                !(has && v == nd))
                s.values[p][static_cast<size_t>(b)] =
                    static_cast<float>(v * (hs ? scale : 1.0) + (ho ? offset : 0.0));
        }
    }
    GDALClose(ds);
    // Bands in wavelength order, so that each curve runs left to right.
    s.order.resize(static_cast<size_t>(nb));
    for (int b = 0; b < nb; ++b) s.order[static_cast<size_t>(b)] = b;
    std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
        return s.wl[static_cast<size_t>(a)] < s.wl[static_cast<size_t>(b)];
    });
    return true;
}

// Size and layout of the picture: the plot area and, right of it, the
// legend's column, one line per pixel (the picture grows downwards when
// the list is long).
struct PlotFrame {
    PlotAxis x, y;
    double left = 80, top = 40, bottom = 62, width = 0, height = 0;
    double legend_w = 170, legend_line = 18, legend_h = 0;
    int picture_w = 1000, picture_h = 560;
    double px(double w) const { return left + (w - x.lo) / (x.hi - x.lo) * width; }
    double py(double v) const { return top + (y.hi - v) / (y.hi - y.lo) * height; }
};

// Axes: the wavelength range across; up, from 0 (or a little below the
// lowest value when below 0) to the highest value, at least 0.1, rounded
// up to a tick.
PlotFrame plot_frame(const Spectra& s, size_t pixels)
{
    PlotFrame f;
    f.x = {s.wl[static_cast<size_t>(s.order.front())], s.wl[static_cast<size_t>(s.order.back())],
           1};
    if (!(f.x.hi > f.x.lo)) f.x.hi = f.x.lo + 1;
    f.x.step = tick_step(f.x.lo, f.x.hi, 8);
    double vlo = 0.0, vhi = 0.1;
    for (const auto& spectrum : s.values)
        for (float v : spectrum)
            if (std::isfinite(v)) {
                vlo = std::min(vlo, static_cast<double>(v));
                vhi = std::max(vhi, static_cast<double>(v));
            }
    f.y = {vlo, vhi, tick_step(vlo, vhi, 6)};
    f.y.hi = std::ceil(f.y.hi / f.y.step - 1e-9) * f.y.step;
    if (f.y.lo < 0)
        f.y.lo = std::max(std::floor(f.y.lo / f.y.step - 1e-9) * f.y.step,
                          f.y.lo - 0.03 * (f.y.hi - f.y.lo));
    f.legend_h = f.legend_line * static_cast<double>(pixels + 1) + 12;
    f.picture_h = std::max(f.picture_h, static_cast<int>(std::ceil(f.top + f.legend_h + f.bottom)));
    f.width = f.picture_w - f.left - (f.legend_w + 36);
    f.height = f.picture_h - f.top - f.bottom;
    return f;
}

// Text drawn with its anchor at (x, y): ax and ay are the fractions of its
// width and height left of and above the anchor.
void draw_text(cairo_t* cr, const std::string& text, double x, double y, double ax, double ay)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - ax * e.width, y - e.y_bearing - ay * e.height);
    cairo_show_text(cr, text.c_str());
}

// A grid line across the plot area and its tick mark, on whole pixels.
void grid_line(cairo_t* cr, double x0, double y0, double x1, double y1, double tx, double ty)
{
    cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, tx, ty);
    cairo_stroke(cr);
}

// Grid, ticks with their numbers, the frame, the axis titles and the
// cube's name above.
void draw_axes(cairo_t* cr, const PlotFrame& f, bool have_wl, const char* cube)
{
    const double bottom = f.top + f.height, right = f.left + f.width;
    cairo_set_font_size(cr, 13);
    cairo_set_line_width(cr, 1);
    for (double t = std::ceil(f.x.lo / f.x.step - 1e-9) * f.x.step; t <= f.x.hi + 1e-9 * f.x.step;
         t += f.x.step) {
        const double x = std::round(f.px(t)) + 0.5;
        grid_line(cr, x, bottom, x, f.top, x, bottom + 5);
        draw_text(cr, tick_label(t, f.x.step), f.px(t), bottom + 9, 0.5, 0.0);
    }
    for (double t = std::ceil(f.y.lo / f.y.step - 1e-9) * f.y.step; t <= f.y.hi + 1e-9 * f.y.step;
         t += f.y.step) {
        const double y = std::round(f.py(t)) + 0.5;
        grid_line(cr, f.left, y, right, y, f.left - 5, y);
        draw_text(cr, tick_label(t, f.y.step), f.left - 9, f.py(t), 1.0, 0.5);
    }
    cairo_set_line_width(cr, 1.5);
    cairo_rectangle(cr, f.left, f.top, f.width, f.height);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 15);
    draw_text(cr, have_wl ? "Wavelength (nm)" : "Band", f.left + f.width / 2, f.picture_h - 8, 0.5,
              1.0);
    cairo_save(cr);
    cairo_translate(cr, 18, f.top + f.height / 2);
    cairo_rotate(cr, -M_PI / 2);
    draw_text(cr, "Reflectance", 0, 0, 0.5, 0.5);
    cairo_restore(cr);
    const char* slash = std::strrchr(cube, '/');
    draw_text(cr, host_internal_format("Spectra of %s", slash ? slash + 1 : cube),
              f.left + f.width / 2, 12, 0.5, 0.0);
}

// Colour (and, past eight pixels, dashes) of pixel p's curve.
void set_style(cairo_t* cr, size_t p)
{
    static const double palette[][3] = {
        {0.122, 0.467, 0.706}, {0.839, 0.153, 0.157}, {0.173, 0.627, 0.173}, {1.000, 0.498, 0.055},
        {0.580, 0.404, 0.741}, {0.549, 0.337, 0.294}, {0.890, 0.467, 0.761}, {0.090, 0.745, 0.812}};
    const double* c = palette[p % 8];
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
    const double dash[2] = {8, 4};
    cairo_set_dash(cr, dash, (p / 8) % 2 ? 2 : 0, 0);
}

// The curves, clipped to the plot area; a gap where a band has no value.
void draw_curves(cairo_t* cr, const PlotFrame& f, const Spectra& s)
{
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.width, f.height);
    cairo_clip(cr);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (size_t p = 0; p < s.values.size(); ++p) {
        set_style(cr, p);
        bool pen_down = false;
        for (int b : s.order) {
            const float v = s.values[p][static_cast<size_t>(b)];
            if (!std::isfinite(v)) {
                pen_down = false;
                continue;
            }
            const double x = f.px(s.wl[static_cast<size_t>(b)]), y = f.py(v);
            if (pen_down)
                cairo_line_to(cr, x, y);
            else
                cairo_move_to(cr, x, y);
            pen_down = true;
        }
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

// Legend right of the plot: each pixel's line and name in its colour.
void draw_legend(cairo_t* cr, const PlotFrame& f, const std::vector<std::pair<int, int>>& pixels)
{
    if (pixels.empty()) return;
    const double bx = f.left + f.width + 20, by = f.top, lh = f.legend_line;
    cairo_rectangle(cr, bx, by, f.legend_w, f.legend_h);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 13);
    cairo_set_source_rgb(cr, 0, 0, 0);
    draw_text(cr, "Pixel (row, col)", bx + 10, by + 6 + lh / 2, 0.0, 0.5);
    cairo_set_line_width(cr, 3);
    for (size_t p = 0; p < pixels.size(); ++p) {
        const double y = by + 6 + lh * (static_cast<double>(p) + 1.5);
        set_style(cr, p);
        cairo_move_to(cr, bx + 10, y);
        cairo_line_to(cr, bx + 36, y);
        cairo_stroke(cr);
        draw_text(cr, host_internal_format("(%d, %d)", pixels[p].first, pixels[p].second), bx + 44,
                  y, 0.0, 0.5);
    }
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// Encodes the picture in memory, then writes it as a new output like every
// other.
bool write_surface_png(cairo_surface_t* surface, const char* png)
{
    std::vector<unsigned char> bytes;
    const cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_bytes, &bytes);
    if (st != CAIRO_STATUS_SUCCESS) {
        host_internal_set_error(host_internal_format("%s: %s", png, cairo_status_to_string(st)));
        return false;
    }
    return raster_detail::write_new_file(png, bytes.data(), bytes.size());
}

}  // namespace

int host_write_spectra_plot(const char* cube, const std::vector<std::pair<int, int>>& pixels,
                            const char* png)
{
    Spectra s;
    if (!read_spectra(cube, pixels, s)) return -1;
    if (s.order.empty()) {
        host_internal_set_error(host_internal_format("%s: the cube has no bands", cube));
        return -1;
    }
    const PlotFrame f = plot_frame(s, pixels.size());
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.picture_w, f.picture_h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    draw_axes(cr, f, s.have_wl, cube);
    draw_curves(cr, f, s);
    draw_legend(cr, f, pixels);
    cairo_destroy(cr);
    const bool ok = write_surface_png(surface, png);
    cairo_surface_destroy(surface);
    if (!ok) return -1;
    host_message(host_tr("Spectra plot <%s>: %.0f-%.0f %s across, reflectance %s to %s up"), png,
                 f.x.lo, f.x.hi, s.have_wl ? "nm" : "bands",
                 host_internal_format("%.3g", f.y.lo).c_str(),
                 tick_label(f.y.hi, f.y.step).c_str());
    return 0;
}
