// Line lists read at run time, merged with the built-in tables.
#include "rt/lines_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Vertical air column at 1013.25 hPa (molecules cm-2) of the strength cut.
constexpr double cut_air_column = 2.15e25;

// vmr is what the model computes with, nominal_vmr only sizes the strength cut. H2O and O3 need
// both: their vmr of -1 would make the cut's product negative and drop every line.
struct MoleculeInfo {
    const char* name;
    double vmr;          // in the model; < 0 from the profile
    double nominal_vmr;  // for the strength cut only
};

// HITRAN molecules 1..7 as the built-in tables take them: O2 the dry-air
// value, CO2, N2O and CH4 as the band model, CO a typical background column.
const MoleculeInfo molecule_info[8] = {
    {nullptr, 0.0, 0.0},     {"H2O", -1.0, 1e-2}, {"CO2", 3.3e-4, 3.3e-4},   {"O3", -1.0, 1e-6},
    {"N2O", 3.1e-7, 3.1e-7}, {"CO", 1e-7, 1e-7},  {"CH4", 1.72e-6, 1.72e-6}, {"O2", 0.2095, 0.2095},
};

// Index into line_tips_isotopologues, -1 when there is none.
int32_t tips_index(int32_t molecule, int32_t local)
{
    // The index returned is what LineRecord::iso holds for lines read here, so it is tied to the
    // line_tips tables and to no other isotopologue list.
    for (int32_t i = 0; i < line_tips_count; ++i)
        if (line_tips_isotopologues[i].molecule == molecule &&
            line_tips_isotopologues[i].local_id == local)
            return i;
    return -1;
}

// HITRAN's one-character isotopologue code: 1..9, 0 = 10, A = 11, B = 12.
int32_t iso_code(char c)
{
    if (c == '0') return 10;
    if (c >= '1' && c <= '9') return c - '0';
    if (c == 'A') return 11;
    if (c == 'B') return 12;
    return -1;
}

// Reads one fixed-width field, blanks trimmed at both ends. A field that is blank, runs past the
// record or holds anything but a number fails, so a shifted column is reported instead of being
// read as zero.
bool parse_number(const std::string& rec, size_t off, size_t width, double* v)
{
    if (off + width > rec.size()) return false;
    size_t a = off, b = off + width;
    while (a < b && rec[a] == ' ') ++a;
    while (b > a && rec[b - 1] == ' ') --b;
    if (a == b) return false;
    const char* first = rec.data() + a;
    // std::from_chars does not accept a leading plus sign.
    if (*first == '+') ++first;
    const auto r = std::from_chars(first, rec.data() + b, *v);
    // The whole trimmed field has to be consumed: "12a" stops before the a and fails, and a number
    // outside the range of double fails through ec.
    return r.ec == std::errc() && r.ptr == rec.data() + b;
}

// Where the fields sit in a record (0-based offset, width).
struct Layout {
    std::pair<size_t, size_t> mol{0, 2}, iso{2, 1}, nu{3, 12}, sw{15, 10}, gamma_air{35, 5},
        gamma_self{40, 5}, elower{45, 10}, n_air{55, 4}, delta_air{59, 8};
    // End of the last field read, delta_air: 59 + 8 = 67. Anything beyond it in a record is
    // ignored.
    size_t min_length = 67;
};

// Width of a printf-style format ("%12.6f", "%2d", "%15s").
size_t format_width(const std::string& f)
{
    // Skips the flags after the percent sign, then gathers digits up to the precision or type
    // letter: "%12.6f" gives 12. A format without a width, such as "%s", gives 0, which
    // header_layout rejects.
    size_t i = f.find('%');
    if (i == std::string::npos) return 0;
    ++i;
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == ' ')) ++i;
    size_t w = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') w = w * 10 + size_t(f[i++] - '0');
    return w;
}

