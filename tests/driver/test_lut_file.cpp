// LUT file layout and the safe replacement of the file on failure.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "driver/lut_file.h"
#include "host/host.h"
#include "support/kit.h"

namespace {

// Checks the byte layout, the size message and the failure behaviour of write_lut_file. make_lut
// fills a Lut with small grids and four arrays of known values, then points config and arrays at
// the vectors inside that same Lut, so it must stay alive, uncopied and unresized until the write
// is done. The tests write into a scratch directory, read the file back as raw bytes and compare
// fields at computed offsets. Listing the directory afterwards shows whether a temporary file was
// left behind.
struct Lut {
    std::vector<float> aod, h2o, wl, r, td, tu, s;
    LutConfig config{};
    LutArrays arrays{};
};

void make_lut(Lut& l, std::vector<float> aod, std::vector<float> h2o, int n_wl)
{
    l.aod = std::move(aod);
    l.h2o = std::move(h2o);
    l.wl.resize(static_cast<size_t>(n_wl));
    // Steps of 0.01 from 0.4, so the 211 points of the default grid end at 2.5.
    for (int i = 0; i < n_wl; ++i)
        l.wl[static_cast<size_t>(i)] = 0.4f + 0.01f * static_cast<float>(i);
    size_t n = l.aod.size() * l.h2o.size() * static_cast<size_t>(n_wl);
    l.r.resize(n);
    l.td.resize(n);
    l.tu.resize(n);
    l.s.resize(n);
    // At one k the arrays hold k, k+1, k+2 and -k, so for k above 0 a value taken from the wrong
    // array shows up. Whole numbers this small are exact in a float, which lets the tests compare
    // without a tolerance.
    for (size_t k = 0; k < n; ++k) {
        l.r[k] = static_cast<float>(k);
        l.td[k] = 1.0f + static_cast<float>(k);
        l.tu[k] = 2.0f + static_cast<float>(k);
        l.s[k] = -static_cast<float>(k);
    }
    // The pointers are taken last because the resizes above may move the vectors' storage.
    l.config.aod = l.aod.data();
    l.config.n_aod = static_cast<int32_t>(l.aod.size());
    l.config.h2o = l.h2o.data();
    l.config.n_h2o = static_cast<int32_t>(l.h2o.size());
    l.config.wl = l.wl.data();
    l.config.n_wl = n_wl;
    l.arrays.R_atm = l.r.data();
    l.arrays.T_down = l.td.data();
    l.arrays.T_up = l.tu.data();
    l.arrays.s_alb = l.s.data();
}

// Reads a little-endian value byte by byte, whatever the host's byte order or the alignment of
// off. There is no bounds check, so callers assert the file size first.
uint32_t u32_at(const std::string& bytes, size_t off)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + off);
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 128 or
    // more would be shifted into the sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

float f32_at(const std::string& bytes, size_t off)
{
    uint32_t u = u32_at(bytes, off);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Names come in readdir order, unsorted, so the tests compare whole lists only when one name is
// expected. A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

class LutFile : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = kit::scratch_dir("lut"); }
    void TearDown() override { kit::remove_tree(dir_); }
    std::string dir_;
};

TEST_F(LutFile, DefaultGridLayout)
{
    Lut l;
    make_lut(l, {0.0f, 0.05f, 0.1f, 0.2f, 0.4f, 0.8f}, {0.5f, 1.0f, 1.5f, 2.0f, 3.5f, 5.0f}, 211);
    std::string path = dir_ + "/t.lut";
    testing::internal::CaptureStderr();
    write_lut_file(path.c_str(), l.config, l.arrays);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LUT written to '" + path + "' (118 KB)\n");

    std::string bytes = kit::read_file(path);
    // 20 header bytes, 4 * (6 + 6 + 211) = 892 bytes of grids and 4 arrays * 4 bytes * 7596 values
    // = 121536 add up to 122448.
    ASSERT_EQ(bytes.size(), 122448u);
    // The explicit length 8 is needed because the expected bytes contain zeros, which would end a
    // plain C string at once.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x54\x55\x4c\x01\x00\x00\x00", 8));
    EXPECT_EQ(u32_at(bytes, 8), 6u);
    EXPECT_EQ(u32_at(bytes, 12), 6u);
    EXPECT_EQ(u32_at(bytes, 16), 211u);
    EXPECT_EQ(f32_at(bytes, 20 + 4 * 2), 0.1f);
    EXPECT_EQ(f32_at(bytes, 20 + 4 * 6 + 4 * 4), 3.5f);
    // The last wavelength sits at offset 908, directly before the first array at G = 912.
    EXPECT_EQ(f32_at(bytes, 20 + 4 * 12 + 4 * 210), l.wl[210]);
    const size_t G = 20 + 4 * (6 + 6 + 211), N = 7596;
    // Element (i_aod 2, i_h2o 3, i_wl 15) in each of the four arrays.
    const size_t k = (2 * 6 + 3) * 211 + 15;
    // Here k = 15 * 211 + 15 = 3180: wavelength varies fastest, then water vapour, then AOD. The
    // four arrays follow one another as whole blocks of N values.
    EXPECT_EQ(f32_at(bytes, G + 4 * k), l.r[k]);
    EXPECT_EQ(f32_at(bytes, G + 4 * (N + k)), l.td[k]);
    EXPECT_EQ(f32_at(bytes, G + 4 * (2 * N + k)), l.tu[k]);
    EXPECT_EQ(f32_at(bytes, G + 4 * (3 * N + k)), l.s[k]);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"t.lut"});

    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_NE(sb.st_mode & 0044, 0u) << "file keeps the usual permissions, not the temp file's";
}

