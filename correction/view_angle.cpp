// Per-pixel sun and view angles: the scene state at a few sun zeniths, view
// zeniths and relative azimuths beside the LUT, interpolated per pixel.
#include "correction/view_angle.h"

#include <algorithm>
#include <cmath>

#include "lut/band.h"
#include "lut/lut.h"

namespace {

// The LUT's own angle widens the span, so reading the table at the LUT's geometry stays inside the
// nodes. With lo 2, hi 10, nodes 5 and own 0 the result is 0, 2.5, 5, 7.5, 10.
std::vector<float> span_nodes(ViewSpan s, float own)
{
    const float lo = std::min(s.lo, own), hi = std::max(s.hi, own);
    // The negated comparison also sends a NaN limit to the single own angle.
    if (!(hi > lo)) return {own};
    const int n = std::max(s.nodes, 2);
    std::vector<float> v(static_cast<size_t>(n));
    // The last node is hi itself rather than a rounded sum, so the axis ends exactly at the span's
    // limit.
    for (int k = 0; k < n; ++k)
        v[static_cast<size_t>(k)] =
            k == n - 1 ? hi : lo + (hi - lo) * static_cast<float>(k) / static_cast<float>(n - 1);
    return v;
}

// Lower node and weight of the upper one, held beyond the ends.
void bracket(const float* v, int n, float x, int* lo, float* w)
{
    *lo = 0;
    *w = 0.0f;
    // A NaN x also stops here, at node 0 with weight 0.
    if (n <= 1 || !(x > v[0])) return;
    // At or past the end the pair is n - 2 with weight 1, not n - 1 with weight 0, so that lo + 1
    // stays a valid index.
    if (!(x < v[n - 1])) {
        *lo = n - 2;
        *w = 1.0f;
        return;
    }
    // For nodes 0, 10, 20 and x = 14, k stops at 1 and the weight is 0.4.
    int k = 0;
    while (k < n - 2 && x > v[k + 1]) ++k;
    *lo = k;
    *w = (x - v[k]) / (v[k + 1] - v[k]);
}

// The multilinear value of node values q at one geometry.
float at_geometry(const ViewBand& b, const std::vector<float>& q, float sza, float vza, float raa)
{
    int is, iv, ir;
    float ws, wv, wr;
    bracket(b.sza, b.n_sza, sza, &is, &ws);
    bracket(b.vza, b.n_vza, vza, &iv, &wv);
    bracket(b.raa, b.n_raa, raa, &ir, &wr);
    double sum = 0.0;
    // A one-node axis has no upper neighbour to read; bracket gave it weight 0, so its only node
    // carries the full weight 1.
    for (int ds = 0; ds < (b.n_sza > 1 ? 2 : 1); ++ds)
        for (int dv = 0; dv < (b.n_vza > 1 ? 2 : 1); ++dv)
            for (int dr = 0; dr < (b.n_raa > 1 ? 2 : 1); ++dr) {
                const double w =
                    (ds ? ws : 1.0f - ws) * (dv ? wv : 1.0f - wv) * (dr ? wr : 1.0f - wr);
                // Skipping a corner of zero weight also keeps a non-finite value there from
                // turning the sum into NaN.
                if (w == 0.0) continue;
                // Azimuth runs fastest. With n_vza 3 and n_raa 2, corner (1, 2, 1) is element (1 *
                // 3 + 2) * 2 + 1 = 11.
                const size_t e = (static_cast<size_t>(is + ds) * static_cast<size_t>(b.n_vza) +
                                  static_cast<size_t>(iv + dv)) *
                                     static_cast<size_t>(b.n_raa) +
                                 static_cast<size_t>(ir + dr);
                sum += w * q[e];
            }
    return static_cast<float>(sum);
}

}  // namespace

int view_table_build(const LutConfig* config, const BandLut* band, float aod, float h2o,
                     ViewSpan sza, ViewSpan vza, ViewSpan raa, ViewTable* table)
{
    table->sza = span_nodes(sza, config->sza);
    table->vza = span_nodes(vza, config->vza);
    table->raa = span_nodes(raa, config->raa);
    const bool rows = band != nullptr && !band->wl.empty();
    const int n_rows = rows ? static_cast<int>(band->wl.size()) : config->n_wl;
    table->n_rows = n_rows;
    table->band_rows = rows ? 1 : 0;
    const size_t ns = table->sza.size(), nv = table->vza.size(), nr = table->raa.size();
    const size_t n_nodes = ns * nv * nr;
    const size_t un = static_cast<size_t>(n_rows);
    // Neutral start values: a band without a row keeps path 0 and transmittances 1 at every node,
    // so view_adjust later adds 0 and multiplies by 1.
    table->R_atm.assign(n_nodes * un, 0.0f);
    table->T_down.assign(n_nodes * un, 1.0f);
    table->T_up.assign(n_nodes * un, 1.0f);
    // The nodes' codes are combined by minimum with this 0, so the lowest negative code is
    // returned.
    int rc = 0;
    // Each node is one radiative-transfer run; the nodes run side by side.
#pragma omp parallel for schedule(dynamic, 1) reduction(min : rc)
    for (int64_t node = 0; node < static_cast<int64_t>(n_nodes); ++node) {
        // Inverse of the layout used by at_geometry: with nv 3 and nr 2, node 11 is sun 1, view 2,
        // azimuth 1.
        const size_t k = static_cast<size_t>(node);
        LutConfig c = *config;
        c.sza = table->sza[k / (nv * nr)];
        c.vza = table->vza[(k / nr) % nv];
        c.raa = table->raa[k % nr];
        // A one-by-one AOD and water vapour grid makes each run yield one value per row, which is
        // what the node's slice holds.
        c.aod = &aod;
        c.n_aod = 1;
        c.h2o = &h2o;
        c.n_h2o = 1;
        c.polarized = 0;  // the angular change of the terms, not their polarisation
        // The slices of different nodes do not overlap, so the threads write without locking.
        float* R = table->R_atm.data() + k * un;
        float* Td = table->T_down.data() + k * un;
        float* Tu = table->T_up.data() + k * un;
        if (rows) {
            BandLut b;
            BandOptions options = band->options;
            options.direct = 0;
            const int r = korvex_compute_lut_bands(&c, nullptr, band->wl.data(), band->fwhm.data(),
                                                   n_rows, &options, &b);
            if (r != 0) {
                rc = std::min(rc, r);
                continue;
            }
            for (int w = 0; w < n_rows; ++w) {
                const int32_t row = b.row_of_band[static_cast<size_t>(w)];
                if (row < 0) continue;
                R[w] = b.R_atm[static_cast<size_t>(row)];
                Td[w] = b.T_down[static_cast<size_t>(row)];
                Tu[w] = b.T_up[static_cast<size_t>(row)];
            }
        } else {
            // The spherical albedo is computed along with the rest but not kept in the table.
            std::vector<float> S(un);
            LutArrays a{};
            a.R_atm = R;
            a.T_down = Td;
            a.T_up = Tu;
            a.s_alb = S.data();
            const int r = korvex_compute_lut(&c, &a);
            if (r != 0) rc = std::min(rc, r);
        }
    }
    return rc;
}

