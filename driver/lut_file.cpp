/*
 * Writes a LUT to a binary file and reads it back only when it was made for the same request. The
 * file holds a five-word header, the three grids and four term arrays, then optionally a record:
 * magic, version, text length, JSON text, the arrays that text lists, and a CRC-32 of all bytes
 * before it. Writing passes through one Sink, which keeps the checksum; reading checks size,
 * checksum, request and grids in that order before it fills any array. Writer and reader build the
 * request text with the same function, so a match is plain equality. The reader returns the reason
 * for a refusal as text, empty on success, while the path check stops the program.
 */
#include "driver/lut_file.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/codes.h"
#include "host/host.h"
#include "lut/band.h"
#include "mervane/document.h"
#include "rt/lines_io.h"
#include <nlohmann/json.hpp>

// Shifts rather than a memory copy fix the byte order as little-endian on any host: 0x01020304
// goes out as 04 03 02 01.
void write_u32(FILE* out, uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 24)};
    std::fwrite(b, 1, 4, out);
}

// The cast keeps the two's complement bits, so -1 is written as four FF bytes and casts back to
// -1.
void write_i32(FILE* out, int32_t value)
{
    write_u32(out, static_cast<uint32_t>(value));
}

// A little-endian host already holds the floats in file order and writes them in one call; any
// other host sends the bits of each value through write_u32. Both give the same bytes.
void write_f32a(FILE* out, const float* values, size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::fwrite(values, sizeof(float), count, out);
    } else {
        for (size_t i = 0; i < count; ++i) write_u32(out, std::bit_cast<uint32_t>(values[i]));
    }
}

void check_lut_path(const char* path)
{
    // The same test as for the other outputs: the name itself, not what a
    // link of that name points to.
    struct stat sb;
    if (lstat(path, &sb) == 0) {
        // Tested before the regular-file check, which a directory would also fail, so that it gets
        // its own message.
        if (S_ISDIR(sb.st_mode)) host_fatal(_("%s <%s> is a directory"), "lut", path);
        if (!S_ISREG(sb.st_mode))
            host_fatal(_("%s <%s> exists and is not a regular file (a symbolic link, device or "
                         "pipe); name a new file or a regular one"),
                       "lut", path);
        if (!host_overwrite())
            host_fatal(_("%s <%s> already exists. To overwrite, use the --overwrite flag"), "lut",
                       path);
    } else if (errno != ENOENT) {
        // ENOENT is the one failure that is fine, since it means the name is free. Others, such as
        // a parent directory that may not be searched, stop the run.
        host_fatal(_("Cannot use %s <%s>: %s"), "lut", path, std::strerror(errno));
    }
    // The directory must take the file: found out now, not after the LUT.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // The directory part of the path: "lut.bin" gives ".", "/lut.bin" gives "/", and "out/lut.bin"
    // gives "out". The root needs its own case because cutting at position 0 would leave an empty
    // name.
    dir = slash == std::string::npos ? std::string(".")
          : slash == 0               ? std::string("/")
                                     : dir.substr(0, slash);
    if (host_path_kind(dir.c_str()) != HOST_PATH_DIRECTORY)
        host_fatal(_("Directory <%s> of lut <%s> does not exist"), dir.c_str(), path);
    // Creating a file in a directory takes both write and search permission on it.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        host_fatal(_("Directory <%s> of lut <%s> is not writable"), dir.c_str(), path);
}

// Sixteen bytes a point are the four float arrays; the 16 extra points are a flat allowance for
// header and grids, and the record is not counted. For 20000 points this is 20016 * 16 / 1024 =
// 312, rounded down.
uint64_t lut_file_kb(uint64_t n_points)
{
    return (n_points + 16u) * 16u / 1024u;
}

namespace {

// The record is read as metadata documents are (json: insertion order, so
// a difference is named in the order of the request), nested as deep.

// Bytes to a new file, with the running CRC-32 of everything written.
struct Sink {
    // Borrowed from write_file, which finishes or commits the file after the last put.
    HostNewFile& out;
    // Must start from zlib's initial value, as the reader starts its own sum the same way.
    uLong crc;

