// Runs of the real korvex binary on a small cube whose metadata is set
// through the real mervane: metadata-driven resolution, fail-fast output
// checks, a LUT-only run and a small correction run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "support/kit.h"

using kit::RunResult;

namespace {

// Every cell of every band of a raster, as stored.
std::string raster_cells(const std::string& path)
{
    // Drivers must be registered before a file can be opened, and GDAL allows repeated calls. A
    // file that does not open gives an empty string, so a caller comparing two rasters must check
    // the size as well.
    GDALAllRegister();
    std::string cells;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return cells;
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    // Cells are collected as raw bytes of 32-bit floats. A later comparison is thus bit for bit,
    // and two NaN cells with the same bits count as equal, which a float comparison would deny.
    std::vector<float> band(static_cast<size_t>(w) * static_cast<size_t>(h));
    // GDAL numbers bands from 1. A band that cannot be read adds nothing, so it shows up as a
    // string that is too short.
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b)
        if (GDALRasterIO(GDALGetRasterBand(ds, b), GF_Read, 0, 0, w, h, band.data(), w, h,
                         GDT_Float32, 0, 0) == CE_None)
            cells.append(reinterpret_cast<const char*>(band.data()), band.size() * sizeof(float));
    GDALClose(ds);
    return cells;
}

// The line a run prints for the default unit of metadata() once that unit is accepted. Tests that
// compare the whole of stderr put it before the error they expect.
const char* CONVERTING = "Radiance unit <W m-2 sr-1 nm-1>: multiplied by 1000 to W m-2 sr-1 um-1\n";

// The tests share one scratch directory for the whole suite, so files outlive the test that wrote
// them. A new test needs file names of its own, or a leftover can change its result.
class KorvexRuns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir_ = kit::scratch_dir("runs"); }
    static void TearDownTestSuite() { kit::remove_tree(dir_); }
    static std::string dir_;

    void SetUp() override
    {
        // A skip raised in SetUp also skips the test body, so without the metadata tool these
        // tests are reported as skipped, not failed.
        if (!kit::exists(kit::exe("mervane"))) GTEST_SKIP() << "mervane not built";
    }

    // A 4 x 3 cube of three bands with constant radiance and the metadata
    // `json` attached through mervane.
    std::string make_cube(const std::string& name, const std::string& json)
    {
        // The raster is closed by the time make_raster returns, so the metadata tool finds a
        // complete file.
        std::string path = make_raster(name);
        std::string doc = dir_ + "/" + name + ".import.json";
        kit::write_file(doc, json);
        RunResult r = kit::run_exe(kit::exe("mervane"),
                                   {"map=" + path, "operation=import", "file=" + doc}, dir_);
        // This must be EXPECT and not ASSERT: the fatal macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    // Writes a 4 x 3 GeoTIFF whatever the extension of the name. A cell holds 40 plus ten times
    // the band number plus its index, so band 1 runs from 50 to 61 and band 3 from 70 to 81. With
    // one band it serves as a slope or aspect map.
    std::string make_raster(const std::string& name, int bands = 3)
    {
        std::string path = dir_ + "/" + name;
        GDALAllRegister();
        GDALDriverH drv = GDALGetDriverByName("GTiff");
        GDALDatasetH ds = GDALCreate(drv, path.c_str(), 4, 3, bands, GDT_Float32, nullptr);
        EXPECT_NE(ds, nullptr);
        std::vector<float> cells(12);
        for (int b = 1; b <= bands; ++b) {
            for (size_t i = 0; i < cells.size(); ++i)
                cells[i] = 40.0f + static_cast<float>(b * 10 + static_cast<int>(i));
            EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 4, 3, cells.data(), 4,
                                   3, GDT_Float32, 0, 0),
                      CE_None);
        }
        // Closing flushes the cells to disk. Without it the programs started next could read an
        // incomplete file.
        GDALClose(ds);
        return path;
    }

    // The extra text is pasted unchecked between the braces of extended_metadata, so it must be
    // complete JSON members separated by commas, or empty. The three wavelengths and widths fit
    // the three bands that make_raster writes by default.
    static std::string metadata(const std::string& extra, const char* units = "W m-2 sr-1 nm-1",
                                const char* quantity = "radiance", const char* wl_units = "nm")
    {
        return std::string("{\"wavelength_units\":\"") + wl_units +
               "\",\"bands\":{\"wavelength\":[500,600,700],\"fwhm\":[10,10,10]},"
               "\"radiometric_quantity\":\"" +
               quantity + "\",\"radiometric_units\":\"" + units + "\",\"extended_metadata\":{" +
               extra + "}}";
    }

    RunResult korvex(const std::vector<std::string>& args)
    {
        return kit::run_exe(kit::exe("korvex"), args, dir_);
    }
};
std::string KorvexRuns::dir_;

TEST_F(KorvexRuns, MetadataDrivenResolution)
{
    // The cubes below are each made to stop a run at one known check: an unknown atmosphere, day
    // 0, no solar zenith, reflectance, a unit without steradian, no unit, and a wavelength unit
    // that is not a length.
    std::string us76 =
        make_cube("us76.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35},"
                                       "\"atmosphere\":{\"atmosphere_model\":\"us76\"}"));
    std::string doy0 = make_cube("doy0.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35},"
                                                      "\"acquisition\":{\"day_of_year\":0}"));
    std::string nosza = make_cube("nosza.tif", metadata("\"geometry\":{\"view_zenith_deg\":5}"));
    std::string refl = make_cube("refl.tif", metadata("", "", "toa_reflectance"));
    std::string micron = make_cube("micron.tif", metadata("", "W m-2 micron-1"));
    std::string unitless = make_cube("nounit.tif", metadata("", ""));
    std::string badwl = make_cube("badwl.tif", metadata("", "W m-2 sr-1 um-1", "radiance", "Hz"));
    // The cases share one output name. As none of them may create it, a file found after a case
    // was written by that case.
    std::string out = dir_ + "/out.tif";

    // The whole of stderr is compared, so the order is part of the contract: warnings about unused
    // flags, then the unit conversion, then the fatal error. Cases that fail on the unit itself
    // have no conversion line.
    const struct {
        const char* name;
        // Some arguments only end the run at a known later check. With us76 overridden, doy=0
        // shows that the atmosphere and the metadata's solar zenith were accepted first, and
        // sza=90 fails because the range excludes 90.
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"metadata atmosphere unknown",
         {"input=" + us76, "output=" + out},
         std::string(CONVERTING) + "ERROR: Unknown atmosphere model: us76\n"},
        {"option overrides metadata atmosphere; metadata sza used",
         {"input=" + us76, "output=" + out, "atmosphere=us62", "doy=0"},
         std::string(CONVERTING) + "ERROR: doy must be in [1, 366]\n"},
        {"sza option wins over metadata",
         {"input=" + us76, "output=" + out, "sza=90"},
         std::string(CONVERTING) + "ERROR: sza must be in [0, 90)\n"},
        {"metadata day of year 0",
         {"input=" + doy0, "output=" + out},
         std::string(CONVERTING) + "ERROR: doy must be in [1, 366]\n"},
        {"sza in neither",
         {"input=" + nosza, "output=" + out},
         std::string(CONVERTING) +
             "ERROR: Required option <sza> not provided and not in metadata\n"},
        {"reflectance input",
         {"input=" + refl, "output=" + out, "sza=30"},
         "ERROR: Input must contain radiance, not reflectance\n"},
        {"unsupported radiance units",
         {"input=" + micron, "output=" + out, "sza=30"},
         "ERROR: Unsupported radiometric units <W m-2 micron-1>: not a spectral radiance: needs "
         "per steradian (sr-1); give a spectral radiance unit such as \"uW cm-2 sr-1 nm-1\" or "
         "\"W m-2 sr-1 um-1\"\n"},
        {"missing radiance units warn",
         {"input=" + unitless, "output=" + out, "sza=90"},
         "WARNING: Radiometric units are missing; assuming W m-2 sr-1 micrometre-1 (checked "
         "against the scene's molecular path radiance and apparent reflectance; set them with "
         "'mervane map=<cube> operation=set key=radiometric_units value=...')\n"
         "ERROR: sza must be in [0, 90)\n"},
        {"unsupported wavelength unit",
         {"input=" + badwl, "output=" + out, "sza=30"},
         "ERROR: Unsupported wavelength unit <Hz>: use nm, um or cm-1 ('mervane map=<cube> "
         "operation=set key=wavelength_units value=nm')\n"},
        {"-m without quality warns",
         {"input=" + nosza, "output=" + out, "-m", "sza=90"},
         std::string("WARNING: -m flag has no effect without quality= output option\n") +
             CONVERTING + "ERROR: sza must be in [0, 90)\n"},
        {"-u without uncertainty warns",
         {"input=" + nosza, "output=" + out, "-u", "sza=90"},
         std::string("WARNING: -u flag has no effect without uncertainty= output option\n") +
             CONVERTING + "ERROR: sza must be in [0, 90)\n"},
        {"-D without dasf warns",
         {"input=" + nosza, "output=" + out, "-D", "sza=90"},
         std::string("WARNING: -D flag has no effect without dasf= output option\n") + CONVERTING +
             "ERROR: sza must be in [0, 90)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = korvex(c.args);
        EXPECT_EQ(r.status, 1);
        // Exact equality also catches an additional warning, which a search for the expected text
        // would miss.
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(kit::exists(out));
    }
}