// The layout a HAPI `.header` (JSON: "order", "format", and optionally
// "position") gives its table.
std::string header_layout(const fs::path& header, Layout* lay)
{
    // Returns an empty string on success, otherwise the error text, as the readers below do.
    std::ifstream in(header);
    if (!in) return header.string() + ": cannot be read";
    nlohmann::json j;
    try {
        in >> j;
    } catch (const std::exception& e) {
        return header.string() + ": not a JSON table header (" + e.what() + ")";
    }
    if (!j.is_object() || !j.contains("order") || !j["order"].is_array() || !j.contains("format") ||
        !j["format"].is_object())
        return header.string() + ": the header has no \"order\" and \"format\" of its columns";
    std::map<std::string, std::pair<size_t, size_t>> col;
    // Running end of the previous column, where the next one starts unless "position" places it.
    // Widths 2, 1 and 12 give offsets 0, 2 and 3, as in the default layout.
    size_t off = 0;
    const bool positions = j.contains("position") && j["position"].is_object();
    for (const auto& name_j : j["order"]) {
        if (!name_j.is_string()) return header.string() + ": a column name is not a string";
        const std::string name = name_j.get<std::string>();
        if (!j["format"].contains(name) || !j["format"][name].is_string())
            return header.string() + ": column \"" + name + "\" has no format";
        const size_t w = format_width(j["format"][name].get<std::string>());
        // Without a width neither this column nor those packed after it could be located.
        if (w == 0) return header.string() + ": column \"" + name + "\" has no width";
        size_t at = off;
        if (positions && j["position"].contains(name) && j["position"][name].is_number_unsigned())
            at = j["position"][name].get<size_t>();
        col[name] = {at, w};
        // Follows the position actually used, so a column without an explicit one continues after
        // its predecessor even when that was moved.
        off = at + w;
    }
    const std::pair<const char*, std::pair<size_t, size_t>*> need[] = {
        {"molec_id", &lay->mol},  {"local_iso_id", &lay->iso},    {"nu", &lay->nu},
        {"sw", &lay->sw},         {"gamma_air", &lay->gamma_air}, {"gamma_self", &lay->gamma_self},
        {"elower", &lay->elower}, {"n_air", &lay->n_air},         {"delta_air", &lay->delta_air},
    };
    // The default of 67 must not survive here: a table's needed columns may end earlier or later,
    // and their furthest end is the length a row must have.
    lay->min_length = 0;
    for (const auto& [name, field] : need) {
        auto it = col.find(name);
        // Only the columns in need are required; others in the header merely shift the offsets.
        if (it == col.end()) return header.string() + ": the table has no column \"" + name + "\"";
        *field = it->second;
        lay->min_length = std::max(lay->min_length, it->second.first + it->second.second);
    }
    return std::string();
}

std::string line_no(const std::string& path, int64_t n)
{
    return path + ":" + std::to_string(n) + ": ";
}

}  // namespace

const char* line_molecule_name(int32_t molecule)
{
    return molecule >= 1 && molecule <= 7 ? molecule_info[molecule].name : nullptr;
}

