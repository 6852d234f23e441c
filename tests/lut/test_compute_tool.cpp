// The korvex-rt point calculator: its CSV tables agree with the LUT
// computation, the expert overrides act only there, and bad requests fail.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "lut/lut.h"

namespace {

// The environment variable wins over the compiled-in macro of the same name, so one test binary
// can be pointed at a tool in another directory without a rebuild.
std::string tool_path()
{
    const char* env = std::getenv("KORVEX_BIN_DIR");
    return std::string(env ? env : KORVEX_BIN_DIR) + "/korvex-rt";
}

// Runs the tool with `args`; returns its exit status and standard output.
int run_tool(const std::string& args, std::string* out)
{
    // The command goes through the shell, which splits `args` at spaces. Standard error is
    // dropped, so `out` holds only what the tool prints as its result.
    const std::string cmd = tool_path() + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    // Cleared before reading because the tests reuse one string over several runs; text of an
    // earlier run would otherwise stand in front of the new table.
    out->clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    // Exit codes 0 to 255 pass through unchanged; -1 stands for a command that did not start or
    // did not exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Splits at newlines and commas, with no handling of quotes. Row 0 is the header, so data start at
// row 1. A final newline adds no row, and an empty last cell is not kept: "a,b," gives two cells.
std::vector<std::vector<std::string>> csv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) f.push_back(cell);
        rows.push_back(f);
    }
    return rows;
}

class KorvexRt : public ::testing::Test {
  protected:
    // A skip in SetUp() also keeps the test body from running, so a build without the tool reports
    // skipped tests instead of failed ones.
    void SetUp() override
    {
        if (FILE* f = std::fopen(tool_path().c_str(), "r"))
            std::fclose(f);
        else
            GTEST_SKIP() << "korvex-rt not built";
    }
};

TEST_F(KorvexRt, DiscreteTableHeaderAndOverrides)
{
    std::string out;
    ASSERT_EQ(run_tool("sza=30 aerosol=none", &out), 0);
    auto rows = csv(out);
    // One header row and 20 wavelengths; the fixed row and column indices below rely on this.
    ASSERT_EQ(rows.size(), 21u);
    std::string header;
    for (size_t i = 0; i < rows[0].size(); ++i) header += (i ? "," : "") + rows[0][i];
    EXPECT_EQ(header,
              "wl_um,tau_ray,tau_ray_below,tau_aer,ssa_aer,rho_i_ray,rho_i_mix,rho_i_aer,"
              "rho_q_ray,rho_q_mix,rho_q_aer,rho_u_ray,rho_u_mix,rho_u_aer,t_down_dir_ray,"
              "t_down_dir_mix,t_down_dir_aer,t_down_dif_ray,t_down_dif_mix,t_down_dif_aer,"
              "t_up_dir_ray,t_up_dir_mix,t_up_dir_aer,t_up_dif_ray,t_up_dif_mix,t_up_dif_aer,"
              "s_alb_ray,s_alb_mix,s_alb_aer");
    // Pins row 8 to 0.55 um first, so that the optical depth checked next belongs to a known
    // wavelength.
    EXPECT_EQ(rows[8][0], "0.55");
    EXPECT_NEAR(std::stod(rows[8][1]), 0.0975, 0.0005);

    // Fixed Rayleigh depth: tau_ray column constant, and the direct
    // transmittance of the molecular set exp(-tau/mu_s) everywhere.
    ASSERT_EQ(run_tool("sza=60 aerosol=none tau_ray=0.1 -P", &out), 0);
    rows = csv(out);
    ASSERT_EQ(rows.size(), 21u);
    // Starts at 1 because std::stod would throw on the header names.
    for (size_t j = 1; j < rows.size(); ++j) {
        EXPECT_EQ(float(std::stod(rows[j][1])), 0.1f);
        // Column 14 is t_down_dir_ray. The cosine of 60 degrees is 0.5, so each row should hold
        // exp(-0.2), about 0.8187.
        EXPECT_NEAR(std::stod(rows[j][14]), std::exp(-0.1 / 0.5), 1e-5);
        // With depth and geometry fixed, the molecular reflectance no longer depends on
        // wavelength, so even the printed text must agree between rows.
        EXPECT_EQ(rows[j][5], rows[1][5]);
        EXPECT_NE(std::stod(rows[j][8]), 0.0);  // Q of the molecular path
    }
    std::string a, b;
    ASSERT_EQ(run_tool("sza=30 aerosol=none depol=0", &a), 0);
    ASSERT_EQ(run_tool("sza=30 aerosol=none", &b), 0);
    // The two runs differ only in `depol`, so equal output would mean that the override had no
    // effect.
    EXPECT_NE(a, b);
}