TEST_F(KorvexRuns, OutputsThatCannotBeCreatedFailBeforeTheLut)
{
    std::string cube = make_cube("cube.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35}"));
    // A file with known content stands where an output should go, so truncating or replacing it
    // would show.
    std::string existing = dir_ + "/existing.tif";
    kit::write_file(existing, "keep");
    std::string lut = dir_ + "/never.lut";
    // Each list fails for a different output: a raster that exists without --overwrite, a
    // directory that is missing, and the uncertainty, quality and dasf files in turn. The LUT is
    // requested as well, to show that it is not written first.
    const std::vector<std::vector<std::string>> cases = {
        {"input=" + cube, "output=" + existing, "lut=" + lut},
        {"input=" + cube, "output=" + dir_ + "/missing/out.tif", "lut=" + lut},
        {"input=" + cube, "output=" + dir_ + "/o.tif", "-u", "uncertainty=" + existing,
         "lut=" + lut},
        {"input=" + cube, "output=" + dir_ + "/o.tif", "-m", "quality=" + existing, "lut=" + lut},
        {"input=" + cube, "output=" + dir_ + "/o.tif", "-D", "dasf=" + existing, "lut=" + lut},
    };
    for (const auto& args : cases) {
        // The second and third arguments name the case in a failure message, so every list needs
        // at least three entries.
        SCOPED_TRACE(args[1] + " " + args[2]);
        RunResult r = korvex(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos);
        // This text begins the diagnostic that a run prints for a computed LUT, so its absence
        // shows that the outputs were checked first.
        EXPECT_EQ(r.err.find("At 0.550"), std::string::npos) << "no LUT work: " << r.err;
        EXPECT_FALSE(kit::exists(lut));
        // In the last three cases the main output is fine and another one fails. The main one must
        // not be left behind either.
        EXPECT_FALSE(kit::exists(dir_ + "/o.tif"));
        EXPECT_EQ(kit::read_file(existing), "keep");
    }

    // An output that would replace the cube or another output is refused,
    // whatever the spelling of the path and even with --overwrite.
    const struct {
        // The file identity is compared, not the spelling, so the ./ in the first path does not
        // hide the cube. The .bsq and .img names differ, but both would bring the header o.hdr,
        // which is also a clash.
        std::vector<std::string> args;
        std::string err;
    } clashes[] = {
        {{"input=" + cube, "output=" + dir_ + "/./cube.tif", "--overwrite"},
         "ERROR: output= <" + dir_ + "/./cube.tif> names the same file as input= <" + cube + ">\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "lut=" + cube, "--overwrite"},
         "ERROR: lut= <" + cube + "> names the same file as input= <" + cube + ">\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "lut=" + dir_ + "/o.tif"},
         "ERROR: lut= <" + dir_ + "/o.tif> names the same file as output= <" + dir_ + "/o.tif>\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "-u", "uncertainty=" + cube, "--overwrite"},
         "ERROR: uncertainty= <" + cube + "> names the same file as input= <" + cube + ">\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "-u", "uncertainty=" + dir_ + "/o.tif"},
         "ERROR: uncertainty= <" + dir_ + "/o.tif> names the same file as output= <" + dir_ +
             "/o.tif>\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "-m", "quality=" + cube, "--overwrite"},
         "ERROR: quality= <" + cube + "> names the same file as input= <" + cube + ">\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.bsq", "-u", "uncertainty=" + dir_ + "/o.img"},
         "ERROR: uncertainty= <" + dir_ + "/o.img> would replace <" + dir_ +
             "/o.hdr>, a file of output= <" + dir_ + "/o.bsq>\n"},
        {{"input=" + cube, "output=" + dir_ + "/o.tif", "-D", "dasf=" + dir_ + "/q.tif", "-m",
          "quality=" + dir_ + "/q.tif"},
         "ERROR: dasf= <" + dir_ + "/q.tif> names the same file as quality= <" + dir_ +
             "/q.tif>\n"},
    };
    for (const auto& c : clashes) {
        RunResult r = korvex(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(CONVERTING) + c.err);
        // The case naming o.tif twice must not create it, and the cases that name the cube a
        // second time must not leave the valid main output either.
        EXPECT_FALSE(kit::exists(dir_ + "/o.tif"));
    }
    // A little-endian TIFF begins with the letters II, so these two bytes show that the cube has
    // not been replaced by a LUT or another output.
    EXPECT_EQ(kit::read_file(cube).substr(0, 2), "II");  // still the GeoTIFF

    RunResult r = korvex({"input=" + dir_ + "/no_such_cube.tif", "output=" + dir_ + "/o.tif"});
    EXPECT_EQ(r.status, 1);
    // Only the file name is looked for, since the rest of the message may carry the library's own
    // wording.
    EXPECT_NE(r.err.find("no_such_cube.tif"), std::string::npos) << r.err;
}