// Parses one file into records and returns an error text, empty on success. New lines are appended
// to records only once the whole file has been read, whereas dropped is counted up along the way.
// A null dropped switches the strength cut off; a null notes discards the remarks on skipped
// isotopologues.
std::string line_file_read(const std::string& path, std::vector<LineRecord>* records,
                           std::map<int32_t, int64_t>* dropped, LineReadNotes* notes)
{
    Layout lay;
    const fs::path p(path);
    // Only a .data file is looked up for a header beside it; without one it is read in the HITRAN
    // layout, like any other file.
    if (p.extension() == ".data") {
        fs::path header = p;
        header.replace_extension(".header");
        std::error_code ec;
        if (fs::exists(header, ec)) {
            const std::string e = header_layout(header, &lay);
            if (!e.empty()) return e;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot be read";
    std::vector<LineRecord> got;
    std::map<int32_t, int64_t> skipped;  // molecule -> lines without partition sums
    std::string rec;
    int64_t n = 0;
    while (std::getline(in, rec)) {
        // Blank lines are counted too, so the number in a message matches the line in the file.
        ++n;
        // The stream is binary, so the carriage return of a CRLF file arrives here on every
        // platform.
        if (!rec.empty() && rec.back() == '\r') rec.pop_back();
        if (rec.find_first_not_of(' ') == std::string::npos) continue;
        // Past this check every needed field lies inside the record, which the direct index and
        // the substr calls below rely on.
        if (rec.size() < lay.min_length)
            return line_no(path, n) + "record of " + std::to_string(rec.size()) +
                   " characters, expected " +
                   (lay.min_length == 67 ? "160" : "at least " + std::to_string(lay.min_length)) +
                   " (a HITRAN .par record or a HAPI table row)";
        double mol = 0.0, nu = 0.0, sw = 0.0, ga = 0.0, gs = 0.0, el = 0.0, na = 0.0, da = 0.0;
        struct Field {
            const char* name;
            std::pair<size_t, size_t> at;
            double* v;
        };
        const Field fields[] = {
            {"molecule", lay.mol, &mol},         {"wavenumber", lay.nu, &nu},
            {"intensity", lay.sw, &sw},          {"gamma_air", lay.gamma_air, &ga},
            {"gamma_self", lay.gamma_self, &gs}, {"lower-state energy", lay.elower, &el},
            {"n_air", lay.n_air, &na},           {"delta_air", lay.delta_air, &da}};
        for (const Field& f : fields)
            if (!parse_number(rec, f.at.first, f.at.second, f.v))
                return line_no(path, n) + "unreadable " + f.name + " field \"" +
                       rec.substr(f.at.first, f.at.second) + "\" (columns " +
                       std::to_string(f.at.first + 1) + "-" +
                       std::to_string(f.at.first + f.at.second) + ")";
        // HAPI writes the isotopologue number in full; HITRAN as one code.
        int32_t iso = -1;
        double iso_v = 0.0;
        // The width tells the two notations apart: the tenth isotopologue is "0" in a
        // one-character field and "10" in a wider one.
        if (lay.iso.second == 1)
            iso = iso_code(rec[lay.iso.first]);
        else if (parse_number(rec, lay.iso.first, lay.iso.second, &iso_v) &&
                 iso_v == int32_t(iso_v))
            iso = int32_t(iso_v);
        if (iso < 0)
            return line_no(path, n) + "unknown isotopologue code \"" +
                   rec.substr(lay.iso.first, lay.iso.second) + "\"";
        if (mol != double(int32_t(mol)) || mol < 1.0)
            return line_no(path, n) + "unreadable molecule number \"" +
                   rec.substr(lay.mol.first, lay.mol.second) + "\"";
        // The negated comparisons also catch NaN, which from_chars accepts as a number but which
        // would pass a plain nu <= 0 test.
        if (!(nu > 0.0) || !(sw >= 0.0) || !std::isfinite(sw) || !(ga >= 0.0) || !(gs >= 0.0) ||
            !std::isfinite(el))
            return line_no(path, n) +
                   "wavenumber, intensity or half widths out of range (negative or not finite)";
        const int32_t idx = tips_index(int32_t(mol), iso);
        if (idx < 0) {
            // The key packs both numbers: molecule 2, isotopologue 11 is counted under 211, and
            // the notes below take it apart again.
            ++skipped[int32_t(mol) * 100 + iso];
            continue;
        }
        // From here m indexes molecule_info, which ends at 7, so lines of molecules without
        // partition sums must have been skipped before this point.
        const int32_t m = int32_t(mol);
        // Intensity times a nominal vertical column. For CO2 the column is 3.3e-4 * 2.15e25 =
        // 7.1e21, so a line of 1e-27 reaches 7.1e-6 cm-1 and falls under a cut of 1e-5.
        if (dropped && sw * molecule_info[m].nominal_vmr * cut_air_column < line_strength_cut) {
            ++(*dropped)[m];
            continue;
        }
        // Only the wavenumber stays double: near 13000 cm-1 neighbouring floats are about 0.001
        // apart, a tenth of a 0.01 grid step.
        got.push_back(
            LineRecord{nu, float(sw), float(ga), float(gs), float(el), float(na), float(da), idx});
    }
    // getline ends the loop both at the end of the file and on a failed read; bad() tells them
    // apart, so a partly read list is not accepted.
    if (in.bad()) return path + ": read error after line " + std::to_string(n);
    // A file whose lines were all skipped or all under the cut is still a line list. This assumes
    // dropped came in empty, as line_set_read passes it.
    if (got.empty() && skipped.empty() && (!dropped || dropped->empty()))
        return path + ": holds no line records (empty, or not a line list)";
    if (notes)
        for (const auto& [key, count] : skipped)
            notes->skipped.push_back(path + ": " + std::to_string(count) + " lines of molecule " +
                                     std::to_string(key / 100) + " isotopologue " +
                                     std::to_string(key % 100) +
                                     " skipped (no partition sums here; HITRAN molecules 1-7)");
    records->insert(records->end(), got.begin(), got.end());
    return std::string();
}

// Builds a complete set: expands the paths, reads each file, groups the lines by molecule, fills
// in the built-in molecules the files do not touch, then sorts and describes the result. The first
// error ends it with a message, and out is assigned only at the very end, so a failure leaves the
// caller's set as it was.
std::string line_set_read(const std::vector<std::string>& paths, LineSet* out, LineReadNotes* notes)
{
    // The files, directories expanded, by name within each directory.
    std::vector<std::string> files;
    for (const std::string& given : paths) {
        std::error_code ec;
        // Absolute names, so that records and provenance name the files
        // whatever the working directory.
        const fs::path abs = fs::absolute(given, ec);
        const std::string path = ec ? given : abs.lexically_normal().string();
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> here;
            // Only the directory itself is listed, not its subdirectories.
            for (const auto& e : fs::directory_iterator(path, ec)) {
                const std::string ext = e.path().extension().string();
                if ((ext == ".par" || ext == ".data") && e.is_regular_file(ec))
                    here.push_back(e.path().string());
            }
            if (ec) return path + ": cannot be listed (" + ec.message() + ")";
            if (here.empty()) return path + ": holds no .par or .data line list";
            // Directory iteration has no defined order; sorting makes the record order and the
            // provenance text repeatable.
            std::sort(here.begin(), here.end());
            files.insert(files.end(), here.begin(), here.end());
        } else if (fs::is_regular_file(path, ec)) {
            // A file named directly is taken whatever its extension.
            files.push_back(path);
        } else {
            return path + ": no such directory or file";
        }
    }
    // Per molecule: its lines and the files they came from.
    std::map<int32_t, std::vector<LineRecord>> read;
    // Also decides which built-in molecules are replaced: any molecule with an entry here loses
    // its built-in lines.
    std::map<int32_t, std::vector<std::string>> from;
    std::map<int32_t, int64_t> dropped;
    for (const std::string& f : files) {
        std::vector<LineRecord> recs;
        std::map<int32_t, int64_t> d;
        const std::string e = line_file_read(f, &recs, &d, notes);
        if (!e.empty()) return e;
        for (const LineRecord& r : recs) {
            const int32_t m = line_tips_isotopologues[r.iso].molecule;
            read[m].push_back(r);
            auto& fm = from[m];
            // Files are handled one after another, so comparing with the last name is enough to
            // list a file once for its many lines.
            if (fm.empty() || fm.back() != f) fm.push_back(f);
        }
        // A molecule whose lines in the files all fell under the cut is entered too, so its
        // built-in lines do not come back in their place.
        for (const auto& [m, k] : d) {
            dropped[m] += k;
            auto& fm = from[m];
            if (fm.empty() || fm.back() != f) fm.push_back(f);
        }
    }

    LineSet s;
    s.isotopologues.assign(line_tips_isotopologues, line_tips_isotopologues + line_tips_count);
    s.q_temperature = line_tips_q_temperature;
    s.q_value = line_tips_q_value;
    // Built-in molecules the files do not replace.
    const LineSet& b = line_set_builtin();
    std::map<int32_t, int64_t> builtin_kept;
    std::map<int32_t, const LineSource*> builtin_source;
    for (const LineSource& src : b.sources) builtin_source[src.molecule] = &src;
    for (const LineRecord& r : b.records) {
        const LineIsotopologue& bi = b.isotopologues[size_t(r.iso)];
        // Replacement is by whole molecule: a single CO line from a file removes all built-in CO
        // lines, so the two sources never mix within one molecule.
        if (from.count(bi.molecule)) continue;
        LineRecord x = r;
        // A built-in record indexes the built-in set's own isotopologues; it has to be renumbered
        // for the line_tips list this set carries, or it would take another isotopologue's
        // partition sums.
        x.iso = tips_index(bi.molecule, bi.local_id);
        if (x.iso < 0) return "built-in line tables: isotopologue without partition sums";
        s.records.push_back(x);
        ++builtin_kept[bi.molecule];
    }
    std::map<int32_t, LineSource> sources;
    // Needs a source entry in the built-in set for each molecule that has records there; the
    // lookup would otherwise yield a null pointer.
    for (const auto& [m, n] : builtin_kept)
        sources[m] = LineSource{m, builtin_source[m]->files, true, n, builtin_source[m]->dropped};
    for (auto& [m, files_m] : from) {
        LineSource src{m, std::string(), false, 0, dropped[m]};
        for (const std::string& f : files_m) src.files += (src.files.empty() ? "" : ", ") + f;
        // There is no entry when every line was under the cut; the source then keeps lines = 0
        // with its dropped count.
        const auto it = read.find(m);
        if (it != read.end()) {
            s.records.insert(s.records.end(), it->second.begin(), it->second.end());
            src.lines = int64_t(it->second.size());
        }
        sources[m] = src;
    }
    // Same order as the built-in tables: by wavenumber, molecule, isotopologue.
    std::stable_sort(s.records.begin(), s.records.end(),
                     [](const LineRecord& x, const LineRecord& y) {
                         const LineIsotopologue& a = line_tips_isotopologues[x.iso];
                         const LineIsotopologue& c = line_tips_isotopologues[y.iso];
                         // Lines equal in all three keys keep their reading order, since the sort
                         // is stable.
                         if (x.nu != y.nu) return x.nu < y.nu;
                         if (a.molecule != c.molecule) return a.molecule < c.molecule;
                         return a.local_id < c.local_id;
                     });
    std::string desc = "HITRAN lines of";
    // The map runs in ascending molecule number, which gives sources the order LineSet promises.
    for (const auto& [m, src] : sources) {
        s.sources.push_back(src);
        // A molecule without lines stays in sources for the record but gets no LineMolecule entry.
        if (src.lines == 0) continue;
        desc += std::string(s.molecules.empty() ? " " : ", ") + molecule_info[m].name + " (" +
                std::to_string(src.lines) + " lines" +
                (src.dropped > 0 ? ", " + std::to_string(src.dropped) + " under the cut" : "") +
                ", " + (src.builtin ? "built in: " : "") + src.files + ")";
        s.molecules.push_back(LineMolecule{m, molecule_info[m].name, molecule_info[m].vmr});
    }
    if (s.molecules.empty()) desc += " no molecule";
    s.description = desc + ", S*column >= 1e-05 cm-1, TIPS-2021 partition sums";
    *out = std::move(s);
    return std::string();
}

namespace {
// Holds the set in use for the whole process; empty means the built-in tables. There is no lock,
// so a set must not be switched while other threads are computing with it.
std::shared_ptr<const LineSet>& active_slot()
{
    static std::shared_ptr<const LineSet> slot;
    return slot;
}
}  // namespace

// The reference to a set installed by line_set_use lasts only until the next call of that
// function.
const LineSet& line_set_active()
{
    const auto& a = active_slot();
    return a ? *a : line_set_builtin();
}

void line_set_use(const LineSet& set)
{
    // Compared by address: the built-in set itself clears the slot, while any other set is copied,
    // so the caller's object need not outlive the call.
    if (&set == &line_set_builtin())
        active_slot().reset();
    else
        active_slot() = std::make_shared<const LineSet>(set);
}

// Returns one JSON object with an entry per gas, stating whether the band model or line data
// supply its absorption. With lines false every gas is reported as "band".
std::string line_gas_absorption_json(const LineSet& set, bool lines)
{
    // ordered_json keeps the order of insertion; the plain json type would sort the gases by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The band model's gases in its own order, by HITRAN number.
    for (int32_t m : {1, 2, 7, 3, 4, 6, 5}) {
        // The default, overwritten below only when the set holds lines of this gas; a source with
        // all its lines under the cut leaves it at "band".
        nlohmann::ordered_json g = {{"model", "band"}};
        for (const LineSource& src : set.sources)
            if (lines && src.molecule == m && src.lines > 0)
                g = {{"model", "lines"},
                     {"file", src.files},
                     {"source", src.builtin ? "built in" : "line_data"},
                     {"lines", src.lines},
                     {"under_cut", src.dropped}};
        j[molecule_info[m].name] = g;
    }
    return j.dump();
}