TEST_F(KorvexRt, LutTableMatchesTheLutComputation)
{
    // Must list the same values in the same order as wl= below: result k is compared with CSV row
    // k + 1.
    const std::vector<float> wl{0.45f, 0.55f, 0.94f, 2.2f};
    std::string out;
    ASSERT_EQ(run_tool("sza=35 vza=12 raa=100 atmosphere=midsum aerosol=maritime aod=0.3,0.5 "
                       "h2o=1.5 ozone=320 altitude=3 table=lut wl=0.45,0.55,0.94,2.2",
                       &out),
              0);
    auto rows = csv(out);
    ASSERT_EQ(rows.size(), wl.size() + 1);
    std::string header;
    for (size_t i = 0; i < rows[0].size(); ++i) header += (i ? "," : "") + rows[0][i];
    EXPECT_EQ(header, "wl_um,R_atm,T_down,T_up,s_alb,T_down_dir,tgas_sun,tgas_total");

    // The command passes aod=0.3,0.5 but the reference uses 0.3 alone: the lut table has one row
    // per wavelength, computed for the first depth.
    const float aod = 0.3f, h2o = 1.5f;
    // With one aerosol depth and one water column, each output array needs just one value per
    // wavelength and is indexed by k directly.
    std::vector<float> r(wl.size()), td(wl.size()), tu(wl.size()), s(wl.size()), tdir(wl.size());
    LutConfig c{};
    c.wl = wl.data();
    c.n_wl = int32_t(wl.size());
    c.aod = &aod;
    c.n_aod = 1;
    c.h2o = &h2o;
    c.n_h2o = 1;
    c.sza = 35.0f;
    c.vza = 12.0f;
    c.raa = 100.0f;
    c.altitude_km = 3.0f;
    // The numeric codes have to select the same models as atmosphere=midsum and aerosol=maritime
    // in the command above.
    c.atmosphere = 2;
    c.aerosol = 2;
    c.ozone_du = 320.0f;
    LutArrays a{};
    a.R_atm = r.data();
    a.T_down = td.data();
    a.T_up = tu.data();
    a.s_alb = s.data();
    a.T_down_dir = tdir.data();
    ASSERT_EQ(korvex_compute_lut(&c, &a), 0);
    for (size_t k = 0; k < wl.size(); ++k) {
        const auto& row = rows[k + 1];
        ASSERT_EQ(row.size(), 8u);
        // Printed to the last bit: the same float32 values as the table.
        EXPECT_EQ(float(std::stod(row[1])), r[k]);
        EXPECT_EQ(float(std::stod(row[2])), td[k]);
        EXPECT_EQ(float(std::stod(row[3])), tu[k]);
        EXPECT_EQ(float(std::stod(row[4])), s[k]);
        EXPECT_EQ(float(std::stod(row[5])), tdir[k]);
    }
}

TEST_F(KorvexRt, WavelengthsInNanometresAsInKorvex)
{
    std::string um, nm;
    ASSERT_EQ(run_tool("sza=30 table=lut wl=0.45,0.94,2.2", &um), 0);
    ASSERT_EQ(run_tool("sza=30 table=lut wl=450,940,2200", &nm), 0);
    // The whole output is compared, so the wl_um column must also come out in micrometres, and 450
    // must print exactly as 0.45 does.
    EXPECT_EQ(nm, um);
}

TEST_F(KorvexRt, RefusesBadRequests)
{
    std::string out;
    // The entries cover missing arguments, values out of range, text that is not a number and
    // options that do not go together. NaN needs its own cases because every ordered comparison
    // with it is false; 1e39 exceeds the float range of about 3.4e38, while 1e23 still fits.
    const char* bad[] = {
        "",  // sza required
        "sza=90",
        "sza=30 vza=61",
        "sza=30 aerosol=custom mie_sigma=1.0",
        "sza=30 aerosol=custom -P",
        "sza=30 table=lut",  // wl= required
        "sza=30 table=lut wl=0.5,x",
        "sza=30 tau_ray=-1",
        "sza=30 depol=0.9",
        "sza=30 pressure=-5",
        "sza=30 aod=abc",
        // Bounds: each of these used to hang, crash late or print nonsense.
        "sza=30 aod=1e23",
        "sza=30 aod=nan",
        "sza=30 aod=inf",
        "sza=30 aod=-0.1",
        "sza=30 aod=10.5",
        "sza=30 h2o=nan",
        "sza=30 h2o=25",
        "sza=30 pressure=1e9",
        "sza=30 raa=1e39",
        "sza=30 ozone=1e39",
        "sza=30 altitude=1e39",
        "sza=30 table=lut wl=0.1",
        "sza=30 table=lut wl=5000",
    };
    for (const char* args : bad) {
        EXPECT_NE(run_tool(args, &out), 0) << args;
        // A refusal must come before any row is printed, so that a reader of the pipe never takes
        // a partial table for a result.
        EXPECT_TRUE(out.empty()) << args;
    }
}

}  // namespace