TEST_F(LutFile, SinglePointAndAodOrder)
{
    Lut one;
    make_lut(one, {0.2f}, {1.0f}, 1);
    std::string path = dir_ + "/one.lut";
    testing::internal::CaptureStderr();
    write_lut_file(path.c_str(), one.config, one.arrays);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LUT written to '" + path + "' (0 KB)\n");
    // 20 header bytes, three grid values (12 bytes) and one value in each of four arrays (16
    // bytes).
    EXPECT_EQ(kit::read_file(path).size(), 48u);

    Lut two;
    make_lut(two, {0.4f, 0.1f}, {2.0f}, 3);
    // Without --overwrite, a file that appeared after the checks is kept.
    kit::write_file(path, "an older, longer file that is replaced as a whole ..........");
    // The exit happens in the child process of the death test, so the parent can go on to check
    // that the old 60 bytes are still there.
    EXPECT_EXIT(write_lut_file(path.c_str(), two.config, two.arrays), ::testing::ExitedWithCode(1),
                "ERROR: Error closing '" + path + "': File exists");
    EXPECT_EQ(kit::read_file(path).size(), 60u);
    char prog[] = "korvex", flag[] = "--overwrite";
    char* argv[] = {prog, flag, nullptr};
    // The overwrite setting is state of the whole process, so host_parser_reset below has to clear
    // it before later tests run.
    ASSERT_EQ(host_parse(2, argv), 0);
    testing::internal::CaptureStderr();
    write_lut_file(path.c_str(), two.config, two.arrays);
    testing::internal::GetCapturedStderr();
    host_parser_reset();
    std::string bytes = kit::read_file(path);
    ASSERT_EQ(bytes.size(), 20u + 4 * 6 + 16 * 6);
    // The AOD grid is stored in the order given, 0.4 before 0.1, and not sorted.
    EXPECT_EQ(f32_at(bytes, 20), 0.4f);
    EXPECT_EQ(f32_at(bytes, 24), 0.1f);
    EXPECT_EQ(f32_at(bytes, 20 + 4 * 6 + 4 * 3), two.r[3]);  // first value of AOD 0.1
}

TEST_F(LutFile, FailuresLeaveNothingBehind)
{
    Lut l;
    make_lut(l, {0.1f}, {1.0f}, 2);
    std::string missing = dir_ + "/no/such/dir/t.lut";
    EXPECT_EXIT(write_lut_file(missing.c_str(), l.config, l.arrays), ::testing::ExitedWithCode(1),
                "ERROR: Cannot open '" + missing + "': No such file or directory");

    // A directory in the way fails as the open would, and nothing is left.
    std::string blocked = dir_ + "/blocked";
    // This directory is made by the test itself, which is why "blocked" is the one name expected
    // in the final listing.
    mkdir(blocked.c_str(), 0755);
    EXPECT_EXIT(write_lut_file(blocked.c_str(), l.config, l.arrays), ::testing::ExitedWithCode(1),
                "ERROR: Cannot open '" + blocked + "': Is a directory");
    std::string long_name = dir_ + "/" + std::string(256, 'n');
    EXPECT_EXIT(write_lut_file(long_name.c_str(), l.config, l.arrays), ::testing::ExitedWithCode(1),
                "ERROR: Cannot open '" + long_name + "': File name too long");
    // A write that fails gives the system's reason, not a general one.
    Lut big;
    // 800 values per array make a file of 20 + 816 + 12800 = 13636 bytes, well over the 4096 byte
    // limit set below.
    make_lut(big, {0.1f, 0.2f}, {1.0f, 2.0f}, 200);
    const std::string limited = dir_ + "/limited.lut";
    auto write_limited = [&] {
        // By default SIGXFSZ kills the process; ignored, it lets the write fail with an error code
        // that can be reported. Signal and limit change only in the child process of the death
        // test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &lim);
        write_lut_file(limited.c_str(), big.config, big.arrays);
    };
    EXPECT_EXIT(write_limited(), ::testing::ExitedWithCode(1),
                "ERROR: Error closing '" + limited + "': File too large");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"blocked"});
    EXPECT_TRUE(entries(blocked).empty());
}

TEST_F(LutFile, LongestFileNameWorks)
{
    Lut l;
    make_lut(l, {0.1f}, {1.0f}, 1);
    // 251 + 4 = 255 bytes is the usual limit for one name, so a temporary name made by appending
    // to the target's name would not fit.
    std::string path = dir_ + "/" + std::string(251, 'n') + ".lut";  // 255 bytes
    testing::internal::CaptureStderr();
    write_lut_file(path.c_str(), l.config, l.arrays);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kit::read_file(path).size(), 48u);
    EXPECT_EQ(entries(dir_).size(), 1u);
}

TEST(LutFileSize, KilobyteEstimateIn64Bits)
{
    EXPECT_EQ(lut_file_kb(7596), 118u);
    // (1 + 16) * 16 / 1024 is below 1 and rounds down to 0.
    EXPECT_EQ(lut_file_kb(1), 0u);
    EXPECT_EQ(lut_file_kb(64ull * 64 * 10000), (40960000ull + 16) * 16 / 1024);
}

}  // namespace
