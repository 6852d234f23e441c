// Runs the real korvex binary over the command-line checks and the
// resolution edge cases that end before any LUT work.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/kit.h"

using kit::RunResult;

namespace {

// Each test builds an argument list, has run() start the binary on it and judges the returned
// status and streams. All tests share one directory, so a file left by one is still there for the
// next; each test therefore keeps to its own names (t.lut, taken.lut, existing.lut, lutdir). A new
// test must not create t.lut, whose absence is checked after every table case.
class KorvexCli : public ::testing::Test {
  protected:
    // GoogleTest calls this once before the first test of the suite, not before each one, so the
    // directory is not emptied between tests.
    static void SetUpTestSuite() { scratch_ = kit::scratch_dir("cli"); }
    static void TearDownTestSuite() { kit::remove_tree(scratch_); }
    // Static because GoogleTest builds a new fixture object for each test and the suite hooks are
    // static too; an ordinary member could not carry the path across. Callers add the "/"
    // themselves.
    static std::string scratch_;

    // Takes the list by value because the "@" marks are replaced in place: the cases in
    // FATAL_CASES are const and must keep their marks.
    RunResult run(std::vector<std::string> args)
    {
        for (std::string& a : args) {
            // Only the first "@" of an argument is replaced, and an argument without one, such as
            // "sza=90", passes unchanged. Arguments already built from scratch_ go through here as
            // well, so the directory's own path must not contain "@".
            size_t at = a.find("@");
            // Swaps the one character for the directory and a slash: with scratch_ at /tmp/x,
            // "lut=@t.lut" becomes "lut=/tmp/x/t.lut".
            if (at != std::string::npos) a.replace(at, 1, scratch_ + "/");
        }
        return kit::run_exe(kit::exe("korvex"), args, scratch_);
    }
};
// A static member that is not inline needs this one definition outside the class. It stays empty
// until SetUpTestSuite runs, so nothing built at program start, such as the case table, can use
// it; that is why the table writes "@" instead.
std::string KorvexCli::scratch_;

// Filled by position from the brace lists below, so the order of the fields matters.
struct CliCase {
    // Shown only in the trace of a failing case; it has no effect on the run.
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch directory
    // The whole text, final newline included. Where a warning comes before the error, both stand
    // here in the order they are printed.
    const char* err;                // exact standard error
};

// Exactly as many values as an mcd43 list must hold. It has to be defined above FATAL_CASES: both
// are built at program start in the order they appear in this file, and the table joins this
// string into its arguments.
const std::string SEVEN = "1,2,3,4,5,6,7";

// Every case ends with status 1 before any LUT work.  "Passes" cases add a
// later failing check to prove that the earlier one let the value through.
const std::vector<CliCase> FATAL_CASES = {
    {"no output", {}, "ERROR: Specify at least one output: lut= or output=\n"},
    {"output without input", {"output=@o.tif"}, "ERROR: output= requires input=\n"},
    {"input and lut without output",
     {"input=@cube.tif", "lut=@t.lut"},
     "ERROR: input= requires output=\n"},
    {"uncertainty without -u warns",
     {"lut=@t.lut", "uncertainty=@u.tif", "sza=90"},
     "WARNING: uncertainty= output ignored without -u flag\nERROR: sza must be in [0, 90)\n"},
    {"-u without output",
     {"-u", "-a", "lut=@t.lut"},
     "ERROR: -u requires output= (needs correction to run first)\n"},
    {"-a without input",
     {"-a", "lut=@t.lut"},
     "ERROR: Flags -a, -w, -z, -p, -m, -e require input=\n"},
    {"-e without input",
     {"-e", "lut=@t.lut"},
     "ERROR: Flags -a, -w, -z, -p, -m, -e require input=\n"},
    {"quality without -m warns",
     {"lut=@t.lut", "quality=@q.tif", "sza=90"},
     "WARNING: quality= output requires -m flag\nERROR: sza must be in [0, 90)\n"},
    {"-D without output",
     {"-D", "lut=@t.lut"},
     "ERROR: -D flag requires output= (corrected reflectance needed for DASF)\n"},
    {"dasf without -D warns",
     {"lut=@t.lut", "dasf=@d.tif", "sza=90"},
     "WARNING: dasf= output requires -D flag\nERROR: sza must be in [0, 90)\n"},
    {"two of three mcd43 lists",
     {"lut=@t.lut", "mcd43_fiso=" + SEVEN, "mcd43_fvol=" + SEVEN},
     "ERROR: mcd43_fiso=, mcd43_fvol=, and mcd43_fgeo= must all be provided for FlexBRDF "
     "spectral disaggregation\n"},
    {"mcd43 lists checked before sza",
     {"lut=@t.lut", "mcd43_fgeo=" + SEVEN, "sza=90"},
     "ERROR: mcd43_fiso=, mcd43_fvol=, and mcd43_fgeo= must all be provided for FlexBRDF "
     "spectral disaggregation\n"},
    {"sza missing",
     {"lut=@t.lut"},
     "ERROR: Required option <sza> not provided and not in metadata\n"},
    {"sza 90", {"lut=@t.lut", "sza=90"}, "ERROR: sza must be in [0, 90)\n"},
    {"sza negative", {"lut=@t.lut", "sza=-0.5"}, "ERROR: sza must be in [0, 90)\n"},
    {"sza 89.99 passes", {"lut=@t.lut", "sza=89.99", "doy=0"}, "ERROR: doy must be in [1, 366]\n"},
    {"vza 60 passes",
     {"lut=@t.lut", "sza=30", "vza=60", "doy=0"},
     "ERROR: doy must be in [1, 366]\n"},
    {"vza 60.01", {"lut=@t.lut", "sza=30", "vza=60.01"}, "ERROR: vza must be in [0, 60]\n"},
    {"vza negative", {"lut=@t.lut", "sza=30", "vza=-1"}, "ERROR: vza must be in [0, 60]\n"},
    {"wavelengths reversed",
     {"lut=@t.lut", "sza=30", "wl_min=2500", "wl_max=400"},
     "ERROR: Invalid wavelength range or step (values in nm)\n"},
    {"wavelengths equal",
     {"lut=@t.lut", "sza=30", "wl_min=500", "wl_max=500"},
     "ERROR: Invalid wavelength range or step (values in nm)\n"},
    {"wavelength step 0",
     {"lut=@t.lut", "sza=30", "wl_step=0"},
     "ERROR: Invalid wavelength range or step (values in nm)\n"},
    {"wavelength checked before doy",
     {"lut=@t.lut", "sza=30", "wl_step=-10", "doy=0"},
     "ERROR: Invalid wavelength range or step (values in nm)\n"},
    {"doy 0", {"lut=@t.lut", "sza=30", "doy=0"}, "ERROR: doy must be in [1, 366]\n"},
    {"doy 367", {"lut=@t.lut", "sza=30", "doy=367"}, "ERROR: doy must be in [1, 366]\n"},
    {"doy 366 passes, slope alone",
     {"lut=@t.lut", "sza=30", "doy=366", "slope=@s.tif"},
     "ERROR: slope= and aspect= must both be provided for terrain illumination correction\n"},
    {"aspect alone",
     {"lut=@t.lut", "sza=30", "aspect=@a.tif"},
     "ERROR: slope= and aspect= must both be provided for terrain illumination correction\n"},
    {"two of three brdf maps",
     {"lut=@t.lut", "sza=30", "brdf_fiso=@i.tif", "brdf_fgeo=@g.tif"},
     "ERROR: brdf_fiso=, brdf_fvol=, and brdf_fgeo= must all be provided for NBAR "
     "normalization\n"},
    {"custom mie_sigma 1.0",
     {"lut=@t.lut", "sza=30", "aerosol=custom", "mie_sigma=1.0"},
     "ERROR: aerosol=custom requires mie_r > 0 and mie_sigma > 1.0\n"},
    {"custom mie_r 0",
     {"lut=@t.lut", "sza=30", "aerosol=custom", "mie_r=0", "-P"},
     "ERROR: aerosol=custom requires mie_r > 0 and mie_sigma > 1.0\n"},
    {"custom with -P",
     {"lut=@t.lut", "sza=30", "aerosol=custom", "-P"},
     "ERROR: aerosol=custom does not provide polarized Q/U phase matrices; remove -P or use a "
     "built-in aerosol model\n"},
    {"mie values ignored for built-in aerosol",
     {"lut=@t.lut", "sza=30", "aerosol=maritime", "mie_sigma=0.5", "aod=x"},
     "ERROR: Cannot parse aod= values: <x> (value 1) is not a number\n"},
    {"aod not a number",
     {"lut=@t.lut", "sza=30", "aod=0.1,x"},
     "ERROR: Cannot parse aod= values: <x> (value 2) is not a number\n"},
    {"aod empty fields",
     {"lut=@t.lut", "sza=30", "aod=,,"},
     "ERROR: Cannot parse aod= values: none given\n"},
    {"h2o not a number",
     {"lut=@t.lut", "sza=30", "h2o=abc"},
     "ERROR: Cannot parse h2o= values: <abc> (value 1) is not a number\n"},
    // The other lists name the value too, and take no more values than
    // they use.
    {"brdf_params not a number",
     {"lut=@t.lut", "sza=30", "brdf_params=0.9,0.1x"},
     "ERROR: Cannot parse brdf_params= values: <0.1x> (value 2) is not a number\n"},
    {"brdf_params six values",
     {"lut=@t.lut", "sza=30", "brdf_params=1,0,0,0,0,0"},
     "ERROR: Cannot parse brdf_params= values: at most 5 are taken, 6 given\n"},
    {"mcd43 eight values",
     {"lut=@t.lut", "sza=30", "mcd43_fiso=1,2,3,4,5,6,7", "mcd43_fvol=1,2,3,4,5,6,7,8",
      "mcd43_fgeo=1,2,3,4,5,6,7"},
     "ERROR: mcd43_fvol= requires exactly 7 values, got 8\n"},
    // Numbers finite as doubles but not as floats, and values beyond any
    // real atmosphere, are refused with the option's name before any work.
    {"raa float-infinite",
     {"lut=@t.lut", "sza=30", "raa=1e39"},
     "ERROR: raa=1e+39 is not a finite single-precision number\n"},
    {"altitude float-infinite",
     {"lut=@t.lut", "sza=30", "altitude=1e39"},
     "ERROR: altitude=1e+39 is not a finite single-precision number\n"},
    {"ozone float-infinite",
     {"lut=@t.lut", "sza=30", "ozone=1e39"},
     "ERROR: ozone=1e+39 is not a finite single-precision number\n"},
    {"aod_val float-infinite",
     {"lut=@t.lut", "sza=30", "aod_val=1e39"},
     "ERROR: aod_val=1e+39 is not a finite single-precision number\n"},
    {"h2o_val float-infinite",
     {"lut=@t.lut", "sza=30", "h2o_val=1e39"},
     "ERROR: h2o_val=1e+39 is not a finite single-precision number\n"},
    {"sun_azimuth float-infinite",
     {"lut=@t.lut", "sza=30", "sun_azimuth=1e39"},
     "ERROR: sun_azimuth=1e+39 is not a finite single-precision number\n"},
    {"aod_val above 10",
     {"lut=@t.lut", "sza=30", "aod_val=100"},
     "ERROR: aod_val=100 is outside the range [0, 10] (AOD at 550 nm)\n"},
    {"ozone above 1000",
     {"lut=@t.lut", "sza=30", "ozone=5000"},
     "ERROR: ozone=5000 is outside the range [0, 1000] DU\n"},
    {"wl_min below the tables",
     {"lut=@t.lut", "sza=30", "wl_min=1"},
     "ERROR: wl_min=1 is outside the range [250, 4000] nm\n"},
    {"aod huge",
     {"lut=@t.lut", "sza=30", "aod=1e24", "h2o=2", "wl_step=100"},
     "ERROR: aod=1e+24 is outside the range [0, 10] (AOD at 550 nm)\n"},
    {"aod nan",
     {"lut=@t.lut", "sza=30", "aod=nan"},
     "ERROR: aod=nan is not a finite single-precision number\n"},
    {"aod inf",
     {"lut=@t.lut", "sza=30", "aod=0.1,inf"},
     "ERROR: aod=inf is not a finite single-precision number\n"},
    {"aod negative",
     {"lut=@t.lut", "sza=30", "aod=-0.1,0.2"},
     "ERROR: aod=-0.1 is outside the range [0, 10] (AOD at 550 nm)\n"},
    {"aod duplicated",
     {"lut=@t.lut", "sza=30", "aod=0.1,0.2,0.1"},
     "ERROR: aod= holds 0.100000001 more than once\n"},
    {"h2o nan",
     {"lut=@t.lut", "sza=30", "h2o=1,nan"},
     "ERROR: h2o=nan is not a finite single-precision number\n"},
    {"h2o zero",
     {"lut=@t.lut", "sza=30", "h2o=0,1"},
     "ERROR: h2o=0 is outside the range (0, 20] g/cm2\n"},
    {"70 aod values",
     {"lut=@t.lut", "sza=30",
      "aod=" +
          [] {
              // Builds "0e-2,1e-2,...,69e-2,", which is 70 different values from 0 to 0.69. All
              // lie inside [0, 10] and none repeats, so neither the range nor the duplicate check
              // can be what stops the run, only the limit of 64. The comma at the end adds no
              // value: the expected message counts 70, not 71.
              std::string v;
              for (int i = 0; i < 70; ++i) v += std::to_string(i) + "e-2,";
              return v;
          }()},
     "ERROR: aod= has 70 values; at most 64 are allowed\n"},
    {"wavelength grid 21000",
     {"lut=@t.lut", "sza=30", "wl_step=0.1"},
     "ERROR: Wavelength grid size 21000 out of valid range\n"},
    {"mcd43 list of six",
     {"lut=@t.lut", "sza=30", "mcd43_fiso=" + SEVEN, "mcd43_fvol=1,2,3,4,5,6",
      "mcd43_fgeo=" + SEVEN},
     "ERROR: mcd43_fvol= requires exactly 7 values, got 6\n"},
    {"mcd43 list with x",
     {"lut=@t.lut", "sza=30", "mcd43_fiso=" + SEVEN, "mcd43_fvol=1,x,3,4,5,6,7",
      "mcd43_fgeo=" + SEVEN},
     "ERROR: mcd43_fvol= requires exactly 7 values, got -1: <x> (value 2) is not a number\n"},
    {"mcd43 lists tested in order",
     {"lut=@t.lut", "sza=30", "mcd43_fiso=1", "mcd43_fvol=1", "mcd43_fgeo=1"},
     "ERROR: mcd43_fiso= requires exactly 7 values, got 1\n"},
};

// A case that breaks two rules fixes the order of the checks. For example, wl_step=-10 with doy=0
// must report the wavelength error alone, so moving the doy check ahead of it in korvex fails that
// case.
TEST_F(KorvexCli, ChecksInOrderWithExactMessages)
{
    for (const CliCase& c : FATAL_CASES) {
        // Names the case in any failure below. The checks are EXPECT, not ASSERT, so one wrong
        // message does not hide the results of the remaining cases.
        SCOPED_TRACE(c.name);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        // Compares the full text, so an extra warning or a second error after the expected one
        // fails the case too.
        EXPECT_EQ(r.err, c.err);
        // Warnings and errors belong on standard error; standard output must stay empty even when
        // the run fails.
        EXPECT_EQ(r.out, "");
        // Every case that gives lut= uses this same path. They can share it because none may
        // create the file.
        EXPECT_FALSE(kit::exists(scratch_ + "/t.lut"));
    }
}

// Lists that pass every check reach the output checks, which refuse an
// existing LUT file before any LUT work.
TEST_F(KorvexCli, PassingListsReachTheOutputCheck)
{
    // Written out in full instead of with "@", because the path is also needed to create the file
    // and to build the expected message.
    const std::string existing = scratch_ + "/taken.lut";
    // This file is what ends each run. Without it, a list that passes the checks would go on to
    // the LUT computation.
    kit::write_file(existing, "keep");
    // These are accepted counterparts of refused cases above: aod values that differ but are not
    // sorted, one brdf_params value where up to 5 are taken, mie_sigma just as custom needs it
    // (above 1.0), and a wl_step of 1, ten times the step whose grid of 21000 points is refused.
    const std::vector<std::vector<std::string>> passing = {
        {"mcd43_fiso=" + SEVEN, "mcd43_fvol=" + SEVEN, "mcd43_fgeo=" + SEVEN},
        {"aod=0.4,0.1", "h2o=1", "wl_min=400", "wl_max=1000"},
        {"brdf=rahman", "brdf_params=0.05"},
        {"aerosol=custom", "mie_r=0.2", "mie_sigma=1.8"},
        {"wl_step=1"},
    };
    for (const auto& extra : passing) {
        // A valid sza is given each time, since a missing one would end the run before the list
        // under test had been fully checked.
        std::vector<std::string> args = {"lut=" + existing, "sza=30"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The first argument serves as the label, so no list in the table may be empty: front() on
        // an empty vector is undefined.
        SCOPED_TRACE(extra.front());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        // The exact match is the proof that the list passed: a complaint about any of its values
        // would replace this message, and a warning would add to it.
        EXPECT_EQ(r.err, "ERROR: lut <" + existing +
                             "> already exists. To overwrite, use the --overwrite flag\n");
    }
}

TEST_F(KorvexCli, ExistingLutFileIsRefusedWithoutOverwrite)
{
    std::string path = scratch_ + "/existing.lut";
    kit::write_file(path, "keep");
    RunResult r = run({"lut=" + path, "sza=30"});
    EXPECT_EQ(r.status, 1);
    // A part of the message is enough here, as the test above already fixes its full wording.
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    // Guards against a run that empties or rewrites the file and then refuses it, which the status
    // and message alone would not show.
    EXPECT_EQ(kit::read_file(path), "keep");
}

// A LUT path in a directory that does not exist, or naming a directory, is
// refused before the LUT is computed.  Nothing is left behind.
TEST_F(KorvexCli, UnwritableLutPathFails)
{
    ::mkdir((scratch_ + "/lutdir").c_str(), 0755);
    {
        // The parent directory is never created, so the message must name both it and the LUT
        // path. The single aod and h2o values and the coarse grid leave very little to compute
        // should a run get past the check.
        const std::string path = scratch_ + "/nodir/t.lut";
        RunResult r = run({"lut=" + path, "sza=30", "aod=0.1", "h2o=1", "wl_min=500", "wl_max=600",
                           "wl_step=100"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: Directory <" + scratch_ + "/nodir> of lut <" + path +
                             "> does not exist\n");
    }
    {
        // Here the path itself is the directory made above, so the parent exists and a different
        // check has to catch it.
        const std::string path = scratch_ + "/lutdir";
        RunResult r = run({"lut=" + path, "sza=30", "aod=0.1", "h2o=1", "wl_min=500", "wl_max=600",
                           "wl_step=100"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: lut <" + path + "> is a directory\n");
    }
    // Catches a temporary file left inside the directory. This form of is_empty throws when the
    // path is missing, so a run that removed the directory would fail the test as well.
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ + "/lutdir"));
    // The missing directory must not be created on the way to the refusal.
    EXPECT_FALSE(kit::exists(scratch_ + "/nodir"));
}

TEST_F(KorvexCli, ParserFailuresExitWithStatusOneAndNoMessageOfOurs)
{
    // Each list ends with the argument at fault: text for a number, an unknown choice, a fraction
    // for doy, an unknown option and an unknown flag. The last three leave out sza, so a parser
    // that let them through would lead to the missing sza message, which is ruled out below.
    const std::vector<std::vector<std::string>> bad = {
        {"lut=@t.lut", "sza=abc"},
        {"lut=@t.lut", "sza=30", "atmosphere=us76"},
        {"lut=@t.lut", "sza=30", "brdf=phong"},
        {"lut=@t.lut", "doy=1.5"},
        {"lut=@t.lut", "colour=red"},
        {"lut=@t.lut", "-x"},
    };
    for (const auto& args : bad) {
        // The last argument is the faulty one, which makes it the useful label.
        SCOPED_TRACE(args.back());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        // Some explanation must be printed, but its wording is left open because it comes from the
        // parser and not from korvex's own checks.
        EXPECT_FALSE(r.err.empty());
        // npos means the text is absent: the range check on sza must not have been reached, even
        // for sza=abc.
        EXPECT_EQ(r.err.find("sza must"), std::string::npos);
        EXPECT_EQ(r.err.find("Required option <sza>"), std::string::npos);
    }
}

TEST_F(KorvexCli, HelpListsOptionsAndFlagsInDefinitionOrder)
{
    RunResult r = run({"--help"});
    // An ASSERT, since picking apart the text of a failed help run would only add misleading
    // failures.
    ASSERT_EQ(r.status, 0);
    // The comparison below covers names, order and count, so an option added, removed or moved in
    // korvex needs the same change here.
    const char* keys[] = {"input",
                          "output",
                          "lut",
                          "lut_in",
                          "lut_record",
                          "sza",
                          "vza",
                          "raa",
                          "altitude",
                          "atmosphere",
                          "aerosol",
                          "mie_r",
                          "mie_sigma",
                          "mie_mr",
                          "mie_mi",
                          "ozone",
                          "brdf",
                          "brdf_params",
                          "aod",
                          "h2o",
                          "wl_min",
                          "wl_max",
                          "wl_step",
                          "absorption",
                          "solar",
                          "line_data",
                          "continuum",
                          "cia",
                          "co2",
                          "ch4",
                          "n2o",
                          "doy",
                          "aod_val",
                          "h2o_val",
                          "aod_map",
                          "h2o_map",
                          "smooth",
                          "adj_psf",
                          "pixel_size",
                          "uncertainty",
                          "nedl",
                          "oe_sigma_aod",
                          "oe_sigma_h2o",
                          "maiac_patch",
                          "quality",
                          "dem",
                          "slope",
                          "aspect",
                          "sun_azimuth",
                          "view_zenith",
                          "view_azimuth",
                          "sun_zenith_map",
                          "sun_azimuth_map",
                          "brdf_fiso",
                          "brdf_fvol",
                          "brdf_fgeo",
                          "mcd43_fiso",
                          "mcd43_fvol",
                          "mcd43_fgeo",
                          "mcd43_alpha",
                          "dasf",
                          "format",
                          "grid",
                          "creation_options",
                          "type",
                          "quicklook",
                          "stac",
                          "spectra",
                          "pixels"};
    // Only the synopsis ahead of "Parameters:" is searched for names. Should that heading be
    // missing, find returns npos and substr keeps the whole output.
    std::string usage = r.out.substr(0, r.out.find("Parameters:"));
    std::vector<std::string> found;
    // Captures the name between "[" and "=", so "[lut_in=" yields lut_in. The flag group
    // "[-urawzpmPeD]" does not match, because "-" is outside the character set. An option whose
    // name had a capital letter or a hyphen would be missed as well.
    std::regex key_re(R"(\[([a-z0-9_]+)=)");
    // The iterator refers to usage and key_re without copying them, so both must be named
    // variables that outlive the loop. A default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), key_re);
         it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    EXPECT_EQ(found, std::vector<std::string>(std::begin(keys), std::end(keys)));
    // The single-letter flags are printed as one group, so this fixes both their set and their
    // order.
    EXPECT_NE(usage.find("[-urawzpmPeD]"), std::string::npos) << usage;
    // The description and the keywords are looked for in the whole output, so their place in the
    // help text is not fixed.
    EXPECT_NE(r.out.find("Atmospheric correction of hyperspectral 3D raster radiance imagery "
                         "using the 6SV2.1 radiative transfer algorithm."),
              std::string::npos);
    EXPECT_NE(r.out.find("imagery, atmospheric correction, radiative transfer, 6SV, LUT, "
                         "hyperspectral"),
              std::string::npos);
}

}  // namespace
