// The LUT file reader, record included, on arbitrary file contents.  The
// first byte picks the request (bit 0: direct transmittance, bit 1: band
// terms of three bands, bit 2: polarised); the rest is the file.  The
// checksum is made right before each read so that the fuzzer reaches the
// record; a file that is read is then used as the correction uses it.
//
// The seeds in corpus/lut_file are written by this harness itself:
//   KORVEX_FUZZ_WRITE_SEEDS=fuzz/corpus/lut_file build-fuzz/fuzz/fuzz_lut_file
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include "driver/lut_file.h"
#include "lut/band.h"
#include "lut/lut.h"

namespace {

const float AOD[] = {0.3f, 0.05f};
const float H2O[] = {1.0f, 3.0f};
const float WL[] = {0.45f, 0.55f, 0.65f};
const float BAND_WL[] = {0.5f, 0.6f, 0.6f};
const float BAND_FWHM[] = {0.01f, 0.01f, 0.01f};

LutMadeFor request(uint8_t pick)
{
    LutMadeFor m{};
    m.config.aod = AOD;
    m.config.n_aod = 2;
    m.config.h2o = H2O;
    m.config.n_h2o = 2;
    m.config.wl = WL;
    m.config.n_wl = 3;
    m.config.sza = 35.0f;
    m.config.altitude_km = 1000.0f;
    m.config.polarized = (pick & 4) ? 1 : 0;
    m.direct = (pick & 1) != 0;
    m.bands = (pick & 2) != 0;
    if (m.bands) {
        m.band_wl.assign(BAND_WL, BAND_WL + 3);
        m.band_fwhm.assign(BAND_FWHM, BAND_FWHM + 3);
    }
    return m;
}

// A LUT of `m` with made-up terms, as a seed: its bytes after the pick.
std::string seed(uint8_t pick, const char* dir)
{
    const LutMadeFor m = request(pick);
    const size_t n = 12;
    std::vector<float> r(n, 0.05f), td(n, 0.9f), tu(n, 0.92f), s(n, 0.1f), dir_t(n, 0.8f);
    LutArrays arrays{};
    arrays.R_atm = r.data();
    arrays.T_down = td.data();
    arrays.T_up = tu.data();
    arrays.s_alb = s.data();
    arrays.T_down_dir = m.direct ? dir_t.data() : nullptr;
    BandLut band{};
    if (m.bands) {
        // Two rows: the last two bands share centre and width.
        band.wl = {0.5f, 0.6f};
        band.fwhm = {0.01f, 0.01f};
        band.E0 = {1950.0f, 1750.0f};
        band.row_of_band = {0, 1, 1};
        const size_t nb = 2 * 2 * 2;
        band.R_atm.assign(nb, 0.04f);
        band.T_down.assign(nb, 0.9f);
        band.T_up.assign(nb, 0.93f);
        band.s_alb.assign(nb, 0.1f);
        if (m.direct) band.T_down_dir.assign(nb, 0.8f);
        if (m.config.polarized) {
            band.R_atm_q.assign(nb, -0.002f);
            band.R_atm_u.assign(nb, 0.001f);
        }
    }
    const std::string path = std::string(dir) + "/.seed.lut";
    write_lut_file(path.c_str(), m.config, arrays, m, m.bands ? &band : nullptr);
    std::string bytes(1, static_cast<char>(pick));
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return bytes;
}

int file_fd = -1;
std::string file_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* dir = std::getenv("KORVEX_FUZZ_WRITE_SEEDS")) {
        for (uint8_t pick : {0, 3, 6}) {
            const std::string name = std::string(dir) + "/request" + std::to_string(pick);
            const std::string bytes = seed(pick, dir);
            if (FILE* f = std::fopen(name.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        std::exit(0);
    }
    // The file lives in memory; the reader opens it by name like any other.
    file_fd = memfd_create("lut", 0);
    file_path = "/proc/self/fd/" + std::to_string(file_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || file_fd < 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (bytes.size() >= 8) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uInt>(bytes.size() - 4)));
        for (int k = 0; k < 4; ++k)
            bytes[bytes.size() - 4 + static_cast<size_t>(k)] = static_cast<char>(crc >> (8 * k));
    }
    if (ftruncate(file_fd, 0) != 0 ||
        pwrite(file_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return 0;
    const LutMadeFor wanted = request(data[0]);
    BandLut band{};
    LutFromFile from{};
    from.band = &band;
    if (!read_lut_file(file_path.c_str(), wanted, from).empty()) return 0;

    // What the correction does with a LUT it has read.
    LutArrays arrays{};
    arrays.R_atm = from.r_atm.data();
    arrays.T_down = from.t_down.data();
    arrays.T_up = from.t_up.data();
    arrays.s_alb = from.s_alb.data();
    arrays.T_down_dir = wanted.direct ? from.t_down_dir.data() : nullptr;
    float sl[5][3];
    korvex_lut_slice(&wanted.config, &arrays, 0.1f, 2.0f, sl[0], sl[1], sl[2], sl[3], sl[4]);
    if (wanted.bands && band.config.n_wl > 0) {
        std::vector<float> bs(5 * static_cast<size_t>(band.config.n_wl));
        const size_t w = static_cast<size_t>(band.config.n_wl);
        korvex_lut_slice(&band.config, &band.arrays, 0.1f, 2.0f, &bs[0], &bs[w], &bs[2 * w],
                         &bs[3 * w], &bs[4 * w]);
    }
    return 0;
}