    // Every byte of the file goes through here, so the checksum cannot drift from what is written.
    // Writing to the file around it would make the reader refuse the result.
    void put(const void* data, size_t size)
    {
        host_write_file(out, data, size);
        const auto* p = static_cast<const Bytef*>(data);
        while (size > 0) {
            // zlib takes the length as a uInt, which can be narrower than size_t, so large blocks
            // are summed in steps of at most 1 GiB: 2.5 GiB takes three steps. The running value
            // is the same as for one pass.
            const uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
            crc = crc32(crc, p, chunk);
            p += chunk;
            size -= chunk;
        }
    }
    void u32(uint32_t value)
    {
        unsigned char b[4] = {
            static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        put(b, 4);
    }
    // Takes floats or 32-bit integers alike, as only their bits matter; count is in 4-byte words,
    // not bytes.
    void words(const void* values, size_t count)
    {
        if constexpr (std::endian::native == std::endian::little) {
            put(values, count * 4);
        } else {
            const auto* v = static_cast<const uint32_t*>(values);
            for (size_t i = 0; i < count; ++i) u32(v[i]);
        }
    }
};

// Each size is widened before multiplying, so the product is not formed in 32 bits.
uint64_t n_points(const LutConfig& c)
{
    return static_cast<uint64_t>(c.n_aod) * static_cast<uint64_t>(c.n_h2o) *
           static_cast<uint64_t>(c.n_wl);
}

// The order here is the file format: read_bounded finds the sizes at bytes 8, 12 and 16, and
// read_lut_file takes the grids from byte 20 and the four arrays in this same sequence.
void write_plain(Sink& s, const LutConfig& config, const LutArrays& arrays)
{
    const size_t n = static_cast<size_t>(n_points(config));
    s.u32(LUT_FILE_MAGIC);
    s.u32(LUT_FILE_VERSION);
    s.u32(static_cast<uint32_t>(config.n_aod));
    s.u32(static_cast<uint32_t>(config.n_h2o));
    s.u32(static_cast<uint32_t>(config.n_wl));
    s.words(config.aod, static_cast<size_t>(config.n_aod));
    s.words(config.h2o, static_cast<size_t>(config.n_h2o));
    s.words(config.wl, static_cast<size_t>(config.n_wl));
    for (const float* a : {arrays.R_atm, arrays.T_down, arrays.T_up, arrays.s_alb}) s.words(a, n);
}

// Widening a float to double is exact, so a value that has been written as JSON text and parsed
// again still equals the one built from the same float in a later run.
json floats(const float* v, size_t n)
{
    json a = json::array();
    // A value that is not finite (a band without a known width) is null,
    // which compares equal to itself.
    for (size_t i = 0; i < n; ++i)
        a.push_back(std::isfinite(v[i]) ? json(static_cast<double>(v[i])) : json());
    return a;
}

// The band terms' added absorption and trace-gas amounts; null for the
// band model's own.
json gases_json(const GasChoice& g)
{
    bool traces = false;
    for (int32_t gas : {2, 5, 6}) traces = traces || trace_gas_scale(gas, g.traces) != 1.0;
    // Null tells made_for_json to leave the entry out altogether, so a request with no additions
    // has no "gases" key to compare.
    if (g.continuum == KORVEX_CONTINUUM_NONE && !g.cia && !traces) return json();
    // An amount of zero or less stands for the table's amount, and the amount in force is what
    // gets recorded. A request that leaves CO2 at 0 and one that names the table's value therefore
    // match.
    auto ppm = [](float v, float table) { return static_cast<double>(v > 0.0f ? v : table); };
    return json{{"continuum", band_continuum_name(g.continuum)},
                {"cia", g.cia != 0},
                {"co2_ppm", ppm(g.traces.co2_ppm, SIXS_CO2_PPM)},
                {"ch4_ppm", ppm(g.traces.ch4_ppm, SIXS_CH4_PPM)},
                {"n2o_ppm", ppm(g.traces.n2o_ppm, SIXS_N2O_PPM)}};
}

// The request as recorded; two requests match when these texts are equal.
json made_for_json(const LutMadeFor& m)
{
    // Used on both sides: write_file stores this object and read_lut_file builds it again from the
    // wanted request. Any key added, renamed or changed in meaning here makes files written before
    // the change fail the comparison.
    const LutConfig& c = m.config;
    json j = json::object();
    j["sza"] = static_cast<double>(c.sza);
    j["vza"] = static_cast<double>(c.vza);
    j["raa"] = static_cast<double>(c.raa);
    j["altitude_km"] = static_cast<double>(c.altitude_km);
    j["atmosphere"] = c.atmosphere;
    j["aerosol"] = c.aerosol;
    j["surface_pressure"] = static_cast<double>(c.surface_pressure);
    j["ozone_du"] = static_cast<double>(c.ozone_du);
    j["mie_r_mode"] = static_cast<double>(c.mie_r_mode);
    j["mie_sigma_g"] = static_cast<double>(c.mie_sigma_g);
    j["mie_n_r"] = static_cast<double>(c.mie_n_r);
    j["mie_n_i"] = static_cast<double>(c.mie_n_i);
    j["polarized"] = c.polarized != 0;
    // Under a lowered surface the water-vapour values mean the column above
    // the ground; a table made when they meant the sea-level profile's
    // column (recorded without this entry) is not taken for it.
    if (c.h2o_above_ground && c.surface_pressure > 0.0f) j["h2o_column"] = "above_ground";
    j["aod"] = floats(c.aod, static_cast<size_t>(c.n_aod));
    j["h2o"] = floats(c.h2o, static_cast<size_t>(c.n_h2o));
    j["wl"] = floats(c.wl, static_cast<size_t>(c.n_wl));
    j["direct"] = m.direct;
    if (m.bands) {
        j["bands"] = json{{"absorption", band_absorption_name(m.absorption)},
                          {"solar", band_solar_name(m.solar)},
                          {"wl", floats(m.band_wl.data(), m.band_wl.size())},
                          {"fwhm", floats(m.band_fwhm.data(), m.band_fwhm.size())}};
        // The added absorption and the trace gases, when they change the
        // terms (a LUT without them keeps the record of earlier releases).
        if (const json g = gases_json(m.gases); !g.is_null()) j["bands"]["gases"] = g;
        // Line lists other than the built-in ones (line_data=) are part of
        // what the terms were made for.
        if (m.absorption == KORVEX_ABSORPTION_LINES && &line_set_active() != &line_set_builtin())
            j["bands"]["line_data"] = line_set_active().description;
    } else {
        // An explicit null makes a file with band terms differ from a run without them, and the
        // other way round, reported as "present" against "none".
        j["bands"] = nullptr;
    }
    return j;
}

// One array of the record.
struct Part {
    // The key by which read_lut_file picks the target array, so writer and reader must spell it
    // alike.
    const char* name;
    const char* type;  // "f32" or "i32"
    // Not owned: points into the caller's LutArrays or BandLut, which must stay unchanged until
    // the parts are written.
    const void* data;
    // Number of 4-byte words, not bytes.
    size_t count;
};

// The sequence built here serves both the JSON list and the data that follows it, which is how the
// reader knows where each array starts.
std::vector<Part> record_parts(const LutArrays& arrays, size_t n, const LutMadeFor& m,
                               const BandLut* band)
{
    std::vector<Part> parts;
    if (m.direct) parts.push_back({"T_down_dir", "f32", arrays.T_down_dir, n});
    if (m.bands && band) {
        parts.push_back({"band.wl", "f32", band->wl.data(), band->wl.size()});
        parts.push_back({"band.fwhm", "f32", band->fwhm.data(), band->fwhm.size()});
        parts.push_back({"band.E0", "f32", band->E0.data(), band->E0.size()});
        parts.push_back(
            {"band.row_of_band", "i32", band->row_of_band.data(), band->row_of_band.size()});
        // Terms that may be absent are listed only when they hold values. The reader then leaves
        // its own vector empty and checks whether the request allows that.
        const std::pair<const char*, const std::vector<float>*> terms[] = {
            {"band.R_atm", &band->R_atm},
            {"band.T_down", &band->T_down},
            {"band.T_up", &band->T_up},
            {"band.s_alb", &band->s_alb},
            {"band.T_down_dir", &band->T_down_dir},
            {"band.R_atm_q", &band->R_atm_q},
            {"band.R_atm_u", &band->R_atm_u}};
        for (const auto& [name, v] : terms)
            if (!v->empty()) parts.push_back({name, "f32", v->data(), v->size()});
    }
    return parts;
}

void write_file(const char* path, const LutConfig& config, const LutArrays& arrays,
                const LutMadeFor* made_for, const BandLut* band, HostNewFile* hold)
{
    // The file appears under its name only once it is complete.
    HostNewFile file = host_create_file(path);
    // Everything from here to the end goes through this one Sink, so its sum covers the plain LUT
    // as well as the record.
    Sink s{file, crc32(0L, Z_NULL, 0)};
    write_plain(s, config, arrays);
    // Without a request the file ends after the four arrays; read_bounded recognises such a file
    // by its exact length and refuses to reuse it.
    if (made_for) {
        const std::vector<Part> parts =
            record_parts(arrays, static_cast<size_t>(n_points(config)), *made_for, band);
        json list = json::array();
        // One entry per array, such as ["T_down_dir", "f32", 600]. The count is an unsigned type,
        // which the reader insists on.
        for (const Part& p : parts) list.push_back(json::array({p.name, p.type, p.count}));
        const std::string text =
            json{{"made_for", made_for_json(*made_for)}, {"arrays", list}}.dump();
        // These three words take 12 bytes, so the text starts 12 bytes after the end of the plain
        // LUT.
        s.u32(LUT_RECORD_MAGIC);
        s.u32(LUT_RECORD_VERSION);
        s.u32(static_cast<uint32_t>(text.size()));
        s.put(text.data(), text.size());
        for (const Part& p : parts) s.words(p.data, p.count);
        // The sum is taken as the argument before this write updates it, so the stored word covers
        // all bytes before it and not itself.
        s.u32(static_cast<uint32_t>(s.crc));
    }
    // With hold the file is finished but not committed, and the handle passes to the caller.
    // Otherwise it is committed at once.
    if (hold) {
        host_finish_file(file, path);
        *hold = file;
    } else {
        host_commit_file(file, path);
    }
    host_message(_("LUT written to '%s' (%zu KB)"), path,
                 static_cast<size_t>(lut_file_kb(n_points(config))));
}

// --------------------------------------------------------------- reading --

uint32_t u32_at(const std::string& b, size_t off)
{
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Fills floats or 32-bit integers by their bits; out must have room for count words, and the
// caller has checked that the buffer holds them.
void words_at(const std::string& b, size_t off, void* out, size_t count)
{
    auto* w = static_cast<uint32_t*>(out);
    for (size_t i = 0; i < count; ++i) w[i] = u32_at(b, off + 4 * i);
}

// Nine significant digits are enough to tell any two floats apart without the tail that widening
// to double adds: 0.1f shows as 0.100000001.
std::string value_text(const json& v)
{
    if (v.is_number_float()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", v.get<double>());
        return buf;
    }
    return v.dump();
}

const char* model_name(const char* key, const json& v)
{
    // Guards the conversion to int below, since the value may come from a file.
    if (!v.is_number_integer()) return nullptr;
    const int code = v.get<int>();
    const char* name = nullptr;
    if (std::strcmp(key, "atmosphere") == 0)
        name = atmosphere_name_of(code);
    else if (std::strcmp(key, "aerosol") == 0)
        name = aerosol_name_of(code);
    // An unknown or empty name gives null, and the caller then prints the bare number.
    return name && *name ? name : nullptr;
}

// The first difference between the recorded and the wanted request, or "".
std::string difference(const std::string& key, const json& have, const json& want)
{
    // Numbers compare by value, so a code parsed from the file as unsigned equals the same code
    // held as a signed integer.
    if (have == want) return std::string();
    if (have.is_array() && want.is_array()) {
        // Equal lengths are settled first, so the loop below can index both arrays with one
        // counter.
        if (have.size() != want.size())
            return key + ": " + std::to_string(have.size()) + " values in the file, " +
                   std::to_string(want.size()) + " in this run";
        for (size_t i = 0; i < have.size(); ++i)
            if (have[i] != want[i])
                return key + "[" + std::to_string(i) + "]: " + value_text(have[i]) +
                       " in the file, " + value_text(want[i]) + " in this run";
    }
    if (have.is_object() && want.is_object()) {
        // Goes through the wanted keys in their order and treats a key the file lacks as null. A
        // file without h2o_column thus gives "made for.h2o_column: none in the file, present in
        // this run". The recursion lengthens the key by one dotted part a level.
        for (const auto& [k, v] : want.items()) {
            std::string d = difference(key + "." + k, have.contains(k) ? have[k] : json(), v);
            if (!d.empty()) return d;
        }
        // Line lists the file was made with and this run lacks.
        if (have.contains("line_data") && !want.contains("line_data"))
            return key + ".line_data: " + value_text(have["line_data"]) +
                   " in the file, the built-in lines in this run";
        // Reached when each wanted entry matched and the objects still differ, as when the file
        // has an entry this run lacks.
        return key + ": recorded items this program does not know";
    }
    // A null has no value worth printing, so the message only says which side has the entry.
    if (have.is_null() || want.is_null())
        return key + ": " + (have.is_null() ? "none" : "present") + " in the file, " +
               (want.is_null() ? "none" : "present") + " in this run";
    // The last part of the dotted key, so "made for.atmosphere" is looked up as "atmosphere".
    // Without a dot, rfind gives npos, adding 1 wraps to 0, and the whole key is kept.
    const std::string leaf = key.substr(key.rfind('.') + 1);
    const char* hn = model_name(leaf.c_str(), have);
    const char* wn = model_name(leaf.c_str(), want);
    return key + ": " + (hn ? std::string(hn) : value_text(have)) + " in the file, " +
           (wn ? std::string(wn) : value_text(want)) + " in this run";
}

// The largest file a LUT of these grid sizes takes for the request: the
// LUT, the record's text and every array a record can list.
uint64_t largest_file(uint64_t n_aod, uint64_t n_h2o, uint64_t n_wl, const LutMadeFor& wanted)
{
    const uint64_t n = n_aod * n_h2o * n_wl;
    const uint64_t bands = wanted.band_wl.size();
    // Five arrays of n points are the four of the LUT and T_down_dir. Four arrays of one word a
    // band are wl, fwhm, E0 and row_of_band, and seven are the band terms over the aerosol and
    // water-vapour grids. For 10 x 10 grids and 200 bands those seven take 140000 words, or 560000
    // bytes.
    const uint64_t words = 3 + n_aod + n_h2o + n_wl + 5 * n + 4 * bands + 7 * n_aod * n_h2o * bands;
    return 4 * words + 16 + LUT_RECORD_TEXT_MAX;
}

// The whole file at `path`, or what keeps it from being read.  Only a
// regular file is read, and only when its header and length fit a LUT of
// the request's size: a pipe, a device or a header that lies about the
// grids never makes the reader wait or fill memory.
std::string read_bounded(const char* path, const LutMadeFor& wanted, std::string& b)
{
    // Opening a pipe without waiting for its writer, then looking at what
    // was opened.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
    // Closes the descriptor on every return below, of which there are many.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat sb;
    // Asks about the open descriptor, not the path, so the file examined is the file read even if
    // the name is replaced meanwhile.
    if (fstat(fd, &sb) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (S_ISDIR(sb.st_mode)) return "is a directory, not a LUT file";
    if (!S_ISREG(sb.st_mode)) return "is not a regular file (a device, pipe or socket)";
    const uint64_t size = static_cast<uint64_t>(sb.st_size);
    // Grows b to off + count and fills the new part from the same offset in the file, so an offset
    // in b is always an offset in the file. pread may return fewer bytes than asked, hence the
    // loop; an interrupted call is repeated, and zero bytes mean the file has shrunk since its
    // size was taken.
    auto read_at = [&](uint64_t off, size_t count) -> std::string {
        b.resize(off + count);
        size_t done = 0;
        while (done < count) {
            const ssize_t got =
                pread(fd, b.data() + off + done, count - done, static_cast<off_t>(off + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::string("cannot be read: ") + std::strerror(errno);
            if (got == 0) return "is truncated: it became shorter while it was read";
            done += static_cast<size_t>(got);
        }
        return std::string();
    };
    if (size < 20) return "is not a LUT file (no LUT magic number at its start)";
    // Only the header is read at first, so the grid sizes and the file length are judged before
    // memory is set aside for the rest.
    std::string why = read_at(0, 20);
    if (!why.empty()) return why;
    if (u32_at(b, 0) != LUT_FILE_MAGIC)
        return "is not a LUT file (no LUT magic number at its start)";
    if (u32_at(b, 4) != LUT_FILE_VERSION)
        return "has LUT format version " + std::to_string(u32_at(b, 4)) + ", this program reads " +
               std::to_string(LUT_FILE_VERSION);
    const auto n_aod = static_cast<int32_t>(u32_at(b, 8));
    const auto n_h2o = static_cast<int32_t>(u32_at(b, 12));
    const auto n_wl = static_cast<int32_t>(u32_at(b, 16));
    // The sizes were cast to signed, so a header word of all one bits is -1 and fails here. The
    // upper limits keep later sums and products small: at most 64 * 64 * 10000 = 40960000 points,
    // or 655360000 bytes for the four arrays.
    if (n_aod < 1 || n_aod > 64 || n_h2o < 1 || n_h2o > 64 || n_wl < 1 || n_wl > 10000)
        return "is corrupt: grid sizes " + std::to_string(n_aod) + " x " + std::to_string(n_h2o) +
               " x " + std::to_string(n_wl) + " out of range";
    const uint64_t n =
        static_cast<uint64_t>(n_aod) * static_cast<uint64_t>(n_h2o) * static_cast<uint64_t>(n_wl);
    // Length of the LUT without a record: header, grids, and 16 bytes a point for four float
    // arrays. For 2 x 3 x 100 points it is 20 + 4 * 105 + 16 * 600 = 10040.
    const uint64_t plain = 20 + 4 * static_cast<uint64_t>(n_aod + n_h2o + n_wl) + 16 * n;
    if (size < plain)
        return "is truncated: " + std::to_string(size) + " bytes, the LUT alone takes " +
               std::to_string(plain);
    if (size == plain)
        return "holds no record of what it was made for (a plain LUT, written with "
               "lut_record=no or by an earlier version)";
    // Sixteen bytes are the record's fixed words: magic, version, text length and checksum.
    // read_lut_file relies on this when it reads the first three and subtracts 16 from the
    // remaining length.
    if (size < plain + 16) return "is truncated inside its record";
    const uint64_t largest =
        largest_file(static_cast<uint64_t>(n_aod), static_cast<uint64_t>(n_h2o),
                     static_cast<uint64_t>(n_wl), wanted);
    // Has to come before the next read, which allocates as much memory as the file is long.
    if (size > largest)
        return "is corrupt: " + std::to_string(size) + " bytes, more than a LUT of " +
               std::to_string(n_aod) + " x " + std::to_string(n_h2o) + " x " +
               std::to_string(n_wl) + " points with its record takes (" + std::to_string(largest) +
               ")";
    why = read_at(20, static_cast<size_t>(size - 20));
    if (!why.empty()) return why;
    if (u32_at(b, static_cast<size_t>(plain)) != LUT_RECORD_MAGIC)
        return "is corrupt: unknown data after the LUT";
    return std::string();
}

// The first value of `v` that no LUT term takes (not finite, or negative
// where `signed_term` is false), as "name[index] is value", or "".
std::string bad_term(const char* name, const std::vector<float>& v, bool signed_term)
{
    // NaN needs the isfinite test because it is not less than zero. An empty vector passes, so
    // whether a term must be there is for the caller to check.
    for (size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i]) || (!signed_term && v[i] < 0.0f)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v[i]));
            return std::string(name) + "[" + std::to_string(i) + "] is " + buf;
        }
    return std::string();
}

}  // namespace

void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays,
                    HostNewFile* hold)
{
    // The null request gives a plain LUT, which read_lut_file will not accept back.
    write_file(path, config, arrays, nullptr, nullptr, hold);
}