TEST_F(KorvexRuns, LutOnlyRunWithDefaultGrids)
{
    std::string lut = dir_ + "/default.lut";
    // With no input there is no metadata to supply the solar zenith, so it must be an option.
    // Leaving out the record makes the file size depend on the grids alone.
    RunResult r = korvex({"lut=" + lut, "sza=30", "lut_record=no"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The default grids have 6 AOD values, 6 water values and 211 wavelengths, or 7596 points. The
    // 20-byte header, 4 bytes for each of the 223 grid values and 16 bytes per point make 20 + 892
    // + 121536 = 122448.
    EXPECT_EQ(kit::read_file(lut).size(), 122448u);
    // The diagnostic point is taken from the middle of the default grids: 0.1 is the third of six
    // AOD values and 2.0 the fourth of six water values.
    EXPECT_NE(r.err.find("At 0.550 µm, AOD=0.10, H2O=2.0 g/cm²:  R_atm="), std::string::npos)
        << r.err;
    // The 118 KB agree with the 121536 bytes of the terms divided by 1024 and cut to a whole
    // number. Header and grids included, it would be 119.
    EXPECT_NE(r.err.find("LUT written to '" + lut + "' (118 KB)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Per-pixel"), std::string::npos);

    // Quiet runs print nothing; the file is replaced only with --overwrite.
    r = korvex({"lut=" + lut, "sza=30", "aod=0.1", "h2o=1", "wl_min=500", "wl_max=600",
                "--overwrite", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The record follows the LUT's own bytes.
    const std::string bytes = kit::read_file(lut);
    // The size without a record, for one AOD, one water value and 11 wavelengths from 500 to 600
    // nm at the default step of 10: 20 + 4 x 13 + 16 x 11 = 248 bytes.
    const size_t plain = 20u + 4 * 13 + 16 * 11;
    // The guard must be fatal, since substr throws when its start lies beyond the end of the
    // string.
    ASSERT_GT(bytes.size(), plain + 16);
    // The length 8 is passed explicitly because the mark contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(bytes.substr(plain, 8), std::string("\x52\x58\x55\x4c\x01\x00\x00\x00", 8));
}

// One flight, many scenes: a LUT written by one run serves the next runs of
// the same request and no other.
TEST_F(KorvexRuns, LutFileReusedOnlyForItsOwnRequest)
{
    std::string cube = make_cube(
        "reuse.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35,\"sun_azimuth_deg\":140}"));
    // The options that define the request are kept in one place, because a LUT is accepted only by
    // a run that asks for the same one. The scene's AOD 0.1 and water vapour 1.5 lie between the
    // grid values, so the correction has to interpolate.
    const std::vector<std::string> request = {"aod=0.05,0.2", "h2o=1,3",    "wl_min=450",
                                              "wl_max=750",   "wl_step=50", "aod_val=0.1",
                                              "h2o_val=1.5",  "--quiet"};
    // The list is taken by value, so adding the common options does not change the caller's copy.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), request.begin(), request.end());
        return korvex(args);
    };
    // Both variants write to the same LUT file, the terrain one first. The order matters, because
    // the refusals below read what the plain variant leaves there.
    const std::string lut = dir_ + "/reuse.lut", plain = dir_ + "/reuse_plain.lut";
    struct Variant {
        const char* name;
        std::vector<std::string> extra;
    };
    // Plain Lambertian correction and the terrain path, which also reads the
    // direct transmittance.
    for (const Variant& v :
         {Variant{"terrain",
                  {"slope=" + make_raster("s.tif", 1), "aspect=" + make_raster("a.tif", 1)}},
          Variant{"plain", {}}}) {
        SCOPED_TRACE(v.name);
        const std::string first = dir_ + "/first_" + v.name + ".tif",
                          again = dir_ + "/again_" + v.name + ".tif";
        // The first run computes the LUT and writes it with lut=. The second repeats the request
        // but reads the file through lut_in=, so the two rasters should differ in nothing.
        std::vector<std::string> a = {"input=" + cube, "output=" + first, "lut=" + lut,
                                      "--overwrite"};
        a.insert(a.end(), v.extra.begin(), v.extra.end());
        RunResult r = run(a);
        // A run that fails here would leave no raster or LUT to compare, so the test stops instead
        // of piling up further failures.
        ASSERT_EQ(r.status, 0) << r.err;
        // The cube has no acquisition date: the trace gases are today's, and
        // the run says which values it took.
        EXPECT_NE(r.err.find("No acquisition date in the metadata: the trace gases take today's "
                             "global means"),
                  std::string::npos)
            << r.err;
        a = {"input=" + cube, "output=" + again, "lut_in=" + lut, "--overwrite"};
        a.insert(a.end(), v.extra.begin(), v.extra.end());
        r = run(a);
        ASSERT_EQ(r.status, 0) << r.err;
        // Three bands of 12 cells at 4 bytes are 144 bytes. Checking the size first keeps two
        // unreadable rasters, both empty strings, from passing as equal.
        const std::string cells = raster_cells(first);
        EXPECT_EQ(cells.size(), 3u * 12 * sizeof(float));
        EXPECT_EQ(raster_cells(again), cells);
    }

    // lut_record=no writes the LUT alone: the same bytes the record follows.
    const std::string recorded = dir_ + "/reuse_recorded.lut";
    // A LUT-only run has no cube to supply the solar zenith, so the value 35 from the metadata is
    // repeated as an option.
    RunResult r = run({"lut=" + recorded, "sza=35"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"lut=" + plain, "sza=35", "lut_record=no"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string plain_bytes = kit::read_file(plain);
    // The file with the record must be strictly longer, otherwise the prefix comparison below
    // would also pass if no record had been written.
    ASSERT_LT(plain_bytes.size(), kit::read_file(recorded).size());
    EXPECT_EQ(kit::read_file(recorded).substr(0, plain_bytes.size()), plain_bytes);
    // At this point the file holds the LUT of the plain variant, made without direct
    // transmittance. The terrain refusal below relies on that.
    const std::string whole = kit::read_file(lut);
    // The record names the added absorption; without it (the band model's
    // own amounts) the record is that of earlier releases.
    EXPECT_NE(whole.find("\"gases\":{\"continuum\":\"mt_ckd\",\"cia\":true"), std::string::npos);
    // Continuum and cia are switched off and the three gas amounts are given. With the gases set
    // by hand, the missing acquisition date no longer matters and the notice about it must be
    // absent as well.
    const std::string neutral = dir_ + "/reuse_neutral.lut";
    r = run({"input=" + cube, "output=" + dir_ + "/neutral.tif", "lut=" + neutral, "continuum=none",
             "cia=no", "co2=330", "ch4=1.72", "n2o=0.31", "--overwrite"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kit::read_file(neutral).find("\"gases\""), std::string::npos);
    EXPECT_EQ(r.err.find("No acquisition date"), std::string::npos) << r.err;

    // Refusals name the file and what is wrong with it.
    std::string flipped = whole, cut = whole.substr(0, whole.size() / 2);
    // One changed bit leaves the length as it was, so the checksum has to find it. The cut file
    // keeps half of the bytes and must be reported as truncated instead.
    flipped[flipped.size() / 3] ^= 0x10;
    kit::write_file(dir_ + "/flipped.lut", flipped);
    kit::write_file(dir_ + "/cut.lut", cut);
    kit::write_file(dir_ + "/text.lut", "R_atm T_down T_up s_alb\n");
    struct Refusal {
        const char* name;
        // Arguments before the common request is added. Each case changes one thing against the
        // run that wrote the file, or names a file that cannot serve.
        std::vector<std::string> args;
        // A fragment to look for in stderr. The trace gas case leaves out the value in the file,
        // since the run that wrote it took that day's mean and the number changes with time.
        std::string message;
    };
    // The refusals share one output name, and none may create it.
    const std::string out = "output=" + dir_ + "/refused.tif";
    for (const Refusal& c :
         std::vector<Refusal>{{"other geometry",
                               {"input=" + cube, out, "lut_in=" + lut, "sza=40"},
                               "LUT file <" + lut +
                                   "> was made for another request (sza: 35 in the file, 40 in "
                                   "this run)"},
                              {"other aerosol",
                               {"input=" + cube, out, "lut_in=" + lut, "aerosol=maritime"},
                               "(aerosol: continental in the file, maritime in this run)"},
                              {"other absorption",
                               {"input=" + cube, out, "lut_in=" + lut, "absorption=bands"},
                               "(bands.absorption: \"lines\" in the file, \"bands\" in this run)"},
                              {"other continuum",
                               {"input=" + cube, out, "lut_in=" + lut, "continuum=none"},
                               "(bands.gases.continuum: \"mt_ckd\" in the file, \"none\" in "
                               "this run)"},
                              {"other trace gases",
                               {"input=" + cube, out, "lut_in=" + lut, "co2=500"},
                               " in the file, 500 in this run)"},
                              {"terrain",
                               {"input=" + cube, out, "lut_in=" + lut, "slope=" + dir_ + "/s.tif",
                                "aspect=" + dir_ + "/a.tif"},
                               "(direct: false in the file, true in this run)"},
                              {"plain file",
                               {"input=" + cube, out, "lut_in=" + plain},
                               "LUT file <" + plain + "> holds no record of what it was made for"},
                              {"truncated",
                               {"input=" + cube, out, "lut_in=" + dir_ + "/cut.lut"},
                               "cut.lut> is truncated"},
                              {"corrupt",
                               {"input=" + cube, out, "lut_in=" + dir_ + "/flipped.lut"},
                               "flipped.lut> is corrupt or truncated: its checksum does not match"},
                              {"not a LUT",
                               {"input=" + cube, out, "lut_in=" + dir_ + "/text.lut"},
                               "text.lut> is not a LUT file"},
                              {"missing",
                               {"input=" + cube, out, "lut_in=" + dir_ + "/none.lut"},
                               "none.lut> cannot be read: No such file or directory"}}) {
        SCOPED_TRACE(c.name);
        r = run(c.args);
        // A LUT that does not match is fatal. The run must not quietly compute a new one in its
        // place.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(kit::exists(dir_ + "/refused.tif"));
    }
}

// LUT files built to mislead the reader, each with a valid checksum, and
// files that are no LUT at all: each is refused naming the file and the
// fault, before anything is written.
TEST_F(KorvexRuns, HostileLutFilesAreRefused)
{
    std::string cube =
        make_cube("hostile_lut.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35}"));
    // The cube is part of the common request here, so the cases differ only in the LUT file they
    // read.
    const std::vector<std::string> request = {"input=" + cube, "aod=0.05,0.2", "h2o=1,3",
                                              "wl_min=450",    "wl_max=750",   "wl_step=50",
                                              "aod_val=0.1",   "h2o_val=1.5",  "--quiet"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), request.begin(), request.end());
        return korvex(args);
    };
    const std::string lut = dir_ + "/hostile.lut";
    // A real run makes the file that the cases are cut from, so each of them departs from a valid
    // LUT in a known way.
    RunResult r = run({"lut=" + lut, "output=" + dir_ + "/hostile_first.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = kit::read_file(lut);
    // Reads four bytes as a little-endian number. The top byte is widened to unsigned before its
    // shift, because shifting 128 or more by 24 places overflows a signed int.
    auto u32 = [](const std::string& b, size_t off) {
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    };
    // The inverse of u32: writes a value in place, lowest byte first. The string must already hold
    // the four bytes at that offset.
    auto put32 = [](std::string& b, size_t off, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b[off + static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
    };
    // The file's checksum made right again.
    auto sealed = [&](std::string b) {
        // The last four bytes of the file hold the CRC-32 of what comes before them. Resealing a
        // changed file takes it past the checksum test, so that the check under test is the one
        // that refuses it.
        put32(b, b.size() - 4,
              static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                          reinterpret_cast<const Bytef*>(b.data()),
                                          static_cast<uInt>(b.size() - 4))));
        return b;
    };
    // The header keeps the three grid sizes at bytes 8, 12 and 16.
    const size_t na = u32(whole, 8), nh = u32(whole, 12), nw = u32(whole, 16);
    // The 20 header bytes are followed by the grids at 4 bytes a value, then four arrays of n
    // floats, then the record. For 2 x 2 x 7 points n is 28, the arrays start at byte 64 and the
    // record at byte 512.
    const size_t n = na * nh * nw, G = 20 + 4 * (na + nh + nw), plain = G + 16 * n;
    // Checks that the sizes were read from the right place before damaged files are built from
    // them.
    ASSERT_EQ(na, 2u);
    // The LUT relabelled as a*h*w points, its values kept where they fit and
    // zero beyond, followed by the original record.
    auto relabelled = [&](size_t a, size_t h, size_t w) {
        // Keeps the 20 header bytes and then overwrites the three sizes, so what stands before
        // them stays valid.
        std::string b = whole.substr(0, 20);
        put32(b, 8, static_cast<uint32_t>(a));
        put32(b, 12, static_cast<uint32_t>(h));
        put32(b, 16, static_cast<uint32_t>(w));
        // Copies as many 4-byte values as both sizes allow and fills the rest with zeros, so the
        // block has the length that the new header promises.
        auto take = [&](size_t from, size_t have, size_t want) {
            std::string part = whole.substr(from, 4 * std::min(have, want));
            part.resize(4 * want, '\0');
            b += part;
        };
        take(20, na, a);
        take(20 + 4 * na, nh, h);
        take(20 + 4 * (na + nh), nw, w);
        // The four term arrays are cut or padded one at a time, each from its own offset in the
        // old file. Values are not moved to suit the new shape; only the length has to be right.
        for (size_t k = 0; k < 4; ++k) take(G + 4 * n * k, n, a * h * w);
        // The old record still gives the true sizes, which is the contradiction the reader has to
        // notice. Its last four bytes are the old checksum, which sealed replaces.
        b += whole.substr(plain);
        return sealed(b);
    };
    // Replaces one value: the array counts from 0 in file order, where 0 is R_atm, 2 is T_up and 3
    // is s_alb in the messages below, and the index is the flat position within that array.
    auto with_term = [&](size_t array, size_t index, float value) {
        std::string b = whole;
        uint32_t bits;
        // Copying the bytes gives the float's bit pattern without breaking the aliasing rules, and
        // NaN and infinity keep their bits.
        std::memcpy(&bits, &value, 4);
        put32(b, G + 4 * (n * array + index), bits);
        return sealed(b);
    };
    // The record begins with its 8-byte mark, then the length of its text in 4 bytes, then the
    // text from byte 12 on.
    const size_t text_len = u32(whole, plain + 8);
    // Opening and closing brackets balance, so the text is well-formed and its depth is the only
    // reason to refuse it.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Rebuilds the file around the new text: everything up to the record's mark, the new length,
    // the nested text, and then what followed the old text. The resize makes room for the length
    // that put32 fills in.
    std::string nested = whole.substr(0, plain + 8);
    nested.resize(plain + 12);
    put32(nested, plain + 8, static_cast<uint32_t>(deep.size()));
    nested += deep + whole.substr(plain + 12 + text_len);
    const struct {
        const char* name;
        std::string bytes;
        // The sizes in the messages are those of the request: 2 AOD values, 2 water values and 7
        // wavelengths. The infinity sits at n - 1, the last of 28 points, hence index 27.
        std::string message;
    } files[] = {
        {"one AOD in the header, two in the record", relabelled(1, nh, nw),
         "is corrupt: its grid sizes 1 x 2 x 7 differ from its record (2 x 2 x 7)"},
        {"ten thousand wavelengths", relabelled(na, nh, 10000),
         "is corrupt: its grid sizes 2 x 2 x 10000 differ from its record (2 x 2 x 7)"},
        {"a record nested 100 000 deep", sealed(nested),
         "is corrupt: its record is nested deeper than 100 levels"},
        {"NaN", with_term(0, 5, std::nanf("")),
         "is corrupt: R_atm[5] is nan; LUT terms are finite and not negative"},
        {"infinity", with_term(3, n - 1, INFINITY),
         "is corrupt: s_alb[27] is inf; LUT terms are finite and not negative"},
        {"negative", with_term(2, 3, -0.5f),
         "is corrupt: T_up[3] is -0.5; LUT terms are finite and not negative"},
    };
    const std::string out = dir_ + "/hostile_out.tif";
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // The cases reuse one path, and writing the file replaces the one before it.
        const std::string path = dir_ + "/hostile_case.lut";
        kit::write_file(path, f.bytes);
        r = run({"lut_in=" + path, "output=" + out});
        EXPECT_EQ(r.status, 1);
        // Searching for the message together with the path shows that the expected check refused
        // the file, and not an earlier one.
        EXPECT_NE(r.err.find("ERROR: LUT file <" + path + "> " + f.message), std::string::npos)
            << r.err;
        EXPECT_FALSE(kit::exists(out));
    }

    // What is not a regular file is refused without waiting or reading it.
    const std::string fifo = dir_ + "/hostile.fifo";
    // Opening a pipe for reading normally blocks until something opens it for writing. Nothing
    // does here, so a reader that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The first pair spells out its type so that the braced list can be deduced. Reading /dev/zero
    // to its end would not finish, so the file type has to be checked before any reading.
    for (const auto& [path, message] :
         {std::pair<std::string, std::string>{fifo,
                                              "is not a regular file (a device, pipe or socket)"},
          {"/dev/zero", "is not a regular file (a device, pipe or socket)"},
          {dir_, "is a directory, not a LUT file"}}) {
        SCOPED_TRACE(path);
        r = run({"lut_in=" + path, "output=" + out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR: LUT file <" + path + "> " + message), std::string::npos)
            << r.err;
        EXPECT_FALSE(kit::exists(out));
    }
}

// lut= names a file to be replaced: a link, a device or a pipe of that
// name is refused, with --overwrite too, before the LUT is computed, and
// what the link points to is left as it was.
TEST_F(KorvexRuns, LutPathThatIsNoRegularFileIsRefusedBeforeTheLut)
{
    // The link points to a regular file with known content, which would change if the run wrote
    // through the link.
    const std::string victim = dir_ + "/lut_victim.txt", link = dir_ + "/lut_link.lut",
                      fifo = dir_ + "/lut_fifo.lut";
    kit::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The three paths share one message, so a link, a pipe and a device are refused by the same
    // rule.
    const std::string not_regular =
        "exists and is not a regular file (a symbolic link, device or pipe); name a new file or "
        "a regular one";
    for (const auto& [path, message] : {std::pair<std::string, std::string>{link, not_regular},
                                        {fifo, not_regular},
                                        {"/dev/null", not_regular}}) {
        SCOPED_TRACE(path);
        // The request is complete and valid, with --overwrite set, so the path is the only thing
        // left to object to.
        RunResult r = korvex({"lut=" + path, "sza=30", "aod=0.1", "h2o=1", "wl_min=500",
                              "wl_max=600", "wl_step=50", "--overwrite"});
        EXPECT_EQ(r.status, 1);
        // The error is the whole output. A computed LUT would have added its diagnostic line.
        EXPECT_EQ(r.err, "ERROR: lut <" + path + "> " + message + "\n");
    }
    // The target of the link must keep its content, and so must not have been opened for writing.
    EXPECT_EQ(kit::read_file(victim), "keep");
    struct stat sb;
    // lstat looks at the name itself, where stat would follow the link and report the file behind
    // it. The checks show that link and pipe were not replaced by regular files.
    ASSERT_EQ(lstat(link.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(lstat(fifo.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
}

TEST_F(KorvexRuns, FlexBrdfAndCustomMieMessages)
{
    // The seven values in each list are equal, so the figures at 858 nm have to be those given. Of
    // the Mie parameters only the radius and the imaginary index are set, and the other two show
    // their defaults in the message.
    RunResult r = korvex({"lut=" + dir_ + "/flex.lut", "sza=30", "aod=0.1", "h2o=1", "wl_min=800",
                          "wl_max=900", "wl_step=50", "mcd43_fiso=0.4,0.4,0.4,0.4,0.4,0.4,0.4",
                          "mcd43_fvol=1,1,1,1,1,1,1", "mcd43_fgeo=0,0,0,0,0,0,0",
                          "mcd43_alpha=0.25", "aerosol=custom", "mie_r=0.12", "mie_mi=0.01"});
    // The messages are printed by a run that succeeds, so the status is checked first and shows
    // stderr if it is not 0.
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.9 - 0.8 over 0.05 in single precision truncates to one step: two bands.
    EXPECT_EQ(r.err.rfind("FlexBRDF: MCD43 disaggregated to 2 LUT bands (alpha=0.25); "
                          "f_iso_858=0.4000 f_vol_858=1.0000 f_geo_858=0.0000\n"
                          "Custom Mie aerosol: r_mode=0.120 µm  σ_g=1.50  n_r=1.450  "
                          "n_i=0.0100\n",
                          0),
              0u)
        << r.err;
}

TEST_F(KorvexRuns, SmallCorrectionRunRecordsProvenance)
{
    std::string cube = make_cube(
        "scene.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35,\"sun_azimuth_deg\":140}"));
    std::string out = dir_ + "/scene_refl.tif", lut = dir_ + "/scene.lut";
    // The grids are kept small: two AOD values, two water values and seven wavelengths, which
    // still span the three bands at 500, 600 and 700 nm.
    RunResult r = korvex({"input=" + cube, "output=" + out, "lut=" + lut, "aod=0.05,0.2", "h2o=1,3",
                          "wl_min=450", "wl_max=750", "wl_step=50", "aod_val=0.1", "adj_psf=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kit::exists(out));
    EXPECT_TRUE(kit::exists(lut));

    // The metadata tool is asked for what it resolves for the output, one key=value line per
    // entry, so the test does not depend on the layout of the stored document.
    r = kit::run_exe(kit::exe("mervane"), {"map=" + out, "operation=resolved", "format=kv"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected lines cover values from the cube (sza and sun azimuth), from the options (the
    // LUT path and AOD) and a default, the standard sea-level pressure. The AOD reads 0.100000001
    // because 0.1 in single precision shows its rounding at nine digits. The first element is a
    // std::string so that the list has one type.
    for (const std::string& line :
         {std::string("radiometric_quantity=surface_reflectance\n"),
          std::string("radiometric_units=unitless\n"),
          std::string("extended_metadata.processing.korvex.lut_output_file=") + lut + "\n",
          std::string("extended_metadata.processing.korvex.state_sources.aod=scene\n"),
          std::string("extended_metadata.processing.korvex.geometry_used.sza=35\n"),
          std::string("extended_metadata.processing.korvex.geometry_used.sun_azimuth=140\n"),
          std::string("extended_metadata.processing.korvex.atmosphere_used.aod_550=0.100000001\n"),
          std::string("extended_metadata.processing.korvex.surface_pressure_hpa=1013.25\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(KorvexRuns, SummaryMessagesAndStateSources)
{
    std::string cube = make_cube(
        "summary.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35,\"sun_azimuth_deg\":140}"));
    std::string maps[3];
    const char* names[3] = {"aodmap.tif", "slope.tif", "aspect.tif"};
    // An AOD inside the LUT range of 0.05 to 0.2, a slope of 10 degrees and an aspect of 90
    // degrees, constant over each map.
    const float values[3] = {0.15f, 10.0f, 90.0f};
    GDALAllRegister();
    for (int m = 0; m < 3; ++m) {
        maps[m] = dir_ + "/" + names[m];
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), maps[m].c_str(), 4, 3, 1,
                                     GDT_Float32, nullptr);
        // A null dataset must end the test here, since the calls below would use it.
        ASSERT_NE(ds, nullptr);
        std::vector<float> cells(12, values[m]);
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 4, 3, cells.data(), 4, 3,
                               GDT_Float32, 0, 0),
                  CE_None);
        // The maps are closed before the run starts, because korvex opens them from its own
        // process.
        GDALClose(ds);
    }
    std::string out = dir_ + "/summary_refl.tif";
    // One run switches on several options together, so that the summary lists them in one block:
    // the AOD map with smoothing, adjacency, terrain and the surface prior.
    RunResult r = korvex({"input=" + cube, "output=" + out, "aod=0.05,0.2", "h2o=1,3", "wl_min=450",
                          "wl_max=750", "wl_step=50", "aod_map=" + maps[0], "smooth=2",
                          "adj_psf=0.5", "slope=" + maps[1], "aspect=" + maps[2], "-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two AOD values: the diagnostic uses the first; two H2O values: the second.
    EXPECT_NE(r.err.find("At 0.550 µm, AOD=0.05, H2O=3.0 g/cm²:  R_atm="), std::string::npos)
        << r.err;
    // The lines are searched for as one text, so their order and the absence of other lines
    // between them are checked too. The sun azimuth of 140 comes from the metadata, as no option
    // gives it.
    EXPECT_NE(r.err.find("Per-pixel atmospheric maps enabled:\n  AOD map: <" + maps[0] +
                         ">\n  Gaussian smooth σ=2.0 px\nAdjacency correction: PSF=0.50 km\n"
                         "Terrain illumination correction: ENABLED (sun_azimuth=140.0°)\n"
                         "Surface prior MAP regularisation: ENABLED\n"),
              std::string::npos)
        << r.err;

    r = kit::run_exe(kit::exe("mervane"), {"map=" + out, "operation=resolved", "format=kv"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The AOD is recorded as coming from the map, while water vapour, which has no map here, stays
    // with the scene value. The flags show what ran and, with nbar, what did not.
    for (const char* line :
         {"korvex.state_sources.aod=map\n", "korvex.state_sources.h2o=scene\n",
          "korvex.runtime_flags.adjacency=true\n", "korvex.runtime_flags.surface_prior=true\n",
          "korvex.runtime_flags.nbar=false\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(KorvexRuns, RetrievalsWithoutInformationKeepTheirValues)
{
    std::string cube = make_cube("retr.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35}"));
    std::string out = dir_ + "/retr_refl.tif", quality = dir_ + "/retr_q.tif";
    // Three retrievals are requested on a cube with bands at 500, 600 and 700 nm only, together
    // with the quality raster, whose place in the sequence is checked below.
    RunResult r =
        korvex({"input=" + cube, "output=" + out, "aod=0.05,0.2", "h2o=1,3", "wl_min=450",
                "wl_max=750", "wl_step=50", "-w", "-a", "-p", "-m", "quality=" + quality});
    ASSERT_EQ(r.status, 0) << r.err;
    // Three visible bands carry no water-vapour, dark-target or O2-A
    // information: each retrieval warns and keeps the scene value, and no
    // per-pixel product reaches the correction.  The aerosol's record says
    // its retrieval ran and kept its prior.
    for (const char* w : {"WARNING: No pixel gives a water-vapour estimate; keeping 2.00 g/cm²",
                          "WARNING: Too few dark-vegetation pixels for the AOD",
                          "WARNING: No pixel gives an O₂-A surface pressure; keeping the surface "
                          "pressure"})
        EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    // The pressure retrieval was requested, but without a result its per-pixel correction must not
    // be announced as active.
    EXPECT_EQ(r.err.find("Per-pixel O₂-A pressure correction: ENABLED"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Pre-correction quality bitmask: ENABLED\n"), std::string::npos) << r.err;
    // The quality raster comes after the metadata derivation.
    size_t derived = r.err.find("Surface reflectance written to");
    // If the first message were missing, its position would be npos, the largest value, and the
    // comparison below would fail as it should. The second needs its own check, as npos there
    // would pass.
    size_t written = r.err.find("Writing quality bitmask to <" + quality + ">...");
    ASSERT_NE(written, std::string::npos) << r.err;
    EXPECT_LT(derived, written);
    EXPECT_TRUE(kit::exists(quality));

    r = kit::run_exe(kit::exe("mervane"), {"map=" + out, "operation=resolved", "format=kv"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two sources differ: the AOD records the prior its retrieval fell back on, while the
    // water vapour goes on counting as a scene value.
    EXPECT_NE(r.out.find("korvex.state_sources.aod=prior\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("korvex.state_sources.h2o=scene\n"), std::string::npos) << r.out;
}

// Without a cube the DEM gives the region; a missing DEM only warns.
TEST_F(KorvexRuns, DemPressureInLutOnlyRun)
{
    std::string dem = dir_ + "/dem.tif";
    GDALAllRegister();
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), dem.c_str(), 3, 2, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    // The six elevations add up to 6000 m, so their mean is the 1000 m named in the message. The
    // pressure of 898.7 hPa is about that of the standard atmosphere at this height.
    float elev[6] = {900, 1000, 1100, 950, 1050, 1000};
    ASSERT_EQ(
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 3, 2, elev, 3, 2, GDT_Float32, 0, 0),
        CE_None);
    GDALClose(ds);
    // The common options are copied for each run, so the DEM of the first does not reach the
    // second.
    const std::vector<std::string> small = {"sza=30",     "aod=0.1",    "h2o=1",
                                            "wl_min=500", "wl_max=600", "wl_step=50"};
    std::vector<std::string> args = small;
    args.push_back("lut=" + dir_ + "/dem.lut");
    args.push_back("dem=" + dem);
    RunResult r = korvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both figures are checked, the mean read from the raster and the pressure computed from it.
    EXPECT_NE(r.err.find("Surface pressure from DEM: 898.7 hPa (mean elev 1000 m)\n"),
              std::string::npos)
        << r.err;

    // A DEM that does not exist is fatal before the LUT, never a constant.
    args = small;
    args.push_back("lut=" + dir_ + "/nodem.lut");
    args.push_back("dem=" + dir_ + "/no_such_dem.tif");
    r = korvex(args);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests that stderr begins with this text, so nothing was printed before
    // the error. The reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("ERROR: dem= <" + dir_ + "/no_such_dem.tif> cannot be read: ", 0), 0u)
        << r.err;
    EXPECT_FALSE(kit::exists(dir_ + "/nodem.lut"));
}

// A failed derivation removes the 3-D outputs before the fatal message.  The
// binary is copied beside a stand-in metadata tool whose derive mode fails.
// A derivation that fails (the tool fails, or is missing) ends the run
// with the cause named; the outputs never appear, and under --overwrite the
// previous raster and document of each name are kept as they were.
TEST_F(KorvexRuns, FailedDerivationKeepsThePreviousOutputs)
{
    // The program looks for its metadata tool and its raster layer in its own directory. Copies of
    // both binaries in a new directory let a script take the place of the real tool.
    std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0755);
    kit::write_file(bin + "/korvex", kit::read_file(kit::exe("korvex")), true);
    kit::write_file(bin + "/korvex-raster.so", kit::read_file(kit::exe("korvex-raster.so")), true);
    // The raster has no metadata attached. What the run learns about it comes from the script
    // below.
    std::string cube = make_raster("plain.tif");
    std::string out = dir_ + "/d_out.tif", unc = dir_ + "/d_unc.tif";
    // The uncertainty map is requested as a second output, so that either derivation can be made
    // to fail in turn.
    const std::vector<std::string> base = {
        "input=" + cube, "output=" + out, "-u",         "uncertainty=" + unc, "aod=0.1",
        "h2o=1",         "sza=35",        "wl_min=450", "wl_max=750",         "wl_step=50"};
    const struct {
        // Outputs are written under a temporary name containing .part- and derived before they get
        // their final one, so the patterns match that name. In the second case the main output has
        // already been derived when the uncertainty map fails.
        const char* failing_map;  // shell pattern of the map= argument whose derive fails
        std::string message;
    } cases[] = {
        {"map=*d_out.part-*",
         "ERROR: Failed to derive metadata for <" + out + ">: mervane: refused\n"},
        {"map=*d_unc.part-*",
         "ERROR: Failed to derive metadata for uncertainty map <" + unc + ">: mervane: refused\n"},
        {nullptr, "ERROR: The metadata of <" + cube +
                      "> could not be read: mervane: not found beside the program or on PATH\n"},
    };
    // The first pass has no earlier outputs and must leave none. The second puts some in place and
    // must find them unchanged, so the pass without files has to come first.
    for (bool previous : {false, true}) {
        if (previous) {
            for (const std::string& f : {out, unc}) {
                kit::write_file(f, "previous raster");
                kit::write_file(f + ".mervane.json", "{\"previous\":1}");
            }
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.failing_map ? c.failing_map : "no tool");
            // The script of the case before is removed. In the case without a pattern nothing
            // takes its place, and the tool is missing.
            unlink((bin + "/mervane").c_str());
            // The script answers two kinds of call. For a derivation it fails with status 2 if an
            // argument matches the pattern and otherwise succeeds without output. For any other
            // operation it prints the cube's metadata as key=value lines.
            if (c.failing_map)
                kit::write_file(
                    bin + "/mervane",
                    std::string("#!/bin/sh\n"
                                "case \"$*\" in *operation=derive*) for a in \"$@\"; do "
                                "case \"$a\" in ") +
                        c.failing_map +
                        ") echo 'ERROR: refused' >&2; exit 2;; esac; done; exit 0;; esac\n"
                        "printf 'wavelength_units=nm\\nbands.wavelength=500,600,700\\n"
                        "radiometric_quantity=radiance\\nradiometric_units=W m-2 sr-1 "
                        "um-1\\nextended_metadata.geometry.sun_zenith_deg=35\\n'\n",
                    true);
            std::vector<std::string> args = base;
            if (previous) args.push_back("--overwrite");
            // The search path is cut down to the system directories so that a real metadata tool
            // elsewhere on the caller's PATH is not picked up.
            RunResult r = kit::run_exe(bin + "/korvex", args, dir_, {"PATH=/usr/bin:/bin"});
            EXPECT_EQ(r.status, 1);
            // Without this check a short stderr would make the subtraction below wrap around, and
            // substr would throw instead of reporting a failure.
            ASSERT_GE(r.err.size(), c.message.size()) << r.err;
            // The cause must be the last thing printed. Earlier progress messages are allowed and
            // not compared.
            EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
            for (const std::string& f : {out, unc}) {
                // With no earlier file the output must be absent, and with one it must still be
                // there, its raster and its metadata document alike.
                EXPECT_EQ(kit::exists(f), previous);
                if (previous) {
                    EXPECT_EQ(kit::read_file(f), "previous raster");
                    EXPECT_EQ(kit::read_file(f + ".mervane.json"), "{\"previous\":1}");
                }
            }
            DIR* d = opendir(dir_.c_str());
            // Looks through the scratch directory for temporary files left behind. The conditional
            // keeps readdir from being called when the directory did not open.
            while (dirent* e = d ? readdir(d) : nullptr)
                EXPECT_EQ(std::string(e->d_name).find(".part-"), std::string::npos) << e->d_name;
            if (d) closedir(d);
        }
    }
}

// A run asks the metadata tool about its input once, however many stages
// (scene values, retrievals, correction) need the cube's metadata.
TEST_F(KorvexRuns, InputMetadataIsAskedForOnce)
{
    // A directory of its own keeps this script apart from those of the other tests.
    std::string bin = dir_ + "/bin_once";
    mkdir(bin.c_str(), 0755);
    kit::write_file(bin + "/korvex", kit::read_file(kit::exe("korvex")), true);
    kit::write_file(bin + "/korvex-raster.so", kit::read_file(kit::exe("korvex-raster.so")), true);
    const std::string log = dir_ + "/asked.log";
    // A derivation exits before the line that writes to the log, so the log counts only the calls
    // that ask for metadata. Lines are appended, so a second question would show as a second line.
    kit::write_file(bin + "/mervane",
                    "#!/bin/sh\n"
                    "case \"$*\" in *operation=derive*) exit 0;; esac\n"
                    "echo asked >> '" +
                        log +
                        "'\n"
                        "printf 'wavelength_units=nm\\nbands.wavelength=500,600,700\\n"
                        "radiometric_quantity=radiance\\nradiometric_units=W m-2 sr-1 "
                        "um-1\\nextended_metadata.geometry.sun_zenith_deg=35\\n'\n",
                    true);
    std::string cube = make_raster("once.tif");
    RunResult r = kit::run_exe(bin + "/korvex",
                               {"input=" + cube, "output=" + dir_ + "/once_out.tif", "-z",
                                "aod=0.1", "h2o=1", "wl_min=450", "wl_max=750", "wl_step=50"},
                               dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The comparison is exact: a repeated question would give two lines, and a run that never
    // asked would leave the log without this one.
    EXPECT_EQ(kit::read_file(log), "asked\n");
}

// korvex loads its raster layer only for a run that reads or writes a
// raster: without the layer beside it, it still computes a LUT alone (the
// same bytes), and a correction stops before any work, naming the layer.
TEST_F(KorvexRuns, RasterLayerIsLoadedOnlyForRasters)
{
    // Only the program is copied here, without the raster layer, which it looks for beside itself.
    std::string bin = dir_ + "/bin_alone";
    mkdir(bin.c_str(), 0755);
    kit::write_file(bin + "/korvex", kit::read_file(kit::exe("korvex")), true);
    const std::vector<std::string> request = {"sza=30",     "aod=0.1",    "h2o=1",
                                              "wl_min=450", "wl_max=750", "wl_step=50"};
    std::vector<std::string> alone = request, built = request;
    // The two runs differ in the program started and the output path alone, so their files can be
    // compared byte for byte.
    alone.push_back("lut=" + dir_ + "/alone.lut");
    built.push_back("lut=" + dir_ + "/built.lut");
    RunResult r = kit::run_exe(bin + "/korvex", alone, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kit::run_exe(kit::exe("korvex"), built, dir_).status, 0);
    // The record at the end of each file is compared as well, so it must not depend on where the
    // LUT is written.
    EXPECT_EQ(kit::read_file(dir_ + "/alone.lut"), kit::read_file(dir_ + "/built.lut"));

    // The same request with a raster to read and one to write, which is what makes the layer
    // necessary.
    std::vector<std::string> correction = request;
    correction.push_back("input=" + make_raster("alone.tif"));
    correction.push_back("output=" + dir_ + "/alone_out.tif");
    r = kit::run_exe(bin + "/korvex", correction, dir_);
    EXPECT_EQ(r.status, 1);
    // The message must name the directory that was searched, so that a user sees where the layer
    // belongs.
    EXPECT_NE(r.err.find("Cannot find korvex's raster layer (korvex-raster.so) in <" + bin + ">"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kit::exists(dir_ + "/alone_out.tif"));
}

// A LUT request too large for the memory the process may use ends with a
// message naming its size instead of a crash.
TEST_F(KorvexRuns, UnallocatableLutIsAClearError)
{
    // prlimit starts a program with a limit on its resources. Where the tool is not installed the
    // test is skipped.
    const char* prlimit = "/usr/bin/prlimit";
    if (!kit::exists(prlimit)) GTEST_SKIP() << "prlimit not available";
    std::string grid;
    // Builds 64 rising values from 0.01 to 0.64, with a comma before each but the first. The same
    // list serves for AOD and water vapour.
    for (int i = 0; i < 64; ++i) grid += (i ? "," : "") + std::to_string(0.01 * (i + 1));
    std::string lut = dir_ + "/huge.lut";
    // The address space is limited to 400 million bytes. A step of 0.2101 nm over the default 2100
    // nm gives 9996 wavelengths, so the LUT has 64 x 64 x 9996 = 40943616 points. At 16 bytes each
    // that is 655 million bytes, or 624 MB in whole units of 1048576.
    RunResult r = kit::run_exe(prlimit,
                               {"--as=400000000", kit::exe("korvex"), "lut=" + lut, "sza=30",
                                "aod=" + grid, "h2o=" + grid, "wl_step=0.2101"},
                               dir_);
    EXPECT_EQ(r.status, 1);
    // The message is compared in full, so the size must be computed without overflow and nothing
    // else may be printed.
    EXPECT_EQ(r.err, "ERROR: Cannot allocate the LUT arrays: 40943616 grid points, 624 MB\n");
    EXPECT_FALSE(kit::exists(lut));
}

}  // namespace

// Observation and location files beside the cube, under the names they are
// delivered with, act as the per-pixel map options (one line says so) and
// give the scene's sun angles, so no sza= is needed and the relative
// azimuth is that of the sun and view azimuths; a map the user names wins.
TEST_F(KorvexRuns, CompanionFilesServeAsPerPixelMaps)
{
    // The companion files share this name up to its last part. The metadata holds no geometry, so
    // the sun angles can only come from them.
    std::string cube = make_cube("ang1_rdn_v2m2_img", metadata(""));
    GDALDriverH drv = GDALGetDriverByName("ENVI");
    // Observation bands: path length, to-sensor azimuth and zenith, to-sun
    // azimuth and zenith, phase, slope, aspect, cos i, UTC time, distance.
    const float obs_bands[] = {3000, 90, 5, 150, 35, 40, 0, 90, 0.8f, 10.5f, 1.0f};
    for (const auto& [name, bands] :
         {std::pair<const char*, int>{"ang1_rdn_v2m2_obs_ort", 11}, {"ang1_rdn_v2m2_loc", 3}}) {
        GDALDatasetH ds =
            GDALCreate(drv, (dir_ + "/" + name).c_str(), 4, 3, bands, GDT_Float32, nullptr);
        ASSERT_NE(ds, nullptr);
        std::vector<float> cells(12, 0.0f);
        for (int b = 1; b <= bands; ++b) {
            // The location file has three bands, with the elevation of 1500 m in the third. The
            // other file takes one constant per band from the list above.
            float v = bands == 3 ? (b == 3 ? 1500.0f : 10.0f) : obs_bands[b - 1];
            std::fill(cells.begin(), cells.end(), v);
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 4, 3, cells.data(), 4,
                                   3, GDT_Float32, 0, 0),
                      CE_None);
        }
        // The companion files have to be complete on disk before the run looks for them.
        GDALClose(ds);
    }
    const std::vector<std::string> grid = {"aod=0.05,0.2", "h2o=1,3", "wl_min=450", "wl_max=750",
                                           "wl_step=50"};
    const std::string out = dir_ + "/ang1_rfl.tif";
    // No sza= is passed. Without the observation file this run would stop with the error for a
    // required option.
    std::vector<std::string> args = {"input=" + cube, "output=" + out};
    args.insert(args.end(), grid.begin(), grid.end());
    RunResult r = korvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string obs = dir_ + "/ang1_rdn_v2m2_obs_ort", loc = dir_ + "/ang1_rdn_v2m2_loc";
    EXPECT_NE(
        r.err.find("Using the files beside the input as per-pixel maps: view_azimuth=vrt://" + obs +
                   "?bands=2, view_zenith=vrt://" + obs + "?bands=3, sun_azimuth_map=vrt://" + obs +
                   "?bands=4, sun_zenith_map=vrt://" + obs + "?bands=5, slope=vrt://" + obs +
                   "?bands=7, aspect=vrt://" + obs + "?bands=8, dem=vrt://" + loc + "?bands=3"),
        std::string::npos)
        << r.err;
    // Elevation 1500 m lowers the pressure below sea level's.
    EXPECT_NE(r.err.find("mean elev 1500 m"), std::string::npos) << r.err;
    // The scene's geometry is the observation file's: sun zenith 35, sun
    // azimuth 150, relative azimuth |150 - 90| = 60; none is a default.
    EXPECT_EQ(r.err.find("relative azimuth 0"), std::string::npos) << r.err;
    // The flight height is the path length times the cosine of the view
    // zenith: 3000 m x cos 5 deg.
    EXPECT_EQ(r.err.find("sensor altitude"), std::string::npos) << r.err;
    // The figures are read from the document stored beside the output. The altitude is 3000 m x
    // cos 5 deg = 2988.58 m, written in km.
    const std::string doc = kit::read_file(out + ".mervane.json");
    for (const char* want :
         {"\"sza\": 35", "\"raa\": 60", "\"sun_azimuth\": 150", "\"altitude_km\": 2.98858"})
        EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;

    args.push_back("--overwrite");
    // The named DEM does not exist and the status of this run is not checked. The point is that
    // the companion elevation no longer appears in the list of maps.
    args.push_back("dem=" + dir_ + "/none.tif");
    r = korvex(args);
    EXPECT_EQ(r.err.find("dem=vrt://"), std::string::npos) << r.err;
}

// Every value a run takes from a built-in default is named in one warning,
// with the option that sets it; a per-pixel view-zenith map is recorded with
// its mean instead of the scene's 0; bands without a width are named with
// how to attach them; a LUT range that misses every band is refused.
TEST_F(KorvexRuns, SilentDefaultsAndShortcutsAreNamed)
{
    // The metadata gives the solar zenith and no other angle, so the remaining values fall to
    // their defaults unless a case sets them.
    std::string cube = make_cube("quiet.tif", metadata("\"geometry\":{\"sun_zenith_deg\":35}"));
    std::string nofwhm = make_raster("nofwhm.tif");
    // This document is written by hand because metadata() puts in widths, and here they have to be
    // missing.
    kit::write_file(dir_ + "/nofwhm.json",
                    "{\"wavelength_units\":\"nm\",\"bands\":{\"wavelength\":[500,600,700]},"
                    "\"radiometric_units\":\"W m-2 sr-1 nm-1\",\"extended_metadata\":{"
                    "\"geometry\":{\"sun_zenith_deg\":35}}}");
    // If the import failed, the cube would have no wavelengths and the case would fail for another
    // reason, so the test stops here.
    ASSERT_EQ(
        kit::run_exe(kit::exe("mervane"),
                     {"map=" + nofwhm, "operation=import", "file=" + dir_ + "/nofwhm.json"}, dir_)
            .status,
        0);
    GDALAllRegister();
    // Writes a single-band map of 12 cells and returns its path. As the lambda returns a string,
    // the checks inside it have to be the non-fatal ones.
    auto map = [&](const char* name, std::vector<float> cells) {
        const std::string path = dir_ + "/" + name;
        GDALDatasetH ds =
            GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 4, 3, 1, GDT_Float32, nullptr);
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 4, 3, cells.data(), 4, 3,
                               GDT_Float32, 0, 0),
                  CE_None);
        GDALClose(ds);
        return path;
    };
    std::vector<float> vz(12);
    for (size_t i = 0; i < vz.size(); ++i) vz[i] = 2.0f * static_cast<float>(i);  // mean 11
    const std::string vzmap = map("vz.tif", vz), slope = map("qslope.tif", std::vector(12, 10.0f)),
                      aspect = map("qaspect.tif", std::vector(12, 90.0f));
    // No wavelength limits are given, so the LUT range is left to the program except in the case
    // that sets it. The cases write to the same output, hence --overwrite.
    const std::vector<std::string> grid = {"aod=0.05,0.2", "h2o=1,3", "wl_step=50", "--overwrite"};
    // Sets the nine values that the first case finds missing. The sun azimuth is left out on
    // purpose, because it matters only with terrain and has a case of its own.
    const std::vector<std::string> given = {"vza=5",     "raa=90",          "altitude=3",
                                            "doy=100",   "ozone=320",       "aod_val=0.1",
                                            "h2o_val=1", "atmosphere=us62", "aerosol=maritime"};
    const std::string out = dir_ + "/quiet_refl.tif";
    const std::string warning =
        "WARNING: Neither the command line nor the metadata gives these; defaults used: ";
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        // Adds the nine options above, so that a defaults warning in such a case can only be about
        // something else.
        bool all_given;
        int status;
        // A fragment that stderr must contain. In the view-zenith case it starts with the relative
        // azimuth directly after the colon, which shows that the view zenith is no longer counted
        // among the defaults.
        std::string expected;  // in the messages; empty: no defaults warning at all
    } cases[] = {
        {"nothing given",
         cube,
         {},
         false,
         0,
         warning + "view zenith 0 deg (vza= or view_zenith=), relative azimuth 0 deg (raa=), "
                   "sensor altitude 1000 km (altitude=), day of year 180 (doy=), ozone 300 DU "
                   "(ozone=), AOD 0.1 at 550 nm (aod_val=), water vapour 2 g/cm2 (h2o_val=), "
                   "atmosphere us62 (atmosphere=), aerosol continental (aerosol=)\n"},
        {"everything given", cube, {}, true, 0, ""},
        {"terrain without a sun azimuth",
         cube,
         {"slope=" + slope, "aspect=" + aspect},
         true,
         0,
         warning + "sun azimuth 180 deg (sun_azimuth= or sun_azimuth_map=)\n"},
        {"view-zenith map",
         cube,
         {"view_zenith=" + vzmap},
         false,
         0,
         warning + "relative azimuth 0 deg (raa=), sensor altitude"},
        {"bands without widths",
         nofwhm,
         {},
         true,
         0,
         "WARNING: 3 of the 3 bands of <" + nofwhm +
             "> have no width (FWHM): their terms are taken at the band centre, which errs "
             "inside gas absorption bands. Attach the widths with 'mervane map=" +
             nofwhm +
             " operation=set key=bands.fwhm value=5.1,5.2,...' (in the unit of the wavelengths) "
             "or an ENVI header line 'fwhm = {...}'\n"},
        {"LUT range beside every band",
         cube,
         {"wl_min=1000", "wl_max=1200"},
         true,
         1,
         "ERROR: The LUT wavelengths 1000.0-1200.0 nm (wl_min=, wl_max=) lie outside every band "
         "of the cube (500.0-700.0 nm): nothing would be corrected. Set a range that covers the "
         "bands, or leave wl_min= and wl_max= out to cover them all\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"input=" + c.input, "output=" + out};
        // The options of the case come after the common grid, so the case of a range beside the
        // bands can add its own limits. There 1000 to 1200 nm misses the bands at 500 to 700 nm
        // altogether.
        args.insert(args.end(), grid.begin(), grid.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.all_given) args.insert(args.end(), given.begin(), given.end());
        RunResult r = korvex(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty text asks for the opposite check. Searching for it would succeed in any output.
        if (c.expected.empty())
            EXPECT_EQ(r.err.find("defaults used"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        // The refusal has to come before the LUT diagnostic is printed. There is no new output to
        // look at, so the rest of the loop is skipped.
        if (c.status != 0) {
            EXPECT_EQ(r.err.find("At 0."), std::string::npos) << "no LUT work: " << r.err;
            continue;
        }
        // Only this case has its stored record read back, to see that the mean of the map, 11,
        // took the place of the scene's 0.
        if (std::string(c.name) != "view-zenith map") continue;
        EXPECT_EQ(r.err.find("view zenith 0 deg"), std::string::npos) << r.err;
        r = kit::run_exe(kit::exe("mervane"), {"map=" + out, "operation=resolved", "format=kv"},
                         dir_);
        // The three lines record the value, how it was obtained and the map it came from. The
        // common prefix is added in the search below.
        for (const std::string& line : {std::string("geometry_used.vza=11\n"),
                                        std::string("geometry_used.vza_source=map_mean\n"),
                                        "geometry_used.view_zenith_map=" + vzmap + "\n"})
            EXPECT_NE(r.out.find("extended_metadata.processing.korvex." + line), std::string::npos)
                << line << r.out;
    }
}
