// Line lists read at run time: the readers of both formats, the H2O path
// against an independent line-by-line sum, and the built-in tables
// reproduced from their own files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <cerf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rt/atmosphere.h"
#include "rt/lines.h"
#include "rt/lines_io.h"

namespace {

namespace fs = std::filesystem;

// The closing slash lets callers append "tips/..." directly, while the same string is also passed
// whole as a directory to line_set_read.
const std::string kHitran = std::string(KORVEX_SOURCE_DIR) + "/data/hitran/";

// One line as a test writes it.
struct TestLine {
    // Plain HITRAN numbers: iso is the local isotopologue number, which par_record turns into its
    // one-character code.
    int mol, iso;
    // In HITRAN units: wavenumber and lower-state energy in cm-1, strength at 296 K, half widths
    // and shift in cm-1 per atmosphere. The lists below fill these by position, so the order of
    // the members must not change.
    double nu, s, g_air, g_self, elower, n_air, delta;
};

// Fixed-point field of `width` characters, the leading zero dropped where
// HITRAN drops it (".0712", "-.004000").
std::string fixed(double v, int width, int prec)
{
    // snprintf pads to the width but never shortens, so a value that needs more room comes back
    // longer than the field.
    char b[64];
    std::snprintf(b, sizeof b, "%*.*f", width, prec, v);
    std::string s = b;
    if (static_cast<int>(s.size()) > width) {
        // 0.0921 in a 5.4 field prints as "0.0921", six characters, and becomes ".0921"; -0.0121
        // in an 8.6 field goes from nine characters to "-.012100". A value that overflows its
        // field has to be below one in magnitude for this to be right.
        const size_t z = s.find("0.");
        if (z != std::string::npos) s.erase(z, 1);
    }
    // The min keeps the unsigned subtraction from wrapping when the text is still too wide. Such
    // text is returned at its full length and would shift the fields after it.
    return std::string(static_cast<size_t>(width) - std::min<size_t>(s.size(), width), ' ') + s;
}

// The 160-character HITRAN record.
std::string par_record(const TestLine& l)
{
    // Fields in order: molecule 2, isotopologue 1, wavenumber 12, strength 10, Einstein
    // coefficient 10 (a constant, as TestLine has none), air width 5, self width 5, lower energy
    // 10, exponent 4, shift 8. That is 67 characters, so 93 blanks complete the record.
    char head[8], sw[16];
    // One column holds the isotopologue: 1 to 9 as digits, 10 as '0' and 11 as 'A'.
    const char iso = l.iso == 10 ? '0' : l.iso == 11 ? 'A' : static_cast<char>('0' + l.iso);
    std::snprintf(head, sizeof head, "%2d%c", l.mol, iso);
    std::snprintf(sw, sizeof sw, "%10.3E", l.s);
    std::string r = std::string(head) + fixed(l.nu, 12, 6) + sw + " 1.000E-02" +
                    fixed(l.g_air, 5, 4) + fixed(l.g_self, 5, 3) + fixed(l.elower, 10, 4) +
                    fixed(l.n_air, 4, 2) + fixed(l.delta, 8, 6);
    // The count is unsigned, so the fields above must not add up to more than 160 characters.
    r += std::string(160 - r.size(), ' ');
    return r;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// a reader opens the file. An existing file is replaced.
void write_file(const fs::path& p, const std::string& text)
{
    std::ofstream(p) << text;
}

// A small water-vapour list around 940 nm: three isotopologues, cold and hot
// lower states, strong self broadening.
const std::vector<TestLine> kWater = {
    {1, 1, 10612.3415, 2.1e-21, 0.0921, 0.452, 136.7617, 0.74, -0.0121},
    {1, 1, 10633.9012, 4.6e-22, 0.0712, 0.371, 508.8118, 0.66, -0.0089},
    {1, 2, 10651.0555, 8.8e-24, 0.0853, 0.412, 42.3717, 0.77, -0.0102},
    {1, 1, 10655.2020, 1.9e-23, 0.0402, 0.210, 1789.0423, 0.41, -0.0150},
    {1, 4, 10671.7777, 3.3e-25, 0.0950, 0.480, 95.1759, 0.70, -0.0040},
    {1, 1, 10688.4400, 7.5e-22, 0.0634, 0.330, 300.3624, 0.69, 0.0031},
};

std::string par_text(const std::vector<TestLine>& lines)
{
    std::string t;
    for (const TestLine& l : lines) t += par_record(l) + "\n";
    return t;
}

// Per test: a fresh directory.
fs::path fresh_dir(const std::string& name)
{
    // The test's name keeps tests apart and the process id keeps parallel runs apart. Leftovers
    // under the same name are removed first, because a test that stops at a failed ASSERT does not
    // reach its own clean-up.
    const fs::path d =
        fs::temp_directory_path() / ("korvex_lines_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Partition sums and masses read from the tables in data/hitran/tips, with
// their own four-point interpolation.
struct Tips {
    // Keyed by molecule and local isotopologue; each table holds (temperature, partition sum)
    // pairs in file order, which at() needs to be ascending.
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> q;
    // Same key; the mass in atomic mass units, turned into kilograms where the Doppler width is
    // computed.
    std::map<std::pair<int, int>, double> mass;
    Tips()
    {
        std::ifstream f(kHitran + "tips/TIPS2021_partition_sums_mol1-7.txt");
        std::string line;
        std::pair<int, int> key{0, 0};
        while (std::getline(f, line)) {
            std::istringstream is(line);
            if (line[0] == '#') {
                std::string hash;
                int m, i, n;
                // A '#' line that goes on with three integers opens the table of a new
                // isotopologue. Other '#' lines fail to parse and leave the key as it was, so the
                // rows that follow still go to the current table.
                if (is >> hash >> m >> i >> n) key = {m, i};
                continue;
            }
            double t, v;
            if (is >> t >> v) q[key].emplace_back(t, v);
        }
        std::ifstream g(kHitran + "tips/isotopologues_hapi.txt");
        while (std::getline(g, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream is(line);
            int m, i, gid;
            double ab, mm;
            // The third and fourth columns are read only to reach the mass in the fifth.
            if (is >> m >> i >> gid >> ab >> mm) mass[{m, i}] = mm;
        }
    }
    // Lagrange interpolation through four neighbouring entries. The table must hold at least four,
    // or size() - 4 wraps; an isotopologue without a table makes q.at throw.
    double at(int m, int i, double t) const
    {
        const auto& tab = q.at({m, i});
        size_t k = 0;
        while (k + 1 < tab.size() && tab[k + 1].first < t) ++k;
        // The window starts one entry before the interval that contains t, giving two nodes on
        // either side, and is pushed inwards at both ends of the table. With nodes every kelvin, t
        // = 296 stops k at 295 and uses 294 to 297.
        const size_t k0 = std::min(k > 0 ? k - 1 : 0, tab.size() - 4);
        double r = 0.0;
        for (size_t j = k0; j < k0 + 4; ++j) {
            // The weight is 1 at its own node and 0 at the other three, so a temperature on a node
            // returns the tabulated value.
            double w = 1.0;
            for (size_t l = k0; l < k0 + 4; ++l)
                if (l != j) w *= (t - tab[l].first) / (tab[j].first - tab[l].first);
            r += w * tab[j].second;
        }
        return r;
    }
};

// Optical depth at nu of `lines` over the unmerged layers, written from the
// textbook formulas: HITRAN strength scaling, air and self broadening from
// the layer's water-vapour share, Faddeeva function from libcerf, profile
// cut at 25 cm-1 with its value there subtracted.
double reference_tau(const std::vector<TestLine>& lines, const std::vector<LineLayer>& layers,
                     double h2o_scale, bool below_only, double nu)
{
    // Static, so the tables are parsed on the first call only; the function runs once for each
    // wavenumber compared.
    static const Tips tips;
    // c2 = hc/k in cm K, to go with energies in cm-1; the other constants are in SI units.
    const double c2 = 1.4387769, kb = 1.380649e-23, c = 2.99792458e8, amu = 1.66053906660e-27;
    double tau = 0.0;
    for (const TestLine& l : lines) {
        double one = 0.0;
        for (const LineLayer& L : layers) {
            if (below_only && !L.below) continue;
            // Pressure in atmospheres, because the widths and shifts are per atmosphere.
            const double t = L.t_k, p = L.p_hpa / 1013.25, vmr = L.vmr_h2o * h2o_scale;
            // Three factors scale the strength: the ratio of partition sums, the Boltzmann
            // population of the lower state and stimulated emission. At t = 296 each of them is 1
            // and l.s remains.
            const double s = l.s * tips.at(l.mol, l.iso, 296.0) / tips.at(l.mol, l.iso, t) *
                             std::exp(-c2 * l.elower / t) / std::exp(-c2 * l.elower / 296.0) *
                             (1.0 - std::exp(-c2 * l.nu / t)) /
                             (1.0 - std::exp(-c2 * l.nu / 296.0));
            // Self broadening acts through water's partial pressure p * vmr and air broadening
            // through the rest. Both use the exponent n_air, as the record has no separate one for
            // self broadening.
            const double gamma =
                std::pow(296.0 / t, l.n_air) * (l.g_air * p * (1.0 - vmr) + l.g_self * p * vmr);
            // The standard deviation of the Gaussian, as libcerf's voigt expects, not its half
            // width. Water of mass 18 at 296 K moves at about 370 m/s, which gives 0.013 cm-1 at
            // 10612 cm-1.
            const double sigma =
                l.nu / c * std::sqrt(kb * t / (tips.mass.at({l.mol, l.iso}) * amu));
            const double centre = l.nu + l.delta * p;
            const double column = s * vmr * L.air_column;
            auto profile = [&](double x) { return voigt(x, sigma, gamma); };
            const double x = nu - centre;
            // The cut is measured from the unshifted wavenumber, on the side where nu lies. At 25
            // cm-1 both profile arguments below coincide, so the contribution falls to exactly
            // zero there even for a shifted line.
            const double cut = 25.0 * (nu >= l.nu ? 1.0 : -1.0);
            if (std::fabs(nu - l.nu) < 25.0)
                one += column * (profile(x) - profile(cut + l.nu - centre));
        }
        // Clamped per line after its layers are summed, not layer by layer.
        tau += std::max(one, 0.0);
    }
    return tau;
}

}  // namespace

TEST(LineFiles, WaterVapourAgainstAnIndependentLineByLineSum)
{
    const fs::path dir = fresh_dir("water");
    write_file(dir / "01_test.par", par_text(kWater));
    LineSet set;
    LineReadNotes notes;
    // An empty string means success; anything else is the error message.
    ASSERT_EQ(line_set_read({dir.string()}, &set, &notes), "");
    EXPECT_TRUE(notes.skipped.empty());
    // H2O joins the built-in O2 and CO, and leaves the band model.
    ASSERT_EQ(set.sources.size(), 3u);
    EXPECT_EQ(set.sources[0].molecule, 1);
    EXPECT_EQ(set.sources[0].lines, 6);
    EXPECT_EQ(set.sources[0].files, (dir / "01_test.par").string());
    // These bits number the gases of the band model, not HITRAN molecules: bit 0 is H2O, bit 2 is
    // O2 (molecule 7) and bit 6 is CO (molecule 5).
    EXPECT_EQ(line_band_model_gases(set), 1u | (1u << 2) | (1u << 6));

    struct Case {
        int32_t atmosphere;
        // Pressure in hPa, where 0 keeps the profile's own surface pressure; altitude in km, where
        // 1000 puts the sensor above the whole atmosphere.
        float pressure, altitude;
        double h2o_scale;
    };
    // A satellite view, an aircraft at 2.5 km with a set surface pressure, and a dry winter
    // profile with its water scaled up. The scale has to reach both the library and reference_tau.
    for (const Case k : {Case{ATM_US62, 0.0f, 1000.0f, 1.0}, Case{ATM_TROPICAL, 950.0f, 2.5f, 1.0},
                         Case{ATM_MIDWIN, 0.0f, 1000.0f, 2.5}}) {
        LineOptions opt;
        opt.lines = &set;
        // Limits the sum to water, since the set also carries the built-in O2 and CO lines that
        // the reference lacks.
        opt.molecules = line_molecule_bit(1);
        // No merging, so the library sums the same layers that line_layers returns below for a
        // fraction of 0.
        opt.merge_fraction = 0.0;
        // Indexed by HITRAN molecule number.
        opt.vmr_scale[1] = k.h2o_scale;
        LineSpectrum s;
        ASSERT_EQ(
            line_spectrum_compute(k.atmosphere, k.pressure, k.altitude, 10560.0, 10740.0, &s, &opt),
            0);
        std::vector<LineLayer> layers;
        ASSERT_EQ(line_layers(k.atmosphere, k.pressure, k.altitude, 0.0, &layers), 0);
        double peak = 0.0, worst = 0.0;
        // The reference evaluates two Voigt profiles per line and layer, so only every seventh
        // grid point is compared.
        for (size_t i = 0; i < s.tau_total.size(); i += 7) {
            const double nu = s.nu_min + static_cast<double>(i) * s.dnu;
            const double ref = reference_tau(kWater, layers, k.h2o_scale, false, nu);
            // For ref = 2 the final check allows an error of 0.004 + 1e-5. Near the ends of the
            // range no line reaches and ref is 0: an error under 1e-5 then gives minus infinity,
            // which max ignores, and a larger one gives plus infinity and fails.
            peak = std::max(peak, ref);
            // Relative to the line-shape accuracy, absolute at the wings' tolerance.
            worst = std::max(worst, (std::fabs(s.tau_total[i] - ref) - 1e-5) / ref);
            // Only the aircraft case has air above the sensor; from a satellite tau_below equals
            // tau_total.
            if (k.altitude < 100.0f) {
                const double rb = reference_tau(kWater, layers, k.h2o_scale, true, nu);
                ASSERT_NEAR(s.tau_below[i], rb, 2e-3 * rb + 1e-5) << nu;
            }
        }
        EXPECT_GT(peak, 1.0) << k.atmosphere;  // the strongest line saturates
        EXPECT_LT(worst, 2e-3) << k.atmosphere;
        // Layers merged by the water column (as the band terms take H2O):
        // 5 cm-1 means of the two-way transmittance as unmerged.
        LineOptions merged = opt;
        merged.merge_by_water = true;
        merged.merge_fraction = 0.02;
        LineSpectrum m;
        ASSERT_EQ(line_spectrum_compute(k.atmosphere, k.pressure, k.altitude, 10560.0, 10740.0, &m,
                                        &merged),
                  0);
        // Grid points in 5 cm-1, rounded down. A shorter remainder at the end of the spectrum is
        // not compared.
        const size_t w = static_cast<size_t>(5.0 / s.dnu);
        for (size_t i = 0; i + w <= s.tau_total.size(); i += w) {
            double te = 0.0, tm = 0.0;
            for (size_t j = i; j < i + w; ++j) {
                te += std::exp(-2.2 * s.tau_total[j]);
                tm += std::exp(-2.2 * m.tau_total[j]);
            }
            ASSERT_NEAR(tm / w, te / w, 3e-5) << k.atmosphere << " " << i;
        }
        // Only the H2O lines were asked for: O2's 1.06 um band is not here.
        LineOptions dry = opt;
        dry.molecules = ~line_molecule_bit(1);
        LineSpectrum d;
        ASSERT_EQ(
            line_spectrum_compute(k.atmosphere, k.pressure, k.altitude, 10560.0, 10740.0, &d, &dry),
            0);
        EXPECT_EQ(*std::max_element(d.tau_total.begin(), d.tau_total.end()), 0.0f);
    }
    fs::remove_all(dir);
}

TEST(LineFiles, HapiTablesAndParFilesGiveTheSameLines)
{
    const fs::path dir = fresh_dir("formats");
    write_file(dir / "h2o.par", par_text(kWater));
    // A HAPI table without header: the 160-character layout.
    write_file(dir / "plain.data", par_text(kWater));
    // A HAPI table with its header: isotopologue numbers in full, other
    // widths and an extra column.
    std::string rows;
    for (const TestLine& l : kWater) {
        char b[256];
        // The same digits as par_record, but the leading zeros stay because gamma_air and
        // delta_air are one character wider. The wavenumber fills its twelve characters, so it
        // touches the isotopologue column and the row can only be split by width.
        std::snprintf(b, sizeof b, "%2d%3d%12.6f%10.3E%6.4f%5.3f%10.4f%4.2f%9.6f%7.1f\n", l.mol,
                      l.iso, l.nu, l.s, l.g_air, l.g_self, l.elower, l.n_air, l.delta, 9.0);
        rows += b;
    }
    write_file(dir / "hapi.data", rows);
    // Order and formats must match the snprintf above field by field. The last column, gp, is one
    // that the line records do not use.
    write_file(dir / "hapi.header", R"({"table_name": "hapi", "order": ["molec_id",
        "local_iso_id", "nu", "sw", "gamma_air", "gamma_self", "elower", "n_air", "delta_air",
        "gp"], "format": {"molec_id": "%2d", "local_iso_id": "%3d", "nu": "%12.6f",
        "sw": "%10.3E", "gamma_air": "%6.4f", "gamma_self": "%5.3f", "elower": "%10.4f",
        "n_air": "%4.2f", "delta_air": "%9.6f", "gp": "%7.1f"}})");

    std::vector<LineRecord> par;
    ASSERT_EQ(line_file_read((dir / "h2o.par").string(), &par), "");
    ASSERT_EQ(par.size(), kWater.size());
    for (const char* name : {"plain.data", "hapi.data"}) {
        std::vector<LineRecord> other;
        ASSERT_EQ(line_file_read((dir / name).string(), &other), "") << name;
        ASSERT_EQ(other.size(), par.size()) << name;
        for (size_t i = 0; i < par.size(); ++i) {
            const LineRecord &x = other[i], &y = par[i];
            // Exact comparison is right here: both layouts print the same decimals, and ".0921"
            // and "0.0921" parse to the same number.
            EXPECT_TRUE(x.nu == y.nu && x.s296 == y.s296 && x.gamma_air == y.gamma_air &&
                        x.gamma_self == y.gamma_self && x.elower == y.elower &&
                        x.n_air == y.n_air && x.delta_air == y.delta_air && x.iso == y.iso)
                << name << " " << i;
        }
    }
    // And the same spectrum from either directory.
    const fs::path a = dir / "a", b = dir / "b";
    // Separate directories, because dir itself holds the same lines three times. The header must
    // keep the stem of its .data file, hapi, to be found with it.
    fs::create_directories(a);
    fs::create_directories(b);
    fs::copy(dir / "h2o.par", a / "h2o.par");
    fs::copy(dir / "hapi.data", b / "hapi.data");
    fs::copy(dir / "hapi.header", b / "hapi.header");
    LineSet sa, sb;
    ASSERT_EQ(line_set_read({a.string()}, &sa), "");
    ASSERT_EQ(line_set_read({b.string()}, &sb), "");
    LineSpectrum ta, tb;
    LineOptions oa, ob;
    oa.lines = &sa;
    ob.lines = &sb;
    // A sensor at 3 km makes tau_below differ from tau_total, so comparing both is worthwhile.
    ASSERT_EQ(line_spectrum_compute(ATM_MIDSUM, 0.0f, 3.0f, 10560.0, 10740.0, &ta, &oa), 0);
    ASSERT_EQ(line_spectrum_compute(ATM_MIDSUM, 0.0f, 3.0f, 10560.0, 10740.0, &tb, &ob), 0);
    EXPECT_EQ(ta.tau_total, tb.tau_total);
    EXPECT_EQ(ta.tau_below, tb.tau_below);
    fs::remove_all(dir);
}

// Solar-free means of exp(-airmass tau) over Gaussian bands of 5.5 nm FWHM,
// every 5 nm, whose responses lie inside the spectrum.
std::vector<double> gaussian_band_means(const LineSpectrum& s, const std::vector<float>& tau,
                                        double airmass)
{
    const double nu_hi = s.nu_min + s.dnu * static_cast<double>(tau.size() - 1);
    // A Gaussian's full width at half maximum is 2.3548 sigma, so sigma is 2.336 nm.
    const double sigma = 5.5 / 2.3548;
    std::vector<double> out;
    // Centres are multiples of 5 nm. For a spectrum from 10250 to 11050 cm-1, that is 975.6 down
    // to 905.0 nm, they run from 910 to 960 nm: eleven bands.
    for (double c = std::ceil(1e7 / nu_hi / 5.0 + 1.0) * 5.0; c + 5.0 * sigma < 1e7 / s.nu_min;
         c += 5.0) {
        double num = 0.0, den = 0.0;
        for (size_t i = 0; i < tau.size(); ++i) {
            const double wl = 1e7 / (s.nu_min + s.dnu * static_cast<double>(i));
            const double d = (wl - c) / sigma;
            if (std::fabs(d) > 4.0) continue;
            // The grid is even in wavenumber, and one step of it covers a wavelength interval
            // proportional to wl squared. The factor turns the sum into an integral over
            // wavelength.
            const double w = std::exp(-0.5 * d * d) * wl * wl;
            num += w * std::exp(-airmass * tau[i]);
            den += w;
        }
        out.push_back(num / den);
    }
    return out;
}

TEST(LineFiles, LongListSchemeKeepsTheBandTransmittancesOfTheExactSum)
{
    // A few hundred water lines across the 940 nm band, log-uniform in
    // strength from the cut to saturating, as a long list holds them.
    std::vector<TestLine> lines;
    // A fixed seed and 64-bit arithmetic that wraps by definition give the same list on every run
    // and platform.
    uint64_t state = 12345;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The upper 53 bits over 2^53: every value fits a double exactly and lies in [0, 1).
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    // Wavenumbers from 10300 to 11000 cm-1, strengths from 10^-25.3 to 10^-20.5, nine lines in ten
    // of the main isotopologue. Braces evaluate their items from left to right, so each draw goes
    // to a fixed member; reordering them changes the list.
    for (int k = 0; k < 600; ++k)
        lines.push_back({1, uniform() < 0.9 ? 1 : 2, 10300.0 + 700.0 * uniform(),
                         std::pow(10.0, -25.3 + 4.8 * uniform()), 0.02 + 0.09 * uniform(),
                         0.15 + 0.35 * uniform(), 3000.0 * uniform(), 0.3 + 0.5 * uniform(),
                         -0.025 + 0.03 * uniform()});
    std::sort(lines.begin(), lines.end(),
              [](const TestLine& a, const TestLine& b) { return a.nu < b.nu; });
    const fs::path dir = fresh_dir("long");
    write_file(dir / "01_long.par", par_text(lines));
    LineSet set;
    ASSERT_EQ(line_set_read({dir.string()}, &set), "");

    struct Case {
        int32_t atmosphere;
        float pressure, altitude;
        double h2o_scale;
    };
    for (const Case k : {Case{ATM_US62, 0.0f, 1000.0f, 0.3}, Case{ATM_TROPICAL, 950.0f, 2.5f, 1.0},
                         Case{ATM_MIDWIN, 0.0f, 1000.0f, 2.5}}) {
        LineOptions exact;
        exact.lines = &set;
        exact.molecules = line_molecule_bit(1);
        exact.merge_by_water = true;
        exact.merge_fraction = 0.02;
        exact.vmr_scale[1] = k.h2o_scale;
        LineOptions fast = exact;
        // The one option that differs: both runs merge the layers alike, so any deviation comes
        // from the zone scheme.
        fast.per_layer_zones = true;
        LineSpectrum e, f;
        ASSERT_EQ(line_spectrum_compute(k.atmosphere, k.pressure, k.altitude, 10250.0, 11050.0, &e,
                                        &exact),
                  0);
        ASSERT_EQ(line_spectrum_compute(k.atmosphere, k.pressure, k.altitude, 10250.0, 11050.0, &f,
                                        &fast),
                  0);
        // The zone scheme works on a grid twice as coarse. The two spectra cannot be compared
        // point by point, hence the band means.
        EXPECT_NEAR(f.dnu, 2.0 * e.dnu, 1e-12);
        for (const bool below : {false, true}) {
            // From a satellite tau_below repeats tau_total, so a second pass would add nothing.
            if (below && !(k.altitude < 100.0f)) continue;
            const std::vector<double> te =
                gaussian_band_means(e, below ? e.tau_below : e.tau_total, 2.2);
            const std::vector<double> tf =
                gaussian_band_means(f, below ? f.tau_below : f.tau_total, 2.2);
            ASSERT_EQ(te.size(), tf.size());
            // Keeps the loop below from passing on an empty or nearly empty list of bands.
            ASSERT_GE(te.size(), 5u);
            double lowest = 1.0;
            for (size_t b = 0; b < te.size(); ++b) {
                EXPECT_NEAR(tf[b], te[b], 1e-4) << k.atmosphere << " band " << b << " " << below;
                lowest = std::min(lowest, te[b]);
            }
            EXPECT_LT(lowest, 0.9) << k.atmosphere;  // the bands do absorb
        }
    }
    fs::remove_all(dir);
}

TEST(LineFiles, TheBuiltInFilesReadAtRunTimeGiveTheBuiltInSpectra)
{
    // The files the built-in tables are generated from, read by the run-time
    // reader: the same lines after the same cut, the same spectra bit for bit.
    LineSet set;
    ASSERT_EQ(line_set_read({kHitran}, &set), "");
    const LineSet& b = line_set_builtin();
    ASSERT_EQ(set.records.size(), b.records.size());
    // CO and O2 in order of molecule number, so index 0 is molecule 5 and index 1 is molecule 7.
    ASSERT_EQ(set.sources.size(), 2u);
    EXPECT_NE(set.sources[0].files.find("05_CO_HITRAN2012"), std::string::npos);
    EXPECT_EQ(set.sources[0].lines + set.sources[1].lines, int64_t(b.records.size()));
    // The O2 files hold lines that the cut removes, which shows that the reader applies it.
    EXPECT_GT(set.sources[1].dropped, 0);
    for (const auto& [lo, hi] : {std::pair{12950.0, 13200.0}, std::pair{4200.0, 4300.0}}) {
        LineSpectrum x, y;
        LineOptions o;
        o.lines = &set;
        ASSERT_EQ(line_spectrum_compute(ATM_SUBSUM, 990.0f, 2.0f, lo, hi, &x, &o), 0);
        // Without options the built-in lines are used, so x and y differ only in where their lines
        // came from.
        ASSERT_EQ(line_spectrum_compute(ATM_SUBSUM, 990.0f, 2.0f, lo, hi, &y), 0);
        EXPECT_EQ(x.tau_total, y.tau_total) << lo;
        EXPECT_EQ(x.tau_below, y.tau_below) << lo;
    }
}

TEST(LineFiles, ErrorsNameTheFileAndTheLine)
{
    const fs::path dir = fresh_dir("errors");
    const std::string good = par_record(kWater[0]);
    std::string bad_nu = good;
    // Characters 3 to 14 are the wavenumber. The replacement keeps the width of 12, so only the
    // 'x' is wrong, and the reader must reject the field instead of stopping at 10612.34.
    bad_nu.replace(3, 12, "  10612.34x5");
    std::string bad_iso = good;
    bad_iso[2] = 'Z';
    struct Case {
        const char* name;
        std::string text;
        std::string expect;  // part of the message
    };
    const Case cases[] = {
        {"short.par", good + "\n" + good.substr(0, 40) + "\n", "short.par:2: record of 40"},
        {"nu.par", good + "\n\n" + bad_nu + "\n", "nu.par:3: unreadable wavenumber"},
        {"iso.par", bad_iso + "\n", "iso.par:1: unknown isotopologue code \"Z\""},
        {"neg.par", par_record({1, 1, 10600.0, -1e-22, 0.07, 0.3, 10.0, 0.7, 0.0}) + "\n",
         "neg.par:1: wavenumber, intensity"},
        {"empty.par", "\n  \n", "empty.par: holds no line records"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.text);
        std::vector<LineRecord> r;
        const std::string e = line_file_read((dir / c.name).string(), &r);
        EXPECT_NE(e.find(c.expect), std::string::npos) << e;
        // In short.par and nu.par a good record comes before the bad one, and it must not be left
        // in the output either.
        EXPECT_TRUE(r.empty());
    }
    // A header that lacks a column the lines need.
    write_file(dir / "t.data", good + "\n");
    write_file(dir / "t.header", R"({"order": ["molec_id", "nu"],
                                     "format": {"molec_id": "%2d", "nu": "%12.6f"}})");
    std::vector<LineRecord> r;
    EXPECT_NE(
        line_file_read((dir / "t.data").string(), &r).find("t.header: the table has no column"),
        std::string::npos);
    // Directories: missing, empty; a set that fails stays untouched.
    LineSet set = line_set_builtin();
    // The set starts as a copy of the built-in one, so its record count shows whether any of the
    // three failed reads below changed it.
    const size_t before = set.records.size();
    EXPECT_NE(line_set_read({(dir / "none").string()}, &set).find("no such directory"),
              std::string::npos);
    fs::create_directories(dir / "empty");
    EXPECT_NE(line_set_read({(dir / "empty").string()}, &set).find("holds no .par or .data"),
              std::string::npos);
    // The directory now holds all the faulty files from above; empty.par is the first of them by
    // name, and its message is the one expected.
    EXPECT_NE(line_set_read({dir.string()}, &set).find("empty.par: holds no line records"),
              std::string::npos);
    EXPECT_EQ(set.records.size(), before);
    // Molecules without partition sums here are skipped and reported.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    write_file(
        other / "mix.par",
        par_text(kWater) + par_record({12, 1, 1000.0, 1e-20, 0.1, 0.1, 10.0, 0.7, 0.0}) + "\n");
    LineReadNotes notes;
    // A skipped molecule is a note, not an error: the read still succeeds with the water lines.
    ASSERT_EQ(line_set_read({other.string()}, &set, &notes), "");
    ASSERT_EQ(notes.skipped.size(), 1u);
    EXPECT_NE(notes.skipped[0].find("1 lines of molecule 12"), std::string::npos);
    fs::remove_all(dir);
}