void write_lut_file(const char* path, const LutConfig& config, const LutArrays& arrays,
                    const LutMadeFor& made_for, const BandLut* band, HostNewFile* hold)
{
    // band may be null; the record then lists no band arrays even if the request asks for them.
    write_file(path, config, arrays, &made_for, band, hold);
}

// Returns "" on success, otherwise a phrase meant to follow the file's name, such as "is corrupt:
// ...". out may be partly filled after a failure, so use it only when the result is empty.
// out.band may be null, in which case band arrays in the file are stepped over.
std::string read_lut_file(const char* path, const LutMadeFor& wanted, LutFromFile& out)
{
    std::string b;
    const std::string why = read_bounded(path, wanted, b);
    if (!why.empty()) return why;
    const auto n_aod = static_cast<int32_t>(u32_at(b, 8));
    const auto n_h2o = static_cast<int32_t>(u32_at(b, 12));
    const auto n_wl = static_cast<int32_t>(u32_at(b, 16));
    const size_t n =
        static_cast<size_t>(n_aod) * static_cast<size_t>(n_h2o) * static_cast<size_t>(n_wl);
    // G is the byte where the four arrays start and plain the byte where the record starts: 440
    // and 10040 for a 2 x 3 x 100 LUT.
    const size_t G = 20 + 4 * static_cast<size_t>(n_aod + n_h2o + n_wl);
    const size_t plain = G + 16 * n;
    const uint32_t version = u32_at(b, plain + 4);
    // Checked before the text length is used, because another record version need not keep the
    // same layout.
    if (version != LUT_RECORD_VERSION)
        return "has a record of version " + std::to_string(version) + ", this program reads " +
               std::to_string(LUT_RECORD_VERSION);
    const size_t text_len = u32_at(b, plain + 8);
    // The length comes from the file, so it is compared with the room left instead of being added
    // to an offset. The subtraction cannot wrap, since read_bounded ensured at least plain + 16
    // bytes.
    if (text_len > b.size() - plain - 16) return "is truncated inside its record";
    // Sums all but the last four bytes, from the same start value as Sink. crc32_z takes a size_t
    // length, so no chunks are needed. Doing this before parsing reports a damaged file as damaged
    // and not as made for another request.
    if (static_cast<uint32_t>(crc32_z(crc32(0L, Z_NULL, 0),
                                      reinterpret_cast<const Bytef*>(b.data()), b.size() - 4)) !=
        u32_at(b, b.size() - 4))
        return "is corrupt or truncated: its checksum does not match";
    json record;
    switch (parse_document(b.substr(plain + 12, text_len), &record)) {
        case DOC_OK:
            break;
        case DOC_TOO_DEEP:
            return "is corrupt: its record is nested deeper than " + std::to_string(MAX_NESTING) +
                   " levels";
        default:
            return "is corrupt: its record is not readable";
    }
    // Each key is tested before it is used below.
    if (!record.is_object() || !record.contains("made_for") || !record.contains("arrays") ||
        !record["arrays"].is_array())
        return "is corrupt: its record lacks what the LUT was made for";

    // The request, item by item, then the grids as stored.
    const std::string d = difference("made for", record["made_for"], made_for_json(wanted));
    // Drops the "made for." that difference puts before each key, so the user reads, say, "sza:
    // 30.0 in the file, 45.0 in this run" in shortened form.
    if (!d.empty())
        return "was made for another request (" + d.substr(std::strlen("made for.")) + ")";
    // The header's sizes, not the record's, shape the arrays read below.
    if (n_aod != wanted.config.n_aod || n_h2o != wanted.config.n_h2o || n_wl != wanted.config.n_wl)
        return "is corrupt: its grid sizes " + std::to_string(n_aod) + " x " +
               std::to_string(n_h2o) + " x " + std::to_string(n_wl) + " differ from its record (" +
               std::to_string(wanted.config.n_aod) + " x " + std::to_string(wanted.config.n_h2o) +
               " x " + std::to_string(wanted.config.n_wl) + ")";
    // The three grids are read as one run of words from byte 20: aod, then h2o, then wl.
    std::vector<float> grid(static_cast<size_t>(n_aod + n_h2o + n_wl));
    words_at(b, 20, grid.data(), grid.size());
    // Compares exact bits. The sizes were just found equal to the wanted ones, so each comparison
    // stays within both grids.
    if (std::memcmp(grid.data(), wanted.config.aod, 4 * static_cast<size_t>(n_aod)) != 0 ||
        std::memcmp(grid.data() + n_aod, wanted.config.h2o, 4 * static_cast<size_t>(n_h2o)) != 0 ||
        std::memcmp(grid.data() + n_aod + n_h2o, wanted.config.wl, 4 * static_cast<size_t>(n_wl)) !=
            0)
        return "is corrupt: its grids differ from its record";

    // The arrays the record lists, each where the list puts it.
    // The four arrays of the LUT itself follow the grids.
    size_t off = G;
    // Reads at off and moves off past what it read, so the calls must follow the order of the
    // arrays in the file.
    auto take = [&](std::vector<float>& v, size_t count) {
        v.resize(count);
        words_at(b, off, v.data(), count);
        off += 4 * count;
    };
    take(out.r_atm, n);
    take(out.t_down, n);
    take(out.t_up, n);
    take(out.s_alb, n);
    // Skips the record's three leading words and its text, to the first listed array.
    off = plain + 12 + text_len;
    // Emptied so that values from an earlier use of out cannot pass for an array this file lacks;
    // the check for the direct transmittance below depends on it.
    out.t_down_dir.clear();
    BandLut* band = out.band;
    if (band) *band = BandLut{};
    for (const json& item : record["arrays"]) {
        // The unsigned test refuses negative and fractional counts before the conversion to
        // size_t.
        if (!item.is_array() || item.size() != 3 || !item[0].is_string() ||
            !item[2].is_number_unsigned())
            return "is corrupt: its list of arrays is not readable";
        const std::string name = item[0].get<std::string>();
        const size_t count = item[2].get<size_t>();
        // Dividing the bytes left avoids multiplying a count from the file, which could overflow.
        // off never passes the checksum word: the text length check holds it there at the start,
        // and each step moves it by no more than what is left.
        if (count > (b.size() - 4 - off) / 4)
            return "is corrupt: array " + name + " runs past the end of the file";
        std::vector<float>* target = nullptr;
        // A count other than n leaves the array without a target, so it is stepped over and, if
        // the request needs it, missed below. The band arrays are taken at any length here and
        // their sizes checked together later.
        if (name == "T_down_dir" && count == n)
            target = &out.t_down_dir;
        else if (band && name == "band.wl")
            target = &band->wl;
        else if (band && name == "band.fwhm")
            target = &band->fwhm;
        else if (band && name == "band.E0")
            target = &band->E0;
        else if (band && name == "band.R_atm")
            target = &band->R_atm;
        else if (band && name == "band.T_down")
            target = &band->T_down;
        else if (band && name == "band.T_up")
            target = &band->T_up;
        else if (band && name == "band.s_alb")
            target = &band->s_alb;
        else if (band && name == "band.T_down_dir")
            target = &band->T_down_dir;
        else if (band && name == "band.R_atm_q")
            target = &band->R_atm_q;
        else if (band && name == "band.R_atm_u")
            target = &band->R_atm_u;
        if (target) {
            take(*target, count);
        } else if (band && name == "band.row_of_band") {
            // Holds 32-bit integers, so it cannot go through take, which fills float vectors.
            band->row_of_band.resize(count);
            words_at(b, off, band->row_of_band.data(), count);
            off += 4 * count;
        } else {
            off += 4 * count;  // an array this request does not use
        }
    }
    // The list must account for every byte up to the checksum; a gap or surplus means that list
    // and data disagree.
    if (off != b.size() - 4) return "is corrupt: its arrays do not fill the record";
    if (wanted.direct && out.t_down_dir.size() != n)
        return "is corrupt: its record lacks the direct transmittance";
    // T_down_dir may be empty here when the request does not need it, and an empty array passes.
    for (const auto& [name, v] :
         {std::pair<const char*, const std::vector<float>*>{"R_atm", &out.r_atm},
          {"T_down", &out.t_down},
          {"T_up", &out.t_up},
          {"s_alb", &out.s_alb},
          {"T_down_dir", &out.t_down_dir}}) {
        const std::string bad = bad_term(name, *v, false);
        if (!bad.empty()) return "is corrupt: " + bad + "; LUT terms are finite and not negative";
    }
    if (band && wanted.bands) {
        // The file may hold fewer rows than there are bands, since row_of_band links each wanted
        // band to a row. Term arrays are therefore sized by rows, and only row_of_band by the
        // number of bands.
        const size_t rows = band->wl.size();
        const size_t nb = static_cast<size_t>(n_aod) * static_cast<size_t>(n_h2o) * rows;
        // Each size follows from the matched request: the direct term must be empty unless direct
        // is set, and the two Stokes terms empty unless the LUT is polarized.
        bool ok = band->fwhm.size() == rows && band->E0.size() == rows &&
                  band->row_of_band.size() == wanted.band_wl.size() && band->R_atm.size() == nb &&
                  band->T_down.size() == nb && band->T_up.size() == nb &&
                  band->s_alb.size() == nb && band->T_down_dir.size() == (wanted.direct ? nb : 0) &&
                  band->R_atm_q.size() == (wanted.config.polarized ? nb : 0) &&
                  band->R_atm_u.size() == band->R_atm_q.size();
        // A row index of -1 is allowed as "no row"; any other must lie below rows, so that later
        // lookups stay inside the term arrays.
        for (int32_t r : band->row_of_band) ok = ok && r >= -1 && r < static_cast<int32_t>(rows);
        if (!ok) return "is corrupt: its band-effective terms are incomplete";
        // Widths may be unknown (not finite) or zero; Stokes terms signed.
        for (const auto& [name, v, sign] :
             {std::tuple<const char*, const std::vector<float>*, bool>{"band.wl", &band->wl, false},
              {"band.E0", &band->E0, false},
              {"band.R_atm", &band->R_atm, false},
              {"band.T_down", &band->T_down, false},
              {"band.T_up", &band->T_up, false},
              {"band.s_alb", &band->s_alb, false},
              {"band.T_down_dir", &band->T_down_dir, false},
              {"band.R_atm_q", &band->R_atm_q, true},
              {"band.R_atm_u", &band->R_atm_u, true}}) {
            const std::string bad = bad_term(name, *v, sign);
            if (!bad.empty())
                return "is corrupt: " + bad + "; LUT terms are finite" +
                       (sign ? "" : " and not negative");
        }
        // The options are not among the stored arrays. The record was found equal to the request,
        // so the wanted options are the ones the terms were made with.
        band->options =
            BandOptions{wanted.absorption, wanted.solar, wanted.direct ? 1 : 0, wanted.gases};
        band->config = wanted.config;
        // Comes last, when the arrays have their final sizes and the options and config are set.
        band_lut_bind(band);
    }
    return std::string();
}