// The axes in out point into table, which must outlive it with its angle vectors unchanged; the
// terms are copied. For a wavelength table, n_wl must equal table.n_rows, as the bracket found in
// lut_wl indexes the rows.
void view_band_take(const ViewTable& table, int row, const float* lut_wl, int n_wl, float wl_um,
                    float lut_sza, float lut_vza, float lut_raa, ViewBand* out)
{
    out->sza = table.sza.data();
    out->vza = table.vza.data();
    out->raa = table.raa.data();
    out->n_sza = static_cast<int32_t>(table.sza.size());
    out->n_vza = static_cast<int32_t>(table.vza.size());
    out->n_raa = static_cast<int32_t>(table.raa.size());
    const size_t n_nodes = table.sza.size() * table.vza.size() * table.raa.size();
    const size_t un = static_cast<size_t>(table.n_rows);
    out->R_atm.resize(n_nodes);
    out->T_down.resize(n_nodes);
    out->T_up.resize(n_nodes);
    // A wavelength table is read linearly between the LUT's wavelengths.
    int k0 = 0, k1 = 0;
    // With f at 0 and k0 equal to k1, take returns the stored row; wavelengths outside the LUT get
    // the end rows this way.
    float f = 0.0f;
    if (table.band_rows) {
        k0 = k1 = std::clamp(row, 0, table.n_rows - 1);
    } else if (n_wl > 1 && wl_um > lut_wl[0]) {
        if (!(wl_um < lut_wl[n_wl - 1])) {
            k0 = k1 = n_wl - 1;
        } else {
            k0 = find_bracket(lut_wl, n_wl, wl_um);
            k1 = k0 + 1;
            f = (wl_um - lut_wl[k0]) / (lut_wl[k1] - lut_wl[k0]);
        }
    }
    auto take = [&](const std::vector<float>& q, size_t n) {
        return (1.0f - f) * q[n * un + static_cast<size_t>(k0)] +
               f * q[n * un + static_cast<size_t>(k1)];
    };
    for (size_t n = 0; n < n_nodes; ++n) {
        out->R_atm[n] = take(table.R_atm, n);
        out->T_down[n] = take(table.T_down, n);
        out->T_up[n] = take(table.T_up, n);
    }
    // The references use the same interpolation as the pixels, so a pixel at the LUT's geometry
    // gets no change. The axes and node values must be filled before this.
    out->R_ref = at_geometry(*out, out->R_atm, lut_sza, lut_vza, lut_raa);
    out->T_down_ref = at_geometry(*out, out->T_down, lut_sza, lut_vza, lut_raa);
    out->T_up_ref = at_geometry(*out, out->T_up, lut_sza, lut_vza, lut_raa);
}

void view_adjust(const ViewBand& band, float sza, float vza, float raa, float* R_atm, float* T_down,
                 float* T_up)
{
    if (band.R_atm.empty()) return;
    if (!std::isfinite(sza) || !std::isfinite(vza) || !std::isfinite(raa)) return;
    *R_atm += at_geometry(band, band.R_atm, sza, vza, raa) - band.R_ref;
    // A zero reference would divide by zero, so the term is then left alone. Otherwise 0.80 with
    // 0.72 at the pixel and 0.75 at the reference becomes 0.768.
    if (band.T_down_ref > 0.0f)
        *T_down *= at_geometry(band, band.T_down, sza, vza, raa) / band.T_down_ref;
    if (band.T_up_ref > 0.0f) *T_up *= at_geometry(band, band.T_up, sza, vza, raa) / band.T_up_ref;
}

float view_relative_azimuth(float sun_azimuth, float view_azimuth)
{
    // Azimuths 350 and 20 differ by 330, which the next line folds to 30.
    float d = std::fmod(std::fabs(sun_azimuth - view_azimuth), 360.0f);
    if (d > 180.0f) d = 360.0f - d;
    return d;
}
