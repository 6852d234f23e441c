// Band picking of the retrievals on a real run: a band whose metadata gives
// no usable wavelength is never chosen, wherever it sits in the cube.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string bin(const char* name)
{
    const char* env = std::getenv("KORVEX_BIN_DIR");
    return std::string(env && *env ? env : KORVEX_BIN_DIR) + "/" + name;
}

// Runs a command line built only from test-controlled text; output and
// error together.
int run(const std::string& cmd, std::string* out)
{
    out->clear();
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BandPicking, BandsWithoutWavelengthAreNeverPicked)
{
    for (const char* t : {"korvex", "mervane", "korvex-demo"})
        if (access(bin(t).c_str(), X_OK) != 0) GTEST_SKIP() << t << " not built";
    char templ[] = "/tmp/korvex-bandpick-XXXXXX";
    const char* d = mkdtemp(templ);
    ASSERT_NE(d, nullptr);
    const std::string dir = d;
    const std::string grid = " aod=0.1,0.2 h2o=1,2 wl_min=500 wl_max=700 wl_step=20";
    const std::string cube = dir + "/cube.tif";
    std::string out;
    ASSERT_EQ(run(bin("korvex-demo") + " operation=create output=" + cube + " rows=4 cols=4" + grid,
                  &out),
              0)
        << out;

    // The metadata's wavelength list, bands at 500, 520, ..., 700 nm: the
    // first band's entry becomes unusable (no value above 0, or not a
    // number).  The ozone bands stay at 540, 600 and 680 nm.
    const std::string side = cube + ".mervane.json";
    std::stringstream ss;
    ss << std::ifstream(side).rdbuf();
    const std::string original = ss.str();
    for (const char* first : {"0.0", "\"none\""}) {
        std::string meta = original;
        const size_t at = meta.find("500.0");
        ASSERT_NE(at, std::string::npos);
        meta.replace(at, 5, first);
        std::ofstream(side) << meta;
        const int status = run(bin("korvex") + " input=" + cube + " output=" + dir + "/refl.tif" +
                                   grid + " -z --overwrite",
                               &out);
        // A band without a usable wavelength stops the run before any
        // retrieval: it could not be placed on the LUT.
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("has fewer band wavelengths than bands (10 of 11)"), std::string::npos)
            << first << "\n"
            << out;
        EXPECT_EQ(out.find("Retrieving O3"), std::string::npos) << first << "\n" << out;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
